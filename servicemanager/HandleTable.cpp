#include "servicemanager/HandleTable.h"

#include <cassert>

namespace qorvel {

uint32_t HandleTable::acquire(SocketNode& node) {
  auto [known, added] = ofNode_.try_emplace(node.id, next_);
  if (added) {
    refs_.emplace(next_++, Ref{&node, 0});
    ++node.handles;
  }
  Ref& ref = refs_.at(known->second);
  assert(ref.node == &node);
  ++ref.count;
  return known->second;
}

SocketNode* HandleTable::find(uint32_t handle) const {
  auto found = refs_.find(handle);
  return found == refs_.end() ? nullptr : found->second.node;
}

SocketNode* HandleTable::release(uint32_t handle, uint32_t count) {
  auto found = refs_.find(handle);
  if (found == refs_.end()) return nullptr;  // nothing held: nothing to give back
  if (found->second.count > count) {
    found->second.count -= count;
    return nullptr;
  }
  SocketNode* node = found->second.node;
  ofNode_.erase(node->id);
  refs_.erase(found);
  assert(node->handles > 0);
  --node->handles;
  return node;
}

std::vector<SocketNode*> HandleTable::releaseAll() {
  std::vector<SocketNode*> nodes;
  nodes.reserve(refs_.size());
  for (auto& [handle, ref] : refs_) {
    assert(ref.node->handles > 0);
    --ref.node->handles;
    nodes.push_back(ref.node);
  }
  refs_.clear();
  ofNode_.clear();
  return nodes;
}

}  // namespace qorvel
