// The service objects the daemon knows on the socket, shared between the process that serves
// each and every peer holding a handle to it. A node outlives its serving process for as long
// as handles lead to it: it is then dead (`owner` 0), and calls to it get DEAD_OBJECT.
//
// What leads to a node is counted on the node itself: whether a name maps to it (`named`), how
// many peers hold a handle to it (`handles`, kept by HandleTable), and how many parcels in the
// daemon's keeping carry it (`held`: an object on its way from one process to another). The table
// owns the nodes and keeps one only while something leads to it; the last to go removes it, and its
// token is then revoked. Nothing else holds a node beyond that: a pointer to a node stays valid
// exactly while it is reachable, so whatever may outlive that (an owner's list of its
// objects) holds node ids and looks them up.
#pragma once

#include <cassert>
#include <cstdint>
#include <optional>
#include <unordered_map>

namespace qorvel {

struct SocketNode {
  uint64_t id;
  uint64_t owner;  // the serving connection; 0 once it has gone
  uint64_t cookie;
  uint64_t token;        // what a direct caller must quote, as the owner gave it
  uint32_t handles = 0;  // the peers that hold a handle to it
  // Parcels the daemon keeps that carry it, and whether a name maps to it (it can still be
  // looked up): a bit of the same word, which keeps a node, and its entry, a size smaller.
  uint32_t held : 31 = 0;
  uint32_t named : 1 = 1;
  bool alive() const { return owner != 0; }
  bool reachable() const { return named || handles != 0 || held != 0; }
};
// A node is a table entry of every name: 64 bytes of the heap with the table's links.
static_assert(sizeof(SocketNode) == 40);

class NodeTable {
 public:
  // Two nodes a bucket, as the daemon's other tables of names have: their bucket arrays are
  // half those of the default.
  NodeTable() { nodes_.max_load_factor(2); }
  // A new node, about to be named, or (`named` false) to be held by a parcel on its way.
  SocketNode& add(uint64_t owner, uint64_t cookie, uint64_t token, bool named = true) {
    const uint64_t id = nextId_++;
    SocketNode& node = nodes_.emplace(id, SocketNode{id, owner, cookie, token}).first->second;
    node.named = named;
    return node;
  }
  // The node `id` while anything leads to it; null once it has gone.
  SocketNode* find(uint64_t id) {
    auto found = nodes_.find(id);
    return found == nodes_.end() ? nullptr : &found->second;
  }
  // The node `id` while a name leads to it; null otherwise.
  SocketNode* findNamed(uint64_t id) {
    auto found = nodes_.find(id);
    return found == nodes_.end() || !found->second.named ? nullptr : &found->second;
  }
  // After a name or a handle stopped leading to `node`: when nothing leads to it any more, it
  // leaves the table and is returned, for its token to be revoked.
  std::optional<SocketNode> removeIfUnreachable(const SocketNode& node) {
    if (node.reachable()) return std::nullopt;
    auto found = nodes_.find(node.id);
    assert(found != nodes_.end() && &found->second == &node);
    SocketNode gone = found->second;
    nodes_.erase(found);
    return gone;
  }
  size_t size() const { return nodes_.size(); }

 private:
  std::unordered_map<uint64_t, SocketNode> nodes_;
  uint64_t nextId_ = 1;
};

}  // namespace qorvel
