#include <gtest/gtest.h>

#include "servicemanager/HandleTable.h"

namespace qorvel {
namespace {

TEST(HandleTableTest, AHandleLivesAsLongAsItsReferences) {
  HandleTable table;
  auto a = std::make_shared<SocketNode>(SocketNode{1, 10, 100, 1000});
  auto b = std::make_shared<SocketNode>(SocketNode{2, 10, 200, 2000});
  const uint32_t handle = table.acquire(a);
  EXPECT_NE(handle, 0u);  // 0 is the manager's
  EXPECT_EQ(table.acquire(a), handle);
  EXPECT_EQ(table.acquire(a), handle);
  const uint32_t other = table.acquire(b);
  EXPECT_NE(other, handle);
  EXPECT_EQ(a.use_count(), 2);  // one share for the handle, however many references

  // Three references: given back two and one, the handle goes with the last.
  EXPECT_EQ(table.release(handle, 2), nullptr);
  EXPECT_EQ(table.find(handle), a.get());
  EXPECT_EQ(table.release(handle, 1), a);
  EXPECT_EQ(table.find(handle), nullptr);
  EXPECT_EQ(table.release(handle, 1), nullptr);  // a late release reaches nothing
  EXPECT_EQ(table.find(other), b.get());

  // A handle number is never given again while the peer is connected.
  const uint32_t again = table.acquire(a);
  EXPECT_NE(again, handle);
  EXPECT_NE(again, other);
}

}  // namespace
}  // namespace qorvel
