// A growable run of bytes that keeps up to kInline of them inside the object, so that the small
// parcels of a typical call (a token and a few items) need no allocation. Clearing keeps the
// capacity.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

namespace android {

class ByteBuffer {
 public:
  static constexpr size_t kInline = 256;

  ByteBuffer() {}  // the inline bytes stay unset until written
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ByteBuffer(ByteBuffer&& other) noexcept { take(other); }
  ByteBuffer& operator=(ByteBuffer&& other) noexcept {
    if (this != &other) take(other);
    return *this;
  }

  uint8_t* data() { return heap_ ? heap_.get() : inline_; }
  const uint8_t* data() const { return heap_ ? heap_.get() : inline_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  uint8_t operator[](size_t index) const { return data()[index]; }

  void clear() { size_ = 0; }
  // Grows or shrinks to `size` bytes; bytes added are zero.
  void resize(size_t size) {
    if (size > capacity_) reserve(std::max(size, 2 * capacity_));
    if (size > size_) std::memset(data() + size_, 0, size - size_);
    size_ = size;
  }
  void assign(const uint8_t* bytes, size_t size) {
    if (size > capacity_) reserve(size);
    if (size != 0) std::memcpy(data(), bytes, size);
    size_ = size;
  }

 private:
  void reserve(size_t capacity) {
    auto grown = std::make_unique_for_overwrite<uint8_t[]>(capacity);
    if (size_ != 0) std::memcpy(grown.get(), data(), size_);
    heap_ = std::move(grown);
    capacity_ = capacity;
  }
  void take(ByteBuffer& other) {
    heap_ = std::move(other.heap_);
    capacity_ = heap_ ? other.capacity_ : kInline;
    size_ = other.size_;
    if (!heap_ && size_ != 0) std::memcpy(inline_, other.inline_, size_);
    other.capacity_ = kInline;
    other.size_ = 0;
  }

  std::unique_ptr<uint8_t[]> heap_;
  size_t capacity_ = kInline;
  size_t size_ = 0;
  uint8_t inline_[kInline];
};

}  // namespace android
