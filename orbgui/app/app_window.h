// One application window as the app core sees it: the native window of the window shell,
// its GPU surface state and its view, under the window's spin lock. Window creation fills
// it; closing takes the native window and the surface out.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "orbgui/app/app_ctx_ref.h"
#include "orbgui/app/app_types.h"
#include "orbgui/app_utils/window_rect_status.h"
#include "orbgui/platform/window_attributes.h"
#include "orblib/common/error.h"
#include "orblib/sync/tiny_lock.h"
#include "orblib/task/future.h"

namespace orbgui {

// The native window of the window shell.
class NativeWindow {
 public:
  virtual ~NativeWindow() = default;
  // Any thread: answered from the state the shell keeps (focus and map events), with no
  // round trip to the display server.
  virtual bool is_key() const = 0;
  virtual bool is_visible() const = 0;
  virtual bool is_minimized() const = 0;
  // Main thread: maps the window and raises it.
  virtual void order_front() = 0;
  // Main thread: raises it and asks the window manager for the input focus.
  virtual void focus() = 0;
  // The rest have defaults for stand-ins; the window shell answers all of them.
  // The connection and window the GPU layer makes its window surface on.
  virtual NativeWindowHandle native_handle() const { return {}; }
  virtual bool is_maximized() const { return false; }
  virtual Theme theme() const { return Theme::Light; }
  virtual double scale_factor() const { return 1; }
  // Main thread, each a round trip: the content area's position on the screen and size.
  virtual PhysicalPosition inner_position() const { return {}; }
  virtual PhysicalSize inner_size() const { return {}; }
  // Main thread.
  virtual void set_title(std::string_view /*title*/) {}
  virtual void request_inner_size(PhysicalSize /*size*/) {}
  virtual void set_outer_position(int32_t /*x*/, int32_t /*y*/) {}
  virtual void request_user_attention(bool /*on*/) {}
  // The whole window with the window manager's frame; the inner rectangle without one.
  virtual PhysicalPosition outer_position() const { return inner_position(); }
  virtual PhysicalSize outer_size() const { return inner_size(); }
  virtual void set_maximized(bool /*maximized*/) {}
  // The display holding the window's centre, in physical pixels; none when unknown.
  virtual std::optional<DisplayBounds> current_display() const { return std::nullopt; }
  // Main thread. Whether the input method may compose for this window (the input
  // context's focus); without an input method nothing happens.
  virtual void set_ime_allowed(bool /*allowed*/) {}
  // Main thread. Where the candidate window goes: physical pixels relative to the content
  // area's top-left corner.
  virtual void set_ime_cursor_area(int32_t /*x*/, int32_t /*y*/, uint32_t /*width*/,
                                   uint32_t /*height*/) {}
  // Main thread. Ends a running composition; false when the window has no input context
  // (the caller logs that).
  virtual bool reset_ime() { return false; }
};

// What the app core needs of a window's view; the view tree implements it.
class WindowView {
 public:
  virtual ~WindowView() = default;
  // The root node of the view's tree. Any thread (the view takes its own lock).
  virtual UiNodePtr root_node() const = 0;
  // Whether the root asks for frame ticks.
  virtual bool wants_ticks() const = 0;
};

// What the main thread keeps of a window between its events: the state bookkeeping of the
// shell's events, the input method's flag and the window's input. Main thread only: the
// input handlers call into widgets, so no lock is held across them.
struct WindowRuntime {
  // Change flags, taken and broadcast by WindowStateChanged.
  static constexpr uint8_t kMoved = 1;
  static constexpr uint8_t kResized = 2;
  static constexpr uint8_t kFocusChanged = 4;
  static constexpr uint8_t kModifiersChanged = 8;
  static constexpr uint8_t kOcclusionChanged = 16;

  uint8_t change_flags = 0;
  bool maximized = false;
  bool occluded = false;
  bool ime_allowed = false;
  PhysicalPosition inner_position;  // the content area on the screen
  PhysicalSize inner_size;
  Theme theme = Theme::Light;  // the system's, as the window last reported it
  uint8_t theme_mode = 2;      // 0 light, 1 dark, 2 follow the system
  // The title, resolved again when the translations change; null: none.
  Boxed<UiStr> title{nullptr, nullptr};
  // The pointer queue, gestures, captures and file drag (the view tree's input layer).
  Boxed<WindowInput> input{nullptr, nullptr};
};

class AppWindow {
 public:
  struct State {
    std::shared_ptr<NativeWindow> native_window;       // until release_window takes it
    std::optional<Boxed<SurfaceState>> surface_state;  // taken with the native window
    std::shared_ptr<WindowView> view;
  };

  AppWindow(WindowId id, bool panel, bool no_dock_icon, State state)
      : id_(id), panel_(panel), no_dock_icon_(no_dock_icon), state_(std::move(state)) {}

  // Creates a native window with `attributes` and its GPU surface on the main thread, the
  // device, the ui context and the view around `parts` here, and enters the window into
  // the context's map. Not on the main thread: it waits for the main thread's answers.
  static orblib::Future<orblib::Result<std::shared_ptr<AppWindow>>> create(
      AppCtxRef ctx, WindowAttributes attributes, ViewParts parts);

  WindowId id() const { return id_; }
  // Created as a non-activating panel: not counted as a regular window, not re-shown.
  bool panel() const { return panel_; }
  // Created with the option that keeps the dock icon hidden for it.
  bool no_dock_icon() const { return no_dock_icon_; }
  // The launcher's main window: set before the window enters the map, never cleared. It is
  // counted and shown again although it has the panel style.
  bool main_window() const { return main_window_.load(std::memory_order_acquire); }
  void mark_main_window() { main_window_.store(true, std::memory_order_release); }
  // The window's lock and fields; held for field reads and swaps only.
  orblib::TinyLockRaw<State>& state() { return state_; }

  // The view's root node, or null without a view.
  UiNodePtr view_root() {
    std::shared_ptr<WindowView> view = state_.lock()->view;
    return view ? view->root_node() : nullptr;
  }
  std::shared_ptr<NativeWindow> native() { return state_.lock()->native_window; }
  std::shared_ptr<WindowView> view() { return state_.lock()->view; }

  // Main thread only.
  WindowRuntime& runtime() { return runtime_; }
  // Counts size and scale changes; a resize render whose generation is no longer the
  // window's stops.
  std::atomic<uint32_t> size_generation{0};
  // The window's frame interval (µs), measured from its display.
  std::shared_ptr<std::atomic<uint64_t>> frame_interval_cell =
      std::make_shared<std::atomic<uint64_t>>(14'581);

 private:
  const WindowId id_;
  const bool panel_;
  const bool no_dock_icon_;
  std::atomic<bool> main_window_{false};
  orblib::TinyLockRaw<State> state_;
  WindowRuntime runtime_;
};

}  // namespace orbgui
