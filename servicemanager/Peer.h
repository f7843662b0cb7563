// A process connected to the service manager daemon on the socket, in every role it may play:
// a client holding handles to other processes' objects, a caller waiting on one transaction,
// and a service owning objects that names lead to.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/socket/StreamServer.h"
#include "servicemanager/HandleTable.h"
#include "servicemanager/NodeTable.h"

namespace qorvel {

struct Peer : android::socketproto::StreamServer::Connection {
  Peer() { owned.max_load_factor(2); }

  // The calls a peer may wait on at once, each made inside a call it serves (kMaxNestedCalls,
  // beyond which a transaction is answered FAILED_TRANSACTION).
  static constexpr size_t kMaxNestedCalls = 32;
  // A transaction it waits on: the daemon's id for it, and the peer's own (0: a peer that makes
  // one at a time).
  struct Waiting {
    uint32_t txid;
    uint32_t call;
  };

  // As a client: handles to other processes' objects, and the transactions it waits on, the
  // innermost last.
  HandleTable handles;
  std::vector<Waiting> calls;
  // The call id of the transaction `txid` it waits on, which stops waiting; nothing when it
  // waits on no such transaction.
  std::optional<uint32_t> endCall(uint32_t txid) {
    for (auto it = calls.begin(); it != calls.end(); ++it) {
      if (it->txid != txid) continue;
      const uint32_t call = it->call;
      calls.erase(it);
      return call;
    }
    return std::nullopt;
  }
  // As a service: where callers reach it directly (empty: only through the daemon), and its
  // objects that anything leads to, by cookie, as node ids (a node may go while its owner still
  // lists it: the id then finds nothing). The calls it owes are the Relay's to know.
  std::vector<uint8_t> endpoint;
  bool listened = false;  // it sent its one listen frame
  std::unordered_map<uint64_t, uint64_t> owned;
  // The replies with objects it answered direct calls with, by key, the oldest first, until
  // their callers claim them (at most kMaxStashed: the oldest goes first).
  static constexpr size_t kMaxStashed = 64;
  std::deque<uint64_t> stashed;
};

}  // namespace qorvel
