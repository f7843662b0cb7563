// The typed message buffer of a transaction, request or reply: bytes, the offsets of the binder
// objects among them, and the binders those objects refer to. A parcel is plain data; it knows
// no process and no transport. The layout of each item is tabled in docs/protocol.md
// ("Parcels"): items start on 4-byte boundaries and integers are little-endian.
//
// Reads never go past the data: a read that does not fit fails with NOT_ENOUGH_DATA or
// BAD_VALUE, leaves a zero value and does not move the read position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/Api.h"
#include "platform/ByteBuffer.h"
#include "platform/Errors.h"
#include "platform/IBinder.h"
#include "platform/RefBase.h"
#include "platform/String16.h"

namespace android {

class TextOutput;

// The offset of an object in a parcel's data: the kernel's ObjectOffset, 64 bits for every
// process.
using ObjectOffset = unsigned long long;

class QORVEL_API Parcel {
 public:
  Parcel() = default;
  Parcel(const Parcel&) = delete;
  Parcel& operator=(const Parcel&) = delete;
  Parcel(Parcel&&) = default;
  Parcel& operator=(Parcel&&) = default;
  ~Parcel() = default;

  const uint8_t* data() const { return data_.data(); }
  size_t dataSize() const { return data_.size(); }
  size_t dataPosition() const { return position_; }
  void setDataPosition(size_t position) const { position_ = position; }

  // Replaces the contents with plain bytes, holding no objects.
  void setData(const uint8_t* data, size_t size);
  // Empties the parcel and releases the binders it holds.
  void freeData();

  status_t writeInterfaceToken(const String16& descriptor);
  status_t writeInt32(int32_t value);
  status_t writeUint32(uint32_t value);
  status_t writeString16(const String16& value);
  // A local object is written with its cookie and a proxy with its handle; either is attached.
  status_t writeStrongBinder(const sp<IBinder>& binder);

  status_t readInt32(int32_t* value) const;
  int32_t readInt32() const;
  status_t readUint32(uint32_t* value) const;
  status_t readString16(String16* value) const;
  String16 readString16() const;
  // A string that may be absent: the count -1 alone is no string (nullopt), as the intent
  // record writes its action, data, type and component. Any other count reads as by
  // readString16, with its failures.
  status_t readNullableString16(std::optional<String16>* value) const;
  // The binder attached to the next object; BAD_VALUE when none is (an object that named
  // nothing this process knows).
  status_t readStrongBinder(sp<IBinder>* binder) const;
  sp<IBinder> readStrongBinder() const;
  // Reads an interface token and tells whether it names `descriptor`.
  bool enforceInterface(const String16& descriptor) const;

  // Writes a rendering of every data byte on a text stream, aout say (see docs/protocol.md for
  // the exact form).
  void print(TextOutput& to, uint32_t flags = 0) const;

 private:
  // The transports list a parcel's objects and attach their binders through ParcelObjects.
  friend class ParcelObjects;
  // A binder that the object at `offset` refers to, held for as long as the parcel.
  struct Attached {
    ObjectOffset offset;
    sp<IBinder> binder;
  };

  uint8_t* grow(size_t bytes);                 // appends `bytes` rounded up to 4, zero-filled
  const uint8_t* consume(size_t bytes) const;  // nullptr when they do not fit
  bool isListedObject(size_t offset) const;

  ByteBuffer data_;
  std::vector<ObjectOffset> objects_;
  std::vector<Attached> attached_;
  mutable size_t position_ = 0;
  // Where the searches of objects_ and attached_ start: just past the entry found last, since
  // objects are nearly always read in the order they were written.
  mutable size_t nextObject_ = 0;
  mutable size_t nextAttached_ = 0;
};

}  // namespace android
