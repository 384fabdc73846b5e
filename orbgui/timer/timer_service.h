// The timer service: one process-wide record and its thread, which posts what must happen
// later (redraws, status updates, debounced window events, frame ticks) to the main thread,
// runs timed callbacks and gives the task-event dispatcher its turn. The main thread never
// sleeps; it asks this service.
//
// The thread's wait follows a table of what the user sees (focused, visible, animating,
// busy) and never passes the earliest due entry: an entry added during a wait that is due
// before the wait ends wakes the thread.
//
//   timer_service().schedule_window_event(1, id, app_ev::ApplySurfaceSize{id, 0, 0});
//   timer_service().add_timed_callback(3000, [] { remove_overlay(); });
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orbgui/app/app_event.h"
#include "orblib/event/task_event_dispatcher.h"
#include "orblib/sync/tiny_lock.h"

namespace orbgui {

// The debounced per-view purposes (one pending entry per purpose and view root).
enum class RootPurpose : uint64_t {
  Redraw = 0,
  TickFrame = 1,
  DeferredRepaint = 2,
  RepaintRetry = 3,
  StatusUpdate = 4,
};

// One wait of the thread.
struct TimerWait {
  uint32_t ms = 0;
  // Interruptible by any new work; a plain sleep is cut short only by an entry due before
  // its end.
  bool on_condvar = false;
  friend bool operator==(const TimerWait&, const TimerWait&) = default;
};

// The wait table:
//   ticks  focused  visible  busy | wait
//   yes    yes      any      any  | sleep 4
//   yes    no       yes      no   | sleep 12
//   yes    no       yes      yes  | sleep 4
//   yes    no       no       no   | condvar 100
//   yes    no       no       yes  | condvar 4
//   no     yes      any      no   | sleep 8
//   no     yes      any      yes  | sleep 4
//   no     no       any      yes  | sleep 4
//   no     no       any      no   | condvar 6000
// While `now` < `fast_poll_until` every wait becomes 2 ms (the last row's a sleep); once
// the window has passed `fast_poll_until` is reset to 0.
TimerWait choose_wait(bool ticks_on, bool focused, bool visible, bool busy, uint64_t now,
                      uint64_t& fast_poll_until);

class TimerService {
 public:
  using Clock = std::move_only_function<uint64_t()>;  // µs
  using PostFn = std::move_only_function<void(AppEvent)>;
  using Callback = std::move_only_function<void()>;

  static constexpr uint64_t kWindowEventDelayUs = 30'000;
  static constexpr uint64_t kFastPollWindowUs = 50'000;
  static constexpr uint64_t kInitialFrameInterval = 14'582;     // 7/8 of a 60 Hz frame
  static constexpr uint64_t kWindowFrameIntervalCell = 14'581;  // a window cell's start value

  // A service over `clock` that hands due events to `post` (the process's posts them to the
  // main thread).
  TimerService(Clock clock, PostFn post);
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  // ---- producers (any thread) ----
  // Posted on the thread's next cycle, in order.
  void post_next_cycle(AppEvent ev);
  // Posted once `due_us` has come (earliest first, equal times in order of adding).
  void post_at(uint64_t due_us, AppEvent ev);
  void post_after(uint64_t delay_us, AppEvent ev) {
    post_at(clock_now() + delay_us, std::move(ev));
  }
  // Posted 30 ms from now; replaces the pending event of the same purpose and window.
  void schedule_window_event(uint64_t purpose, WindowId id, AppEvent ev);
  // Posted at `due_us`; replaces the pending event of the same purpose and root.
  void schedule_root_event(RootPurpose purpose, const UiNodePtr& root, uint64_t due_us,
                           AppEvent ev);
  // Runs `cb` on the timer thread `delay_ms` from the UI clock's reading; callbacks due at
  // the same time run in the order they were added.
  void add_timed_callback(uint64_t delay_ms, Callback cb);
  // Frame ticks from `first_due` on, every frame interval; nullopt stops them.
  void set_next_tick(std::optional<uint64_t> first_due);
  // The main thread handled the FrameTick posted last.
  void clear_tick_outstanding();
  // Written by the activity probe.
  void set_window_activity(bool focused, bool visible);
  void stamp_last_status_update();
  uint64_t last_status_update();
  void stamp_last_full_redraw();
  uint64_t last_full_redraw();
  // With the refresh rate of the display showing a window, in millihertz (0: unknown):
  // the window's interval (1e9 / rate × 7 >> 3) goes into its cell when it changed, and the
  // service's interval becomes the smallest ever seen.
  void update_frame_interval(std::atomic<uint64_t>& window_cell, uint32_t refresh_millihertz);
  uint64_t frame_interval();
  // Queues task-event work for the thread's next turn.
  void post_task_event_work(orblib::TaskEventDispatcher::Job job);
  const std::shared_ptr<orblib::TaskEventDispatcher>& task_events() const { return task_events_; }

