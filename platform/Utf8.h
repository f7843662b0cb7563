// UTF-16 code units to code points, and code points to UTF-8: shared by String16's own
// conversion and by the text a command shows.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace android {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// The code point that starts at units[*index], with *index moved past it: a surrogate pair is
// one code point, and a surrogate without its partner is U+FFFD.
inline char32_t nextCodePoint(std::u16string_view units, size_t* index) {
  const char32_t unit = units[(*index)++];
  if (unit < 0xD800 || unit > 0xDFFF) return unit;
  if (unit <= 0xDBFF && *index < units.size() && units[*index] >= 0xDC00 &&
      units[*index] <= 0xDFFF) {
    return 0x10000 + ((unit - 0xD800) << 10) + (units[(*index)++] - 0xDC00);
  }
  return kReplacementCharacter;
}

inline void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
    return;
  }
  const int length = cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
  static constexpr unsigned char kLead[] = {0, 0, 0xC0, 0xE0, 0xF0};
  out.push_back(static_cast<char>(kLead[length] | (cp >> (6 * (length - 1)))));
  for (int i = length - 2; i >= 0; --i) {
    out.push_back(static_cast<char>(0x80 | ((cp >> (6 * i)) & 0x3F)));
  }
}

}  // namespace android
