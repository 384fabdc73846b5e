// A weighted shared handle: the handles of one owner share a count of units, and units
// move between handles of that owner without atomic operations. Every new handle brings
// 28 units; the record (and the pointer it holds) lives while live handles hold units.
//
//   auto a = Mrc<std::shared_ptr<X>>::create(ptr);  // primary, 28 units
//   auto b = a.clone();                             // +28 units, one atomic add
//   a.merge(b);                                     // b's units move to a; b is empty
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "orblib/common/fatal.h"

namespace orblib {

template <class P>
class Mrc {
 public:
  static constexpr uint64_t kUnits = 28;

  static Mrc create(P inner) { return Mrc(new Record{{kUnits}, std::move(inner)}, kUnits, true); }
  Mrc() = default;
  Mrc(Mrc&& o) noexcept
      : rec_(std::exchange(o.rec_, nullptr)),
        held_(std::exchange(o.held_, 0)),
        primary_(std::exchange(o.primary_, false)) {}
  Mrc& operator=(Mrc&& o) noexcept {
    if (this != &o) {
      drop();
      rec_ = std::exchange(o.rec_, nullptr);
      held_ = std::exchange(o.held_, 0);
      primary_ = std::exchange(o.primary_, false);
    }
    return *this;
  }
  ~Mrc() { drop(); }

  Mrc clone() const {
    ORB_ASSERT(rec_ != nullptr, "cloning an empty Mrc");
    const uint64_t old = rec_->units.fetch_add(kUnits, std::memory_order_relaxed);
    ORB_ASSERT(old < UINT64_MAX - kUnits, "Mrc unit count overflow");
    return Mrc(rec_, kUnits, false);
  }

  // Moves `other`'s units (and its primary mark) into this handle and leaves `other` empty
  // (it no longer keeps the record alive, so it must not reach it either); handles of
  // different records are left alone.
  void merge(Mrc& other) {
    if (rec_ == nullptr || rec_ != other.rec_ || this == &other) return;
    if (other.primary_) primary_ = true;
    other.primary_ = false;
    other.rec_ = nullptr;
    held_ += std::exchange(other.held_, 0);
    if (held_ > (uint64_t{1} << 32)) {
      rec_->units.fetch_sub(held_ - kUnits, std::memory_order_relaxed);
      held_ = kUnits;
    }
  }

  explicit operator bool() const { return rec_ != nullptr; }
  const P& get() const {
    ORB_ASSERT(rec_ != nullptr, "reading an empty Mrc");
    return rec_->inner;
  }
  const P* operator->() const { return &get(); }
  uint64_t held() const { return held_; }
  bool primary() const { return primary_; }
  uint64_t total_units() const { return rec_->units.load(std::memory_order_relaxed); }

 private:
  struct Record {
    std::atomic<uint64_t> units;
    P inner;
  };
  Mrc(Record* r, uint64_t held, bool primary) : rec_(r), held_(held), primary_(primary) {}

  void drop() {
    Record* r = std::exchange(rec_, nullptr);
    const uint64_t held = std::exchange(held_, 0);
    primary_ = false;
    if (r == nullptr || held == 0) return;
    // A primary handle holding every unit is the only handle left.
    if (r->units.load(std::memory_order_acquire) == held ||
        r->units.fetch_sub(held, std::memory_order_acq_rel) == held)
      delete r;
  }

  Record* rec_ = nullptr;
  uint64_t held_ = 0;
  bool primary_ = false;
};

}  // namespace orblib
