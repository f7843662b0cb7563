// Who is to be told of which object's death on the socket. A peer watches an object by a handle
// it holds, at most once per handle, so a peer can never hold more watches than handles; a watch
// lasts until the object dies (its watchers are then told, once), the peer takes it back,
// releases the handle, or goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace qorvel {

class DeathWatch {
 public:
  struct Watcher {
    uint64_t peer;
    uint32_t handle;  // the peer's, which its notice names
  };

  // `peer` watches `node` by its `handle`. A second watch by the same handle is the first.
  void watch(uint64_t peer, uint32_t handle, uint64_t node);
  // The watch of `peer` by `handle` goes, when there is one.
  void unwatch(uint64_t peer, uint32_t handle);
  // `peer` has gone: its watches go.
  void peerGone(uint64_t peer);
  // `node` has died: the watchers to tell, whose watches go.
  std::vector<Watcher> died(uint64_t node);
  // The watches kept, in all.
  size_t size() const { return size_; }

 private:
  void erase(uint64_t node, const Watcher& watcher);

  std::unordered_map<uint64_t, std::vector<Watcher>> ofNode_;
  std::unordered_map<uint64_t, std::unordered_map<uint32_t, uint64_t>> ofPeer_;  // handle: node
  size_t size_ = 0;
};

}  // namespace qorvel
