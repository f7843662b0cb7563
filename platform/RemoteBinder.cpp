#include "platform/RemoteBinder.h"

#include <algorithm>

#include "platform/Parcel.h"

namespace android {

RemoteBinder::~RemoteBinder() {
  if (!recipients_.empty()) owner_.unwatchDeath(handle_);
  owner_.forgetProxy(handle_, this);
}

status_t RemoteBinder::linkToDeath(const sp<DeathRecipient>& recipient) {
  if (recipient == nullptr) return BAD_VALUE;
  // Linked at once while the transport watches already (OK), or dead; NO_INIT: not watched.
  auto linked = [&] {
    const std::lock_guard<std::mutex> lock(lock_);
    if (dead_) return DEAD_OBJECT;
    if (recipients_.empty()) return NO_INIT;
    recipients_.push_back(recipient);
    return OK;
  };
  if (const status_t status = linked(); status != NO_INIT) return status;
  const std::lock_guard<std::recursive_mutex> watching(watchLock_);
  // Watched by another thread meanwhile?
  if (const status_t status = linked(); status != NO_INIT) return status;
  const status_t status = owner_.watchDeath(handle_);
  const std::lock_guard<std::mutex> lock(lock_);
  if (status == DEAD_OBJECT) dead_ = true;
  // An object that died while the watch was asked for (its notice found nobody to tell) is dead
  // to this link too.
  if (status != OK || dead_) return dead_ ? DEAD_OBJECT : status;
  recipients_.push_back(recipient);
  return OK;
}

status_t RemoteBinder::unlinkToDeath(const sp<DeathRecipient>& recipient) {
  {
    const std::lock_guard<std::mutex> lock(lock_);
    auto found = std::find(recipients_.begin(), recipients_.end(), recipient);
    if (found == recipients_.end()) return NAME_NOT_FOUND;
    recipients_.erase(found);
    if (!recipients_.empty()) return OK;
  }
  // The last one: the watch goes, unless another thread linked meanwhile (its request, made
  // before this one can be, keeps it).
  const std::lock_guard<std::recursive_mutex> watching(watchLock_);
  {
    const std::lock_guard<std::mutex> lock(lock_);
    if (!recipients_.empty() || dead_) return OK;
  }
  owner_.unwatchDeath(handle_);
  return OK;
}

void RemoteBinder::sendObituary() {
  std::vector<sp<DeathRecipient>> told;
  {
    const std::lock_guard<std::mutex> lock(lock_);
    if (dead_) return;
    dead_ = true;
    // Told once: whatever a recipient does meanwhile (link again, drop this reference) meets a
    // dead object, which stays alive until they have all been told.
    told = std::move(recipients_);
    recipients_.clear();
  }
  const sp<IBinder> self(this);
  for (const sp<DeathRecipient>& recipient : told) recipient->binderDied(self);
}

status_t RemoteBinder::sendTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                                       uint32_t flags) {
  return owner_.transact(handle_, code, data, reply, flags);
}

}  // namespace android
