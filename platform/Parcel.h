// The typed message buffer of a transaction, request or reply.
//
// Items are written one after the other, each starting on a 4-byte boundary, integers in
// little-endian order:
//   writeInt32          4 bytes.
//   writeString16       a 32-bit unit count N, the N UTF-16LE units, one 0 unit, then zero
//                       bytes up to the next 4-byte boundary.
//   writeInterfaceToken the descriptor as by writeString16.
//   writeStrongBinder   a 24-byte flat_binder_object (the kernel driver's layout). A null
//                       reference is a BINDER object with every field 0 and is not listed as an
//                       object; a real reference is listed in objects() so that the transport
//                       can translate it on its way to the other process.
// Reads never go past the data: a read that does not fit fails with NOT_ENOUGH_DATA or
// BAD_VALUE, leaves a zero value and does not move the read position.
#pragma once

#include <linux/android/binder.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/Errors.h"
#include "platform/IBinder.h"
#include "platform/RefBase.h"
#include "platform/String16.h"

namespace android {

class TextOutput;

class Parcel {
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
  // Offsets of the objects that a transport must translate.
  const std::vector<binder_size_t>& objects() const { return objects_; }

  // Replaces the contents with bytes received from another process. Objects at `offsets` that
  // refer to remote services become references held by this parcel until it is destroyed.
  status_t setIpcData(const uint8_t* data, size_t size, const binder_size_t* offsets, size_t count);
  // Replaces the contents with plain bytes, listing no objects.
  void setData(const uint8_t* data, size_t size);
  // Replaces the contents and lists the objects at `offsets`, taking no references: for the
  // service manager daemon, which reads objects as plain records. BAD_VALUE, and an empty
  // parcel, when an offset is misaligned or an object does not fit the data.
  status_t setDataAndObjects(const uint8_t* data, size_t size, const binder_size_t* offsets,
                             size_t count);
  void freeData();

  status_t writeInterfaceToken(const String16& descriptor);
  status_t writeInt32(int32_t value);
  status_t writeUint32(uint32_t value);
  status_t writeString16(const String16& value);
  status_t writeStrongBinder(const sp<IBinder>& binder);
  // Writes a raw object and lists it for translation (used by the service manager daemon).
  status_t writeFlatObject(const flat_binder_object& object);

  status_t readInt32(int32_t* value) const;
  int32_t readInt32() const;
  status_t readUint32(uint32_t* value) const;
  status_t readString16(String16* value) const;
  String16 readString16() const;
  status_t readStrongBinder(sp<IBinder>* binder) const;
  sp<IBinder> readStrongBinder() const;
  // Reads a raw object. A non-null object must be one listed in objects().
  status_t readFlatObject(flat_binder_object* object) const;
  // Reads an interface token and tells whether it names `descriptor`.
  bool enforceInterface(const String16& descriptor) const;

  // Writes a rendering of every data byte (see docs/protocol.md for the exact form).
  void print(TextOutput& to, uint32_t flags = 0) const;

 private:
  uint8_t* grow(size_t bytes);                 // appends `bytes` rounded up to 4, zero-filled
  const uint8_t* consume(size_t bytes) const;  // nullptr when they do not fit
  bool isListedObject(size_t offset) const;

  std::vector<uint8_t> data_;
  std::vector<binder_size_t> objects_;
  std::vector<sp<IBinder>> held_;  // binders that the listed objects refer to
  mutable size_t position_ = 0;
};

}  // namespace android
