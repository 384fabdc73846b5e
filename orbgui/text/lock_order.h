// The locks of the text code and the one order in which they nest: the font system, then the
// font database, then the font-bytes cache, then the pending fallbacks. The first two are
// blocking mutexes (a table build holds the database for seconds, shaping holds the font
// system); the last two guard a map probe or a set swap and stay tiny locks. Debug builds
// check on every acquisition that the thread holds no lock of the same or a later rank.
#pragma once

#include <cstdint>
#include <mutex>
#include <utility>

#include "orblib/sync/tiny_lock.h"

namespace orbgui::text_locks {

enum class Rank : uint8_t { FontSystem = 0, FontDatabase = 1, FontBytes = 2, Pending = 3 };

#ifndef NDEBUG
// Ends the program when the thread already holds `r` or a lock ranked after it.
void note_acquire(Rank r);
void note_release(Rank r);
// The ranks the calling thread holds, one bit each.
uint32_t held_mask();
#else
inline void note_acquire(Rank) {}
inline void note_release(Rank) {}
inline uint32_t held_mask() {
  return 0;
}
#endif

// A mutex that owns its value, checked against the rank order.
template <class T, Rank R>
class RankedMutex {
 public:
  class [[nodiscard]] Guard {
   public:
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() { unlock(); }
    T& operator*() const { return m_->value_; }
    T* operator->() const { return &m_->value_; }
    void unlock() {
      if (m_ == nullptr) return;
      note_release(R);
      std::exchange(m_, nullptr)->mutex_.unlock();
    }
    bool owns() const { return m_ != nullptr; }

   private:
    friend class RankedMutex;
    explicit Guard(RankedMutex* m) : m_(m) {}
    RankedMutex* m_;
  };

  RankedMutex() = default;
  template <class... Args>
  explicit RankedMutex(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}

  Guard lock() {
    note_acquire(R);
    mutex_.lock();
    return Guard(this);
  }
  // Null guard (owns() false) when another thread holds it.
  Guard try_lock() {
    note_acquire(R);
    if (!mutex_.try_lock()) {
      note_release(R);
      return Guard(nullptr);
    }
    return Guard(this);
  }
  // For the owner before the value is shared.
  T& get_unlocked() { return value_; }

 private:
  std::mutex mutex_;
  T value_{};
};

// A tiny lock that owns its value, checked against the rank order.
template <class T, Rank R>
class RankedTinyLock {
 public:
  class [[nodiscard]] Guard {
   public:
    Guard(Guard&& o) noexcept : g_(std::move(o.g_)), held_(std::exchange(o.held_, false)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (held_) note_release(R);
    }
    T& operator*() const { return *g_; }
    T* operator->() const { return &*g_; }

   private:
    friend class RankedTinyLock;
    explicit Guard(typename orblib::TinyLockRaw<T>::Guard g) : g_(std::move(g)) {}
    typename orblib::TinyLockRaw<T>::Guard g_;
    bool held_ = true;
  };

  Guard lock() {
    note_acquire(R);
    return Guard(lock_.lock());
  }

 private:
  orblib::TinyLockRaw<T> lock_;
};

}  // namespace orbgui::text_locks
