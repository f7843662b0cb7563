// The service manager on a Unix stream socket. One thread, one epoll loop: it answers the
// transactions sent to handle 0 itself and carries every other transaction to the process that
// serves the object and the answer back, so that no peer can stall it. A peer that breaks the
// protocol or vanishes is dropped alone: its pending callers get DEAD_OBJECT, its services leave
// the registry.
//
// Every peer is shared by all users of the machine, so no peer may grow the daemon without
// bound or make it drop another peer. What a peer asks for is charged to that peer:
//   - a caller whose replies pile up unread (more than kMaxUnreadReplies bytes) is not read
//     from until it reads them;
//   - a call to a service that has kMaxQueuedToService bytes waiting for it, or made while all
//     peers together have kMaxQueuedTotal bytes waiting, is refused with WOULD_BLOCK; so is a
//     call from a user with kMaxPendingPerUid calls not yet answered (those of callers that
//     have gone included);
//   - a frame must arrive whole within kPartialFrameDeadline of its first byte, and the input
//     that peers hold (frames not yet whole) may reach kMaxInputPerUid per user and kMaxInput in
//     all: past either, the peer that holds the most (of that user, or of all) is dropped. An
//     input buffer grows with what arrives and is given back once its frames are done;
//   - a user may hold kMaxConnectionsPerUid connections; past that, and when the daemon is out
//     of descriptors, a new connection is closed at once;
//   - names are limited per peer and per user by the Registry.
// A service is never dropped for what its callers send it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/Parcel.h"
#include "platform/UniqueFd.h"
#include "platform/socket/Acceptor.h"
#include "platform/socket/Frames.h"
#include "servicemanager/ManagerService.h"
#include "servicemanager/Registry.h"

namespace qorvel {

class SocketBroker : private NodeBridge {
 public:
  static constexpr size_t kMaxConnectionsPerUid = 256;
  static constexpr size_t kMaxUnreadReplies = 256 * 1024;
  static constexpr size_t kMaxQueuedToService = 4 * 1024 * 1024;
  static constexpr size_t kMaxQueuedTotal = 64 * 1024 * 1024;
  static constexpr size_t kMaxPendingPerUid = 4096;
  static constexpr std::chrono::seconds kPartialFrameDeadline{10};
  static constexpr size_t kMaxInputPerUid = 8 * 1024 * 1024;
  static constexpr size_t kMaxInput = 32 * 1024 * 1024;

  // `listener` is a bound, listening socket; the loop ends when `stopFd` becomes readable.
  SocketBroker(android::UniqueFd listener, int stopFd);
  // Serves until stopped. false if the loop itself failed.
  bool run();

 private:
  // Why a peer was dropped, kept with it for whoever inspects the daemon in a debugger.
  enum class DropReason {
    kNone,
    kBadFrame,      // a frame that breaks the protocol
    kHungUp,        // the peer closed its end, or reading failed
    kUnwritable,    // writing to it failed
    kStalled,       // a frame left unfinished past the deadline
    kGoneUnread,    // it hung up with replies still unread
    kTooMuchInput,  // it held the most input when a cap was passed
  };
  struct Node {
    uint64_t id;
    uint64_t ownerId;  // 0 once the serving process has gone
    uint64_t cookie;
    uint64_t token;  // what a direct caller must quote, as the owner gave it
  };
  struct HandleRef {
    std::shared_ptr<Node> node;
    uint32_t count;
  };
  struct Connection {
    uint64_t id;
    android::UniqueFd fd;
    uid_t uid;
    pid_t pid;
    std::vector<uint8_t> in;
    size_t inHeld = 0;  // in.capacity(), as last counted in inputOfUid_ and input_
    std::vector<uint8_t> out;
    size_t outSent = 0;   // bytes of `out` already written
    uint64_t queued = 0;  // bytes ever appended to `out`
    // Where each reply not yet read by the peer ends in the output stream, and their bytes. A
    // client waits for each reply before it sends its next request, so it has at most one.
    std::deque<std::pair<uint64_t, size_t>> unreadReplies;
    size_t unreadReplyBytes = 0;
    uint32_t events = 0;  // what epoll watches for
    bool paused = false;  // a request waits until the replies before it are read
    std::optional<std::chrono::steady_clock::time_point> partialSince;
    bool broken = false;
    DropReason dropReason = DropReason::kNone;
    // As a client: handles to other processes' objects, and the transaction it waits on.
    std::unordered_map<uint32_t, HandleRef> handles;
    std::unordered_map<uint64_t, uint32_t> handleOfNode;
    uint32_t nextHandle = 1;
    std::optional<uint32_t> outstanding;
    // As a service: where callers reach it directly (empty: only through the daemon), its
    // objects by cookie, and the transactions it has yet to answer.
    std::vector<uint8_t> endpoint;
    bool listened = false;  // it sent its one listen frame
    std::unordered_map<uint64_t, std::shared_ptr<Node>> owned;
    std::unordered_set<uint32_t> owed;

