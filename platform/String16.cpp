#include "platform/String16.h"

#include <cstdint>

#include "platform/Utf8.h"

namespace android {
namespace {

void appendCodePoint(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

}  // namespace

std::string String16::toUtf8() const {
  std::string out;
  out.reserve(units_.size());
  for (size_t i = 0; i < units_.size();) appendUtf8(out, nextCodePoint(units_, &i));
  return out;
}

String16::String16(std::string_view utf8) {
  units_.reserve(utf8.size());
  const auto* p = reinterpret_cast<const uint8_t*>(utf8.data());
  const uint8_t* end = p + utf8.size();
  while (p < end) {
    const uint8_t lead = *p;
    if (lead < 0x80) {
      units_.push_back(lead);
      ++p;
      continue;
    }
    // Length of the sequence and the valid range of its second byte, which rules out overlong
    // forms, surrogates and values past U+10FFFF in one test.
    int length = 0;
    uint8_t low = 0x80, high = 0xBF;
    char32_t cp = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      cp = lead & 0x0F;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      cp = lead & 0x07;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      units_.push_back(
          static_cast<char16_t>(kReplacementCharacter));  // a byte that can never start a character
      ++p;
      continue;
    }
    const uint8_t* q = p + 1;
    bool complete = true;
    for (int i = 1; i < length; ++i, ++q) {
      const uint8_t lo = (i == 1) ? low : 0x80;
      const uint8_t hi = (i == 1) ? high : 0xBF;
      if (q == end || *q < lo || *q > hi) {
        complete = false;
        break;
      }
      cp = (cp << 6) | (*q & 0x3F);
    }
    if (complete) {
      appendCodePoint(units_, cp);
    } else {
      units_.push_back(static_cast<char16_t>(
          kReplacementCharacter));  // the valid prefix is one bad sequence; resume at *q
    }
    p = q;
  }
}

}  // namespace android
