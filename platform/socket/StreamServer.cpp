#include "platform/socket/StreamServer.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>

namespace android::socketproto {

namespace {

constexpr uint64_t kListenerId = StreamServer::kFirstConnectionId - 1;
constexpr uint64_t kTickId = StreamServer::kFirstConnectionId - 2;

bool control(int epoll, int op, int fd, uint32_t events, uint64_t id) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = id;
  return ::epoll_ctl(epoll, op, fd, &event) == 0;
}

// The frames that ask for a reply: they wait while the peer leaves its replies unread.
bool isRequest(uint32_t type) {
  return type == kTransaction || type == kCall;
}

}  // namespace

StreamServer::StreamServer(Handler& handler, const ServerLimits& limits)
    : handler_(handler),
      limits_(limits),
      connectionLimit_(Acceptor::connectionLimit(limits.connections)),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      charges_({limits.heldPerUid, limits.held, kAlwaysHeld}, ::geteuid()) {}

bool StreamServer::start(UniqueFd listener) {
  listener_ = std::move(listener);
  // Without its tick (no timer could be made) the server limits each wait instead.
  if (tick_.fd() >= 0 && !control(epoll_.get(), EPOLL_CTL_ADD, tick_.fd(), EPOLLIN, kTickId)) {
    tick_.giveUp();
  }
  listening_ = epoll_.valid() && listener_.valid() &&
               control(epoll_.get(), EPOLL_CTL_ADD, listener_.get(), EPOLLIN, kListenerId);
  return listening_;
}

void StreamServer::stopListening() {
  if (listening_) ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, listener_.get(), nullptr);
  listening_ = false;
  listener_.reset();
}

bool StreamServer::watch(int fd, uint64_t id) {
  return control(epoll_.get(), EPOLL_CTL_ADD, fd, EPOLLIN, id);
}

bool StreamServer::watchEdges(int fd, uint64_t id) {
  return control(epoll_.get(), EPOLL_CTL_ADD, fd, EPOLLIN | EPOLLET, id);
}

bool StreamServer::setReadable(int fd, uint64_t id, bool readable) {
  return control(epoll_.get(), EPOLL_CTL_MOD, fd, readable ? EPOLLIN : 0u, id);
}

void StreamServer::unwatch(int fd) {
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
}

StreamServer::Wake StreamServer::wait(int timeoutMs) {
  // A handler may wait again (a call made inside a call it serves): connections close at the
  // end of the outermost wait, when no handler holds one any more.
  struct Depth {
    int& depth;
    ~Depth() { --depth; }
  } depth{++depth_};
  // Woken once a second while a deadline may pass, to hold connections to it.
  const bool deadlines =
      !partial_.empty() || !writing_.empty() || (limits_.idle && !connections_.empty());
  if (tick_.arm(deadlines) != deadlines && (timeoutMs < 0 || timeoutMs > 1000)) timeoutMs = 1000;
  epoll_event events[64];
  const int count = ::epoll_wait(epoll_.get(), events, 64, timeoutMs);
  if (count < 0) return errno == EINTR ? Wake::kServed : Wake::kFailed;
  bool watched = false;
  for (int i = 0; i < count; ++i) {
    const uint64_t id = events[i].data.u64;
    if (id == kListenerId) {
      accept();
      continue;
    }
    if (id == kTickId) {
      tick_.take();
      continue;
    }
    if (id < kFirstConnectionId) {
      watched = true;
      continue;
    }
    Connection* conn = find(id);
    if (conn == nullptr) continue;
    if (events[i].events & EPOLLOUT) writeTo(*conn);
    if (conn->closing_) continue;
    if (conn->inHandler_) {
      // What it sends next is read once the frame its handler runs for is done. A hang-up is
      // reported whatever epoll watches for: the connection leaves the wait set until then, or
      // a wait meanwhile (another thread's, or one inside that handler) would spin on it.
      conn->deferred_ = true;
      if ((events[i].events & (EPOLLERR | EPOLLHUP)) != 0 &&
          ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, conn->fd_.get(), nullptr) == 0) {
        conn->unwatched_ = true;
      }
      updateEvents(*conn);
      continue;
    }
    if ((conn->paused_ || conn->heldBack_) && (events[i].events & (EPOLLERR | EPOLLHUP))) {
      close(*conn, CloseReason::kHungUp);  // with replies unread, or a frame it cannot finish
    } else if (events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) {
      if (charges_.mayRead(conn->id_)) {
        readFrom(*conn);
      } else {
        conn->heldBack_ = true;
        conn->heldBackSince_ = std::chrono::steady_clock::now();
        heldBack_.insert(conn->id_);
        updateEvents(*conn);
      }
    }
  }
  while (!resumed_.empty()) {
    Connection* conn = find(resumed_.back());
    resumed_.pop_back();
    if (conn != nullptr && conn->paused_ && !conn->inHandler_) process(*conn);
  }
  expire();
  closeMarked();
  // Frames carried for connections that have closed: the handler, told of the close, says who
  // pays for them now.
  while (!unpaid_.empty()) {
    Connection* conn = find(unpaid_.back());
    unpaid_.pop_back();
    if (conn != nullptr && !conn->inHandler_ &&
        charges_.payer(conn->id_) == Charges::Payer::nobody()) {
      chargeInput(*conn);
      account(*conn);
      updateEvents(*conn);
    }
    closeMarked();
  }
  releaseHeldBack();
  return watched ? Wake::kWatched : Wake::kServed;
}

