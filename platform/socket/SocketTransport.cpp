#include "platform/socket/SocketTransport.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <optional>
#include <utility>

#include "platform/Parcel.h"
#include "platform/ParcelObjects.h"
#include "platform/socket/PeerSocket.h"

namespace android {

using namespace socketproto;

namespace {

// `data` with the handles of its objects made local (the daemon's plus `base`), in `copy`.
std::span<const uint8_t> localHandles(std::span<const uint8_t> data,
                                      const std::vector<binder_size_t>& offsets, uint32_t base,
                                      std::vector<uint8_t>* copy) {
  copy->assign(data.begin(), data.end());
  for (binder_size_t offset : offsets) {
    flat_binder_object object;
    if (offset > copy->size() || copy->size() - offset < sizeof(object)) continue;
    std::memcpy(&object, copy->data() + offset, sizeof(object));
    if (object.hdr.type != BINDER_TYPE_HANDLE || object.handle == 0) continue;
    object.handle += base;
    std::memcpy(copy->data() + offset, &object, sizeof(object));
  }
  return *copy;
}

// A link is checked once, when it is made, for the pid and uid of the reference it was made
// for; so it serves only references that name that same process at that address. Any peer may
// announce another's address, and register a name with a cookie and token it looked up: such a
// reference gets a link of its own, whose check fails.
const std::string& linkKey(const DirectRef& ref, std::string* key) {
  key->assign(reinterpret_cast<const char*>(ref.address), ref.addressSize);
  key->append(reinterpret_cast<const char*>(&ref.pid), sizeof(ref.pid));
  key->append(reinterpret_cast<const char*>(&ref.uid), sizeof(ref.uid));
  return *key;
}

// The transport whose calls this thread may run without the turn: set while it serves at the top
// of its serving loop, cleared inside each wait of its own.
thread_local const SocketTransport* servingFree = nullptr;

struct ServingFree {
  explicit ServingFree(const SocketTransport* transport)
      : before(std::exchange(servingFree, transport)) {}
  ~ServingFree() { servingFree = before; }
  ServingFree(const ServingFree&) = delete;
  ServingFree& operator=(const ServingFree&) = delete;
  const SocketTransport* before;
};

}  // namespace

std::unique_ptr<SocketTransport> SocketTransport::connect(TransportHost& host) {
  UniqueFd fd = connectToManager();
  if (!fd.valid()) return nullptr;
  setReadLimit(fd.get(), true);
  return std::make_unique<SocketTransport>(std::move(fd), host, [] {
    UniqueFd again = connectToManager();
    if (again.valid()) setReadLimit(again.get(), true);
    return again;
  });
}

bool SocketTransport::reconnect() {
  if (!connector_) return false;
  fd_ = connector_();
  if (!fd_.valid()) return false;
  ++generation_;  // what waited on the closed connection ends with it
  reader_ = FrameReader();
  releases_.clear();  // the closed connection's handles went with it
  base_ = highest_;   // (direct references of the closed connection still reach their objects)
  // A process that listens for direct calls says where again, on the new connection.
  if (server_ != nullptr) {
    server_->setDaemonFd(fd_.get());
    if (!sendToDaemon(OutFrame::listen(server_->address()))) return false;
  }
  return true;
}

namespace {

iovec part(std::span<const uint8_t> bytes) {
  return iovec{const_cast<uint8_t*>(bytes.data()), bytes.size()};
}

// Writes the parts in order until all are sent.
bool sendAll(int fd, iovec* next, int remaining) {
  while (remaining > 0) {
    // MSG_NOSIGNAL: a peer that has gone is a DEAD_OBJECT to report, not a SIGPIPE that kills
    // this process without a word.
    ssize_t sent;
    if (remaining == 1) {
      sent = ::send(fd, next->iov_base, next->iov_len, MSG_NOSIGNAL);
    } else {
      msghdr message{};
      message.msg_iov = next;
      message.msg_iovlen = static_cast<size_t>(remaining);
      sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0) return false;
    auto left = static_cast<size_t>(sent);
    while (remaining > 0 && left >= next->iov_len) {
      left -= next->iov_len;
      ++next;
      --remaining;
    }
    if (remaining > 0) {
      next->iov_base = static_cast<uint8_t*>(next->iov_base) + left;
      next->iov_len -= left;
    }
  }
  return true;
}

// Writes every part in order, in as few calls as the socket takes. A small frame is gathered
// first and goes out with send(), which the kernel takes for less than a sendmsg() of parts.
bool writeParts(int fd, iovec* parts, int count) {
  uint8_t gathered[4096];
  size_t total = 0;
  for (int i = 0; i < count; ++i) total += parts[i].iov_len;
  if (total > sizeof(gathered)) return sendAll(fd, parts, count);
  size_t at = 0;
  for (int i = 0; i < count; ++i) {
    if (parts[i].iov_len != 0) std::memcpy(gathered + at, parts[i].iov_base, parts[i].iov_len);
    at += parts[i].iov_len;
  }
  iovec whole{gathered, total};
  return sendAll(fd, &whole, 1);
}

}  // namespace

bool SocketTransport::send(int fd, const OutFrame& frame, std::span<const uint8_t> before) {
  iovec parts[5] = {part(before), part(frame.head()), part(frame.data()), part(frame.offsets()),
                    part(frame.extra())};
  return writeParts(fd, parts, 5);
}

void SocketTransport::flushReleases() {
  iovec parts[1] = {part(releases_)};
  if (!releases_.empty() && fd_.valid() && !writeParts(fd_.get(), parts, 1)) fd_.reset();
  releases_.clear();
}

void SocketTransport::waitFor(Waiter& waiter) {
  // What this wait is for may be here already: read from the socket, or kept for it by another
  // wait. Waiting on a link, a frame from the daemon ends the wait too: a call for this process
  // (a call back from the call this wait is for, mostly), or the answer to another call, which
  // is served or kept here and the wait goes on.
  // A process that serves nothing directly just reads.
  if (server_ == nullptr) return;
  const bool onLink = waiter.call == 0;
  bool told = false;
  const auto quick = std::chrono::steady_clock::now() + std::chrono::milliseconds(kQuickAnswerMs);
  for (;;) {
    if (waiter.reader->hasFrame() || waiter.answered) return;
    if (onLink && reader_.hasFrame()) {
      if (!takeWhileWaiting()) return;
      continue;
    }
    if (wanting_.load() > 0) {
      park(waiter);
      continue;
    }
    // Once the wait has lasted kQuickAnswerMs, the host is told.
    int timeout = -1;
    if (!told) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(quick - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        host_.beforeWait();
        told = true;
        continue;
      }
      timeout = static_cast<int>(left.count());
    }
    const StreamServer::Wake wake = server_->serveReady(timeout);
    if (wake == StreamServer::Wake::kFailed) return;
    if (wake != StreamServer::Wake::kWatched) continue;
    // Something watched can be read: this wait's descriptor, the daemon's, another wait's, or
    // another thread wants the turn. What woke it may have been read meanwhile, by a wait inside
    // a call served in the same wake: each descriptor is asked again.
    findAnswered(&waiter);
    const int fd = onLink ? waiter.fd : fd_.get();
    if (fd < 0 || readable(fd)) return;
    if (onLink && fd_.valid() && readable(fd_.get()) && !takeWhileWaiting()) return;
  }
}

