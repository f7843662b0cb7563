#include "platform/ProxyTable.h"

#include <algorithm>
#include <cassert>
#include <iterator>

namespace android {

std::vector<std::pair<uint32_t, RemoteBinder*>>::iterator ProxyTable::at(uint32_t handle) {
  return std::lower_bound(proxies_.begin(), proxies_.end(), handle,
                          [](const auto& entry, uint32_t h) { return entry.first < h; });
}

TransportHost::Arrived ProxyTable::get(ProxyOwner& owner, uint32_t handle) {
  auto found = at(handle);
  if (found != proxies_.end() && found->first == handle) return {sp<IBinder>(found->second), false};
  sp<RemoteBinder> made = sp<RemoteBinder>::make(owner, handle);
  found = proxies_.insert(found, {handle, made.get()});
  // Sorted and unique: the neighbours are below and above it.
  assert(found == proxies_.begin() || std::prev(found)->first < handle);
  assert(std::next(found) == proxies_.end() || std::next(found)->first > handle);
  return {std::move(made), true};
}

void ProxyTable::forget(uint32_t handle) {
  auto found = at(handle);
  if (found != proxies_.end() && found->first == handle) proxies_.erase(found);
}

}  // namespace android
