// Byte sequences for the stream tests, written as hex the way they were captured from the
// driver: each byte as two digits, in memory order. Spaces are ignored.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace android {

inline std::vector<uint8_t> hexBytes(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::vector<uint8_t> bytes;
  int high = -1;
  for (char c : text) {
    const int value = digit(c);
    if (value < 0) continue;
    if (high < 0) {
      high = value;
    } else {
      bytes.push_back(static_cast<uint8_t>(high << 4 | value));
      high = -1;
    }
  }
  return bytes;
}

}  // namespace android