bool SocketTransport::keep(uint32_t to, std::span<const uint8_t> reply) {
  // Another call's answer, kept until its wait reads it; an answer to no waiting call is a
  // fault.
  auto waiter = std::find_if(waiters_.begin(), waiters_.end(),
                             [to](const Waiter* waiter) { return waiter->call == to; });
  if (to == 0 || waiter == waiters_.end()) return false;
  kept_[to].assign(reply.begin(), reply.end());
  answered(**waiter);
  return true;
}

bool SocketTransport::readable(int fd) {
  pollfd poll{fd, POLLIN, 0};
  return ::poll(&poll, 1, 0) != 0;
}

bool SocketTransport::takeWhileWaiting() {
  FrameHeader header;
  std::span<const uint8_t> payload;
  bool taken = readFrame(fd_.get(), reader_, &header, &payload);
  uint32_t to = 0;
  InFrame<ReplyFields> got;
  if (taken && header.type == kReplyTo) {
    taken = parseReplyTo(payload, &to, &got) && keep(to, payload.subspan(sizeof(ReplyToFields)));
  } else if (taken && header.type == kReply) {
    // A daemon that quotes no call ids answers the one call it allows at a time: the one call
    // that waits for the daemon.
    for (const Waiter* waiter : waiters_) {
      if (waiter->call != 0) to = to == 0 ? waiter->call : UINT32_MAX;
    }
    taken = to != UINT32_MAX && parseReply(payload, &got) && keep(to, payload);
  } else if (taken) {
    taken = takeFromDaemon(header.type, payload);
  }
  if (!taken) fd_.reset();
  return taken;
}

