// The service objects the daemon knows on the socket, shared between the process that serves
// each and every peer holding a handle to it. A node outlives its serving process for as long
// as handles lead to it: it is then dead (`owner` 0), and calls to it get DEAD_OBJECT.
//
// What leads to a node is counted exactly: its names (it is in SocketNodes while it has any)
// and the peers' handles to it (`handles`, kept by HandleTable). Once neither is left, its
// token is revoked.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>

namespace qorvel {

struct SocketNode {
  uint64_t id;
  uint64_t owner;  // the serving connection; 0 once it has gone
  uint64_t cookie;
  uint64_t token;        // what a direct caller must quote, as the owner gave it
  uint32_t handles = 0;  // the peers that hold a handle to it
  bool alive() const { return owner != 0; }
};

// The nodes that names may still map to, by id. Handles keep their own share of a node, so a
// node left out of this table lives on only for them.
class SocketNodes {
 public:
  std::shared_ptr<SocketNode> add(uint64_t owner, uint64_t cookie, uint64_t token) {
    auto node = std::make_shared<SocketNode>(SocketNode{nextId_++, owner, cookie, token});
    live_.emplace(node->id, node);
    return node;
  }
  // The node `id`, or null when no name can lead to it any more.
  const std::shared_ptr<SocketNode>* find(uint64_t id) const {
    auto found = live_.find(id);
    return found == live_.end() ? nullptr : &found->second;
  }
  void erase(uint64_t id) { live_.erase(id); }

 private:
  std::unordered_map<uint64_t, std::shared_ptr<SocketNode>> live_;
  uint64_t nextId_ = 1;
};

}  // namespace qorvel
