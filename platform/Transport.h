// The channel between this process and the binder world: the kernel driver or the service
// manager daemon's socket. ProcessState owns exactly one.
#pragma once

#include <cstdint>

#include "platform/Errors.h"

namespace android {

class Parcel;

class Transport {
 public:
  virtual ~Transport() = default;

  // Sends a transaction to `handle` (0 is the service manager) and waits for its reply,
  // serving transactions that arrive for this process's own objects meanwhile.
  virtual status_t transact(uint32_t handle, uint32_t code, const Parcel& data, Parcel* reply,
                            uint32_t flags) = 0;
  // A handle object arrived in a parcel. `newProxy` tells whether a proxy was made for it (and
  // so must own a reference from now on) or one already existed.
  virtual void handleArrived(uint32_t handle, bool newProxy) = 0;
  // The proxy for `handle` is gone: give back its reference.
  virtual void releaseHandle(uint32_t handle) = 0;
  // Serves incoming transactions until the channel ends.
  virtual status_t serve() = 0;
};

}  // namespace android
