#include "platform/socket/PeerSocket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace android::socketproto {

UniqueFd connectToPeer(std::span<const uint8_t> address, pid_t pid, uid_t uid, bool nonBlocking) {
  sockaddr_un name{};
  name.sun_family = AF_UNIX;
  if (address.empty() || address[0] != 0 || address.size() > sizeof(name.sun_path)) return {};
  std::memcpy(name.sun_path, address.data(), address.size());
  // The connect itself never waits: a listener whose backlog is full (one that has stopped
  // accepting) refuses at once rather than holding the caller without end.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return {};
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
  int result;
  do {
    result = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&name), length);
  } while (result < 0 && errno == EINTR);
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  if (result != 0 || ::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
      credentials.pid != pid || credentials.uid != uid) {
    return {};
  }
  if (!nonBlocking && ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0) {
    return {};
  }
  return fd;
}

}  // namespace android::socketproto
