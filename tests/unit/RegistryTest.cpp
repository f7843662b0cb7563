#include <gtest/gtest.h>

#include "servicemanager/Registry.h"

namespace qorvel {
namespace {

using android::BAD_VALUE;
using android::OK;
using android::PERMISSION_DENIED;

std::vector<std::u16string> names(const Registry& registry, const std::u16string* after,
                                  size_t limit, bool* more) {
  std::vector<std::u16string> out;
  for (const auto& [name, node] : registry.page(after, limit, more)) out.push_back(*name);
  return out;
}

TEST(Registry, NamesAreValidatedAndFound) {
  Registry registry;
  EXPECT_EQ(registry.add(u"", 1, 0), BAD_VALUE);
  EXPECT_EQ(registry.add(std::u16string(256, u'x'), 1, 0), BAD_VALUE);
  EXPECT_EQ(registry.add(std::u16string(255, u'x'), 1, 0), OK);
  EXPECT_EQ(registry.add(u"a", 2, 1000), OK);
  EXPECT_EQ(registry.find(u"a"), 2u);
  EXPECT_EQ(registry.find(u"A"), std::nullopt);
}

TEST(Registry, OnlyTheSameUserOrRootTakesOverAName) {
  Registry registry;
  ASSERT_EQ(registry.add(u"svc", 1, 1000), OK);
  EXPECT_EQ(registry.add(u"svc", 2, 1001), PERMISSION_DENIED);
  EXPECT_EQ(registry.find(u"svc"), 1u);
  EXPECT_EQ(registry.add(u"svc", 3, 1000), OK);
  EXPECT_EQ(registry.find(u"svc"), 3u);
  EXPECT_EQ(registry.add(u"svc", 4, 0), OK);
  EXPECT_EQ(registry.find(u"svc"), 4u);
  // The node that lost the name no longer frees it when it dies.
  registry.removeNode(3);
  EXPECT_EQ(registry.find(u"svc"), 4u);
  // Once the holder dies, anyone may take the name.
  registry.removeNode(4);
  EXPECT_EQ(registry.find(u"svc"), std::nullopt);
  EXPECT_EQ(registry.add(u"svc", 5, 1001), OK);
}

TEST(Registry, DeadNodesLoseAllTheirNames) {
  Registry registry;
  registry.add(u"a", 1, 0);
  registry.add(u"b", 1, 0);
  registry.add(u"c", 2, 0);
  registry.removeNode(1);
  EXPECT_EQ(registry.size(), 1u);
  EXPECT_EQ(registry.find(u"c"), 2u);
  registry.removeNode(99);  // unknown: nothing happens
  EXPECT_EQ(registry.size(), 1u);
}

TEST(Registry, NamesAreBoundedPerUserAndInAll) {
  // Names of 255 units, each user adding until refused: a user within its units, all together
  // within what a client takes of a listing, and room again once a name goes.
  Registry registry;
  size_t added = 0;
  auto next = [&added] {
    std::u16string name(255, u'x');
    for (size_t n = added, i = 0; n != 0; n /= 10) name[i++] = static_cast<char16_t>(u'0' + n % 10);
    return name;
  };
  for (uid_t uid = 1000; uid < 1100; ++uid) {
    size_t mine = 0;
    while (registry.add(next(), added + 1, uid, uid) == OK) ++added, ++mine;
    if (mine < Registry::kMaxUnitsPerUid / 255) break;
    EXPECT_EQ(mine, Registry::kMaxUnitsPerUid / 255) << uid;
  }
  EXPECT_EQ(added, android::managerproto::kMaxListingUnits / 255);
  registry.removeNode(1);
  EXPECT_EQ(registry.add(next(), added + 1, 2000, 2000), OK);
}

TEST(Registry, PagesWalkTheNamesInUnitOrder) {
  Registry registry;
  for (const char16_t* name : {u"b", u"a", u"\uFB01", u"\xD83D\xDE00", u"ab", u"Z"}) {
    registry.add(name, 1, 0);
  }
  bool more = false;
  EXPECT_EQ(names(registry, nullptr, 4, &more),
            (std::vector<std::u16string>{u"Z", u"a", u"ab", u"b"}));
  EXPECT_TRUE(more);
  const std::u16string cursor = u"b";
  EXPECT_EQ(names(registry, &cursor, 4, &more),
            (std::vector<std::u16string>{u"\xD83D\xDE00", u"\uFB01"}));
  EXPECT_FALSE(more);
  // A cursor that is no longer registered still finds its place.
  const std::u16string gone = u"aa";
  EXPECT_EQ(names(registry, &gone, 1, &more), (std::vector<std::u16string>{u"ab"}));
  EXPECT_TRUE(more);
}

}  // namespace
}  // namespace qorvel
