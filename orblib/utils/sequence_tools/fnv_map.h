// A small open-addressing map for the fixed-size keys of the fuzzy matcher's tables, over
// a hash the caller gives. Built once per query, then only looked up.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace orblib::sequence_tools {

// Open addressing with linear probing, at most half full. V tells a free slot by
// `V::occupied()` being false on a value-initialised V, so keys need no marker of their own.
template <class K, class V, uint64_t (*Hash)(K)>
class FnvMap {
 public:
  void reserve(size_t n) {
    if (n * 2 > slots_.size()) rehash(n);
  }

  const V* find(K key) const {
    if (slots_.empty()) return nullptr;
    for (size_t i = Hash(key) & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (!s.value.occupied()) return nullptr;
      if (s.key == key) return &s.value;
    }
  }

  // False (and no change) when the key is present already.
  bool insert(K key, V value) {
    if ((count_ + 1) * 2 > slots_.size()) rehash(count_ + 1);
    for (size_t i = Hash(key) & mask_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (!s.value.occupied()) {
        s = Slot{key, value};
        ++count_;
        return true;
      }
      if (s.key == key) return false;
    }
  }

  size_t size() const { return count_; }

  // Drops spare capacity once the map is complete.
  void shrink_to_fit() { rehash(count_); }

  template <class F>
  void for_each(F&& f) const {
    for (const Slot& s : slots_)
      if (s.value.occupied()) f(s.key, s.value);
  }

 private:
  struct Slot {
    K key{};
    V value{};
  };

  void rehash(size_t min_count) {
    const size_t cap = std::bit_ceil(std::max<size_t>(min_count * 2, 4));
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(cap, Slot{});
    slots_.shrink_to_fit();
    mask_ = cap - 1;
    count_ = 0;
    for (const Slot& s : old)
      if (s.value.occupied()) insert(s.key, s.value);
  }

  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t count_ = 0;
};

}  // namespace orblib::sequence_tools