status_t SocketTransport::transact(uint32_t handle, uint32_t code, const Parcel& data,
                                   Parcel* reply, uint32_t flags) {
  const Turn turn(*this);
  if (reply != nullptr) reply->freeData();
  if (data.dataSize() > kMaxParcelBytes || ParcelObjects::objects(data).size() > kMaxObjects) {
    return BAD_VALUE;
  }
  // Objects travel through the daemon alone, which makes each one the receiver's. So do one-way
  // calls: the daemon takes each at once (a serving process may be busy with another call), and
  // hands them to the object one at a time.
  if (handle != 0 && ParcelObjects::objects(data).empty() && (flags & TF_ONE_WAY) == 0) {
    if (const DirectRef* ref = direct_.find(handle)) {
      return callDirect(*ref, code, data, reply, flags);
    }
  }
  return transactWithDaemon(handle, code, data, reply, flags);
}

bool SocketTransport::withTokens(const Parcel& parcel, std::vector<uint8_t>* copy,
                                 std::span<const uint8_t>* bytes) {
  // A local object handed to the daemon carries its token in the object's binder field (which
  // otherwise repeats the cookie), so that the daemon can hand it on with the object.
  copy->clear();
  const uint8_t* data = parcel.data();
  for (binder_size_t offset : ParcelObjects::objects(parcel)) {
    flat_binder_object object;
    std::memcpy(&object, data + offset, sizeof(object));
    if (object.hdr.type != BINDER_TYPE_BINDER || object.cookie == 0) continue;
    if (server_ == nullptr && !startServing()) return false;
    if (server_ == nullptr) break;  // no direct calls: the daemon carries them all
    if (copy->empty()) copy->assign(data, data + parcel.dataSize());
    object.binder = server_->newToken(object.cookie);
    std::memcpy(copy->data() + offset, &object, sizeof(object));
  }
  *bytes = copy->empty() ? std::span<const uint8_t>(data, parcel.dataSize())
                         : std::span<const uint8_t>(*copy);
  return true;
}

status_t SocketTransport::receive(Parcel* parcel, std::span<const uint8_t> data,
                                  std::span<const uint8_t> offsets,
                                  std::span<const uint8_t> direct) {
  for (size_t i = 0; i < direct.size() / sizeof(DirectRef); ++i) {
    DirectRef ref = directRef(direct, i);
    ref.handle += base_;
    if (ref.addressSize <= kMaxAddressBytes) direct_.set(ref.handle, ref);
  }
  // (The scratch vectors are free again before anything this process serves can run.)
  copyOffsets(offsets, &offsets_);
  std::vector<uint8_t> local;
  if (base_ != 0) data = localHandles(data, offsets_, base_, &local);
  const status_t status = receiveParcel(host_, parcel, data.data(), data.size(), offsets_.data(),
                                        offsets_.size(), &arrived_);
  // The daemon counted one reference for each arrival; a new proxy keeps it, a known one
  // already owns one and gives the extra back.
  for (const ArrivedHandle& handle : arrived_) {
    highest_ = std::max(highest_, handle.handle);
    if (!handle.newProxy && handle.handle != 0) queueRelease(handle.handle);
  }
  return status;
}

