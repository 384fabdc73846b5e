#include "orblib/task/runtime.h"

#include <glob.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "orblib/macros/logger.h"
#include "orblib/sync/tiny_lock.h"
#include "orblib/task/reactor.h"

namespace orblib::task {
namespace {

constexpr std::string_view kLogTarget = "orblib::task::task";

// Idle blocking threads exit after this long without a job.
constexpr auto kBlockingKeepAlive = std::chrono::seconds(10);

struct Setting {
  size_t value = 0;
  bool built = false;
};

TinyLockRaw<Setting>& worker_setting() {
  static auto* s = [] {
    size_t n = physical_core_count();
    if (n == 0) n = online_processor_count();
    return new TinyLockRaw<Setting>(Setting{std::max<size_t>(n, 2), false});
  }();
  return *s;
}

TinyLockRaw<Setting>& blocking_setting() {
  static auto* s =
      new TinyLockRaw<Setting>(Setting{std::max<size_t>(online_processor_count(), 4), false});
  return *s;
}

size_t take_for_build(TinyLockRaw<Setting>& s) {
  auto g = s.lock();
  g->built = true;
  return g->value;
}

void set_setting(TinyLockRaw<Setting>& s, size_t n, std::string_view message) {
  auto g = s.lock();
  if (g->built) {
    ORB_WARN("{}", message);
    return;
  }
  g->value = n;
}

Runtime* build_global_runtime() {
  const size_t workers = take_for_build(worker_setting());
  const size_t blocking = take_for_build(blocking_setting());
  ORB_ASSERT(workers > 0, "Worker threads cannot be set to 0");
  ORB_ASSERT(blocking > 0, "Max blocking threads cannot be set to 0");
  return new Runtime(workers, blocking);
}

}  // namespace

// ---- settings and processor counts --------------------------------------------------

void set_async_worker_count(size_t n) {
  set_setting(worker_setting(), n, "Try to set_async_worker_count after runtime already built");
}
void set_max_blocking_threads(size_t n) {
  set_setting(blocking_setting(), n, "Try to set_max_blocking_threads after runtime already built");
}
size_t async_worker_count() {
  return worker_setting().lock()->value;
}
size_t max_blocking_threads() {
  return blocking_setting().lock()->value;
}

size_t online_processor_count() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<size_t>(n) : 1;
}

size_t physical_core_count_at(const char* cpu_root) {
  const std::string pattern = std::string(cpu_root) + "/cpu[0-9]*/topology";
  glob_t g{};
  if (::glob(pattern.c_str(), 0, nullptr, &g) != 0) {
    ::globfree(&g);
    return 0;
  }
  std::set<std::pair<long, long>> cores;
  for (size_t i = 0; i < g.gl_pathc; ++i) {
    const std::string dir = g.gl_pathv[i];
    long package = -1;
    long core = -1;
    std::ifstream p(dir + "/physical_package_id");
    std::ifstream c(dir + "/core_id");
    if (!(p >> package) || !(c >> core)) continue;
    cores.emplace(package, core);
  }
  ::globfree(&g);
  return cores.size();
}

size_t physical_core_count() {
  return physical_core_count_at("/sys/devices/system/cpu");
}

Runtime& global_runtime() {
  static Runtime* rt = build_global_runtime();
  return *rt;
}

// ---- scheduler ------------------------------------------------------------------------

struct Runtime::Scheduler {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<detail::TaskHeader*> queue;
  size_t idle = 0;
};

struct Runtime::BlockingPool {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<detail::BlockingJobBase*> jobs;
  size_t threads = 0;
  size_t idle = 0;
};

Runtime::Runtime(size_t workers, size_t max_blocking)
    : worker_count_(workers),
      max_blocking_(max_blocking),
      sched_(new Scheduler),
      blocking_(new BlockingPool),
      reactor_(new Reactor) {
  for (size_t i = 0; i < workers; ++i) std::thread([this] { worker_loop(); }).detach();
}

namespace {
// The runtime this thread works for, and the task it runs next (woken or spawned by the task
// it is running): a task that spawns and awaits another, or hands a lock on, continues on
// the same thread without waking one.
thread_local Runtime* t_worker_of = nullptr;
thread_local detail::TaskHeader* t_next = nullptr;
// Runs from the next-slot in a row before the shared queue gets its turn.
constexpr int kMaxNextRuns = 3;
}  // namespace

