/*
 * Builds each outgoing frame and checks each incoming one, and reads whole frames off a stream
 * socket. An OutFrame copies the header and fixed fields into its own small head buffer and only
 * points at the parcel data, offsets and extra records, which go out in that order after the head.
 * Each parse function copies the fixed fields out, since payloads are not aligned, and accepts the
 * payload only when the sizes those fields give add up to it exactly. FrameReader is driven as
 * fill() then take() until NOT_ENOUGH_DATA; it can skip the rest of a frame it drops, and trim()
 * gives its buffer back once all of it has been taken.
 */
#include "platform/socket/Frames.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/Parcel.h"
#include "platform/ParcelObjects.h"

namespace android::socketproto {
namespace {

// Borrows the parcel's bytes: the span is valid only while the parcel is unchanged.
std::span<const uint8_t> dataOf(const Parcel& parcel) {
  return {parcel.data(), parcel.dataSize()};
}

// The object offsets as raw bytes, count times sizeof(binder_size_t); with 8-byte offsets, 3
// objects give 24 bytes.
std::span<const uint8_t> offsetsOf(const Parcel& parcel) {
  return {reinterpret_cast<const uint8_t*>(ParcelObjects::objects(parcel).data()),
          ParcelObjects::objects(parcel).size() * sizeof(binder_size_t)};
}

// Checks only that the payload is at least as long as the fields; the exact length is checked by
// split() or by the caller.
template <typename Fields>
bool readFields(std::span<const uint8_t> payload, Fields* fields) {
  if (payload.size() < sizeof(Fields)) return false;
  std::memcpy(fields, payload.data(), sizeof(Fields));
  return true;
}

// Splits what follows the fields into `dataSize` bytes, `objectCount` offsets and
// `extraBytes` more, which must fill the payload exactly.
template <typename Fields>
bool split(std::span<const uint8_t> payload, uint32_t dataSize, uint32_t objectCount,
           size_t extraBytes, InFrame<Fields>* frame) {
  // The limits are checked before any sum is formed, so the sizes added below stay small and
  // cannot overflow a size_t.
  if (dataSize > kMaxParcelBytes || objectCount > kMaxObjects) return false;
  const size_t objectBytes = size_t{objectCount} * sizeof(binder_size_t);
  // readFields() has already made sure the payload holds the fields, so this subtraction cannot
  // wrap. With 24 bytes of fields, dataSize 100, 2 objects and no extra, the payload must be
  // exactly 24 + 100 + 16 = 140 bytes.
  if (payload.size() - sizeof(Fields) != size_t{dataSize} + objectBytes + extraBytes) {
    return false;
  }
  // The spans point into the payload, so they are valid only while it is; extra is whatever
  // remains, which the check above makes exactly extraBytes.
  frame->data = payload.subspan(sizeof(Fields), dataSize);
  frame->offsets = payload.subspan(sizeof(Fields) + dataSize, objectBytes);
  frame->extra = payload.subspan(sizeof(Fields) + dataSize + objectBytes);
  return true;
}

}  // namespace

// The whole struct is zeroed first, and a path as long as sun_path is refused, so the copied path
// always ends in a zero byte.
bool socketAddress(const char* path, sockaddr_un* address) {
  *address = sockaddr_un{};
  address->sun_family = AF_UNIX;
  const size_t length = std::strlen(path);
  if (length >= sizeof(address->sun_path)) return false;
  std::memcpy(address->sun_path, path, length);
  return true;
}

UniqueFd connectToManager() {
  sockaddr_un address;
  if (!socketAddress(kSocketPath, &address)) return UniqueFd();
  // SOCK_CLOEXEC keeps the daemon's connection out of any program this process execs.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fd;
  int result;
  do {
    result = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address));
  } while (result < 0 && errno == EINTR);
  // Closing the descriptor may change errno, so the connect error is saved and put back for the
  // caller.
  if (result < 0) {
    const int error = errno;
    fd.reset();
    errno = error;
  }
  return fd;
}