status_t SocketTransport::transactWithDaemon(uint32_t handle, uint32_t code, const Parcel& data,
                                             Parcel* reply, uint32_t flags) {
  // What is served while this call waits keeps the turn: the wait's state must not change under
  // it.
  const ServingFree inWait(nullptr);
  if (!fd_.valid() && (handle != 0 || !reconnect())) return DEAD_OBJECT;
  const uint32_t daemonHandle = handle == 0 ? 0 : this->daemonHandle(handle);
  if (handle != 0 && daemonHandle == 0) return DEAD_OBJECT;
  std::vector<uint8_t> tokens;
  std::span<const uint8_t> sent;
  if (!withTokens(data, &tokens, &sent)) return DEAD_OBJECT;
  // Each transaction names a call id, which its reply quotes: a call made while this one waits
  // (from a call served meanwhile) gets its own answer, and an answer that comes for an outer
  // call meanwhile is kept for it.
  do {
    ++nextCall_;
  } while (nextCall_ == 0 ||
           std::any_of(waiters_.begin(), waiters_.end(),
                       [this](const Waiter* waiter) { return waiter->call == nextCall_; }));
  const uint32_t call = nextCall_;
  const uint64_t generation = generation_;
  if (!sendToDaemon(OutFrame::transaction(daemonHandle, code, flags, data, sent, call))) {
    return DEAD_OBJECT;
  }
  Waiter waiter{.reader = &reader_, .call = call};
  const Waiting waiting(*this, waiter);
  struct Unkeep {
    SocketTransport& transport;
    uint32_t call;
    ~Unkeep() { transport.kept_.erase(call); }  // kept for a call that ended with its connection
  } unkeep{*this, call};
  for (;;) {
    // The connection this call went out on has closed, and another is open now.
    if (generation != generation_) return DEAD_OBJECT;
    InFrame<ReplyFields> got;
    std::vector<uint8_t> kept;
    if (auto found = kept_.find(call); found != kept_.end()) {
      kept = std::move(found->second);
      kept_.erase(found);
      if (!parseReply(kept, &got)) break;
    } else {
      waitFor(waiter);
      if (kept_.count(call) != 0) continue;  // read by another wait meanwhile
      FrameHeader header;
      std::span<const uint8_t> payload;
      if (!readFrame(fd_.get(), reader_, &header, &payload)) break;
      if (header.type == kReplyTo) {
        uint32_t to = 0;
        if (!parseReplyTo(payload, &to, &got)) break;
        if (to != call) {
          if (!keep(to, payload.subspan(sizeof(ReplyToFields)))) break;
          continue;
        }
      } else if (header.type == kReply) {
        // A daemon that quotes no call ids answers the one call it allows at a time.
        if (!parseReply(payload, &got)) break;
      } else {
        if (!takeFromDaemon(header.type, payload)) break;
        continue;
      }
    }
    if (got.fields.status == OK) {
      // With no parcel to take them, the reply's handles go back at once, with their proxies.
      Parcel unwanted;
      if (receive(reply != nullptr ? reply : &unwanted, got.data, got.offsets, got.extra) != OK) {
        return BAD_VALUE;
      }
    }
    return got.fields.status;
  }
  fd_.reset();
  return DEAD_OBJECT;
}

bool SocketTransport::readFrame(int fd, FrameReader& reader, FrameHeader* header,
                                std::span<const uint8_t>* payload) {
  bool patient = false;  // the wait is long already: no more time limit on it
  for (;;) {
    status_t status = reader.take(header, payload);
    if (status == OK) break;
    if (status != NOT_ENOUGH_DATA) return false;
    status = reader.fill(fd);
    if (status == WOULD_BLOCK && !patient) {
      // The answer is slow: what this process has to say goes out meanwhile, and the wait
      // goes on without a limit.
      host_.beforeWait();
      setReadLimit(fd, false);
      patient = true;
      continue;
    }
    if (status != OK) return false;
  }
  if (patient) setReadLimit(fd, true);
  return true;
}

