// Binder objects. An IBinder is either a LocalBinder, an object that lives in this process and
// answers transactions, or a proxy for an object in another process, reached through the
// transport. Callers hold them through sp<IBinder>.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "platform/Errors.h"
#include "platform/RefBase.h"
#include "platform/String16.h"

namespace android {

class Parcel;
class LocalBinder;
class RemoteBinder;

class IBinder : public RefBase {
 public:
  // Every object answers this code with its interface descriptor ("_NTF" packed big-end first).
  static constexpr uint32_t INTERFACE_TRANSACTION = 0x5F4E5446;
  // Every object answers this code ("_PNG") with status 0 and an empty reply: a liveness check.
  static constexpr uint32_t PING_TRANSACTION = 0x5F504E47;
  static constexpr uint32_t FIRST_CALL_TRANSACTION = 1;

  // Sends one transaction and waits, without a time limit, for the reply. 0 is success; on any
  // other status the reply is empty. `reply` may be null when the answer is not wanted.
  virtual status_t sendTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                                   uint32_t flags = 0) = 0;

  virtual LocalBinder* localBinder() { return nullptr; }
  virtual RemoteBinder* remoteBinder() { return nullptr; }
};

// Who sent a transaction, as the kernel or the service manager daemon vouches for it; never what
// the caller claims about itself.
struct CallerIdentity {
  uid_t uid = 0;
  pid_t pid = 0;
};

// An object served by this process. Subclasses implement onTransaction; the descriptor query is
// answered here from the descriptor given at construction.
class LocalBinder : public IBinder {
 public:
  explicit LocalBinder(String16 descriptor) : descriptor_(std::move(descriptor)) {}

  const String16& descriptor() const { return descriptor_; }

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
  const String16 descriptor_;
};

// Serves transactions for the local objects this process has handed out, until the connection
// to the other side ends. Returns the status that ended it.
status_t joinServeLoop();

}  // namespace android
