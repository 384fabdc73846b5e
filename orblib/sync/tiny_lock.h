// Tiny locks: one-byte (or one-word) spin locks that own the value they guard. Critical
// sections are a few instructions (copy a field, push to a list, swap a pointer), so a
// waiter spins with pause hints and gives the processor away on every 8th failed try.
// Never held across an await, never re-entered. The awaitable form of `lock` is in
// tiny_lock_async.h (it needs the runtime's poll layer, which itself uses these locks).
//
//   orblib::TinyLockRaw<std::vector<int>> list;
//   list.lock()->push_back(1);              // guard released at the end of the statement
//   auto copy = list.get_clone();
#pragma once

#include <sched.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "orblib/common/debug_text.h"
#include "orblib/common/fatal.h"

namespace orblib {

namespace tiny_lock_detail {

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

}  // namespace tiny_lock_detail

// One back-off step after a failed try: `counter` counts the failed tries of one
// acquisition; every 8th gives the thread away, the others issue two pause hints.
template <class YieldFn>
inline void tiny_lock_backoff(uint32_t& counter, YieldFn&& yield_thread) {
  ++counter;
  if (counter % 8 == 0) {
    yield_thread();
  } else {
    tiny_lock_detail::cpu_relax();
    tiny_lock_detail::cpu_relax();
  }
}

inline void tiny_lock_backoff(uint32_t& counter) {
  tiny_lock_backoff(counter, [] { ::sched_yield(); });
}

// The bare lock protocol over a lock cell of type Word (u8 for the tiny lock, u64 for the
// word variant): exchange 1 to acquire, store 0 with release ordering to release.
template <class Word>
class BasicTinyLockCell {
 public:
  constexpr BasicTinyLockCell() = default;
  BasicTinyLockCell(const BasicTinyLockCell&) = delete;
  BasicTinyLockCell& operator=(const BasicTinyLockCell&) = delete;

  void lock() {
    uint32_t counter = 0;
    while (word_.exchange(1, std::memory_order_seq_cst) != 0) tiny_lock_backoff(counter);
  }
  // One try: true when the lock is now held by the caller.
  bool try_lock() { return word_.exchange(1, std::memory_order_seq_cst) == 0; }
  // The guard's release; there is no owner check.
  void unlock() { word_.store(0, std::memory_order_release); }
  Word raw() const { return word_.load(std::memory_order_relaxed); }

 private:
  std::atomic<Word> word_{0};
};

using TinyLockByte = BasicTinyLockCell<uint8_t>;
using TinyLockWordCell = BasicTinyLockCell<uint64_t>;

template <class Cell, class T>
class BasicTinyLock;

// Access to the guarded value while the lock is held; releases on destruction.
template <class Cell, class T>
class [[nodiscard]] TinyLockGuard {
 public:
  TinyLockGuard(const TinyLockGuard&) = delete;
  TinyLockGuard& operator=(const TinyLockGuard&) = delete;
  TinyLockGuard(TinyLockGuard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
  ~TinyLockGuard() { unlock(); }

  T& operator*() const { return lock_->data_; }
  T* operator->() const { return &lock_->data_; }
  T& get() const { return lock_->data_; }
  // Releases early; the guard is empty afterwards.
  void unlock() {
    if (lock_) std::exchange(lock_, nullptr)->cell_.unlock();
  }

 private:
  friend class BasicTinyLock<Cell, T>;
  explicit TinyLockGuard(BasicTinyLock<Cell, T>* l) : lock_(l) {}
  BasicTinyLock<Cell, T>* lock_;
};

template <class Cell, class T>
class BasicTinyLock {
 public:
  using Guard = TinyLockGuard<Cell, T>;

  constexpr BasicTinyLock() = default;
  template <class... Args>
  explicit constexpr BasicTinyLock(std::in_place_t, Args&&... args)
      : data_(std::forward<Args>(args)...) {}
  explicit constexpr BasicTinyLock(T value) : data_(std::move(value)) {}

  Guard lock() {
    cell_.lock();
    return Guard(this);
  }

  // The guard when the lock was free, otherwise nullopt-like empty optional.
  std::optional<Guard> try_lock() {
    if (!cell_.try_lock()) return std::nullopt;
    return Guard(this);
  }
  T get_clone() {
    auto g = lock();
    return *g;
  }
  // Replaces the value, returning the old one.
  T replace(T value) {
    auto g = lock();
    return std::exchange(*g, std::move(value));
  }
  // Direct access for the lock's sole owner (construction, destruction, tests).
  T& get_mut_unlocked() { return data_; }
  Cell& cell() { return cell_; }
  uint8_t locked() const { return static_cast<uint8_t>(cell_.raw()); }

  void debug_fmt(std::string& out) const {
    DebugStruct(out, "TinyLockRaw")
        .field("locked", static_cast<uint64_t>(cell_.raw()))
        .field("re", std::monostate{})
        .opaque_field("data")
        .finish();
  }

 private:
  friend class TinyLockGuard<Cell, T>;
  Cell cell_;
  T data_{};
};

// The one-byte spin lock that owns its value.
template <class T>
using TinyLockRaw = BasicTinyLock<TinyLockByte, T>;
// The same protocol on an 8-byte lock word, for the notifiers' shared records.
template <class T>
using TinyLockWord = BasicTinyLock<TinyLockWordCell, T>;

}  // namespace orblib
