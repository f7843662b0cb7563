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
#include <memory>
#include <span>
#include <vector>

#include "platform/Errors.h"
#include "platform/UniqueFd.h"

// The build gives the path (CMake's QORVEL_SOCKET_PATH), so that it is written once.
#ifndef QORVEL_SOCKET_PATH
#error "QORVEL_SOCKET_PATH must be defined by the build"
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
  kTransaction = 1,       // peer -> daemon: a transaction to a handle; answered by kReply
  kReply = 2,             // daemon -> peer: the reply to its outstanding transaction
  kIncoming = 3,          // daemon -> service: a transaction for one of the service's objects
  kServeReply = 4,        // service -> daemon: the answer to a kIncoming
  kRelease = 5,           // peer -> daemon: drop references to a handle
  kListen = 6,            // service -> daemon: the address at which callers reach it directly
  kCall = 7,              // caller -> service, on a direct connection: answered by kReply
  kForget = 8,            // daemon -> service: a token of an object that no longer reaches it
  kReplyTo = 9,           // daemon -> peer: the reply to its transaction that named a call id
  kIncomingObjects = 10,  // daemon -> service: a kIncoming whose parcel holds objects
  kStashed = 11,          // service -> caller, on a direct connection: claim the reply from the
                          // daemon (a reply with objects, which only the daemon can hand on)
  kUnwatch = 12,          // peer -> daemon: no more death notice for a handle (kWatchDeath)
  kDead = 13,             // daemon -> peer: the object behind a handle it watches has died
};

// Transactions to handle 0 that the daemon answers for the transport, not the service manager
// interface. A service whose answer to a direct call holds objects hands them to the daemon
// (kStashReply: the caller's pid and uid, then the reply; answered with a 64-bit key), and
// tells the caller the key (kStashed), which the caller claims the reply with (kClaimReply: the
// key; answered with the reply, its objects made the caller's).
inline constexpr uint32_t kStashReply = B_PACK_CHARS('_', 'S', 'T', 'H');
inline constexpr uint32_t kClaimReply = B_PACK_CHARS('_', 'C', 'L', 'M');
// A peer asks to be told (kDead) when the object behind a handle it holds dies (kWatchDeath: the
// handle; answered OK, or DEAD_OBJECT when it has died already), until it sends kUnwatch or
// releases the handle.
inline constexpr uint32_t kWatchDeath = B_PACK_CHARS('_', 'W', 'C', 'H');

// The longest address of a direct endpoint (an abstract socket name, its leading 0 included).
inline constexpr size_t kMaxAddressBytes = 64;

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
  // The caller's id for this transaction, which its reply (kReplyTo) quotes, so that calls made
  // inside calls each get their own answer; 0: a caller that makes one at a time, answered by
  // kReply.
  uint32_t call;
};

struct ReplyFields {
  int32_t status;
  uint32_t dataSize;
  uint32_t objectCount;
  uint32_t directCount;  // DirectRef records after the offsets (replies from the daemon)
};

// A kReplyTo's payload: these, then a kReply's.
struct ReplyToFields {
  uint32_t call;  // the transaction's own
  uint32_t reserved;
};

// How to reach the object behind a handle without the daemon: the address of its process's
// endpoint, the process the daemon found listening there (its pid and uid: a caller accepts
// only that process at the address), and the object's cookie and token.
struct DirectRef {
  uint32_t handle;
  int32_t pid;
  uint64_t cookie;
  uint64_t token;
  uint32_t addressSize;
  uint8_t address[kMaxAddressBytes];
  uint32_t uid;
};

static_assert(sizeof(DirectRef) == 96, "the wire layout of a direct reference");

struct ListenFields {
  uint32_t addressSize;  // the address bytes follow
  uint32_t reserved;
};

