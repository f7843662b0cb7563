// The transports' side of a parcel: the objects listed among its bytes, read and written as the
// kernel's flat objects, and the binders attached to them. A service or a client never needs
// it (readStrongBinder and writeStrongBinder are its side); the transports, the service manager
// daemon and the tests do. Not installed.
#pragma once

#include <linux/android/binder.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/Errors.h"
#include "platform/IBinder.h"
#include "platform/Parcel.h"
#include "platform/RefBase.h"

namespace android {

class ParcelObjects {
 public:
  using Attached = Parcel::Attached;

  // Offsets of the objects that a transport must translate, in the order they were listed.
  static const std::vector<ObjectOffset>& objects(const Parcel& parcel) { return parcel.objects_; }
  // The binders attached to listed objects, held for as long as the parcel.
  static const std::vector<Attached>& attached(const Parcel& parcel) { return parcel.attached_; }
  // Attaches `binder` to the listed object at `offset`: readStrongBinder returns it there. A
  // transport does this for the objects of a parcel that arrived (see receiveParcel).
  static void attachBinder(Parcel& parcel, ObjectOffset offset, sp<IBinder> binder);

  // Replaces the contents and lists the objects at `offsets`, attaching no binders: the service
  // manager daemon reads objects as plain records. BAD_VALUE, and an empty parcel, when an
  // offset is misaligned or an object does not fit the data.
  static status_t setDataAndObjects(Parcel& parcel, const uint8_t* data, size_t size,
                                    const ObjectOffset* offsets, size_t count);
  // Writes a raw object and lists it for translation.
  static status_t writeFlatObject(Parcel& parcel, const flat_binder_object& object);
  // Reads a raw object. A non-null object must be one listed in objects(): BAD_TYPE otherwise,
  // and the read position does not move.
  static status_t readFlatObject(const Parcel& parcel, flat_binder_object* object);
};

}  // namespace android