template <typename Fields>
OutFrame::OutFrame(FrameType type, const Fields& fields, std::span<const uint8_t> data,
                   std::span<const uint8_t> offsets, std::span<const uint8_t> extra)
    : type_(type), data_(data), offsets_(offsets), extra_(extra) {
  // The header's size counts the fields and the three spans but not the header itself.
  static_assert(sizeof(FrameHeader) + sizeof(Fields) <= sizeof(head_));
  const FrameHeader header{
      type, static_cast<uint32_t>(sizeof(Fields) + data.size() + offsets.size() + extra.size())};
  std::memcpy(head_, &header, sizeof(header));
  std::memcpy(head_ + sizeof(header), &fields, sizeof(fields));
  headSize_ = sizeof(header) + sizeof(fields);
}

// The order here (head, data, offsets, extra) is the order split() cuts a received payload in.
void OutFrame::appendTo(std::vector<uint8_t>* out) const {
  out->insert(out->end(), head_, head_ + headSize_);
  out->insert(out->end(), data_.begin(), data_.end());
  out->insert(out->end(), offsets_.begin(), offsets_.end());
  out->insert(out->end(), extra_.begin(), extra_.end());
}

OutFrame OutFrame::transaction(uint32_t handle, uint32_t code, uint32_t flags, const Parcel& data) {
  // Call id 0: the daemon answers with a plain kReply.
  return transaction(handle, code, flags, data, dataOf(data));
}

OutFrame OutFrame::transaction(uint32_t handle, uint32_t code, uint32_t flags, const Parcel& data,
                               std::span<const uint8_t> bytes, uint32_t call) {
  // dataSize comes from the parcel while the frame carries `bytes`, so the two must be the same
  // length or the receiver's exact-size check refuses the frame.
  const TransactionFields fields{handle,
                                 code,
                                 flags,
                                 static_cast<uint32_t>(data.dataSize()),
                                 static_cast<uint32_t>(ParcelObjects::objects(data).size()),
                                 call};
  return OutFrame(kTransaction, fields, bytes, offsetsOf(data));
}

OutFrame::OutFrame(uint32_t call, const ReplyFields& fields, std::span<const uint8_t> data,
                   std::span<const uint8_t> offsets, std::span<const uint8_t> extra)
    : OutFrame(kReply, fields, data, offsets, extra) {
  // A reply to no particular call stays the plain kReply just built.
  if (call == 0) return;
  // The same reply, its fields after the call id's.
  type_ = kReplyTo;
  const ReplyToFields to{call, 0};
  static_assert(sizeof(FrameHeader) + sizeof(to) + sizeof(fields) <= sizeof(head_));
  // size() here is the whole kReply frame, header included. With 16 bytes of fields and 40 of data
  // it is 8 + 16 + 40 = 64, so the kReplyTo payload is 64 - 8 + 8 = 64 bytes: call id, fields,
  // data.
  const FrameHeader header{kReplyTo,
                           static_cast<uint32_t>(size() - sizeof(FrameHeader) + sizeof(to))};
  std::memcpy(head_, &header, sizeof(header));
  std::memcpy(head_ + sizeof(header), &to, sizeof(to));
  std::memcpy(head_ + sizeof(header) + sizeof(to), &fields, sizeof(fields));
  headSize_ = sizeof(header) + sizeof(to) + sizeof(fields);
}

OutFrame OutFrame::reply(status_t status, const Parcel* reply, std::span<const DirectRef> direct,
                         uint32_t call) {
  // A failed status, or an OK with no parcel, goes out with all counts 0 and no body, so the
  // receiver sees no data.
  if (status != OK || reply == nullptr) {
    return OutFrame(call, ReplyFields{status, 0, 0, 0}, {}, {}, {});
  }
  const ReplyFields fields{OK, static_cast<uint32_t>(reply->dataSize()),
                           static_cast<uint32_t>(ParcelObjects::objects(*reply).size()),
                           static_cast<uint32_t>(direct.size())};
  // Each DirectRef goes out as a raw 96-byte record after the offsets, and directCount tells
  // parseReply how many to expect.
  return OutFrame(call, fields, dataOf(*reply), offsetsOf(*reply),
                  {reinterpret_cast<const uint8_t*>(direct.data()), direct.size_bytes()});
}

