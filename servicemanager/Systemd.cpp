#include "servicemanager/Systemd.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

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

// The path `fd` is bound to (empty for none, or an abstract name) when it is a listening Unix
// stream socket; nullopt when it is not one (or not open).
std::optional<std::string> listeningPath(int fd) {
  struct stat info;
  sockaddr_un address{};
  socklen_t size = sizeof(address);
  if (::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode) ||
      socketOption(fd, SO_DOMAIN) != AF_UNIX || socketOption(fd, SO_TYPE) != SOCK_STREAM ||
      socketOption(fd, SO_ACCEPTCONN) != 1 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return std::nullopt;
  }
  const size_t pathBytes =
      size > offsetof(sockaddr_un, sun_path) ? size - offsetof(sockaddr_un, sun_path) : 0;
  return std::string(address.sun_path, strnlen(address.sun_path, pathBytes));
}

// Empty when a client connecting to `path` reaches `listener`; else why not. The name a socket
// was bound to stays when its file is removed or replaced, so the file system is asked: a probe
// connects to the path. Listening again (allowed on a listening socket) makes this process the
// one whose credentials a connection to `listener` carries back (SO_PEERCRED); a listener it
// did not listen on carries another's. The probe's connection stays queued, and the manager
// later takes it as a client that hung up. A queue too full to take the probe cannot tell, and
// is not refused for that.
std::string unreachable(int listener, const std::string& path) {
  const std::string lost = "the socket systemd handed is no longer at " + path + " (";
  const std::string unseen = "): clients would never reach it";
  UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof(address.sun_path) - 1));
  if (!probe.valid() || ::listen(listener, SOMAXCONN) != 0) {
    return std::string("cannot set up the socket systemd handed: ") + std::strerror(errno);
  }
  if (::connect(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    if (errno == EAGAIN) return "";
    if (errno == ENOENT) return lost + "it was removed" + unseen;
    if (errno == ECONNREFUSED) return lost + "another file is there" + unseen;
    return "cannot connect to " + path +
           " to check the socket systemd handed: " + std::strerror(errno);
  }
  ucred peer{};
  socklen_t size = sizeof(peer);
  if (::getsockopt(probe.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
      peer.pid != ::getpid()) {
    return lost + "another socket is there" + unseen;
  }
  return "";
}

}  // namespace

UniqueFd takeListeningSocket(const std::string& socketPath, std::string* problem) {
  problem->clear();
  const std::string pidText = takeVariable("LISTEN_PID");
  const std::string countText = takeVariable("LISTEN_FDS");
  takeVariable("LISTEN_FDNAMES");
  long pid = 0, count = 0;
  const bool counted = parseNumber(countText, &count);
  if (!parseNumber(pidText, &pid) || pid != ::getpid()) {
    // Handed to another process (the variables were inherited): its descriptors are not ours
    // to take or to close. One of them listening at socketPath would answer the manager's probe
    // for a running manager, though nobody serves it: that is said instead.
    if (pidText.empty() && countText.empty()) return UniqueFd();
    for (long fd = kFirstHandedFd; fd < kFirstHandedFd + (counted ? count : 1) && fd < 1024; ++fd) {
      if (listeningPath(static_cast<int>(fd)) == socketPath) {
        *problem = "descriptor " + std::to_string(fd) + " is a listening socket at " + socketPath +
                   " handed to another process (LISTEN_PID=" + pidText +
                   "): the manager serves only a socket handed to it";
        break;
      }
    }
    return UniqueFd();
  }
  // systemd sets LISTEN_PID only with a count of at least one.
  if (!counted || count == 0) {
    *problem = "LISTEN_PID names this process, but LISTEN_FDS=" + countText + " hands it no socket";
    return UniqueFd();
  }
  // Every handed descriptor is ours to close, the one kept included if it is unfit.
  for (long extra = 1; extra < count && extra < 1024; ++extra) ::close(kFirstHandedFd + extra);
  UniqueFd handed(kFirstHandedFd);
  if (count != 1) {
    *problem = "systemd handed " + countText + " sockets; the manager listens on one";
    return UniqueFd();
  }
  const std::optional<std::string> path = listeningPath(handed.get());
  if (!path) {
    *problem = "the socket systemd handed is not a listening Unix stream socket";
    return UniqueFd();
  }
  if (*path != socketPath) {
    *problem = "the socket systemd handed is at " + (path->empty() ? "no path" : *path) +
               ", not at " + socketPath + " where clients look";
    return UniqueFd();
  }
  if (std::string lost = unreachable(handed.get(), socketPath); !lost.empty()) {
    *problem = lost;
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
