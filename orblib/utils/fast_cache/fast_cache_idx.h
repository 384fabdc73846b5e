// The fast cache's hash tables: FcIdxNoRow maps a key to the ring slot of its entry, and
// the same open-addressing table, without values, holds the keys used between two
// maintenance passes. Linear probing over a power-of-two table at most 3/4 full; removal
// shifts the following run back, so there are no tombstones.
#pragma once

#include <algorithm>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace orblib {

// The 32-bit multiplicative (Fibonacci) hash of a u64 key.
struct FastCacheHash {
  uint32_t operator()(uint64_t key) const {
    return static_cast<uint32_t>((key * 0x9E3779B97F4A7C15ull) >> 32);
  }
};

template <class K, class V, class Hasher = FastCacheHash>
requires std::equality_comparable<K> && std::default_initializable<K> &&
    std::default_initializable<V>
class FcHashTable {
 public:
  static constexpr size_t kMinBuckets = 16;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t bucket_count() const { return b_.size(); }

  V* find(const K& key) {
    if (size_ == 0) return nullptr;
    for (size_t i = home(key);; i = (i + 1) & mask()) {
      if (!b_[i].full) return nullptr;
      if (b_[i].key == key) return &b_[i].val;
    }
  }
  bool contains(const K& key) { return find(key) != nullptr; }

  // Inserts or replaces; returns true when the key is new.
  bool insert(const K& key, V value) {
    if ((size_ + 1) * 4 > b_.size() * 3) rehash(std::max(kMinBuckets, b_.size() * 2));
    for (size_t i = home(key);; i = (i + 1) & mask()) {
      Bucket& b = b_[i];
      if (!b.full) {
        b.full = true;
        b.key = key;
        b.val = std::move(value);
        ++size_;
        return true;
      }
      if (b.key == key) {
        b.val = std::move(value);
        return false;
      }
    }
  }

  // Removes the key; returns whether it was present.
  bool erase(const K& key) {
    if (size_ == 0) return false;
    size_t i = home(key);
    for (;; i = (i + 1) & mask()) {
      if (!b_[i].full) return false;
      if (b_[i].key == key) break;
    }
    // Backward shift: pull later members of the probe run into the gap when their home
    // does not lie strictly between the gap and their own bucket.
    for (size_t j = (i + 1) & mask();; j = (j + 1) & mask()) {
      if (!b_[j].full) break;
      const size_t h = home(b_[j].key);
      const bool stays = i <= j ? (i < h && h <= j) : (i < h || h <= j);
      if (stays) continue;
      b_[i] = std::move(b_[j]);
      i = j;
    }
    b_[i] = Bucket{};
    --size_;
    return true;
  }

  // Drops every key; the buckets stay allocated.
  void clear() {
    std::fill(b_.begin(), b_.end(), Bucket{});
    size_ = 0;
  }

  // Rehashes into the smallest table that holds the keys (at least 16 buckets).
  void shrink_to_fit() {
    size_t want = kMinBuckets;
    while (size_ * 4 > want * 3) want *= 2;
    if (want < b_.size()) rehash(want);
  }

  template <class F>
  void for_each(F&& f) const {
    for (const Bucket& b : b_) {
      if (b.full) f(b.key, b.val);
    }
  }

 private:
  size_t mask() const { return b_.size() - 1; }
  size_t home(const K& key) const { return static_cast<size_t>(Hasher{}(key)) & mask(); }

  void rehash(size_t buckets) {
    std::vector<Bucket> old(buckets);
    std::swap(old, b_);
    for (Bucket& b : old) {
      if (!b.full) continue;
      size_t j = home(b.key);
      while (b_[j].full) j = (j + 1) & mask();
      b_[j] = std::move(b);
    }
  }

  struct Bucket {
    K key{};
    [[no_unique_address]] V val{};
    bool full = false;
  };
  std::vector<Bucket> b_;
  size_t size_ = 0;
};

// Key to the ring slot of the key's entry.
template <class K, class Hasher = FastCacheHash>
using FcIdxNoRow = FcHashTable<K, size_t, Hasher>;

// A set of keys: the table with an empty value.
struct FcNoValue {};
template <class K, class Hasher = FastCacheHash>
using FcKeySet = FcHashTable<K, FcNoValue, Hasher>;

}  // namespace orblib
