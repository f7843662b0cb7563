#include "platform/socket/DirectServer.h"

#include <sys/epoll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>

#include "platform/Parcel.h"

namespace android {

using namespace socketproto;

namespace {

constexpr uint64_t kListenerId = 0;
constexpr uint64_t kDaemonId = 1;
constexpr uint64_t kWaitedId = 2;

bool control(int epoll, int op, int fd, uint32_t events, uint64_t id) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = id;
  return ::epoll_ctl(epoll, op, fd, &event) == 0;
}

}  // namespace

bool DirectServer::open() {
  socketproto::giveLargeBuffersBack();
  listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener_.valid()) return false;
  // Binding the family alone has the kernel pick a free abstract name.
  sockaddr_un bound{};
  bound.sun_family = AF_UNIX;
  socklen_t length = sizeof(sa_family_t);
  if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&bound), length) != 0 ||
      ::listen(listener_.get(), 128) != 0) {
    return false;
  }
  length = sizeof(bound);
  if (::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    return false;
  }
  const size_t nameSize = length - offsetof(sockaddr_un, sun_path);
  if (nameSize == 0 || nameSize > kMaxAddressBytes) return false;
  address_.assign(bound.sun_path, bound.sun_path + nameSize);

  connectionLimit_ = Acceptor::connectionLimit(kMaxConnections);
  epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_.valid() ||
      !control(epoll_.get(), EPOLL_CTL_ADD, listener_.get(), EPOLLIN, kListenerId)) {
    return false;
  }
  listening_ = true;
  return control(epoll_.get(), EPOLL_CTL_ADD, daemonFd_, EPOLLIN, kDaemonId);
}

uint64_t DirectServer::newToken(uint64_t cookie) {
  for (;;) {
    uint64_t token = 0;
    const ssize_t got = ::getrandom(&token, sizeof(token), 0);
    if (got == sizeof(token) && token != 0) {
      tokens_[cookie].push_back(token);
      return token;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got == sizeof(token)) continue;  // 0 is never a token
    // Without a random token anyone could guess the way in: this process stops taking direct
    // connections, and its callers, refused at the address, go through the daemon.
    stopListening();
    return 0;
  }
}

void DirectServer::forget(uint64_t cookie, uint64_t token) {
  auto found = tokens_.find(cookie);
  if (found == tokens_.end()) return;
  std::erase(found->second, token);
  if (found->second.empty()) tokens_.erase(found);
}

void DirectServer::stopListening() {
  if (listening_) ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, listener_.get(), nullptr);
  listening_ = false;
  listener_.reset();
}

bool DirectServer::serveUntilReadable(int fd) {
  // While another descriptor is waited for, the daemon's connection is left alone: what it
  // brings is read after that wait.
  const bool daemon = fd == daemonFd_;
  if (!daemon && (!control(epoll_.get(), EPOLL_CTL_MOD, daemonFd_, 0, kDaemonId) ||
                  !control(epoll_.get(), EPOLL_CTL_ADD, fd, EPOLLIN, kWaitedId))) {
    return false;
  }
  bool ready = false, failed = false, told = false;
  epoll_event events[32];
  const auto quick = std::chrono::steady_clock::now() + std::chrono::milliseconds(kQuickAnswerMs);
  while (!ready && !failed) {
    // Woken once a second while callers are connected, to hold them to their deadlines, and
    // once the wait has lasted kQuickAnswerMs, to tell the host.
    int timeout = connections_.empty() ? -1 : 1000;
    if (!told) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(quick - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        host_.beforeWait();
        told = true;
      } else {
        timeout = static_cast<int>(left.count());
      }
    }
    const int count = ::epoll_wait(epoll_.get(), events, 32, timeout);
    if (count < 0) {
      failed = errno != EINTR;
      continue;
    }
    for (int i = 0; i < count; ++i) {
      const uint64_t id = events[i].data.u64;
      if (id == kDaemonId || id == kWaitedId) {
        ready = true;
      } else if (id == kListenerId) {
        accept();
      } else if (auto found = connections_.find(id); found != connections_.end()) {
        bool ok = true;
        if (events[i].events & EPOLLOUT) {
          writeTo(*found->second, &ok);
          if (ok && found->second->unsent() <= kMaxUnreadReplies) {
            process(id);
            account(id);
            continue;
          }
        }
        if (!ok) {
          close(id);
        } else if (events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) {
          readFrom(id);
        }
        account(id);
      }
    }
    expire();
  }
  if (!daemon) {
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
    control(epoll_.get(), EPOLL_CTL_MOD, daemonFd_, EPOLLIN, kDaemonId);
  }
  return ready;
}

