// Numbers read from the command line as atoi reads them.
#include <gtest/gtest.h>

#include <cstdint>

#include "call/NumberText.h"

namespace qorvel {
namespace {

TEST(NumberText, ReadsAsAtoiAndWrapsOutOfRange) {
  EXPECT_EQ(parseInt32("0"), 0);
  EXPECT_EQ(parseInt32("-7"), -7);
  EXPECT_EQ(parseInt32("  \t+12abc"), 12);
  EXPECT_EQ(parseInt32("\n\v\f\r-3"), -3);  // all of isspace, and nothing else
  EXPECT_EQ(parseInt32("\x0e"
                       "5"),
            0);
  EXPECT_EQ(parseInt32("abc"), 0);
  EXPECT_EQ(parseInt32(""), 0);
  EXPECT_EQ(parseInt32("- 5"), 0);
  EXPECT_EQ(parseInt32("0x10"), 0);
  EXPECT_EQ(parseInt32("2147483647"), 2147483647);
  EXPECT_EQ(parseInt32("-2147483648"), INT32_MIN);
  EXPECT_EQ(parseInt32("2147483648"), INT32_MIN);
  EXPECT_EQ(parseNumber32("4294967295"), 4294967295u);
  EXPECT_EQ(parseNumber32("-1"), 4294967295u);
  EXPECT_EQ(parseNumber32("4294967296"), 0u);
  EXPECT_EQ(parseNumber32("99999999999999999999999"), 4135583743u);  // 10^23-1 mod 2^32
}

}  // namespace
}  // namespace qorvel
