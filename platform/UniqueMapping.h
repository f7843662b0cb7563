// Owns a memory mapping and unmaps it when destroyed.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <utility>

namespace android {

class UniqueMapping {
 public:
  UniqueMapping() = default;
  UniqueMapping(void* address, size_t size) : address_(address), size_(size) {}
  // The source is left at MAP_FAILED with size 0, so its destructor does not unmap the moved
  // mapping.
  UniqueMapping(UniqueMapping&& other) noexcept
      : address_(std::exchange(other.address_, MAP_FAILED)), size_(std::exchange(other.size_, 0)) {}
  UniqueMapping& operator=(UniqueMapping&& other) noexcept {
    // The current mapping is unmapped before the other's is taken over.
    reset();
    address_ = std::exchange(other.address_, MAP_FAILED);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }
  ~UniqueMapping() { reset(); }

  bool valid() const { return address_ != MAP_FAILED; }
  const void* address() const { return address_; }
  size_t size() const { return size_; }
  void reset() {
    if (address_ != MAP_FAILED) ::munmap(address_, size_);
    address_ = MAP_FAILED;
    size_ = 0;
  }

 private:
  // MAP_FAILED rather than null marks the empty state, matching what a failed mmap returns, so
  // valid() rejects a failed mapping directly.
  void* address_ = MAP_FAILED;
  size_t size_ = 0;
};

}  // namespace android
