// Intrusive strong reference counting. An object derived from RefBase is destroyed when the
// last sp<> that points at it goes away. sp<> may be null; releasing a null sp does nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "platform/Api.h"

namespace android {

class QORVEL_API RefBase {
 public:
  void incStrong() const { strong_.fetch_add(1, std::memory_order_relaxed); }
  void decStrong() const {
    if (strong_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  // Takes a reference unless the last one has gone already (the object is being destroyed, on
  // another thread): for a table that lists objects without holding them. true when taken.
  bool attemptIncStrong() const {
    int32_t count = strong_.load(std::memory_order_relaxed);
    while (count > 0) {
      if (strong_.compare_exchange_weak(count, count + 1, std::memory_order_relaxed)) return true;
    }
    return false;
  }
  int32_t getStrongCount() const { return strong_.load(std::memory_order_relaxed); }

  RefBase(const RefBase&) = delete;
  RefBase& operator=(const RefBase&) = delete;

 protected:
  RefBase() = default;
  virtual ~RefBase() = default;

 private:
  mutable std::atomic<int32_t> strong_{0};
};

template <typename T>
class sp {
 public:
  sp() = default;
  sp(std::nullptr_t) {}
  sp(T* other) : ptr_(other) { retain(); }
  sp(const sp& other) : ptr_(other.ptr_) { retain(); }
  sp(sp&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  template <typename U>
  sp(const sp<U>& other) : ptr_(other.get()) {
    retain();
  }
  ~sp() { clear(); }

  sp& operator=(sp other) noexcept {
    std::swap(ptr_, other.ptr_);
    return *this;
  }

  // Builds the object and takes the first reference to it.
  template <typename... Args>
  static sp make(Args&&... args) {
    return sp(new T(std::forward<Args>(args)...));
  }

  void clear() {
    if (ptr_ != nullptr) std::exchange(ptr_, nullptr)->decStrong();
  }

  T* get() const { return ptr_; }
  T* operator->() const { return ptr_; }
  T& operator*() const { return *ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }
  bool operator==(std::nullptr_t) const { return ptr_ == nullptr; }
  template <typename U>
  bool operator==(const sp<U>& other) const {
    return ptr_ == other.get();
  }

 private:
  void retain() {
    if (ptr_ != nullptr) ptr_->incStrong();
  }

  T* ptr_ = nullptr;
};

}  // namespace android
