#include <gtest/gtest.h>

#include "platform/String16.h"

namespace android {
namespace {

std::u16string decode(const std::string& utf8) {
  return String16(utf8).units();
}

TEST(String16, DecodesWellFormedUtf8) {
  EXPECT_EQ(decode(""), u"");
  EXPECT_EQ(decode("abc"), u"abc");
  EXPECT_EQ(decode("caf\xc3\xa9"), u"caf\u00e9");
  EXPECT_EQ(decode("\xe2\x82\xac"), u"\u20ac");
  EXPECT_EQ(decode("\xf0\x9f\x98\x80"), (std::u16string{0xD83D, 0xDE00}));
  EXPECT_EQ(decode("\xf4\x8f\xbf\xbf"), (std::u16string{0xDBFF, 0xDFFF}));
  EXPECT_EQ(String16("\xf0\x9f\x98\x80").size(), 2u);  // counts UTF-16 units
  EXPECT_EQ(decode(std::string("a\0b", 3)), (std::u16string{u'a', 0, u'b'}));
}

TEST(String16, EachIllFormedSequenceBecomesOneReplacementCharacter) {
  EXPECT_EQ(decode("\x80"), u"\ufffd");                // stray continuation byte
  EXPECT_EQ(decode("a\x80\x80z"), u"a\ufffd\ufffdz");  // one for each stray byte
  EXPECT_EQ(decode("\xc3"), u"\ufffd");                // truncated at the end
  EXPECT_EQ(decode("\xe2\x82z"), u"\ufffdz");          // truncated prefix is one sequence
  EXPECT_EQ(decode("\xf0\x9f\x98"), u"\ufffd");
  EXPECT_EQ(decode("\xc0\xaf"), u"\ufffd\ufffd");            // overlong: C0 never starts one
  EXPECT_EQ(decode("\xe0\x80\xaf"), u"\ufffd\ufffd\ufffd");  // overlong three-byte form
  EXPECT_EQ(decode("\xed\xa0\x80"), u"\ufffd\ufffd\ufffd");  // encoded surrogate
  EXPECT_EQ(decode("\xf4\x90\x80\x80"), u"\ufffd\ufffd\ufffd\ufffd");  // past U+10FFFF
  EXPECT_EQ(decode("\xff\xfe"), u"\ufffd\ufffd");
  EXPECT_EQ(decode("\xc3\xa9\xc3"), u"\u00e9\ufffd");
}

TEST(String16, EncodesUtf8) {
  for (const char* text : {"", "abc", "caf\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
                           "\xf4\x8f\xbf\xbf", "\x7f\x01"}) {
    EXPECT_EQ(String16(text).toUtf8(), text);
  }
  EXPECT_EQ(String16(std::u16string{u'a', 0, u'b'}).toUtf8(), std::string("a\0b", 3));
  // A surrogate without its partner, alone, at the end, or before another lead.
  EXPECT_EQ(String16(std::u16string{0xDC00, u'a', 0xD83D}).toUtf8(),
            "\xef\xbf\xbd"
            "a"
            "\xef\xbf\xbd");
  EXPECT_EQ(String16(std::u16string{0xD83D, 0xD83D, 0xDE00}).toUtf8(),
            "\xef\xbf\xbd\xf0\x9f\x98\x80");
}

TEST(String16, OrdersByUnits) {
  EXPECT_LT(String16("a"), String16("b"));
  EXPECT_LT(String16("a"), String16("ab"));
  // By units, a surrogate pair (0xD83D...) sorts before U+FB01.
  EXPECT_LT(String16("\xf0\x9f\x98\x80"), String16("\xef\xac\x81"));
}

}  // namespace
}  // namespace android
