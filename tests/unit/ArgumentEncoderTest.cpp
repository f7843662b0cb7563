#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "call/ArgumentEncoder.h"
#include "call/NumberText.h"
#include "platform/HexText.h"

namespace qorvel {
namespace {

using android::Parcel;

struct Encoded {
  bool ok;
  std::string hex;
};

Encoded encode(std::vector<std::string> args) {
  std::vector<char*> words;
  for (std::string& arg : args) words.push_back(arg.data());
  Parcel request;
  const bool ok = encodeArguments(request, words);
  return {ok, android::hexOf(request.data(), request.dataSize())};
}

const std::string kAbsent = "ffffffff";
const std::string kZero = "00000000";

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
  EXPECT_FALSE(encode({"s16", "a", "s16"}).ok);
  EXPECT_FALSE(encode({""}).ok);
}

std::string str(const std::string& ascii) {
  Parcel p;
  p.writeString16(android::String16(ascii));
  return android::hexOf(p.data(), p.dataSize());
}

std::string record(const std::string& action, const std::string& data, const std::string& type,
                   const std::string& flags, const std::string& component) {
  return action + data + type + flags + component + kZero + kAbsent;
}

TEST(IntentRecord, FieldsFromKeyValuePairs) {
  EXPECT_EQ(encode({"intent"}).hex, record(kAbsent, kAbsent, kAbsent, kZero, kAbsent));
  EXPECT_EQ(encode({"intent", "launchFlags=16", "component=x/y"}).hex,
            record(kAbsent, kAbsent, kAbsent, "10000000", str("x/y")));
  EXPECT_EQ(encode({"intent", "action=A", "data=D", "type=T", "component=C"}).hex,
            record(str("A"), str("D"), str("T"), kZero, str("C")));
  EXPECT_EQ(encode({"intent", "action=A", "action=B"}).hex,
            record(str("B"), kAbsent, kAbsent, kZero, kAbsent));
  EXPECT_EQ(encode({"intent", "action=A", "action"}).hex,
            record(kAbsent, kAbsent, kAbsent, kZero, kAbsent));
  EXPECT_EQ(encode({"intent", "action=a=b"}).hex,
            record(str("a"), kAbsent, kAbsent, kZero, kAbsent));
  EXPECT_EQ(encode({"intent", "==action==a"}).hex,
            record(str("a"), kAbsent, kAbsent, kZero, kAbsent));
  EXPECT_EQ(encode({"intent", "launchFlags=-1"}).hex,
            record(kAbsent, kAbsent, kAbsent, kAbsent, kAbsent));
  EXPECT_EQ(encode({"intent", "launchFlags="}).hex,
            record(kAbsent, kAbsent, kAbsent, kZero, kAbsent));
  EXPECT_EQ(encode({"intent", "unknown=1", "i32", "5"}).hex,
            record(kAbsent, kAbsent, kAbsent, kZero, kAbsent));
}

TEST(IntentRecord, EndsAtAnArgumentWithoutAKey) {
  Encoded e = encode({"intent", "action=A", "=", "i32", "1"});
  EXPECT_FALSE(e.ok);  // "=" is then an unknown word of the encoder
  EXPECT_EQ(e.hex, record(str("A"), kAbsent, kAbsent, kZero, kAbsent));
}

TEST(IntentRecord, CategoriesOfAnyLengthAreConsumed) {
  std::string list = "categories=";
  for (int i = 0; i < 100000; ++i) list += ",cat" + std::to_string(i);
  Encoded e = encode({"intent", list, "categories", "categories=", "type=t"});
  EXPECT_TRUE(e.ok);
  EXPECT_EQ(e.hex, record(kAbsent, kAbsent, str("t"), kZero, kAbsent));
}

}  // namespace
}  // namespace qorvel
