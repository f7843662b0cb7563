// A string of 8-bit bytes, used to put names and descriptors on a text stream.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace android {

class String8 {
 public:
  String8() = default;
  explicit String8(std::string_view bytes) : bytes_(bytes) {}

  void append(std::string_view bytes) { bytes_.append(bytes); }
  void append(char byte) { bytes_.push_back(byte); }
  size_t size() const { return bytes_.size(); }
  const char* c_str() const { return bytes_.c_str(); }
  const std::string& string() const { return bytes_; }

 private:
  std::string bytes_;
};

}  // namespace android
