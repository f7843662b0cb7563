// An object served by this process. Subclasses implement onTransaction; the descriptor query is
// answered here from the descriptor given at construction.
#pragma once

#include <cstdint>

#include "platform/Api.h"
#include "platform/IBinder.h"
#include "platform/String16.h"

namespace android {

class QORVEL_API LocalBinder : public IBinder {
 public:
  explicit LocalBinder(String16 descriptor)
      : descriptor_(std::move(descriptor)), cookie_(newCookie()) {}

  const String16& descriptor() const { return descriptor_; }
  // The number that names this object on the wire, in the objects of a parcel: one of a
  // sequence, never 0 and never reused in the process. Not the object's address, which the
  // socket transport would show every caller.
  uint64_t cookie() const { return cookie_; }

  // A transaction to an object in the same process runs directly, the caller being this process.
  status_t sendTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                           uint32_t flags = 0) override;
  LocalBinder* localBinder() override { return this; }

  // Entry point for transactions that arrive from other processes.
  status_t dispatch(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                    const CallerIdentity& caller) {
    return onTransaction(code, data, reply, flags, caller);
  }

 protected:
  // The default answers INTERFACE_TRANSACTION with the descriptor, PING_TRANSACTION with status
  // 0, and refuses every other code with UNKNOWN_TRANSACTION; overrides call it for the codes
  // they do not handle.
  virtual status_t onTransaction(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                                 const CallerIdentity& caller);

 private:
  static uint64_t newCookie();

  const String16 descriptor_;
  const uint64_t cookie_;
};

}  // namespace android
