// The frames that `qorvel check NAME` and `qorvel call NAME CODE i32 N...` send over the socket
// transport, in qorvel's order, for the floor client (floor.cpp) to send the same bytes. This is
// the one place that knows them: when the protocol or the library's sequence changes, change it
// here (bench/README.md tells how to see what qorvel sends).
//
// What qorvel sends:
//   1. to the daemon, right after connecting: a ping to handle 0 (platform/ProcessState.cpp: the
//      library counts a manager as there only once it answers); the reply is read and dropped;
//   2. to the daemon: the look-up (platform/ServiceManager.cpp), code get to handle 0, the
//      manager's descriptor as interface token, then the name. The reply holds one object, a
//      handle or null, and for a service that listens for direct calls a DirectRef: its
//      address, its pid and uid, the object's cookie and token;
//   3. call only, straight to the service (platform/socket/SocketTransport.cpp): a connection
//      to that address, whose peer must be that pid and uid, and on it a call frame with the
//      cookie and token, the descriptor query code and no data (queries/InterfaceDescriptor.cpp);
//      the reply holds the descriptor as a parcel string;
//   4. call only, on the same connection: the call (call/CallCommand.cpp), the descriptor as
//      interface token, then the arguments, flags 0;
//   5. to the daemon, after the output is written, as the process ends: a release of the handle,
//      count 1 (the library queues releases and sends them with its next frame, or at the end).
// A service that does not listen is called through the daemon instead: steps 3 and 4 are then
// transaction frames to the handle on the daemon's connection.
#pragma once

#include <linux/android/binder.h>

#include <cstdint>
#include <cstring>
#include <span>

#include "platform/IBinder.h"
#include "platform/ManagerProtocol.h"
#include "platform/Parcel.h"
#include "platform/socket/Frames.h"

namespace qorvel::floorframes {

using android::Parcel;
using android::socketproto::CallFields;
using android::socketproto::DirectRef;
using android::socketproto::OutFrame;

inline constexpr uint32_t kManagerHandle = 0;

// 1. The ping, which carries no data.
inline OutFrame ping(const Parcel& empty) {
  return OutFrame::transaction(kManagerHandle, android::IBinder::PING_TRANSACTION, 0, empty);
}

// 2. The look-up of `name`; `request` must outlive the frame.
inline OutFrame lookUp(const char* name, Parcel* request) {
  request->writeInterfaceToken(android::managerproto::managerDescriptor());
  request->writeString16(android::String16(name));
  return OutFrame::transaction(kManagerHandle, android::managerproto::kGetService, 0, *request);
}

// The handle in a look-up's reply data: true and `handle` set when the name is registered,
// false when the reply holds a null object (or anything else).
inline bool handleOf(std::span<const uint8_t> reply, uint32_t* handle) {
  flat_binder_object object;
  if (reply.size() < sizeof(object)) return false;
  std::memcpy(&object, reply.data(), sizeof(object));
  if (object.hdr.type != BINDER_TYPE_HANDLE) return false;
  *handle = object.handle;
  return true;
}

// The DirectRef for `handle` among a look-up reply's records; false when the service is reached
// only through the daemon.
inline bool directRefOf(std::span<const uint8_t> extra, uint32_t handle, DirectRef* ref) {
  for (size_t at = 0; at + sizeof(DirectRef) <= extra.size(); at += sizeof(DirectRef)) {
    std::memcpy(ref, extra.data() + at, sizeof(DirectRef));
    if (ref->handle == handle && ref->addressSize > 0 &&
        ref->addressSize <= android::socketproto::kMaxAddressBytes) {
      return true;
    }
  }
  return false;
}

// 3. and 4. A transaction to the service, straight to it when `direct` is set, else through the
// daemon. `data` must outlive the frame.
inline OutFrame toService(const DirectRef* direct, uint32_t handle, uint32_t code,
                          const Parcel& data) {
  if (direct == nullptr) return OutFrame::transaction(handle, code, 0, data);
  const CallFields fields{
      direct->cookie, direct->token, code, 0, static_cast<uint32_t>(data.dataSize()), 0};
  return OutFrame::call(fields, {data.data(), data.dataSize()});
}

// 3. The descriptor query.
inline OutFrame descriptorQuery(const DirectRef* direct, uint32_t handle, const Parcel& empty) {
  return toService(direct, handle, android::IBinder::INTERFACE_TRANSACTION, empty);
}

// How many bytes of a descriptor query's reply are the descriptor as a parcel string: its unit
// count, the units, a 0 unit, the padding to 4. 0 when they do not fit or the string is empty.
inline size_t descriptorBytes(std::span<const uint8_t> reply) {
  uint32_t units = 0;
  if (reply.size() < sizeof(units)) return 0;
  std::memcpy(&units, reply.data(), sizeof(units));
  if (units == 0 || units > reply.size()) return 0;
  const size_t bytes = sizeof(units) + ((size_t{units} + 1) * 2 + 3) / 4 * 4;
  return bytes <= reply.size() ? bytes : 0;
}

// Room in call()'s request for the descriptor and the arguments.
inline constexpr size_t kMaxCallBytes = 512;

// 4. The call: the descriptor's string bytes, which are exactly what writeInterfaceToken writes
// for it, then one int32 per argument. `request` must outlive the frame.
inline OutFrame call(const DirectRef* direct, uint32_t handle, uint32_t code,
                     std::span<const uint8_t> descriptor, std::span<const int32_t> arguments,
                     Parcel* request) {
  uint8_t data[kMaxCallBytes];
  size_t size = descriptor.size();
  std::memcpy(data, descriptor.data(), size);
  for (int32_t argument : arguments) {
    std::memcpy(data + size, &argument, sizeof(argument));
    size += sizeof(argument);
  }
  request->setData(data, size);
  return toService(direct, handle, code, *request);
}

// 5. The release of the handle the look-up gave.
inline OutFrame release(uint32_t handle) {
  return OutFrame::release(handle, 1);
}

}  // namespace qorvel::floorframes
