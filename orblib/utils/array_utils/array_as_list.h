// ArrayAsList: a list of at most N elements stored in place (N slots, then the length).
// It never allocates. Pushing onto a full list is a broken invariant: callers that may
// outgrow N use HybridVec, which spills to the heap before that happens.
//
//   orblib::ArrayAsList<uint64_t, 8> ids;
//   ids.push(7);
//   for (uint64_t id : ids) ...
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "orblib/common/fatal.h"

namespace orblib {

namespace array_as_list_detail {
template <size_t N>
using LenType =
    std::conditional_t<(N <= 0xFF), uint8_t, std::conditional_t<(N <= 0xFFFF), uint16_t, uint32_t>>;
}  // namespace array_as_list_detail

template <class T, size_t N>
class ArrayAsList {
  static_assert(N > 0, "an ArrayAsList holds at least one element");
  static_assert(N <= 0xFFFFFFFFu);
  using Len = array_as_list_detail::LenType<N>;

 public:
  using value_type = T;
  using iterator = T*;
  using const_iterator = const T*;
  static constexpr size_t kCapacity = N;

  ArrayAsList() = default;
  ArrayAsList(const ArrayAsList& o) requires std::is_copy_constructible_v<T> {
    std::uninitialized_copy_n(o.data(), o.len_, data());
    len_ = o.len_;
  }
  ArrayAsList(ArrayAsList&& o) noexcept(std::is_nothrow_move_constructible_v<T>) {
    std::uninitialized_move_n(o.data(), o.len_, data());
    len_ = o.len_;
    o.clear();
  }
  ArrayAsList& operator=(const ArrayAsList& o) requires std::is_copy_constructible_v<T> {
    if (this != &o) {
      clear();
      std::uninitialized_copy_n(o.data(), o.len_, data());
      len_ = o.len_;
    }
    return *this;
  }
  ArrayAsList& operator=(ArrayAsList&& o) noexcept(std::is_nothrow_move_constructible_v<T>) {
    if (this != &o) {
      clear();
      std::uninitialized_move_n(o.data(), o.len_, data());
      len_ = o.len_;
      o.clear();
    }
    return *this;
  }
  ~ArrayAsList() { clear(); }

  size_t len() const { return len_; }
  size_t size() const { return len_; }
  bool is_empty() const { return len_ == 0; }
  bool is_full() const { return len_ == N; }
  static constexpr size_t capacity() { return N; }

  // Appends; the list must not be full.
  template <class U = T>
  void push(U&& value) {
    ORB_ASSERT(len_ < N, "ArrayAsList push onto a full list (capacity {})", N);
    std::construct_at(data() + len_, std::forward<U>(value));
    ++len_;
  }
  template <class... Args>
  T& emplace(Args&&... args) {
    ORB_ASSERT(len_ < N, "ArrayAsList push onto a full list (capacity {})", N);
    T* slot = std::construct_at(data() + len_, std::forward<Args>(args)...);
    ++len_;
    return *slot;
  }

  // Removes and returns the last element; nullopt when empty.
  std::optional<T> pop() {
    if (len_ == 0) return std::nullopt;
    --len_;
    T* slot = data() + len_;
    std::optional<T> out(std::move(*slot));
    std::destroy_at(slot);
    return out;
  }

  T& index(size_t i) {
    ORB_ASSERT(i < len_, "index out of bounds: the len is {} but the index is {}", len_, i);
    return data()[i];
  }
  const T& index(size_t i) const {
    ORB_ASSERT(i < len_, "index out of bounds: the len is {} but the index is {}", len_, i);
    return data()[i];
  }
  T& operator[](size_t i) { return index(i); }
  const T& operator[](size_t i) const { return index(i); }

  T& first() { return index(0); }
  const T& first() const { return index(0); }

  std::span<T> as_slice() {
    ORB_ASSERT(len_ <= N, "ArrayAsList length {} beyond its capacity {}", len_, N);
    return {data(), len_};
  }
  std::span<const T> as_slice() const {
    ORB_ASSERT(len_ <= N, "ArrayAsList length {} beyond its capacity {}", len_, N);
    return {data(), len_};
  }

  // Drops the elements; the length becomes zero.
  void clear() {
    if (len_ != 0) {
      std::destroy_n(data(), len_);
      len_ = 0;
    }
  }

  T* begin() { return data(); }
  T* end() { return data() + len_; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + len_; }

  // Owning iteration: moves the elements out in order. Elements not taken are dropped
  // with the iterator; the list is left empty at once.
  class IntoIter {
   public:
    explicit IntoIter(ArrayAsList&& list) {
      std::uninitialized_move_n(list.data(), list.len_, items_.data());
      end_ = list.len_;
      list.clear();
    }
    IntoIter(const IntoIter&) = delete;
    IntoIter& operator=(const IntoIter&) = delete;
    ~IntoIter() {
      if (pos_ < end_) std::destroy(items_.data() + pos_, items_.data() + end_);
    }
    std::optional<T> next() {
      if (pos_ == end_) return std::nullopt;
      T* slot = items_.data() + pos_++;
      std::optional<T> out(std::move(*slot));
      std::destroy_at(slot);
      return out;
    }
    size_t remaining() const { return end_ - pos_; }

   private:
    ArrayAsList items_;
    Len pos_ = 0;
    Len end_ = 0;
  };
  IntoIter into_iter() && { return IntoIter(std::move(*this)); }

  friend bool operator==(const ArrayAsList& a, const ArrayAsList& b) requires requires(const T& x) {
    x == x;
  }
  { return std::ranges::equal(a.as_slice(), b.as_slice()); }

 private:
  T* data() { return std::launder(reinterpret_cast<T*>(storage_)); }
  const T* data() const { return std::launder(reinterpret_cast<const T*>(storage_)); }

  alignas(T) std::byte storage_[sizeof(T) * N];
  Len len_ = 0;
};

}  // namespace orblib