StreamServer::Connection* StreamServer::find(uint64_t id) {
  Connection* conn = connection(id);
  return conn != nullptr && !conn->closing_ ? conn : nullptr;
}

void StreamServer::accept() {
  for (int i = 0; i < Acceptor::kAcceptsPerWake; ++i) {
    UniqueFd fd;
    ucred credentials{};
    const Acceptor::Result result = acceptor_.accept(listener_.get(), &fd, &credentials);
    if (result == Acceptor::Result::kNone) return;
    if (result == Acceptor::Result::kStalled) {
      // Not even the reserve: leave the listener until a connection ends and frees one.
      ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, listener_.get(), nullptr);
      listening_ = false;
      return;
    }
    // Past a limit the connection is closed before anything is read from it.
    if (charges_.connections(credentials.uid) >= limits_.connectionsPerUid ||
        (connections_.size() - marked_.size() >= connectionLimit_ && !makeRoom(credentials.uid))) {
      continue;
    }
    // The one closed for room gives its descriptor back now (no handler holds it here), not at
    // the end of the wake: a wake full of newcomers would hold one more descriptor for each.
    closeMarked();
    const uint64_t id = nextId_++;
    if (!control(epoll_.get(), EPOLL_CTL_ADD, fd.get(), EPOLLIN, id)) continue;
    std::unique_ptr<Connection> conn = handler_.accepted();
    conn->id_ = id;
    conn->fd_ = std::move(fd);
    conn->uid_ = credentials.uid;
    conn->pid_ = credentials.pid;
    conn->events_ = EPOLLIN;
    conn->lastActive_ = std::chrono::steady_clock::now();
    charges_.open(id, credentials.uid);
    connections_.emplace(id, std::move(conn));
  }
}

void StreamServer::readFrom(Connection& conn) {
  const status_t status = conn.reader_.fill(conn.fd_.get());
  if (status == WOULD_BLOCK) return;
  conn.lastActive_ = std::chrono::steady_clock::now();
  if (status != OK) return close(conn, CloseReason::kHungUp);
  process(conn);
}

