/*
 * Connects the input layer to the process's timer service, main queue and window shell. The
 * default methods pass their arguments straight on, except those for the cursor and the activity
 * probe, which gather state first. Callers reach the current host through input_host(), which
 * reads one atomic pointer that ScopedInputHost swaps and restores. Cursor tracking and the
 * activity probe cross threads: their results come back by a job on the main queue or by a reply
 * awaited in a coroutine.
 */
#include "orbgui/ui/ui_input/input_host.h"

#include <atomic>
#include <chrono>
#include <memory>

#include "orbgui/app/event_loop.h"
#include "orbgui/platform/main_queue.h"
#include "orbgui/timer/timer_service.h"
#include "orbgui/window/window_shell.h"
#include "orblib/task/task.h"
#include "orblib/task/timer.h"

namespace orbgui {
namespace {

std::atomic<InputHost*> g_host{nullptr};

// The cursor's listener and the tap's subscription, dropped together.
struct CursorTracking {
  std::shared_ptr<x11::Shell::CursorChannel> channel;
  orblib::ListenerToken token;
  x11::Shell::CursorSubscription subscription;
  ~CursorTracking() {
    if (!channel) return;
    // Whatever remove() returns is held in a local, so that it is destroyed after the temporary
    // listener lock is released. Members go in reverse order after this body, so the subscription
    // ends before the channel reference does.
    auto dropped = channel->lock_listeners()->listeners.remove(token.get());
    (void)dropped;
  }
};

struct Activity {
  bool focused = false;
  bool visible = false;
};

orblib::Future<void> probe_activity(AppCtxRef ctx) {
  auto pause = orblib::task::sleep_for(std::chrono::milliseconds(5));
  co_await pause;
  auto ask = run_with_reply([](ActiveEventLoop&, const AppCtxRef& c) {
    Activity a;
    for (WindowId id : c->window_ids()) {
      std::shared_ptr<AppWindow> w = c->get_window(id);
      std::shared_ptr<NativeWindow> n = w ? w->native() : nullptr;
      if (!n) continue;
      const bool key = n->is_key();
      a.focused = a.focused || key;
      // The key window counts as visible even if it is flagged occluded; another window must be
      // shown, not minimized and not occluded.
      a.visible =
          a.visible || key || (n->is_visible() && !n->is_minimized() && !w->runtime().occluded);
    }
    return a;
  });
  std::optional<Activity> a = co_await ask;
  if (!a) co_return;
  TimerService& ts = timer_service();
  ts.set_window_activity(a->focused, a->visible);
  if (a->focused || a->visible) ts.wake_timer_thread();
  (void)ctx;
}

}  // namespace

uint64_t InputHost::now_us() {
  return timer_service().ui_time_now();
}
void InputHost::post(AppEvent ev) {
  send_app_event(std::move(ev));
}
void InputHost::post_next_cycle(AppEvent ev) {
  timer_service().post_next_cycle(std::move(ev));
}
void InputHost::post_at(uint64_t due_us, AppEvent ev) {
  timer_service().post_at(due_us, std::move(ev));
}
void InputHost::schedule_window_event(uint64_t purpose, WindowId id, AppEvent ev) {
  timer_service().schedule_window_event(purpose, id, std::move(ev));
}
void InputHost::wake_timer_thread() {
  timer_service().wake_timer_thread();
}

std::optional<PhysicalPosition> InputHost::cursor_in_window(AppWindow& window) {
  x11::Shell* shell = window_shell();
  std::shared_ptr<NativeWindow> n = window.native();
  if (!shell || !n) return std::nullopt;
  const PhysicalPosition c = shell->cursor_position();
  const PhysicalPosition origin = window.runtime().inner_position;
  // A cursor at 500,300 with the window's inner origin at 420,260 gives 80,40. Nothing is clamped,
  // so a cursor left of or above the window gives negative values.
  return PhysicalPosition{c.x - origin.x, c.y - origin.y};
}

AnyBox InputHost::track_cursor(std::function<void(PhysicalPosition root)> moved) {
  x11::Shell* shell = window_shell();
  if (!shell) return AnyBox(nullptr, [](void*) {});
  auto t = std::make_unique<CursorTracking>();
  t->channel = shell->cursor_event();
  t->token = orblib::make_listener_token();
  // Listeners may run on any thread; the window's state is reached on the main thread.
  auto dropped = t->channel->lock_listeners()->listeners.insert(
      t->token, orblib::task_event_listener<PhysicalPosition>(
                    [moved = std::move(moved)](const PhysicalPosition& root) {
                      MainQueue::post([moved, root] { moved(root); });
                    }));
  (void)dropped;
  // Subscribed only after the listener is in place, so no position reported by this subscription
  // can come before it.
  t->subscription = shell->track_cursor();
  CursorTracking* raw = t.release();
  return AnyBox(raw, [](void* p) { delete static_cast<CursorTracking*>(p); });
}

void InputHost::run_on_main(std::move_only_function<void()> job) {
  MainQueue::post(std::move(job));
}

void InputHost::activity_probe(const AppCtxRef& ctx) {
  (void)orblib::task::spawn(probe_activity(ctx));
}

InputHost& input_host() {
  static InputHost fallback;
  InputHost* h = g_host.load(std::memory_order_acquire);
  return h ? *h : fallback;
}

ScopedInputHost::ScopedInputHost(InputHost& host)
    : previous_(g_host.exchange(&host, std::memory_order_acq_rel)) {}

// Guards must go in the reverse order of their making, since each puts back the pointer it found.
ScopedInputHost::~ScopedInputHost() {
  g_host.store(previous_, std::memory_order_release);
}

}  // namespace orbgui
