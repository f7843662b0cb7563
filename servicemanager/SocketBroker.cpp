#include "servicemanager/SocketBroker.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace qorvel {

using namespace android;
using namespace android::socketproto;

namespace {

constexpr uint64_t kListenerId = 0;
constexpr uint64_t kStopId = 1;
constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kMaxOwnedObjects = 1 << 20;

template <typename Table, typename Key>
size_t countOf(const Table& table, const Key& key) {
  auto found = table.find(key);
  return found == table.end() ? 0 : found->second;
}

template <typename Table, typename Key>
void decrement(Table& table, const Key& key) {
  auto found = table.find(key);
  if (found != table.end() && --found->second == 0) table.erase(found);
}

}  // namespace

SocketBroker::SocketBroker(UniqueFd listener, int stopFd)
    : listener_(std::move(listener)), epoll_(::epoll_create1(EPOLL_CLOEXEC)), stopFd_(stopFd) {
  giveLargeBuffersBack();
}

bool SocketBroker::run() {
  if (!epoll_.valid()) return false;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kListenerId;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, listener_.get(), &event) != 0) return false;
  listening_ = true;
  event.data.u64 = kStopId;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, stopFd_, &event) != 0) return false;

  epoll_event events[64];
  for (;;) {
    // Woken once a second while some peer holds part of a frame, to hold it to its deadline.
    const int timeout = partial_.empty() ? -1 : 1000;
    int count = ::epoll_wait(epoll_.get(), events, 64, timeout);
    if (count < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (int i = 0; i < count; ++i) {
      const uint64_t id = events[i].data.u64;
      if (id == kStopId) return true;
      if (id == kListenerId) {
        accept();
        continue;
      }
      Connection* conn = find(id);
      if (conn == nullptr || conn->broken) continue;
      if (events[i].events & EPOLLOUT) writeTo(*conn);
      if (conn->broken) continue;
      if (conn->paused && (events[i].events & (EPOLLERR | EPOLLHUP))) {
        breakConnection(*conn, DropReason::kGoneUnread);  // nothing more to do for it
      } else if (events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) {
        readFrom(*conn);
      }
    }
    while (!resumed_.empty()) {
      Connection* conn = find(resumed_.back());
      resumed_.pop_back();
      if (conn != nullptr && !conn->broken && conn->paused) processInput(*conn);
    }
    expirePartialFrames();
    dropBroken();
  }
}

SocketBroker::Connection* SocketBroker::find(uint64_t id) {
  auto it = connections_.find(id);
  return it == connections_.end() ? nullptr : it->second.get();
}

void SocketBroker::accept() {
  for (int i = 0; i < Acceptor::kAcceptsPerWake; ++i) {
    UniqueFd fd;
    ucred credentials{};
    const Acceptor::Result result = acceptor_.accept(listener_.get(), &fd, &credentials);
    if (result == Acceptor::Result::kNone) return;
    if (result == Acceptor::Result::kStalled) {
      // Not even the reserve: stop listening until a connection ends and frees a descriptor.
      ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, listener_.get(), nullptr);
      listening_ = false;
      return;
    }
    if (countOf(connectionsOfUid_, credentials.uid) >= kMaxConnectionsPerUid) continue;
    auto conn = std::make_unique<Connection>();
    conn->id = nextConnectionId_++;
    conn->uid = credentials.uid;
    conn->pid = credentials.pid;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = conn->id;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd.get(), &event) != 0) continue;
    conn->events = EPOLLIN;
    conn->fd = std::move(fd);
    ++connectionsOfUid_[conn->uid];
    connections_.emplace(conn->id, std::move(conn));
  }
}

void SocketBroker::readFrom(Connection& conn) {
  // Read into one buffer for all, then keep only what came: a read that brings a small frame
  // costs no more than its bytes.
  if (readBuffer_ == nullptr) readBuffer_ = std::make_unique_for_overwrite<uint8_t[]>(kReadChunk);
  ssize_t got = ::read(conn.fd.get(), readBuffer_.get(), kReadChunk);
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (got <= 0) {
    breakConnection(conn, DropReason::kHungUp);
    return;
  }
  conn.in.insert(conn.in.end(), readBuffer_.get(), readBuffer_.get() + got);
  processInput(conn);
  accountInput(conn);
}

