// Run ids: small numbers taken from a process-wide pool and held through shared handles;
// the number goes back to the pool when its last handle goes, so it is never reused while
// anything still refers to it.
//
//   RunId id = RunIdPool::global()->acquire();
//   RunId copy = id;                 // same number
//   // both gone: the number is free again
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "orblib/sync/tiny_lock.h"
#include "orblib/utils/collections/one_bit_flags.h"

namespace tarnoli::task_runner {

class RunIdPool;

class RunId {
 public:
  uint64_t number() const { return inner_->number; }
  friend bool operator==(const RunId& a, const RunId& b) { return a.number() == b.number(); }

 private:
  friend class RunIdPool;
  struct Inner {
    uint64_t number;
    std::shared_ptr<RunIdPool> pool;
    ~Inner();
  };
  explicit RunId(std::shared_ptr<const Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<const Inner> inner_;
};

struct RunIdHash {
  size_t operator()(const RunId& id) const noexcept {
    return static_cast<size_t>(id.number() * 0x517cc1b727220a95ULL);
  }
};

class RunIdPool : public std::enable_shared_from_this<RunIdPool> {
 public:
  static std::shared_ptr<RunIdPool> create() { return std::shared_ptr<RunIdPool>(new RunIdPool()); }
  // The pool of the process, made on first use.
  static const std::shared_ptr<RunIdPool>& global();

  // The next free number from `next`, cycling below 2 * max(taken, 4).
  RunId acquire();
  void release(uint64_t number);
  size_t in_use() const;

 private:
  RunIdPool() = default;
  struct State {
    orblib::OneBitFlags in_use;
    uint64_t next = 0;
  };
  mutable orblib::TinyLockRaw<State> state_;
};

}  // namespace tarnoli::task_runner