void StreamServer::process(Connection& conn) {
  conn.paused_ = false;
  FrameHeader header;
  while (!conn.closing_ && conn.reader_.peek(&header)) {
    // A request answers with a reply: while the peer leaves its earlier replies unread, its
    // further requests wait (and it is not read from), rather than its replies piling up here.
    if (isRequest(header.type) && conn.output_.unreadReplies() > limits_.unreadReplies) {
      conn.paused_ = true;
      break;
    }
    std::span<const uint8_t> payload;
    const status_t status = conn.reader_.take(&header, &payload);
    if (status == NOT_ENOUGH_DATA) break;
    if (status != OK) {
      close(conn, CloseReason::kOversizedFrame);
    } else {
      conn.inHandler_ = true;
      const bool taken = handler_.frame(conn, header.type, payload);
      conn.inHandler_ = false;
      if (!taken) close(conn, CloseReason::kRefusedFrame);
    }
  }
  if (conn.closing_) return;
  conn.deferred_ = false;
  conn.reader_.trim();
  chargeInput(conn);
  if (!conn.paused_ && conn.reader_.midFrame()) {
    if (!conn.partialSince_) {
      conn.partialSince_ = std::chrono::steady_clock::now();
      partial_.insert(conn.id_);
    }
  } else if (conn.partialSince_) {
    conn.partialSince_.reset();
    partial_.erase(conn.id_);
  }
  account(conn);
  updateEvents(conn);
}

void StreamServer::queue(Connection& conn, const OutFrame& frame, std::optional<uid_t> onBehalf) {
  if (conn.closing_) return;
  if (conn.unsent() == 0) conn.lastTaken_ = std::chrono::steady_clock::now();  // none waited
  conn.output_.push(frame, onBehalf);
  unsent_ += frame.size();
  if (onBehalf) charges_.queued(conn.id_, *onBehalf, frame.size());
  writeTo(conn);
}

void StreamServer::writeTo(Connection& conn) {
  const ssize_t wrote = conn.output_.write(conn.fd_.get(), [this, &conn](uid_t uid, size_t bytes) {
    charges_.taken(conn.id_, uid, bytes);
  });
  if (wrote < 0) return close(conn, CloseReason::kWriteFailed);
  if (wrote > 0) {
    unsent_ -= static_cast<size_t>(wrote);
    conn.lastActive_ = conn.lastTaken_ = std::chrono::steady_clock::now();
  }
  if (conn.paused_ && conn.output_.unreadReplies() <= limits_.unreadReplies) {
    resumed_.push_back(conn.id_);
  }
  account(conn);
  updateEvents(conn);
}

void StreamServer::updateEvents(Connection& conn) {
  if (conn.closing_) return;
  const uint32_t wanted =
      (conn.paused_ || conn.heldBack_ || conn.deferred_ ? 0u : uint32_t{EPOLLIN}) |
      (conn.unsent() != 0 ? uint32_t{EPOLLOUT} : 0u);
  if (conn.unsent() != 0) {
    writing_.insert(conn.id_);
  } else {
    writing_.erase(conn.id_);
  }
  if (conn.unwatched_) {
    if (conn.deferred_ || !control(epoll_.get(), EPOLL_CTL_ADD, conn.fd_.get(), wanted, conn.id_)) {
      return;
    }
    conn.unwatched_ = false;
    conn.events_ = wanted;
  } else if (wanted != conn.events_ &&
             control(epoll_.get(), EPOLL_CTL_MOD, conn.fd_.get(), wanted, conn.id_)) {
    conn.events_ = wanted;
  }
}

bool StreamServer::makeRoom(uid_t uid) {
  const std::optional<uid_t> from = charges_.roomFrom(uid, connectionLimit_);
  if (!from) return false;
  // Of that user's connections, one that loses nothing by closing goes first.
  Connection* chosen = nullptr;
  for (auto& [id, conn] : connections_) {
    if (conn->uid_ != *from || conn->closing_) continue;
    if (!conn->reader_.midFrame() && conn->unsent() == 0 && !conn->paused_ &&
        handler_.evictable(*conn)) {
      chosen = conn.get();
      break;
    }
    if (chosen == nullptr) chosen = conn.get();
  }
  if (chosen == nullptr) return false;
  close(*chosen, CloseReason::kRoomForNewcomer);
  return true;
}

