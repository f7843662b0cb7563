// A string of UTF-16 code units: service names, interface descriptors and string items travel in
// it. Its size counts UTF-16 units, not characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/Api.h"

namespace android {

class QORVEL_API String16 {
 public:
  String16() = default;
  // Decodes UTF-8. Every ill-formed sequence (a maximal run of bytes that cannot start or
  // continue a valid character: a stray continuation byte, a truncated sequence, an overlong or
  // surrogate encoding, a value past U+10FFFF) becomes one U+FFFD REPLACEMENT CHARACTER.
  explicit String16(std::string_view utf8);
  explicit String16(const char* utf8) : String16(std::string_view(utf8)) {}
  String16(const char16_t* units, size_t count) : units_(units, count) {}
  explicit String16(std::u16string units) : units_(std::move(units)) {}

  size_t size() const { return units_.size(); }
  bool empty() const { return units_.empty(); }
  const char16_t* data() const { return units_.data(); }
  char16_t operator[](size_t index) const { return units_[index]; }
  const std::u16string& units() const { return units_; }
  // The units as UTF-8, a surrogate pair as its one code point; a surrogate without its
  // partner becomes U+FFFD. Every unit is kept, U+0000 and the controls included.
  std::string toUtf8() const;

  // Ordered by UTF-16 units, first unit first.
  auto operator<=>(const String16&) const = default;
  bool operator==(const String16&) const = default;

 private:
  std::u16string units_;
};

}  // namespace android