void SocketTransport::setReadLimit(int fd, bool limited) {
  timeval limit{0, limited ? kQuickAnswerMs * 1000 : 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
}

bool SocketTransport::startServing() {
  auto server = std::make_unique<DirectServer>(
      host_, fd_.get(),
      [this](const Parcel& reply, const CallerIdentity& caller, uint64_t* key) {
        return stashReply(reply, caller, key);
      },
      [this](uint64_t cookie, uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
             const CallerIdentity& caller) {
        return dispatch(cookie, code, data, reply, flags, caller);
      });
  // Without a listener of its own the process is still served, through the daemon.
  if (!server->open()) return true;
  if (!sendToDaemon(OutFrame::listen(server->address()))) return false;
  // Without the eventfd a thread that waits holds the turn until its answer comes.
  UniqueFd requests(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (requests.valid() && server->watchTurnRequests(requests.get())) {
    turnRequests_ = std::move(requests);
    turnRequestsFd_.store(turnRequests_.get());
  }
  server_ = std::move(server);
  return true;
}

std::unique_ptr<SocketTransport::Link> SocketTransport::connectLink(const DirectRef& ref) {
  // The name could have been taken over since the daemon handed it out: what listens there now
  // must be the process the daemon vouched for.
  auto link = std::make_unique<Link>();
  link->fd = connectToPeer({ref.address, ref.addressSize}, ref.pid, ref.uid, /*nonBlocking=*/false);
  if (!link->fd.valid()) return nullptr;
  setReadLimit(link->fd.get(), true);
  return link;
}

SocketTransport::Link* SocketTransport::linkTo(const DirectRef& ref, bool* fresh) {
  const std::string& key = linkKey(ref, &linkKey_);
  auto found = links_.find(key);
  *fresh = found == links_.end();
  if (found != links_.end()) return found->second.get();
  std::unique_ptr<Link> link = connectLink(ref);
  if (link == nullptr) return nullptr;
  return links_.emplace(key, std::move(link)).first->second.get();
}

status_t SocketTransport::callDirect(DirectRef ref, uint32_t code, const Parcel& data,
                                     Parcel* reply, uint32_t flags) {
  const ServingFree inWait(nullptr);  // as for the daemon's calls
  // A kept link may have been closed by the service since (it closes idle ones): then one fresh
  // link is tried.
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool fresh = false;
    Link* link = linkTo(ref, &fresh);
    // A link carries one call at a time, since its replies carry no call id: a call made while
    // the kept link waits for an outer call's answer (from a call served meanwhile) goes on a
    // link of its own, kept for this call alone.
    std::unique_ptr<Link> own;
    if (link != nullptr && link->busy) {
      own = connectLink(ref);
      link = own.get();
      fresh = true;
    }
    if (link == nullptr) break;
    const CallFields fields{
        ref.cookie, ref.token, code, flags, static_cast<uint32_t>(data.dataSize()), 0};
    FrameHeader header;
    std::span<const uint8_t> payload;
    InFrame<ReplyFields> got;
    const bool delivered =
        send(link->fd.get(), OutFrame::call(fields, {data.data(), data.dataSize()}));
    bool answered = false;
    StashedFields stashed{0};
    if (delivered) {
      link->busy = true;
      Waiter waiter{.fd = link->fd.get(), .reader = &link->reader};
      {
        const Waiting waiting(*this, waiter);
        waitFor(waiter);
      }
      // A process that serves nothing waits in this read, on a link that is this call's alone:
      // without the turn, so that its other threads call meanwhile.
      std::optional<WithoutTurn> free;
      if (server_ == nullptr) free.emplace(*this);
      const bool read = readFrame(link->fd.get(), link->reader, &header, &payload);
      free.reset();
      answered =
          read &&
          ((header.type == kReply && parseReply(payload, &got) && got.fields.objectCount == 0) ||
           (header.type == kStashed && parseStashed(payload, &stashed)));
      link->busy = false;
    }
    if (answered && header.type == kStashed) {
      // An answer with objects, which the service handed to the daemon for this process.
      Parcel claim;
      claim.writeUint32(static_cast<uint32_t>(stashed.key));
      claim.writeUint32(static_cast<uint32_t>(stashed.key >> 32));
      Parcel unwanted;
      return transactWithDaemon(0, kClaimReply, claim, reply != nullptr ? reply : &unwanted, 0);
    }
    if (answered) {
      if (reply != nullptr && got.fields.status == OK) {
        reply->setData(got.data.data(), got.data.size());
      }
      return got.fields.status;
    }
    const bool neverRead = !delivered || link->reader.peerReset();
    if (own == nullptr) links_.erase(linkKey(ref, &linkKey_));
    // The service read the call and went (or broke the protocol): so has the object, for every
    // handle that reaches it this way. The call may have run, so it is not sent again.
    if (!neverRead) return DEAD_OBJECT;
    // Closed unread on a fresh link: the service refused the connection (it is at a limit).
    if (fresh) break;
  }
  // Not reachable from here (another namespace), refused, or not the process the daemon vouched
  // for (it died, and someone else holds its address): the daemon carries this handle's calls
  // from now on, and knows whether the object is still there.
  // The entry may have gone already, released by a call served while this one waited.
  direct_.erase(ref.handle);
  return transactWithDaemon(ref.handle, code, data, reply, flags);
}

bool SocketTransport::sendToDaemon(const OutFrame& frame) {
  if (!fd_.valid()) return false;
  const bool sent = send(fd_.get(), frame, releases_);
  releases_.clear();
  if (!sent) fd_.reset();
  return sent;
}

void SocketTransport::queueRelease(uint32_t handle) {
  if (!fd_.valid() || daemonHandle(handle) == 0) return;
  queueForDaemon(OutFrame::release(daemonHandle(handle), 1));
}

void SocketTransport::queueForDaemon(const OutFrame& frame) {
  frame.appendTo(&releases_);
  // Not held back without end by a process that no longer talks to the daemon.
  if (releases_.size() >= 4096) flushReleases();
}

status_t SocketTransport::watchDeath(uint32_t handle) {
  const Turn turn(*this);
  // The manager's going is learnt from its calls (DEAD_OBJECT), and the next call connects again.
  if (handle == 0) return INVALID_OPERATION;
  // A handle of a closed connection leads nowhere any more.
  const uint32_t daemon = daemonHandle(handle);
  if (daemon == 0 || !fd_.valid()) return DEAD_OBJECT;
  Parcel request, reply;
  request.writeUint32(daemon);
  return transactWithDaemon(0, kWatchDeath, request, &reply, 0);
}

void SocketTransport::unwatchDeath(uint32_t handle) {
  const Turn turn(*this);
  // Never waits (a proxy's destructor calls it): it goes with the next frame, and a notice that
  // crosses it finds nobody to tell.
  if (!fd_.valid() || daemonHandle(handle) == 0) return;
  queueForDaemon(OutFrame::unwatch(daemonHandle(handle)));
}

bool SocketTransport::takeFromDaemon(uint32_t type, std::span<const uint8_t> payload) {
  if (type == kIncoming || type == kIncomingObjects) return serveIncoming(type, payload);
  if (type == kDead) {
    HandleFields dead;
    if (!parseHandle(payload, &dead) || dead.handle == 0) return false;
    host_.binderDied(dead.handle + base_);
    return true;
  }
  ForgetFields fields;
  if (type != kForget || !parseForget(payload, &fields)) return false;
  if (server_ != nullptr) server_->forget(fields.cookie, fields.token);
  return true;
}

bool SocketTransport::serveIncoming(uint32_t type, std::span<const uint8_t> payload) {
  InFrame<IncomingObjectsFields> in;
  Parcel request;
  if (type == kIncomingObjects) {
    if (!parseIncomingObjects(payload, &in) ||
        receive(&request, in.data, in.offsets, in.extra) != OK) {
      return false;
    }
  } else {
    InFrame<IncomingFields> plain;
    if (!parseIncoming(payload, &plain)) return false;
    in.fields.call = plain.fields;
    request.setData(plain.data.data(), plain.data.size());
  }
  const IncomingFields call = in.fields.call;  // the payload may be read over meanwhile
  const uint64_t generation = generation_;
  Parcel reply;
  status_t status =
      dispatch(call.cookie, call.code, request, &reply, call.flags, {call.uid, call.pid});
  // The connection that brought the call has closed meanwhile: nobody waits for its answer.
  if (generation != generation_) return true;
  if (status == OK &&
      (reply.dataSize() > kMaxParcelBytes || ParcelObjects::objects(reply).size() > kMaxObjects)) {
    status = FAILED_TRANSACTION;
  }
  std::vector<uint8_t> tokens;
  std::span<const uint8_t> sent;
  // A one-way call's answer goes to nobody: it only tells the daemon that the call has ended.
  if ((call.flags & TF_ONE_WAY) != 0) reply.freeData();
  if (status == OK && !withTokens(reply, &tokens, &sent)) return false;
  if (status != OK) reply.freeData();
  return sendToDaemon(OutFrame::serveReply(call.txid, status, reply, sent));
}

status_t SocketTransport::stashReply(const Parcel& reply, const CallerIdentity& caller,
                                     uint64_t* key) {
  // The caller's pid and uid, then the reply with its objects.
  std::vector<uint8_t> bytes(8);
  std::memcpy(bytes.data(), &caller.pid, 4);
  std::memcpy(bytes.data() + 4, &caller.uid, 4);
  bytes.insert(bytes.end(), reply.data(), reply.data() + reply.dataSize());
  std::vector<binder_size_t> offsets(ParcelObjects::objects(reply));
  for (binder_size_t& offset : offsets) offset += 8;
  Parcel request, answer;
  ParcelObjects::setDataAndObjects(request, bytes.data(), bytes.size(), offsets.data(),
                                   offsets.size());
  const status_t status = transactWithDaemon(0, kStashReply, request, &answer, 0);
  uint32_t low = 0, high = 0;
  if (status != OK) return status;
  if (answer.readUint32(&low) != OK || answer.readUint32(&high) != OK) return BAD_VALUE;
  *key = uint64_t{high} << 32 | low;
  return OK;
}

void SocketTransport::takeTurn(int depth, For purpose) {
  const std::thread::id self = std::this_thread::get_id();
  if (holder_.load(std::memory_order_relaxed) == self) {
    depth_ += depth;
    return;
  }
  const bool serving = purpose == For::kServing;
  if ((!serving || (wanting_.load() == 0 && parked_.load() == 0)) && tryHold(self)) {
    depth_ = depth;
    return;
  }
  std::unique_lock lock(turnLock_);
  sleepers_.fetch_add(1);
  if (serving) {
    turnChanged_.wait(lock,
                      [&] { return wanting_.load() == 0 && parked_.load() == 0 && tryHold(self); });
  } else {
    wanting_.fetch_add(1);
    askForTurn();
    turnChanged_.wait(lock, [&] { return tryHold(self); });
    wanting_.fetch_sub(1);
  }
  sleepers_.fetch_sub(1);
  depth_ = depth;
}

bool SocketTransport::tryHold(std::thread::id self) {
  std::thread::id nobody;
  return holder_.compare_exchange_strong(nobody, self);
}

void SocketTransport::releaseTurn() {
  if (--depth_ == 0) freeTurn();
}

int SocketTransport::letTurnGo() {
  const int depth = std::exchange(depth_, 0);
  freeTurn();
  return depth;
}

void SocketTransport::freeTurn() {
  // A frame read with another and left in the reader: a thread that waits for work without the
  // turn is not woken by the socket for it.
  if (reader_.hasFrame()) askForTurn();
  holder_.store(std::thread::id());
  wakeSleepers();
}

void SocketTransport::wakeSleepers() {
  if (sleepers_.load() == 0) return;
  // Taken and let go: a sleeper is either before its look at holder_ or asleep.
  { const std::lock_guard lock(turnLock_); }
  turnChanged_.notify_all();
}

void SocketTransport::askForTurn() {
  // Counted before the eventfd is looked at, as startServing() publishes the eventfd before any
  // wait looks at the count: one of the two sees the other.
  if (const int requests = turnRequestsFd_.load(); requests >= 0) {
    const uint64_t one = 1;
    (void)!::write(requests, &one, sizeof(one));
  }
}

void SocketTransport::park(Waiter& waiter) {
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock lock(turnLock_);
  const int depth = std::exchange(depth_, 0);
  waiter.parked = true;
  parked_.fetch_add(1);
  sleepers_.fetch_add(1);
  holder_.store(std::thread::id());
  turnChanged_.notify_all();
  // Whoever holds the turn reads for every wait. With nobody there and nobody else wanting it,
  // this thread waits again itself.
  turnChanged_.wait(lock,
                    [&] { return waiter.answered || (wanting_.load() == 0 && tryHold(self)); });
  waiter.parked = false;
  parked_.fetch_sub(1);
  if (holder_.load() != self) {
    // Answered, and counted among the threads that want the turn then (answered()).
    turnChanged_.wait(lock, [&] { return tryHold(self); });
    wanting_.fetch_sub(1);
  }
  sleepers_.fetch_sub(1);
  depth_ = depth;
}

void SocketTransport::answered(Waiter& waiter) {
  const std::lock_guard lock(turnLock_);
  if (waiter.answered) return;
  waiter.answered = true;
  // The thread that holds the turn sees that another wants it, and lets it go.
  if (waiter.parked) {
    wanting_.fetch_add(1);
    turnChanged_.notify_all();
  }
}

void SocketTransport::findAnswered(const Waiter* self) {
  for (Waiter* waiter : waiters_) {
    if (waiter == self || waiter->call != 0 || waiter->answered || !readable(waiter->fd)) continue;
    server_->pauseWait(waiter->fd);  // or every wake until it is read would be for it
    answered(*waiter);
  }
}

SocketTransport::Waiting::Waiting(SocketTransport& transport, Waiter& waiter)
    : transport_(transport), waiter_(waiter) {
  transport.waiters_.push_back(&waiter);
  if (waiter.call == 0 && transport.server_ != nullptr) {
    watched_ = transport.server_->beginWait(waiter.fd);
  }
}

SocketTransport::Waiting::~Waiting() {
  std::erase(transport_.waiters_, &waiter_);
  if (watched_) transport_.server_->endWait(waiter_.fd);
}

status_t SocketTransport::dispatch(uint64_t cookie, uint32_t code, const Parcel& data,
                                   Parcel* reply, uint32_t flags, const CallerIdentity& caller) {
  if (servingFree != this) return host_.dispatch(cookie, code, data, reply, flags, caller);
  if (++running_ >= serving_.load() && spawnable_ > 0) {
    --spawnable_;
    host_.spawnServingThread();  // every serving thread runs a call now
  }
  struct Done {
    size_t& running;
    ~Done() { --running; }  // with the turn taken again
  } done{running_};
  const WithoutTurn free(*this);
  return host_.dispatch(cookie, code, data, reply, flags, caller);
}

status_t SocketTransport::setMaxThreads(size_t count) {
  const Turn turn(*this);
  spawnable_ = count;
  return OK;
}

status_t SocketTransport::serve() {
  const int fd = serveFd();
  if (fd < 0) return DEAD_OBJECT;
  serving_.fetch_add(1);
  struct Leave {
    std::atomic<size_t>& serving;
    ~Leave() { serving.fetch_sub(1); }
  } leave{serving_};
  for (;;) {
    if (const status_t status = serveHolding(); status != WOULD_BLOCK) return status;
    // Another thread serves holding the turn, or wants it: this one waits for work without it.
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, -1) < 0 && errno != EINTR) return UNKNOWN_ERROR;
    if (const status_t status = serveReady(); status != OK) return status;
  }
}

