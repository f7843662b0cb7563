/*
 * Checks that sp strong references keep a RefBase object alive until the last one goes. Copies and
 * converting copies add to one shared count, moves transfer it, and clearing or reassigning
 * releases it. Each destruction is counted in an int owned by the test.
 */
#include <gtest/gtest.h>

#include "platform/RefBase.h"

namespace android {
namespace {

class Counted : public RefBase {
 public:
  explicit Counted(int* destroyed) : destroyed_(destroyed) {}
  ~Counted() override { ++*destroyed_; }

 private:
  int* destroyed_;
};

TEST(RefBase, LastReferenceDestroys) {
  int destroyed = 0;
  {
    sp<Counted> first = sp<Counted>::make(&destroyed);
    EXPECT_EQ(first->getStrongCount(), 1);
    {
      sp<Counted> copy = first;
      EXPECT_EQ(first->getStrongCount(), 2);
      // A move hands over the reference instead of adding one, so the count stays at 2.
      sp<Counted> moved = std::move(copy);
      EXPECT_EQ(copy, nullptr);
      EXPECT_EQ(first->getStrongCount(), 2);
    }
    EXPECT_EQ(first->getStrongCount(), 1);
    EXPECT_EQ(destroyed, 0);
    sp<RefBase> base = first;  // converting copy shares the count
    first.clear();
    EXPECT_EQ(destroyed, 0);
  }
  EXPECT_EQ(destroyed, 1);
}

TEST(RefBase, NullAndReassignment) {
  int destroyed = 0;
  sp<Counted> empty;
  EXPECT_FALSE(empty);
  empty.clear();  // releasing null does nothing
  sp<Counted> a = sp<Counted>::make(&destroyed);
  sp<Counted> b = sp<Counted>::make(&destroyed);
  a = b;  // the first object loses its only reference
  EXPECT_EQ(destroyed, 1);
  a = a;  // self-assignment keeps the object
  // After a = b, both point to the second object, so its count is 2; self-assignment must leave it
  // there, not release it.
  EXPECT_EQ(a->getStrongCount(), 2);
  a = nullptr;
  b = nullptr;
  EXPECT_EQ(destroyed, 2);
}

}  // namespace
}  // namespace android
