#include "servicemanager/Systemd.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace qorvel::systemd {
namespace {

using android::UniqueFd;

constexpr int kFirstHandedFd = 3;  // SD_LISTEN_FDS_START

// The variable's value, removed from the environment; empty when unset.
std::string takeVariable(const char* name) {
  const char* value = std::getenv(name);
  std::string text = value != nullptr ? value : "";
  ::unsetenv(name);
  return text;
}

bool parseNumber(const std::string& text, long* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  *value = std::strtol(text.c_str(), &end, 10);
  return errno == 0 && *end == '\0' && *value >= 0;
}

int socketOption(int fd, int option) {
  int value = -1;
  socklen_t size = sizeof(value);
  return ::getsockopt(fd, SOL_SOCKET, option, &value, &size) == 0 ? value : -1;
}

}  // namespace

UniqueFd takeListeningSocket(const std::string& socketPath, std::string* problem) {
  problem->clear();
  const std::string pidText = takeVariable("LISTEN_PID");
  const std::string countText = takeVariable("LISTEN_FDS");
  takeVariable("LISTEN_FDNAMES");
  long pid = 0, count = 0;
  // Handed to another process (the variables were inherited): not ours.
  if (!parseNumber(pidText, &pid) || pid != ::getpid()) return UniqueFd();
  if (!parseNumber(countText, &count) || count == 0) return UniqueFd();
  // Every handed descriptor is ours to close, the one kept included if it is unfit.
  for (long extra = 1; extra < count && extra < 1024; ++extra) ::close(kFirstHandedFd + extra);
  UniqueFd handed(kFirstHandedFd);
  if (count != 1) {
    *problem = "systemd handed " + countText + " sockets; the manager listens on one";
    return UniqueFd();
  }
  struct stat info;
  sockaddr_un address{};
  socklen_t size = sizeof(address);
  if (::fstat(handed.get(), &info) != 0 || !S_ISSOCK(info.st_mode) ||
      socketOption(handed.get(), SO_DOMAIN) != AF_UNIX ||
      socketOption(handed.get(), SO_TYPE) != SOCK_STREAM ||
      socketOption(handed.get(), SO_ACCEPTCONN) != 1 ||
      ::getsockname(handed.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    *problem = "the socket systemd handed is not a listening Unix stream socket";
    return UniqueFd();
  }
  const size_t pathBytes =
      size > offsetof(sockaddr_un, sun_path) ? size - offsetof(sockaddr_un, sun_path) : 0;
  const std::string path(address.sun_path, strnlen(address.sun_path, pathBytes));
  if (path != socketPath) {
    *problem = "the socket systemd handed is at " + (path.empty() ? "no path" : path) +
               ", not at " + socketPath + " where clients look";
    return UniqueFd();
  }
  const int flags = ::fcntl(handed.get(), F_GETFL);
  if (flags < 0 || ::fcntl(handed.get(), F_SETFL, flags | O_NONBLOCK) != 0 ||
      ::fcntl(handed.get(), F_SETFD, FD_CLOEXEC) != 0) {
    *problem = std::string("cannot set up the socket systemd handed: ") + std::strerror(errno);
    return UniqueFd();
  }
  return handed;
}

std::string notifyReady() {
  std::string target = takeVariable("NOTIFY_SOCKET");
  if (target.empty()) return "";
  sockaddr_un address{};
  // A path, or "@name" for an abstract address (its first byte 0 on the wire).
  if ((target[0] != '/' && target[0] != '@') || target.size() >= sizeof(address.sun_path)) {
    return "NOTIFY_SOCKET is not a socket address: " + target;
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, target.data(), target.size());
  if (target[0] == '@') address.sun_path[0] = '\0';
  const socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + target.size() +
                                                (target[0] == '/' ? 1 : 0));
  UniqueFd notify(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  constexpr char kReady[] = "READY=1";
  if (!notify.valid() || ::sendto(notify.get(), kReady, sizeof(kReady) - 1, MSG_NOSIGNAL,
                                  reinterpret_cast<sockaddr*>(&address), size) < 0) {
    return "cannot notify " + target + ": " + std::strerror(errno);
  }
  return "";
}

}  // namespace qorvel::systemd
