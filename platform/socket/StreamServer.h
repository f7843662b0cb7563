// One listening Unix stream socket and the connections accepted on it, served from one thread
// by one epoll loop: the connection layer beneath both the service manager daemon and every
// process that serves direct calls. It reads whole frames and hands them to its Handler, keeps
// each connection's output queued until the peer takes it, and holds every peer to the same
// limits, so that a peer can only hurt itself:
//   - a user may hold `connectionsPerUid` connections and all users `connections` (fewer when
//     the descriptor limit is lower, so that the limit itself is never reached); past the
//     first a new connection is closed at once, before anything is read from it; past the
//     second, room is made by closing a connection of the user holding the most, when that
//     user holds more than an equal share of the places and more than two (Charges::roomFrom),
//     else the newcomer is closed;
//   - a peer that leaves more than `unreadReplies` bytes of replies unread is not read from
//     (its requests wait) until it reads them; if it hangs up meanwhile it is closed;
//   - a frame must arrive whole within `partialFrame` of its first byte (time the server holds
//     the connection back does not count), a peer must take some of what waits for it within
//     `stalledOutput`, and, where `idle` is set, a connection on which nothing is read or
//     written for that long is closed;
//   - what connections hold is charged to a user and capped, per user and in all (Charges);
//   - a frame over the size limit, or one its handler refuses, closes its connection.
// Output other than replies (calls relayed to a service) is bounded by whoever queues it; what
// is queued on another user's behalf is counted as waiting from that user.
//
// A connection is closed at the end of the wake in which it broke: until then it is only
// marked, so that the handler may go on using every connection it holds a reference to.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/UniqueFd.h"
#include "platform/socket/Acceptor.h"
#include "platform/socket/Charges.h"
#include "platform/socket/CloseReason.h"
#include "platform/socket/Frames.h"
#include "platform/socket/OutputQueue.h"
#include "platform/socket/Tick.h"

namespace android::socketproto {

// The limits a server holds its peers to. What a peer may hold and how long a frame may take
// are the same for every server; how many connections it takes and whether idle ones go are
// its own.
struct ServerLimits {
  size_t connectionsPerUid;
  size_t connections;
  std::optional<std::chrono::seconds> idle;  // not set: connections are never closed for it
  size_t unreadReplies = 256 * 1024;
  size_t heldPerUid = 8 * 1024 * 1024;
  size_t held = 32 * 1024 * 1024;
  std::chrono::seconds partialFrame = std::chrono::seconds(10);
  std::chrono::seconds stalledOutput = std::chrono::seconds(30);
};

class StreamServer {
 public:
  // Ids below kFirstConnectionId - 2 are the owner's own, for the descriptors it watches beside
  // the connections; the two just below are the listener's and the deadline tick's.
  static constexpr uint64_t kFirstConnectionId = 16;
  // What a user may always hold on one connection, whatever the others hold: a whole frame
  // coming in and a whole reply going out, so that a call of up to the frame limit never waits
  // for the others.
  static constexpr size_t kAlwaysHeld = 2 * (sizeof(FrameHeader) + kMaxPayload);

  // What becomes of a frame a connection has begun (Handler::payer): charged to a connection,
  // or dropped, its bytes read and thrown away as they come.
  class FramePayer {
   public:
    static FramePayer connection(uint64_t id) { return FramePayer(id); }
    static FramePayer drop() { return FramePayer(std::nullopt); }
    bool dropped() const { return !id_; }
    uint64_t id() const { return *id_; }

   private:
    explicit FramePayer(std::optional<uint64_t> id) : id_(id) {}
    std::optional<uint64_t> id_;
  };

  class Connection {
   public:
    virtual ~Connection() = default;

    uint64_t id() const { return id_; }
    uid_t uid() const { return uid_; }
    pid_t pid() const { return pid_; }
    // Marked for closing: nothing more is read from it or written to it.
    bool closing() const { return closing_; }
    // Bytes queued and not yet taken by the peer.
    size_t unsent() const { return output_.unsent(); }
    // Why it is being closed, once closing().
    CloseReason closeReason() const { return closeReason_; }

   private:
    friend class StreamServer;
    uint64_t id_ = 0;
    UniqueFd fd_;
    uid_t uid_ = 0;
    pid_t pid_ = 0;
    FrameReader reader_;
    OutputQueue output_;
    uint32_t events_ = 0;     // what epoll watches for
    bool paused_ = false;     // a request waits until the replies before it are read
    bool heldBack_ = false;   // not read while it holds more than its share of the total
    bool inHandler_ = false;  // its handler runs for one of its frames
    bool deferred_ = false;   // not read until that handler is done
    bool unwatched_ = false;  // out of the wait set (it hung up) until then
    bool closing_ = false;
    CloseReason closeReason_ = CloseReason::kHungUp;
    std::optional<std::chrono::steady_clock::time_point> partialSince_;
    std::chrono::steady_clock::time_point heldBackSince_;
    std::chrono::steady_clock::time_point lastActive_;
    std::chrono::steady_clock::time_point lastTaken_;  // its peer last took output, or none waited
  };

