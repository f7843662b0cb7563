#include "servicemanager/SocketBroker.h"

#include <malloc.h>

#include <cassert>
#include <cstring>
#include <utility>

#include "platform/ParcelObjects.h"

namespace qorvel {

using namespace android;
using namespace android::socketproto;

namespace {

constexpr uint64_t kStopId = 1;

}  // namespace

// The manager's side of one request: objects and registry nodes, for the peer that asked (which
// may be marked for closing meanwhile). The ways to reach the objects that writeNode puts in
// the reply go out with it.
class SocketBroker::Bridge : public NodeBridge {
 public:
  Bridge(SocketBroker& broker, Peer& asking) : broker_(broker), peer_(asking) {}

  bool nodeFromObject(const flat_binder_object& object, Registry::NodeKey* key) override;
  void writeNode(Parcel* reply, Registry::NodeKey key) override;
  void nodeUnnamed(Registry::NodeKey key) override;

  const std::vector<DirectRef>& refs() const { return refs_; }

 private:
  SocketBroker& broker_;
  Peer& peer_;
  std::vector<DirectRef> refs_;
};

SocketBroker::SocketBroker(UniqueFd listener, int stopFd, std::FILE* closeLog)
    : server_(*this, kLimits),
      listener_(std::move(listener)),
      stopFd_(stopFd),
      closeLog_(closeLog),
      relay_(server_, *this) {
  giveLargeBuffersBack();
}

bool SocketBroker::run() {
  if (!server_.start(std::move(listener_)) || !server_.watch(stopFd_, kStopId)) return false;
  for (;;) {
    switch (server_.wait(-1)) {
      case StreamServer::Wake::kWatched:
        return true;
      case StreamServer::Wake::kFailed:
        return false;
      case StreamServer::Wake::kServed:
        break;
    }
  }
}

Peer* SocketBroker::find(uint64_t id) {
  return static_cast<Peer*>(server_.find(id));
}

std::unique_ptr<StreamServer::Connection> SocketBroker::accepted() {
  return std::make_unique<Peer>();
}

bool SocketBroker::frame(StreamServer::Connection& conn, uint32_t type,
                         std::span<const uint8_t> payload) {
  Peer& peer = static_cast<Peer&>(conn);
  switch (type) {
    case kTransaction:
      return handleTransaction(peer, payload);
    case kServeReply:
      return relay_.answer(peer, payload);
    case kRelease:
      return handleRelease(peer, payload);
    case kListen:
      return handleListen(peer, payload);
    case kUnwatch:
      return handleUnwatch(peer, payload);
    default:
      return false;
  }
}

bool SocketBroker::handleTransaction(Peer& peer, std::span<const uint8_t> payload) {
  InFrame<TransactionFields> frame;
  if (!parseTransaction(payload, &frame)) return false;
  const TransactionFields& fields = frame.fields;
  // A peer that names no call id makes one transaction at a time: a second one before the
  // reply is a fault. One that does may make calls inside the calls it serves, each with an id
  // of its own, as deep as kMaxNestedCalls; a deeper one is refused, the peer kept.
  if (!peer.calls.empty() && (fields.call == 0 || peer.calls.back().call == 0)) return false;
  for (const Peer::Waiting& waiting : peer.calls) {
    if (waiting.call == fields.call) return false;
  }
  if (peer.calls.size() >= Peer::kMaxNestedCalls) {
    server_.queue(peer, OutFrame::reply(FAILED_TRANSACTION, nullptr, {}, fields.call));
    return true;
  }
  std::vector<binder_size_t> offsets;
  copyOffsets(frame.offsets, &offsets);
  Parcel request;
  if (ParcelObjects::setDataAndObjects(request, frame.data.data(), frame.data.size(),
                                       offsets.data(), offsets.size()) != OK) {
    return false;
  }

  if (fields.handle == 0 &&
      (fields.code == kStashReply || fields.code == kClaimReply || fields.code == kWatchDeath)) {
    Parcel reply;
    std::vector<DirectRef> refs;
    const status_t status = fields.code == kStashReply   ? stashReply(peer, request, &reply)
                            : fields.code == kWatchDeath ? watchDeath(peer, request)
                                                         : claimReply(peer, request, &reply, &refs);
    server_.queue(peer, OutFrame::reply(status, &reply, refs, fields.call));
    return true;
  }
  if (fields.handle == 0) {
    Parcel reply;
    Bridge bridge(*this, peer);
    status_t status = handleManagerTransaction(registry_, bridge, fields.code, request, &reply,
                                               CallerIdentity{peer.uid(), peer.pid()}, peer.id());
    server_.queue(peer, OutFrame::reply(status, &reply, bridge.refs(), fields.call));
    return true;
  }
  if (const SocketNode* node = peer.handles.find(fields.handle)) {
    relay_.call(peer, *node, fields, frame.data, offsets);
  } else {
    relay_.sendStatus(peer, BAD_VALUE, fields.call);
  }
  return true;
}

bool SocketBroker::handleRelease(Peer& peer, std::span<const uint8_t> payload) {
  ReleaseFields fields;
  if (!parseRelease(payload, &fields)) return false;
  if (SocketNode* node = peer.handles.release(fields.handle, fields.count)) {
    watches_.unwatch(peer.id(), fields.handle);
    dropIfUnreachable(*node);
  }
  return true;
}

status_t SocketBroker::watchDeath(Peer& peer, const Parcel& request) {
  uint32_t handle = 0;
  if (request.readUint32(&handle) != OK) return BAD_VALUE;
  const SocketNode* node = peer.handles.find(handle);
  if (node == nullptr) return BAD_VALUE;
  if (!node->alive()) return DEAD_OBJECT;
  watches_.watch(peer.id(), handle, node->id);
  return OK;
}

bool SocketBroker::handleUnwatch(Peer& peer, std::span<const uint8_t> payload) {
  HandleFields fields;
  if (!parseHandle(payload, &fields)) return false;
  watches_.unwatch(peer.id(), fields.handle);
  return true;
}

bool SocketBroker::handleListen(Peer& peer, std::span<const uint8_t> payload) {
  InFrame<ListenFields> frame;
  // One listen per connection: a second one is a fault.
  if (!parseListen(payload, &frame) || peer.listened) return false;
  peer.listened = true;
  // The daemon connects to nothing on a peer's word. It hands the address out with the pid and
  // uid of the peer that gave it, and a caller keeps a connection there only when that process
  // listens at it; anything else sends the caller through the daemon. Only an abstract name is
  // taken: no caller is sent to a path in the file system.
  if (frame.data[0] == 0) peer.endpoint.assign(frame.data.begin(), frame.data.end());
  return true;
}

void SocketBroker::dropIfUnreachable(SocketNode& node) {
  const std::optional<SocketNode> gone = nodes_.removeIfUnreachable(node);
  if (!gone || !gone->alive()) return;
  // The owner may be closing, in this same wake: it still lists the node until closed() runs.
  if (auto* owner = static_cast<Peer*>(server_.connection(gone->owner))) {
    auto owned = owner->owned.find(gone->cookie);
    if (owned != owner->owned.end() && owned->second == gone->id) owner->owned.erase(owned);
  }
  Peer* owner = find(gone->owner);
  // The serving process drops the object's token: a token a caller kept from a released
  // reference, or from an earlier registration of the name, reaches nothing from now on.
  if (owner != nullptr && !owner->endpoint.empty()) {
    server_.queue(*owner, OutFrame::forget(gone->cookie, gone->token));
  }
}

void SocketBroker::unname(SocketNode& node) {
  assert(node.named);
  node.named = false;
  dropIfUnreachable(node);
}

SocketNode* SocketBroker::ownNode(Peer& owner, const flat_binder_object& object, bool named) {
  auto owned = owner.owned.find(object.cookie);
  SocketNode* node = owned == owner.owned.end() ? nullptr : nodes_.find(owned->second);
  if (node == nullptr) {
    if (owned != owner.owned.end()) owner.owned.erase(owned);
    if (owner.owned.size() >= kMaxOwnedObjects) return nullptr;
    node = &nodes_.add(owner.id(), object.cookie, object.binder, named);
    owner.owned.emplace(object.cookie, node->id);
    return node;
  }
  // The object is known already, with its first token: the one made for this time is never
  // handed out.
  if (node->token != object.binder && !owner.endpoint.empty()) {
    server_.queue(owner, OutFrame::forget(object.cookie, object.binder));
  }
  if (named) node->named = true;
  return node;
}

bool SocketBroker::hold(Peer& sender, std::span<const uint8_t> data,
                        std::span<const binder_size_t> offsets, std::vector<uint64_t>* held) {
  held->clear();
  size_t end = 0;  // of the last object: they come in order, none over another
  for (binder_size_t offset : offsets) {
    flat_binder_object object;
    SocketNode* node = nullptr;
    bool sendable =
        offset >= end && offset <= data.size() && data.size() - offset >= sizeof(object);
    if (sendable) {
      end = offset + sizeof(object);
      std::memcpy(&object, data.data() + offset, sizeof(object));
      if (object.hdr.type == BINDER_TYPE_BINDER) {
        // A null object, or the sender's own (its node made now, unnamed, when it has none).
        sendable = object.cookie == 0 || (node = ownNode(sender, object, false)) != nullptr;
      } else {
        // A handle the sender holds, passed on.
        sendable = object.hdr.type == BINDER_TYPE_HANDLE &&
                   (node = sender.handles.find(object.handle)) != nullptr;
      }
    }
    if (!sendable) {
      letGo(*held);
      held->clear();
      return false;
    }
    if (node != nullptr) ++node->held;
    held->push_back(node == nullptr ? 0 : node->id);
  }
  return true;
}

void SocketBroker::deliver(Peer& receiver, std::span<uint8_t> data,
                           std::span<const binder_size_t> offsets,
                           const std::vector<uint64_t>& held, std::vector<DirectRef>* refs) {
  assert(held.size() == offsets.size());
  for (size_t i = 0; i < offsets.size(); ++i) {
    flat_binder_object object{};
    object.hdr.type = BINDER_TYPE_BINDER;  // a null object stays null
    if (SocketNode* node = held[i] == 0 ? nullptr : nodes_.find(held[i])) {
      writeFor(receiver, *node, &object, refs);
    }
    std::memcpy(data.data() + offsets[i], &object, sizeof(object));
  }
  letGo(held);
}

void SocketBroker::letGo(const std::vector<uint64_t>& held) {
  for (uint64_t id : held) {
    SocketNode* node = id == 0 ? nullptr : nodes_.find(id);
    if (node == nullptr) continue;
    assert(node->held > 0);
    --node->held;
    dropIfUnreachable(*node);
  }
}

void SocketBroker::writeFor(Peer& receiver, SocketNode& node, flat_binder_object* object,
                            std::vector<DirectRef>* refs) {
  *object = flat_binder_object{};
  // A reference to an object of the receiving process is that object, as the driver delivers a
  // process's own node: calls to it run in the process at once, never through a link to itself.
  if (node.alive() && node.owner == receiver.id()) {
    object->hdr.type = BINDER_TYPE_BINDER;
    object->binder = object->cookie = node.cookie;
    return;
  }
  object->hdr.type = BINDER_TYPE_HANDLE;
  object->handle = receiver.handles.acquire(node);  // the receiver's proxy owns this reference
  // With the way to call the object without the daemon, when its process listens for that.
  const Peer* serving = node.alive() ? find(node.owner) : nullptr;
  if (serving != nullptr && !serving->endpoint.empty()) {
    DirectRef ref{};
    ref.handle = object->handle;
    ref.pid = serving->pid();
    ref.uid = serving->uid();
    ref.cookie = node.cookie;
    ref.token = node.token;
    ref.addressSize = static_cast<uint32_t>(serving->endpoint.size());
    std::memcpy(ref.address, serving->endpoint.data(), serving->endpoint.size());
    refs->push_back(ref);
  }
}

status_t SocketBroker::stashReply(Peer& service, const Parcel& request, Parcel* reply) {
  // The caller's pid and uid, then the reply, whose object offsets count from the request's
  // start.
  constexpr size_t kCallerBytes = 8;
  int32_t pid = 0;
  uint32_t uid = 0;
  if (request.readInt32(&pid) != OK || request.readUint32(&uid) != OK) return BAD_VALUE;
  Stash stash{
      service.id(),
      pid,
      uid,
      std::vector<uint8_t>(request.data() + kCallerBytes, request.data() + request.dataSize()),
      {},
      {}};
  for (binder_size_t offset : ParcelObjects::objects(request)) {
    if (offset < kCallerBytes) return BAD_VALUE;
    stash.offsets.push_back(offset - kCallerBytes);
  }
  if (!hold(service, stash.data, stash.offsets, &stash.held)) return FAILED_TRANSACTION;
  // A caller that never claims its reply (it died first) costs its service one of its places.
  if (service.stashed.size() >= Peer::kMaxStashed) dropStash(service.stashed.front());
  const uint64_t key = nextStash_++;
  stashes_.emplace(key, std::move(stash));
  service.stashed.push_back(key);
  reply->writeUint32(static_cast<uint32_t>(key));
  reply->writeUint32(static_cast<uint32_t>(key >> 32));
  return OK;
}

status_t SocketBroker::claimReply(Peer& caller, const Parcel& request, Parcel* reply,
                                  std::vector<DirectRef>* refs) {
  uint32_t low = 0, high = 0;
  if (request.readUint32(&low) != OK || request.readUint32(&high) != OK) return BAD_VALUE;
  const uint64_t key = uint64_t{high} << 32 | low;
  auto found = stashes_.find(key);
  // Dropped with its service, or for newer ones.
  if (found == stashes_.end()) return DEAD_OBJECT;
  Stash& stash = found->second;
  // Only the process the service answered may take the answer.
  if (stash.pid != caller.pid() || stash.uid != caller.uid()) return PERMISSION_DENIED;
  deliver(caller, stash.data, stash.offsets, stash.held, refs);
  stash.held.clear();
  ParcelObjects::setDataAndObjects(*reply, stash.data.data(), stash.data.size(),
                                   stash.offsets.data(), stash.offsets.size());
  dropStash(key);
  return OK;
}

void SocketBroker::dropStash(uint64_t key) {
  auto found = stashes_.find(key);
  if (found == stashes_.end()) return;
  letGo(found->second.held);
  if (Peer* service = static_cast<Peer*>(server_.connection(found->second.service))) {
    std::erase(service->stashed, key);
  }
  stashes_.erase(found);
}

void SocketBroker::closed(StreamServer::Connection& conn) {
  Peer& peer = static_cast<Peer&>(conn);
  if (closeLog_ != nullptr) {
    std::fprintf(closeLog_, "qorvel-servicemanager: closed the connection of pid %d (uid %u): %s\n",
                 static_cast<int>(peer.pid()), static_cast<unsigned>(peer.uid()),
                 closeReasonText(peer.closeReason()));
    std::fflush(closeLog_);
  }
  relay_.closed(peer);
  // The replies it kept for callers go unclaimed.
  for (uint64_t key : std::exchange(peer.stashed, {})) dropStash(key);
  const size_t names = registry_.size();
  watches_.peerGone(peer.id());
  // As a service: its names are free again, and its nodes dead for the handles still held, whose
  // holders learn it when they asked to.
  for (const auto& [cookie, id] : std::exchange(peer.owned, {})) {
    SocketNode* node = nodes_.find(id);
    if (node == nullptr || node->owner != peer.id()) continue;
    node->owner = 0;
    for (const DeathWatch::Watcher& watcher : watches_.died(id)) {
      if (Peer* holder = find(watcher.peer)) server_.queue(*holder, OutFrame::dead(watcher.handle));
    }
    registry_.removeNode(id);
    if (node->named) {
      unname(*node);
    } else {
      dropIfUnreachable(*node);
    }
  }
  // As a client: its handles go as if released, whether or not it said so (no client releases
  // the references it holds when it exits).
  for (SocketNode* node : peer.handles.releaseAll()) dropIfUnreachable(*node);
  // Names are small blocks, which the heap keeps once freed: after many, give the pages back.
  if (names - registry_.size() >= kTrimAfterNames) ::malloc_trim(0);
}

StreamServer::FramePayer SocketBroker::payer(StreamServer::Connection& conn, uint32_t type,
                                             std::span<const uint8_t> begun) {
  return type == kServeReply ? relay_.payer(static_cast<Peer&>(conn), begun)
                             : StreamServer::FramePayer::connection(conn.id());
}

bool SocketBroker::evictable(const StreamServer::Connection& conn) {
  // A connection that waits for nothing and serves nothing: closing it loses no call and no
  // name.
  const Peer& peer = static_cast<const Peer&>(conn);
  return peer.calls.empty() && !relay_.owes(peer) && peer.owned.empty();
}

bool SocketBroker::Bridge::nodeFromObject(const flat_binder_object& object,
                                          Registry::NodeKey* key) {
  // An add names the sender's own object. A handle, a reference to another process's object,
  // is refused: a name it made would keep that object's token alive for as long as the name
  // lasts, out of its owner's reach.
  if (object.hdr.type != BINDER_TYPE_BINDER || object.cookie == 0) return false;
  const SocketNode* node = broker_.ownNode(peer_, object, /*named=*/true);
  if (node == nullptr) return false;
  *key = node->id;
  return true;
}

void SocketBroker::Bridge::writeNode(Parcel* reply, Registry::NodeKey key) {
  SocketNode* node = broker_.nodes_.findNamed(key);
  if (node == nullptr) {
    reply->writeStrongBinder(nullptr);
    return;
  }
  flat_binder_object object;
  broker_.writeFor(peer_, *node, &object, &refs_);
  ParcelObjects::writeFlatObject(*reply, object);
}

void SocketBroker::Bridge::nodeUnnamed(Registry::NodeKey key) {
  // A node that no name maps to can no longer be looked up: forget it, so that refused adds do
  // not pile up nodes. Proxies already handed out keep their node and can still call it.
  if (SocketNode* node = broker_.nodes_.findNamed(key)) broker_.unname(*node);
}

}  // namespace qorvel