    size_t unsent() const { return out.size() - outSent; }
    uint64_t written() const { return queued - unsent(); }  // over the connection's life
  };
  struct Pending {
    uint64_t clientId;  // 0 once the caller has gone
    uint64_t serviceId;
    uid_t clientUid;  // charged for the call until the service answers or goes
  };

  void accept();
  void readFrom(Connection& conn);
  void processInput(Connection& conn);
  void writeTo(Connection& conn);
  void updateEvents(Connection& conn);
  void expirePartialFrames();
  bool handleFrame(Connection& conn, uint32_t type, const uint8_t* payload, size_t size);
  bool handleTransaction(Connection& conn, const uint8_t* payload, size_t size);
  bool handleServeReply(Connection& conn, const uint8_t* payload, size_t size);
  bool handleRelease(Connection& conn, const uint8_t* payload, size_t size);
  bool handleListen(Connection& conn, const uint8_t* payload, size_t size);
  void sendReply(Connection& conn, android::status_t status, const android::Parcel* reply);
  void queue(Connection& conn, const android::socketproto::OutFrame& frame);
  void erasePending(std::unordered_map<uint32_t, Pending>::iterator pending);
  // The one way a peer is dropped: it broke the protocol, hung up or could not be written to.
  void breakConnection(Connection& conn, DropReason reason);
  void drop(uint64_t id);
  void dropBroken();
  // Counts again what the peer's input holds, and drops peers while a cap is passed.
  void accountInput(Connection& conn);
  void forgetInput(Connection& conn);
  // Tells the node's owner to drop the node's token once nothing leads to it (`holders`: the
  // node's use count, the caller's own copy included).
  void forgetIfUnreachable(const Node& node, long holders);
  Connection* find(uint64_t id);

  // NodeBridge: objects and registry nodes, for the connection `owner` whose manager request
  // is being answered.
  bool nodeFromObject(const flat_binder_object& object, uint64_t owner,
                      Registry::NodeKey* node) override;
  void writeNode(android::Parcel* reply, Registry::NodeKey node, uint64_t owner) override;
  void nodeUnnamed(Registry::NodeKey node) override;

  android::UniqueFd listener_;
  android::UniqueFd epoll_;
  android::socketproto::Acceptor acceptor_;
  int stopFd_;
  bool listening_ = false;
  Registry registry_;
  std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections_;
  std::unordered_map<uid_t, size_t> connectionsOfUid_;
  std::unordered_map<uint64_t, std::shared_ptr<Node>> liveNodes_;
  std::unordered_map<uint32_t, Pending> pending_;
  std::unordered_map<uid_t, size_t> pendingOfUid_;
  std::unordered_set<uint64_t> partial_;  // connections holding part of a frame
  std::vector<uint64_t> resumed_;         // paused connections whose replies have been read
  std::vector<uint64_t> brokenIds_;
  // The ways to reach the objects that writeNode puts in the manager reply being built; they
  // go out with that reply.
  std::vector<android::socketproto::DirectRef> replyRefs_;
  size_t totalUnsent_ = 0;
  std::unordered_map<uid_t, size_t> inputOfUid_;
  size_t input_ = 0;
  std::unique_ptr<uint8_t[]> readBuffer_;
  uint64_t nextConnectionId_ = 2;  // 0 is the listener and 1 the stop descriptor
  uint64_t nextNodeId_ = 1;
  uint32_t nextTxid_ = 1;
};

}  // namespace qorvel
