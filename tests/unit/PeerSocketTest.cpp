// Connections to a peer that another party vouched for: kept only when the listening end is
// that process of that user.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "platform/socket/PeerSocket.h"
#include "tests/unit/Listener.h"

namespace android::socketproto {
namespace {

TEST(PeerSocketTest, OnlyTheProcessVouchedForIsKept) {
  Listener listener;
  const uid_t uid = ::getuid();
  EXPECT_TRUE(connectToPeer(listener.address, ::getpid(), uid, false).valid());
  // The right pid is not enough: after a death, another user may hold the pid and the name.
  EXPECT_FALSE(connectToPeer(listener.address, ::getpid(), uid + 1, false).valid());
  EXPECT_FALSE(connectToPeer(listener.address, ::getpid() + 1, uid, false).valid());
  std::vector<uint8_t> path(listener.address);
  path[0] = '/';  // only abstract names
  EXPECT_FALSE(connectToPeer(path, ::getpid(), uid, false).valid());
}

}  // namespace
}  // namespace android::socketproto
