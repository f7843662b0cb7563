// The direct side of a serving process on the socket transport: a listening socket at an
// abstract address, and the connections that callers open to it once the daemon has handed
// them one of this process's objects. A call names the object by its cookie and must quote the
// token the object was given when it was handed to the daemon, so no process reaches an object
// it was never handed. The caller's identity is its connection's peer credentials, from the
// kernel.
//
// A caller can only hurt itself: each connection is read one frame at a time and charged for
// what it leaves behind.
//   - a connection whose replies pile up unread (more than kMaxUnreadReplies bytes) is not
//     read from until it reads them;
//   - a frame must arrive whole within kPartialFrameDeadline of its first byte, and a
//     connection on which nothing is read or written for kIdleTimeout is closed (its caller
//     connects again for its next call);
//   - a user may hold kMaxConnectionsPerUid connections and all users kMaxConnections (fewer
//     when the descriptor limit is lower, so that the limit is never reached); past that, a
//     new connection is closed at once, before anything is read, and its caller goes through
//     the daemon;
//   - a frame that breaks the protocol closes its connection;
//   - what connections hold (their input buffers and the replies they leave unread) is capped
//     per user (kMaxHeldPerUid) and in all (kMaxHeld): past a cap, the connection that holds
//     the most (of that user, or of all) is closed. A buffer that once held a large frame is
//     given back once the frame is done.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/Transport.h"
#include "platform/UniqueFd.h"
#include "platform/socket/Acceptor.h"
#include "platform/socket/Frames.h"

namespace android {

class DirectServer {
 public:
  static constexpr size_t kMaxConnectionsPerUid = 64;
  static constexpr size_t kMaxConnections = 1024;
  static constexpr size_t kMaxUnreadReplies = 256 * 1024;
  static constexpr std::chrono::seconds kPartialFrameDeadline{10};
  static constexpr std::chrono::seconds kIdleTimeout{30};
  static constexpr size_t kMaxHeldPerUid = 8 * 1024 * 1024;
  static constexpr size_t kMaxHeld = 32 * 1024 * 1024;

  // `host` runs the calls; `daemonFd` is the connection to the daemon, which the serving loop
  // watches beside the callers.
  DirectServer(TransportHost& host, int daemonFd) : host_(host), daemonFd_(daemonFd) {}
  DirectServer(const DirectServer&) = delete;
  DirectServer& operator=(const DirectServer&) = delete;

  // Opens the listener at an address the kernel picks. false when it cannot.
  bool open();
  std::span<const uint8_t> address() const { return {address_.data(), address_.size()}; }
  // A new token for the object named `cookie`, a random value, each time the object is handed
  // to the daemon; each stays valid until the daemon says to forget it. 0 when no random value
  // can be had (getrandom fails): the server then stops listening for good, and its objects
  // are called through the daemon.
  uint64_t newToken(uint64_t cookie);
  // The daemon no longer hands out `token` for the object (nothing leads to it any more, or it
  // kept an earlier token): calls quoting it reach nothing from now on.
  void forget(uint64_t cookie, uint64_t token);
  // Whether a call is being served right now (a call made from inside one waits alone).
  bool serving() const { return depth_ > 0; }
  // Serves direct calls until `fd` can be read. false if waiting failed.
  bool serveUntilReadable(int fd);

 private:
  struct Connection {
    UniqueFd fd;
    uid_t uid = 0;
    pid_t pid = 0;
    socketproto::FrameReader reader;
    std::vector<uint8_t> out;
    size_t outSent = 0;
    uint32_t events = 0;
    std::optional<std::chrono::steady_clock::time_point> partialSince;
    std::chrono::steady_clock::time_point lastActive;  // the last byte read or written
    size_t held = 0;  // bytes allocated for this connection, as last counted
    size_t unsent() const { return out.size() - outSent; }
  };
  struct OfUid {
    size_t connections = 0;
    size_t held = 0;
  };

  void accept();
  void stopListening();
  void readFrom(uint64_t id);
  // Answers the whole frames buffered for the connection, while its replies are being read.
  void process(uint64_t id);
  void answer(Connection& conn, std::span<const uint8_t> payload, bool* ok);
  void writeTo(Connection& conn, bool* ok);
  void watch(uint64_t id, Connection& conn);
  void close(uint64_t id);
  // Closes the connections past a deadline: a frame unfinished for kPartialFrameDeadline, or
  // nothing read or written for kIdleTimeout. At most once a second.
  void expire();
  // Counts again what the connection holds, and closes connections while a cap is passed.
  void account(uint64_t id);
  // The connection that holds the most, of user `uid` or (when not given) of all.
  uint64_t largest(std::optional<uid_t> uid) const;

  TransportHost& host_;
  const int daemonFd_;
  UniqueFd listener_;
  socketproto::Acceptor acceptor_;
  size_t connectionLimit_ = kMaxConnections;
  UniqueFd epoll_;
  bool listening_ = false;
  std::vector<uint8_t> address_;
  // The tokens that reach each object, by cookie (one, mostly).
  std::unordered_map<uint64_t, std::vector<uint64_t>> tokens_;
  std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections_;
  std::unordered_map<uid_t, OfUid> ofUid_;
  size_t held_ = 0;  // what all connections hold
  std::chrono::steady_clock::time_point nextExpiry_;
  uint64_t nextId_ = 3;  // 0 is the listener, 1 the daemon, 2 the descriptor waited for
  int depth_ = 0;
};

}  // namespace android
