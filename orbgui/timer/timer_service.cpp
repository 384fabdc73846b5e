#include "orbgui/timer/timer_service.h"

#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>

#include <algorithm>
#include <cstring>
#include <expected>
#include <string>
#include <thread>

#include "orbgui/app/event_loop.h"
#include "orbgui/timer/clock.h"
#include "orblib/common/fatal.h"
#include "orblib/macros/logger.h"

namespace orbgui {

namespace {

constexpr std::string_view kLogTarget = "orbgui::timer";

// The thread's stack: it runs only the cycle and short callbacks.
constexpr size_t kTimerThreadStack = 2u << 20;

bool heap_after(const auto& a, const auto& b) {
  return a.due != b.due ? a.due > b.due : a.seq > b.seq;
}

// Inserts or replaces; the replaced entry is returned, to be dropped outside the lock.
template <class Map, class Key, class Entry>
std::optional<Entry> put_keyed(Map& map, const Key& key, Entry entry) {
  auto it = map.find(key);
  if (it == map.end()) {
    map.emplace(key, std::move(entry));
    return std::nullopt;
  }
  return std::exchange(it->second, std::move(entry));
}

TimerWait table_wait(bool ticks_on, bool focused, bool visible, bool busy) {
  if (ticks_on) {
    if (focused) return {4, false};
    if (visible) return busy ? TimerWait{4, false} : TimerWait{12, false};
    return busy ? TimerWait{4, true} : TimerWait{100, true};
  }
  if (focused) return busy ? TimerWait{4, false} : TimerWait{8, false};
  if (busy) return {4, false};
  return {6000, true};
}

// Moves the top-priority end of the policy's range; the range is that of a 0..99 scale.
std::expected<void, std::string> raise_thread_priority() {
  int policy = 0;
  sched_param param{};
  if (int rc = ::pthread_getschedparam(::pthread_self(), &policy, &param); rc != 0) {
    return std::unexpected(std::string(std::strerror(rc)));
  }
  if (policy != SCHED_OTHER && policy != SCHED_RR && policy != SCHED_FIFO) {
    return std::unexpected(std::string("Can't parse schedule policy from posix"));
  }
  const int lo = ::sched_get_priority_min(policy);
  const int hi = ::sched_get_priority_max(policy);
  param.sched_priority = lo + (hi - lo) * 99 / 99;
  if (int rc = ::pthread_setschedparam(::pthread_self(), policy, &param); rc != 0) {
    return std::unexpected(std::string(std::strerror(rc)));
  }
  return {};
}

void* timer_thread_main(void*) {
  if (auto raised = raise_thread_priority(); !raised) {
    ORB_ERROR("Failed to set ui timestamp thread priority: {}", raised.error());
  }
  // Its waits end on time: no 50 µs of timer slack added to each.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  timer_service().run_forever();
}

}  // namespace

TimerWait choose_wait(bool ticks_on, bool focused, bool visible, bool busy, uint64_t now,
                      uint64_t& fast_poll_until) {
  TimerWait w = table_wait(ticks_on, focused, visible, busy);
  const bool last_row = !ticks_on && !focused && !busy;
  if (now < fast_poll_until) {
    w.ms = 2;
    if (last_row) w.on_condvar = false;
  } else {
    fast_poll_until = 0;
  }
  return w;
}

size_t TimerService::KeyHash::operator()(const WindowKey& k) const {
  return static_cast<size_t>((k.purpose * 0x9E3779B97F4A7C15ULL) ^ (k.id * 0x517cc1b727220a95ULL));
}

size_t TimerService::KeyHash::operator()(const RootKey& k) const {
  return static_cast<size_t>((k.purpose * 0x9E3779B97F4A7C15ULL) ^
                             (reinterpret_cast<uintptr_t>(k.root) * 0x517cc1b727220a95ULL));
}

TimerService::TimerService(Clock clock, PostFn post)
    : clock_(std::move(clock)),
      post_(std::move(post)),
      task_events_(std::make_shared<orblib::TaskEventDispatcher>()) {
  const uint64_t t = clock_();
  state_.get_mut_unlocked().now = t;
  now_.store(t, std::memory_order_relaxed);
}

void TimerService::post_next_cycle(AppEvent ev) {
  state_.lock()->pending.push_back(std::move(ev));
  wake_timer_thread();
}

void TimerService::post_at(uint64_t due_us, AppEvent ev) {
  bool wake;
  {
    auto g = state_.lock();
    g->heap.push_back(HeapEntry{due_us, g->heap_seq++, std::move(ev)});
    std::push_heap(g->heap.begin(), g->heap.end(),
                   [](const HeapEntry& a, const HeapEntry& b) { return heap_after(a, b); });
    wake = needs_wake(*g, due_us);
  }
  if (wake) signal_thread();
}

void TimerService::schedule_window_event(uint64_t purpose, WindowId id, AppEvent ev) {
  const uint64_t due = clock_now() + kWindowEventDelayUs;
  std::optional<Keyed> replaced;
  bool wake;
  {
    auto g = state_.lock();
    replaced =
        put_keyed(g->keyed_by_window, WindowKey{purpose, id}, Keyed{due, nullptr, std::move(ev)});
    wake = needs_wake(*g, due + 1);
  }
  if (wake) signal_thread();
}

void TimerService::schedule_root_event(RootPurpose purpose, const UiNodePtr& root, uint64_t due_us,
                                       AppEvent ev) {
  std::optional<Keyed> replaced;
  bool wake;
  {
    auto g = state_.lock();
    replaced = put_keyed(g->keyed_by_root, RootKey{static_cast<uint64_t>(purpose), root.get()},
                         Keyed{due_us, root, std::move(ev)});
    wake = needs_wake(*g, due_us + 1);
  }
  if (wake) signal_thread();
}

void TimerService::add_timed_callback(uint64_t delay_ms, Callback cb) {
  const uint64_t due = clock_now() + delay_ms * 1000;
  bool wake;
  {
    auto g = state_.lock();
    uint64_t seq = 0;
    auto it = g->timed_callbacks.upper_bound({due, UINT64_MAX});
    if (it != g->timed_callbacks.begin() && std::prev(it)->first.first == due) {
      seq = std::prev(it)->first.second + 1;
    }
    g->timed_callbacks.emplace(std::pair{due, seq}, std::move(cb));
    wake = needs_wake(*g, due);
  }
  if (wake) signal_thread();
}

void TimerService::set_next_tick(std::optional<uint64_t> first_due) {
  state_.lock()->next_tick = first_due.value_or(kNoTick);
  if (first_due) wake_timer_thread();
}

void TimerService::clear_tick_outstanding() {
  state_.lock()->tick_outstanding = false;
}

void TimerService::set_window_activity(bool focused, bool visible) {
  {
    auto g = state_.lock();
    g->window_focused = focused;
    g->window_visible = visible;
  }
  wake_timer_thread();
}

void TimerService::stamp_last_status_update() {
  auto g = state_.lock();
  g->last_status_update = g->now;
}

uint64_t TimerService::last_status_update() {
  return state_.lock()->last_status_update;
}

void TimerService::stamp_last_full_redraw() {
  auto g = state_.lock();
  g->last_full_redraw = g->now;
}

uint64_t TimerService::last_full_redraw() {
  return state_.lock()->last_full_redraw;
}

void TimerService::update_frame_interval(std::atomic<uint64_t>& window_cell,
                                         uint32_t refresh_millihertz) {
  if (refresh_millihertz == 0) return;
  const uint64_t interval = (1'000'000'000ull / refresh_millihertz * 7) >> 3;
  if (window_cell.exchange(interval, std::memory_order_acq_rel) == interval) return;
  auto g = state_.lock();
  g->frame_interval = std::min(g->frame_interval, interval);
}

uint64_t TimerService::frame_interval() {
  return state_.lock()->frame_interval;
}

void TimerService::post_task_event_work(orblib::TaskEventDispatcher::Job job) {
  task_events_->post(std::move(job));
  wake_timer_thread();
}

uint64_t TimerService::ui_time_now() {
  const uint64_t t = now_.load(std::memory_order_relaxed);
  if (fast_poll_until_.load(std::memory_order_relaxed) == 0) {
    {
      auto g = state_.lock();
      if (g->fast_poll_until == 0) {
        g->fast_poll_until = g->now + kFastPollWindowUs;
        fast_poll_until_.store(g->fast_poll_until, std::memory_order_relaxed);
      }
    }
    wake_timer_thread();
  }
  return t;
}

void TimerService::wake_timer_thread() {
  if (state_.lock()->sleeping) signal_thread();
}

void TimerService::signal_thread() {
  {
    std::lock_guard lk(wait_mutex_);
    wake_requested_ = true;
  }
  wait_cv_.notify_one();
}

TimerService::Cycle TimerService::run_cycle() {
  {
    // A wake-up asked for before this cycle's bookkeeping is served by it.
    std::lock_guard lk(wait_mutex_);
    wake_requested_ = false;
  }
  const auto started = std::chrono::steady_clock::now();
  // The dispatcher's lock is not taken under the service's.
  const bool task_events_pending = task_events_->has_pending();

  std::vector<AppEvent> due;
  std::vector<Callback> callbacks;
  Cycle cycle{};
  cycle.started = started;
  {
    auto g = state_.lock();
    const uint64_t now = clock_();
    g->now = now;
    now_.store(now, std::memory_order_relaxed);

    for (auto& ev : g->pending) due.push_back(std::move(ev));
    g->pending.clear();

    if (g->next_tick != kNoTick && now >= g->next_tick && !g->tick_outstanding) {
      // A late thread posts one tick, not one per missed interval.
      g->next_tick += g->frame_interval;
      g->tick_outstanding = true;
      due.push_back(app_ev::FrameTick{now});
    }

    const auto after = [](const HeapEntry& a, const HeapEntry& b) { return heap_after(a, b); };
    while (!g->heap.empty() && g->heap.front().due <= now) {
      std::pop_heap(g->heap.begin(), g->heap.end(), after);
      due.push_back(std::move(g->heap.back().ev));
      g->heap.pop_back();
    }

    uint64_t earliest = UINT64_MAX;
    const auto take_due = [&](auto& map) {
      for (auto it = map.begin(); it != map.end();) {
        if (it->second.due < now) {
          due.push_back(std::move(it->second.ev));
          it = map.erase(it);
        } else {
          // Posted once the clock has passed it: the first cycle after `due`.
          earliest = std::min(earliest, it->second.due + 1);
          ++it;
        }
      }
    };
    take_due(g->keyed_by_window);
    take_due(g->keyed_by_root);

    while (!g->timed_callbacks.empty() && g->timed_callbacks.begin()->first.first <= now) {
      callbacks.push_back(std::move(g->timed_callbacks.begin()->second));
      g->timed_callbacks.erase(g->timed_callbacks.begin());
    }

    g->ticks_active = g->next_tick != kNoTick;
    g->busy = !g->pending.empty() || !g->heap.empty() || !g->timed_callbacks.empty() ||
              !g->keyed_by_window.empty() || !g->keyed_by_root.empty() || task_events_pending;
    cycle.wait = choose_wait(g->ticks_active, g->window_focused, g->window_visible, g->busy, now,
                             g->fast_poll_until);
    fast_poll_until_.store(g->fast_poll_until, std::memory_order_relaxed);

    if (!g->heap.empty()) earliest = std::min(earliest, g->heap.front().due);
    if (!g->timed_callbacks.empty()) {
      earliest = std::min(earliest, g->timed_callbacks.begin()->first.first);
    }
    cycle.now = now;
    cycle.wait_us = uint64_t{cycle.wait.ms} * 1000;
    if (earliest != UINT64_MAX) cycle.wait_us = std::min(cycle.wait_us, earliest - now);
    g->sleeping = cycle.wait.on_condvar;
    g->wake_at = now + cycle.wait_us;
  }

  for (auto& ev : due) post_(std::move(ev));
  due.clear();
  for (auto& cb : callbacks) {
    cb();
    cb = nullptr;
  }

  if (task_events_->is_delivering()) {
    task_events_->push_skipped_turn(cycle.now);
  } else if (task_events_->has_pending()) {
    task_events_->deliver_now();
  }
  return cycle;
}

void TimerService::wait(const Cycle& cycle) {
  std::unique_lock lk(wait_mutex_);
  wait_cv_.wait_until(lk, cycle.started + std::chrono::microseconds(cycle.wait_us),
                      [this] { return wake_requested_; });
}

void TimerService::run_forever() {
  for (;;) {
    Cycle c = run_cycle();
    wait(c);
  }
}

TimerService::Snapshot TimerService::snapshot() {
  auto g = state_.lock();
  return Snapshot{g->pending.size(),
                  g->heap.size(),
                  g->keyed_by_window.size(),
                  g->keyed_by_root.size(),
                  g->timed_callbacks.size(),
                  g->ticks_active,
                  g->busy,
                  g->sleeping,
                  g->tick_outstanding,
                  g->window_focused,
                  g->window_visible,
                  g->fast_poll_until,
                  g->next_tick,
                  g->frame_interval};
}

bool TimerService::wake_requested() {
  std::lock_guard lk(wait_mutex_);
  return wake_requested_;
}

std::optional<uint64_t> TimerService::keyed_window_due(uint64_t purpose, WindowId id) {
  auto g = state_.lock();
  auto it = g->keyed_by_window.find(WindowKey{purpose, id});
  if (it == g->keyed_by_window.end()) return std::nullopt;
  return it->second.due;
}

std::optional<uint64_t> TimerService::keyed_root_due(RootPurpose purpose, const UiNode* root) {
  auto g = state_.lock();
  auto it = g->keyed_by_root.find(RootKey{static_cast<uint64_t>(purpose), root});
  if (it == g->keyed_by_root.end()) return std::nullopt;
  return it->second.due;
}

TimerService& timer_service() {
  static auto* service = new TimerService([] { return monotonic_now(); },
                                          [](AppEvent ev) { send_app_event(std::move(ev)); });
  return *service;
}

void timer_thread_entry() {
  static std::once_flag once;
  std::call_once(once, [] {
    timer_service();
    pthread_attr_t attr;
    ::pthread_attr_init(&attr);
    ::pthread_attr_setstacksize(&attr, kTimerThreadStack);
    ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int rc = ::pthread_create(&thread, &attr, timer_thread_main, nullptr);
    ::pthread_attr_destroy(&attr);
    ORB_ASSERT(rc == 0, "cannot start the timer thread: {}", std::strerror(rc));
  });
}

uint64_t ui_time_now() {
  return timer_service().ui_time_now();
}

}  // namespace orbgui
