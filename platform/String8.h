// A string of 8-bit bytes, used to put names and descriptors on a text stream.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "platform/TextOutput.h"

namespace android {

class String8 {
 public:
  explicit String8(std::string_view bytes) : bytes_(bytes) {}
  explicit String8(std::string&& bytes) : bytes_(std::move(bytes)) {}

  const std::string& string() const { return bytes_; }

 private:
  std::string bytes_;
};

inline TextOutput& operator<<(TextOutput& to, const String8& text) {
  return to.print(text.string());
}

}  // namespace android
