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
  const std::lock_guard<std::recursive_mutex> lock(lock_);
  if (dead_) return DEAD_OBJECT;
  if (recipients_.empty()) {
    if (status_t status = owner_.watchDeath(handle_); status != OK) {
      dead_ = status == DEAD_OBJECT;
      return status;
    }
  }
  recipients_.push_back(recipient);
  return OK;
}

status_t RemoteBinder::unlinkToDeath(const sp<DeathRecipient>& recipient) {
  const std::lock_guard<std::recursive_mutex> lock(lock_);
  auto found = std::find(recipients_.begin(), recipients_.end(), recipient);
  if (found == recipients_.end()) return NAME_NOT_FOUND;
  recipients_.erase(found);
  if (recipients_.empty()) owner_.unwatchDeath(handle_);
  return OK;
}

void RemoteBinder::sendObituary() {
  std::vector<sp<DeathRecipient>> told;
  {
    const std::lock_guard<std::recursive_mutex> lock(lock_);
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
