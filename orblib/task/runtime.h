// The process-wide async runtime: worker threads that poll spawned tasks, a pool of
// blocking threads, and one driver thread for timers and file-descriptor readiness
// (epoll). Built once, on first use, from two settings that start-up may change before
// that moment; it lives until the process ends.
//
//   task::set_async_worker_count(4);          // before anything is spawned
//   auto t = task::spawn(load());             // builds the runtime on first use
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "orblib/task/poll.h"

namespace orblib::task {

class Reactor;

namespace detail {

// The scheduling record of a spawned task. States: idle (not queued), scheduled (in the
// run queue), running, notified (woken while running: re-queued once the step ends),
// done. References: one per waker, one while queued or running, one for the handle.
class TaskHeader : public WakeTarget {
 public:
  void wake_by_ref() noexcept override;
  void retain() noexcept override { refs_.fetch_add(1, std::memory_order_relaxed); }
  void release() noexcept override {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy();
  }
  // One run on a worker thread; the caller hands over the queue's reference.
  void run() noexcept;

 protected:
  explicit TaskHeader(uint32_t refs) : refs_(refs) {}
  virtual ~TaskHeader() = default;
  // Polls the future once; true when it completed (the output has been delivered).
  virtual bool run_step(Context& cx) noexcept = 0;
  virtual void destroy() noexcept = 0;
  // Queues a new task (its first run); the task holds the queue's reference already.
  void schedule_new() noexcept;

 private:
  enum : uint8_t { kIdle, kScheduled, kRunning, kNotified, kDone };
  std::atomic<uint32_t> refs_;
  std::atomic<uint8_t> state_{kScheduled};
};

// A job for the blocking threads; runs once and releases itself.
class BlockingJobBase {
 public:
  virtual void run_job() noexcept = 0;

 protected:
  ~BlockingJobBase() = default;
};

// The cooperative budget of the task running on this thread: each awaited `Task` takes one
// unit; when none is left the await yields so that one task cannot starve the others.
// Threads outside the runtime (block_on) have no budget limit.
inline constexpr int32_t kTaskBudget = 128;
inline thread_local int32_t t_budget = -1;
inline bool consume_budget() {
  if (t_budget < 0) return true;
  if (t_budget == 0) return false;
  --t_budget;
  return true;
}

}  // namespace detail

class Runtime {
 public:
  Runtime(size_t workers, size_t max_blocking);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  size_t worker_count() const { return worker_count_; }
  size_t max_blocking_threads() const { return max_blocking_; }
  Reactor& reactor() { return *reactor_; }

  // Queues a ready task; from a worker thread it becomes that worker's next task.
  void schedule(detail::TaskHeader* task) noexcept;
  // Queues a ready task behind every other ready task.
  void schedule_fair(detail::TaskHeader* task) noexcept;
  void submit_blocking(detail::BlockingJobBase* job) noexcept;

 private:
  struct Scheduler;
  struct BlockingPool;
  void worker_loop();
  void blocking_loop();

  size_t worker_count_;
  size_t max_blocking_;
  Scheduler* sched_;
  BlockingPool* blocking_;
  Reactor* reactor_;
};

// The runtime, built on the first call (thread-safe, exactly once). A failure to build
// ends the program.
Runtime& global_runtime();
// Whether the calling thread is one of the runtime's worker threads.
bool on_runtime_worker();

// The settings the runtime is built from. After the build they log a warning and change
// nothing. A count of 0 ends the program when the runtime is built.
void set_async_worker_count(size_t n);
void set_max_blocking_threads(size_t n);
// The values the runtime was, or will be, built with.
size_t async_worker_count();
size_t max_blocking_threads();

// Online processors (sysconf), at least 1.
size_t online_processor_count();
// Distinct (package, core) pairs under /sys/devices/system/cpu/cpu*/topology; 0 when the
// topology cannot be read.
size_t physical_core_count();
// The same count read from another root (tests give a fixture directory).
size_t physical_core_count_at(const char* cpu_root);

}  // namespace orblib::task
