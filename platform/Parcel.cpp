/*
 * Implements the parcel's byte layout: writes append items padded to 4 bytes, integers
 * little-endian and strings as a count followed by UTF-16 units and a zero unit. Each binder
 * object's offset goes to objects_, and its binder is held in attached_ at the same offset. Reads
 * consume from position_, and the scalar and string reads restore the position when they fail.
 * ParcelObjects lets transports list, attach and read raw objects directly. print renders the
 * bytes as a hex and text dump.
 */
#include "platform/Parcel.h"

#include <linux/android/binder.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <type_traits>

#include "platform/HexText.h"
#include "platform/LocalBinder.h"
#include "platform/ParcelObjects.h"
#include "platform/RemoteBinder.h"
#include "platform/TextOutput.h"

// Tie the parcel's offset type and one-way flag to the driver's definitions, so a mismatch stops
// the build instead of changing what is sent.
static_assert(std::is_same_v<android::ObjectOffset, binder_size_t>,
              "a parcel's offsets are the kernel's");
static_assert(android::IBinder::FLAG_ONEWAY == TF_ONE_WAY, "a one-way call is the kernel's");

namespace android {
namespace {

// Rounds up to the next multiple of 4: pad4(5) is 8, pad4(8) is 8, pad4(0) is 0.
constexpr size_t pad4(size_t n) {
  return (n + 3) & ~size_t{3};
}

// The index of the first of `items` that `matches`, looking from `*next` on and then from the
// start; `*next` moves past it. items.size() when none does.
template <typename T, typename Match>
size_t findFrom(const std::vector<T>& items, size_t* next, Match matches) {
  const size_t count = items.size();
  // Visits each index exactly once, wrapping at the end. With 3 items and *next 2 the order is 2,
  // 0, 1, and a *next at or past the end starts at 0.
  for (size_t n = 0, i = *next < count ? *next : 0; n < count; ++n, i = i + 1 < count ? i + 1 : 0) {
    if (matches(items[i])) {
      *next = i + 1;
      return i;
    }
  }
  return count;
}

// Parcels hold UTF-16 units little-endian: copied as they are on such a machine.
void storeUnits(uint8_t* to, const char16_t* units, size_t count) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(to, units, count * 2);
  } else {
    // On a big-endian machine each unit is stored low byte first, so the bytes match a
    // little-endian writer's.
    for (size_t i = 0; i < count; ++i) {
      to[2 * i] = static_cast<uint8_t>(units[i]);
      to[2 * i + 1] = static_cast<uint8_t>(units[i] >> 8);
    }
  }
}

void loadUnits(char16_t* units, const uint8_t* from, size_t count) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(units, from, count * 2);
  } else {
    for (size_t i = 0; i < count; ++i) {
      units[i] = static_cast<char16_t>(from[2 * i] | (from[2 * i + 1] << 8));
    }
  }
}

}  // namespace

uint8_t* Parcel::grow(size_t bytes) {
  const size_t start = data_.size();
  data_.resize(start + pad4(bytes));
  return data_.data() + start;
}

const uint8_t* Parcel::consume(size_t bytes) const {
  const size_t padded = pad4(bytes);
  // The first check keeps the subtraction from wrapping after setDataPosition moved past the end.
  // The last catches pad4 wrapping: bytes of SIZE_MAX - 1 pads to 0.
  if (position_ > data_.size() || padded > data_.size() - position_ || padded < bytes) {
    return nullptr;
  }
  const uint8_t* at = data_.data() + position_;
  // Advancing by the padded size keeps the next item on a 4-byte boundary.
  position_ += padded;
  return at;
}

bool Parcel::isListedObject(size_t offset) const {
  return findFrom(objects_, &nextObject_, [offset](binder_size_t o) { return o == offset; }) !=
         objects_.size();
}

void Parcel::freeData() {
  data_.clear();
  objects_.clear();
  attached_.clear();
  position_ = 0;
  // The search hints are reset along with the lists they index.
  nextObject_ = nextAttached_ = 0;
}

void Parcel::setData(const uint8_t* data, size_t size) {
  freeData();
  data_.assign(data, size);
}

status_t ParcelObjects::setDataAndObjects(Parcel& parcel, const uint8_t* data, size_t size,
                                          const binder_size_t* offsets, size_t count) {
  parcel.setData(data, size);
  for (size_t i = 0; i < count; ++i) {
    const binder_size_t offset = offsets[i];
    // The offset is checked against size before the subtraction so it cannot wrap. An offset of 32
    // in 40 bytes leaves 8, too few for an object.
    if (offset % 4 != 0 || offset > size || size - offset < sizeof(flat_binder_object)) {
      // Offsets already pushed are dropped too, so a rejected list leaves an empty parcel.
      parcel.freeData();
      return BAD_VALUE;
    }
    parcel.objects_.push_back(offset);
  }
  return OK;
}