OutFrame OutFrame::forwardedReply(std::span<const uint8_t> data, uint32_t call) {
  // Only plain bytes are passed on: objectCount is 0, so no offsets follow.
  return OutFrame(call, ReplyFields{OK, static_cast<uint32_t>(data.size()), 0, 0}, data, {}, {});
}

OutFrame OutFrame::incoming(const IncomingFields& fields, std::span<const uint8_t> data) {
  return OutFrame(kIncoming, fields, data, {});
}

OutFrame OutFrame::incoming(const IncomingFields& fields, std::span<const uint8_t> data,
                            std::span<const binder_size_t> offsets,
                            std::span<const DirectRef> direct) {
  // The kIncoming fields are wrapped whole, which is why parseIncomingObjects reads the size from
  // fields.call.dataSize.
  const IncomingObjectsFields withObjects{fields, static_cast<uint32_t>(offsets.size()),
                                          static_cast<uint32_t>(direct.size())};
  return OutFrame(kIncomingObjects, withObjects, data,
                  {reinterpret_cast<const uint8_t*>(offsets.data()), offsets.size_bytes()},
                  {reinterpret_cast<const uint8_t*>(direct.data()), direct.size_bytes()});
}

OutFrame OutFrame::serveReply(uint32_t txid, status_t status, const Parcel& reply,
                              std::span<const uint8_t> bytes) {
  const ServeReplyFields fields{txid, status, static_cast<uint32_t>(reply.dataSize()),
                                static_cast<uint32_t>(ParcelObjects::objects(reply).size())};
  // An empty `bytes` means the reply's own data is sent.
  return OutFrame(kServeReply, fields, bytes.empty() ? dataOf(reply) : bytes, offsetsOf(reply));
}

OutFrame OutFrame::stashed(uint64_t key) {
  // These frames have no body; their parsers accept only a payload of exactly the fields' size.
  return OutFrame(kStashed, StashedFields{key}, {}, {});
}

OutFrame OutFrame::release(uint32_t handle, uint32_t count) {
  return OutFrame(kRelease, ReleaseFields{handle, count}, {}, {});
}

OutFrame OutFrame::unwatch(uint32_t handle) {
  return OutFrame(kUnwatch, HandleFields{handle, 0}, {}, {});
}

OutFrame OutFrame::dead(uint32_t handle) {
  return OutFrame(kDead, HandleFields{handle, 0}, {}, {});
}

OutFrame OutFrame::listen(std::span<const uint8_t> address) {
  // The address travels in the data part, sized by addressSize, which parseListen checks.
  return OutFrame(kListen, ListenFields{static_cast<uint32_t>(address.size()), 0}, address, {});
}

OutFrame OutFrame::call(const CallFields& fields, std::span<const uint8_t> data) {
  return OutFrame(kCall, fields, data, {});
}

OutFrame OutFrame::forget(uint64_t cookie, uint64_t token) {
  return OutFrame(kForget, ForgetFields{cookie, token}, {}, {});
}

// Copies into aligned storage, since the frame's bytes need not be aligned; with no offsets the
// vector is emptied and nothing is copied.
void copyOffsets(std::span<const uint8_t> offsets, std::vector<binder_size_t>* values) {
  values->resize(offsets.size() / sizeof(binder_size_t));
  if (!values->empty()) std::memcpy(values->data(), offsets.data(), offsets.size());
}

bool parseTransaction(std::span<const uint8_t> payload, InFrame<TransactionFields>* frame) {
  return readFields(payload, &frame->fields) &&
         split(payload, frame->fields.dataSize, frame->fields.objectCount, 0, frame);
}

bool parseReply(std::span<const uint8_t> payload, InFrame<ReplyFields>* frame) {
  // directCount is bounded before it is multiplied, so the extra size cannot overflow.
  return readFields(payload, &frame->fields) && frame->fields.directCount <= kMaxObjects &&
         split(payload, frame->fields.dataSize, frame->fields.objectCount,
               size_t{frame->fields.directCount} * sizeof(DirectRef), frame);
}

