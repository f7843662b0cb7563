// The service manager on a Unix stream socket. One thread, one epoll loop: it answers the
// transactions sent to handle 0 itself and carries every other transaction to the process that
// serves the object and the answer back, so that no peer can stall it. A peer that breaks the
// protocol or vanishes is dropped alone: its pending callers get DEAD_OBJECT, its services leave
// the registry.
//
// Every peer is shared by all users of the machine, so no peer may grow the daemon without
// bound or make it drop another peer. Its connections are a StreamServer's, held to kLimits;
// beyond those, what a peer asks for is charged to that peer: calls by the Relay, names per
// peer and per user by the Registry, objects per peer by kMaxOwnedObjects.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/Parcel.h"
#include "platform/UniqueFd.h"
#include "platform/socket/Frames.h"
#include "platform/socket/StreamServer.h"
#include "servicemanager/DeathWatch.h"
#include "servicemanager/ManagerRequests.h"
#include "servicemanager/NodeTable.h"
#include "servicemanager/Peer.h"
#include "servicemanager/Registry.h"
#include "servicemanager/Relay.h"

namespace qorvel {

class SocketBroker : private android::socketproto::StreamServer::Handler, private Carrier {
 public:
  // A peer's connection is a whole process of the machine that uses binder, for that process's
  // life: a user may hold more of them than of a serving process's direct connections, and
  // they are never closed for being idle.
  static constexpr android::socketproto::ServerLimits kLimits{
      .connectionsPerUid = 256,
      .connections = SIZE_MAX,  // as many as the descriptor limit allows
      .idle = std::nullopt,
  };
  static constexpr size_t kMaxOwnedObjects = 1 << 20;
  // A peer that goes with this many names or more has the freed heap given back to the system.
  static constexpr size_t kTrimAfterNames = 1024;

  // `listener` is a bound, listening socket; the loop ends when `stopFd` becomes readable. With
  // a `closeLog`, each connection closed is a line there, with why.
  SocketBroker(android::UniqueFd listener, int stopFd, std::FILE* closeLog = nullptr);
  // Serves until stopped. false if the loop itself failed.
  bool run();

 private:
  class Bridge;

  // StreamServer::Handler: the connections' frames, and their end.
  std::unique_ptr<android::socketproto::StreamServer::Connection> accepted() override;
  bool frame(android::socketproto::StreamServer::Connection& conn, uint32_t type,
             std::span<const uint8_t> payload) override;
  void closed(android::socketproto::StreamServer::Connection& conn) override;
  android::socketproto::StreamServer::FramePayer payer(
      android::socketproto::StreamServer::Connection& conn, uint32_t type,
      std::span<const uint8_t> begun) override;
  bool evictable(const android::socketproto::StreamServer::Connection& conn) override;

  // Carrier: the objects of the parcels handed on.
  bool hold(Peer& sender, std::span<const uint8_t> data, std::span<const binder_size_t> offsets,
            std::vector<uint64_t>* held) override;
  void deliver(Peer& receiver, std::span<uint8_t> data, std::span<const binder_size_t> offsets,
               const std::vector<uint64_t>& held,
               std::vector<android::socketproto::DirectRef>* refs) override;
  void letGo(const std::vector<uint64_t>& held) override;
  // The node of `owner`'s own object, named by `object` (its cookie, and in its binder field the
  // token made for it), made when it has none. Null when the owner has kMaxOwnedObjects.
  SocketNode* ownNode(Peer& owner, const flat_binder_object& object, bool named);
  // Writes `node` into `object` as `receiver` is to see it: its own object as itself, another's
  // as a handle it now holds, with the way to call it directly in `refs` when there is one.
  void writeFor(Peer& receiver, SocketNode& node, flat_binder_object* object,
                std::vector<android::socketproto::DirectRef>* refs);

  bool handleTransaction(Peer& peer, std::span<const uint8_t> payload);
  // The transport's own requests to handle 0 (kStashReply, kClaimReply): the status, and the
  // reply in `reply` with the way to call its handles in `refs`.
  android::status_t stashReply(Peer& service, const android::Parcel& request,
                               android::Parcel* reply);
  android::status_t claimReply(Peer& caller, const android::Parcel& request, android::Parcel* reply,
                               std::vector<android::socketproto::DirectRef>* refs);
  // Drops the reply kept under `key`, with what it holds.
  void dropStash(uint64_t key);
  bool handleRelease(Peer& peer, std::span<const uint8_t> payload);
  // kWatchDeath: OK, DEAD_OBJECT when the handle's object has died already, BAD_VALUE when the
  // peer holds no such handle.
  android::status_t watchDeath(Peer& peer, const android::Parcel& request);
  bool handleUnwatch(Peer& peer, std::span<const uint8_t> payload);
  bool handleListen(Peer& peer, std::span<const uint8_t> payload);
  // A name or a handle has stopped leading to `node`: when nothing does any more, it goes, and
  // its owner is told to drop its token.
  void dropIfUnreachable(SocketNode& node);
  // `node` is no longer named: it cannot be looked up, and its owner no longer counts it.
  void unname(SocketNode& node);
  Peer* find(uint64_t id);

  // Declared before the server: the nodes outlive every connection's handles to them.
  NodeTable nodes_;
  android::socketproto::StreamServer server_;
  android::UniqueFd listener_;
  int stopFd_;
  std::FILE* closeLog_;
  Registry registry_;
  Relay relay_;
  DeathWatch watches_;
  // The replies that services answered direct calls with and hand on through the daemon, until
  // their callers claim them: each for the process (pid and uid) that made the call.
  struct Stash {
    uint64_t service;
    pid_t pid;
    uid_t uid;
    std::vector<uint8_t> data;
    std::vector<binder_size_t> offsets;
    std::vector<uint64_t> held;
  };
  std::unordered_map<uint64_t, Stash> stashes_;
  uint64_t nextStash_ = 1;
};

}  // namespace qorvel
