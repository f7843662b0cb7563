#include "queries/DisplayText.h"

#include <cstddef>
#include <utility>

#include "platform/HexText.h"
#include "platform/Utf8.h"

namespace qorvel {

using namespace android;

namespace {

// The characters a terminal shows as nothing, or that reorder or break what follows: Unicode's
// format characters (bidirectional controls, zero-width characters, the byte order mark, the
// tag characters) and the line and paragraph separators. Shown as they are, they let one name
// pass for another.
constexpr std::pair<char32_t, char32_t> kInvisible[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
    {0x200B, 0x200F},   {0x2028, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

// "\u" and four lowercase hex digits, or "\U" and eight past the first plane.
void appendEscaped(std::string& out, char32_t cp) {
  out.append(cp > 0xFFFF ? "\\U" : "\\u");
  for (int shift = cp > 0xFFFF ? 24 : 8; shift >= 0; shift -= 8) {
    appendHexByte(&out, static_cast<uint8_t>(cp >> shift));
  }
}

}  // namespace

bool isInvisible(char32_t cp) {
  for (const auto& [first, last] : kInvisible) {
    if (cp >= first && cp <= last) return true;
  }
  return false;
}

String8 narrowForDisplay(const String16& text) {
  // Names and descriptors are nearly always printable ASCII throughout: their run is copied
  // straight, and only what follows it goes through the escapes.
  const std::u16string& units = text.units();
  size_t i = 0;
  while (i < units.size() && units[i] >= 0x20 && units[i] <= 0x7E) ++i;
  std::string out(units.begin(), units.begin() + static_cast<std::ptrdiff_t>(i));
  if (i == units.size()) return String8(std::move(out));
  out.reserve(units.size());
  while (i < units.size()) {
    const char32_t cp = nextCodePoint(units, &i);
    if (cp >= 0x20 && cp <= 0x7E) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x20 || cp == 0x7F) {
      out.append("\\x");
      appendHexByte(&out, static_cast<uint8_t>(cp));
    } else if (cp <= 0x9F || isInvisible(cp)) {
      appendEscaped(out, cp);
    } else if (cp == kReplacementCharacter && units[i - 1] != kReplacementCharacter) {
      // A surrogate without its partner, which nextCodePoint reports as U+FFFD having taken
      // just that unit: shown as the unit, not as the U+FFFD a name can hold as itself.
      appendEscaped(out, units[i - 1]);
    } else {
      appendUtf8(out, cp);
    }
  }
  return String8(std::move(out));
}

}  // namespace qorvel
