// The frames that `qorvel check NAME` and `qorvel call NAME CODE i32 N...` send to the service
// manager daemon, in qorvel's order, for the floor client (floor.cpp) to send the same bytes.
// This is the one place that knows them: when the protocol or the library's sequence changes,
// change it here.
//
// What qorvel sends, after connecting to the daemon's socket:
//   1. a ping to handle 0 (platform/ProcessState.cpp: the library counts a manager as there only
//      once it answers); the reply is read and dropped;
//   2. the look-up (platform/ServiceManager.cpp): code get to handle 0, the manager's descriptor
//      as interface token, then the name; the reply holds one object, a handle or null;
//   3. call only: the descriptor query to that handle with an empty request
//      (queries/InterfaceDescriptor.cpp); the reply holds the descriptor as a string;
//   4. call only: the call itself (call/CallCommand.cpp): the descriptor as interface token, then
//      the arguments, flags 0;
//   5. a release of the handle, count 1, when the proxy goes (platform/RemoteBinder.cpp,
//      platform/socket/SocketTransport.cpp). It has no reply.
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

// 3. The descriptor query to `handle`.
inline OutFrame descriptorQuery(uint32_t handle, const Parcel& empty) {
  return OutFrame::transaction(handle, android::IBinder::INTERFACE_TRANSACTION, 0, empty);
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

// 4. The call: the descriptor's string bytes, which are exactly what writeInterfaceToken writes
// for it, then one int32 per argument. `request` must outlive the frame.
inline OutFrame call(uint32_t handle, uint32_t code, std::span<const uint8_t> descriptor,
                     std::span<const int32_t> arguments, Parcel* request) {
  uint8_t data[512];
  size_t size = descriptor.size();
  std::memcpy(data, descriptor.data(), size);
  for (int32_t argument : arguments) {
    std::memcpy(data + size, &argument, sizeof(argument));
    size += sizeof(argument);
  }
  request->setData(data, size);
  return OutFrame::transaction(handle, code, 0, *request);
}
// Room left in call()'s request for the descriptor and the arguments.
inline constexpr size_t kMaxCallBytes = 512;

// 5. The release of the handle the look-up gave.
inline OutFrame release(uint32_t handle) {
  return OutFrame::release(handle, 1);
}

}  // namespace qorvel::floorframes
