// qorvel-bench-attack: what direct callers can make a serving process hold, and what they cost
// another caller meanwhile. Not part of bench/run's table; its figures are in
// docs/reliability.md.
//
//   qorvel-bench-attack [--bindir DIR] [--uids N]
//
// In a world of its own (a private mount namespace, a tmpfs over /run), with a manager and one
// echo service:
//   1. N users (2000, 2001, ...; only this process's own user without real root) each open 64
//      direct connections and make one 1 MiB call on each; then they idle, connected. Once with
//      every answer read, once with none read. Printed: the service's resident set while they
//      idle, and its peak.
//   2. The median time of a small direct call from this process, alone and while three callers
//      of another user pipeline 1 MiB calls without reading the answers.
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/FloorFrames.h"
#include "bench/Measure.h"
#include "platform/Parcel.h"
#include "platform/UniqueFd.h"
#include "platform/socket/Frames.h"
#include "platform/socket/PeerSocket.h"
#include "tests/support/Processes.h"

namespace {

using namespace android;
using namespace android::socketproto;
namespace support = qorvel::testsupport;

constexpr int kConnectionsPerUser = 64;

bool writeAll(int fd, const std::vector<uint8_t>& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t sent = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    at += static_cast<size_t>(sent);
  }
  return true;
}

// The next frame on `fd`, its payload in `payload`; false at the end of the stream.
bool readFrame(int fd, std::vector<uint8_t>* payload) {
  FrameHeader header;
  auto readExactly = [fd](void* into, size_t size) {
    auto* at = static_cast<uint8_t*>(into);
    while (size > 0) {
      const ssize_t got = ::read(fd, at, size);
      if (got <= 0) return false;
      at += got;
      size -= static_cast<size_t>(got);
    }
    return true;
  };
  if (!readExactly(&header, sizeof(header))) return false;
  payload->resize(header.size);
  return readExactly(payload->data(), payload->size());
}

UniqueFd connectTo(const DirectRef& ref) {
  return connectToPeer({ref.address, ref.addressSize}, ref.pid, ref.uid, false);
}

// The way to reach `name` directly, from the manager.
bool lookUpDirect(const char* name, DirectRef* ref) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  if (!socketAddress(kSocketPath, &address) ||
      ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    return false;
  }
  Parcel request;
  std::vector<uint8_t> bytes, payload;
  qorvel::floorframes::lookUp(name, &request).appendTo(&bytes);
  InFrame<ReplyFields> reply;
  uint32_t handle = 0;
  return writeAll(fd.get(), bytes) && readFrame(fd.get(), &payload) &&
         parseReply(payload, &reply) && qorvel::floorframes::handleOf(reply.data, &handle) &&
         qorvel::floorframes::directRefOf(reply.extra, handle, ref);
}

// Starts a fresh echo service named "victim" and looks up the way to call it directly.
bool startVictim(const std::string& bindir, std::unique_ptr<support::Process>* service,
                 DirectRef* ref) {
  std::string error;
  if (support::startService(bindir, {"victim"}, service, &error) && lookUpDirect("victim", ref)) {
    return true;
  }
  std::fprintf(stderr, "qorvel-bench-attack: no service: %s\n", error.c_str());
  return false;
}

std::vector<uint8_t> callBytes(const DirectRef& ref, size_t size) {
  const std::vector<uint8_t> data(size, 'x');
  std::vector<uint8_t> bytes;
  OutFrame::call(CallFields{ref.cookie, ref.token, 1, 0, static_cast<uint32_t>(size), 0}, data)
      .appendTo(&bytes);
  return bytes;
}

// A child process of user `uid` that opens its connections, makes one large call on each
// (reading the answers when `read`), says so on `ready`, and idles until killed.
pid_t startUser(uid_t uid, const DirectRef& ref, bool read, int ready) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (uid != ::getuid() && (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)) {
    ::_exit(1);
  }
  const std::vector<uint8_t> call = callBytes(ref, kMaxParcelBytes - 64);
  std::vector<UniqueFd> connections;
  std::vector<uint8_t> payload;
  for (int i = 0; i < kConnectionsPerUser; ++i) {
    connections.push_back(connectTo(ref));
    if (!connections.back().valid() || !writeAll(connections.back().get(), call)) continue;
    if (read) readFrame(connections.back().get(), &payload);
  }
  (void)!::write(ready, "r", 1);
  for (;;) ::pause();
}

