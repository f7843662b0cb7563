// A proxy for an object in another process, named by a handle that the transport gave this
// process. Only ProcessState makes proxies, one per handle; a proxy owns one reference to its
// handle and gives it back when destroyed.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/IBinder.h"

namespace android {

// What a proxy needs from whoever made it (ProcessState): a way to send, and to be forgotten.
class ProxyOwner {
 public:
  virtual status_t transact(uint32_t handle, uint32_t code, const Parcel& data, Parcel* reply,
                            uint32_t flags) = 0;
  virtual void forgetProxy(uint32_t handle, const RemoteBinder* proxy) = 0;
  // Asks the transport to tell (binderDied) when the object behind `handle` dies: OK, or
  // DEAD_OBJECT when it has already; and takes that back.
  virtual status_t watchDeath(uint32_t handle) = 0;
  virtual void unwatchDeath(uint32_t handle) = 0;

 protected:
  ~ProxyOwner() = default;
};

class RemoteBinder : public IBinder {
 public:
  RemoteBinder(ProxyOwner& owner, uint32_t handle) : owner_(owner), handle_(handle) {}
  ~RemoteBinder() override;

  uint32_t handle() const { return handle_; }
  status_t sendTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                           uint32_t flags = 0) override;
  status_t linkToDeath(const sp<DeathRecipient>& recipient) override;
  status_t unlinkToDeath(const sp<DeathRecipient>& recipient) override;
  RemoteBinder* remoteBinder() override { return this; }
  // The object has died: each recipient linked is told, once.
  void sendObituary();

 private:
  ProxyOwner& owner_;
  const uint32_t handle_;
  // The recipients and whether the object is dead; never held across a call to the transport,
  // so that a notice read by another thread meanwhile is delivered.
  std::mutex lock_;
  std::vector<sp<DeathRecipient>> recipients_;  // the transport watches while there are any
  bool dead_ = false;
  // Held across each request to watch or stop watching, so that the transport gets them in the
  // order the recipients came and went. Recursive: a call served inside the request's wait may
  // link to the same object.
  std::recursive_mutex watchLock_;
};

}  // namespace android