struct CallFields {
  uint64_t cookie;
  uint64_t token;  // what the daemon handed out with the object: proof it was handed out
  uint32_t code;
  uint32_t flags;
  uint32_t dataSize;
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

// A kIncomingObjects' fields: a kIncoming's, then how many objects the parcel holds (their
// offsets follow the data) and how many DirectRef records follow those, one for each handle
// that can be called without the daemon.
struct IncomingObjectsFields {
  IncomingFields call;
  uint32_t objectCount;
  uint32_t directCount;
};

struct ServeReplyFields {
  uint32_t txid;
  int32_t status;
  uint32_t dataSize;
  uint32_t objectCount;  // their offsets follow the data
};

struct StashedFields {
  uint64_t key;
};

struct ForgetFields {
  uint64_t cookie;
  uint64_t token;
};

// kUnwatch and kDead: a handle of the peer's.
struct HandleFields {
  uint32_t handle;
  uint32_t reserved;
};

struct ReleaseFields {
  uint32_t handle;
  uint32_t count;
};

// The address of the daemon's socket at `path`; false when the path does not fit.
bool socketAddress(const char* path, sockaddr_un* address);
// A blocking connection to the daemon at kSocketPath; invalid (errno set) when none answers.
UniqueFd connectToManager();

// A frame ready to go: the header and fields, then the parcel data and the object offsets,
// which are not copied and must outlive the frame.
class OutFrame {
 public:
  FrameType type() const { return type_; }
  std::span<const uint8_t> head() const { return {head_, headSize_}; }
  std::span<const uint8_t> data() const { return data_; }
  std::span<const uint8_t> offsets() const { return offsets_; }
  std::span<const uint8_t> extra() const { return extra_; }
  size_t size() const { return headSize_ + data_.size() + offsets_.size() + extra_.size(); }
  // Appends the whole frame to `out`.
  void appendTo(std::vector<uint8_t>* out) const;

  static OutFrame transaction(uint32_t handle, uint32_t code, uint32_t flags, const Parcel& data);
  // The same, with `bytes` (of the parcel's size) sent in place of the parcel's data.
  // The same, with `bytes` (of the parcel's size) sent in place of the parcel's data, and the
  // caller's id for it.
  static OutFrame transaction(uint32_t handle, uint32_t code, uint32_t flags, const Parcel& data,
                              std::span<const uint8_t> bytes, uint32_t call = 0);
  // A reply of status OK carries `reply` (when not null) with its objects; any other status
  // carries nothing. To the transaction that named `call`: a kReplyTo; 0: a kReply.
  static OutFrame reply(status_t status, const Parcel* reply,
                        std::span<const DirectRef> direct = {}, uint32_t call = 0);
  // A service's answer passed on to its caller: plain bytes, no objects.
  static OutFrame forwardedReply(std::span<const uint8_t> data, uint32_t call = 0);
  static OutFrame incoming(const IncomingFields& fields, std::span<const uint8_t> data);
  // The same with objects at `offsets` in `data`, and the DirectRefs of its handles.
  static OutFrame incoming(const IncomingFields& fields, std::span<const uint8_t> data,
                           std::span<const binder_size_t> offsets,
                           std::span<const DirectRef> direct);
  // With `bytes` (of the reply's size) sent in place of the reply's data, when not empty.
  static OutFrame serveReply(uint32_t txid, status_t status, const Parcel& reply,
                             std::span<const uint8_t> bytes = {});
  static OutFrame stashed(uint64_t key);
  static OutFrame release(uint32_t handle, uint32_t count);
  static OutFrame unwatch(uint32_t handle);
  static OutFrame dead(uint32_t handle);
  static OutFrame listen(std::span<const uint8_t> address);
  static OutFrame call(const CallFields& fields, std::span<const uint8_t> data);
  static OutFrame forget(uint64_t cookie, uint64_t token);

 private:
  template <typename Fields>
  OutFrame(FrameType type, const Fields& fields, std::span<const uint8_t> data,
           std::span<const uint8_t> offsets, std::span<const uint8_t> extra = {});

  OutFrame(uint32_t call, const ReplyFields& fields, std::span<const uint8_t> data,
           std::span<const uint8_t> offsets, std::span<const uint8_t> extra);