void DirectServer::accept() {
  // One wake takes at most a batch, as the daemon does, so that the callers already connected
  // are served between batches of a crowd of new ones.
  for (int i = 0; i < Acceptor::kAcceptsPerWake; ++i) {
    UniqueFd fd;
    ucred credentials{};
    const Acceptor::Result result = acceptor_.accept(listener_.get(), &fd, &credentials);
    if (result == Acceptor::Result::kNone) return;
    if (result == Acceptor::Result::kStalled) {
      // Not even the reserve: stop listening until a connection ends.
      ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, listener_.get(), nullptr);
      listening_ = false;
      return;
    }
    // Past a limit the connection is closed before anything is read from it: the caller sees
    // its call unread and goes through the daemon.
    OfUid& ofUid = ofUid_[credentials.uid];
    if (ofUid.connections >= kMaxConnectionsPerUid || connections_.size() >= connectionLimit_) {
      if (ofUid.connections == 0) ofUid_.erase(credentials.uid);
      continue;
    }
    const uint64_t id = nextId_++;
    if (!control(epoll_.get(), EPOLL_CTL_ADD, fd.get(), EPOLLIN, id)) continue;
    auto conn = std::make_unique<Connection>();
    conn->fd = std::move(fd);
    conn->uid = credentials.uid;
    conn->pid = credentials.pid;
    conn->events = EPOLLIN;
    conn->lastActive = std::chrono::steady_clock::now();
    ++ofUid.connections;
    connections_.emplace(id, std::move(conn));
  }
}

void DirectServer::readFrom(uint64_t id) {
  Connection& conn = *connections_.at(id);
  const status_t status = conn.reader.fill(conn.fd.get());
  if (status == WOULD_BLOCK) return;
  conn.lastActive = std::chrono::steady_clock::now();
  if (status != OK) {
    close(id);
    return;
  }
  process(id);
}

void DirectServer::process(uint64_t id) {
  Connection& conn = *connections_.at(id);
  bool ok = true;
  while (ok && conn.unsent() <= kMaxUnreadReplies) {
    FrameHeader header;
    std::span<const uint8_t> payload;
    const status_t status = conn.reader.take(&header, &payload);
    if (status == NOT_ENOUGH_DATA) break;
    ok = status == OK && header.type == kCall;
    if (ok) answer(conn, payload, &ok);
  }
  if (!ok) {
    close(id);
    return;
  }
  conn.reader.trim();
  const bool waiting = conn.unsent() <= kMaxUnreadReplies && conn.reader.pending() > 0;
  if (waiting && !conn.partialSince) {
    conn.partialSince = std::chrono::steady_clock::now();
  } else if (!waiting) {
    conn.partialSince.reset();
  }
  watch(id, conn);
}

void DirectServer::answer(Connection& conn, std::span<const uint8_t> payload, bool* ok) {
  InFrame<CallFields> call;
  if (!parseCall(payload, &call)) {
    *ok = false;
    return;
  }
  Parcel reply;
  status_t status = DEAD_OBJECT;  // what a caller without the object's token learns
  auto tokens = tokens_.find(call.fields.cookie);
  if (tokens != tokens_.end() && std::find(tokens->second.begin(), tokens->second.end(),
                                           call.fields.token) != tokens->second.end()) {
    Parcel request;
    request.setData(call.data.data(), call.data.size());
    ++depth_;
    status = host_.dispatch(call.fields.cookie, call.fields.code, request, &reply,
                            call.fields.flags, CallerIdentity{conn.uid, conn.pid});
    --depth_;
  }
  if (status == OK && reply.dataSize() > kMaxParcelBytes) status = FAILED_TRANSACTION;
  // Replies travel as plain bytes, as on the daemon's path.
  const OutFrame frame = status == OK ? OutFrame::forwardedReply({reply.data(), reply.dataSize()})
                                      : OutFrame::reply(status, nullptr);
  frame.appendTo(&conn.out);
  writeTo(conn, ok);
}