bool on_runtime_worker() {
  return t_worker_of != nullptr;
}

void Runtime::schedule(detail::TaskHeader* task) noexcept {
  if (t_worker_of == this) {
    if (auto* prev = std::exchange(t_next, task)) schedule_fair(prev);
    return;
  }
  schedule_fair(task);
}

void Runtime::schedule_fair(detail::TaskHeader* task) noexcept {
  bool wake;
  {
    std::lock_guard lk(sched_->mu);
    sched_->queue.push_back(task);
    wake = sched_->idle > 0;
  }
  if (wake) sched_->cv.notify_one();
}

void Runtime::worker_loop() {
  auto& s = *sched_;
  t_worker_of = this;
  int next_runs = 0;
  for (;;) {
    detail::TaskHeader* t = nullptr;
    if (t_next != nullptr && next_runs < kMaxNextRuns) {
      t = std::exchange(t_next, nullptr);
      ++next_runs;
    } else {
      if (t_next != nullptr) schedule_fair(std::exchange(t_next, nullptr));
      next_runs = 0;
      std::unique_lock lk(s.mu);
      while (s.queue.empty()) {
        ++s.idle;
        s.cv.wait(lk);
        --s.idle;
      }
      t = s.queue.front();
      s.queue.pop_front();
    }
    t->run();
  }
}

void Runtime::submit_blocking(detail::BlockingJobBase* job) noexcept {
  auto& b = *blocking_;
  bool notify = false;
  bool start = false;
  {
    std::lock_guard lk(b.mu);
    b.jobs.push_back(job);
    if (b.idle > b.jobs.size() - 1) {
      notify = true;
    } else if (b.threads < max_blocking_) {
      ++b.threads;
      start = true;
    }
  }
  if (notify) b.cv.notify_one();
  if (start) std::thread([this] { blocking_loop(); }).detach();
}

void Runtime::blocking_loop() {
  auto& b = *blocking_;
  std::unique_lock lk(b.mu);
  for (;;) {
    if (!b.jobs.empty()) {
      auto* job = b.jobs.front();
      b.jobs.pop_front();
      lk.unlock();
      job->run_job();
      lk.lock();
      continue;
    }
    ++b.idle;
    const bool timed_out = b.cv.wait_for(lk, kBlockingKeepAlive) == std::cv_status::timeout;
    --b.idle;
    if (timed_out && b.jobs.empty()) {
      --b.threads;
      return;
    }
  }
}

// ---- task states ----------------------------------------------------------------------

namespace detail {

void TaskHeader::schedule_new() noexcept {
  global_runtime().schedule(this);
}

void TaskHeader::wake_by_ref() noexcept {
  uint8_t s = state_.load(std::memory_order_acquire);
  for (;;) {
    if (s == kIdle) {
      if (state_.compare_exchange_weak(s, kScheduled, std::memory_order_acq_rel)) {
        retain();
        global_runtime().schedule(this);
        return;
      }
    } else if (s == kRunning) {
      if (state_.compare_exchange_weak(s, kNotified, std::memory_order_acq_rel)) return;
    } else {
      return;  // already queued, already notified, or finished
    }
  }
}

void TaskHeader::run() noexcept {
  state_.store(kRunning, std::memory_order_release);
  // The run holds the queue's reference, so the waker handed out below may borrow it.
  Waker borrowed = Waker::adopt(this);
  Context cx(borrowed);
  t_budget = kTaskBudget;
  const bool done = run_step(cx);
  t_budget = -1;
  borrowed.leak();
  if (done) {
    state_.store(kDone, std::memory_order_release);
    release();
    return;
  }
  uint8_t expected = kRunning;
  if (state_.compare_exchange_strong(expected, kIdle, std::memory_order_acq_rel)) {
    release();
    return;
  }
  // Woken while running: behind the other ready tasks, it runs once more.
  state_.store(kScheduled, std::memory_order_release);
  global_runtime().schedule_fair(this);
}

}  // namespace detail
}  // namespace orblib::task
