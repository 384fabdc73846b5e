// A bounded pool of operating-system threads for blocking jobs (closures that may sleep, do
// file I/O or call into the platform). Threads start on demand, at most `max_workers` of
// them, and leave after half a second without work: the idle secondaries are stopped by
// the primary, and the primary leaves once it is alone, so an idle process keeps no pool
// threads. The next job after that starts a new primary.
//
//   orblib::taskpool::global_pool().spawn([path] { write_file(path); });
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "orblib/sync/thread_parker.h"

namespace orblib {

class MaxWorkerTaskPool : public std::enable_shared_from_this<MaxWorkerTaskPool> {
 public:
  // A boxed one-shot job; it runs on a pool thread, never on the caller's.
  using Job = std::move_only_function<void()>;

  // How long the pool stays without work before its threads leave.
  static constexpr std::chrono::nanoseconds kIdleExit{500'000'000};

  // An empty pool (no threads yet) with `max_workers` = min(online processors, 4).
  static std::shared_ptr<MaxWorkerTaskPool> create();

  MaxWorkerTaskPool(const MaxWorkerTaskPool&) = delete;
  MaxWorkerTaskPool& operator=(const MaxWorkerTaskPool&) = delete;

  // Queues the job (first in, first out) and starts or wakes a worker for it; never waits
  // for the job. A thread that cannot be started ends the program.
  void spawn(Job job);

  // The most threads the pool runs at once (at least 1). Lowering it stops no running
  // worker; the pool only starts fewer.
  void set_max_workers(size_t n);
  size_t max_workers() const;
  // Worker threads that belong to the pool now (started and not yet left).
  size_t worker_count() const;

 private:
  using Clock = std::chrono::steady_clock;

  struct WorkerEntry {
    std::thread::id id;
    std::shared_ptr<ThreadParker> parker;  // wakes the thread
    bool primary = false;
    bool stop = false;
    bool idle = false;
  };

  MaxWorkerTaskPool() = default;

  // Requires mutex_. Starts a detached thread that runs worker_loop and adds its entry.
  void start_worker(bool primary);
  std::vector<WorkerEntry>::iterator find_worker(std::thread::id id);
  void secondary_loop(const std::shared_ptr<ThreadParker>& parker);
  void primary_loop(const std::shared_ptr<ThreadParker>& parker);

  mutable std::mutex mutex_;
  // All below guarded by mutex_.
  std::deque<Job> jobs_;
  std::vector<WorkerEntry> workers_;
  // When a secondary first found the queue empty since the last job was queued or taken.
  std::optional<Clock::time_point> idle_since_;
  size_t max_workers_ = 1;
};

namespace taskpool {

// The process-wide pool, created on first use and never destroyed.
MaxWorkerTaskPool& global_pool();

}  // namespace taskpool
}  // namespace orblib
