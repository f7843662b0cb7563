/*
 * Checks the argument encoder against the little-endian hex of the request it builds. Each type
 * word takes the next word as its value, and text is written as a length followed by UTF-16 units.
 * Encoding stops at the first unknown or incomplete argument.
 */
#include <gtest/gtest.h>

#include <string>

#include "tests/unit/EncodeArguments.h"

namespace qorvel {
namespace {

TEST(ArgumentEncoder, TypeWords) {
  EXPECT_EQ(encode({"i32", "1", "i32", "-7"}).hex,
            "01000000"
            "f9ffffff");
  EXPECT_EQ(encode({"s16", "abc"}).hex,
            "03000000"
            "61006200"
            "63000000");
  EXPECT_EQ(encode({"s16", ""}).hex, kZero + kZero);
  EXPECT_EQ(encode({"null"}).hex, "852a6273" + std::string(40, '0'));
  // A word in a value place is read as a value, never as a type: "s16" as an i32 gives zero, and
  // "i32" as an s16 is three characters of text.
  EXPECT_EQ(encode({"i32", "s16", "s16", "i32"}).hex, kZero +
                                                          "03000000"
                                                          "69003300"
                                                          "32000000");
  EXPECT_TRUE(encode({"i32", "5", "null", "s16", "x"}).ok);
}

TEST(ArgumentEncoder, StopsAtTheFirstBadArgument) {
  Encoded e = encode({"i32", "1", "bogus", "i32", "2"});
  EXPECT_FALSE(e.ok);
  EXPECT_EQ(e.hex, "01000000");  // what came before stays; the caller sends nothing
  EXPECT_FALSE(encode({"I32", "1"}).ok);
  EXPECT_FALSE(encode({"Null"}).ok);
  e = encode({"i32"});
  EXPECT_FALSE(e.ok);
  // A type word left without its value at the end fails as well.
  EXPECT_FALSE(encode({"s16", "a", "s16"}).ok);
  EXPECT_FALSE(encode({""}).ok);
}

}  // namespace
}  // namespace qorvel