void SocketBroker::accountInput(Connection& conn) {
  if (conn.broken) return;
  if (conn.in.empty() && conn.in.capacity() > kReadChunk) std::vector<uint8_t>().swap(conn.in);
  const size_t held = conn.in.capacity();
  inputOfUid_[conn.uid] += held - conn.inHeld;
  input_ += held - conn.inHeld;
  conn.inHeld = held;
  // The peer that holds the most is dropped, not the one that happened to pass the cap.
  auto largest = [this](std::optional<uid_t> uid) {
    Connection* most = nullptr;
    for (auto& [id, candidate] : connections_) {
      if (!candidate->broken && (!uid || candidate->uid == *uid) &&
          (most == nullptr || candidate->inHeld > most->inHeld)) {
        most = candidate.get();
      }
    }
    return most;
  };
  const uid_t uid = conn.uid;
  while (countOf(inputOfUid_, uid) > kMaxInputPerUid) {
    breakConnection(*largest(uid), DropReason::kTooMuchInput);
  }
  while (input_ > kMaxInput) breakConnection(*largest(std::nullopt), DropReason::kTooMuchInput);
}

void SocketBroker::forgetInput(Connection& conn) {
  if (conn.inHeld == 0) return;
  input_ -= conn.inHeld;
  auto found = inputOfUid_.find(conn.uid);
  if (found != inputOfUid_.end() && (found->second -= conn.inHeld) == 0) inputOfUid_.erase(found);
  conn.inHeld = 0;
}

void SocketBroker::processInput(Connection& conn) {
  size_t used = 0;
  conn.paused = false;
  while (!conn.broken && conn.in.size() - used >= sizeof(FrameHeader)) {
    FrameHeader header;
    std::memcpy(&header, conn.in.data() + used, sizeof(header));
    if (header.size > kMaxPayload) {
      breakConnection(conn, DropReason::kBadFrame);
      break;
    }
    if (conn.in.size() - used - sizeof(header) < header.size) break;  // wait for the rest
    // A request answers with a reply: while the peer leaves its earlier replies unread, its
    // further requests wait (and it is not read from), rather than its replies piling up here.
    if (header.type == kTransaction && conn.unreadReplyBytes > kMaxUnreadReplies) {
      conn.paused = true;
      break;
    }
    const uint8_t* payload = conn.in.data() + used + sizeof(header);
    used += sizeof(header) + header.size;
    if (!handleFrame(conn, header.type, payload, header.size)) {
      breakConnection(conn, DropReason::kBadFrame);
    }
  }
  conn.in.erase(conn.in.begin(), conn.in.begin() + static_cast<ptrdiff_t>(used));
  if (!conn.broken && !conn.paused && !conn.in.empty()) {
    if (!conn.partialSince) {
      conn.partialSince = std::chrono::steady_clock::now();
      partial_.insert(conn.id);
    }
  } else {
    conn.partialSince.reset();
    partial_.erase(conn.id);
  }
  updateEvents(conn);
}

