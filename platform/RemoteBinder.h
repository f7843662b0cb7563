// A proxy for an object in another process, named by a handle that the transport gave this
// process. The proxy owns one reference to the handle and gives it back when destroyed.
#pragma once

#include <cstdint>

#include "platform/IBinder.h"

namespace android {

class RemoteBinder : public IBinder {
 public:
  explicit RemoteBinder(uint32_t handle) : handle_(handle) {}
  ~RemoteBinder() override;

  uint32_t handle() const { return handle_; }
  status_t sendTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                           uint32_t flags = 0) override;
  RemoteBinder* remoteBinder() override { return this; }

 private:
  const uint32_t handle_;
};

}  // namespace android
