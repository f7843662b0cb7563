#include "servicemanager/SocketBroker.h"

#include <cstring>

namespace qorvel {

using namespace android;
using namespace android::socketproto;

namespace {

constexpr uint64_t kStopId = 1;

}  // namespace

SocketBroker::SocketBroker(UniqueFd listener, int stopFd)
    : server_(*this, kLimits), listener_(std::move(listener)), stopFd_(stopFd) {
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

SocketBroker::Peer* SocketBroker::find(uint64_t id) {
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
      return handleServeReply(peer, payload);
    case kRelease:
      return handleRelease(peer, payload);
    case kListen:
      return handleListen(peer, payload);
    default:
      return false;
  }
}

bool SocketBroker::handleTransaction(Peer& peer, std::span<const uint8_t> payload) {
  InFrame<TransactionFields> frame;
  // One transaction at a time per connection: a second one before the reply is a fault.
  if (!parseTransaction(payload, &frame) || peer.outstanding) return false;
  const TransactionFields& fields = frame.fields;
  std::vector<binder_size_t> offsets;
  copyOffsets(frame.offsets, &offsets);
  Parcel request;
  if (request.setDataAndObjects(frame.data.data(), frame.data.size(), offsets.data(),
                                offsets.size()) != OK) {
    return false;
  }

  if (fields.handle == 0) {
    Parcel reply;
    replyRefs_.clear();
    asking_ = &peer;
    status_t status = handleManagerTransaction(registry_, *this, fields.code, request, &reply,
                                               CallerIdentity{peer.uid(), peer.pid()}, peer.id());
    asking_ = nullptr;
    server_.queue(peer, OutFrame::reply(status, &reply, replyRefs_));
    return true;
  }

  // Objects are translated only on the way to and from the service manager; to a service the
  // request travels as plain bytes.
  const SocketNode* node = peer.handles.find(fields.handle);
  if (node == nullptr) {
    sendReply(peer, BAD_VALUE);
    return true;
  }
  Peer* service = node->alive() ? find(node->owner) : nullptr;
  if (service == nullptr) {
    sendReply(peer, DEAD_OBJECT);
    return true;
  }
  // A busy service, or a caller with too many calls unanswered, costs the caller this call; the
  // service is not touched.
  if (service->unsent() > kMaxQueuedToService || server_.unsent() > kMaxQueuedTotal ||
      !relay_.mayStart(peer.uid())) {
    sendReply(peer, WOULD_BLOCK);
    return true;
  }
  const uint32_t txid = relay_.start(peer.id(), peer.uid(), service->id());
  service->owed.insert(txid);
  peer.outstanding = txid;
  const IncomingFields in{node->cookie, txid,       fields.code,    fields.flags,
                          peer.uid(),   peer.pid(), fields.dataSize};
  server_.queue(*service, OutFrame::incoming(in, frame.data));
  return true;
}

bool SocketBroker::handleServeReply(Peer& peer, std::span<const uint8_t> payload) {
  InFrame<ServeReplyFields> frame;
  if (!parseServeReply(payload, &frame)) return false;
  const std::optional<uint64_t> clientId = relay_.answer(frame.fields.txid, peer.id());
  if (!clientId) return false;
  peer.owed.erase(frame.fields.txid);
  Peer* client = *clientId == 0 ? nullptr : find(*clientId);
  if (client == nullptr) return true;  // the caller gave up meanwhile
  client->outstanding.reset();
  if (frame.fields.status != OK) {
    sendReply(*client, frame.fields.status);
    return true;
  }
  server_.queue(*client, OutFrame::forwardedReply(frame.data));
  return true;
}

bool SocketBroker::handleRelease(Peer& peer, std::span<const uint8_t> payload) {
  ReleaseFields fields;
  if (!parseRelease(payload, &fields)) return false;
  if (const std::shared_ptr<SocketNode> node = peer.handles.release(fields.handle, fields.count)) {
    forgetIfUnreachable(*node);
  }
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

void SocketBroker::sendReply(Peer& peer, status_t status) {
  server_.queue(peer, OutFrame::reply(status, nullptr));
}

void SocketBroker::forgetIfUnreachable(const SocketNode& node) {
  if (node.handles != 0 || nodes_.find(node.id) != nullptr || !node.alive()) return;
  Peer* owner = find(node.owner);
  // The serving process drops the object's token: a token a caller kept from a released
  // reference, or from an earlier registration of the name, reaches nothing from now on.
  if (owner != nullptr && !owner->endpoint.empty()) {
    server_.queue(*owner, OutFrame::forget(node.cookie, node.token));
  }
}

void SocketBroker::closed(StreamServer::Connection& conn) {
  Peer& peer = static_cast<Peer&>(conn);
  // As a caller: the service's eventual answer has nobody to go to (the call stays charged to
  // the caller's user until the service answers).
  if (peer.outstanding) relay_.callerGone(*peer.outstanding);
  // As a service: its callers learn that it died, and its names are free again.
  for (uint32_t txid : peer.owed) {
    const uint64_t clientId = relay_.serviceGone(txid);
    Peer* client = clientId == 0 ? nullptr : find(clientId);
    if (client != nullptr) {
      client->outstanding.reset();
      sendReply(*client, DEAD_OBJECT);
    }
  }
  for (auto& [cookie, node] : peer.owned) {
    node->owner = 0;
    registry_.removeNode(node->id);
    nodes_.erase(node->id);
  }
  // As a client: its handles go as if released, whether or not it said so (no client releases
  // the references it holds when it exits).
  for (const std::shared_ptr<SocketNode>& node : peer.handles.releaseAll()) {
    forgetIfUnreachable(*node);
  }
}

uint64_t SocketBroker::payer(StreamServer::Connection& conn, uint32_t type,
                             std::span<const uint8_t> begun) {
  ServeReplyFields fields;
  if (type != kServeReply || begun.size() < sizeof(fields.txid)) return conn.id();
  std::memcpy(&fields.txid, begun.data(), sizeof(fields.txid));
  const std::optional<uint64_t> caller = relay_.caller(fields.txid, conn.id());
  if (!caller) return conn.id();  // no call of this service's: the whole frame will be refused
  // The answer is carried for its caller, who pays for it; once the caller has gone nobody
  // needs it, and the call ends here.
  if (*caller != 0 && find(*caller) != nullptr) return *caller;
  relay_.answer(fields.txid, conn.id());
  static_cast<Peer&>(conn).owed.erase(fields.txid);
  return StreamServer::kDropFrame;
}

bool SocketBroker::evictable(const StreamServer::Connection& conn) {
  // A connection that waits for nothing and serves nothing: closing it loses no call and no
  // name.
  const Peer& peer = static_cast<const Peer&>(conn);
  return !peer.outstanding && peer.owed.empty() && peer.owned.empty();
}

bool SocketBroker::nodeFromObject(const flat_binder_object& object, uint64_t owner,
                                  Registry::NodeKey* key) {
  Peer& peer = *asking_;
  // An add names the sender's own object. A handle, a reference to another process's object,
  // is refused: a name it made would keep that object's token alive for as long as the name
  // lasts, out of its owner's reach.
  if (object.hdr.type != BINDER_TYPE_BINDER || object.cookie == 0) return false;
  auto owned = peer.owned.find(object.cookie);
  if (owned == peer.owned.end()) {
    if (peer.owned.size() >= kMaxOwnedObjects) return false;
    owned =
        peer.owned.emplace(object.cookie, nodes_.add(owner, object.cookie, object.binder)).first;
  } else if (owned->second->token != object.binder && !peer.endpoint.empty()) {
    // The object is known already, with its first token: the one made for this add is never
    // handed out.
    server_.queue(peer, OutFrame::forget(object.cookie, object.binder));
  }
  *key = owned->second->id;
  return true;
}

void SocketBroker::writeNode(Parcel* reply, Registry::NodeKey key, uint64_t /*owner*/) {
  Peer& peer = *asking_;
  const std::shared_ptr<SocketNode>* live = nodes_.find(key);
  if (live == nullptr) {
    reply->writeStrongBinder(nullptr);
    return;
  }
  flat_binder_object object{};
  object.hdr.type = BINDER_TYPE_HANDLE;
  object.handle = peer.handles.acquire(*live);  // the receiver's proxy owns this reference
  reply->writeFlatObject(object);
  // With the way to call the object without the daemon, when its process listens for that.
  const SocketNode& node = **live;
  const Peer* serving = node.alive() ? find(node.owner) : nullptr;
  if (serving != nullptr && !serving->endpoint.empty()) {
    DirectRef ref{};
    ref.handle = object.handle;
    ref.pid = serving->pid();
    ref.uid = serving->uid();
    ref.cookie = node.cookie;
    ref.token = node.token;
    ref.addressSize = static_cast<uint32_t>(serving->endpoint.size());
    std::memcpy(ref.address, serving->endpoint.data(), serving->endpoint.size());
    replyRefs_.push_back(ref);
  }
}

void SocketBroker::nodeUnnamed(Registry::NodeKey key) {
  // A node that no name maps to can no longer be looked up: forget it, so that refused adds do
  // not pile up nodes. Proxies already handed out keep their node and can still call it.
  const std::shared_ptr<SocketNode>* live = nodes_.find(key);
  if (live == nullptr) return;
  const std::shared_ptr<SocketNode> node = *live;
  nodes_.erase(key);
  if (Peer* owner = node->alive() ? find(node->owner) : nullptr) owner->owned.erase(node->cookie);
  forgetIfUnreachable(*node);
}

}  // namespace qorvel