// `call` is set even when the frame is then refused; a call id of 0 is refused, since 0 means a
// plain kReply.
bool parseReplyTo(std::span<const uint8_t> payload, uint32_t* call, InFrame<ReplyFields>* frame) {
  ReplyToFields to;
  if (payload.size() < sizeof(to)) return false;
  std::memcpy(&to, payload.data(), sizeof(to));
  *call = to.call;
  return to.call != 0 && parseReply(payload.subspan(sizeof(to)), frame);
}

bool parseIncoming(std::span<const uint8_t> payload, InFrame<IncomingFields>* frame) {
  return readFields(payload, &frame->fields) && split(payload, frame->fields.dataSize, 0, 0, frame);
}

bool parseIncomingObjects(std::span<const uint8_t> payload, InFrame<IncomingObjectsFields>* frame) {
  return readFields(payload, &frame->fields) && frame->fields.directCount <= kMaxObjects &&
         split(payload, frame->fields.call.dataSize, frame->fields.objectCount,
               size_t{frame->fields.directCount} * sizeof(DirectRef), frame);
}

bool parseServeReply(std::span<const uint8_t> payload, InFrame<ServeReplyFields>* frame) {
  return readFields(payload, &frame->fields) &&
         split(payload, frame->fields.dataSize, frame->fields.objectCount, 0, frame);
}

bool parseListen(std::span<const uint8_t> payload, InFrame<ListenFields>* frame) {
  // An address must have 1 to kMaxAddressBytes bytes.
  return readFields(payload, &frame->fields) && frame->fields.addressSize > 0 &&
         frame->fields.addressSize <= kMaxAddressBytes &&
         split(payload, frame->fields.addressSize, 0, 0, frame);
}

bool parseCall(std::span<const uint8_t> payload, InFrame<CallFields>* frame) {
  return readFields(payload, &frame->fields) && split(payload, frame->fields.dataSize, 0, 0, frame);
}

// Copied out, because the records in a payload need not be aligned; `index` must be below
// extra.size() / sizeof(DirectRef).
DirectRef directRef(std::span<const uint8_t> extra, size_t index) {
  DirectRef ref;
  std::memcpy(&ref, extra.data() + index * sizeof(DirectRef), sizeof(ref));
  return ref;
}

void giveLargeBuffersBack() {
  // From the heap, freed large blocks would stay in the process's footprint (glibc raises its
  // mapping threshold as large blocks are freed); with the threshold fixed, each is a mapping
  // of its own, unmapped when freed.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
}

