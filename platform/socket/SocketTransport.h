// The transport over the service manager daemon's Unix socket. Transactions to handle 0 go to
// the daemon, which answers them itself. A handle that the daemon handed out with a way to
// reach its object directly (the object's process, address and token) is called over a
// connection straight to that process; any other handle goes through the daemon, which
// carries the transaction to the serving process and the answer back.
//
// A process that hands out objects listens for such direct connections itself (DirectServer),
// and serves calls from the daemon's connection too.
//
// The daemon may close a connection while it lives (to make room for others, or for a peer over
// its limits). A transport made by connect() then connects again at its next call to the
// manager. The handles the daemon gave on the closed connection lead nowhere from then on
// (DEAD_OBJECT), and those of the new one are numbered past them, so that no proxy of the old
// ones reaches an object of the new.
//
// Its threads take turns: one at a time talks to the daemon and reads what comes. A thread that
// waits for an answer holds the turn and waits for everything (serving what comes meanwhile, as
// a process that serves on one thread does) only while no other thread wants it: then it lets
// the turn go and sleeps until whoever holds the turn finds its answer come, or nobody holds it.
// One thread that serves waits for work holding the turn, and lets it go when another thread
// wants it (woken by an eventfd); others wait for work without it. A call that a thread takes up
// in its serving loop (not inside a wait of its own) runs without the turn, so that other
// threads serve meanwhile; its answer goes out with the turn taken again. When every serving
// thread runs a call, the host is asked for another, up to setMaxThreads().
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/HandleMap.h"
#include "platform/Transport.h"
#include "platform/UniqueFd.h"
#include "platform/socket/DirectServer.h"
#include "platform/socket/Frames.h"

namespace android {

class SocketTransport : public Transport {
 public:
  // Connects to the daemon's socket; null when nothing listens there.
  static std::unique_ptr<SocketTransport> connect(TransportHost& host);
  // Makes a new connection to the daemon; invalid when none can be made.
  using Connector = std::function<UniqueFd()>;
  // A transport over a connected stream socket, the daemon's or a test's; with a `connector`,
  // a closed connection is made again at the next call to the manager.
  SocketTransport(UniqueFd fd, TransportHost& host, Connector connector = nullptr)
      : fd_(std::move(fd)), host_(host), connector_(std::move(connector)) {}

  status_t transact(uint32_t handle, uint32_t code, const Parcel& data, Parcel* reply,
                    uint32_t flags) override;
  void releaseHandle(uint32_t handle) override;
  status_t watchDeath(uint32_t handle) override;
  void unwatchDeath(uint32_t handle) override;
  status_t serve() override;
  int serveFd() override;
  status_t serveReady() override;
  status_t setMaxThreads(size_t count) override;

 private:
  // What a thread takes the turn for: its own work (a call out, an answer), which the thread
  // that holds the turn lets it have, or to serve what comes, which waits until no thread waits
  // for an answer (the one that waits serves meanwhile: a call back from the call it waits on
  // reaches it, as on the driver).
  enum class For { kOwnWork, kServing };

  // Holds the turn for its scope: taken at once when nobody holds it, else once the thread that
  // holds it lets it go, which is woken first when it waits.
  class Turn {
   public:
    explicit Turn(SocketTransport& transport, For purpose = For::kOwnWork) : transport_(transport) {
      transport.takeTurn(1, purpose);
    }
    ~Turn() { transport_.releaseTurn(); }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    SocketTransport& transport_;
  };

  // Lets the turn go for its scope, however often this thread took it, and takes it back as
  // often.
  class WithoutTurn {
   public:
    explicit WithoutTurn(SocketTransport& transport)
        : transport_(transport), depth_(transport.letTurnGo()) {}
    ~WithoutTurn() { transport_.takeTurn(depth_); }
    WithoutTurn(const WithoutTurn&) = delete;
    WithoutTurn& operator=(const WithoutTurn&) = delete;

   private:
    SocketTransport& transport_;
    int depth_;
  };

  // One wait for an answer: on a link (`call` 0), or for the daemon's answer to `call`. Every
  // wait in progress, on any thread, is in waiters_ (with the turn); `answered` and `parked` are
  // written with turnLock_ held too.
  struct Waiter {
    int fd = -1;  // the link's
    const socketproto::FrameReader* reader = nullptr;
    uint32_t call = 0;
    bool answered = false;  // its answer came while another wait ran
    bool parked = false;    // its thread sleeps without the turn
  };
  // Counts a wait in waiters_ for its scope (a link's watched by the serving loop meanwhile).
  class Waiting {
   public:
    Waiting(SocketTransport& transport, Waiter& waiter);
    ~Waiting();
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