  FrameType type_;
  uint8_t head_[sizeof(FrameHeader) + sizeof(IncomingObjectsFields)];
  size_t headSize_ = 0;
  std::span<const uint8_t> data_;
  std::span<const uint8_t> offsets_;
  std::span<const uint8_t> extra_;
};

// A received frame's payload, checked: the parsers below accept it only when its fields add up
// to its size exactly and stay within the limits. The spans point into the payload.
template <typename Fields>
struct InFrame {
  Fields fields;
  std::span<const uint8_t> data;
  std::span<const uint8_t> offsets;  // u64 values, not necessarily aligned
  std::span<const uint8_t> extra;    // DirectRef records of a reply; a kListen's address
};

// The u64 values of a frame's offsets, aligned for a parcel, into `values` (whose storage is
// reused).
void copyOffsets(std::span<const uint8_t> offsets, std::vector<binder_size_t>* values);

bool parseTransaction(std::span<const uint8_t> payload, InFrame<TransactionFields>* frame);
bool parseReply(std::span<const uint8_t> payload, InFrame<ReplyFields>* frame);
// A kReplyTo: its call id, and the reply as parseReply gives it.
bool parseReplyTo(std::span<const uint8_t> payload, uint32_t* call, InFrame<ReplyFields>* frame);
bool parseIncoming(std::span<const uint8_t> payload, InFrame<IncomingFields>* frame);
bool parseIncomingObjects(std::span<const uint8_t> payload, InFrame<IncomingObjectsFields>* frame);
bool parseServeReply(std::span<const uint8_t> payload, InFrame<ServeReplyFields>* frame);
bool parseRelease(std::span<const uint8_t> payload, ReleaseFields* fields);
bool parseListen(std::span<const uint8_t> payload, InFrame<ListenFields>* frame);
bool parseCall(std::span<const uint8_t> payload, InFrame<CallFields>* frame);
bool parseForget(std::span<const uint8_t> payload, ForgetFields* fields);
bool parseHandle(std::span<const uint8_t> payload, HandleFields* fields);
bool parseStashed(std::span<const uint8_t> payload, StashedFields* fields);
// The `index`th DirectRef record of a parsed reply (of extra.size() / sizeof(DirectRef)).
DirectRef directRef(std::span<const uint8_t> extra, size_t index);

// For a process that holds many peers' frames (the daemon, a serving process): large frames'
// buffers come and go with the calls, and each is given back to the system once freed.
void giveLargeBuffersBack();

// Reads whole frames from a stream socket, taking as many bytes per read as are there, so that
// a frame that fits the buffer costs one read. The buffer grows with what arrives, not with
// what a header announces.
class FrameReader {
 public:
  static constexpr size_t kFirstRead = 16 * 1024;

  // One read into the buffer. OK; WOULD_BLOCK on a non-blocking socket with nothing to read;
  // DEAD_OBJECT at the end of the stream or on an error.
  status_t fill(int fd);
  // The next whole frame from the buffer, if there is one: its type and payload, valid until
  // the next call. BAD_VALUE for a frame over the limit; NOT_ENOUGH_DATA when more must be read.
  status_t take(FrameHeader* header, std::span<const uint8_t>* payload);
  // Bytes buffered that are not yet part of a taken frame.
  size_t pending() const { return end_ - start_; }
  std::span<const uint8_t> pendingBytes() const { return {buffer_.data() + start_, end_ - start_}; }
  // Whether a frame has begun and not ended (one being dropped included).
  bool midFrame() const { return end_ > start_ || skip_ > 0; }
  // Drops the frame that has begun, whose header is buffered and which is not whole: what is
  // buffered goes at once, and the rest of it is read and dropped by the following fills.
  void dropFrame();
  // Whether a whole frame is buffered, so that take() needs no read.
  bool hasFrame() const;
  // The next frame's header, when that much is buffered (the frame itself may not be yet).
  bool peek(FrameHeader* header) const;
  // Gives the buffer back once every frame in it has been taken (and the last payload is no
  // longer used): a server's idle connections hold nothing, and one that once carried a large
  // frame does not keep its size.
  void trim();
  // The bytes the buffer holds allocated.
  size_t capacity() const { return buffer_.capacity(); }
  // Whether the last fill() failed because the other end closed with bytes it had not read
  // (ECONNRESET): a request sent there was never read whole, so it was never served.
  bool peerReset() const { return reset_; }

 private:
  // Room made in the buffer is for a read to fill: it is not zeroed first. (A server gives an
  // idle connection's buffer back, so each request makes room afresh.)
  struct UninitializedBytes : std::allocator<uint8_t> {
    template <typename U>
    struct rebind {
      using other = UninitializedBytes;
    };
    void construct(uint8_t*) noexcept {}
  };

  std::vector<uint8_t, UninitializedBytes> buffer_;
  size_t start_ = 0;  // the first byte not yet taken
  size_t end_ = 0;    // the end of what has been read
  size_t skip_ = 0;   // bytes of a dropped frame still to come
  bool reset_ = false;
};

}  // namespace socketproto
}  // namespace android