void SocketBroker::expirePartialFrames() {
  if (partial_.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  for (uint64_t id : partial_) {
    Connection* conn = find(id);
    if (conn != nullptr && conn->partialSince &&
        now - *conn->partialSince >= kPartialFrameDeadline) {
      breakConnection(*conn, DropReason::kStalled);
    }
  }
}

bool SocketBroker::handleFrame(Connection& conn, uint32_t type, const uint8_t* payload,
                               size_t size) {
  switch (type) {
    case kTransaction:
      return handleTransaction(conn, payload, size);
    case kServeReply:
      return handleServeReply(conn, payload, size);
    case kRelease:
      return handleRelease(conn, payload, size);
    case kListen:
      return handleListen(conn, payload, size);
    default:
      return false;
  }
}

bool SocketBroker::handleTransaction(Connection& conn, const uint8_t* payload, size_t size) {
  InFrame<TransactionFields> frame;
  // One transaction at a time per connection: a second one before the reply is a fault.
  if (!parseTransaction({payload, size}, &frame) || conn.outstanding) return false;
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
    status_t status = handleManagerTransaction(registry_, *this, fields.code, request, &reply,
                                               CallerIdentity{conn.uid, conn.pid}, conn.id);
    queue(conn, OutFrame::reply(status, &reply, replyRefs_));
    return true;
  }

  auto ref = conn.handles.find(fields.handle);
  if (ref == conn.handles.end()) {
    sendReply(conn, BAD_VALUE, nullptr);
    return true;
  }
  const Node& node = *ref->second.node;
  Connection* service = node.ownerId == 0 ? nullptr : find(node.ownerId);
  if (service == nullptr || service->broken) {
    sendReply(conn, DEAD_OBJECT, nullptr);
    return true;
  }
  // A busy service, or a caller with too many calls unanswered, costs the caller this call; the
  // service is not touched.
  if (service->unsent() > kMaxQueuedToService || totalUnsent_ > kMaxQueuedTotal ||
      countOf(pendingOfUid_, conn.uid) >= kMaxPendingPerUid) {
    sendReply(conn, WOULD_BLOCK, nullptr);
    return true;
  }
  // Objects are translated only on the way to and from the service manager; to a service the
  // request travels as plain bytes.
  while (nextTxid_ == 0 || pending_.count(nextTxid_) != 0) ++nextTxid_;
  const uint32_t txid = nextTxid_++;
  pending_[txid] = Pending{conn.id, service->id, conn.uid};
  ++pendingOfUid_[conn.uid];
  service->owed.insert(txid);
  conn.outstanding = txid;
  const IncomingFields in{node.cookie, txid,     fields.code,    fields.flags,
                          conn.uid,    conn.pid, fields.dataSize};
  queue(*service, OutFrame::incoming(in, frame.data));
  return true;
}

bool SocketBroker::handleServeReply(Connection& conn, const uint8_t* payload, size_t size) {
  InFrame<ServeReplyFields> frame;
  if (!parseServeReply({payload, size}, &frame)) return false;
  auto it = pending_.find(frame.fields.txid);
  if (it == pending_.end() || it->second.serviceId != conn.id) return false;
  const uint64_t clientId = it->second.clientId;
  erasePending(it);
  conn.owed.erase(frame.fields.txid);
  Connection* client = clientId == 0 ? nullptr : find(clientId);
  if (client == nullptr || client->broken) return true;  // the caller gave up meanwhile
  client->outstanding.reset();
  if (frame.fields.status != OK) {
    sendReply(*client, frame.fields.status, nullptr);
    return true;
  }
  queue(*client, OutFrame::forwardedReply(frame.data));
  return true;
}

bool SocketBroker::handleRelease(Connection& conn, const uint8_t* payload, size_t size) {
  ReleaseFields fields;
  if (!parseRelease({payload, size}, &fields)) return false;
  auto ref = conn.handles.find(fields.handle);
  if (ref == conn.handles.end()) return true;  // nothing held: nothing to give back
  if (ref->second.count > fields.count) {
    ref->second.count -= fields.count;
    return true;
  }
  conn.handleOfNode.erase(ref->second.node->id);
  const std::shared_ptr<Node> node = std::move(ref->second.node);
  conn.handles.erase(ref);
  forgetIfUnreachable(*node, node.use_count());
  return true;
}

bool SocketBroker::handleListen(Connection& conn, const uint8_t* payload, size_t size) {
  InFrame<ListenFields> frame;
  // One listen per connection: a second one is a fault.
  if (!parseListen({payload, size}, &frame) || conn.listened) return false;
  conn.listened = true;
  // The daemon connects to nothing on a peer's word. It hands the address out with the pid and
  // uid of the peer that gave it, and a caller keeps a connection there only when that process
  // listens at it; anything else sends the caller through the daemon. Only an abstract name is
  // taken: no caller is sent to a path in the file system.
  if (frame.data[0] == 0) conn.endpoint.assign(frame.data.begin(), frame.data.end());
  return true;
}

