// qorvel-servicemanager: the service manager daemon, on the kernel binder driver when a binder
// device can be opened, else on the well-known Unix socket.
//
// Runs in the foreground, prints "ready" once clients can reach it (and tells systemd so, when
// it asks: Systemd.h), and on SIGTERM or SIGINT exits 0 (removing its socket, on the socket,
// unless systemd handed it). It refuses to start while another manager is alive: on the driver,
// when another process is already the context manager.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "platform/TextOutput.h"
#include "platform/UniqueFd.h"
#include "platform/socket/Frames.h"
#include "servicemanager/KernelManager.h"
#include "servicemanager/SocketBroker.h"
#include "servicemanager/Systemd.h"

namespace {

using android::UniqueFd;
using android::socketproto::kSocketPath;

int fail(const std::string& message) {
  std::fprintf(stderr, "qorvel-servicemanager: %s\n", message.c_str());
  return 1;
}

std::string errorText(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

bool makeDirectories(const std::string& path) {
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    std::string prefix = path.substr(0, slash);
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) return true;
  }
}

// Whoever can write to the socket's directory can replace the socket or the lock, so it must
// be a real directory of this user (or root) that nobody else may write to. Empty when it is.
std::string directoryProblem(const std::string& directory) {
  struct stat info;
  if (::lstat(directory.c_str(), &info) != 0) return errorText("cannot inspect " + directory);
  if (!S_ISDIR(info.st_mode)) return directory + " is not a directory";
  if (info.st_uid != ::geteuid() && info.st_uid != 0) {
    return directory + " belongs to another user";
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return directory + " may be written by other users";
  }
  return "";
}

// The lock file, private to this user (mode 0600): a file that anyone else could open, they
// could also lock, and so keep every manager from starting. A lock file of another owner or
// mode is not trusted: it is replaced by a new one. Invalid on failure.
UniqueFd openLock(const std::string& path) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    UniqueFd lock(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    struct stat info;
    if (!lock.valid() || ::fstat(lock.get(), &info) != 0) return UniqueFd();
    if (S_ISREG(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0) {
      return lock;
    }
    lock.reset();
    // Exclusive creation: of two managers replacing it at once, one makes the new file and
    // the other opens that one on its second attempt.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return UniqueFd();
    lock.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (lock.valid()) return lock;
    if (errno != EEXIST) return UniqueFd();
  }
  return UniqueFd();
}

// True when a manager answers on the socket right now.
bool managerAnswers() {
  return android::socketproto::connectToManager().valid();
}

// Every connection is a descriptor, and systemd's default soft limit (1024) would let a few
// users' idle connections fill the manager: it takes the hard limit, which needs no privilege.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Clients can reach the manager from now on: systemd hears it (when it asks), then standard
// output.
void announceReady() {
  if (std::string problem = qorvel::systemd::notifyReady(); !problem.empty()) {
    std::fprintf(stderr, "qorvel-servicemanager: %s\n", problem.c_str());
  }
  std::printf("ready\n");
  std::fflush(stdout);
}

// SIGTERM and SIGINT arrive on the returned descriptor instead of ending the process.
UniqueFd stopSignalFd() {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
  return UniqueFd(::signalfd(-1, &stopSignals, SFD_CLOEXEC));
}

int runOnDriver(qorvel::KernelManager& manager) {
  const std::string device = manager.devicePath();
  UniqueFd stop = stopSignalFd();
  if (!stop.valid()) return fail(errorText("signalfd"));
  switch (manager.becomeContextManager()) {
    case qorvel::KernelManager::Claim::kClaimed:
      break;
    case qorvel::KernelManager::Claim::kBusy:
      return fail("another service manager is already running on " + device);
    case qorvel::KernelManager::Claim::kFailed:
      return fail(errorText("cannot become the context manager on " + device));
  }

  announceReady();

  if (!manager.run(stop.get())) return fail(errorText("event loop failed"));
  return 0;
}

// Serves on the well-known socket until stopped; the exit status is the program's. `handed` is
// the listening socket systemd made (socket activation), or invalid: then the manager makes it,
// and removes it when it ends.
int runOnSocket(UniqueFd handed, bool logCloses) {
  const bool own = !handed.valid();
  const std::string socketPath = kSocketPath;
  const std::string directory = socketPath.substr(0, socketPath.rfind('/'));
  if (!directory.empty() && !makeDirectories(directory)) {
    return fail(errorText("cannot create " + directory));
  }

  // The lock settles which of two managers starting at once goes on; the probe catches a live
  // manager that holds no lock. A socket file that neither explains is stale.
  if (!directory.empty()) {
    if (std::string problem = directoryProblem(directory); !problem.empty()) return fail(problem);
  }
  const std::string lockPath = socketPath + ".lock";
  UniqueFd lock = openLock(lockPath);
  if (!lock.valid()) return fail(errorText("cannot open " + lockPath));
  // A handed socket answers connections itself (they wait for this manager), so only the lock
  // tells of another manager then.
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0 || (own && managerAnswers())) {
    return fail("another service manager is already running on " + socketPath);
  }
  if (own) ::unlink(socketPath.c_str());

  UniqueFd stop = stopSignalFd();
  ::signal(SIGPIPE, SIG_IGN);
  if (!stop.valid()) return fail(errorText("signalfd"));

  // A handed socket was made, with its mode, by systemd.
  UniqueFd listener = std::move(handed);
  if (own) {
    listener.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un address;
    android::socketproto::socketAddress(kSocketPath, &address);
    if (!listener.valid() ||
        ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      return fail(errorText("cannot bind " + socketPath));
    }
    // Every user may call services; who may register which name is decided per request.
    ::chmod(socketPath.c_str(), 0666);
    if (::listen(listener.get(), SOMAXCONN) != 0) {
      ::unlink(socketPath.c_str());
      return fail(errorText("cannot listen on " + socketPath));
    }
  }

  announceReady();

  qorvel::SocketBroker broker(std::move(listener), stop.get(), logCloses ? stderr : nullptr);
  const bool ok = broker.run();
  // A handed socket stays, for systemd to start the next manager on.
  if (own) ::unlink(socketPath.c_str());
  if (!ok) return fail(errorText("event loop failed"));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  android::openClosedStandardDescriptors();
  // The manager reads no configuration: --log-closes and --help are all it takes.
  constexpr char kUsage[] = "usage: qorvel-servicemanager [--log-closes] [--help]\n";
  bool logCloses = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--log-closes") == 0) {
      logCloses = true;
    } else if (argc == 2 &&
               (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0)) {
      std::printf(
          "%s\nThe binder service manager. On a binder device it becomes the driver's context\n"
          "manager; without one it listens on %s. It runs in the\n"
          "foreground, prints \"ready\" once clients can reach it, and exits 0 on SIGTERM or\n"
          "SIGINT. --log-closes prints a line on standard error for each connection it closes,\n"
          "with the reason. See qorvel-servicemanager(8).\n",
          kUsage, kSocketPath);
      return 0;
    } else {
      std::fprintf(stderr, "qorvel-servicemanager: unexpected argument %s\n%s", argv[i], kUsage);
      return 2;
    }
  }
  raiseDescriptorLimit();
  // Taken first, so that the variables are gone on either transport.
  std::string problem;
  UniqueFd handed = qorvel::systemd::takeListeningSocket(kSocketPath, &problem);
  if (!problem.empty()) return fail(problem);
  if (std::unique_ptr<qorvel::KernelManager> manager = qorvel::KernelManager::open()) {
    handed.reset();  // clients of the driver never use the socket
    return runOnDriver(*manager);
  }

  return runOnSocket(std::move(handed), logCloses);
}
