/*
 * Carries transactions between socket peers through the daemon: call admits a caller's transaction
 * to the peer serving a node, answer carries the service's reply back, and closed settles both
 * sides when a peer goes. The Ledger records each pending transaction id with its caller, service
 * and user, and counts per user how many are pending; a one-way transaction is pending with no
 * caller. One-way calls to a node run one at a time, later ones waiting in that node's OneWay
 * queue with their bytes charged to the caller's user until oneWayEnded starts them. Objects in a
 * payload are held by the carrier first, then delivered rewritten to the receiver.
 */
#include "servicemanager/Relay.h"

#include <cassert>
#include <cstring>

#include "platform/Parcel.h"
#include "platform/ParcelObjects.h"

namespace qorvel {

using namespace android;
using namespace android::socketproto;

bool Relay::Ledger::mayStart(uid_t uid) const {
  auto found = ofUid_.find(uid);
  // A user with no entry has nothing pending; the limit is strict, so at kMaxPendingPerUid the
  // next call is refused.
  return found == ofUid_.end() || found->second < kMaxPendingPerUid;
}

uint32_t Relay::Ledger::start(Caller client, uid_t uid, uint64_t service) {
  // Ids wrap around, skipping 0 and those still in use.
  while (next_ == 0 || pending_.count(next_) != 0) ++next_;
  const uint32_t txid = next_++;
  pending_.emplace(txid, Pending{client, service, uid});
  // owed_ lists each service's pending ids, so serviceGone finds them without scanning pending_.
  owed_[service].insert(txid);
  ++ofUid_[uid];
  return txid;
}

std::optional<Relay::Caller> Relay::Ledger::caller(uint32_t txid, uint64_t service) const {
  auto call = pending_.find(txid);
  // A service can only see, or end, calls addressed to it: another service's txid gives nothing.
  if (call == pending_.end() || call->second.service != service) return std::nullopt;
  return call->second.client;
}

std::optional<Relay::Caller> Relay::Ledger::end(uint32_t txid, uint64_t service) {
  auto call = pending_.find(txid);
  if (call == pending_.end() || call->second.service != service) return std::nullopt;
  const Caller client = call->second.client;
  erase(call);
  return client;
}

void Relay::Ledger::callerGone(uint32_t txid) {
  auto call = pending_.find(txid);
  // The call stays pending, and charged to its user, until the service answers; an empty caller
  // tells answer that nobody waits.
  if (call != pending_.end()) call->second.client.reset();
}

std::vector<std::pair<uint32_t, Relay::Caller>> Relay::Ledger::serviceGone(uint64_t service) {
  std::vector<std::pair<uint32_t, Caller>> callers;
  auto owed = owed_.find(service);
  if (owed == owed_.end()) return callers;
  // The set is moved out and its owed_ entry erased first, so erase below finds no owed_ entry and
  // leaves the set being walked alone.
  const std::unordered_set<uint32_t> txids = std::move(owed->second);
  owed_.erase(owed);
  for (uint32_t txid : txids) {
    auto call = pending_.find(txid);
    assert(call != pending_.end());
    callers.emplace_back(txid, call->second.client);
    erase(call);
  }
  return callers;
}

void Relay::Ledger::erase(std::unordered_map<uint32_t, Pending>::iterator call) {
  auto ofUid = ofUid_.find(call->second.uid);
  assert(ofUid != ofUid_.end() && ofUid->second > 0);
  if (--ofUid->second == 0) ofUid_.erase(ofUid);
  if (auto owed = owed_.find(call->second.service); owed != owed_.end()) {
    owed->second.erase(call->first);
    if (owed->second.empty()) owed_.erase(owed);
  }
  pending_.erase(call);
}

size_t Relay::Deferred::bytes() const {
  // An estimate of the frame the held call becomes: header, fields, payload, offsets and direct
  // references.
  return sizeof(FrameHeader) + sizeof(IncomingObjectsFields) + data.size() +
         offsets.size() * sizeof(binder_size_t) + refs.size() * sizeof(DirectRef);
}

size_t Relay::waitingFrom(uid_t uid, uint64_t service) const {
  const Charges& charges = server_.charges();
  // Service 0 asks for what the user has waiting across all services.
  if (service == 0) {
    auto held = heldOf_.find(uid);
    // What the server has queued for the user plus the one-way calls held back here, in bytes.
    return charges.waitingFrom(uid) + (held == heldOf_.end() ? 0 : held->second);
  }
  auto held = heldFor_.find({uid, service});
  return charges.waitingFrom(uid, service) + (held == heldFor_.end() ? 0 : held->second);
}

void Relay::call(Peer& caller, const SocketNode& node, const TransactionFields& fields,
                 std::span<const uint8_t> data, std::span<const binder_size_t> offsets) {
  // The objects are held first, and a call refused for any reason lets them go: the caller's
  // tokens for them are forgotten, as for any object nothing leads to.
  held_.clear();
  // held_ is a member reused by every call and answer, so it is cleared before each hold.
  if (!offsets.empty() && !carrier_.hold(caller, data, offsets, &held_)) {
    sendStatus(caller, FAILED_TRANSACTION, fields.call);
    return;
  }
  // A dead node, or an owner no longer connected, gets DEAD_OBJECT.
  Peer* service = node.alive() ? find(node.owner) : nullptr;
  // A busy service, or a caller with too many calls unanswered, costs the caller this call; the
  // service is not touched.
  status_t refused = OK;
  if (service == nullptr) {
    refused = DEAD_OBJECT;
  } else if (waitingFrom(caller.uid(), service->id()) > kMaxQueuedToService ||
             waitingFrom(caller.uid(), 0) > kMaxQueuedPerUid || !ledger_.mayStart(caller.uid())) {
    refused = WOULD_BLOCK;
  }
  if (refused != OK) {
    carrier_.letGo(held_);
    sendStatus(caller, refused, fields.call);
    return;
  }
  // The objects are the service's before the call starts.
  std::vector<uint8_t> translated;
  std::vector<DirectRef> refs;
  if (!offsets.empty()) {
    // The payload is copied because deliver rewrites the objects in place for the service.
    translated.assign(data.begin(), data.end());
    carrier_.deliver(*service, translated, offsets, held_, &refs);
  }
  const std::span<const uint8_t> bytes = offsets.empty() ? data : translated;
  IncomingFields in{node.cookie,    0, fields.code, fields.flags, caller.uid(), caller.pid(),
                    fields.dataSize};
  if ((fields.flags & TF_ONE_WAY) == 0) {
    // A two-way call is pending from here, and the caller records its own call id under the txid
    // to match the answer.
    in.txid = ledger_.start(caller.id(), caller.uid(), service->id());
    caller.calls.push_back({in.txid, fields.call});
    queueIncoming(*service, in, bytes, offsets, refs, caller.uid());
    return;
  }
  // Taken: that is all a one-way caller waits for.
  sendStatus(caller, OK, fields.call);
  // Keyed by node, so one-way calls to different objects of one service do not wait on each other.
  OneWay& calls = oneWay_.try_emplace(node.id, OneWay{service->id(), 0, {}}).first->second;
  Deferred call{caller.uid(),
                in,
                {bytes.begin(), bytes.end()},
                {offsets.begin(), offsets.end()},
                std::move(refs)};
  // No one-way call running on this node: this one starts now and is never charged as held.
  if (calls.running == 0) {
    run(*service, call, node.id);
    return;
  }
  // Charged to the caller's user both per service and overall, so waitingFrom counts it against
  // both limits.
  heldFor_[{call.uid, service->id()}] += call.bytes();
  heldOf_[call.uid] += call.bytes();
  calls.held.push_back(std::move(call));
}

void Relay::queueIncoming(Peer& service, const IncomingFields& fields,
                          std::span<const uint8_t> data, std::span<const binder_size_t> offsets,
                          std::span<const DirectRef> refs, uid_t uid) {
  server_.queue(service,
                offsets.empty() ? OutFrame::incoming(fields, data)
                                : OutFrame::incoming(fields, data, offsets, refs),
                uid);
}

void Relay::run(Peer& service, Deferred& call, uint64_t node) {
  // Started without a caller: the answer ends it but goes to nobody.
  call.fields.txid = ledger_.start(std::nullopt, call.uid, service.id());
  oneWay_.at(node).running = call.fields.txid;
  // The reverse map lets an answer's txid find the node whose queue it frees.
  oneWayRunning_.emplace(call.fields.txid, node);
  queueIncoming(service, call.fields, call.data, call.offsets, call.refs, call.uid);
}

void Relay::unhold(const Deferred& call, uint64_t service) {
  const size_t bytes = call.bytes();
  auto forService = heldFor_.find({call.uid, service});
  auto of = heldOf_.find(call.uid);
  assert(forService != heldFor_.end() && forService->second >= bytes);
  assert(of != heldOf_.end() && of->second >= bytes);
  // Each entry is erased at zero, so these maps list only users with bytes still held.
  if ((forService->second -= bytes) == 0) heldFor_.erase(forService);
  if ((of->second -= bytes) == 0) heldOf_.erase(of);
}

void Relay::oneWayEnded(uint32_t txid) {
  auto running = oneWayRunning_.find(txid);
  // A two-way txid finds nothing here and changes nothing.
  if (running == oneWayRunning_.end()) return;
  const uint64_t node = running->second;
  oneWayRunning_.erase(running);
  auto calls = oneWay_.find(node);
  assert(calls != oneWay_.end());
  calls->second.running = 0;
  Peer* service = find(calls->second.service);
  // With an empty queue, or a service gone, the node's entry goes, and any held calls are
  // uncharged and dropped.
  if (calls->second.held.empty() || service == nullptr) {
    for (const Deferred& held : calls->second.held) unhold(held, calls->second.service);
    oneWay_.erase(calls);
    return;
  }
  Deferred next = std::move(calls->second.held.front());
  calls->second.held.pop_front();
  // The next call's bytes come off before it runs, since run does not charge it.
  unhold(next, service->id());
  run(*service, next, node);
}

bool Relay::answer(Peer& service, std::span<const uint8_t> payload) {
  InFrame<ServeReplyFields> frame;
  if (!parseServeReply(payload, &frame)) return false;
  // A reply for no pending call, or one addressed to another service, is refused as a bad frame.
  const std::optional<Caller> caller = ledger_.end(frame.fields.txid, service.id());
  if (!caller) return false;
  oneWayEnded(frame.fields.txid);
  Peer* client = *caller ? find(**caller) : nullptr;
  if (client == nullptr) {
    // The caller gave up meanwhile: the answer's objects go nowhere.
    std::vector<binder_size_t> offsets;
    copyOffsets(frame.offsets, &offsets);
    // Holding then letting go releases the references the answer's objects carried.
    if (!offsets.empty() && carrier_.hold(service, frame.data, offsets, &held_)) {
      carrier_.letGo(held_);
    }
    return true;
  }
  const std::optional<uint32_t> call = client->endCall(frame.fields.txid);
  assert(call);
  // A failing status reaches the client alone; the payload is not forwarded.
  if (frame.fields.status != OK) {
    sendStatus(*client, frame.fields.status, call.value_or(0));
  } else if (frame.fields.objectCount == 0) {
    server_.queue(*client, OutFrame::forwardedReply(frame.data, call.value_or(0)));
  } else {
    std::vector<binder_size_t> offsets;
    copyOffsets(frame.offsets, &offsets);
    Parcel reply;
    // Parsed once on the received bytes to check the objects before anything is held.
    if (ParcelObjects::setDataAndObjects(reply, frame.data.data(), frame.data.size(),
                                         offsets.data(), offsets.size()) != OK ||
        !carrier_.hold(service, frame.data, offsets, &held_)) {
      sendStatus(*client, FAILED_TRANSACTION, call.value_or(0));
      return true;
    }
    std::vector<uint8_t> translated(frame.data.begin(), frame.data.end());
    std::vector<DirectRef> refs;
    carrier_.deliver(*client, translated, offsets, held_, &refs);
    // Parsed again on the rewritten bytes, which the reply frame then carries.
    ParcelObjects::setDataAndObjects(reply, translated.data(), translated.size(), offsets.data(),
                                     offsets.size());
    server_.queue(*client, OutFrame::reply(OK, &reply, refs, call.value_or(0)));
  }
  return true;
}

StreamServer::FramePayer Relay::payer(Peer& service, std::span<const uint8_t> begun) {
  ServeReplyFields fields;
  // Too short to show a txid: the service pays.
  if (begun.size() < sizeof(fields.txid)) return StreamServer::FramePayer::connection(service.id());
  std::memcpy(&fields.txid, begun.data(), sizeof(fields.txid));
  const std::optional<Caller> caller = ledger_.caller(fields.txid, service.id());
  // No call of this service's: the whole frame is refused once it has come. The end of a one-way
  // call is the service's own to pay for, and ends the call once it has come.
  if (!caller || oneWayRunning_.count(fields.txid) != 0) {
    return StreamServer::FramePayer::connection(service.id());
  }
  // The answer is carried for its caller, who pays for it; once the caller has gone nobody
  // needs it, and the call ends here.
  if (*caller && find(**caller) != nullptr) return StreamServer::FramePayer::connection(**caller);
  // The call ends now and the frame is dropped as it arrives, so nobody pays for it.
  ledger_.end(fields.txid, service.id());
  return StreamServer::FramePayer::drop();
}

void Relay::closed(Peer& peer) {
  // As a caller: the service's eventual answer has nobody to go to (the call stays charged to
  // the caller's user until the service answers).
  for (const Peer::Waiting& waiting : peer.calls) ledger_.callerGone(waiting.txid);
  // As a service: the one-way calls held for it go, and its callers learn that it died.
  for (auto calls = oneWay_.begin(); calls != oneWay_.end();) {
    if (calls->second.service != peer.id()) {
      ++calls;
      continue;
    }
    for (const Deferred& held : calls->second.held) unhold(held, peer.id());
    // A node with nothing running holds 0, which is never a txid, so that erase removes nothing.
    oneWayRunning_.erase(calls->second.running);
    calls = oneWay_.erase(calls);
  }
  // One-way calls have no caller and are skipped; a caller gone or no longer waiting is told
  // nothing.
  for (const auto& [txid, caller] : ledger_.serviceGone(peer.id())) {
    Peer* client = caller ? find(*caller) : nullptr;
    if (client == nullptr) continue;
    if (const std::optional<uint32_t> call = client->endCall(txid)) {
      sendStatus(*client, DEAD_OBJECT, *call);
    }
  }
}

void Relay::sendStatus(Peer& peer, status_t status, uint32_t call) {
  // A reply frame with no parcel: only the status and the caller's call id.
  server_.queue(peer, OutFrame::reply(status, nullptr, {}, call));
}

}  // namespace qorvel
