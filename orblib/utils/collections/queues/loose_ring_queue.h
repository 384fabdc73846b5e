// LooseRingQueue: a ring buffer that also allows removal from the middle. A removal leaves
// a hole; holes are skipped by pop_front and squeezed out when room is needed. Entries are
// addressed by slot number; a slot stays valid until make_room or shrink moves entries,
// and every move is reported to the caller as (payload, new slot) so that whoever stores
// slots can follow.
//
//   orblib::LooseRingQueue<Entry> ring;
//   ring.make_room([&](Entry& e, size_t slot) { index[e.key] = slot; });
//   size_t slot = ring.push_back(entry);
//   ring.remove(slot);                       // O(1), leaves a hole
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "orblib/common/fatal.h"

namespace orblib {

template <class T>
class LooseRingQueue {
 public:
  // Slot count of a ring's first allocation, and the least it shrinks to.
  static constexpr size_t kMinSlots = 16;

  LooseRingQueue() = default;

  size_t slot_count() const { return slots_.size(); }
  size_t head() const { return head_; }
  // Slots from head to back, holes included.
  size_t len() const { return len_; }
  // Occupied slots.
  size_t live() const { return live_; }
  bool is_empty() const { return live_ == 0; }

  // Appends at the back and returns the slot. There must be room: make_room first.
  size_t push_back(T value) {
    ORB_ASSERT(len_ < slots_.size(), "LooseRingQueue push without room ({} of {} slots used)", len_,
               slots_.size());
    const size_t slot = wrap(head_ + len_);
    slots_[slot].emplace(std::move(value));
    ++len_;
    ++live_;
    return slot;
  }

  // Takes the front entry, skipping holes. The ring must not be empty.
  T pop_front() {
    ORB_ASSERT(live_ > 0, "LooseRingQueue pop from an empty ring");
    for (;;) {
      std::optional<T>& s = slots_[head_];
      head_ = wrap(head_ + 1);
      --len_;
      if (s) {
        T out = std::move(*s);
        s.reset();
        --live_;
        return out;
      }
    }
  }

  // Takes the entry at an occupied slot, leaving a hole there.
  T remove(size_t slot) {
    ORB_ASSERT(get(slot) != nullptr, "LooseRingQueue remove at slot {} that holds no entry", slot);
    T out = std::move(*slots_[slot]);
    slots_[slot].reset();
    --live_;
    return out;
  }

  // The entry at a slot, or null for a hole or a slot outside the ring.
  T* get(size_t slot) {
    if (slot >= slots_.size() || !slots_[slot]) return nullptr;
    return &*slots_[slot];
  }
  const T* get(size_t slot) const {
    if (slot >= slots_.size() || !slots_[slot]) return nullptr;
    return &*slots_[slot];
  }

  // The slot at the back of the used part (which may be a hole), if any.
  std::optional<size_t> back_slot() const {
    if (len_ == 0) return std::nullopt;
    return wrap(head_ + len_ - 1);
  }

  // Ensures one push fits: drops holes at both ends of a full ring, then compacts when
  // fewer than about half the slots are live, else grows. Returns whether entries moved.
  template <class OnMove>
  bool make_room(OnMove&& on_move) {
    if (len_ < slots_.size()) return false;
    while (len_ > 0 && !slots_[head_]) {
      head_ = wrap(head_ + 1);
      --len_;
    }
    while (len_ > 0 && !slots_[wrap(head_ + len_ - 1)]) --len_;
    if (len_ < slots_.size()) return false;
    if (2 * live_ + 2 < slots_.size()) {
      compact(on_move);
      return true;
    }
    return grow(on_move);
  }

  // Moves the entries, in order from the front, to slots 0, 1, 2 ...
  template <class OnMove>
  void compact(OnMove&& on_move) {
    const size_t n = slots_.size();
    if (n == 0) return;
    const size_t old_head = head_;
    // Rotating first turns the wrapped used part into one run starting at slot 0.
    std::rotate(slots_.begin(), slots_.begin() + static_cast<ptrdiff_t>(head_), slots_.end());
    size_t k = 0;
    for (size_t i = 0; i < len_; ++i) {
      if (!slots_[i]) continue;
      if (i != k) {
        slots_[k] = std::move(slots_[i]);
        slots_[i].reset();
      }
      if (wrap(old_head + i) != k) on_move(*slots_[k], k);
      ++k;
    }
    head_ = 0;
    len_ = live_;
  }

  // Lets the ring give memory back after its owner's capacity fell: compacts when the used
  // part reaches past max(2 x live, capacity, 16), then cuts unused slots beyond the used
  // part down to a power of two of at least 16. Returns whether entries moved.
  template <class OnMove>
  bool shrink(size_t capacity, OnMove&& on_move) {
    bool moved = false;
    if (head_ + len_ > std::max({2 * live_, capacity, kMinSlots})) {
      compact(on_move);
      moved = true;
    }
    if (head_ + len_ <= slots_.size()) {
      const size_t target = std::bit_ceil(std::max(head_ + len_, kMinSlots));
      if (target < slots_.size()) {
        slots_.resize(target);
        slots_.shrink_to_fit();
      }
    }
    return moved;
  }

  // Drops every entry; the slots stay allocated.
  void clear() {
    for (auto& s : slots_) s.reset();
    head_ = len_ = live_ = 0;
  }

 private:
  size_t wrap(size_t pos) const { return pos >= slots_.size() ? pos - slots_.size() : pos; }

  template <class OnMove>
  bool grow(OnMove&& on_move) {
    const size_t s = slots_.size();
    if (s == 0) {
      slots_.resize(kMinSlots);
      return false;
    }
    const size_t holes = len_ - live_;
    const size_t l = live_ + (holes > 1 ? 1 : 0);
    const size_t low = std::max({kMinSlots, 2 * l, s + s / 2});
    const size_t high = std::max({kMinSlots, 2 * l, 2 * s});
    const size_t room = slots_.capacity();
    const size_t target = room < low ? high : std::clamp(room, low, high);
    const size_t new_count = std::bit_ceil(target);
    slots_.resize(new_count);
    if (head_ + len_ <= s) return false;
    // The used part wraps: its front part (head to the old end) moves to the new end.
    const size_t shift = new_count - s;
    for (size_t i = s; i-- > head_;) {
      if (!slots_[i]) continue;
      slots_[i + shift] = std::move(slots_[i]);
      slots_[i].reset();
      on_move(*slots_[i + shift], i + shift);
    }
    head_ += shift;
    return true;
  }

  std::vector<std::optional<T>> slots_;
  size_t head_ = 0;
  size_t len_ = 0;
  size_t live_ = 0;
};

}  // namespace orblib
