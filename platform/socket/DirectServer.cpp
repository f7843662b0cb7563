#include "platform/socket/DirectServer.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>

#include "platform/Parcel.h"
#include "platform/ParcelObjects.h"
#include "platform/socket/PeerSocket.h"

namespace android {

using namespace socketproto;

bool DirectServer::open() {
  socketproto::giveLargeBuffersBack();
  UniqueFd listener = listenAtNewAddress(128, &address_);
  if (!listener.valid() || address_.size() > kMaxAddressBytes) return false;
  return server_.start(std::move(listener)) && server_.watch(daemonFd_, kDaemonId);
}

void DirectServer::setDaemonFd(int fd) {
  server_.unwatch(daemonFd_);  // closed already, mostly, and so unwatched
  daemonFd_ = fd;
  server_.watch(daemonFd_, kDaemonId);
}

bool DirectServer::watchTurnRequests(int fd) {
  return server_.watchEdges(fd, kTurnId);
}

uint64_t DirectServer::newToken(uint64_t cookie) {
  for (;;) {
    uint64_t token = 0;
    const ssize_t got = ::getrandom(&token, sizeof(token), 0);
    if (got == sizeof(token) && token != 0) {
      tokens_[cookie].push_back(token);
      host_.acquireLocal(cookie);  // until the daemon says to forget the token
      return token;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got == sizeof(token)) continue;  // 0 is never a token
    // Without a random token anyone could guess the way in: this process stops taking direct
    // connections, and its callers, refused at the address, go through the daemon.
    server_.stopListening();
    return 0;
  }
}

void DirectServer::forget(uint64_t cookie, uint64_t token) {
  auto found = tokens_.find(cookie);
  if (found == tokens_.end() || std::erase(found->second, token) == 0) return;
  if (found->second.empty()) tokens_.erase(found);
  host_.releaseLocal(cookie);
}

bool DirectServer::frame(StreamServer::Connection& conn, uint32_t type,
                         std::span<const uint8_t> payload) {
  InFrame<CallFields> call;
  if (type != kCall || !parseCall(payload, &call)) return false;
  Parcel reply;
  status_t status = DEAD_OBJECT;  // what a caller without the object's token learns
  auto tokens = tokens_.find(call.fields.cookie);
  if (tokens != tokens_.end() && std::find(tokens->second.begin(), tokens->second.end(),
                                           call.fields.token) != tokens->second.end()) {
    Parcel request;
    request.setData(call.data.data(), call.data.size());
    status = dispatch_(call.fields.cookie, call.fields.code, request, &reply, call.fields.flags,
                       CallerIdentity{conn.uid(), conn.pid()});
  }
  if (status == OK &&
      (reply.dataSize() > kMaxParcelBytes || ParcelObjects::objects(reply).size() > kMaxObjects)) {
    status = FAILED_TRANSACTION;
  }
  // An answer with objects goes to the daemon, which makes them the caller's; the caller is
  // told where to claim it.
  uint64_t key = 0;
  if (status == OK && !ParcelObjects::objects(reply).empty()) {
    status =
        stash_ ? stash_(reply, CallerIdentity{conn.uid(), conn.pid()}, &key) : FAILED_TRANSACTION;
  }
  if (status != OK) {
    server_.queue(conn, OutFrame::reply(status, nullptr));
  } else if (key != 0) {
    server_.queue(conn, OutFrame::stashed(key));
  } else {
    server_.queue(conn, OutFrame::forwardedReply({reply.data(), reply.dataSize()}));
  }
  return true;
}

}  // namespace android
