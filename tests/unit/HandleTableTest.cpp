#include <gtest/gtest.h>

#include "servicemanager/HandleTable.h"

namespace qorvel {
namespace {

TEST(HandleTableTest, AHandleLivesAsLongAsItsReferences) {
  NodeTable nodes;
  HandleTable table;
  SocketNode& a = nodes.add(10, 100, 1000);
  SocketNode& b = nodes.add(10, 200, 2000);
  const uint32_t handle = table.acquire(a);
  EXPECT_NE(handle, 0u);  // 0 is the manager's
  EXPECT_EQ(table.acquire(a), handle);
  EXPECT_EQ(table.acquire(a), handle);
  const uint32_t other = table.acquire(b);
  EXPECT_NE(other, handle);
  EXPECT_EQ(a.handles, 1u);  // one count for the handle, however many references

  // Three references: given back two and one, the handle goes with the last.
  EXPECT_EQ(table.release(handle, 2), nullptr);
  EXPECT_EQ(table.find(handle), &a);
  EXPECT_EQ(table.release(handle, 1), &a);
  EXPECT_EQ(a.handles, 0u);
  EXPECT_EQ(table.find(handle), nullptr);
  EXPECT_EQ(table.release(handle, 1), nullptr);  // a late release reaches nothing
  EXPECT_EQ(table.find(other), &b);

  // A handle number is never given again while the peer is connected.
  const uint32_t again = table.acquire(a);
  EXPECT_NE(again, handle);
  EXPECT_NE(again, other);
}

TEST(HandleTableTest, ANodeGoesWithTheLastNameOrHandleThatLeadsToIt) {
  NodeTable nodes;
  HandleTable first, second;
  SocketNode& node = nodes.add(10, 100, 1000);
  first.acquire(node);
  second.acquire(node);
  node.named = false;
  EXPECT_EQ(nodes.removeIfUnreachable(node), std::nullopt);  // two handles left
  nodes.removeIfUnreachable(*first.release(1, 1));
  EXPECT_EQ(nodes.size(), 1u);
  const std::optional<SocketNode> gone = nodes.removeIfUnreachable(*second.releaseAll().at(0));
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(gone->token, 1000u);  // what the owner is told to forget
  EXPECT_EQ(nodes.size(), 0u);
}

}  // namespace
}  // namespace qorvel
