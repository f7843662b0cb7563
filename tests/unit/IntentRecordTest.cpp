// The intent record that `qorvel call ... intent KEY=VALUE ...` writes.
#include <gtest/gtest.h>

#include <string>

#include "platform/HexText.h"
#include "platform/Parcel.h"
#include "platform/String16.h"
#include "tests/unit/EncodeArguments.h"

namespace qorvel {
namespace {

using android::Parcel;

// Writes the ASCII text as one Parcel String16 and returns the hex, so expected records use the
// same encoding as the encoder. For example, "A" gives the count word 01000000, then the unit and
// its terminator padded to a word.
std::string str(const std::string& ascii) {
  Parcel p;
  p.writeString16(android::String16(ascii));
  return android::hexOf(p.data(), p.dataSize());
}

// Joins the five fields the tests vary, in wire order, then kZero and kAbsent for the two trailing
// fields that no case here sets.
std::string record(const std::string& action, const std::string& data, const std::string& type,
                   const std::string& flags, const std::string& component) {
  return action + data + type + flags + component + kZero + kAbsent;
}

TEST(IntentRecord, FieldsFromKeyValuePairs) {
  // No pairs at all: every field keeps its default, and the flags are kZero.
  EXPECT_EQ(encode({"intent"}).hex, record(kAbsent, kAbsent, kAbsent, kZero, kAbsent));
  // 16 is 0x10, written as a little-endian word, so it appears as the hex "10000000".
  EXPECT_EQ(encode({"intent", "launchFlags=16", "component=x/y"}).hex,
            record(kAbsent, kAbsent, kAbsent, "10000000", str("x/y")));
  EXPECT_EQ(encode({"intent", "action=A", "data=D", "type=T", "component=C"}).hex,
            record(str("A"), str("D"), str("T"), kZero, str("C")));
  // For a repeated key, the last value wins.
  EXPECT_EQ(encode({"intent", "action=A", "action=B"}).hex,
            record(str("B"), kAbsent, kAbsent, kZero, kAbsent));
  // A bare key with no '=' puts its field back to absent.
  EXPECT_EQ(encode({"intent", "action=A", "action"}).hex,
            record(kAbsent, kAbsent, kAbsent, kZero, kAbsent));
  // Only the text up to the next '=' is taken as the value.
  EXPECT_EQ(encode({"intent", "action=a=b"}).hex,
            record(str("a"), kAbsent, kAbsent, kZero, kAbsent));
  // Leading '=' signs are skipped, and a run of '=' acts as one separator.
  EXPECT_EQ(encode({"intent", "==action==a"}).hex,
            record(str("a"), kAbsent, kAbsent, kZero, kAbsent));
  // A flags value of -1 gives the same word as kAbsent.
  EXPECT_EQ(encode({"intent", "launchFlags=-1"}).hex,
            record(kAbsent, kAbsent, kAbsent, kAbsent, kAbsent));
  // An empty flags value counts as zero.
  EXPECT_EQ(encode({"intent", "launchFlags="}).hex,
            record(kAbsent, kAbsent, kAbsent, kZero, kAbsent));
  // None of these three words changes a field, and nothing follows the record in the hex.
  EXPECT_EQ(encode({"intent", "unknown=1", "i32", "5"}).hex,
            record(kAbsent, kAbsent, kAbsent, kZero, kAbsent));
}

TEST(IntentRecord, EndsAtAnArgumentWithoutAKey) {
  // The record ends at "=", which has no key, so "i32 1" is never encoded.
  Encoded e = encode({"intent", "action=A", "=", "i32", "1"});
  EXPECT_FALSE(e.ok);  // "=" is then an unknown word of the encoder
  EXPECT_EQ(e.hex, record(str("A"), kAbsent, kAbsent, kZero, kAbsent));
}

TEST(IntentRecord, CategoriesOfAnyLengthAreConsumed) {
  std::string list = "categories=";
  // 100000 entries, each added after a comma; none of them shows up in the record's fields.
  for (int i = 0; i < 100000; ++i) list += ",cat" + std::to_string(i);
  Encoded e = encode({"intent", list, "categories", "categories=", "type=t"});
  EXPECT_TRUE(e.ok);
  EXPECT_EQ(e.hex, record(kAbsent, kAbsent, str("t"), kZero, kAbsent));
}

}  // namespace
}  // namespace qorvel
