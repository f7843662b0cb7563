/*
 * Checks the Parcel wire format and its reads. Int32s are written little-endian. A String16 is
 * written as a unit count, then UTF-16 units and a zero terminator, padded to 4 bytes. Binders are
 * written as 24-byte flat_binder_object entries, and a read accepts an object only at an offset
 * listed in the parcel's object table. Failed reads must stay within the data and leave the
 * position where it was. The hex and fromHex helpers move between raw bytes and the
 * two-digits-per-byte text used in the expectations, and render captures print() through a real
 * TextOutput.
 */
#include <gtest/gtest.h>
#include <linux/android/binder.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/HexText.h"
#include "platform/LocalBinder.h"
#include "platform/Parcel.h"
#include "platform/ParcelObjects.h"
#include "platform/TextOutput.h"
#include "tests/unit/HexBytes.h"

namespace android {
namespace {

// Covers the whole data, whatever the current read position is.
std::string hex(const Parcel& parcel) {
  return hexOf(parcel.data(), parcel.dataSize());
}

// setData copies only bytes, so the resulting parcel lists no objects.
Parcel fromHex(const std::string& text) {
  const std::vector<uint8_t> bytes = hexBytes(text);
  Parcel parcel;
  parcel.setData(bytes.data(), bytes.size());
  return parcel;
}

TEST(Parcel, WritesItemsInTheWireFormat) {
  Parcel p;
  p.writeInt32(1);
  p.writeInt32(-2);
  EXPECT_EQ(hex(p), "01000000feffffff");

  Parcel s;
  s.writeString16(String16("abc"));
  // "abc" is a count of 3, then 61 62 63 and the zero unit: 8 bytes, two words.
  EXPECT_EQ(hex(s),
            "03000000"
            "61006200"
            "63000000");
  Parcel empty;
  empty.writeString16(String16(""));
  // Even an empty string carries its terminator, padded out to a full word.
  EXPECT_EQ(hex(empty),
            "00000000"
            "00000000");
  Parcel two;
  two.writeString16(String16("ab"));  // the 0 unit then two bytes of padding
  EXPECT_EQ(hex(two),
            "02000000"
            "61006200"
            "00000000");

  Parcel token;
  token.writeInterfaceToken(String16("x.IY"));
  // Here the token holds just the descriptor: 4 units plus the terminator, padded to 12 bytes.
  EXPECT_EQ(hex(token),
            "04000000"
            "78002e00"
            "49005900"
            "00000000");
}

TEST(Parcel, NullBinderIsAZeroObjectNotListed) {
  Parcel p;
  p.writeStrongBinder(nullptr);
  // A header word followed by 40 zero digits makes 24 bytes, which is where the read below must
  // stop.
  EXPECT_EQ(hex(p), "852a6273" + std::string(40, '0'));
  // The null object is not entered in the object table, yet the read still consumes all 24 bytes.
  EXPECT_TRUE(ParcelObjects::objects(p).empty());
  p.setDataPosition(0);
  sp<IBinder> read = p.readStrongBinder();
  EXPECT_EQ(read, nullptr);
  EXPECT_EQ(p.dataPosition(), 24u);
}

TEST(Parcel, LocalObjectIsNamedByItsCookieNotItsAddress) {
  const auto first = sp<LocalBinder>::make(String16("a"));
  const auto second = sp<LocalBinder>::make(String16("b"));
  Parcel p;
  p.writeStrongBinder(second);
  flat_binder_object object;
  std::memcpy(&object, p.data(), sizeof(object));
  // Both fields carry the object's cookie() rather than its memory address.
  EXPECT_TRUE(object.binder == second->cookie() && object.cookie == second->cookie());
  EXPECT_NE(object.cookie, reinterpret_cast<uintptr_t>(second.get()));
  EXPECT_NE(first->cookie(), second->cookie());
}

TEST(Parcel, ReadsItsBindersInAnyOrder) {
  const sp<IBinder> binders[] = {sp<LocalBinder>::make(String16("a")),
                                 sp<LocalBinder>::make(String16("b")),
                                 sp<LocalBinder>::make(String16("c"))};
  Parcel p;
  for (const sp<IBinder>& binder : binders) p.writeStrongBinder(binder);
  // The search starts past the object read last: reading back, or again, must still find it.
  for (int index : {1, 2, 0, 0, 2}) {
    // Each object is 24 bytes, so index 2 sits at offset 48. The order 1, 2, 0, 0, 2 steps
    // backwards and repeats reads.
    p.setDataPosition(static_cast<size_t>(index) * sizeof(flat_binder_object));
    EXPECT_EQ(p.readStrongBinder(), binders[index]) << index;
  }
}

TEST(Parcel, ReadsBackWhatItWrote) {
  Parcel p;
  p.writeInt32(7);
  // UTF-8 input, converted to UTF-16 units and compared again after the round trip.
  p.writeString16(String16("h\xc3\xa9llo"));
  p.writeString16(String16(""));
  p.setDataPosition(0);
  EXPECT_EQ(p.readInt32(), 7);
  EXPECT_EQ(p.readString16(), String16("h\xc3\xa9llo"));
  String16 empty;
  EXPECT_EQ(p.readString16(&empty), OK);
  EXPECT_TRUE(empty.empty());
  int32_t past;
  // A read past the end fails and still sets its output to 0.
  EXPECT_EQ(p.readInt32(&past), NOT_ENOUGH_DATA);
  EXPECT_EQ(past, 0);

  // A string that may be absent: -1 is none; another negative count is not a string.
  Parcel nullable = fromHex(
      "ffffffff"
      "01000000"
      "61000000"
      "feffffff");
  std::optional<String16> text = String16("x");
  EXPECT_EQ(nullable.readNullableString16(&text), OK);
  EXPECT_FALSE(text.has_value());
  EXPECT_EQ(nullable.readNullableString16(&text), OK);
  EXPECT_EQ(text, String16("a"));
  // The word -2 is rejected, text is cleared, and the position stays at 12 (4 bytes for the -1,
  // then 8 for "a"), so the bad word is not consumed.
  EXPECT_EQ(nullable.readNullableString16(&text), BAD_VALUE);
  EXPECT_FALSE(text.has_value());
  EXPECT_EQ(nullable.dataPosition(), 12u);
}

TEST(Parcel, ReadString16NeverLeavesTheData) {
  String16 value;
  // A count larger than what follows.
  Parcel tooLong = fromHex(
      "05000000"
      "61006200");
  // A count of 5 needs 5 units plus a terminator, but only 4 bytes follow.
  EXPECT_NE(tooLong.readString16(&value), OK);
  EXPECT_TRUE(value.empty());
  EXPECT_EQ(tooLong.dataPosition(), 0u);  // a failed read does not move
  // A negative count (-1 too, which some readers take for a null string), and the largest count
  // of all.
  Parcel negative = fromHex(
      "feffffff"
      "61006200");
  EXPECT_NE(negative.readString16(&value), OK);
  Parcel minusOne = fromHex("ffffffff");
  EXPECT_NE(minusOne.readString16(&value), OK);
  Parcel huge = fromHex(
      "ffffff7f"
      "61006200");
  // A count of 0x7fffffff, so the size arithmetic must not overflow into a small, passing length.
  EXPECT_NE(huge.readString16(&value), OK);
  EXPECT_TRUE(value.empty());
  // The terminating unit must fit too.
  Parcel noTerminator = fromHex(
      "02000000"
      "61006200");
  // Two units fill the 4 bytes that follow, leaving no room for the terminator.
  EXPECT_NE(noTerminator.readString16(&value), OK);
  // A count alone, cut short.
  Parcel cut = fromHex("0300");
  // Only 2 bytes are present, short of a count word.
  EXPECT_NE(cut.readString16(&value), OK);
}

TEST(Parcel, ObjectsMustBeListedAndFit) {
  Parcel p;
  flat_binder_object object{};
  object.hdr.type = BINDER_TYPE_HANDLE;
  object.handle = 3;
  p.writeInt32(9);
  ParcelObjects::writeFlatObject(p, object);
  ASSERT_EQ(ParcelObjects::objects(p).size(), 1u);
  // The object starts after the leading int32, at offset 4.
  EXPECT_EQ(ParcelObjects::objects(p)[0], 4u);

  flat_binder_object read;
  Parcel copy;
  copy.setData(p.data(), p.dataSize());  // the same bytes, but nothing listed
  copy.readInt32();
  // Identical bytes, but with no offset listed the read refuses the object.
  EXPECT_EQ(ParcelObjects::readFlatObject(copy, &read), BAD_TYPE);

  const binder_size_t offsets[] = {4};
  Parcel listed;
  ASSERT_EQ(ParcelObjects::setDataAndObjects(listed, p.data(), p.dataSize(), offsets, 1), OK);
  listed.readInt32();
  ASSERT_EQ(ParcelObjects::readFlatObject(listed, &read), OK);
  EXPECT_EQ(read.handle, 3u);

  const binder_size_t outside[] = {8};  // 8 + 24 > 28
  EXPECT_EQ(ParcelObjects::setDataAndObjects(listed, p.data(), p.dataSize(), outside, 1),
            BAD_VALUE);
  // An offset that is not on a 4-byte boundary is refused.
  const binder_size_t misaligned[] = {2};
  EXPECT_EQ(ParcelObjects::setDataAndObjects(listed, p.data(), p.dataSize(), misaligned, 1),
            BAD_VALUE);
  // A refused setDataAndObjects leaves the parcel empty rather than half set.
  EXPECT_EQ(listed.dataSize(), 0u);
}

// Renders through a real TextOutput on a temporary file.
std::string render(const Parcel& parcel) {
  FILE* file = std::tmpfile();
  {
    // Scoped so the TextOutput is destroyed before the file is rewound and read.
    TextOutput out(fileno(file), false, nullptr);
    parcel.print(out);
  }
  std::rewind(file);
  std::string text;
  for (int c; (c = std::fgetc(file)) != EOF;) text.push_back(static_cast<char>(c));
  std::fclose(file);
  return text;
}

TEST(Parcel, PrintShowsEveryByte) {
  Parcel empty;
  EXPECT_EQ(render(empty), "Parcel(empty)");

  Parcel one;
  one.writeInt32(1);
  // Each 4-byte word is shown as its int value in hex, and unprintable bytes appear as '.' in the
  // character column.
  EXPECT_EQ(render(one),
            "Parcel(4 bytes)\n  0x00000000: 00000001                            '....'");

  Parcel rows;
  for (int i = 0; i < 5; ++i) rows.writeInt32(0x41424344 + i);
  // 0x41424344 prints as 41424344, but its bytes lie in memory as 44 43 42 41, hence "DCBA". Each
  // row holds 16 bytes, so 20 bytes take rows at 0 and 0x10.
  EXPECT_EQ(render(rows),
            "Parcel(20 bytes)\n"
            "  0x00000000: 41424344 41424345 41424346 41424347 'DCBAECBAFCBAGCBA'\n"
            "  0x00000010: 41424348                            'HCBA'");

  // Bytes that do not make a whole word are still shown, right-aligned.
  Parcel odd = fromHex("0102030405");
  // The first four bytes form the word 04030201. The fifth byte, 05, is shown alone, right-aligned
  // in the next word's column.
  EXPECT_EQ(render(odd),
            "Parcel(5 bytes)\n  0x00000000: 04030201       05                   '.....'");
}

}  // namespace
}  // namespace android
