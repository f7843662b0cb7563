#include "platform/ProxyTable.h"

namespace android {

namespace {

// A reference to `proxy`, or null when its last one has gone.
sp<RemoteBinder> hold(RemoteBinder* proxy) {
  if (!proxy->attemptIncStrong()) return nullptr;
  sp<RemoteBinder> held(proxy);
  proxy->decStrong();  // the sp's own reference is the one kept
  return held;
}

}  // namespace

TransportHost::Arrived ProxyTable::get(ProxyOwner& owner, uint32_t handle) {
  if (RemoteBinder** found = proxies_.find(handle)) {
    if (sp<RemoteBinder> held = hold(*found)) return {std::move(held), false};
  }
  // (A proxy on its way out has given, or is about to give, its reference back: the new one
  // takes its own.)
  sp<RemoteBinder> made = sp<RemoteBinder>::make(owner, handle);
  proxies_.set(handle, made.get());
  return {std::move(made), true};
}

void ProxyTable::forget(uint32_t handle, const RemoteBinder* proxy) {
  RemoteBinder** found = proxies_.find(handle);
  if (found != nullptr && *found == proxy) proxies_.erase(handle);
}

sp<RemoteBinder> ProxyTable::find(uint32_t handle) {
  RemoteBinder** found = proxies_.find(handle);
  return found != nullptr ? hold(*found) : nullptr;
}

}  // namespace android