   private:
    SocketTransport& transport_;
    Waiter& waiter_;
    bool watched_ = false;
  };

  // Takes the turn, `depth` times over: at once when this thread or nobody holds it, else once
  // the holder lets it go (the holder is woken first when it waits).
  void takeTurn(int depth = 1, For purpose = For::kOwnWork);
  void releaseTurn();
  // Lets the turn go however often this thread took it: that count, to take it again with.
  int letTurnGo();
  // Lets go; a frame the daemon sent and nobody read yet wakes a thread that waits for work.
  void freeTurn();
  // Takes the turn if nobody holds it.
  bool tryHold(std::thread::id self);
  // Wakes the threads that sleep on turnChanged_, if any.
  void wakeSleepers();
  // Wakes the thread that waits holding the turn: another wants it.
  void askForTurn();
  // Lets the turn go for another thread that wants it, and sleeps until `waiter`'s answer has
  // come, or the turn is free and wanted by nobody else; then takes it again.
  void park(Waiter& waiter);
  // `waiter`'s answer has come (wakes its thread, if it sleeps).
  void answered(Waiter& waiter);
  // After a wake: the waits on links other than `self` whose answers have come, and which are
  // now watched no longer.
  void findAnswered(const Waiter* self);
  // Runs a call for a local object: without the turn when this thread takes it up in its
  // serving loop, else (inside a wait of its own) with it.
  status_t dispatch(uint64_t cookie, uint32_t code, const Parcel& data, Parcel* reply,
                    uint32_t flags, const CallerIdentity& caller);

  // Serves holding the turn, waiting for work inside the direct server's wait, until another
  // thread wants the turn. WOULD_BLOCK then, or at once when another thread serves so already
  // or this one cannot be woken; else the status serve() ends with.
  status_t serveHolding();
  // Serves what has come, waiting up to `timeoutMs` for it (-1: without a limit); the turn held.
  status_t serveWaiting(int timeoutMs);

  // A connection straight to a serving process.
  struct Link {
    UniqueFd fd;
    socketproto::FrameReader reader;
    bool busy = false;  // a call on it waits for its answer
  };

