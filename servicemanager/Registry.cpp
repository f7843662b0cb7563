#include "servicemanager/Registry.h"

#include "platform/ManagerProtocol.h"

namespace qorvel {

using namespace android;

status_t Registry::add(const std::u16string& name, NodeKey node, uid_t uid) {
  if (name.empty() || name.size() > managerproto::kMaxNameUnits) return BAD_VALUE;
  auto [it, inserted] = names_.try_emplace(name, Entry{node, uid});
  if (!inserted) {
    Entry& held = it->second;
    if (held.uid != uid && uid != 0) return PERMISSION_DENIED;
    if (held.node != node) {
      auto names = namesOfNode_.find(held.node);
      names->second.erase(name);
      if (names->second.empty()) namesOfNode_.erase(names);
    }
    held = Entry{node, uid};
  }
  namesOfNode_[node].insert(name);
  return OK;
}

std::optional<Registry::NodeKey> Registry::find(const std::u16string& name) const {
  auto it = names_.find(name);
  if (it == names_.end()) return std::nullopt;
  return it->second.node;
}

void Registry::removeNode(NodeKey node) {
  auto names = namesOfNode_.find(node);
  if (names == namesOfNode_.end()) return;
  for (const std::u16string& name : names->second) names_.erase(name);
  namesOfNode_.erase(names);
}

std::vector<const std::u16string*> Registry::page(const std::u16string* after, size_t limit,
                                                  bool* more) const {
  std::vector<const std::u16string*> out;
  auto it = after == nullptr ? names_.begin() : names_.upper_bound(*after);
  for (; it != names_.end() && out.size() < limit; ++it) out.push_back(&it->first);
  *more = it != names_.end();
  return out;
}

}  // namespace qorvel
