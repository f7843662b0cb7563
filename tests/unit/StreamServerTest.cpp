// The connection layer of both socket servers, driven in this process: its clients connect to a
// listener of the test's, and each wait() serves what is ready without blocking.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "platform/socket/DirectServer.h"
#include "platform/socket/PeerSocket.h"
#include "platform/socket/StreamServer.h"
#include "servicemanager/SocketBroker.h"

namespace android::socketproto {
namespace {

// Answers every frame with a reply of `replyBytes`.
class Answering : public StreamServer::Handler {
 public:
  bool frame(StreamServer::Connection& conn, uint32_t, std::span<const uint8_t>) override {
    ++frames;
    if (inHandler) ++framesInHandler;
    if (waitInHandler && !inHandler) {
      // A handler that waits again (a call made inside a call it serves), meanwhile its peer
      // sends more, or its connection breaks.
      inHandler = true;
      if (meanwhile) std::exchange(meanwhile, nullptr)();  // once
      if (closeInHandler) server->close(conn, CloseReason::kRefusedFrame);
      for (int i = 0; i < 10; ++i) server->wait(0);
      pollfd ready{server->pollFd(), POLLIN, 0};
      readyInHandler = ::poll(&ready, 1, 0) != 0;
      inHandler = false;
      return true;
    }
    const std::vector<uint8_t> data(replyBytes);
    server->queue(conn, OutFrame::forwardedReply(data));
    return true;
  }
  void closed(StreamServer::Connection& conn) override {
    reasons.push_back(conn.closeReason());
    closedInHandler |= inHandler;
  }
  StreamServer* server = nullptr;
  size_t replyBytes = 0;
  std::vector<CloseReason> reasons;
  bool waitInHandler = false;
  bool closeInHandler = false;
  std::function<void()> meanwhile;
  bool inHandler = false;  // frame() runs
  int frames = 0;
  int framesInHandler = 0;
  bool closedInHandler = false;
  bool readyInHandler = false;  // the waits inside it left something to serve
};

class Served {
 public:
  explicit Served(const ServerLimits& limits) : server_(handler_, limits) {
    handler_.server = &server_;
    UniqueFd listener = listenAtNewAddress(SOMAXCONN, &address_);
    EXPECT_TRUE(server_.start(std::move(listener)));
  }

  UniqueFd connect() {
    UniqueFd fd = connectToPeer(address_, ::getpid(), ::getuid(), true);
    EXPECT_TRUE(fd.valid());
    return fd;
  }
  // Serves until nothing is ready.
  void settle() {
    for (int i = 0; i < 100; ++i) server_.wait(0);
  }
  StreamServer& server() { return server_; }
  Answering& handler() { return handler_; }

