// The direct side of a serving process on the socket transport: a listening socket at an
// abstract address, and the connections that callers open to it once the daemon has handed
// them one of this process's objects. A call names the object by its cookie and must quote the
// token the object was given when it was handed to the daemon, so no process reaches an object
// it was never handed. The caller's identity is its connection's peer credentials, from the
// kernel.
//
// Its connections are a StreamServer's, held to its limits (kLimits): a caller can only hurt
// itself, and a caller refused for a limit goes through the daemon.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <unordered_map>
#include <vector>

#include "platform/Transport.h"
#include "platform/UniqueFd.h"
#include "platform/socket/Frames.h"
#include "platform/socket/StreamServer.h"

namespace android {

class DirectServer : private socketproto::StreamServer::Handler {
 public:
  // Fewer connections per user than the daemon takes: a serving process keeps its descriptors
  // for its own work, and a caller that is refused loses nothing (the daemon carries its call).
  // A caller connects again after an idle close, so idle connections need not be kept.
  static constexpr socketproto::ServerLimits kLimits{
      .connectionsPerUid = 64,
      .connections = 1024,
      .idle = std::chrono::seconds(30),
  };

  // Hands an answer with objects to the daemon for `caller` to claim (objects reach another
  // process through the daemon alone): the key it is kept under, or the status of a failure.
  using Stasher =
      std::function<status_t(const Parcel& reply, const CallerIdentity& caller, uint64_t* key)>;
  // Runs a call for a local object, as TransportHost::dispatch does.
  using Dispatcher =
      std::function<status_t(uint64_t cookie, uint32_t code, const Parcel& data, Parcel* reply,
                             uint32_t flags, const CallerIdentity& caller)>;

  // `host` runs the calls (through `dispatch` when given); `daemonFd` is the connection to the
  // daemon, which the serving loop watches beside the callers.
  DirectServer(TransportHost& host, int daemonFd, Stasher stash = nullptr,
               Dispatcher dispatch = nullptr)
      : host_(host),
        daemonFd_(daemonFd),
        stash_(std::move(stash)),
        dispatch_(
            dispatch
                ? std::move(dispatch)
                : [&host](
                      uint64_t cookie, uint32_t code, const Parcel& data, Parcel* reply,
                      uint32_t flags,
                      const CallerIdentity&
                          caller) { return host.dispatch(cookie, code, data, reply, flags, caller); }),
        server_(*this, kLimits) {}
  DirectServer(const DirectServer&) = delete;
  DirectServer& operator=(const DirectServer&) = delete;

  // Opens the listener at an address the kernel picks. false when it cannot.
  bool open();
  std::span<const uint8_t> address() const { return {address_.data(), address_.size()}; }
  // A new token for the object named `cookie`, a random value, each time the object is handed
  // to the daemon; each stays valid until the daemon says to forget it. 0 when no random value
  // can be had (getrandom fails): the server then stops listening for good, and its objects
  // are called through the daemon.
  uint64_t newToken(uint64_t cookie);
  // The daemon no longer hands out `token` for the object (nothing leads to it any more, or it
  // kept an earlier token): calls quoting it reach nothing from now on. Each token holds the
  // object in the host until it is forgotten.
  void forget(uint64_t cookie, uint64_t token);
  // The process has a new connection to the daemon (the last was closed): watch that one.
  void setDaemonFd(int fd);
  // A wait for an answer on `fd` (a link to another process) begins: the serving loop watches
  // it beside the callers (and wakes kWatched) until endWait(), or until pauseWait() says its
  // answer has come while another wait ran. Each wait has a descriptor of its own. false when it
  // cannot be watched.
  bool beginWait(int fd) { return server_.watch(fd, kWaitedId); }
  void pauseWait(int fd) { server_.setReadable(fd, kWaitedId, false); }
  void endWait(int fd) { server_.unwatch(fd); }
  // For a process's own event loop: a descriptor that polls readable when a direct call or the
  // daemon's connection waits, and serveReady(), which serves the direct calls that have come,
  // waiting up to `timeoutMs` (-1: as long as it takes) for the first: kWatched when the
  // daemon's connection can be read or a turn request (below) was written, kFailed if waiting
  // failed.
  int pollFd() const { return server_.pollFd(); }
  socketproto::StreamServer::Wake serveReady(int timeoutMs = 0) { return server_.wait(timeoutMs); }
  // Wakes serveReady() each time `fd` (an eventfd) is written: another thread wants the turn of
  // the thread that waits.
  bool watchTurnRequests(int fd);

 private:
  static constexpr uint64_t kDaemonId = 1;
  static constexpr uint64_t kWaitedId = 2;
  static constexpr uint64_t kTurnId = 3;

  bool frame(socketproto::StreamServer::Connection& conn, uint32_t type,
             std::span<const uint8_t> payload) override;

  TransportHost& host_;
  int daemonFd_;
  Stasher stash_;
  Dispatcher dispatch_;
  socketproto::StreamServer server_;
  std::vector<uint8_t> address_;
  // The tokens that reach each object, by cookie (one, mostly).
  std::unordered_map<uint64_t, std::vector<uint64_t>> tokens_;
};

}  // namespace android