void ParcelObjects::attachBinder(Parcel& parcel, binder_size_t offset, sp<IBinder> binder) {
  parcel.attached_.push_back(Attached{offset, std::move(binder)});
}

status_t Parcel::writeInterfaceToken(const String16& descriptor) {
  return writeString16(descriptor);
}

status_t Parcel::writeInt32(int32_t value) {
  return writeUint32(static_cast<uint32_t>(value));
}

status_t Parcel::writeUint32(uint32_t value) {
  uint8_t* at = grow(4);
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
  return OK;
}

status_t Parcel::writeString16(const String16& value) {
  // At the limit the count is 1073741822, and with the zero unit (count + 1) * 2 is 2147483646,
  // which stays within INT32_MAX as readString16 expects.
  if (value.size() > INT32_MAX / 2 - 1) return BAD_VALUE;
  // The count excludes the zero unit. For "ab" the record is count 2 and then 6 bytes padded to 8,
  // 12 bytes in all.
  writeUint32(static_cast<uint32_t>(value.size()));
  uint8_t* at = grow((value.size() + 1) * 2);  // the 0 unit and the padding stay zero
  storeUnits(at, value.data(), value.size());
  return OK;
}

status_t ParcelObjects::writeFlatObject(Parcel& parcel, const flat_binder_object& object) {
  // The offset is taken before grow, so it is where the object starts.
  parcel.objects_.push_back(parcel.data_.size());
  std::memcpy(parcel.grow(sizeof(object)), &object, sizeof(object));
  return OK;
}

status_t Parcel::writeStrongBinder(const sp<IBinder>& binder) {
  // The zeroed object, type BINDER with binder 0, is what readers take as null, so a null binder
  // is written neither listed nor attached.
  flat_binder_object object{};
  object.hdr.type = BINDER_TYPE_BINDER;
  if (binder == nullptr) {
    std::memcpy(grow(sizeof(object)), &object, sizeof(object));
    return OK;
  }
  if (RemoteBinder* remote = binder->remoteBinder()) {
    object.hdr.type = BINDER_TYPE_HANDLE;
    object.handle = remote->handle();
  } else {
    const uint64_t cookie = binder->localBinder()->cookie();
    // The priority bits (FLAT_BINDER_FLAG_PRIORITY_MASK) are the nice value the driver raises a
    // serving thread to for calls to this object; 0x7f is past the lowest priority, so it
    // raises nothing. File descriptors are accepted.
    constexpr uint32_t kNoMinimumPriority = 0x7f;
    object.flags = FLAT_BINDER_FLAG_ACCEPTS_FDS | kNoMinimumPriority;
    object.binder = cookie;
    object.cookie = cookie;
  }
  // Attaching before writeFlatObject grows the data gives both records the same offset.
  ParcelObjects::attachBinder(*this, data_.size(), binder);
  return ParcelObjects::writeFlatObject(*this, object);
}

status_t Parcel::readUint32(uint32_t* value) const {
  *value = 0;
  const uint8_t* at = consume(4);
  if (at == nullptr) return NOT_ENOUGH_DATA;
  for (int i = 0; i < 4; ++i) *value |= uint32_t{at[i]} << (8 * i);
  return OK;
}

status_t Parcel::readInt32(int32_t* value) const {
  uint32_t raw;
  status_t status = readUint32(&raw);
  *value = static_cast<int32_t>(raw);
  return status;
}

int32_t Parcel::readInt32() const {
  int32_t value;
  // The status is dropped, so a failed read yields 0.
  readInt32(&value);
  return value;
}

status_t Parcel::readString16(String16* value) const {
  *value = String16();
  // The start is kept so failures after the count has been consumed can put the position back.
  const size_t start = position_;
  int32_t count;
  if (status_t status = readInt32(&count); status != OK) return status;
  // Negative counts are refused here; readNullableString16 gives -1 its meaning.
  if (count < 0) {
    position_ = start;
    return BAD_VALUE;
  }
  // In 64 bits: the bytes of a count near 2^31 do not fit a 32-bit size_t.
  const uint64_t bytes = (static_cast<uint64_t>(count) + 1) * 2;
  const uint8_t* at =
      bytes <= std::numeric_limits<size_t>::max() ? consume(static_cast<size_t>(bytes)) : nullptr;
  if (at == nullptr) {
    position_ = start;
    return NOT_ENOUGH_DATA;
  }
  // Only count units are copied. The zero unit and padding were consumed with them.
  std::u16string units(static_cast<size_t>(count), u'\0');
  loadUnits(units.data(), at, units.size());
  *value = String16(std::move(units));
  return OK;
}

