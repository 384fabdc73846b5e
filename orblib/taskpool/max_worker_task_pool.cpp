#include "orblib/taskpool/max_worker_task_pool.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "orblib/common/fatal.h"
#include "orblib/task/runtime.h"

namespace orblib {

std::shared_ptr<MaxWorkerTaskPool> MaxWorkerTaskPool::create() {
  std::shared_ptr<MaxWorkerTaskPool> pool(new MaxWorkerTaskPool());
  pool->max_workers_ = std::min<size_t>(task::online_processor_count(), 4);
  return pool;
}

void MaxWorkerTaskPool::spawn(Job job) {
  std::shared_ptr<ThreadParker> to_wake;
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    idle_since_.reset();
    if (workers_.empty()) start_worker(true);
    // An idle worker already told to stop is about to leave and would not take the job.
    auto idle = std::find_if(workers_.begin(), workers_.end(),
                             [](const WorkerEntry& w) { return w.idle && !w.stop; });
    if (idle != workers_.end()) {
      // Claimed for this job: until the woken thread runs, its entry would otherwise still
      // read idle, and the next spawns would all pick it instead of starting workers.
      idle->idle = false;
      to_wake = idle->parker;
    } else if (workers_.size() < max_workers_) {
      start_worker(false);
    } else {
      // Every worker is busy. The primary parks with a time-out and would only see the job
      // then; wake it so that a pool of one thread does not add half a second to each job.
      auto primary = std::find_if(workers_.begin(), workers_.end(),
                                  [](const WorkerEntry& w) { return w.primary; });
      if (primary != workers_.end()) to_wake = primary->parker;
    }
  }
  if (to_wake) to_wake->unpark();
}

void MaxWorkerTaskPool::set_max_workers(size_t n) {
  std::lock_guard lock(mutex_);
  max_workers_ = std::max<size_t>(n, 1);
}

size_t MaxWorkerTaskPool::max_workers() const {
  std::lock_guard lock(mutex_);
  return max_workers_;
}

size_t MaxWorkerTaskPool::worker_count() const {
  std::lock_guard lock(mutex_);
  return workers_.size();
}

void MaxWorkerTaskPool::start_worker(bool primary) {
  auto parker = std::make_shared<ThreadParker>();
  std::thread thread;
  try {
    // The thread holds the pool alive until it leaves; its first act is to take mutex_,
    // which the caller holds until the entry below is in place.
    thread = std::thread([self = shared_from_this(), primary, parker] {
      if (primary) {
        self->primary_loop(parker);
      } else {
        self->secondary_loop(parker);
      }
    });
  } catch (const std::system_error& e) {
    ORB_FATAL("failed to start a worker thread of the task pool: {}", e.what());
  }
  workers_.push_back(WorkerEntry{thread.get_id(), std::move(parker), primary, false, false});
  // The entry's parker is how the pool reaches the thread; nobody joins it.
  thread.detach();
}

std::vector<MaxWorkerTaskPool::WorkerEntry>::iterator MaxWorkerTaskPool::find_worker(
    std::thread::id id) {
  return std::find_if(workers_.begin(), workers_.end(),
                      [id](const WorkerEntry& w) { return w.id == id; });
}

void MaxWorkerTaskPool::secondary_loop(const std::shared_ptr<ThreadParker>& parker) {
  const auto me = std::this_thread::get_id();
  for (;;) {
    std::unique_lock lock(mutex_);
    auto entry = find_worker(me);
    if (entry == workers_.end()) return;
    if (entry->stop) {
      std::iter_swap(entry, workers_.end() - 1);
      workers_.pop_back();
      return;
    }
    if (!jobs_.empty()) {
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      entry->stop = false;
      entry->idle = false;
      idle_since_.reset();
      lock.unlock();
      job();
      continue;  // the job and its captures are released before the lock is taken again
    }
    entry->idle = true;
    if (!idle_since_) idle_since_ = Clock::now();
    lock.unlock();
    parker->park();
  }
}

void MaxWorkerTaskPool::primary_loop(const std::shared_ptr<ThreadParker>& parker) {
  const auto me = std::this_thread::get_id();
  std::optional<Clock::time_point> alone_since;
  for (;;) {
    std::unique_lock lock(mutex_);
    if (!jobs_.empty()) {
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      idle_since_.reset();
      lock.unlock();
      job();
      continue;
    }
    const auto now = Clock::now();
    if (idle_since_ && now - *idle_since_ >= kIdleExit) {
      idle_since_.reset();
      for (auto& w : workers_) {
        if (!w.idle) continue;
        w.stop = true;
        w.parker->unpark();
      }
    }
    if (workers_.size() == 1) {
      if (!alone_since) {
        alone_since = now;
      } else if (now >= *alone_since && now - *alone_since >= kIdleExit) {
        std::deque<Job>().swap(jobs_);  // give the queue's storage back
        auto entry = find_worker(me);
        ORB_ASSERT(entry != workers_.end(), "task pool primary worker lost its entry");
        workers_.erase(entry);
        return;
      }
    } else {
      alone_since.reset();
    }
    lock.unlock();
    parker->park_timeout(kIdleExit);
  }
}

namespace taskpool {

MaxWorkerTaskPool& global_pool() {
  static auto* const pool = new std::shared_ptr<MaxWorkerTaskPool>(MaxWorkerTaskPool::create());
  return **pool;
}

}  // namespace taskpool
}  // namespace orblib
