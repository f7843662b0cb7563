/*
 * These helpers build socket frames byte by byte, as a header followed by a payload. RawPeer holds
 * one stream connection to the daemon's socket and sends transactions and reads replies by hand. A
 * transaction payload is the fields, then the parcel data, then the object offsets. lookUp,
 * lookUpDirect and addBytes build manager requests in that layout. Every read goes through
 * readExactly, which is bounded, so a silent daemon can only stall a test for a limited time.
 */
#include "RawPeer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "platform/ManagerProtocol.h"
#include "platform/ParcelObjects.h"
#include "platform/String16.h"

namespace qorvel::e2e {

using namespace android;
using namespace android::socketproto;
using android::managerproto::managerDescriptor;

sockaddr_un managerAddress() {
  sockaddr_un address;
  socketAddress(kSocketPath, &address);  // the path fits: Frames.h checks it at compile time
  return address;
}

bool writeAll(int fd, const std::string& bytes) {
  // With MSG_NOSIGNAL, writing to a connection the daemon has closed returns an error instead of
  // raising SIGPIPE in the test process. A short send counts as a failure; the rest is not
  // retried.
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

bool readExactly(int fd, void* buffer, size_t size) {
  auto* at = static_cast<uint8_t*>(buffer);
  // The deadline covers the whole read. Each poll waits only for the time that is left, so a
  // string of slow chunks still ends after 30 seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (size > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd entry{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) return false;
    ssize_t got = ::read(fd, at, size);
    if (got <= 0) return false;
    at += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

std::string frameBytes(uint32_t type, uint32_t size, const std::string& payload) {
  // The header is copied as its raw bytes, and `size` is never checked against the payload, which
  // lets tests announce more or less than actually follows.
  FrameHeader header{type, size};
  return std::string(reinterpret_cast<const char*>(&header), sizeof(header)) + payload;
}

std::string transactionBytes(uint32_t handle, uint32_t code, const Parcel& data, uint32_t call) {
  // The flags field is always 0. With the default call of 0, no call id is named.
  TransactionFields fields{handle,
                           code,
                           0,
                           static_cast<uint32_t>(data.dataSize()),
                           static_cast<uint32_t>(ParcelObjects::objects(data).size()),
                           call};
  std::string payload(reinterpret_cast<const char*>(&fields), sizeof(fields));
  payload.append(reinterpret_cast<const char*>(data.data()), data.dataSize());
  payload.append(reinterpret_cast<const char*>(ParcelObjects::objects(data).data()),
                 ParcelObjects::objects(data).size() * sizeof(binder_size_t));
  return frameBytes(kTransaction, payload);
}

RawPeer::RawPeer() : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_un address = managerAddress();
  if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    fd_.reset();
  }
}

RawPeer::RawPeer(uid_t uid) {
  // The system call itself, not glibc's wrapper, which would change every thread's uid. The
  // daemon sees the effective uid at connect; the real uid, root, lets the thread take it back.
  if (::syscall(SYS_setresuid, -1, uid, -1) == 0) {
    *this = RawPeer();
    ::syscall(SYS_setresuid, -1, 0, -1);
  }
}

bool RawPeer::send(uint32_t handle, uint32_t code, const Parcel& data) {
  return writeAll(fd_.get(), transactionBytes(handle, code, data));
}

void RawPeer::waitForClose() {
  // Read and dropped until the end, or for at most 30 seconds of silence.
  for (char byte; readExactly(fd_.get(), &byte, 1);) {
  }
}

bool RawPeer::reply(status_t* status, std::string* data) {
  FrameHeader header;
  // A frame of any other type ends the read with false, and that frame's payload is left unread on
  // the connection.
  if (!readExactly(fd_.get(), &header, sizeof(header)) || header.type != kReply) return false;
  std::string payload(header.size, '\0');
  if (!readExactly(fd_.get(), payload.data(), payload.size())) return false;
  ReplyFields fields;
  std::memcpy(&fields, payload.data(), sizeof(fields));
  *status = fields.status;
  // substr stops at the end of the payload when dataSize claims more than arrived.
  if (data != nullptr) *data = payload.substr(sizeof(fields), fields.dataSize);
  return true;
}

// Handle 0 is the manager itself, so a result of 0 also stands for failure or for a reply that is
// not a handle.
uint32_t RawPeer::lookUp(const std::string& name) {
  Parcel request;
  request.writeInterfaceToken(managerDescriptor());
  request.writeString16(String16(name.c_str()));
  status_t status;
  std::string data;
  if (!send(0, managerproto::kGetService, request) || !reply(&status, &data) || status != OK ||
      data.size() < sizeof(flat_binder_object)) {
    return 0;
  }
  flat_binder_object object;
  std::memcpy(&object, data.data(), sizeof(object));
  return object.hdr.type == BINDER_TYPE_HANDLE ? object.handle : 0;
}

bool RawPeer::lookUpDirect(const std::string& name, DirectRef* ref) {
  Parcel request;
  request.writeInterfaceToken(managerDescriptor());
  request.writeString16(String16(name.c_str()));
  FrameHeader header;
  // The header's type is not checked here; parseReply judges the payload, and exactly one direct
  // reference is required.
  if (!send(0, managerproto::kGetService, request) ||
      !readExactly(fd_.get(), &header, sizeof(header))) {
    return false;
  }
  std::vector<uint8_t> payload(header.size);
  InFrame<ReplyFields> reply;
  if (!readExactly(fd_.get(), payload.data(), payload.size()) || !parseReply(payload, &reply) ||
      reply.fields.directCount != 1) {
    return false;
  }
  *ref = directRef(reply.extra, 0);
  return true;
}

std::string RawPeer::addBytes(const std::string& name, uint64_t cookie, uint64_t token) {
  Parcel request;
  request.writeInterfaceToken(managerDescriptor());
  request.writeString16(String16(name.c_str()));
  flat_binder_object object{};
  object.hdr.type = BINDER_TYPE_BINDER;
  // A token of 0 means the cookie is used as the token.
  object.binder = token != 0 ? token : cookie;
  object.cookie = cookie;
  ParcelObjects::writeFlatObject(request, object);
  // The bytes are returned rather than sent, so tests can send, split or repeat them.
  return transactionBytes(0, managerproto::kAddService, request);
}

}  // namespace qorvel::e2e
