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

#include "platform/Parcel.h"
#include "platform/UniqueFd.h"
#include "platform/socket/Frames.h"
#include "platform/socket/StreamServer.h"
#include "servicemanager/ManagerRequests.h"
#include "servicemanager/NodeTable.h"
#include "servicemanager/Peer.h"
#include "servicemanager/Registry.h"
#include "servicemanager/Relay.h"

namespace qorvel {

class SocketBroker : private android::socketproto::StreamServer::Handler {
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

  bool handleTransaction(Peer& peer, std::span<const uint8_t> payload);
  bool handleRelease(Peer& peer, std::span<const uint8_t> payload);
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
};

}  // namespace qorvel
