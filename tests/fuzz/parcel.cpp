// Parcel reads on arbitrary bytes, the way a reply or an incoming request arrives.
//
// Input: a mode byte (bit 0: list objects), for listed objects a count byte and that many
// 64-bit little-endian offsets, an op-count byte and that many op bytes, then the parcel data.
// The ops run first; then every kind of read sweeps the data from the start. Each read must
// keep the documented contract: it never leaves the data, and a read that fails leaves a zero
// value and the position where it was.
//
// A parcel knows no process, so nothing here opens a binder device or reaches a service
// manager. Objects are listed with setDataAndObjects, which attaches no binders; such parcels
// are swept with readFlatObject, and parcels that list none with readStrongBinder, which must
// refuse every non-null object.
#include "platform/Parcel.h"

#include <fcntl.h>
#include <linux/android/binder.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/ManagerProtocol.h"
#include "platform/ParcelObjects.h"
#include "platform/TextOutput.h"

using namespace android;

namespace {

class Input {
 public:
  Input(const uint8_t* bytes, size_t size) : at_(bytes), end_(bytes + size) {}
  uint8_t byte() { return at_ < end_ ? *at_++ : 0; }
  uint64_t u64() {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value |= uint64_t{byte()} << (8 * i);
    return value;
  }
  const uint8_t* rest() const { return at_; }
  size_t left() const { return static_cast<size_t>(end_ - at_); }

 private:
  const uint8_t* at_;
  const uint8_t* end_;
};

void check(bool condition) {
  if (!condition) std::abort();
}

size_t pad4(size_t n) {
  return (n + 3) & ~size_t{3};
}

size_t remaining(const Parcel& parcel, size_t position) {
  return position > parcel.dataSize() ? 0 : parcel.dataSize() - position;
}

bool readUint32(const Parcel& parcel) {
  const size_t before = parcel.dataPosition();
  uint32_t value = 1;
  const status_t status = parcel.readUint32(&value);
  check((status == OK) == (remaining(parcel, before) >= 4));
  check(parcel.dataPosition() == (status == OK ? before + 4 : before));
  check(status == OK || value == 0);
  return status == OK;
}

bool readString16(const Parcel& parcel) {
  const size_t before = parcel.dataPosition();
  String16 value(u"x");
  const status_t status = parcel.readString16(&value);
  if (status != OK) {
    check(parcel.dataPosition() == before && value.empty());
    return false;
  }
  check(parcel.dataPosition() == before + 4 + pad4((value.size() + 1) * 2));
  check(parcel.dataPosition() <= parcel.dataSize());
  return true;
}

bool readFlatObject(const Parcel& parcel) {
  const size_t before = parcel.dataPosition();
  flat_binder_object object;
  object.hdr.type = 1;
  const status_t status = ParcelObjects::readFlatObject(parcel, &object);
  if (status != OK) {
    check(parcel.dataPosition() == before && object.hdr.type == 0 && object.binder == 0);
    return false;
  }
  check(parcel.dataPosition() == before + sizeof(object) &&
        parcel.dataPosition() <= parcel.dataSize());
  const bool null = object.hdr.type == BINDER_TYPE_BINDER && object.binder == 0;
  const auto& objects = ParcelObjects::objects(parcel);
  check(null || std::find(objects.begin(), objects.end(), before) != objects.end());
  return true;
}

// Only on parcels that list no object (see the top of the file).
bool readStrongBinder(const Parcel& parcel) {
  const size_t before = parcel.dataPosition();
  sp<IBinder> binder;
  const status_t status = parcel.readStrongBinder(&binder);
  check(binder == nullptr);
  check(parcel.dataPosition() == (status == OK ? before + sizeof(flat_binder_object) : before));
  return status == OK;
}

bool enforceInterface(const Parcel& parcel) {
  const size_t before = parcel.dataPosition();
  const bool named = parcel.enforceInterface(managerproto::managerDescriptor());
  check(parcel.dataPosition() == before || parcel.dataPosition() <= parcel.dataSize());
  return named;
}

TextOutput& nullOutput() {
  static TextOutput out(::open("/dev/null", O_WRONLY | O_CLOEXEC), false, nullptr);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  Input input(bytes, size);
  const bool listObjects = (input.byte() & 1) != 0;
  std::vector<binder_size_t> offsets;
  if (listObjects) {
    for (size_t count = input.byte() % 8; count > 0; --count) offsets.push_back(input.u64());
  }
  std::vector<uint8_t> ops(input.byte() % 32);
  for (uint8_t& op : ops) op = input.byte();

  Parcel parcel;
  if (listObjects) {
    const status_t status = ParcelObjects::setDataAndObjects(parcel, input.rest(), input.left(),
                                                             offsets.data(), offsets.size());
    if (status != OK) {
      check(parcel.dataSize() == 0 && ParcelObjects::objects(parcel).empty());
    } else {
      check(parcel.dataSize() == input.left() && ParcelObjects::objects(parcel) == offsets);
      for (binder_size_t offset : offsets) {
        check(offset % 4 == 0 && offset + sizeof(flat_binder_object) <= parcel.dataSize());
      }
    }
  } else {
    parcel.setData(input.rest(), input.left());
  }
  const bool maySeeObjects = !ParcelObjects::objects(parcel).empty();

  for (uint8_t op : ops) {
    switch (op % 8) {
      case 0:
        readUint32(parcel);
        break;
      case 1: {
        const size_t before = parcel.dataPosition();
        const int32_t value = parcel.readInt32();
        check(parcel.dataPosition() == before ? value == 0 : parcel.dataPosition() == before + 4);
        break;
      }
      case 2:
        readString16(parcel);
        break;
      case 3:
        readFlatObject(parcel);
        break;
      case 4:
        maySeeObjects ? readFlatObject(parcel) : readStrongBinder(parcel);
        break;
      case 5:
        enforceInterface(parcel);
        break;
      case 6:
        // Anywhere, past the end included: reads from there must fail in place.
        parcel.setDataPosition(size_t{op} >> 3 << 2);
        break;
      case 7:
        parcel.setDataPosition(parcel.dataPosition() + (op >> 3));
        break;
    }
  }

  // Every read, from the start to where it stops.
  parcel.setDataPosition(0);
  while (readUint32(parcel)) {
  }
  parcel.setDataPosition(0);
  while (readString16(parcel)) {
  }
  parcel.setDataPosition(0);
  while (readFlatObject(parcel)) {
  }
  if (!maySeeObjects) {
    parcel.setDataPosition(0);
    while (readStrongBinder(parcel)) {
    }
  }
  parcel.setDataPosition(0);
  enforceInterface(parcel);

  parcel.print(nullOutput());
  nullOutput().flush();
  return 0;
}
