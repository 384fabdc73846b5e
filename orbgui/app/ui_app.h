// The application's callbacks, which the runner owns and calls at fixed points. Each may be
// called from the main thread, a start-hook thread or a close thread (see each operation):
// implementations reach user-interface state only by posting app events.
#pragma once

#include <cstdint>
#include <string>

#include "orbgui/app/app_types.h"

namespace orbgui {

// How a GPU device trades speed for memory.
enum class MemoryHints : uint8_t { Performance = 0, MemoryUsage = 1, Manual = 2 };

class UiApp {
 public:
  virtual ~UiApp() = default;

  // Diagnostic text.
  virtual std::string debug_text() const = 0;
  // The application's own type back (null for another type).
  template <class T>
  const T* as_any() const {
    return dynamic_cast<const T*>(this);
  }
  template <class T>
  T* as_any_mut() {
    return dynamic_cast<T*>(this);
  }
  // Once per GPU device, before the device is requested.
  virtual MemoryHints gpu_memory_hints() const { return MemoryHints::MemoryUsage; }
  // Once, on the main thread, before the loop runs.
  virtual void launch(const AppCtxRef& ctx);
  // On a start-hook thread each time the application is resumed.
  virtual void on_resumed(const AppCtxRef& ctx, bool has_windows);
  // Main thread.
  virtual void on_suspended(const AppCtxRef& ctx);
  // On the thread that closes the window; false keeps it open.
  virtual bool can_close_window(const AppCtxRef& ctx, WindowId id);
  // After the last window closed, on the closing thread; true ends the loop.
  virtual bool quit_on_last_window_closed(const AppCtxRef& ctx);
  // Once, on the main thread, after the loop returned.
  virtual void on_exit(const AppCtxRef& ctx);
  // Main thread, when the system is short of memory.
  virtual void on_memory_warning(ActiveEventLoop& loop, const AppCtxRef& ctx);
};

// The inert application the runner leaves in the context at teardown. Being resumed is a
// broken invariant.
class AppEventsFake final : public UiApp {
 public:
  std::string debug_text() const override { return "AppEventsFake"; }
  void on_resumed(const AppCtxRef& ctx, bool has_windows) override;
};

}  // namespace orbgui