String16 Parcel::readString16() const {
  String16 value;
  readString16(&value);
  return value;
}

status_t Parcel::readNullableString16(std::optional<String16>* value) const {
  *value = std::nullopt;
  const size_t start = position_;
  int32_t count;
  if (status_t status = readInt32(&count); status != OK) return status;
  // For -1 the count alone is consumed. Any other count is reread as a whole string, so -2 fails
  // with BAD_VALUE and the position at its start.
  if (count == -1) return OK;
  position_ = start;
  String16 text;
  if (status_t status = readString16(&text); status != OK) return status;
  *value = std::move(text);
  return OK;
}

status_t ParcelObjects::readFlatObject(const Parcel& parcel, flat_binder_object* object) {
  *object = flat_binder_object{};
  const size_t start = parcel.position_;
  const uint8_t* at = parcel.consume(sizeof(flat_binder_object));
  if (at == nullptr) return NOT_ENOUGH_DATA;
  flat_binder_object read;
  std::memcpy(&read, at, sizeof(read));
  // A null object needs no listing, matching how writeStrongBinder writes null.
  const bool null = read.hdr.type == BINDER_TYPE_BINDER && read.binder == 0;
  if (!null && !parcel.isListedObject(start)) {
    parcel.position_ = start;
    return BAD_TYPE;
  }
  *object = read;
  return OK;
}

status_t Parcel::readStrongBinder(sp<IBinder>* binder) const {
  *binder = nullptr;
  const size_t start = position_;
  flat_binder_object object;
  if (status_t status = ParcelObjects::readFlatObject(*this, &object); status != OK) {
    return status;
  }
  // A null object reads as OK with a null binder.
  if (object.hdr.type == BINDER_TYPE_BINDER && object.binder == 0) return OK;
  if (object.hdr.type != BINDER_TYPE_HANDLE && object.hdr.type != BINDER_TYPE_BINDER) {
    return BAD_TYPE;
  }
  // The binder is found by the object's start offset. The attached search rotates like the objects
  // search, so in-order reads hit at once.
  const size_t found =
      findFrom(attached_, &nextAttached_, [start](const Attached& a) { return a.offset == start; });
  if (found == attached_.size()) return BAD_VALUE;
  *binder = attached_[found].binder;
  return OK;
}

sp<IBinder> Parcel::readStrongBinder() const {
  sp<IBinder> binder;
  readStrongBinder(&binder);
  return binder;
}

bool Parcel::enforceInterface(const String16& descriptor) const {
  String16 token;
  // False when the token cannot be read or names another interface.
  return readString16(&token) == OK && token == descriptor;
}

void Parcel::print(TextOutput& to, uint32_t /*flags*/) const {
  if (data_.empty()) {
    to << "Parcel(empty)";
    return;
  }
  to << "Parcel(" << data_.size() << " bytes)";
  std::string row;
  // Each row shows 16 bytes: the offset, four words, then the printable characters.
  for (size_t rowStart = 0; rowStart < data_.size(); rowStart += 16) {
    row.assign("\n  0x");
    // Eight hex digits, shifting 28 down to 0, so only the low 32 bits of an offset show.
    for (int shift = 28; shift >= 0; shift -= 4)
      row.push_back(kHexDigits[(rowStart >> shift) & 0xF]);
    row.append(":");
    const size_t rowEnd = std::min(rowStart + 16, data_.size());
    for (size_t word = rowStart; word < rowStart + 16; word += 4) {
      row.push_back(' ');
      const size_t bytes = word < rowEnd ? std::min<size_t>(4, rowEnd - word) : 0;
      // With 6 bytes of data, the second word has 2 bytes and gets 4 spaces, and each empty word
      // gets 8, keeping the columns aligned.
      row.append(2 * (4 - bytes), ' ');  // a short last word is right-aligned
      // Bytes are printed last first, so a word of bytes 01 00 00 00 reads 00000001, its
      // little-endian value.
      for (size_t i = bytes; i-- > 0;) appendHexByte(&row, data_[word + i]);
    }
    row.append(" '");
    for (size_t i = rowStart; i < rowEnd; ++i) {
      const uint8_t byte = data_[i];
      // Only printable ASCII is shown; every other byte shows as '.'.
      row.push_back(byte >= 0x20 && byte <= 0x7E ? static_cast<char>(byte) : '.');
    }
    row.push_back('\'');
    to.print(row);
  }
}

}  // namespace android
