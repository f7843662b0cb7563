// The frames exchanged with the service manager daemon over its Unix stream socket, and the one
// way to build and to check each of them, shared by the library and the daemon. The frame
// types, their fields and the limits are tabled in docs/protocol.md ("Frames"); every number
// is in the host's byte order, which both ends share since the socket never leaves the machine.
#pragma once

#include <linux/android/binder.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/Errors.h"

#ifndef QORVEL_SOCKET_PATH
#define QORVEL_SOCKET_PATH "/run/qorvel/servicemanager.sock"
#endif

namespace android {

class Parcel;

namespace socketproto {

inline constexpr char kSocketPath[] = QORVEL_SOCKET_PATH;
static_assert(sizeof(kSocketPath) <= sizeof(sockaddr_un::sun_path), "socket path too long");

// Largest parcel a transaction or reply may carry, and the largest payload a frame may have.
inline constexpr uint32_t kMaxParcelBytes = 1024 * 1024;
inline constexpr uint32_t kMaxObjects = 4096;
inline constexpr uint32_t kMaxPayload = kMaxParcelBytes + kMaxObjects * 8 + 64;

enum FrameType : uint32_t {
  kTransaction = 1,  // peer -> daemon: a transaction to a handle; answered by kReply
  kReply = 2,        // daemon -> peer: the reply to its outstanding transaction
  kIncoming = 3,     // daemon -> service: a transaction for one of the service's objects
  kServeReply = 4,   // service -> daemon: the answer to a kIncoming
  kRelease = 5,      // peer -> daemon: drop references to a handle
};

struct FrameHeader {
  uint32_t type;
  uint32_t size;  // payload bytes that follow
};

struct TransactionFields {
  uint32_t handle;
  uint32_t code;
  uint32_t flags;
  uint32_t dataSize;
  uint32_t objectCount;
  uint32_t reserved;
};

struct ReplyFields {
  int32_t status;
  uint32_t dataSize;
  uint32_t objectCount;
  uint32_t reserved;
};

struct IncomingFields {
  uint64_t cookie;  // names the service's object
  uint32_t txid;    // to quote in the kServeReply
  uint32_t code;
  uint32_t flags;
  uint32_t uid;  // the sender, from its socket's credentials
  int32_t pid;
  uint32_t dataSize;
};

struct ServeReplyFields {
  uint32_t txid;
  int32_t status;
  uint32_t dataSize;
  uint32_t reserved;
};

struct ReleaseFields {
  uint32_t handle;
  uint32_t count;
};

// The address of the daemon's socket at `path`; false when the path does not fit.
bool socketAddress(const char* path, sockaddr_un* address);

// A frame ready to go: the header and fields, then the parcel data and the object offsets,
// which are not copied and must outlive the frame.
class OutFrame {
 public:
  FrameType type() const { return type_; }
  std::span<const uint8_t> head() const { return {head_, headSize_}; }
  std::span<const uint8_t> data() const { return data_; }
  std::span<const uint8_t> offsets() const { return offsets_; }
  size_t size() const { return headSize_ + data_.size() + offsets_.size(); }
  // Appends the whole frame to `out`.
  void appendTo(std::vector<uint8_t>* out) const;

  static OutFrame transaction(uint32_t handle, uint32_t code, uint32_t flags, const Parcel& data);
  // A reply of status OK carries `reply` (when not null) with its objects; any other status
  // carries nothing.
  static OutFrame reply(status_t status, const Parcel* reply);
  // A service's answer passed on to its caller: plain bytes, no objects.
  static OutFrame forwardedReply(std::span<const uint8_t> data);
  static OutFrame incoming(const IncomingFields& fields, std::span<const uint8_t> data);
  static OutFrame serveReply(uint32_t txid, status_t status, const Parcel& reply);
  static OutFrame release(uint32_t handle, uint32_t count);

 private:
  template <typename Fields>
  OutFrame(FrameType type, const Fields& fields, std::span<const uint8_t> data,
           std::span<const uint8_t> offsets);

  FrameType type_;
  uint8_t head_[sizeof(FrameHeader) + sizeof(IncomingFields)];
  size_t headSize_ = 0;
  std::span<const uint8_t> data_;
  std::span<const uint8_t> offsets_;
};

// A received frame's payload, checked: the parsers below accept it only when its fields add up
// to its size exactly and stay within the limits. The spans point into the payload.
template <typename Fields>
struct InFrame {
  Fields fields;
  std::span<const uint8_t> data;
  std::span<const uint8_t> offsets;  // u64 values, not necessarily aligned
};

// The u64 values of a frame's offsets, aligned for a parcel.
std::vector<binder_size_t> objectOffsets(std::span<const uint8_t> offsets);

bool parseTransaction(std::span<const uint8_t> payload, InFrame<TransactionFields>* frame);
bool parseReply(std::span<const uint8_t> payload, InFrame<ReplyFields>* frame);
bool parseIncoming(std::span<const uint8_t> payload, InFrame<IncomingFields>* frame);
bool parseServeReply(std::span<const uint8_t> payload, InFrame<ServeReplyFields>* frame);
bool parseRelease(std::span<const uint8_t> payload, ReleaseFields* fields);

}  // namespace socketproto
}  // namespace android
