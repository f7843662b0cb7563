// The proxies a process holds, one per remote handle.
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "platform/ProxyTable.h"

namespace android {
namespace {

class CountingOwner : public ProxyOwner {
 public:
  status_t transact(uint32_t, uint32_t, const Parcel&, Parcel*, uint32_t) override { return OK; }
  void forgetProxy(uint32_t handle) override {
    forgotten.push_back(handle);
    table.forget(handle);
  }
  ProxyTable table;
  std::vector<uint32_t> forgotten;
};

TEST(ProxyTableTest, OneProxyPerHandleForAsLongAsItIsHeld) {
  CountingOwner owner;
  // Out of order, so that the sorted table must insert in the middle.
  TransportHost::Arrived nine = owner.table.get(owner, 9);
  TransportHost::Arrived two = owner.table.get(owner, 2);
  TransportHost::Arrived five = owner.table.get(owner, 5);
  EXPECT_TRUE(nine.isNew && two.isNew && five.isNew);
  for (auto [handle, held] : {std::pair{9u, &nine}, {2u, &two}, {5u, &five}}) {
    // The same handle again is the same proxy, and not new: its extra reference goes back.
    TransportHost::Arrived again = owner.table.get(owner, handle);
    EXPECT_FALSE(again.isNew) << handle;
    EXPECT_EQ(again.proxy, held->proxy) << handle;
  }
  EXPECT_TRUE(owner.forgotten.empty());
  five = {};
  EXPECT_EQ(owner.forgotten, std::vector<uint32_t>{5});
  EXPECT_TRUE(owner.table.get(owner, 5).isNew);  // made again, and gone again at once
  EXPECT_FALSE(owner.table.get(owner, 9).isNew);
}

TEST(ProxyTableTest, ProxiesDroppedInTheOrderTheyCameLeaveTheOthersFound) {
  CountingOwner owner;
  std::vector<sp<IBinder>> held;
  for (uint32_t handle = 1; handle <= 40; ++handle)
    held.push_back(owner.table.get(owner, handle).proxy);
  // Dropped from the lowest handle up, as a listing does, past the point where the table sweeps.
  for (uint32_t handle = 1; handle <= 30; ++handle) held[handle - 1] = nullptr;
  for (uint32_t handle = 1; handle <= 40; ++handle) {
    TransportHost::Arrived again = owner.table.get(owner, handle);
    EXPECT_EQ(again.isNew, handle <= 30) << handle;
    if (handle > 30) {
      EXPECT_EQ(again.proxy, held[handle - 1]) << handle;
    }
  }
}

}  // namespace
}  // namespace android
