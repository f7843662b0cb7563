// Numbers on the command line, read as atoi reads them: optional leading white space, an
// optional sign, then decimal digits up to the first other character. Text with no leading
// digits is 0. A value outside the 32-bit range wraps modulo 2^32, so "4294967295" and "-1" are
// the same 32 bits, and "4294967296" is 0.
#pragma once

#include <cstdint>

namespace qorvel {

uint32_t parseNumber32(const char* text);
inline int32_t parseInt32(const char* text) {
  return static_cast<int32_t>(parseNumber32(text));
}

}  // namespace qorvel
