#include "platform/socket/SocketTransport.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "platform/Parcel.h"

namespace android {

using namespace socketproto;

namespace {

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

std::unique_ptr<SocketTransport> SocketTransport::connect(TransportHost& host) {
  sockaddr_un address;
  if (!socketAddress(kSocketPath, &address)) return nullptr;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return nullptr;
  int result;
  do {
    result = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address));
  } while (result < 0 && errno == EINTR);
  if (result < 0) return nullptr;
  return std::make_unique<SocketTransport>(std::move(fd), host);
}

bool SocketTransport::send(const OutFrame& frame) {
  if (!fd_.valid()) return false;
  auto part = [](std::span<const uint8_t> bytes) {
    return iovec{const_cast<uint8_t*>(bytes.data()), bytes.size()};
  };
  iovec parts[3] = {part(frame.head()), part(frame.data()), part(frame.offsets())};
  iovec* next = parts;
  int remaining = 3;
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
  if (reply != nullptr) reply->freeData();
  if (data.dataSize() > kMaxParcelBytes || data.objects().size() > kMaxObjects) {
    return BAD_VALUE;
  }
  if (!send(OutFrame::transaction(handle, code, flags, data))) return DEAD_OBJECT;
  FrameHeader header;
  while (readFrame(&header)) {
    if (header.type == kIncoming) {
      if (!serveIncoming()) break;
      continue;
    }
    InFrame<ReplyFields> got;
    if (header.type != kReply || !parseReply(frame_, &got)) break;
    if (reply != nullptr && got.fields.status == OK) {
      const std::vector<binder_size_t> offsets = objectOffsets(got.offsets);
      if (receiveParcel(host_, reply, got.data.data(), got.data.size(), offsets.data(),
                        offsets.size()) != OK) {
        return BAD_VALUE;
      }
    }
    return got.fields.status;
  }
  fd_.reset();
  return DEAD_OBJECT;
}

bool SocketTransport::serveIncoming() {
  InFrame<IncomingFields> in;
  if (!parseIncoming(frame_, &in)) return false;
  Parcel request;
  request.setData(in.data.data(), in.data.size());
  Parcel reply;
  status_t status = host_.dispatch(in.fields.cookie, in.fields.code, request, &reply,
                                   in.fields.flags, CallerIdentity{in.fields.uid, in.fields.pid});
  if (status == OK && reply.dataSize() > kMaxParcelBytes) status = FAILED_TRANSACTION;
  if (status != OK) reply.freeData();
  return send(OutFrame::serveReply(in.fields.txid, status, reply));
}

status_t SocketTransport::serve() {
  FrameHeader header;
  while (readFrame(&header)) {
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
  send(OutFrame::release(handle, 1));
}

}  // namespace android