void StreamServer::chargeInput(Connection& conn) {
  // A frame begun is charged to whoever the handler names; anything else to the connection.
  Charges::Payer payer = Charges::Payer::connection(conn.id_);
  FrameHeader header;
  if (!conn.paused_ && conn.reader_.peek(&header) && header.size <= kMaxPayload &&
      !conn.reader_.hasFrame()) {
    const FramePayer named =
        handler_.payer(conn, header.type, conn.reader_.pendingBytes().subspan(sizeof(header)));
    if (named.dropped()) {
      conn.reader_.dropFrame();
    } else if (find(named.id()) != nullptr) {
      payer = Charges::Payer::connection(named.id());
    }
  }
  charges_.setPayer(conn.id_, payer);
}

void StreamServer::account(Connection& conn) {
  if (conn.closing_) return;
  charges_.hold(conn.id_, conn.reader_.capacity(), conn.output_.unreadReplies());
  const Charges::Payer payer = charges_.payer(conn.id_);
  const Connection* carrier = payer.id ? find(*payer.id) : nullptr;
  const uid_t carrierUid = carrier != nullptr ? carrier->uid_ : conn.uid_;
  enforce(conn.uid_);
  if (carrierUid != conn.uid_) enforce(carrierUid);
}

void StreamServer::enforce(uid_t uid) {
  while (const std::optional<uint64_t> most = charges_.overCap(uid)) {
    Connection* conn = find(*most);  // charged, so open
    if (conn == nullptr) return;
    close(*conn, CloseReason::kMemoryCap);
  }
}

void StreamServer::releaseHeldBack() {
  const auto now = std::chrono::steady_clock::now();
  for (auto it = heldBack_.begin(); it != heldBack_.end();) {
    Connection* conn = find(*it);
    if (conn == nullptr || charges_.mayRead(conn->id_)) {
      if (conn != nullptr) {
        conn->heldBack_ = false;
        // The time it was held back is the server's, not the peer's.
        if (conn->partialSince_) *conn->partialSince_ += now - conn->heldBackSince_;
        updateEvents(*conn);
      }
      it = heldBack_.erase(it);
    } else {
      ++it;
    }
  }
}

void StreamServer::expire() {
  const auto now = std::chrono::steady_clock::now();
  if (now < nextExpiry_) return;
  nextExpiry_ = now + std::chrono::seconds(1);
  for (auto& [id, conn] : connections_) {
    if (conn->closing_) continue;
    if (conn->partialSince_ && !conn->heldBack_ &&
        now - *conn->partialSince_ >= limits_.partialFrame) {
      close(*conn, CloseReason::kPartialFrame);
    } else if (conn->unsent() != 0 && now - conn->lastTaken_ >= limits_.stalledOutput) {
      close(*conn, CloseReason::kStalledOutput);
    } else if (limits_.idle && now - conn->lastActive_ >= *limits_.idle) {
      close(*conn, CloseReason::kIdle);
    }
  }
}

void StreamServer::close(Connection& conn, CloseReason reason) {
  if (conn.closing_) return;
  conn.closeReason_ = reason;
  conn.closing_ = true;
  // What it held is no longer counted, so that closing it brings the caps back within reach.
  // What others carry for it is charged to nobody until the handler, told of the close, says
  // who pays for it now.
  for (uint64_t id : charges_.close(conn.id_)) unpaid_.push_back(id);
  marked_.push_back(conn.id_);
}

void StreamServer::closeMarked() {
  if (depth_ > 1) return;
  // The handler's cleanup can close others (a peer that cannot take what it is sent), so go on
  // until none is left.
  while (!marked_.empty()) {
    const uint64_t id = marked_.back();
    marked_.pop_back();
    auto found = connections_.find(id);
    if (found == connections_.end()) continue;
    std::unique_ptr<Connection> conn = std::move(found->second);
    connections_.erase(found);
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, conn->fd_.get(), nullptr);
    assert(unsent_ >= conn->unsent());
    unsent_ -= conn->unsent();
    partial_.erase(id);
    writing_.erase(id);
    heldBack_.erase(id);
    if (!listening_ && listener_.valid()) {
      // A descriptor is free again: take new connections once more.
      listening_ = control(epoll_.get(), EPOLL_CTL_ADD, listener_.get(), EPOLLIN, kListenerId);
    }
    handler_.closed(*conn);
  }
}

}  // namespace android::socketproto
