/*
 * Numbers one peer's handles to nodes, kept both ways: refs_ gives a handle's node and reference
 * count, ofNode_ a node id's handle, so a peer has one handle per node. Each method keeps the
 * node's handles count in step, once per handle and not per reference.
 */
#include "servicemanager/HandleTable.h"

#include <cassert>

namespace qorvel {

uint32_t HandleTable::acquire(SocketNode& node) {
  // try_emplace reads next_ before the increment below, so a new node gets that number and a known
  // node keeps its handle with next_ untouched.
  auto [known, added] = ofNode_.try_emplace(node.id, next_);
  Ref* ref = added ? &refs_.set(next_++, Ref{&node, 0}) : refs_.find(known->second);
  if (added) ++node.handles;
  assert(ref != nullptr && ref->node == &node);
  ++ref->count;
  return known->second;
}

SocketNode* HandleTable::find(uint32_t handle) const {
  const Ref* ref = refs_.find(handle);
  return ref == nullptr ? nullptr : ref->node;
}

SocketNode* HandleTable::release(uint32_t handle, uint32_t count) {
  Ref* ref = refs_.find(handle);
  if (ref == nullptr) return nullptr;  // nothing held: nothing to give back
  // Releasing at least as many references as are held, say 3 of 2, drops the handle whole.
  if (ref->count > count) {
    ref->count -= count;
    return nullptr;
  }
  SocketNode* node = ref->node;
  ofNode_.erase(node->id);
  refs_.erase(handle);
  assert(node->handles > 0);
  --node->handles;
  return node;
}

std::vector<SocketNode*> HandleTable::releaseAll() {
  // next_ is not reset, so the numbers of these handles are not given out again.
  std::vector<SocketNode*> nodes;
  nodes.reserve(refs_.size());
  refs_.forEach([&nodes](uint32_t, Ref& ref) {
    assert(ref.node->handles > 0);
    --ref.node->handles;
    nodes.push_back(ref.node);
  });
  refs_.clear();
  ofNode_.clear();
  return nodes;
}

}  // namespace qorvel