void DirectServer::writeTo(Connection& conn, bool* ok) {
  while (conn.outSent < conn.out.size()) {
    const ssize_t sent = ::send(conn.fd.get(), conn.out.data() + conn.outSent,
                                conn.out.size() - conn.outSent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (sent <= 0) {
      *ok = false;
      return;
    }
    conn.outSent += static_cast<size_t>(sent);
    conn.lastActive = std::chrono::steady_clock::now();
  }
  if (conn.outSent == conn.out.size()) {
    // A large reply's buffer goes back once it is written.
    if (conn.out.capacity() > socketproto::FrameReader::kKeptBytes) {
      std::vector<uint8_t>().swap(conn.out);
    }
    conn.out.clear();
    conn.outSent = 0;
  }
}

void DirectServer::watch(uint64_t id, Connection& conn) {
  const uint32_t wanted = (conn.unsent() <= kMaxUnreadReplies ? uint32_t{EPOLLIN} : 0u) |
                          (conn.unsent() != 0 ? uint32_t{EPOLLOUT} : 0u);
  if (wanted != conn.events && control(epoll_.get(), EPOLL_CTL_MOD, conn.fd.get(), wanted, id)) {
    conn.events = wanted;
  }
}

void DirectServer::close(uint64_t id) {
  auto found = connections_.find(id);
  if (found == connections_.end()) return;
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, found->second->fd.get(), nullptr);
  auto ofUid = ofUid_.find(found->second->uid);
  held_ -= found->second->held;
  if (ofUid != ofUid_.end()) {
    ofUid->second.held -= found->second->held;
    if (--ofUid->second.connections == 0) ofUid_.erase(ofUid);
  }
  connections_.erase(found);
  if (!listening_ && listener_.valid()) {
    listening_ = control(epoll_.get(), EPOLL_CTL_ADD, listener_.get(), EPOLLIN, kListenerId);
  }
}

void DirectServer::account(uint64_t id) {
  auto found = connections_.find(id);
  if (found == connections_.end()) return;
  Connection& conn = *found->second;
  const size_t held = conn.reader.capacity() + conn.out.capacity();
  OfUid& ofUid = ofUid_.at(conn.uid);
  ofUid.held = ofUid.held - conn.held + held;
  held_ = held_ - conn.held + held;
  conn.held = held;
  const uid_t uid = conn.uid;
  // The connection that holds the most pays, not the one that happened to pass the cap: a
  // caller with one large call is not closed for the many that others leave unread.
  for (auto of = ofUid_.find(uid); of != ofUid_.end() && of->second.held > kMaxHeldPerUid;
       of = ofUid_.find(uid)) {
    close(largest(uid));
  }
  while (held_ > kMaxHeld) close(largest(std::nullopt));
}

uint64_t DirectServer::largest(std::optional<uid_t> uid) const {
  uint64_t id = 0;
  size_t most = 0;
  for (const auto& [candidate, conn] : connections_) {
    if ((!uid || conn->uid == *uid) && (id == 0 || conn->held > most)) {
      id = candidate;
      most = conn->held;
    }
  }
  return id;
}

void DirectServer::expire() {
  const auto now = std::chrono::steady_clock::now();
  if (now < nextExpiry_) return;
  nextExpiry_ = now + std::chrono::seconds(1);
  std::vector<uint64_t> expired;
  for (const auto& [id, conn] : connections_) {
    if ((conn->partialSince && now - *conn->partialSince >= kPartialFrameDeadline) ||
        now - conn->lastActive >= kIdleTimeout) {
      expired.push_back(id);
    }
  }
  for (uint64_t id : expired) close(id);
}

}  // namespace android