 private:
  Answering handler_;
  StreamServer server_;
  std::vector<uint8_t> address_;
};

// Whether the server has closed its end (a refused connection is closed before it is read).
bool closedByServer(int fd) {
  char byte;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

ServerLimits small(size_t perUid, size_t total) {
  ServerLimits limits = DirectServer::kLimits;
  limits.connectionsPerUid = perUid;
  limits.connections = total;
  return limits;
}

TEST(StreamServerTest, ConnectionsPastALimitAreClosedAtOnce) {
  // Each server's own per-user limit (all the test's connections are one user's), and the
  // limit of all users.
  for (const ServerLimits& limits :
       {qorvel::SocketBroker::kLimits, DirectServer::kLimits, small(8, 3)}) {
    Served served(limits);
    const size_t allowed = std::min(limits.connectionsPerUid, limits.connections);
    std::vector<UniqueFd> clients;
    for (size_t i = 0; i <= allowed; ++i) clients.push_back(served.connect());
    served.settle();
    for (size_t i = 0; i < allowed; ++i) ASSERT_FALSE(closedByServer(clients[i].get())) << i;
    EXPECT_TRUE(closedByServer(clients[allowed].get())) << allowed;
    // A connection that ends makes room for another.
    clients.front().reset();
    served.settle();
    clients.push_back(served.connect());
    served.settle();
    EXPECT_FALSE(closedByServer(clients.back().get()));
  }
}

// Sends `bytes` of a frame that announces more, serving meanwhile.
void sendPartFrame(Served& served, int fd, size_t bytes) {
  std::vector<uint8_t> data(bytes);
  const FrameHeader header{kCall, kMaxPayload};
  std::memcpy(data.data(), &header, sizeof(header));
  size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t got =
        ::send(fd, data.data() + sent, data.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (got > 0) sent += static_cast<size_t>(got);
    if (got <= 0 && closedByServer(fd)) return;
    served.server().wait(0);
  }
  served.settle();
}

TEST(StreamServerTest, PastTheMemoryCapTheLargestHolderIsClosed) {
  ServerLimits limits = DirectServer::kLimits;
  // More than the large one holds (its frame, at the most), less than both hold (what came).
  limits.heldPerUid = kMaxPayload + 64 * 1024;
  Served served(limits);
  UniqueFd large = served.connect(), small = served.connect();
  sendPartFrame(served, large.get(), 900 * 1024);
  EXPECT_FALSE(closedByServer(large.get()));
  // The small one passes the cap, but the large one pays.
  sendPartFrame(served, small.get(), 300 * 1024);
  EXPECT_TRUE(closedByServer(large.get()));
  EXPECT_FALSE(closedByServer(small.get()));
  EXPECT_EQ(served.handler().reasons, std::vector<CloseReason>{CloseReason::kMemoryCap});
}

TEST(StreamServerTest, RepliesLeftUnreadCountAsHeld) {
  ServerLimits limits = DirectServer::kLimits;
  limits.heldPerUid = 512 * 1024;
  Served served(limits);
  served.handler().replyBytes = kMaxParcelBytes;
  UniqueFd caller = served.connect();
  std::vector<uint8_t> call;
  OutFrame::call(CallFields{}, {}).appendTo(&call);
  ASSERT_EQ(::send(caller.get(), call.data(), call.size(), 0), static_cast<ssize_t>(call.size()));
  served.settle();
  // The reply does not fit the socket: what waits for the caller is over the cap.
  std::vector<char> taken(64 * 1024);
  while (::recv(caller.get(), taken.data(), taken.size(), MSG_DONTWAIT) > 0) {
  }
  EXPECT_TRUE(closedByServer(caller.get()));
  EXPECT_EQ(served.handler().reasons, std::vector<CloseReason>{CloseReason::kMemoryCap});
  // A peer that takes nothing of what waits for it is closed once the deadline passes.
  limits.heldPerUid = 8 * 1024 * 1024;
  limits.stalledOutput = std::chrono::seconds(1);
  Served stalled(limits);
  stalled.handler().replyBytes = kMaxParcelBytes;
  UniqueFd reader = stalled.connect();
  ASSERT_EQ(::send(reader.get(), call.data(), call.size(), 0), static_cast<ssize_t>(call.size()));
  for (int i = 0; i < 100 && stalled.handler().reasons.empty(); ++i) stalled.server().wait(100);
  EXPECT_EQ(stalled.handler().reasons, std::vector<CloseReason>{CloseReason::kStalledOutput});
  // A peer that hangs up is closed for that.
  UniqueFd gone = served.connect();
  served.settle();
  gone.reset();
  served.settle();
  EXPECT_EQ(served.handler().reasons.back(), CloseReason::kHungUp);
}

TEST(StreamServerTest, AHandlerMayWaitAgain) {
  // Its connection is not read meanwhile (its next frame waits for the handler to return), and
  // one closed meanwhile goes once the handler has returned.
  Served served(DirectServer::kLimits);
  Answering& handler = served.handler();
  handler.waitInHandler = true;
  std::vector<uint8_t> call;
  OutFrame::call(CallFields{}, {}).appendTo(&call);
  UniqueFd caller = served.connect();
  handler.meanwhile = [&] {
    ASSERT_EQ(::send(caller.get(), call.data(), call.size(), 0), static_cast<ssize_t>(call.size()));
  };
  ASSERT_EQ(::send(caller.get(), call.data(), call.size(), 0), static_cast<ssize_t>(call.size()));
  served.settle();
  EXPECT_EQ(handler.frames, 2);
  EXPECT_EQ(handler.framesInHandler, 0);
  handler.meanwhile = nullptr;
  handler.closeInHandler = true;
  UniqueFd closing = served.connect();
  ASSERT_EQ(::send(closing.get(), call.data(), call.size(), 0), static_cast<ssize_t>(call.size()));
  served.settle();
  EXPECT_TRUE(closedByServer(closing.get()));
  EXPECT_FALSE(handler.closedInHandler);
  // A peer that hangs up meanwhile leaves the wait set until the handler returns: the waits
  // inside it (or another thread's) do not spin on the hang-up.
  ServerLimits noIdle = DirectServer::kLimits;
  noIdle.idle.reset();
  Served quiet(noIdle);
  quiet.handler().waitInHandler = true;
  quiet.handler().closeInHandler = false;
  UniqueFd hanging = quiet.connect();
  quiet.handler().meanwhile = [&] { hanging.reset(); };
  ASSERT_EQ(::send(hanging.get(), call.data(), call.size(), 0), static_cast<ssize_t>(call.size()));
  quiet.settle();
  EXPECT_FALSE(quiet.handler().readyInHandler);
  EXPECT_EQ(quiet.handler().reasons, std::vector{CloseReason::kHungUp});
}

}  // namespace
}  // namespace android::socketproto
