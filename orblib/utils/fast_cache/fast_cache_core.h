// FastCacheCore: a small least-recently-used cache whose capacity follows use. It doubles
// when a store finds it full (nothing is evicted then) and halves after 129 consecutive
// maintenance passes in which fewer than half of its capacity was used; at a capacity of 8
// or less neither rule acts. Text layout keeps its results per quantised width in one.
//
//   orblib::FastCacheCore<uint64_t, Size> cache(8);
//   if (const Size* hit = cache.get(key)) return *hit;
//   cache.store(key, layout(width));
//   ...
//   cache.maintain();          // once per layout cycle
//
// Recency lives in a LooseRingQueue of entries (front = least recently used) that also
// holds the values; the index maps each key to its entry's ring slot, so a promotion is a
// hole plus a push, never a search. Owned by one thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>

#include "orblib/common/fatal.h"
#include "orblib/common/num_cast.h"
#include "orblib/utils/collections/queues/loose_ring_queue.h"
#include "orblib/utils/fast_cache/fast_cache_idx.h"

namespace orblib {

template <class K, class V, class Hasher = FastCacheHash>
class FastCacheCore {
 public:
  // At or below this capacity the cache neither tracks use nor changes its capacity.
  static constexpr uint64_t kFixedCapacity = 8;
  // Consecutive under-used maintenance passes after which the capacity halves.
  static constexpr uint16_t kIdlePassesToHalve = 129;

  struct Entry {
    K key;
    V value;
  };

  explicit FastCacheCore(uint64_t capacity) : capacity_(capacity) {}

  // The cached value, made the most recently used; null on a miss. The pointer is valid
  // until the next change to the cache.
  V* get(const K& key) {
    size_t* slot = index_.find(key);
    if (slot == nullptr) return nullptr;
    const size_t at = promote(*slot);
    if (capacity_ > kFixedCapacity) used_.insert(key, {});
    return &ring_.get(at)->value;
  }

  // Stores the value under the key as the most recently used entry. A full cache doubles
  // its capacity instead of evicting. A key already cached gets the new value.
  V& store(const K& key, V value) {
    if (capacity_ > kFixedCapacity) used_.insert(key, {});
    if (index_.size() >= capacity_) capacity_ = std::max<uint64_t>(1, sat_mul(capacity_, 2ul));
    if (size_t* slot = index_.find(key)) {
      Entry& e = *ring_.get(promote(*slot));
      e.value = std::move(value);
      return e.value;
    }
    if (ring_.live() >= capacity_) evict_lru();
    ring_.make_room(follow_move());
    const size_t at = ring_.push_back(Entry{key, std::move(value)});
    index_.insert(key, at);
    return ring_.get(at)->value;
  }

  // One maintenance pass; the owner runs it regularly (once per layout cycle).
  void maintain() {
    if (capacity_ <= kFixedCapacity) return;
    if (2 * static_cast<uint64_t>(used_.size()) < capacity_) {
      idle_passes_ = sat_add(idle_passes_, uint16_t{1});
    } else {
      idle_passes_ = 0;
    }
    used_.clear();
    if (idle_passes_ < kIdlePassesToHalve) return;
    // The counter stays up, so each further idle pass halves again down to 8.
    capacity_ /= 2;
    while (ring_.live() > capacity_) evict_lru();
    ring_.shrink(static_cast<size_t>(std::min<uint64_t>(capacity_, SIZE_MAX)), follow_move());
    index_.shrink_to_fit();
    used_.shrink_to_fit();
  }

  // Evicts least recently used entries down to n, then the capacity is n.
  void set_capacity(uint64_t n) {
    while (ring_.live() > n) evict_lru();
    capacity_ = n;
  }

  // Drops every entry; the capacity stays.
  void clear() {
    ring_.clear();
    index_.clear();
    used_.clear();
  }

  uint64_t capacity() const { return capacity_; }
  size_t len() const { return index_.size(); }
  uint16_t idle_passes() const { return idle_passes_; }
  size_t used_keys() const { return used_.size(); }
  const LooseRingQueue<Entry>& ring() const { return ring_; }

 private:
  // Index updates for entries the ring moved.
  auto follow_move() {
    return [this](Entry& e, size_t new_slot) {
      size_t* slot = index_.find(e.key);
      ORB_ASSERT(slot != nullptr, "fast cache ring entry without an index entry");
      *slot = new_slot;
    };
  }

  // Makes the entry whose index value is `slot` the most recent and updates that value.
  // Only index values change meanwhile, so the reference stays valid.
  size_t promote(size_t& slot) {
    if (ring_.back_slot() == slot) return slot;
    Entry e = ring_.remove(slot);
    ring_.make_room(follow_move());
    slot = ring_.push_back(std::move(e));
    return slot;
  }

  void evict_lru() { index_.erase(ring_.pop_front().key); }

  uint64_t capacity_;
  FcIdxNoRow<K, Hasher> index_;
  LooseRingQueue<Entry> ring_;
  FcKeySet<K, Hasher> used_;
  uint16_t idle_passes_ = 0;
};

}  // namespace orblib