struct Held {
  double idleMiB = 0;
  double peakMiB = 0;
};

Held attack(const std::string& bindir, int users, bool read) {
  std::unique_ptr<support::Process> service;
  DirectRef ref;
  if (!startVictim(bindir, &service, &ref)) return {};
  int ready[2];
  if (::pipe(ready) != 0) return {};
  std::vector<pid_t> children;
  for (int u = 0; u < users; ++u) {
    const uid_t uid = users == 1 ? ::getuid() : static_cast<uid_t>(2000 + u);
    children.push_back(startUser(uid, ref, read, ready[1]));
  }
  char byte;
  for (int u = 0; u < users; ++u) (void)!::read(ready[0], &byte, 1);
  Held held{support::residentKb(service->pid()) / 1024.0,
            support::peakResidentKb(service->pid()) / 1024.0};
  for (pid_t child : children) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  ::close(ready[0]);
  ::close(ready[1]);
  return held;
}

// The median time of a small call on one direct connection, over 2,000 calls, with `pipeliners`
// callers of another user flooding the service meanwhile.
double smallCallMicros(const std::string& bindir, int pipeliners, bool otherUser) {
  std::unique_ptr<support::Process> service;
  DirectRef ref;
  if (!startVictim(bindir, &service, &ref)) return -1;
  std::vector<pid_t> flooders;
  for (int i = 0; i < pipeliners; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (otherUser && (::setresgid(2000, 2000, 2000) != 0 || ::setresuid(2000, 2000, 2000) != 0)) {
        ::_exit(1);
      }
      const std::vector<uint8_t> call = callBytes(ref, kMaxParcelBytes - 64);
      for (;;) {
        UniqueFd fd = connectTo(ref);
        while (fd.valid() && writeAll(fd.get(), call)) {
        }
      }
    }
    flooders.push_back(pid);
  }
  UniqueFd fd = connectTo(ref);
  const std::vector<uint8_t> call = callBytes(ref, 4);
  std::vector<uint8_t> payload;
  std::vector<double> samples;
  for (int i = 0; i < 2000 && fd.valid(); ++i) {
    const double start = qorvel::bench::nowMicros();
    if (!writeAll(fd.get(), call) || !readFrame(fd.get(), &payload)) break;
    samples.push_back(qorvel::bench::nowMicros() - start);
  }
  for (pid_t pid : flooders) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  return samples.size() == 2000 ? qorvel::bench::median(samples) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string bindir = QORVEL_DEFAULT_BINDIR;
  int users = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--bindir" && i + 1 < argc) {
      bindir = argv[++i];
    } else if (arg == "--uids" && i + 1 < argc) {
      users = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: qorvel-bench-attack [--bindir DIR] [--uids N]\n");
      return 2;
    }
  }
  std::string error;
  bool realRoot = false;
  if (!support::enterPrivateNamespace(&error, &realRoot) || !support::mountTmpfs("/run", &error)) {
    std::fprintf(stderr, "qorvel-bench-attack: %s\n", error.c_str());
    return 1;
  }
  if (users < 0) users = realRoot ? 16 : 1;
  if (!realRoot) users = 1;
  std::unique_ptr<support::Process> manager;
  if (!support::startManager(bindir, &manager, &error)) {
    std::fprintf(stderr, "qorvel-bench-attack: %s\n", error.c_str());
    return 1;
  }
  for (bool read : {true, false}) {
    const Held held = attack(bindir, users, read);
    std::printf(
        "%d users x %d connections, one 1 MiB call each, answers %s: service RSS %.1f MiB "
        "while they idle, peak %.1f MiB\n",
        users, kConnectionsPerUser, read ? "read" : "unread", held.idleMiB, held.peakMiB);
  }
  const double alone = smallCallMicros(bindir, 0, false);
  const double flooded = smallCallMicros(bindir, 3, realRoot);
  std::printf(
      "small direct call, median of 2,000: %.0f us alone, %.0f us beside 3 callers "
      "pipelining 1 MiB calls unread\n",
      alone, flooded);
  return 0;
}
