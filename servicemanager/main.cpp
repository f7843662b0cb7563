// qorvel-servicemanager: the service manager daemon, on the kernel binder driver when a binder
// device can be opened, else on the well-known Unix socket.
//
// Runs in the foreground, prints "ready" once clients can reach it, and on SIGTERM or SIGINT
// exits 0 (removing its socket, on the socket). It refuses to start while another manager is
// alive: on the driver, when another process is already the context manager.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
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

#include "platform/SocketProtocol.h"
#include "platform/UniqueFd.h"
#include "servicemanager/KernelManager.h"
#include "servicemanager/SocketBroker.h"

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

sockaddr_un socketAddress() {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, kSocketPath, sizeof(kSocketPath));
  return address;
}

// True when a manager answers on the socket right now.
bool managerAnswers() {
  UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address = socketAddress();
  return probe.valid() &&
         ::connect(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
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

  std::printf("ready\n");
  std::fflush(stdout);

  if (!manager.run(stop.get())) return fail(errorText("event loop failed"));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    std::fprintf(stderr, "usage: %s\n", argv[0]);
    return 2;
  }
  if (std::unique_ptr<qorvel::KernelManager> manager = qorvel::KernelManager::open()) {
    return runOnDriver(*manager);
  }

  const std::string socketPath = kSocketPath;
  const std::string directory = socketPath.substr(0, socketPath.rfind('/'));
  if (!directory.empty() && !makeDirectories(directory)) {
    return fail(errorText("cannot create " + directory));
  }

  // The lock settles which of two managers starting at once goes on; the probe catches a live
  // manager that holds no lock. A socket file that neither explains is stale.
  const std::string lockPath = socketPath + ".lock";
  UniqueFd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!lock.valid()) return fail(errorText("cannot open " + lockPath));
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0 || managerAnswers()) {
    return fail("another service manager is already running on " + socketPath);
  }
  ::unlink(socketPath.c_str());

  UniqueFd stop = stopSignalFd();
  ::signal(SIGPIPE, SIG_IGN);
  if (!stop.valid()) return fail(errorText("signalfd"));

  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_un address = socketAddress();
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

  std::printf("ready\n");
  std::fflush(stdout);

  qorvel::SocketBroker broker(std::move(listener), stop.get());
  const bool ok = broker.run();
  ::unlink(socketPath.c_str());
  if (!ok) return fail(errorText("event loop failed"));
  return 0;
}
