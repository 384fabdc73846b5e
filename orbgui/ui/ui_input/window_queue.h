// A window's queue of pointer-like input. Items are appended and processed front to back;
// one whose target is not (or no longer) in the tree, as between a structural change and
// the next frame, stays at the front and is tried again on the timer's next pass, at most
// 32 times. While it waits, newer items queue up behind it unprocessed, so a burst of
// motion cannot use up a waiting click's tries and everything arrives in order.
//
//   queue_window_event(ctx, id, WindowEv::of(WindowEv::CursorLeft));
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "orbgui/app/app_ctx.h"
#include "orbgui/ui/ui_input/gesture.h"
#include "orbgui/ui/ui_input/input_host.h"
#include "orbgui/ui/ui_input/window_ev.h"
#include "orbgui/ui/ui_view/view_runtime.h"

namespace orbgui {

struct WindowInput {
  static constexpr uint32_t kMaxTries = 32;
  // One wheel line in pixels.
  static constexpr float kLinePixels = 32;

  std::deque<WindowEvItem> queue;
  // The front item waits for its HandleQueuedWindowEvents.
  bool retry_waiting = false;
  GestureRecognizer gestures;
  // The node that took each button's press, and the one that took a drag (answer 4).
  std::unordered_map<uint32_t, UiNodePtr> captures;
  UiNodePtr drag_capture;
  // A file drag over the window.
  struct FileDrag {
    bool active = false;
    std::vector<std::string> paths;
    std::string hovered;
    AnyBox tracking{nullptr, [](void*) {}};
  } file_drag;
};

// The window's input record, made on first use.
WindowInput& window_input(AppWindow& window);

// Appends the event and processes the queue unless its front item waits for a retry.
void queue_window_event(const AppCtxRef& ctx, WindowId id, WindowEv ev);
void queue_window_event(const std::shared_ptr<AppWindow>& window, WindowEv ev, InputHost& host);
// The cursor tap's listener during a file drag (main thread): the cursor's place on the
// screen comes back as a file hover there, in order with the rest of the queue, which moves
// the hover (and the drag target) when another node is under it now.
void cursor_hover_update(const std::shared_ptr<AppWindow>& window, PhysicalPosition root);
// Processes the queue (HandleQueuedWindowEvents).
void handle_pointer_events(const AppCtxRef& ctx, WindowId id);
void handle_pointer_events(const std::shared_ptr<AppWindow>& window, InputHost& host);

}  // namespace orbgui
