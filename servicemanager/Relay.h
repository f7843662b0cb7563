// How the daemon carries a call from a caller to a service and the answer back on the socket.
// A parcel travels as its bytes, with each object it holds made the receiver's on the way (the
// Carrier's work). Each call has a transaction id that the service quotes in its answer; the
// Ledger alone knows which service owes which call to whom.
//
// A call is charged to the caller's user until the service answers or goes, even when the
// caller has gone meanwhile: a user cannot leave more than kMaxPendingPerUid calls with
// services. What waits to be written to a service is counted as its callers' users' (the
// connection layer's Charges): a call is refused with WOULD_BLOCK when its caller's user has
// kMaxQueuedToService bytes waiting for that service, or kMaxQueuedPerUid for all services, so a
// flood refuses only the flooder's calls. A service is never dropped, nor held back, for what
// its callers send it; one that takes nothing of what waits for it is closed after the
// connection layer's deadline, and its callers get DEAD_OBJECT.
//
// A one-way call (TF_ONE_WAY) is answered at once, with the status of its hand-over: OK once the
// daemon has taken it, or why not. Its service runs the one-way calls to one object one at a
// time, in the order they came: the next goes to it when it has answered the last (an answer
// that goes to nobody). Those that wait meanwhile are held here, charged to their callers' users
// with what waits to be written, under the same limits.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/socket/Frames.h"
#include "platform/socket/StreamServer.h"
#include "servicemanager/NodeTable.h"
#include "servicemanager/Peer.h"

namespace qorvel {

// What the daemon does with the objects of a parcel it hands on from one peer to another.
class Carrier {
 public:
  // Takes the objects at `offsets` in `data`, which `sender` sends, into the daemon's keeping:
  // `held` gets a node id for each (0: a null object). false, and nothing held, when one is not
  // the sender's to send (a handle it does not hold, an object of another kind), or the offsets
  // are out of order or overlap.
  virtual bool hold(Peer& sender, std::span<const uint8_t> data,
                    std::span<const binder_size_t> offsets, std::vector<uint64_t>* held) = 0;
  // Writes the held objects into `data` as `receiver` is to see them, and lets go of them: its
  // own object as itself; another's as a handle it now holds, with the way to call it directly
  // in `refs` when there is one.
  virtual void deliver(Peer& receiver, std::span<uint8_t> data,
                       std::span<const binder_size_t> offsets, const std::vector<uint64_t>& held,
                       std::vector<android::socketproto::DirectRef>* refs) = 0;
  // Lets go of held objects that go nowhere.
  virtual void letGo(const std::vector<uint64_t>& held) = 0;

 protected:
  ~Carrier() = default;
};

class Relay {
 public:
  static constexpr size_t kMaxPendingPerUid = 4096;
  static constexpr size_t kMaxQueuedToService = 4 * 1024 * 1024;
  static constexpr size_t kMaxQueuedPerUid = 8 * 1024 * 1024;

  // The connection a call came from, or none once it has gone.
  using Caller = std::optional<uint64_t>;

  // The calls services have yet to answer: by id, each with its caller, its service and the
  // user it is charged to.
  class Ledger {
   public:
    // Whether the user may leave one more call with a service.
    bool mayStart(uid_t uid) const;
    // A new call from the connection `client` of user `uid` to the connection `service` (none:
    // a one-way call, whose answer goes to nobody): its id.
    uint32_t start(Caller client, uid_t uid, uint64_t service);
    // The caller of `txid`, while the call is the service `service`'s to answer; nothing
    // otherwise.
    std::optional<Caller> caller(uint32_t txid, uint64_t service) const;
    // The service `service` answers `txid`, or gives up on it: the call ends, and its caller is
    // returned; nothing when `txid` is no call of that service's.
    std::optional<Caller> end(uint32_t txid, uint64_t service);
    // The caller of `txid` has gone: the answer, when it comes, goes nowhere.
    void callerGone(uint32_t txid);
    // The service has gone: its calls end unanswered, and they are returned with their
    // callers.
    std::vector<std::pair<uint32_t, Caller>> serviceGone(uint64_t service);
    // Whether `service` owes any call.
    bool owes(uint64_t service) const { return owed_.count(service) != 0; }