status_t SocketTransport::serveHolding() {
  const Turn turn(*this, For::kServing);
  if (!fd_.valid()) return DEAD_OBJECT;  // the daemon has gone: so has all there is to serve
  if (servingHolding_ || server_ == nullptr || !turnRequests_.valid() || wanting_.load() != 0) {
    return WOULD_BLOCK;
  }
  servingHolding_ = true;
  const ServingFree free(this);
  struct Done {
    bool& serving;
    ~Done() { serving = false; }
  } done{servingHolding_};
  while (wanting_.load() == 0) {
    if (const status_t status = serveWaiting(-1); status != OK) return status;
  }
  return WOULD_BLOCK;
}

int SocketTransport::serveFd() {
  const Turn turn(*this);
  // A process that listens has one descriptor for all it serves, which stays the same when the
  // daemon's connection is made again; one that cannot listen has the daemon's connection.
  if (server_ == nullptr && fd_.valid()) startServing();
  return server_ != nullptr ? server_->pollFd() : fd_.get();
}

status_t SocketTransport::serveReady() {
  const Turn turn(*this, For::kServing);
  const ServingFree free(this);
  return serveWaiting(0);
}

status_t SocketTransport::serveWaiting(int timeoutMs) {
  bool daemonReady = false;
  if (server_ != nullptr) {
    const StreamServer::Wake wake = server_->serveReady(timeoutMs);
    if (wake == StreamServer::Wake::kFailed) return UNKNOWN_ERROR;
    daemonReady = wake == StreamServer::Wake::kWatched;
    if (daemonReady) findAnswered(nullptr);
  } else {
    daemonReady = fd_.valid();
  }
  // Whole frames only: one that has begun to come is read to its end. (A call served above may
  // have read what woke the daemon's connection.) What comes later wakes the poll again. An
  // answer for a thread that waits is kept for it.
  while (fd_.valid() &&
         (reader_.hasFrame() || (std::exchange(daemonReady, false) && readable(fd_.get())))) {
    takeWhileWaiting();
  }
  return fd_.valid() ? OK : DEAD_OBJECT;
}

void SocketTransport::releaseHandle(uint32_t handle) {
  if (handle == 0) return;
  const Turn turn(*this);
  direct_.erase(handle);
  queueRelease(handle);
}

}  // namespace android
