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

UniqueFd listenAtNewAddress(int backlog, std::vector<uint8_t>* address) {
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  // Binding the family alone has the kernel pick a free abstract name.
  sockaddr_un bound{};
  bound.sun_family = AF_UNIX;
  socklen_t length = sizeof(sa_family_t);
  if (!listener.valid() ||
      ::bind(listener.get(), reinterpret_cast<sockaddr*>(&bound), length) != 0 ||
      ::listen(listener.get(), backlog) != 0) {
    return {};
  }
  length = sizeof(bound);
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0 ||
      length <= offsetof(sockaddr_un, sun_path)) {
    return {};
  }
  address->assign(bound.sun_path, bound.sun_path + (length - offsetof(sockaddr_un, sun_path)));
  return listener;
}

}  // namespace android::socketproto
