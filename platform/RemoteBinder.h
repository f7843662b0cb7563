// A proxy for an object in another process, named by a handle that the transport gave this
// process. Only ProcessState makes proxies, one per handle; a proxy owns one reference to its
// handle and gives it back when destroyed.
#pragma once

#include <cstdint>

#include "platform/IBinder.h"

namespace android {

class ProcessState;

class RemoteBinder : public IBinder {
 public:
  RemoteBinder(ProcessState& process, uint32_t handle) : process_(process), handle_(handle) {}
  ~RemoteBinder() override;

  uint32_t handle() const { return handle_; }
  status_t sendTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                           uint32_t flags = 0) override;
  RemoteBinder* remoteBinder() override { return this; }

 private:
  ProcessState& process_;
  const uint32_t handle_;
};

}  // namespace android
