// A peer's handles to other processes' objects, as the daemon keeps them on the socket: each
// handle counts the references the peer's proxies hold, and the peer gives them back with
// release frames. Handle numbers start at 1 (0 is the manager) and are never reused while the
// peer is connected, so a late release cannot hit another object.
//
// A handle raises its node's `handles` count while it exists; the node stays in the NodeTable
// for as long, so the pointers kept here stay valid. The owner gives every handle back
// (releaseAll) before the table goes.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "platform/HandleMap.h"
#include "servicemanager/NodeTable.h"

namespace qorvel {

class HandleTable {
 public:
  HandleTable() = default;
  HandleTable(const HandleTable&) = delete;
  HandleTable& operator=(const HandleTable&) = delete;

  // The peer's handle to `node`, made when it has none, with one more reference counted.
  uint32_t acquire(SocketNode& node);
  // The node behind `handle`, or null when the peer holds no such handle.
  SocketNode* find(uint32_t handle) const;
  // Gives back `count` references; when none is left, the handle goes and its node, which no
  // longer counts it, is returned (otherwise null).
  SocketNode* release(uint32_t handle, uint32_t count);
  // Gives back every handle, as when the peer goes: the nodes they led to.
  std::vector<SocketNode*> releaseAll();

 private:
  struct Ref {
    SocketNode* node;
    uint32_t count;
  };
  android::HandleMap<Ref> refs_;  // handles only grow: each new one goes at the end
  std::unordered_map<uint64_t, uint32_t> ofNode_;
  uint32_t next_ = 1;
};

}  // namespace qorvel