   private:
    struct Pending {
      Caller client;
      uint64_t service;
      uid_t uid;
    };
    void erase(std::unordered_map<uint32_t, Pending>::iterator call);

    std::unordered_map<uint32_t, Pending> pending_;
    std::unordered_map<uint64_t, std::unordered_set<uint32_t>> owed_;  // by service
    std::unordered_map<uid_t, size_t> ofUid_;
    uint32_t next_ = 1;
  };

  Relay(android::socketproto::StreamServer& server, Carrier& carrier)
      : server_(server), carrier_(carrier) {}

  // Carries `caller`'s transaction, with the objects at `offsets`, to the service that serves
  // `node`, or answers the caller at once: DEAD_OBJECT when that service has gone, WOULD_BLOCK
  // when the call is over a limit, FAILED_TRANSACTION for an object it may not send.
  void call(Peer& caller, const SocketNode& node,
            const android::socketproto::TransactionFields& fields, std::span<const uint8_t> data,
            std::span<const binder_size_t> offsets);
  // The answer of `service` to one of its calls, passed to the caller (FAILED_TRANSACTION when
  // it holds an object the service may not send). false: it answers no call of its own, which
  // breaks the protocol.
  bool answer(Peer& service, std::span<const uint8_t> payload);
  // Who pays for the answer `service` has begun to send: see StreamServer::Handler::payer.
  android::socketproto::StreamServer::FramePayer payer(Peer& service,
                                                       std::span<const uint8_t> begun);
  // Whether `peer` owes an answer to anybody.
  bool owes(const Peer& peer) const { return ledger_.owes(peer.id()); }
  // `peer` is being closed: as a caller, its call's answer goes nowhere; as a service, its
  // callers get DEAD_OBJECT.
  void closed(Peer& peer);

  // Answers `peer`'s transaction that named `call` (0: its one transaction) with `status` and
  // no data.
  void sendStatus(Peer& peer, android::status_t status, uint32_t call);

 private:
  // A one-way call held until its object's last one ends.
  struct Deferred {
    uid_t uid;
    android::socketproto::IncomingFields fields;
    std::vector<uint8_t> data;
    std::vector<binder_size_t> offsets;
    std::vector<android::socketproto::DirectRef> refs;
    size_t bytes() const;
  };
  // The one-way calls of one object: the one its service runs (by id; 0: none), and those held.
  struct OneWay {
    uint64_t service;
    uint32_t running = 0;
    std::deque<Deferred> held;
  };

  Peer* find(uint64_t id) { return static_cast<Peer*>(server_.find(id)); }
  // What `uid` has waiting for `service` (0: for all services): to be written, or held.
  size_t waitingFrom(uid_t uid, uint64_t service) const;
  void queueIncoming(Peer& service, const android::socketproto::IncomingFields& fields,
                     std::span<const uint8_t> data, std::span<const binder_size_t> offsets,
                     std::span<const android::socketproto::DirectRef> refs, uid_t uid);
  // Sends `call` to `service` now, as the one-way call of `node` that it runs.
  void run(Peer& service, Deferred& call, uint64_t node);
  // The one-way call `txid` has ended (its service answered): the next held for its object goes.
  // (A service that goes takes its objects' held calls with it: closed().)
  void oneWayEnded(uint32_t txid);
  // `call`, held for `service`, is held no more.
  void unhold(const Deferred& call, uint64_t service);

  android::socketproto::StreamServer& server_;
  Carrier& carrier_;
  Ledger ledger_;
  std::unordered_map<uint64_t, OneWay> oneWay_;           // by node id
  std::unordered_map<uint32_t, uint64_t> oneWayRunning_;  // node id by txid
  std::map<std::pair<uid_t, uint64_t>, size_t> heldFor_;  // one-way bytes held, by user and service
  std::unordered_map<uid_t, size_t> heldOf_;              // and by user
  std::vector<uint64_t> held_;                            // reused for each parcel's objects
};

}  // namespace qorvel
