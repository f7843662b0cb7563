// A growable sequence of values, as the binder library hands back lists (of service names,
// say). It grows in fixed blocks rather than by reallocating: a long list never holds two
// copies of itself while it grows.
#pragma once

#include <cstddef>
#include <deque>
#include <utility>

namespace android {

template <typename T>
class Vector {
 public:
  size_t size() const { return items_.size(); }
  bool isEmpty() const { return items_.empty(); }
  const T& operator[](size_t index) const { return items_[index]; }
  void add(T item) { items_.push_back(std::move(item)); }

  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  std::deque<T> items_;
};

}  // namespace android
