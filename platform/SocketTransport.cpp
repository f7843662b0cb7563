/*
 * Carries transactions to the service manager daemon over its Unix stream socket as frames.
 * connect opens the socket; sendFrame writes a header and up to three payload parts with gathered
 * sends; readFrame reads one whole frame into frame_. transact sends a kTransaction and reads
 * until its kReply, serving each kIncoming that arrives in between on the same thread, so a call
 * back into this process cannot stall the reply; serve handles kIncoming frames alone. Any failed
 * read or send resets the descriptor, and from then on every send and read fails.
 */
#include "platform/SocketTransport.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "platform/Parcel.h"
#include "platform/ProcessState.h"

namespace android {

using namespace socketproto;

namespace {

// Loops until exactly `size` bytes have arrived, retrying on EINTR. It returns false on an error,
// or when the stream ends (read returns 0) before all bytes are in.
bool readFully(int fd, void* buffer, size_t size) {
  auto* at = static_cast<uint8_t*>(buffer);
  while (size > 0) {
    ssize_t got = ::read(fd, at, size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    at += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

}  // namespace

std::unique_ptr<SocketTransport> SocketTransport::connect() {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return nullptr;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sizeof counts the terminating NUL, so the memcpy below copies it with the path.
  static_assert(sizeof(kSocketPath) <= sizeof(address.sun_path), "socket path too long");
  std::memcpy(address.sun_path, kSocketPath, sizeof(kSocketPath));
  int result;
  do {
    result = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address));
  } while (result < 0 && errno == EINTR);
  if (result < 0) return nullptr;
  return std::unique_ptr<SocketTransport>(new SocketTransport(std::move(fd)));
}

bool SocketTransport::sendFrame(uint32_t type, const void* fields, size_t fieldsSize,
                                const void* data, size_t dataSize, const void* extra,
                                size_t extraSize) {
  if (!fd_.valid()) return false;
  // The size counts the payload parts only, not the header itself.
  FrameHeader header{type, static_cast<uint32_t>(fieldsSize + dataSize + extraSize)};
  iovec parts[4] = {{&header, sizeof(header)},
                    {const_cast<void*>(fields), fieldsSize},
                    {const_cast<void*>(data), dataSize},
                    {const_cast<void*>(extra), extraSize}};
  iovec* next = parts;
  int remaining = 4;
  while (remaining > 0) {
    // MSG_NOSIGNAL: a daemon that has gone is a DEAD_OBJECT to report, not a SIGPIPE that kills
    // this process without a word.
    msghdr message{};
    message.msg_iov = next;
    message.msg_iovlen = static_cast<size_t>(remaining);
    ssize_t sent = ::sendmsg(fd_.get(), &message, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0) {
      fd_.reset();
      return false;
    }
    // Drops the parts that went out whole and advances into the first partial one. For example,
    // with an 8-byte header and 24-byte fields, a send of 20 skips the header (12 left) and moves
    // the fields' start 12 bytes on. Empty parts are passed over as well.
    auto left = static_cast<size_t>(sent);
    while (remaining > 0 && left >= next->iov_len) {
      left -= next->iov_len;
      ++next;
      --remaining;
    }
    if (remaining > 0) {
      next->iov_base = static_cast<uint8_t*>(next->iov_base) + left;
      next->iov_len -= left;
    }
  }
  return true;
}

bool SocketTransport::readFrame(FrameHeader* header) {
  if (!fd_.valid()) return false;
  // The size is checked before the resize, so a bad header cannot make frame_ grow past
  // kMaxPayload. The stream is out of step after any short read, so the connection is closed.
  if (!readFully(fd_.get(), header, sizeof(*header)) || header->size > kMaxPayload) {
    fd_.reset();
    return false;
  }
  frame_.resize(header->size);
  if (!readFully(fd_.get(), frame_.data(), frame_.size())) {
    fd_.reset();
    return false;
  }
  return true;
}

status_t SocketTransport::transact(uint32_t handle, uint32_t code, const Parcel& data,
                                   Parcel* reply, uint32_t flags) {
  // Cleared first, so every failure path leaves the reply empty.
  if (reply != nullptr) reply->freeData();
  if (data.dataSize() > kMaxParcelBytes || data.objects().size() > kMaxObjects) {
    return BAD_VALUE;
  }
  TransactionFields fields{handle,
                           code,
                           flags,
                           static_cast<uint32_t>(data.dataSize()),
                           static_cast<uint32_t>(data.objects().size()),
                           0};
  if (!sendFrame(kTransaction, &fields, sizeof(fields), data.data(), data.dataSize(),
                 data.objects().data(), data.objects().size() * sizeof(binder_size_t))) {
    return DEAD_OBJECT;
  }
  FrameHeader header;
  while (readFrame(&header)) {
    // A transaction for this process's own objects may come while the reply is awaited. It is
    // served here, and the wait goes on.
    if (header.type == kIncoming) {
      if (!serveIncoming()) break;
      continue;
    }
    ReplyFields got;
    if (header.type != kReply || header.size < sizeof(got)) break;
    std::memcpy(&got, frame_.data(), sizeof(got));
    const size_t objectBytes = size_t{got.objectCount} * sizeof(binder_size_t);
    // The payload must be exactly the fields, the data and the offsets. Any other length ends the
    // connection.
    if (size_t{got.dataSize} + objectBytes != header.size - sizeof(got)) break;
    // Only an OK reply fills `reply`; any other status is returned with `reply` left empty.
    if (reply != nullptr && got.status == OK) {
      std::vector<binder_size_t> offsets(got.objectCount);
      if (objectBytes != 0) {
        std::memcpy(offsets.data(), frame_.data() + sizeof(got) + got.dataSize, objectBytes);
      }
      if (reply->setIpcData(frame_.data() + sizeof(got), got.dataSize, offsets.data(),
                            offsets.size()) != OK) {
        return BAD_VALUE;
      }
    }
    return got.status;
  }
  fd_.reset();
  return DEAD_OBJECT;
}

bool SocketTransport::serveIncoming() {
  IncomingFields in;
  if (frame_.size() < sizeof(in)) return false;
  std::memcpy(&in, frame_.data(), sizeof(in));
  // An incoming frame carries data only, with no object offsets, so the data must fill the rest of
  // the frame.
  if (in.dataSize != frame_.size() - sizeof(in)) return false;
  Parcel request;
  request.setData(frame_.data() + sizeof(in), in.dataSize);
  Parcel reply;
  status_t status = ProcessState::self()->dispatch(in.cookie, in.code, request, &reply, in.flags,
                                                   CallerIdentity{in.uid, in.pid});
  // A reply too large for a frame goes back as FAILED_TRANSACTION with no data.
  if (status == OK && reply.dataSize() > kMaxParcelBytes) status = FAILED_TRANSACTION;
  if (status != OK) reply.freeData();
  ServeReplyFields out{in.txid, status, static_cast<uint32_t>(reply.dataSize()), 0};
  return sendFrame(kServeReply, &out, sizeof(out), reply.data(), reply.dataSize(), nullptr, 0);
}

status_t SocketTransport::serve() {
  FrameHeader header;
  while (readFrame(&header)) {
    // Only kIncoming is expected here; any other frame ends the loop and the connection.
    if (header.type != kIncoming || !serveIncoming()) break;
  }
  fd_.reset();
  return DEAD_OBJECT;
}

void SocketTransport::handleArrived(uint32_t handle, bool newProxy) {
  // The daemon counted one reference for this arrival; a new proxy keeps it, a known one
  // already owns one and gives the extra back.
  if (!newProxy) releaseHandle(handle);
}

void SocketTransport::releaseHandle(uint32_t handle) {
  if (handle == 0) return;
  ReleaseFields fields{handle, 1};
  sendFrame(kRelease, &fields, sizeof(fields), nullptr, 0, nullptr, 0);
}

}  // namespace android
