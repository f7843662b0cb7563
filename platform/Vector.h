// A growable array of values, as the binder library hands back lists (of service names, say).
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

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
  std::vector<T> items_;
};

}  // namespace android
