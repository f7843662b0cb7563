#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include "platform/Utf8.h"
#include "queries/DisplayText.h"

namespace qorvel {
namespace {

using android::String16;

std::string narrow(std::u16string units) {
  return narrowForDisplay(String16(units)).string();
}

TEST(NarrowForDisplay, PrintableAsciiIsUnchanged) {
  EXPECT_EQ(narrow(u""), "");
  EXPECT_EQ(narrow(u"android.os.IServiceManager"), "android.os.IServiceManager");
  EXPECT_EQ(narrow(u" !~\\[]"), " !~\\[]");
}

TEST(NarrowForDisplay, ControlsAreEscaped) {
  EXPECT_EQ(narrow(std::u16string{u'a', 0, u'b'}), "a\\x00b");
  EXPECT_EQ(narrow(u"a\nb"), "a\\x0ab");
  EXPECT_EQ(narrow(u"\x01\x1f\x7f\x1b[31m"), "\\x01\\x1f\\x7f\\x1b[31m");
  EXPECT_EQ(narrow(u"\t\r"), "\\x09\\x0d");
  EXPECT_EQ(narrow(u"\u0080\u0085\u009b\u009f"), "\\u0080\\u0085\\u009b\\u009f");
  // Characters that hide or reorder text, so that a name could pass for another.
  EXPECT_EQ(narrow(u"a\u202eb\u200b\u2066\u2028\ufeff\u00ad"),
            "a\\u202eb\\u200b\\u2066\\u2028\\ufeff\\u00ad");
  EXPECT_EQ(narrow(std::u16string{0xDB40, 0xDC41}), "\\U000e0041");  // a tag character
}

TEST(NarrowForDisplay, OtherTextIsUtf8) {
  EXPECT_EQ(narrow(u"\u00a0\u00e9"), "\xc2\xa0\xc3\xa9");
  EXPECT_EQ(narrow(u"\u20ac\uffff"), "\xe2\x82\xac\xef\xbf\xbf");
  EXPECT_EQ(narrow(std::u16string{0xD83D, 0xDE00}), "\xf0\x9f\x98\x80");
  EXPECT_EQ(narrow(std::u16string{0xDBFF, 0xDFFF}), "\xf4\x8f\xbf\xbf");
}

TEST(NarrowForDisplay, LoneSurrogatesAreEscaped) {
  const std::string fffd = "\xef\xbf\xbd";
  EXPECT_EQ(narrow(std::u16string{0xD800}), "\\ud800");                 // high at the end
  EXPECT_EQ(narrow(std::u16string{0xDFFF}), "\\udfff");                 // low alone
  EXPECT_EQ(narrow(std::u16string{0xD83D, u'a'}), "\\ud83da");          // high then no low
  EXPECT_EQ(narrow(std::u16string{0xDE00, 0xD83D}), "\\ude00\\ud83d");  // low first
  EXPECT_EQ(narrow(std::u16string{0xD83D, 0xD83D, 0xDE00}), "\\ud83d\xf0\x9f\x98\x80");
  // A U+FFFD the name holds is not a broken pair.
  EXPECT_EQ(narrow(std::u16string{0xFFFD, 0xDC00, 0xFFFD}), fffd + "\\udc00" + fffd);
}

// The ranges of characters shown escaped as hidden or reordering, written out apart from the
// code's own table: no two touch, and all are past U+00A0.
constexpr std::pair<char32_t, char32_t> kHiddenRanges[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
    {0x200B, 0x200F},   {0x2028, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

std::string shown(char32_t cp) {
  std::u16string units;
  if (cp > 0xFFFF) {
    units = {static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)),
             static_cast<char16_t>(0xDC00 + (cp & 0x3FF))};
  } else {
    units = {static_cast<char16_t>(cp)};
  }
  return narrow(units);
}
std::string escaped(char32_t cp) {
  char text[16];
  std::snprintf(text, sizeof text, cp > 0xFFFF ? "\\U%08x" : "\\u%04x", static_cast<unsigned>(cp));
  return text;
}
std::string utf8(char32_t cp) {
  std::string text;
  android::appendUtf8(text, cp);
  return text;
}

TEST(NarrowForDisplay, HiddenRangesAreEscapedToTheirEnds) {
  for (const auto& [first, last] : kHiddenRanges) {
    SCOPED_TRACE(escaped(first));
    EXPECT_EQ(shown(first), escaped(first));
    EXPECT_EQ(shown(last), escaped(last));
    EXPECT_EQ(shown(first - 1), utf8(first - 1));
    EXPECT_EQ(shown(last + 1), utf8(last + 1));
  }
}

}  // namespace
}  // namespace qorvel
