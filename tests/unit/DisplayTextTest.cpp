#include <gtest/gtest.h>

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

TEST(NarrowForDisplay, NulIsDroppedAndControlsAreEscaped) {
  EXPECT_EQ(narrow(std::u16string{u'a', 0, u'b'}), "ab");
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

TEST(NarrowForDisplay, LoneSurrogatesBecomeReplacementCharacters) {
  const std::string fffd = "\xef\xbf\xbd";
  EXPECT_EQ(narrow(std::u16string{0xD83D}), fffd);                 // high at the end
  EXPECT_EQ(narrow(std::u16string{0xD83D, u'a'}), fffd + "a");     // high then no low
  EXPECT_EQ(narrow(std::u16string{0xDE00, 0xD83D}), fffd + fffd);  // low first
  EXPECT_EQ(narrow(std::u16string{0xD83D, 0xD83D, 0xDE00}), fffd + "\xf0\x9f\x98\x80");
}

}  // namespace
}  // namespace qorvel
