// HybridVec: a list kept inline (an ArrayAsList of N) until a push overflows it, then on
// the heap for good. The spill moves the N elements, in order, into a vector with room for
// 2N, so the list grows by N more before it reallocates. Clearing or popping a heap-form
// list leaves it on the heap.
//
//   orblib::HybridVec<uint32_t, 16> boxes;      // no allocation up to 16 ids
//   boxes.push(id);
//   for (uint32_t b : boxes.as_slice()) ...
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <optional>
#include <ranges>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "orblib/common/fatal.h"
#include "orblib/utils/array_utils/array_as_list.h"

namespace orblib {

template <class T, size_t N>
class HybridVec {
 public:
  using value_type = T;
  using Inline = ArrayAsList<T, N>;
  using Heap = std::vector<T>;

  HybridVec() = default;
  HybridVec(std::initializer_list<T> items) requires std::is_copy_constructible_v<T> {
    *this = from_iter(items);
  }

  // Collects a range: inline when it reports at most N items (or reports no size),
  // otherwise straight onto the heap with room for max(4, count).
  template <std::ranges::input_range R>
  static HybridVec from_iter(R&& range) {
    HybridVec out;
    if constexpr (std::ranges::sized_range<R>) {
      const size_t n = static_cast<size_t>(std::ranges::size(range));
      if (n > N) {
        Heap heap;
        heap.reserve(std::max<size_t>(4, n));
        for (auto&& v : range) heap.emplace_back(std::forward<decltype(v)>(v));
        out.repr_.template emplace<Heap>(std::move(heap));
        return out;
      }
    }
    for (auto&& v : range) out.push(std::forward<decltype(v)>(v));
    return out;
  }

  bool is_inline() const { return repr_.index() == 0; }
  size_t len() const { return is_inline() ? inline_ref().len() : heap_ref().size(); }
  size_t size() const { return len(); }
  bool is_empty() const { return len() == 0; }
  size_t capacity() const { return is_inline() ? N : heap_ref().capacity(); }

  template <class U = T>
  void push(U&& value) {
    if (is_inline()) {
      Inline& a = inline_mut();
      if (!a.is_full()) {
        a.push(std::forward<U>(value));
        return;
      }
      spill().push_back(std::forward<U>(value));
      return;
    }
    heap_mut().push_back(std::forward<U>(value));
  }

  std::optional<T> pop() {
    if (is_inline()) return inline_mut().pop();
    Heap& v = heap_mut();
    if (v.empty()) return std::nullopt;
    std::optional<T> out(std::move(v.back()));
    v.pop_back();
    return out;
  }

  T& index(size_t i) { return as_slice_at(i); }
  const T& index(size_t i) const { return const_cast<HybridVec*>(this)->as_slice_at(i); }
  T& operator[](size_t i) { return index(i); }
  const T& operator[](size_t i) const { return index(i); }

  std::span<T> as_slice() {
    if (is_inline()) return inline_mut().as_slice();
    return heap_mut();
  }
  std::span<const T> as_slice() const {
    if (is_inline()) return inline_ref().as_slice();
    return heap_ref();
  }

  // Elements a to b (b exclusive); a range outside the list ends the process.
  std::span<T> slice(size_t a, size_t b) {
    check_range(a, b);
    return as_slice().subspan(a, b - a);
  }
  std::span<const T> slice(size_t a, size_t b) const {
    check_range(a, b);
    return as_slice().subspan(a, b - a);
  }

  // Drops the elements, keeping the current form (and a heap form's allocation).
  void clear() {
    if (is_inline()) {
      inline_mut().clear();
    } else {
      heap_mut().clear();
    }
  }

  T* begin() { return as_slice().data(); }
  T* end() { return as_slice().data() + len(); }
  const T* begin() const { return as_slice().data(); }
  const T* end() const { return as_slice().data() + len(); }

  friend bool operator==(const HybridVec& a, const HybridVec& b) requires requires(const T& x) {
    x == x;
  }
  { return std::ranges::equal(a.as_slice(), b.as_slice()); }

 private:
  Inline& inline_mut() { return *std::get_if<0>(&repr_); }
  const Inline& inline_ref() const { return *std::get_if<0>(&repr_); }
  Heap& heap_mut() { return *std::get_if<1>(&repr_); }
  const Heap& heap_ref() const { return *std::get_if<1>(&repr_); }

  // Moves the full inline list to a heap vector with room for 2N and switches form.
  Heap& spill() {
    Heap heap;
    heap.reserve(2 * N);
    for (T& v : inline_mut()) heap.push_back(std::move(v));
    return repr_.template emplace<Heap>(std::move(heap));
  }

  T& as_slice_at(size_t i) {
    if (is_inline()) return inline_mut().index(i);
    Heap& v = heap_mut();
    ORB_ASSERT(i < v.size(), "index out of bounds: the len is {} but the index is {}", v.size(), i);
    return v[i];
  }

  void check_range(size_t a, size_t b) const {
    ORB_ASSERT(a <= b, "slice index starts at {} but ends at {}", a, b);
    ORB_ASSERT(b <= len(), "range end index {} out of range for slice of length {}", b, len());
  }

  std::variant<Inline, Heap> repr_;
};

}  // namespace orblib