void SocketBroker::sendReply(Connection& conn, status_t status, const Parcel* reply) {
  queue(conn, OutFrame::reply(status, reply));
}

void SocketBroker::queue(Connection& conn, const OutFrame& frame) {
  if (conn.broken) return;
  frame.appendTo(&conn.out);
  conn.queued += frame.size();
  totalUnsent_ += frame.size();
  if (frame.type() == kReply) {
    conn.unreadReplies.emplace_back(conn.queued, frame.size());
    conn.unreadReplyBytes += frame.size();
  }
  writeTo(conn);
}

void SocketBroker::writeTo(Connection& conn) {
  while (conn.outSent < conn.out.size()) {
    ssize_t sent = ::send(conn.fd.get(), conn.out.data() + conn.outSent,
                          conn.out.size() - conn.outSent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && errno == EAGAIN) break;
    if (sent <= 0) {
      breakConnection(conn, DropReason::kUnwritable);
      return;
    }
    conn.outSent += static_cast<size_t>(sent);
    totalUnsent_ -= static_cast<size_t>(sent);
  }
  while (!conn.unreadReplies.empty() && conn.unreadReplies.front().first <= conn.written()) {
    conn.unreadReplyBytes -= conn.unreadReplies.front().second;
    conn.unreadReplies.pop_front();
  }
  if (conn.outSent == conn.out.size()) {
    conn.out.clear();
    conn.outSent = 0;
  } else if (conn.outSent > conn.out.size() / 2) {
    conn.out.erase(conn.out.begin(), conn.out.begin() + static_cast<ptrdiff_t>(conn.outSent));
    conn.outSent = 0;
  }
  if (conn.paused && conn.unreadReplyBytes <= kMaxUnreadReplies) resumed_.push_back(conn.id);
  updateEvents(conn);
}

void SocketBroker::updateEvents(Connection& conn) {
  if (conn.broken) return;
  const uint32_t wanted =
      (conn.paused ? 0u : uint32_t{EPOLLIN}) | (conn.unsent() != 0 ? uint32_t{EPOLLOUT} : 0u);
  if (wanted == conn.events) return;
  epoll_event event{};
  event.events = wanted;
  event.data.u64 = conn.id;
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, conn.fd.get(), &event);
  conn.events = wanted;
}

void SocketBroker::breakConnection(Connection& conn, DropReason reason) {
  if (conn.broken) return;
  conn.broken = true;
  conn.dropReason = reason;
  forgetInput(conn);
  brokenIds_.push_back(conn.id);
}

void SocketBroker::forgetIfUnreachable(const Node& node, long holders) {
  // `holders` counts the caller's own copy: 1 means no name and no handle leads to the node.
  if (holders != 1 || node.ownerId == 0) return;
  Connection* owner = find(node.ownerId);
  // The serving process drops the object's token: a token a caller kept from a released
  // reference, or from an earlier registration of the name, reaches nothing from now on.
  if (owner != nullptr && !owner->broken && !owner->endpoint.empty()) {
    queue(*owner, OutFrame::forget(node.cookie, node.token));
  }
}

void SocketBroker::erasePending(std::unordered_map<uint32_t, Pending>::iterator pending) {
  decrement(pendingOfUid_, pending->second.clientUid);
  pending_.erase(pending);
}

void SocketBroker::dropBroken() {
  // Dropping one peer can break another (a reply it could not take), so go until none is left.
  while (!brokenIds_.empty()) {
    const uint64_t id = brokenIds_.back();
    brokenIds_.pop_back();
    drop(id);
  }
}