status_t FrameReader::fill(int fd) {
  // A dropped frame's remaining bytes are read first. Once they end, fill returns OK without
  // reading on, so the next take() sees NOT_ENOUGH_DATA and the caller fills again.
  while (skip_ > 0) {
    uint8_t dropped[16 * 1024];
    const ssize_t got = ::read(fd, dropped, std::min(skip_, sizeof(dropped)));
    if (got > 0) {
      skip_ -= static_cast<size_t>(got);
      if (skip_ == 0) return OK;
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return WOULD_BLOCK;
    // The end of the stream (a read of 0) gives DEAD_OBJECT with reset_ false.
    reset_ = got < 0 && errno == ECONNRESET;
    return DEAD_OBJECT;
  }
  // Once every buffered byte has been taken, the next read starts at the front again.
  if (start_ == end_) start_ = end_ = 0;
  // Room for a generous read, and as a frame arrives, for twice what has come of it, up to the
  // size its header announces: a peer that announces a large frame and sends little of it
  // holds little memory.
  size_t wanted = kFirstRead;
  // If 20,000 bytes of a frame announcing 100,000 are buffered, wanted is max(16,384, min(100,008,
  // 40,000)) = 40,000; at 40,000 buffered it becomes 80,000, and after that the whole 100,008.
  if (end_ - start_ >= sizeof(FrameHeader)) {
    FrameHeader header;
    std::memcpy(&header, buffer_.data() + start_, sizeof(header));
    const size_t whole = sizeof(header) + size_t{header.size};
    wanted = std::max(wanted, std::min(whole, 2 * (end_ - start_)));
  }
  // The buffer is only compacted or grown when the room after start_ is less than wanted.
  if (buffer_.size() - start_ < wanted) {
    // Move what is left to the front first; grow only when that is not enough.
    if (end_ > start_) std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
    if (buffer_.size() < wanted) {
      buffer_.reserve(wanted);  // exactly: what a peer makes the buffer hold is what it sent
      buffer_.resize(wanted);
    }
  }
  for (;;) {
    // A single successful read is enough: OK comes back after any number of bytes.
    const ssize_t got = ::read(fd, buffer_.data() + end_, buffer_.size() - end_);
    if (got > 0) {
      end_ += static_cast<size_t>(got);
      return OK;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return WOULD_BLOCK;
    // A Unix stream socket closed with bytes still unread in it resets its peer.
    reset_ = got < 0 && errno == ECONNRESET;
    return DEAD_OBJECT;
  }
}

status_t FrameReader::take(FrameHeader* header, std::span<const uint8_t>* payload) {
  if (end_ - start_ < sizeof(FrameHeader)) return NOT_ENOUGH_DATA;
  std::memcpy(header, buffer_.data() + start_, sizeof(*header));
  // An oversized frame is reported as soon as its header is in, and start_ does not move, so it
  // stays at the front.
  if (header->size > kMaxPayload) return BAD_VALUE;
  if (end_ - start_ - sizeof(FrameHeader) < header->size) return NOT_ENOUGH_DATA;
  *payload = std::span<const uint8_t>(buffer_).subspan(start_ + sizeof(FrameHeader), header->size);
  start_ += sizeof(FrameHeader) + header->size;
  return OK;
}

void FrameReader::dropFrame() {
  FrameHeader header;
  // This does nothing unless a header is buffered and its frame is not yet whole.
  if (!peek(&header) || hasFrame()) return;
  // If the header announces 2,000,000 payload bytes and 30,008 bytes are buffered, skip_ = 8 +
  // 2,000,000 - 30,008 = 1,970,000.
  skip_ = sizeof(header) + size_t{header.size} - (end_ - start_);
  decltype(buffer_)().swap(buffer_);
  start_ = end_ = 0;
}

void FrameReader::trim() {
  // The buffer is kept while any untaken byte remains in it.
  if (start_ != end_ || buffer_.empty()) return;
  decltype(buffer_)().swap(buffer_);
  start_ = end_ = 0;
}

bool FrameReader::peek(FrameHeader* header) const {
  if (end_ - start_ < sizeof(FrameHeader)) return false;
  std::memcpy(header, buffer_.data() + start_, sizeof(*header));
  return true;
}

bool FrameReader::hasFrame() const {
  if (end_ - start_ < sizeof(FrameHeader)) return false;
  FrameHeader header;
  std::memcpy(&header, buffer_.data() + start_, sizeof(header));
  // A frame over the limit counts as ready, so take() is reached and returns BAD_VALUE without
  // waiting for bytes.
  return header.size > kMaxPayload || end_ - start_ - sizeof(FrameHeader) >= header.size;
}

// These fixed-size frames must be exactly the size of their fields, with no trailing bytes.
bool parseForget(std::span<const uint8_t> payload, ForgetFields* fields) {
  return payload.size() == sizeof(ForgetFields) && readFields(payload, fields);
}

bool parseStashed(std::span<const uint8_t> payload, StashedFields* fields) {
  return payload.size() == sizeof(StashedFields) && readFields(payload, fields);
}

bool parseHandle(std::span<const uint8_t> payload, HandleFields* fields) {
  return payload.size() == sizeof(HandleFields) && readFields(payload, fields);
}

bool parseRelease(std::span<const uint8_t> payload, ReleaseFields* fields) {
  return payload.size() == sizeof(ReleaseFields) && readFields(payload, fields);
}

}  // namespace android::socketproto
