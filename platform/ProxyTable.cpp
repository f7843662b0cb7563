#include "platform/ProxyTable.h"

namespace android {

TransportHost::Arrived ProxyTable::get(ProxyOwner& owner, uint32_t handle) {
  if (RemoteBinder** found = proxies_.find(handle)) return {sp<IBinder>(*found), false};
  sp<RemoteBinder> made = sp<RemoteBinder>::make(owner, handle);
  proxies_.set(handle, made.get());
  return {std::move(made), true};
}

void ProxyTable::forget(uint32_t handle) {
  proxies_.erase(handle);
}

}  // namespace android
