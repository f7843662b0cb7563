// The frames exchanged with the service manager daemon over its Unix stream socket. Each frame
// is a FrameHeader followed by `size` payload bytes: a fixed fields struct, then the parcel data,
// then (for frames that carry objects) the object offsets as 64-bit values. Every number is in
// the host's byte order, which both ends share since the socket never leaves the machine.
// docs/protocol.md describes the exchange.
#pragma once

#include <cstddef>
#include <cstdint>

#ifndef QORVEL_SOCKET_PATH
#define QORVEL_SOCKET_PATH "/run/qorvel/servicemanager.sock"
#endif

namespace android::socketproto {

inline constexpr char kSocketPath[] = QORVEL_SOCKET_PATH;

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

}  // namespace android::socketproto
