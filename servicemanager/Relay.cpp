#include "servicemanager/Relay.h"

namespace qorvel {

bool Relay::mayStart(uid_t uid) const {
  auto found = ofUid_.find(uid);
  return found == ofUid_.end() || found->second < kMaxPendingPerUid;
}

uint32_t Relay::start(uint64_t client, uid_t uid, uint64_t service) {
  // Ids wrap around, skipping 0 and those still in use.
  while (next_ == 0 || pending_.count(next_) != 0) ++next_;
  const uint32_t txid = next_++;
  pending_.emplace(txid, Pending{client, service, uid});
  ++ofUid_[uid];
  return txid;
}

std::optional<uint64_t> Relay::answer(uint32_t txid, uint64_t service) {
  auto call = pending_.find(txid);
  if (call == pending_.end() || call->second.service != service) return std::nullopt;
  return end(call);
}

std::optional<uint64_t> Relay::caller(uint32_t txid, uint64_t service) const {
  auto call = pending_.find(txid);
  if (call == pending_.end() || call->second.service != service) return std::nullopt;
  return call->second.client;
}

void Relay::callerGone(uint32_t txid) {
  auto call = pending_.find(txid);
  if (call != pending_.end()) call->second.client = 0;
}

uint64_t Relay::serviceGone(uint32_t txid) {
  auto call = pending_.find(txid);
  return call == pending_.end() ? 0 : end(call);
}

uint64_t Relay::end(std::unordered_map<uint32_t, Pending>::iterator call) {
  const uint64_t client = call->second.client;
  auto ofUid = ofUid_.find(call->second.uid);
  if (ofUid != ofUid_.end() && --ofUid->second == 0) ofUid_.erase(ofUid);
  pending_.erase(call);
  return client;
}

}  // namespace qorvel