  status_t transactWithDaemon(uint32_t handle, uint32_t code, const Parcel& data, Parcel* reply,
                              uint32_t flags);
  // A call straight to the serving process; through the daemon when that process cannot be
  // reached, or refuses the connection before reading the call. (`ref` is a copy: the handle's
  // entry may be dropped meanwhile.)
  status_t callDirect(socketproto::DirectRef ref, uint32_t code, const Parcel& data, Parcel* reply,
                      uint32_t flags);
  // A new link to the process behind `ref`; null as for linkTo.
  std::unique_ptr<Link> connectLink(const socketproto::DirectRef& ref);
  // The link to the process behind `ref`, connected on first use (`fresh` says so); null when it
  // cannot be reached, or what listens there is not the process the daemon vouched for.
  Link* linkTo(const socketproto::DirectRef& ref, bool* fresh);
  // Before this process first hands out an object: listen for direct calls, and tell the
  // daemon where. False only when the daemon cannot be written to.
  bool startServing();
  // Blocks until what `waiter` waits for can be read, serving direct calls and the daemon's
  // meanwhile when this process serves.
  void waitFor(Waiter& waiter);
  static bool readable(int fd);
  // Takes one frame from the daemon while a link is waited on: serves a call, or keeps an
  // answer for the outer call that waits for it. false (the connection closed) for anything
  // else.
  bool takeWhileWaiting();
  // Keeps `reply` (a kReply payload, checked) for the call `to`, which another wait waits on.
  // false when no wait is for it.
  bool keep(uint32_t to, std::span<const uint8_t> reply);
  // Writes `frame`, after `before` (frames queued to go ahead of it), in one call.
  bool send(int fd, const socketproto::OutFrame& frame, std::span<const uint8_t> before = {});
  // Reads the next frame from `fd`. A read waits at most kQuickAnswerMs before the host is told
  // of the wait (beforeWait); then it waits without a limit.
  bool readFrame(int fd, socketproto::FrameReader& reader, socketproto::FrameHeader* header,
                 std::span<const uint8_t>* payload);
  static void setReadLimit(int fd, bool limited);
  // A new connection to the daemon, the last having closed. false when none can be made.
  bool reconnect();
  // The daemon's number for the local `handle`, or 0 when it was given on a closed connection.
  uint32_t daemonHandle(uint32_t handle) const { return handle > base_ ? handle - base_ : 0; }
  // Queues a release (or an unwatch) for the daemon: they go out with the next frame to it.
  void queueRelease(uint32_t handle);
  void queueForDaemon(const socketproto::OutFrame& frame);
  void flushReleases();
  bool sendToDaemon(const socketproto::OutFrame& frame);
  // A kIncoming or kIncomingObjects frame from the daemon.
  bool serveIncoming(uint32_t type, std::span<const uint8_t> payload);
  // The bytes of `parcel` to send the daemon: its own, or in `copy` with a new token in each
  // local object (listening first, when this process does not yet). false when the daemon
  // cannot be written to.
  bool withTokens(const Parcel& parcel, std::vector<uint8_t>* copy,
                  std::span<const uint8_t>* bytes);
  // Fills `parcel` with what the daemon sent: `data` with objects at `offsets` (u64 values),
  // its handles made local and the DirectRef records `direct` kept for them.
  status_t receive(Parcel* parcel, std::span<const uint8_t> data, std::span<const uint8_t> offsets,
                   std::span<const uint8_t> direct);
  // Hands a direct caller's answer with objects to the daemon, for that caller to claim with
  // `key`.
  status_t stashReply(const Parcel& reply, const CallerIdentity& caller, uint64_t* key);
  // A frame the daemon sends unasked (kIncoming, kForget, kDead); false for any other, or a bad
  // one.
  bool takeFromDaemon(uint32_t type, std::span<const uint8_t> payload);

  // The turn is taken and let go without a lock while nobody else wants it: a thread that
  // finds it held sleeps on turnChanged_ (counted in sleepers_, which whoever lets it go looks
  // at after letting it go, as the sleeper looks at holder_ after counting itself: one of the
  // two sees the other).
  std::mutex turnLock_;
  std::condition_variable turnChanged_;  // let go, or a sleeping wait's answer came
  std::atomic<std::thread::id> holder_;  // holds the turn
  int depth_ = 0;                        // times the holder took it (the holder's alone)
  std::atomic<int> sleepers_{0};
  std::atomic<int> wanting_{0};  // threads waiting for the turn for their own work
  std::atomic<int> parked_{0};   // threads whose waits sleep
  // Written by a thread that waits for the turn, to wake the thread that waits holding it.
  UniqueFd turnRequests_;
  std::atomic<int> turnRequestsFd_{-1};
  std::vector<Waiter*> waiters_;
  bool servingHolding_ = false;     // a thread serves holding the turn
  std::atomic<size_t> serving_{0};  // threads in serve()
  size_t running_ = 0;              // calls running without the turn
  size_t spawnable_ = 0;            // threads the host may still be asked for
  UniqueFd fd_;
  TransportHost& host_;
  Connector connector_;
  // Local handles are the daemon's plus base_: those at or below it were given on connections
  // that have closed. highest_ is the highest local handle given so far.
  uint32_t base_ = 0;
  uint32_t highest_ = 0;
  uint64_t generation_ = 0;  // connections to the daemon made so far, less one
  // Answers that came for daemon calls while another wait read the daemon's connection.
  std::unordered_map<uint32_t, std::vector<uint8_t>> kept_;
  uint32_t nextCall_ = 0;
  socketproto::FrameReader reader_;
  std::vector<uint8_t> releases_;  // release frames not yet sent
  std::unique_ptr<DirectServer> server_;
  // The direct references held, by handle.
  HandleMap<socketproto::DirectRef> direct_;
  std::string linkKey_;                 // reused for each look-up of a link
  std::vector<binder_size_t> offsets_;  // reused for each received parcel's object offsets
  std::vector<ArrivedHandle> arrived_;  // and its handles
  // By address, pid and uid: a link serves only the process it was checked against.
  std::unordered_map<std::string, std::unique_ptr<Link>> links_;
};

}  // namespace android
