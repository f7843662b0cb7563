// A peer of the daemon that speaks the socket frames itself (docs/protocol.md), for tests that
// must send what the library never would: broken frames, floods, forged objects, or frames
// that stop halfway.
#pragma once

#include <sys/un.h>

#include <cstdint>
#include <string>

#include "platform/Errors.h"
#include "platform/Parcel.h"
#include "platform/UniqueFd.h"
#include "platform/socket/Frames.h"

namespace qorvel::e2e {

sockaddr_un managerAddress();
bool writeAll(int fd, const std::string& bytes);
// Reads exactly `size` bytes, waiting at most 30 seconds in all; false on end, error or timeout.
bool readExactly(int fd, void* buffer, size_t size);
// A frame's bytes: a header announcing `size` payload bytes (whatever follows), then `payload`.
std::string frameBytes(uint32_t type, uint32_t size, const std::string& payload);
inline std::string frameBytes(uint32_t type, const std::string& payload) {
  return frameBytes(type, static_cast<uint32_t>(payload.size()), payload);
}
// With `call`, the transaction names that call id (its reply is then a kReplyTo).
std::string transactionBytes(uint32_t handle, uint32_t code, const android::Parcel& data,
                             uint32_t call = 0);

class RawPeer {
 public:
  // Connected to the daemon, unless it cannot be reached (connected() is then false); as user
  // `uid` when given (this thread takes that effective uid for the connect, which needs root).
  RawPeer();
  explicit RawPeer(uid_t uid);
  bool connected() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  void close() { fd_.reset(); }

  bool send(uint32_t handle, uint32_t code, const android::Parcel& data);
  // Reads until the daemon closes the connection, as it does to a peer that breaks the protocol.
  void waitForClose();
  // The next reply's status and data; false if none came.
  bool reply(android::status_t* status, std::string* data = nullptr);
  // The handle the daemon gives for `name`, or 0.
  uint32_t lookUp(const std::string& name);
  // Looks `name` up and returns the way to reach it directly that came with the reply; false
  // when none came.
  bool lookUpDirect(const std::string& name, android::socketproto::DirectRef* ref);
  // An add of `name` for object `cookie`, whose token is `token` (by default the cookie).
  static std::string addBytes(const std::string& name, uint64_t cookie, uint64_t token = 0);

 private:
  android::UniqueFd fd_;
};

}  // namespace qorvel::e2e
