// An adaptive spin lock: a contended acquisition spins in chunks of pause hints sized from
// what the previous contended acquisition spent (factor 100 -> half of it, at least 2).
// It never gives the thread away; it guards the short state of the cycle notifier.
#pragma once

#include <atomic>
#include <cstdint>

#include "orblib/sync/tiny_lock.h"

namespace orblib {

class HybridSpinLock {
 public:
  static constexpr uint8_t kDefaultFactor = 100;
  static constexpr uint16_t kInitialSpin = 5;

  HybridSpinLock() = default;
  HybridSpinLock(const HybridSpinLock&) = delete;
  HybridSpinLock& operator=(const HybridSpinLock&) = delete;

  void lock() {
    lock_with([] { tiny_lock_detail::cpu_relax(); });
  }
  // `pause` is one pause hint; tests pass one that counts and releases the holder.
  template <class PauseFn>
  void lock_with(PauseFn&& pause) {
    uint16_t spent = 0;
    uint16_t chunk = 0;
    while (state_.fetch_or(1, std::memory_order_acquire) & 1) {
      do {
        if (chunk == 0) {
          const uint16_t s = spin_.load(std::memory_order_relaxed);
          chunk = s < 3 ? 2 : s;
        }
        for (uint16_t i = 0; i < chunk; ++i) pause();
        const uint32_t total = uint32_t{spent} + chunk;
        spent = static_cast<uint16_t>(total > 0xFFFF ? 0xFFFF : total);
      } while (state_.load(std::memory_order_relaxed) != 0);
    }
    if (spent > 0)
      spin_.store(static_cast<uint16_t>(uint32_t{factor_} * spent / 200),
                  std::memory_order_relaxed);
  }
  void unlock() { state_.store(0, std::memory_order_release); }

  uint16_t spin() const { return spin_.load(std::memory_order_relaxed); }
  uint8_t factor() const { return factor_; }

 private:
  uint8_t factor_ = kDefaultFactor;
  // Written only by the holder, read by waiters without synchronisation; a stale read only
  // changes a chunk's size. Atomic (relaxed) so the race is defined.
  std::atomic<uint16_t> spin_{kInitialSpin};
  std::atomic<uint8_t> state_{0};
};

}  // namespace orblib
