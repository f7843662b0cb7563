// The table of registered names. A name maps to a node: the daemon's key for one service
// object, whatever the transport. Names are kept in ascending order of UTF-16 units.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/Errors.h"
#include "platform/ManagerProtocol.h"

namespace qorvel {

class Registry {
 public:
  using NodeKey = uint64_t;

  // No one peer (a connection, or a process on the driver) and no one user may hold more names
  // than these, so that no local user can grow the manager without bound.
  static constexpr size_t kMaxNamesPerOwner = 20000;
  static constexpr size_t kMaxNamesPerUid = 50000;
  static constexpr size_t kMaxUnitsPerUid = size_t{2} << 20;
  // All users' names together stay within what a client takes of a listing, so that a listing
  // the manager serves is never one a client refuses.
  static constexpr size_t kMaxNames = android::managerproto::kMaxListingNames - 1;
  static constexpr size_t kMaxUnits = android::managerproto::kMaxListingUnits;

  // Registers `name` for `node`, served by `owner`, on behalf of `uid`. BAD_VALUE for an empty
  // or too long name; PERMISSION_DENIED when another user's service holds the name and `uid` is
  // not root; NO_MEMORY when `owner` or `uid` already holds its limit of names or of their
  // units, or all names together would pass theirs.
  Registry() { namesOfNode_.max_load_factor(2); }
  android::status_t add(const std::u16string& name, NodeKey node, uid_t uid, uint64_t owner = 0);
  std::optional<NodeKey> find(const std::u16string& name) const;
  // The node has died: its names are free again.
  void removeNode(NodeKey node);
  // Whether any name maps to `node`.
  bool hasNode(NodeKey node) const { return namesOfNode_.find(node) != namesOfNode_.end(); }

  // A name of a page, with its node.
  using Listed = std::pair<const std::u16string*, NodeKey>;
  // Up to `limit` names that sort after `after` (all names when `after` is null), in order;
  // `more` tells whether names remain beyond them.
  std::vector<Listed> page(const std::u16string* after, size_t limit, bool* more) const;
  // The same from `first` on, `first` included.
  std::vector<Listed> pageFrom(const std::u16string& first, size_t limit, bool* more) const;
  size_t size() const { return names_.size(); }

 private:
  struct Entry {
    NodeKey node;
    uid_t uid;
    uint64_t owner;
  };
  void count(const std::u16string& name, const Entry& entry, int delta);
  std::vector<Listed> pageAt(std::map<std::u16string, Entry>::const_iterator it, size_t limit,
                             bool* more) const;

  // Detaches `name` (a key of names_) from `node`.
  void unlink(NodeKey node, const std::u16string* name);

  std::map<std::u16string, Entry> names_;
  // The names of each node, as names_'s own keys (a node has one name mostly: an entry of a
  // hash set per node, and a copy of each name, cost as much again as the name itself).
  std::unordered_multimap<NodeKey, const std::u16string*> namesOfNode_;
  std::unordered_map<uint64_t, size_t> namesOfOwner_;
  std::unordered_map<uid_t, size_t> namesOfUid_;
  std::unordered_map<uid_t, size_t> unitsOfUid_;
  size_t units_ = 0;  // of all names
};

}  // namespace qorvel
