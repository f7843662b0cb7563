// String16 from arbitrary bytes taken as UTF-8. Checked against an independent strict decoder:
// well-formed text decodes to exactly its code points and, when printable, shows unchanged;
// anything else yields at least one U+FFFD; the result never holds a lone surrogate and never
// has more units than the input has bytes.
#include "platform/String16.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "queries/DisplayText.h"
#include "tests/fuzz/Utf8.h"

using android::String16;
using namespace qorvel::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(bytes), size);
  const String16 decoded(input);
  if (decoded.size() > size) std::abort();

  std::string reencoded;
  if (!utf16ToUtf8(decoded.units(), &reencoded)) std::abort();  // a lone surrogate
  if (String16(reencoded) != decoded) std::abort();

  std::u16string expected;
  bool printable = true;
  const bool wellFormed = forEachCodePoint(input, [&](char32_t cp) {
    printable = printable && !isControl(cp) && !qorvel::isInvisible(cp);
    if (cp < 0x10000) {
      expected.push_back(static_cast<char16_t>(cp));
    } else {
      expected.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      expected.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    }
  });
  if (wellFormed) {
    if (decoded.units() != expected) std::abort();
    if (printable && qorvel::narrowForDisplay(decoded).string() != input) std::abort();
  } else if (decoded.units().find(u'\uFFFD') == std::u16string::npos) {
    std::abort();
  }
  return 0;
}
