// qorvel-bench-floor: the least a client can do to answer what `qorvel check` and `qorvel call`
// answer, over the same sockets with the same frames (FloorFrames.h), and nothing else: no
// process state, no proxies, no binder device probed, no stdio.
//
//   qorvel-bench-floor check NAME
//   qorvel-bench-floor call NAME CODE [i32 N]...
//
// check prints "Service NAME: found" (or "not found"); call prints "Result: " and the reply's
// 32-bit words in hex. Exit status 0 on success, 1 when the daemon or the service fails, 2 on a
// usage error.
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <span>

#include "bench/FloorFrames.h"
#include "platform/socket/PeerSocket.h"

namespace {

using namespace android::socketproto;
namespace frames = qorvel::floorframes;
using frames::DirectRef;

int gDaemon = -1;   // the service manager daemon's socket
int gService = -1;  // the direct connection to the service, when it listens
// The last reply frame read: header, fields and data.
uint8_t gFrame[sizeof(FrameHeader) + 65536];

bool sendFrame(int fd, const OutFrame& frame) {
  auto part = [](std::span<const uint8_t> bytes) {
    return iovec{const_cast<uint8_t*>(bytes.data()), bytes.size()};
  };
  iovec parts[4] = {part(frame.head()), part(frame.data()), part(frame.offsets()),
                    part(frame.extra())};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = 4;
  // The frames are small: a stream socket takes each whole or fails.
  return ::sendmsg(fd, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
}

// Reads one reply frame from `fd` into gFrame and checks it. A stream socket may hand it over in
// pieces, but usually all at once: read as much as there is room for.
bool readReply(int fd, InFrame<ReplyFields>* reply) {
  size_t have = 0;
  FrameHeader header{};
  for (;;) {
    if (have >= sizeof(header)) {
      std::memcpy(&header, gFrame, sizeof(header));
      if (header.type != kReply || header.size > sizeof(gFrame) - sizeof(header)) return false;
      if (have >= sizeof(header) + header.size) break;
    }
    const ssize_t got = ::read(fd, gFrame + have, sizeof(gFrame) - have);
    if (got <= 0) return false;
    have += static_cast<size_t>(got);
  }
  // One outstanding transaction at a time: the daemon sends nothing past this reply.
  return have == sizeof(header) + header.size &&
         parseReply({gFrame + sizeof(header), header.size}, reply) && reply->fields.status == 0;
}

bool transact(int fd, const OutFrame& frame, InFrame<ReplyFields>* reply) {
  return sendFrame(fd, frame) && readReply(fd, reply);
}

// Connects to the service's own address, and checks that the process listening there is the
// one the daemon vouched for, as the library does.
bool connectDirect(const DirectRef& ref) {
  android::UniqueFd fd =
      android::socketproto::connectToPeer({ref.address, ref.addressSize}, ref.pid, ref.uid, false);
  gService = fd.release();
  return gService >= 0;
}

void print(const char* text, size_t size, char* out, size_t* at) {
  std::memcpy(out + *at, text, size);
  *at += size;
}

// Connects, pings and looks `name` up, as qorvel does before any command. `direct` is set when
// the service can be called straight.
bool lookUp(const char* name, bool* found, uint32_t* handle, DirectRef* direct, bool* isDirect) {
  sockaddr_un address;
  if (!socketAddress(kSocketPath, &address)) return false;
  gDaemon = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (gDaemon < 0 ||
      ::connect(gDaemon, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    return false;
  }
  const android::Parcel empty;
  InFrame<ReplyFields> reply;
  if (!transact(gDaemon, frames::ping(empty), &reply)) return false;
  android::Parcel request;
  if (!transact(gDaemon, frames::lookUp(name, &request), &reply)) return false;
  *found = frames::handleOf(reply.data, handle);
  *isDirect = *found && frames::directRefOf(reply.extra, *handle, direct);
  return true;
}

int check(const char* name) {
  bool found = false, isDirect = false;
  uint32_t handle = 0;
  DirectRef direct;
  if (!lookUp(name, &found, &handle, &direct, &isDirect)) return 1;
  char out[512];
  size_t at = 0;
  const size_t length = std::strlen(name);
  if (length > 400) return 2;
  print("Service ", 8, out, &at);
  print(name, length, out, &at);
  if (found) {
    print(": found\n", 8, out, &at);
  } else {
    print(": not found\n", 12, out, &at);
  }
  if (::write(1, out, at) != static_cast<ssize_t>(at)) return 1;
  return !found || sendFrame(gDaemon, frames::release(handle)) ? 0 : 1;
}

int call(const char* name, uint32_t code, std::span<const int32_t> arguments) {
  bool found = false, isDirect = false;
  uint32_t handle = 0;
  DirectRef ref;
  if (!lookUp(name, &found, &handle, &ref, &isDirect) || !found) return 1;
  if (isDirect && !connectDirect(ref)) return 1;
  const DirectRef* direct = isDirect ? &ref : nullptr;
  const int fd = isDirect ? gService : gDaemon;
  const android::Parcel empty;
  InFrame<ReplyFields> reply;
  if (!transact(fd, frames::descriptorQuery(direct, handle, empty), &reply)) return 1;
  const size_t descriptorSize = frames::descriptorBytes(reply.data);
  if (descriptorSize == 0 || descriptorSize + arguments.size() * 4 > frames::kMaxCallBytes) {
    return 1;
  }
  uint8_t descriptor[frames::kMaxCallBytes];
  std::memcpy(descriptor, reply.data.data(), descriptorSize);
  android::Parcel request;
  if (!transact(
          fd, frames::call(direct, handle, code, {descriptor, descriptorSize}, arguments, &request),
          &reply)) {
    return 1;
  }

  static char out[16 + 65536 / 4 * 9 + 1];
  size_t at = 0;
  print("Result:", 7, out, &at);
  static const char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i + 4 <= reply.data.size(); i += 4) {
    uint32_t word;
    std::memcpy(&word, reply.data.data() + i, sizeof(word));
    out[at++] = ' ';
    for (int shift = 28; shift >= 0; shift -= 4) out[at++] = kHex[(word >> shift) & 0xf];
  }
  out[at++] = '\n';
  if (::write(1, out, at) != static_cast<ssize_t>(at)) return 1;
  return sendFrame(gDaemon, frames::release(handle)) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "check") == 0) return check(argv[2]);
  if (argc >= 4 && std::strcmp(argv[1], "call") == 0 && argc % 2 == 0 && argc <= 4 + 2 * 16) {
    int32_t arguments[16];
    size_t count = 0;
    for (int i = 4; i < argc; i += 2) {
      if (std::strcmp(argv[i], "i32") != 0) return 2;
      arguments[count++] = static_cast<int32_t>(std::strtol(argv[i + 1], nullptr, 10));
    }
    return call(argv[2], static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)),
                {arguments, count});
  }
  static const char kUsage[] = "usage: qorvel-bench-floor check NAME | call NAME CODE [i32 N]...\n";
  if (::write(2, kUsage, sizeof(kUsage) - 1) < 0) return 2;
  return 2;
}
