// The map from binder handles to values, against a std::map doing the same.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "platform/HandleMap.h"

namespace android {
namespace {

// Sets, erases, and clears, in an order that marks entries and sweeps them again and again:
// handles set out of order, set again while live, while marked and once swept, erased twice or
// never set, and new handles set next to marked ones.
TEST(HandleMapTest, KeepsWhatAStdMapKeeps) {
  enum Op { kSet, kErase, kClear };
  const struct {
    Op op;
    std::vector<uint32_t> handles;  // one step each
  } phases[] = {
      {kSet, {5, 1, 9, 3, 7, 3}},
      {kErase, {4, 1, 1}},
      {kSet, {1}},
      {kErase, {9, 5, 3}},  // swept: 1 7
      {kSet, {5, 0, 0xFFFFFFFF}},
      {kErase, {7}},
      {kSet, {6}},
      {kErase, {0, 0xFFFFFFFF}},  // swept: 1 5 6
      {kErase, {5}},
      {kSet, {5}},
      {kErase, {1, 6}},  // swept: 5
      {kErase, {5}},     // swept: empty
      {kSet, {2, 4}},
      {kErase, {2}},  // swept: 4
      {kSet, {3, 8}},
      {kErase, {3}},  // 3 marked, then cleared with the rest
      {kClear, {0}},
      {kSet, {4}},
      {kErase, {3}},
      {kSet, {3}},
  };
  const uint32_t probes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xFFFFFFFF};

  HandleMap<std::shared_ptr<int>> map;
  std::map<uint32_t, int> model;
  int next = 0;
  for (const auto& [op, handles] : phases) {
    for (uint32_t handle : handles) {
      SCOPED_TRACE(testing::Message() << "after step " << next << " on " << handle);
      if (op == kSet) {
        std::shared_ptr<int>& set = map.set(handle, std::make_shared<int>(next));
        EXPECT_EQ(&set, map.find(handle));
        model[handle] = next;
      } else if (op == kErase) {
        // The value goes at once, not when its mark is swept.
        std::weak_ptr<int> was = map.find(handle) ? *map.find(handle) : nullptr;
        map.erase(handle);
        EXPECT_TRUE(was.expired());
        model.erase(handle);
      } else {
        map.clear();
        model.clear();
      }
      ++next;

      EXPECT_EQ(map.size(), model.size());
      std::vector<std::pair<uint32_t, int>> visited;
      map.forEach([&](uint32_t h, std::shared_ptr<int>& value) {
        visited.emplace_back(h, value ? *value : -1);
      });
      EXPECT_EQ(visited, (std::vector<std::pair<uint32_t, int>>(model.begin(), model.end())));
      for (uint32_t probe : probes) {
        const auto* found = std::as_const(map).find(probe);
        const auto modelled = model.find(probe);
        ASSERT_EQ(found != nullptr, modelled != model.end()) << probe;
        if (found) {
          EXPECT_EQ(**found, modelled->second) << probe;
        }
      }
    }
  }
}

}  // namespace
}  // namespace android