  // The clock as read at the start of the latest cycle (no lock).
  uint64_t now() const { return now_.load(std::memory_order_relaxed); }
  // `now`; when no fast-poll window is open, opens one for 50 ms, so that code animating
  // with the clock keeps the thread polling every 2 ms.
  uint64_t ui_time_now();
  // A fresh reading of the service's clock (due times count from it).
  uint64_t clock_now() { return clock_(); }
  // Wakes the thread when it waits on the condition variable; a short sleep sees new work
  // on its next cycle.
  void wake_timer_thread();

  // ---- the thread ----
  struct Cycle {
    TimerWait wait;    // the table's choice
    uint64_t wait_us;  // what is waited: the table's, cut at the earliest due entry
    uint64_t now;
    std::chrono::steady_clock::time_point started;
  };
  // One cycle without its wait: posts what is due, runs the due callbacks, gives the
  // task-event dispatcher its turn; returns the wait.
  Cycle run_cycle();
  // The wait of a cycle; returns early when woken.
  void wait(const Cycle& cycle);
  // Cycles forever (the timer thread's body).
  [[noreturn]] void run_forever();

  // ---- inspection ----
  struct Snapshot {
    size_t pending, heap, keyed_by_window, keyed_by_root, timed_callbacks;
    bool ticks_active, busy, sleeping, tick_outstanding, window_focused, window_visible;
    uint64_t fast_poll_until, next_tick, frame_interval;
  };
  Snapshot snapshot();
  // Whether a wake-up is waiting for the thread's next wait (which it then ends at once).
  bool wake_requested();
  std::optional<uint64_t> keyed_window_due(uint64_t purpose, WindowId id);
  std::optional<uint64_t> keyed_root_due(RootPurpose purpose, const UiNode* root);

 private:
  static constexpr uint64_t kNoTick = UINT64_MAX;

  struct HeapEntry {
    uint64_t due;
    uint64_t seq;
    AppEvent ev;
  };
  struct WindowKey {
    uint64_t purpose;
    WindowId id;
    friend bool operator==(const WindowKey&, const WindowKey&) = default;
  };
  struct RootKey {
    uint64_t purpose;
    const UiNode* root;
    friend bool operator==(const RootKey&, const RootKey&) = default;
  };
  struct KeyHash {
    size_t operator()(const WindowKey& k) const;
    size_t operator()(const RootKey& k) const;
  };
  struct Keyed {
    uint64_t due;
    UiNodePtr root;  // keeps the key's node alive (root entries)
    AppEvent ev;
  };
  struct State {
    std::vector<AppEvent> pending;
    std::vector<HeapEntry> heap;  // a min-heap by (due, seq)
    uint64_t heap_seq = 0;
    uint64_t fast_poll_until = 0;
    bool ticks_active = false;
    bool busy = false;
    bool window_focused = false;
    bool window_visible = false;
    bool sleeping = false;  // waiting on the condition variable
    uint64_t wake_at = 0;   // when the current wait ends
    std::unordered_map<WindowKey, Keyed, KeyHash> keyed_by_window;
    std::unordered_map<RootKey, Keyed, KeyHash> keyed_by_root;
    uint64_t now = 0;
    uint64_t next_tick = kNoTick;
    uint64_t frame_interval = kInitialFrameInterval;
    std::map<std::pair<uint64_t, uint64_t>, Callback> timed_callbacks;
    bool tick_outstanding = false;
    uint64_t last_full_redraw = 0;
    uint64_t last_status_update = 0;
  };

  // After an entry due at `due` was added under the lock: whether the waiting thread must
  // be woken for it.
  static bool needs_wake(const State& s, uint64_t due) { return s.sleeping || due < s.wake_at; }
  void signal_thread();

  Clock clock_;
  PostFn post_;
  std::shared_ptr<orblib::TaskEventDispatcher> task_events_;
  orblib::TinyLockRaw<State> state_;
  std::atomic<uint64_t> now_{0};
  std::atomic<uint64_t> fast_poll_until_{0};  // mirror of the field, for ui_time_now

  std::mutex wait_mutex_;
  std::condition_variable wait_cv_;
  bool wake_requested_ = false;  // under wait_mutex_
};

// The process's service (over monotonic_now, posting with send_app_event).
TimerService& timer_service();
// Starts the process's timer thread once (detached, 2 MiB stack, raised priority); later
// calls do nothing.
void timer_thread_entry();
// The process service's UI clock (see TimerService::ui_time_now).
uint64_t ui_time_now();

}  // namespace orbgui
