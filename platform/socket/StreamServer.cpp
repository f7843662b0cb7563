#include "platform/socket/StreamServer.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>

namespace android::socketproto {

namespace {

constexpr uint64_t kListenerId = StreamServer::kFirstConnectionId - 1;
// An output buffer larger than this goes back once all of it has been taken.
constexpr size_t kKeptOutput = 64 * 1024;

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
      epoll_(::epoll_create1(EPOLL_CLOEXEC)) {}

bool StreamServer::start(UniqueFd listener) {
  listener_ = std::move(listener);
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

bool StreamServer::setReadable(int fd, uint64_t id, bool readable) {
  return control(epoll_.get(), EPOLL_CTL_MOD, fd, readable ? EPOLLIN : 0u, id);
}

void StreamServer::unwatch(int fd) {
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
}

StreamServer::Wake StreamServer::wait(int timeoutMs) {
  // Woken once a second while a deadline may pass, to hold connections to it.
  if ((!partial_.empty() || (limits_.idle && !connections_.empty())) &&
      (timeoutMs < 0 || timeoutMs > 1000)) {
    timeoutMs = 1000;
  }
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
    if (id < kFirstConnectionId) {
      watched = true;
      continue;
    }
    Connection* conn = find(id);
    if (conn == nullptr) continue;
    if (events[i].events & EPOLLOUT) writeTo(*conn);
    if (conn->closing_) continue;
    if (conn->paused_ && (events[i].events & (EPOLLERR | EPOLLHUP))) {
      close(*conn);  // it hung up with replies unread: nothing more to do for it
    } else if (events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) {
      readFrom(*conn);
    }
  }
  while (!resumed_.empty()) {
    Connection* conn = find(resumed_.back());
    resumed_.pop_back();
    if (conn != nullptr && conn->paused_) process(*conn);
  }
  expire();
  closeMarked();
  return watched ? Wake::kWatched : Wake::kServed;
}

StreamServer::Connection* StreamServer::find(uint64_t id) {
  auto found = connections_.find(id);
  return found == connections_.end() || found->second->closing_ ? nullptr : found->second.get();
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
    auto ofUid = ofUid_.find(credentials.uid);
    if ((ofUid != ofUid_.end() && ofUid->second.connections >= limits_.connectionsPerUid) ||
        connections_.size() >= connectionLimit_) {
      continue;
    }
    const uint64_t id = nextId_++;
    if (!control(epoll_.get(), EPOLL_CTL_ADD, fd.get(), EPOLLIN, id)) continue;
    std::unique_ptr<Connection> conn = handler_.accepted();
    conn->id_ = id;
    conn->fd_ = std::move(fd);
    conn->uid_ = credentials.uid;
    conn->pid_ = credentials.pid;
    conn->events_ = EPOLLIN;
    conn->lastActive_ = std::chrono::steady_clock::now();
    ++ofUid_[credentials.uid].connections;
    connections_.emplace(id, std::move(conn));
  }
}

void StreamServer::readFrom(Connection& conn) {
  const status_t status = conn.reader_.fill(conn.fd_.get());
  if (status == WOULD_BLOCK) return;
  conn.lastActive_ = std::chrono::steady_clock::now();
  if (status != OK) {
    close(conn);
    return;
  }
  process(conn);
}

void StreamServer::process(Connection& conn) {
  conn.paused_ = false;
  FrameHeader header;
  while (!conn.closing_ && conn.reader_.peek(&header)) {
    // A request answers with a reply: while the peer leaves its earlier replies unread, its
    // further requests wait (and it is not read from), rather than its replies piling up here.
    if (isRequest(header.type) && conn.unreadReplyBytes_ > limits_.unreadReplies) {
      conn.paused_ = true;
      break;
    }
    std::span<const uint8_t> payload;
    const status_t status = conn.reader_.take(&header, &payload);
    if (status == NOT_ENOUGH_DATA) break;
    if (status != OK || !handler_.frame(conn, header.type, payload)) close(conn);
  }
  if (conn.closing_) return;
  conn.reader_.trim();
  if (!conn.paused_ && conn.reader_.pending() > 0) {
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

void StreamServer::queue(Connection& conn, const OutFrame& frame) {
  if (conn.closing_) return;
  frame.appendTo(&conn.out_);
  conn.queued_ += frame.size();
  unsent_ += frame.size();
  if (frame.type() == kReply) {
    conn.unreadReplies_.emplace_back(conn.queued_, frame.size());
    conn.unreadReplyBytes_ += frame.size();
  }
  writeTo(conn);
}

void StreamServer::writeTo(Connection& conn) {
  while (conn.outSent_ < conn.out_.size()) {
    const ssize_t sent = ::send(conn.fd_.get(), conn.out_.data() + conn.outSent_,
                                conn.out_.size() - conn.outSent_, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (sent <= 0) {
      close(conn);
      return;
    }
    conn.outSent_ += static_cast<size_t>(sent);
    unsent_ -= static_cast<size_t>(sent);
    conn.lastActive_ = std::chrono::steady_clock::now();
  }
  const uint64_t written = conn.queued_ - conn.unsent();
  while (!conn.unreadReplies_.empty() && conn.unreadReplies_.front().first <= written) {
    conn.unreadReplyBytes_ -= conn.unreadReplies_.front().second;
    conn.unreadReplies_.pop_front();
  }
  if (conn.outSent_ == conn.out_.size()) {
    // All taken: a buffer that once held a large frame goes back.
    if (conn.out_.capacity() > kKeptOutput) std::vector<uint8_t>().swap(conn.out_);
    conn.out_.clear();
    conn.outSent_ = 0;
  } else if (conn.outSent_ > conn.out_.size() / 2) {
    // Most is taken: move the rest to the front, so that the buffer does not grow with a
    // stream that the peer keeps up with.
    conn.out_.erase(conn.out_.begin(), conn.out_.begin() + static_cast<ptrdiff_t>(conn.outSent_));
    conn.outSent_ = 0;
  }
  if (conn.paused_ && conn.unreadReplyBytes_ <= limits_.unreadReplies) {
    resumed_.push_back(conn.id_);
  }
  account(conn);
  updateEvents(conn);
}

void StreamServer::updateEvents(Connection& conn) {
  if (conn.closing_) return;
  const uint32_t wanted =
      (conn.paused_ ? 0u : uint32_t{EPOLLIN}) | (conn.unsent() != 0 ? uint32_t{EPOLLOUT} : 0u);
  if (wanted != conn.events_ &&
      control(epoll_.get(), EPOLL_CTL_MOD, conn.fd_.get(), wanted, conn.id_)) {
    conn.events_ = wanted;
  }
}

void StreamServer::account(Connection& conn) {
  if (conn.closing_) return;
  const size_t held = conn.reader_.capacity() + conn.unreadReplyBytes_;
  OfUid& ofUid = ofUid_[conn.uid_];
  ofUid.held = ofUid.held - conn.held_ + held;
  held_ = held_ - conn.held_ + held;
  conn.held_ = held;
  // The connection that holds the most pays, not the one that happened to pass the cap: a peer
  // with one large frame is not closed for the many that others leave behind.
  const uid_t uid = conn.uid_;
  while (ofUid_[uid].held > limits_.heldPerUid) close(*largest(uid));
  while (held_ > limits_.held) close(*largest(std::nullopt));
}

StreamServer::Connection* StreamServer::largest(std::optional<uid_t> uid) {
  Connection* most = nullptr;
  for (auto& [id, conn] : connections_) {
    if (!conn->closing_ && (!uid || conn->uid_ == *uid) &&
        (most == nullptr || conn->held_ > most->held_)) {
      most = conn.get();
    }
  }
  return most;
}

void StreamServer::expire() {
  const auto now = std::chrono::steady_clock::now();
  if (now < nextExpiry_) return;
  nextExpiry_ = now + std::chrono::seconds(1);
  for (uint64_t id : partial_) {
    Connection* conn = find(id);
    if (conn != nullptr && now - *conn->partialSince_ >= limits_.partialFrame) close(*conn);
  }
  if (!limits_.idle) return;
  for (auto& [id, conn] : connections_) {
    if (!conn->closing_ && now - conn->lastActive_ >= *limits_.idle) close(*conn);
  }
}

void StreamServer::close(Connection& conn) {
  if (conn.closing_) return;
  conn.closing_ = true;
  // What it held is no longer counted, so that closing it brings the caps back within reach.
  OfUid& ofUid = ofUid_[conn.uid_];
  ofUid.held -= conn.held_;
  held_ -= conn.held_;
  conn.held_ = 0;
  marked_.push_back(conn.id_);
}

void StreamServer::closeMarked() {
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
    unsent_ -= conn->unsent();
    partial_.erase(id);
    auto ofUid = ofUid_.find(conn->uid_);
    if (ofUid != ofUid_.end() && --ofUid->second.connections == 0) ofUid_.erase(ofUid);
    if (!listening_ && listener_.valid()) {
      // A descriptor is free again: take new connections once more.
      listening_ = control(epoll_.get(), EPOLL_CTL_ADD, listener_.get(), EPOLLIN, kListenerId);
    }
    handler_.closed(*conn);
  }
}

}  // namespace android::socketproto