  class Handler {
   public:
    virtual ~Handler() = default;
    // The state of a newly accepted connection: a Connection, or a type derived from it.
    virtual std::unique_ptr<Connection> accepted() { return std::make_unique<Connection>(); }
    // One whole frame from `conn`, its payload valid for this call. false: the frame breaks
    // the protocol, and the connection is closed.
    virtual bool frame(Connection& conn, uint32_t type, std::span<const uint8_t> payload) = 0;
    // `conn` is being closed (conn.closeReason() says why), after the wake in which it broke;
    // its descriptor is still open.
    virtual void closed(Connection& conn) { (void)conn; }
    // Who pays for the frame that `conn` has begun and not finished, of type `type`, of whose
    // payload `begun` has come: the connection whose user is charged with what the frame holds
    // (by default `conn` itself), or FramePayer::drop(): the frame goes nowhere.
    virtual FramePayer payer(Connection& conn, uint32_t type, std::span<const uint8_t> begun) {
      (void)type;
      (void)begun;
      return FramePayer::connection(conn.id());
    }
    // Whether closing `conn` to make room for another user's connection loses nothing (it is
    // closed first of its user's; others only when none is).
    virtual bool evictable(const Connection& conn) {
      (void)conn;
      return true;
    }
  };

  StreamServer(Handler& handler, const ServerLimits& limits);
  StreamServer(const StreamServer&) = delete;
  StreamServer& operator=(const StreamServer&) = delete;

  // Serves connections accepted on `listener` (bound, listening, non-blocking). false when the
  // wait set cannot be made.
  bool start(UniqueFd listener);
  // Closes the listener for good: no new connection is taken; those there are still served.
  void stopListening();
  // Watches `fd` for being readable beside the connections, under `id` (below
  // kFirstConnectionId); setReadable() turns that off and on again, unwatch() ends it.
  bool watch(int fd, uint64_t id);
  // The same, edge-triggered: a wait is woken once each time `fd` is written, and never again
  // for what it held before, read or not.
  bool watchEdges(int fd, uint64_t id);
  bool setReadable(int fd, uint64_t id, bool readable);
  void unwatch(int fd);

  // The epoll descriptor the waits wait on: readable when wait(0) has something to serve.
  int pollFd() const { return epoll_.get(); }

  enum class Wake { kServed, kWatched, kFailed };
  // Waits at most `timeoutMs` (-1: as long as it takes) and serves what is ready: kWatched when
  // a watched descriptor became readable, kFailed when waiting failed.
  Wake wait(int timeoutMs);

  // Queues `frame` to `conn` and writes what the peer takes now; with `onBehalf`, the frame is
  // counted as waiting from that user until the peer takes it.
  void queue(Connection& conn, const OutFrame& frame, std::optional<uid_t> onBehalf = {});
  // Marks `conn` for closing at the end of this wake, for `reason`.
  void close(Connection& conn, CloseReason reason);
  // The connection `id`, or null when it has gone or is closing.
  Connection* find(uint64_t id);
  // The connection `id` while the server holds it, closing or not (null once closed() has run
  // for it): for what the handler keeps per connection and must undo before then.
  Connection* connection(uint64_t id) {
    auto found = connections_.find(id);
    return found == connections_.end() ? nullptr : found->second.get();
  }
  bool empty() const { return connections_.empty(); }
  // Bytes queued to all connections and not yet taken.
  size_t unsent() const { return unsent_; }
  // What the server holds and for whom.
  const Charges& charges() const { return charges_; }

 private:
  void accept();
  void readFrom(Connection& conn);
  void process(Connection& conn);
  void writeTo(Connection& conn);
  void updateEvents(Connection& conn);
  bool makeRoom(uid_t uid);
  void chargeInput(Connection& conn);
  void account(Connection& conn);
  void enforce(uid_t uid);
  void releaseHeldBack();
  void expire();
  void closeMarked();

  Handler& handler_;
  const ServerLimits limits_;
  size_t connectionLimit_;
  UniqueFd epoll_;
  UniqueFd listener_;
  bool listening_ = false;
  Acceptor acceptor_;
  std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections_;
  Charges charges_;
  std::unordered_set<uint64_t> partial_;  // connections holding part of a frame
  std::unordered_set<uint64_t> writing_;  // connections with output waiting
  std::vector<uint64_t> resumed_;         // paused connections whose replies have been read
  std::vector<uint64_t> marked_;          // to close at the end of the wake
  std::unordered_set<uint64_t> heldBack_;
  std::vector<uint64_t> unpaid_;  // carried for a connection that closed: whose now?
  size_t unsent_ = 0;
  std::chrono::steady_clock::time_point nextExpiry_;
  Tick tick_;  // fires once a second while a deadline may pass
  uint64_t nextId_ = kFirstConnectionId;
  int depth_ = 0;  // waits in progress, one inside another's handler
};

}  // namespace android::socketproto
