/*
 * Keeps registered names in an ordered map with each one's node, user and owner, and beside it an
 * index from node to names plus counts of names and units per owner and per user. add checks
 * permission and every limit before it changes anything; each change of an entry takes the old
 * entry's counts off and puts the new one's on through count, so those counts follow names_.
 */
#include "servicemanager/Registry.h"

#include "platform/ManagerProtocol.h"

namespace qorvel {

using namespace android;

status_t Registry::add(const std::u16string& name, NodeKey node, uid_t uid, uint64_t owner) {
  if (name.empty() || name.size() > managerproto::kMaxNameUnits) return BAD_VALUE;
  auto it = names_.find(name);
  // Root (uid 0) may take over any user's name; other users only their own.
  if (it != names_.end() && it->second.uid != uid && uid != 0) return PERMISSION_DENIED;
  // A name that moves within one owner and user does not count twice.
  const bool sameHolder = it != names_.end() && it->second.owner == owner && it->second.uid == uid;
  // A name re-added by the same owner and user is exempt from the quotas, since count takes it off
  // and puts it back, a net change of zero.
  if (!sameHolder) {
    auto held = [](const auto& table, const auto& key) {
      auto found = table.find(key);
      return found == table.end() ? size_t{0} : found->second;
    };
    if (held(namesOfOwner_, owner) >= kMaxNamesPerOwner) return NO_MEMORY;
    if (held(namesOfUid_, uid) >= kMaxNamesPerUid) return NO_MEMORY;
    if (held(unitsOfUid_, uid) + name.size() > kMaxUnitsPerUid) return NO_MEMORY;
  }
  // The overall limits bind only new names: replacing an entry changes neither names_.size() nor
  // units_.
  if (it == names_.end() && (names_.size() >= kMaxNames || units_ + name.size() > kMaxUnits)) {
    return NO_MEMORY;
  }
  if (it == names_.end()) {
    it = names_.emplace(name, Entry{node, uid, owner}).first;
    units_ += name.size();
    // The pointer is to the map's own key, which std::map keeps in place until that entry is
    // erased.
    namesOfNode_.emplace(node, &it->first);
  } else {
    Entry& entry = it->second;
    if (entry.node != node) {
      unlink(entry.node, &it->first);
      namesOfNode_.emplace(node, &it->first);
    }
    // The old holder's counts come off before the entry is overwritten; the new holder's go on
    // below.
    count(name, entry, -1);
    entry = Entry{node, uid, owner};
  }
  count(name, it->second, +1);
  return OK;
}

void Registry::unlink(NodeKey node, const std::u16string* name) {
  auto [first, last] = namesOfNode_.equal_range(node);
  // A node usually has few names, so a linear scan of its range finds the one to detach.
  for (auto it = first; it != last; ++it) {
    if (it->second == name) {
      namesOfNode_.erase(it);
      return;
    }
  }
}

void Registry::count(const std::u16string& name, const Entry& entry, int delta) {
  auto apply = [](auto& table, const auto& key, size_t amount, int sign) {
    // operator[] makes a zero entry for a new key; an entry reaching 0 is erased, so the tables
    // only list holders that still have names.
    size_t& held = table[key];
    held = sign > 0 ? held + amount : held - amount;
    if (held == 0) table.erase(key);
  };
  apply(namesOfOwner_, entry.owner, 1, delta);
  apply(namesOfUid_, entry.uid, 1, delta);
  apply(unitsOfUid_, entry.uid, name.size(), delta);
}

std::optional<Registry::NodeKey> Registry::find(const std::u16string& name) const {
  auto it = names_.find(name);
  if (it == names_.end()) return std::nullopt;
  return it->second.node;
}

void Registry::removeNode(NodeKey node) {
  auto [first, last] = namesOfNode_.equal_range(node);
  for (auto it = first; it != last; ++it) {
    // Each pointer here is a live key of names_, so find cannot miss.
    auto entry = names_.find(*it->second);
    count(entry->first, entry->second, -1);
    units_ -= entry->first.size();
    names_.erase(entry);
  }
  // The index entries go only after the loop, which walks them; a node without names erases
  // nothing.
  namesOfNode_.erase(first, last);
}

std::vector<Registry::Listed> Registry::page(const std::u16string* after, size_t limit,
                                             bool* more) const {
  // upper_bound leaves out `after` itself, while pageFrom's lower_bound keeps `first`.
  return pageAt(after == nullptr ? names_.begin() : names_.upper_bound(*after), limit, more);
}

std::vector<Registry::Listed> Registry::pageFrom(const std::u16string& first, size_t limit,
                                                 bool* more) const {
  return pageAt(names_.lower_bound(first), limit, more);
}

std::vector<Registry::Listed> Registry::pageAt(std::map<std::u16string, Entry>::const_iterator it,
                                               size_t limit, bool* more) const {
  std::vector<Listed> out;
  for (; it != names_.end() && out.size() < limit; ++it)
    out.emplace_back(&it->first, it->second.node);
  *more = it != names_.end();
  return out;
}

}  // namespace qorvel
