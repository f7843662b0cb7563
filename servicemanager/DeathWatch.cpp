/*
 * Keeps every watch in two mirrored maps, per node the watchers to tell and per peer each handle's
 * node, so that both a death and a departing peer find their watches without a scan; size_ counts
 * the watches.
 */
#include "servicemanager/DeathWatch.h"

#include <algorithm>

namespace qorvel {

void DeathWatch::watch(uint64_t peer, uint32_t handle, uint64_t node) {
  // A handle already watched fails the emplace, so a repeat adds no watcher and no count.
  if (!ofPeer_[peer].emplace(handle, node).second) return;
  ofNode_[node].push_back(Watcher{peer, handle});
  ++size_;
}

void DeathWatch::unwatch(uint64_t peer, uint32_t handle) {
  auto handles = ofPeer_.find(peer);
  if (handles == ofPeer_.end()) return;
  auto watched = handles->second.find(handle);
  if (watched == handles->second.end()) return;
  // Runs before the handle entry goes, since it reads that entry's node.
  erase(watched->second, Watcher{peer, handle});
  handles->second.erase(watched);
  if (handles->second.empty()) ofPeer_.erase(handles);
}

void DeathWatch::peerGone(uint64_t peer) {
  auto handles = ofPeer_.find(peer);
  if (handles == ofPeer_.end()) return;
  for (const auto& [handle, node] : handles->second) erase(node, Watcher{peer, handle});
  ofPeer_.erase(handles);
}

std::vector<DeathWatch::Watcher> DeathWatch::died(uint64_t node) {
  auto watchers = ofNode_.find(node);
  if (watchers == ofNode_.end()) return {};
  std::vector<Watcher> told = std::move(watchers->second);
  ofNode_.erase(watchers);
  // Each told watcher's handle entry was made by watch alongside it, so its peer's map is found
  // here.
  for (const Watcher& watcher : told) {
    auto handles = ofPeer_.find(watcher.peer);
    handles->second.erase(watcher.handle);
    if (handles->second.empty()) ofPeer_.erase(handles);
  }
  size_ -= told.size();
  return told;
}

void DeathWatch::erase(uint64_t node, const Watcher& watcher) {
  auto watchers = ofNode_.find(node);
  std::vector<Watcher>& list = watchers->second;
  list.erase(std::find_if(list.begin(), list.end(), [&watcher](const Watcher& w) {
    return w.peer == watcher.peer && w.handle == watcher.handle;
  }));
  if (list.empty()) ofNode_.erase(watchers);
  --size_;
}

}  // namespace qorvel
