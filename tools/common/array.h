// SPDX-License-Identifier: MIT
// An array that grows as it is filled, without the C++ library's allocator,
// which the command does not link.
#ifndef OPENLOCK_TOOLS_ARRAY_H
#define OPENLOCK_TOOLS_ARRAY_H

#include <cstddef>
#include <cstdlib>
#include <type_traits>

// An array that grows by doubling, for entries and the like; empty on a
// failed growth, which push reports.
template <typename T> class Array {
  // realloc moves the items as bytes, and free ends them without a
  // destructor.
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                "Array holds only what may be moved as bytes");

public:
  Array() = default;
  Array(const Array &) = delete;
  Array &operator=(const Array &) = delete;
  ~Array() { std::free(items_); }

  bool push(const T &item) {
    if (count_ == capacity_) {
      const size_t wanted = capacity_ == 0 ? 16 : capacity_ * 2;
      void *grown = std::realloc(items_, wanted * sizeof(T));
      if (grown == nullptr)
        return false;
      items_ = static_cast<T *>(grown);
      capacity_ = wanted;
    }
    items_[count_++] = item;
    return true;
  }
  void clear() { count_ = 0; }
  void truncate(size_t count) { count_ = count < count_ ? count : count_; }
  size_t size() const { return count_; }
  T &operator[](size_t i) { return items_[i]; }
  const T &operator[](size_t i) const { return items_[i]; }
  T *begin() { return items_; }
  T *end() { return items_ + count_; }
  const T *begin() const { return items_; }
  const T *end() const { return items_ + count_; }

private:
  T *items_ = nullptr;
  size_t count_ = 0, capacity_ = 0;
};

#endif
