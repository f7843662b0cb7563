// A process connected to the service manager daemon on the socket, in every role it may play:
// a client holding handles to other processes' objects, a caller waiting on one transaction,
// and a service owning objects that names lead to.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/socket/StreamServer.h"
#include "servicemanager/HandleTable.h"
#include "servicemanager/NodeTable.h"

namespace qorvel {

struct Peer : android::socketproto::StreamServer::Connection {
  // As a client: handles to other processes' objects, and the transaction it waits on.
  HandleTable handles;
  std::optional<uint32_t> outstanding;
  // As a service: where callers reach it directly (empty: only through the daemon), and its
  // named objects by cookie, as node ids (a node may go while its owner still lists it: the id
  // then finds nothing). The calls it owes are the Relay's to know.
  std::vector<uint8_t> endpoint;
  bool listened = false;  // it sent its one listen frame
  std::unordered_map<uint64_t, uint64_t> owned;
};

}  // namespace qorvel
