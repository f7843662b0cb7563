// narrowForDisplay on arbitrary UTF-16 units (the input's bytes in little-endian pairs; an odd
// last byte is dropped). Whatever a service reports, the text shown must be well-formed UTF-8
// with no control character (C0, DEL, C1) and no hidden or reordering character in it, and
// units that need no escaping or repair must show as their own UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/String16.h"
#include "queries/DisplayText.h"
#include "tests/fuzz/Utf8.h"

using namespace qorvel::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::u16string units(size / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i) {
    units[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  }
  const android::String8 shown = qorvel::narrowForDisplay(android::String16(units));

  bool clean = true;
  if (!forEachCodePoint(
          shown.string(),
          [&](char32_t cp) { clean = clean && !isControl(cp) && !qorvel::isInvisible(cp); }) ||
      !clean) {
    std::abort();
  }

  // Text with no control, no 0 unit and no broken surrogate pair needs no escape or repair.
  std::string plain;
  bool needsNothing = utf16ToUtf8(units, &plain);
  forEachCodePoint(plain, [&](char32_t cp) {
    needsNothing = needsNothing && !isControl(cp) && !qorvel::isInvisible(cp);
  });
  if (needsNothing && shown.string() != plain) std::abort();
  return 0;
}
