// The service manager on a Unix stream socket. One thread, one epoll loop: it answers the
// transactions sent to handle 0 itself and carries every other transaction to the process that
// serves the object and the answer back, so that no peer can stall it. A peer that breaks the
// protocol or vanishes is dropped alone: its pending callers get DEAD_OBJECT, its services leave
// the registry.
//
// Every peer is shared by all users of the machine, so no peer may grow the daemon without
// bound or make it drop another peer. Its connections are a StreamServer's, held to kLimits;
// beyond those, what a peer asks for is charged to that peer:
//   - a call to a service that has kMaxQueuedToService bytes waiting for it, or made while all
//     peers together have kMaxQueuedTotal bytes waiting, is refused with WOULD_BLOCK; so is a
//     call from a user with Relay::kMaxPendingPerUid calls not yet answered;
//   - names are limited per peer and per user by the Registry, objects per peer by
//     kMaxOwnedObjects;
//   - a service's answer, while it arrives, is charged to the caller it goes to; one for a
//     caller that has gone is read and dropped, never kept.
// A service is never dropped, nor held back, for what its callers send it or are sent.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/Parcel.h"
#include "platform/UniqueFd.h"
#include "platform/socket/Frames.h"
#include "platform/socket/StreamServer.h"
#include "servicemanager/HandleTable.h"
#include "servicemanager/ManagerService.h"
#include "servicemanager/Registry.h"
#include "servicemanager/Relay.h"
#include "servicemanager/SocketNodes.h"

namespace qorvel {

class SocketBroker : private NodeBridge, private android::socketproto::StreamServer::Handler {
 public:
  // A peer's connection is a whole process of the machine that uses binder, for that process's
  // life: a user may hold more of them than of a serving process's direct connections, and
  // they are never closed for being idle.
  static constexpr android::socketproto::ServerLimits kLimits{
      .connectionsPerUid = 256,
      .connections = SIZE_MAX,  // as many as the descriptor limit allows
      .unreadReplies = 256 * 1024,
      .heldPerUid = 8 * 1024 * 1024,
      .held = 32 * 1024 * 1024,
      .partialFrame = std::chrono::seconds(10),
      .idle = std::nullopt,
  };
  static constexpr size_t kMaxQueuedToService = 4 * 1024 * 1024;
  static constexpr size_t kMaxQueuedTotal = 64 * 1024 * 1024;
  static constexpr size_t kMaxOwnedObjects = 1 << 20;

  // `listener` is a bound, listening socket; the loop ends when `stopFd` becomes readable.
  SocketBroker(android::UniqueFd listener, int stopFd);
  // Serves until stopped. false if the loop itself failed.
  bool run();

 private:
  struct Peer : android::socketproto::StreamServer::Connection {
    // As a client: handles to other processes' objects, and the transaction it waits on.
    HandleTable handles;
    std::optional<uint32_t> outstanding;
    // As a service: where callers reach it directly (empty: only through the daemon), its
    // objects by cookie, and the transactions it has yet to answer.
    std::vector<uint8_t> endpoint;
    bool listened = false;  // it sent its one listen frame
    std::unordered_map<uint64_t, std::shared_ptr<SocketNode>> owned;
    std::unordered_set<uint32_t> owed;
  };

  // StreamServer::Handler: the connections' frames, and their end.
  std::unique_ptr<android::socketproto::StreamServer::Connection> accepted() override;
  bool frame(android::socketproto::StreamServer::Connection& conn, uint32_t type,
             std::span<const uint8_t> payload) override;
  void closed(android::socketproto::StreamServer::Connection& conn) override;
  uint64_t payer(android::socketproto::StreamServer::Connection& conn, uint32_t type,
                 std::span<const uint8_t> begun) override;
  bool evictable(const android::socketproto::StreamServer::Connection& conn) override;

  bool handleTransaction(Peer& peer, std::span<const uint8_t> payload);
  bool handleServeReply(Peer& peer, std::span<const uint8_t> payload);
  bool handleRelease(Peer& peer, std::span<const uint8_t> payload);
  bool handleListen(Peer& peer, std::span<const uint8_t> payload);
  void sendReply(Peer& peer, android::status_t status);
  // Tells the node's owner to drop the node's token once no name and no handle leads to it.
  void forgetIfUnreachable(const SocketNode& node);
  Peer* find(uint64_t id);

  // NodeBridge: objects and registry nodes, for the peer whose manager request is being
  // answered (`asking_`, which may be marked for closing meanwhile).
  bool nodeFromObject(const flat_binder_object& object, uint64_t owner,
                      Registry::NodeKey* node) override;
  void writeNode(android::Parcel* reply, Registry::NodeKey node, uint64_t owner) override;
  void nodeUnnamed(Registry::NodeKey node) override;

  android::socketproto::StreamServer server_;
  android::UniqueFd listener_;
  int stopFd_;
  Registry registry_;
  SocketNodes nodes_;
  Relay relay_;
  // The ways to reach the objects that writeNode puts in the manager reply being built; they
  // go out with that reply.
  std::vector<android::socketproto::DirectRef> replyRefs_;
  Peer* asking_ = nullptr;
};

}  // namespace qorvel
