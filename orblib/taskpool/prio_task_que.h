// A priority queue of async tasks: at most `max_running` of its futures run on the runtime
// at once, the waiting ones start highest priority first (equal priorities in the order
// queued). A waiting task's priority can change through its handle, and dropping the
// handle before the task starts cancels it: its future is dropped without being polled.
//
//   auto h = orblib::PrioTaskQue::global()->push(100, load_icon(path));
//   h.set_priority(10);    // scrolled a little out of view
//   // dropping `h` while it waits: the load never runs
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "orblib/sync/tiny_lock.h"
#include "orblib/task/future.h"

namespace orblib {

class PrioTaskQue;

// The state shared by a handle, the queue's entry and the started task.
class PrioTaskHandleInner {
 public:
  struct State {
    std::weak_ptr<PrioTaskQue> queue;
    uint64_t sequence = 0;
    int32_t priority = 0;
    bool cancelled = false;
  };
  explicit PrioTaskHandleInner(State s) : st(std::move(s)) {}
  void debug_fmt(std::string& out) const;

  TinyLockRaw<State> st;
};

// What `PrioTaskQue::push` gives back. Dropping it cancels the task unless it has started;
// a running task is never interrupted.
class PrioTaskHandle {
 public:
  explicit PrioTaskHandle(std::shared_ptr<PrioTaskHandleInner> inner) : inner_(std::move(inner)) {}
  PrioTaskHandle(PrioTaskHandle&&) noexcept = default;
  PrioTaskHandle& operator=(PrioTaskHandle&& o) noexcept;
  PrioTaskHandle(const PrioTaskHandle&) = delete;
  PrioTaskHandle& operator=(const PrioTaskHandle&) = delete;
  ~PrioTaskHandle() { cancel(); }

  // Moves a waiting task to its place for priority `q`. A task already started keeps
  // running; a started task not yet polled sees the new priority at its first poll.
  void set_priority(int32_t q);

  void debug_fmt(std::string& out) const;

 private:
  void cancel();
  std::shared_ptr<PrioTaskHandleInner> inner_;
};

class PrioTaskQue : public std::enable_shared_from_this<PrioTaskQue> {
 public:
  // A queue that runs at most `max_running` tasks at once (at least 1).
  static std::shared_ptr<PrioTaskQue> create(uint32_t max_running);
  // The process-wide queue, as many running tasks as online processors; never destroyed.
  static const std::shared_ptr<PrioTaskQue>& global();

  PrioTaskQue(const PrioTaskQue&) = delete;
  PrioTaskQue& operator=(const PrioTaskQue&) = delete;

  // Queues `future` with `priority` and starts it at once when a running slot is free.
  // The future reports its own results; its output is not kept.
  PrioTaskHandle push(int32_t priority, Future<void> future);

  // Tasks started and not yet finished.
  uint32_t running();
  // Tasks waiting for a slot.
  size_t waiting();

 private:
  friend class PrioTaskHandle;

  // Higher priority first, then the earlier sequence number.
  struct Key {
    uint64_t sequence;
    int32_t priority;
    friend bool operator<(const Key& a, const Key& b) {
      if (a.priority != b.priority) return a.priority > b.priority;
      return a.sequence < b.sequence;
    }
  };
  struct Entry {
    std::shared_ptr<PrioTaskHandleInner> handle;
    Future<void> future;
  };
  struct State {
    uint32_t max_running = 1;
    uint32_t running = 0;
    std::map<Key, Entry> waiting;
    uint64_t sequence = 0;
  };

  PrioTaskQue() = default;

  void try_start();
  // A started task has ended (or gone back to waiting): its slot goes to the next one.
  void finish();
  static Future<void> run_entry(std::shared_ptr<PrioTaskQue> que,
                                std::shared_ptr<PrioTaskHandleInner> handle, Future<void> future);

  TinyLockRaw<State> state_;
};

}  // namespace orblib
