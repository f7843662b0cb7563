// The live proxies of a process, one per remote handle (a HandleMap: handles mostly arrive in
// ascending order, and a proxy made and dropped per call then costs no allocation of the table's).
// It holds no reference: a proxy removes itself, through its owner, when the last reference to it
// goes. Its owner locks it; a proxy whose last reference has gone, on another thread, but which
// has not removed itself yet, is never handed out again.
#pragma once

#include <cstdint>

#include "platform/HandleMap.h"
#include "platform/RemoteBinder.h"
#include "platform/Transport.h"

namespace android {

class ProxyTable {
 public:
  // The proxy for `handle`, made for `owner` when there is none; `isNew` tells which, so that
  // the transport keeps the reference that came with a new one and gives back the extra one
  // that came for a proxy the process already holds.
  TransportHost::Arrived get(ProxyOwner& owner, uint32_t handle);
  // The proxy for `handle` has gone: its entry goes, unless a new proxy has taken its place.
  void forget(uint32_t handle, const RemoteBinder* proxy);
  // The live proxy for `handle`, or null.
  sp<RemoteBinder> find(uint32_t handle);

 private:
  HandleMap<RemoteBinder*> proxies_;
};

}  // namespace android
