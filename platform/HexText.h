// Raw bytes as text: two lowercase hex digits per byte. The one rendering of bytes in this
// code, from a reply's dump to the test service's log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace android {

inline constexpr char kHexDigits[] = "0123456789abcdef";

inline void appendHexByte(std::string* out, uint8_t byte) {
  out->push_back(kHexDigits[byte >> 4]);
  out->push_back(kHexDigits[byte & 0xF]);
}

// `size` bytes in memory order.
inline std::string hexOf(const uint8_t* bytes, size_t size) {
  std::string out;
  out.reserve(2 * size);
  for (size_t i = 0; i < size; ++i) appendHexByte(&out, bytes[i]);
  return out;
}

}  // namespace android
