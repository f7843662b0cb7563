// Values by binder handle, in a vector sorted by handle for a binary search. Forgetting a handle
// only marks its entry, and the marks are swept once they are half the table: a listing forgets
// its references in the order it got them, and erasing each from the front would move all the
// others every time.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

namespace android {

template <typename T>
class HandleMap {
 public:
  // The value for `handle`, or null.
  T* find(uint32_t handle) {
    return const_cast<T*>(static_cast<const HandleMap*>(this)->find(handle));
  }
  const T* find(uint32_t handle) const {
    const size_t at = indexOf(handle);
    return holds(at, handle) && entries_[at].live ? &entries_[at].value : nullptr;
  }

  // Sets the value for `handle`, whether or not it had one.
  T& set(uint32_t handle, T value) {
    const size_t at = indexOf(handle);
    if (holds(at, handle)) {
      Entry& entry = entries_[at];
      if (!entry.live) --dead_;
      entry.live = true;
      entry.value = std::move(value);
      return entry.value;
    }
    auto found = entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(at),
                                 Entry{handle, true, std::move(value)});
    // Sorted and unique: the neighbours are below and above it.
    assert(found == entries_.begin() || std::prev(found)->handle < handle);
    assert(std::next(found) == entries_.end() || std::next(found)->handle > handle);
    return found->value;
  }

  // Forgets the value for `handle`, if it has one.
  void erase(uint32_t handle) {
    const size_t at = indexOf(handle);
    if (!holds(at, handle) || !entries_[at].live) return;
    entries_[at].live = false;
    entries_[at].value = T{};
    if (++dead_ * 2 < entries_.size()) return;
    std::erase_if(entries_, [](const Entry& entry) { return !entry.live; });
    dead_ = 0;
  }

  size_t size() const { return entries_.size() - dead_; }

  // Calls `visit(handle, value)` for every value, in the order of the handles.
  template <typename Visit>
  void forEach(Visit visit) {
    for (Entry& entry : entries_) {
      if (entry.live) visit(entry.handle, entry.value);
    }
  }

  void clear() {
    entries_.clear();
    dead_ = 0;
  }

 private:
  struct Entry {
    uint32_t handle;
    bool live;
    T value;
  };

  // Where `handle`'s entry is, or would go.
  size_t indexOf(uint32_t handle) const {
    auto found = std::lower_bound(entries_.begin(), entries_.end(), handle,
                                  [](const Entry& entry, uint32_t h) { return entry.handle < h; });
    return static_cast<size_t>(found - entries_.begin());
  }
  bool holds(size_t at, uint32_t handle) const {
    return at < entries_.size() && entries_[at].handle == handle;
  }

  std::vector<Entry> entries_;
  size_t dead_ = 0;  // entries marked, not yet swept
};

}  // namespace android
