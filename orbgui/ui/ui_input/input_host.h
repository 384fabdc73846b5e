// Where the input layer takes its time and sends what must happen later: posts to the main
// thread, the timer service's next cycle, heap and debounced window events, the window
// shell's cursor, main-thread jobs and the activity probe. The process's default goes to
// the real services; tests install one with an injected clock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "orbgui/app/app_ctx.h"
#include "orbgui/app/app_event.h"

namespace orbgui {

class InputHost {
 public:
  virtual ~InputHost() = default;
  // The UI clock (µs).
  virtual uint64_t now_us();
  virtual void post(AppEvent ev);
  // Posted on the timer thread's next pass.
  virtual void post_next_cycle(AppEvent ev);
  virtual void post_at(uint64_t due_us, AppEvent ev);
  // 30 ms after the last request of the purpose for the window.
  virtual void schedule_window_event(uint64_t purpose, WindowId id, AppEvent ev);
  virtual void wake_timer_thread();
  // The global cursor in the window's pixels, none without a window shell.
  virtual std::optional<PhysicalPosition> cursor_in_window(AppWindow& window);
  // Follows the global cursor while the subscription lives (file drags); each changed
  // position on the screen goes to `moved` on the main thread.
  virtual AnyBox track_cursor(std::function<void(PhysicalPosition root)> moved);
  // A job the main thread runs after the current event (the resize render).
  virtual void run_on_main(std::move_only_function<void()> job);
  // Which windows are focused and visible, asked of the main thread 5 ms later.
  virtual void activity_probe(const AppCtxRef& ctx);
};

// The host the app events and the shell's events use.
InputHost& input_host();
// Replaces it until the guard goes (tests).
class ScopedInputHost {
 public:
  explicit ScopedInputHost(InputHost& host);
  ~ScopedInputHost();
  ScopedInputHost(const ScopedInputHost&) = delete;
  ScopedInputHost& operator=(const ScopedInputHost&) = delete;

 private:
  InputHost* previous_;
};

}  // namespace orbgui
