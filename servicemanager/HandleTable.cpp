#include "servicemanager/HandleTable.h"

namespace qorvel {

uint32_t HandleTable::acquire(const std::shared_ptr<SocketNode>& node) {
  auto [known, added] = ofNode_.try_emplace(node->id, next_);
  if (added) {
    refs_.emplace(next_++, Ref{node, 0});
    ++node->handles;
  }
  ++refs_.at(known->second).count;
  return known->second;
}

const SocketNode* HandleTable::find(uint32_t handle) const {
  auto found = refs_.find(handle);
  return found == refs_.end() ? nullptr : found->second.node.get();
}

std::shared_ptr<SocketNode> HandleTable::release(uint32_t handle, uint32_t count) {
  auto found = refs_.find(handle);
  if (found == refs_.end()) return nullptr;  // nothing held: nothing to give back
  if (found->second.count > count) {
    found->second.count -= count;
    return nullptr;
  }
  std::shared_ptr<SocketNode> node = std::move(found->second.node);
  ofNode_.erase(node->id);
  refs_.erase(found);
  --node->handles;
  return node;
}

std::vector<std::shared_ptr<SocketNode>> HandleTable::releaseAll() {
  std::vector<std::shared_ptr<SocketNode>> nodes;
  nodes.reserve(refs_.size());
  for (auto& [handle, ref] : refs_) {
    --ref.node->handles;
    nodes.push_back(std::move(ref.node));
  }
  refs_.clear();
  ofNode_.clear();
  return nodes;
}

}  // namespace qorvel
