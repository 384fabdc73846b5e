// Reference-counted small ids: dense u32 numbers the text system uses to name its layout
// objects compactly. A freed id is handed out again, the most recently freed first.
//
//   RefedId a = RefedId::acquire();   // count 1
//   RefedId b = a;                    // same id, count 2
//   // both dropped: the id is free again
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "orblib/sync/tiny_lock.h"

namespace orbgui {

// One id of the table, without ownership.
struct RefedIdRaw {
  uint32_t id = 0;
  void debug_fmt(std::string& out) const;
  friend bool operator==(RefedIdRaw, RefedIdRaw) = default;
};

// Counts per id and a stack of free ids, under one spin lock. Releasing an id that is not
// in use is a programming error and ends the program.
class RefedIdTable {
 public:
  // A free id (the last freed, else a new one past the end) with its count set to 1.
  RefedIdRaw acquire();
  // One more holder of an id in use.
  void retain(RefedIdRaw id);
  // One holder less; the id is free again when it was the last.
  void release(RefedIdRaw id);
  // The id's count (0 when free or never handed out).
  uint32_t count(RefedIdRaw id);

 private:
  struct State {
    std::vector<uint32_t> counts;  // by id; never shrinks
    std::vector<uint32_t> free;    // stack: the last pushed is reused first
  };
  orblib::TinyLockRaw<State> state_;
};

// The process's table.
RefedIdTable& refed_id_table();

// An id of the process table held for its lifetime; copies share the id.
class RefedId {
 public:
  static RefedId acquire() { return RefedId(refed_id_table().acquire()); }
  RefedId(const RefedId& o) : raw_(o.raw_), held_(o.held_) {
    if (held_) refed_id_table().retain(raw_);
  }
  RefedId(RefedId&& o) noexcept : raw_(o.raw_), held_(std::exchange(o.held_, false)) {}
  RefedId& operator=(RefedId o) noexcept {
    std::swap(raw_, o.raw_);
    std::swap(held_, o.held_);
    return *this;
  }
  ~RefedId() {
    if (held_) refed_id_table().release(raw_);
  }
  RefedIdRaw raw() const { return raw_; }
  uint32_t id() const { return raw_.id; }

 private:
  explicit RefedId(RefedIdRaw raw) : raw_(raw), held_(true) {}
  RefedIdRaw raw_;
  bool held_ = false;
};

}  // namespace orbgui
