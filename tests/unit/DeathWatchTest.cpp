// Who the daemon tells of an object's death.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "servicemanager/DeathWatch.h"

namespace qorvel {
namespace {

std::vector<std::pair<uint64_t, uint32_t>> told(DeathWatch& watch, uint64_t node) {
  std::vector<std::pair<uint64_t, uint32_t>> out;
  for (const DeathWatch::Watcher& w : watch.died(node)) out.emplace_back(w.peer, w.handle);
  return out;
}

TEST(DeathWatch, EachWatcherIsToldOnceByItsOwnHandleUntilItsWatchEnds) {
  using Told = std::vector<std::pair<uint64_t, uint32_t>>;
  DeathWatch watch;
  // Peers 1 and 2 watch node 100, by handles of their own; a second watch by a handle is the
  // first.
  watch.watch(1, 5, 100);
  watch.watch(1, 5, 100);
  watch.watch(2, 9, 100);
  EXPECT_EQ(watch.size(), 2u);
  EXPECT_EQ(told(watch, 100), (Told{{1, 5}, {2, 9}}));
  EXPECT_EQ(told(watch, 100), Told{});  // once
  EXPECT_EQ(watch.size(), 0u);
  // A watch ends when taken back (by its handle), or when its peer goes.
  watch.watch(1, 5, 200);
  watch.watch(1, 6, 200);
  watch.watch(2, 9, 200);
  watch.watch(2, 3, 300);
  watch.unwatch(1, 5);
  watch.unwatch(1, 7);  // no such watch
  watch.peerGone(2);
  EXPECT_EQ(told(watch, 200), (Told{{1, 6}}));
  EXPECT_EQ(told(watch, 300), Told{});
  EXPECT_EQ(watch.size(), 0u);
}

}  // namespace
}  // namespace qorvel
