// The process-wide binder state: the transport, the proxies for remote handles, and the local
// objects this process has handed out.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "platform/IBinder.h"
#include "platform/Transport.h"

namespace android {

class ProcessState {
 public:
  // The state, opened on first use: over the kernel binder driver when a context manager
  // answers there, else over the service manager daemon's socket. Null when no service manager
  // can be reached either way.
  static ProcessState* self();

  Transport& transport() { return *transport_; }

  // The proxy for a handle that arrived in a parcel: one proxy per handle.
  sp<IBinder> proxyForArrivedHandle(uint32_t handle);
  sp<IBinder> contextManager();
  void forgetProxy(uint32_t handle);

  // Local objects are named on the wire by a cookie; a published object stays alive for the
  // life of the process, since the other side may name it at any time.
  uint64_t publish(const sp<LocalBinder>& object);
  sp<LocalBinder> lookUpLocal(uint64_t cookie) const;

  // Runs an incoming transaction against the object named by `cookie`.
  status_t dispatch(uint64_t cookie, uint32_t code, const Parcel& data, Parcel* reply,
                    uint32_t flags, const CallerIdentity& caller);

 private:
  explicit ProcessState(std::unique_ptr<Transport> transport);

  std::unique_ptr<Transport> transport_;
  std::map<uint32_t, RemoteBinder*> proxies_;  // proxies remove themselves when destroyed
  std::map<uint64_t, sp<LocalBinder>> locals_;
};

}  // namespace android
