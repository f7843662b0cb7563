// The proxies a process holds, one per remote handle.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/ProxyTable.h"

namespace android {
namespace {

class CountingOwner : public ProxyOwner {
 public:
  status_t transact(uint32_t, uint32_t, const Parcel&, Parcel*, uint32_t) override { return OK; }
  void forgetProxy(uint32_t handle, const RemoteBinder* proxy) override {
    forgotten.push_back(handle);
    // Another thread asks for the handle between the proxy's last reference and its forgetting.
    if (racing) raced = table.get(*this, handle);
    table.forget(handle, proxy);
  }
  status_t watchDeath(uint32_t handle) override {
    watches.push_back(static_cast<int>(handle));
    if (whileWatching) whileWatching();
    return watchAnswer;
  }
  void unwatchDeath(uint32_t handle) override { watches.push_back(-static_cast<int>(handle)); }
  ProxyTable table;
  std::vector<uint32_t> forgotten;
  std::vector<int> watches;  // a handle watched, or (negative) no longer watched
  status_t watchAnswer = OK;
  std::function<void()> whileWatching;
  bool racing = false;
  TransportHost::Arrived raced;
};

class Recipient : public IBinder::DeathRecipient {
 public:
  void binderDied(const sp<IBinder>& who) override { told.push_back(who); }
  std::vector<sp<IBinder>> told;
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
  // A proxy on its way out is not handed out again, and its going leaves its successor listed.
  owner.racing = true;
  nine = {};
  owner.racing = false;
  EXPECT_TRUE(owner.raced.isNew);
  EXPECT_EQ(owner.table.find(9), owner.raced.proxy);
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

TEST(ProxyTableTest, DeathNoticesAreWatchedWhileLinkedAndToldOnce) {
  CountingOwner owner;
  sp<IBinder> proxy = owner.table.get(owner, 3).proxy;
  auto first = sp<Recipient>::make(), second = sp<Recipient>::make();
  // The transport watches once, from the first link to the last unlink.
  EXPECT_EQ(proxy->linkToDeath(first), OK);
  EXPECT_EQ(proxy->linkToDeath(second), OK);
  EXPECT_EQ(proxy->unlinkToDeath(second), OK);
  EXPECT_EQ(proxy->unlinkToDeath(second), NAME_NOT_FOUND);
  EXPECT_EQ(owner.watches, std::vector<int>{3});
  EXPECT_EQ(proxy->unlinkToDeath(first), OK);
  EXPECT_EQ(owner.watches, (std::vector<int>{3, -3}));
  // A notice tells each recipient linked, once, and the object stays dead.
  EXPECT_EQ(proxy->linkToDeath(first), OK);
  EXPECT_EQ(proxy->linkToDeath(second), OK);
  proxy->remoteBinder()->sendObituary();
  proxy->remoteBinder()->sendObituary();
  EXPECT_EQ(first->told, std::vector<sp<IBinder>>{proxy});
  EXPECT_EQ(second->told, std::vector<sp<IBinder>>{proxy});
  EXPECT_EQ(proxy->linkToDeath(first), DEAD_OBJECT);
  // A proxy that goes while linked stops the watch, before its handle is forgotten.
  owner.watches.clear();
  sp<IBinder> other = owner.table.get(owner, 4).proxy;
  EXPECT_EQ(other->linkToDeath(first), OK);
  other = nullptr;
  EXPECT_EQ(owner.watches, (std::vector<int>{4, -4}));
  // Linking to what the transport says is dead already fails, and asks no more.
  owner.watchAnswer = DEAD_OBJECT;
  sp<IBinder> dead = owner.table.get(owner, 5).proxy;
  EXPECT_EQ(dead->linkToDeath(first), DEAD_OBJECT);
  EXPECT_EQ(dead->linkToDeath(first), DEAD_OBJECT);
  EXPECT_EQ(std::count(owner.watches.begin(), owner.watches.end(), 5), 1);
  // A notice that another thread reads while the watch is asked for is delivered meanwhile (the
  // request holds no lock it needs), and the link finds the object dead.
  owner.watchAnswer = OK;
  sp<IBinder> dying = owner.table.get(owner, 6).proxy;
  owner.whileWatching = [&] { std::thread([&] { dying->remoteBinder()->sendObituary(); }).join(); };
  EXPECT_EQ(dying->linkToDeath(first), DEAD_OBJECT);
}

}  // namespace
}  // namespace android