void SocketBroker::drop(uint64_t id) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  std::unique_ptr<Connection> conn = std::move(it->second);
  connections_.erase(it);
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, conn->fd.get(), nullptr);
  totalUnsent_ -= conn->unsent();
  decrement(connectionsOfUid_, conn->uid);
  partial_.erase(id);
  if (!listening_) {
    // A descriptor is free again: take new clients once more.
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kListenerId;
    listening_ = ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, listener_.get(), &event) == 0;
  }

  // As a caller: the service's eventual answer has nobody to go to (the call stays charged to
  // the caller's user until the service answers).
  if (conn->outstanding) {
    auto pending = pending_.find(*conn->outstanding);
    if (pending != pending_.end()) pending->second.clientId = 0;
  }
  // As a service: its callers learn that it died, and its names are free again.
  for (uint32_t txid : conn->owed) {
    auto pending = pending_.find(txid);
    if (pending == pending_.end()) continue;
    Connection* client = pending->second.clientId == 0 ? nullptr : find(pending->second.clientId);
    erasePending(pending);
    if (client != nullptr && !client->broken) {
      client->outstanding.reset();
      sendReply(*client, DEAD_OBJECT, nullptr);
    }
  }
  for (auto& [cookie, node] : conn->owned) {
    node->ownerId = 0;
    registry_.removeNode(node->id);
    liveNodes_.erase(node->id);
  }
}

bool SocketBroker::nodeFromObject(const flat_binder_object& object, uint64_t owner,
                                  Registry::NodeKey* key) {
  Connection& conn = *find(owner);
  if (object.hdr.type == BINDER_TYPE_HANDLE) {
    auto ref = conn.handles.find(object.handle);
    if (ref == conn.handles.end() || ref->second.node->ownerId == 0) return false;
    *key = ref->second.node->id;
    return true;
  }
  if (object.hdr.type != BINDER_TYPE_BINDER || object.cookie == 0) return false;
  auto owned = conn.owned.find(object.cookie);
  if (owned == conn.owned.end()) {
    if (conn.owned.size() >= kMaxOwnedObjects) return false;
    auto node = std::make_shared<Node>(Node{nextNodeId_++, conn.id, object.cookie, object.binder});
    liveNodes_.emplace(node->id, node);
    owned = conn.owned.emplace(object.cookie, std::move(node)).first;
  } else if (owned->second->token != object.binder && !conn.endpoint.empty()) {
    // The object is known already, with its first token: the one made for this add is never
    // handed out.
    queue(conn, OutFrame::forget(object.cookie, object.binder));
  }
  *key = owned->second->id;
  return true;
}

void SocketBroker::writeNode(Parcel* reply, Registry::NodeKey key, uint64_t owner) {
  Connection& conn = *find(owner);
  auto live = liveNodes_.find(key);
  if (live == liveNodes_.end()) {
    reply->writeStrongBinder(nullptr);
    return;
  }
  auto [known, added] = conn.handleOfNode.try_emplace(key, conn.nextHandle);
  if (added) {
    conn.handles.emplace(conn.nextHandle++, HandleRef{live->second, 0});
  }
  ++conn.handles[known->second].count;  // the receiver's proxy owns this one
  flat_binder_object object{};
  object.hdr.type = BINDER_TYPE_HANDLE;
  object.handle = known->second;
  reply->writeFlatObject(object);
  // With the way to call the object without the daemon, when its process listens for that.
  const Node& node = *live->second;
  const Connection* serving = node.ownerId == 0 ? nullptr : find(node.ownerId);
  if (serving != nullptr && !serving->endpoint.empty()) {
    DirectRef ref{};
    ref.handle = known->second;
    ref.pid = serving->pid;
    ref.uid = serving->uid;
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
  auto live = liveNodes_.find(key);
  if (live == liveNodes_.end()) return;
  const std::shared_ptr<Node> node = live->second;
  liveNodes_.erase(live);
  if (Connection* owner = node->ownerId == 0 ? nullptr : find(node->ownerId)) {
    owner->owned.erase(node->cookie);
  }
  forgetIfUnreachable(*node, node.use_count());
}

}  // namespace qorvel
