/*
 * Delivers a window's pointer-like input to the nodes of its view, one event at a time and in
 * order. Queueing stamps an event with the time and, unless a retry is pending, starts
 * process_queue, which takes the view's lock and runs a Processor on the front item. The Processor
 * converts positions to view units, then hits a node by position, goes to a captured or named
 * node, or feeds the gesture recognizer. An item whose target is out of the tree goes back to the
 * front, and a posted HandleQueuedWindowEvents resumes the queue.
 */
#include "orbgui/ui/ui_input/window_queue.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "orbgui/ui/ui_view/view_dispatch.h"
#include "orblib/macros/logger.h"

namespace orbgui {
namespace {

constexpr std::string_view kLogTarget = "orbgui::app::handle_queued_events";
constexpr std::string_view kPointerTarget = "orbgui::app::pointer_ev_handlers";

// A wheel or touch scroll larger than this (view units) is cut to it: no layout should see a
// scroll of more than a few screens from one event.
constexpr float kMaxScroll = 65536;

// Done removes the item, whether a node took it or it was dropped. Retry is for a target that was
// found but is not in the tree.
enum class Outcome : uint8_t { Done, Retry };

// The result is a divisor for positions and deltas, so a zero, negative, NaN or infinite scale is
// replaced by 1.
float effective_scale(UiView& v) {
  const float s = v.ctx.lock()->meta.view_scale.scale;
  return s > 0 && std::isfinite(s) ? s : 1;
}

bool finite(float a, float b) {
  return std::isfinite(a) && std::isfinite(b);
}

// std::clamp lets NaN through, so callers test for finite values first.
float clamp_scroll(float v) {
  return std::clamp(v, -kMaxScroll, kMaxScroll);
}

bool inside_view(UiView& v, float x, float y) {
  const ViewScale& s = v.ctx.lock()->meta.view_scale;
  return x >= 0 && y >= 0 && x <= s.width && y <= s.height;
}

// Handles a single item and holds only references, so it must not outlive the call that builds it.
// It reads and changes the view, so the caller holds view.lock for as long as it runs.
struct Processor {
  const std::shared_ptr<AppWindow>& self;
  AppWindow& window;
  WindowInput& in;
  UiView& view;
  InputHost& host;

  // Run when a node answers a gesture with code 3. The recognizer is told and the drag's node is
  // forgotten, while the button captures stay.
  void take_over() {
    in.gestures.take_over();
    in.drag_capture.reset();
  }

  // A gesture to a captured node; false when there is none or it left the tree.
  bool to_capture(const UiNodePtr& node, UiEventItemBox& item, NodeDelivery& out) {
    if (!node) return false;
    std::vector<UiWidget*> chain;
    // Looks for the node before moving the item. If it is gone, the item is still intact and the
    // caller can use it for a hit test.
    if (!chain_to_node(view.root, *node, chain)) return false;
    out = deliver_to_node_path(view, *node, std::move(item));
    return out.in_tree;
  }

  Outcome gesture(const WindowEvItem& it) {
    const GestureEvent& g = it.ev.gesture;
    auto item = box_event_item(UiEvent::gesture(g), nullptr, it.timestamp);
    const bool drag = g.kind == GestureEvent::DragStart || g.kind == GestureEvent::DragMove ||
                      g.kind == GestureEvent::DragEnd;
    NodeDelivery d;
    // A drag goes to the node that captured it, wherever the pointer is. If that node left the
    // tree, the drag falls through to the hit test below, where an answer of 4 captures it anew.
    if (drag && to_capture(in.drag_capture, item, d)) {
      if (g.kind == GestureEvent::DragEnd) in.drag_capture.reset();
      if (d.code == 3) take_over();
      return Outcome::Done;
    }
    const bool released = g.kind == GestureEvent::Button && g.state == 1;
    const bool typed = g.kind == GestureEvent::Click || g.kind == GestureEvent::Tap ||
                       g.kind == GestureEvent::DoubleTap || g.kind == GestureEvent::LongPress ||
                       g.kind == GestureEvent::LongPressEnd;
    // Clicks, taps and long presses are looked up under button (0, 0); a Button gesture uses its
    // own button and other values.
    const uint32_t key =
        typed ? pointer_gesture::button_key(0, 0) : pointer_gesture::button_key(g.button, g.other);
    const bool pressed = g.kind == GestureEvent::Button && g.state == 0;
    // A press that hits nothing must not leave the button bound to the node of an older one.
    if (pressed) in.captures.erase(key);
    if (released || typed) {
      // The entry is not erased on release, so a click reported after the release still finds the
      // node that took the press. The next press of that button replaces it.
      auto c = in.captures.find(key);
      if (c != in.captures.end() && to_capture(c->second, item, d)) {
        if (d.code == 3) take_over();
        return Outcome::Done;
      }
    }
    // The box is empty when to_capture moved it out but the delivery then missed the tree. Nothing
    // is left to deliver, so the gesture ends here without a retry.
    if (!item) return Outcome::Done;
    UiNodePtr n = hit_node(view, g.x, g.y, nullptr, WidgetEventFlags::GESTURE);
    if (!n) return Outcome::Done;
    d = deliver_to_node_path(view, *n, std::move(item));
    // A retry is possible although the box was moved, since the next run boxes the gesture again
    // from the queue item.
    if (!d.in_tree) return Outcome::Retry;
    if (d.code == 3) take_over();
    if (d.code == 4) in.drag_capture = n;
    if (pressed) in.captures[key] = n;
    return Outcome::Done;
  }

  // Delivers to the node named in the event without a hit test, and drops the event if there is
  // none. With must_stop, an answer other than 1 or 2 is logged, as an error or a warning
  // depending on the error flag, but the event still counts as done.
  Outcome to_wg(const WindowEvItem& it, UiEvent ev, bool must_stop, bool error) {
    if (!it.ev.wg) return Outcome::Done;
    NodeDelivery d = deliver_to_node_path(view, *it.ev.wg,
                                          box_event_item(std::move(ev), it.ev.wg, it.timestamp));
    if (!d.in_tree) return Outcome::Retry;
    if (must_stop && d.code != 1 && d.code != 2) {
      if (error) {
        ORB_ERROR_T(kPointerTarget, "Currently wg should only return `Stop` on raw touch ev");
      } else {
        ORB_WARN_T(kPointerTarget, "Currently wg should only return `Stop` on pinch touch ev");
      }
    }
    return Outcome::Done;
  }

  Outcome at_point(UiEvent ev, uint64_t time) {
    NodeDelivery d = deliver_at_point(view, box_event_item(std::move(ev), nullptr, time));
    // Hitting nothing is a final result; only a hit node outside the tree is worth another try.
    return d.hit && !d.in_tree ? Outcome::Retry : Outcome::Done;
  }

  void end_file_drag() {
    in.file_drag = {};
    view.drag_target.reset();
  }

  Outcome run(const WindowEvItem& it) {
    const WindowEv& e = it.ev;
    const float scale = effective_scale(view);
    switch (e.kind) {
      case WindowEv::CursorMoved: {
        const float x = static_cast<float>(e.x / scale), y = static_cast<float>(e.y / scale);
        if (!finite(x, y)) return Outcome::Done;
        // Dispatch comes before the recognizer, so a motion that has to be retried is not reported
        // to the recognizer twice.
        if (!dispatch_pointer_event(view, x, y, it.timestamp)) return Outcome::Retry;
        in.gestures.on_pointer_motion(window.id(), x, y, it.timestamp);
        return Outcome::Done;
      }
      case WindowEv::CursorLeft:
        set_hovered(view, nullptr, it.timestamp);
        view.cursor_x = view.cursor_y = NAN;
        return Outcome::Done;
      case WindowEv::MouseWheel:
      case WindowEv::TouchWheelForWg: {
        const float unit = e.pixels ? 1.0f : WindowInput::kLinePixels;
        // Three wheel lines at scale 2 give 3 * 32 / 2 = 48 view units; a delta of 3 pixels gives
        // 1.5.
        const float dx = e.dx * unit / scale, dy = e.dy * unit / scale;
        if (!finite(dx, dy)) return Outcome::Done;
        UiEvent ev{UiEventKind::SCROLL, ui_ev::Scroll{clamp_scroll(dx), clamp_scroll(dy)}};
        if (e.kind == WindowEv::TouchWheelForWg) return to_wg(it, std::move(ev), false, false);
        return at_point(std::move(ev), it.timestamp);
      }
      case WindowEv::TouchWheelEnd:
      case WindowEv::TouchWheelEndForWg: {
        // A bad speed becomes 0 instead of dropping the event, so the node that was scrolled still
        // learns that the scroll ended.
        const float speed = std::isfinite(e.speed) ? clamp_scroll(e.speed) : 0.0f;
        UiEvent ev{UiEventKind::SCROLL_END, speed};
        if (e.kind == WindowEv::TouchWheelEndForWg) return to_wg(it, std::move(ev), false, false);
        return at_point(std::move(ev), it.timestamp);
      }
      case WindowEv::MouseInput:
        // Buttons reach nodes only as gestures. No position is passed here; the CursorMoved case
        // is where the recognizer gets one.
        in.gestures.on_mouse_event(
            window.id(), GestureEvent::kMouse, e.state == ElementState::Released,
            static_cast<uint16_t>(e.button.kind), e.button.other, it.timestamp);
        return Outcome::Done;
      case WindowEv::Gesture:
        return gesture(it);
      case WindowEv::RawTouchForWg: {
        // The phase doubles as the event kind, and phases above 2 share kind 2: phase 3 gives
        // min(3, 2) = 2, while the touch keeps its own 3.
        const uint8_t kind = std::min<uint8_t>(e.touch.phase, 2);
        return to_wg(it, UiEvent{kind, e.touch}, true, true);
      }
      case WindowEv::PinchTouchForWg:
        return to_wg(it, UiEvent{UiEventKind::PINCH_TOUCH, e.pinch}, true, false);
      case WindowEv::PinchGesture: {
        if (!std::isfinite(e.delta)) return Outcome::Done;
        return at_point(UiEvent{UiEventKind::PINCH_GESTURE, ui_ev::Pinch{e.delta, e.phase}},
                        it.timestamp);
      }
      case WindowEv::FileHover: {
        in.file_drag.active = true;
        in.file_drag.hovered = e.path;
        // Tracking starts once per drag. Its reports return as FileHover items and find the handle
        // already set; end_file_drag releases it.
        if (!in.file_drag.tracking) in.file_drag.tracking = host.track_cursor(follow_cursor());
        const float x = static_cast<float>(e.x / scale), y = static_cast<float>(e.y / scale);
        if (finite(x, y) && inside_view(view, x, y)) {
          dispatch_file_drag_move(view, x, y, e.path, it.timestamp);
        }
        return Outcome::Done;
      }
      case WindowEv::FileDrop: {
        const float x = static_cast<float>(e.x / scale), y = static_cast<float>(e.y / scale);
        // Works on a copy, so a retried drop does not add its path to the stored list twice.
        std::vector<std::string> paths = in.file_drag.paths;
        paths.push_back(e.path);
        if (finite(x, y) && inside_view(view, x, y)) {
          // deliver_at_point is given no separate position, so the view's cursor is moved to the
          // drop first.
          view.cursor_x = x;
          view.cursor_y = y;
          UiEvent ev{UiEventKind::FILE_DROP, ui_ev::FileDrop{paths, x, y}};
          NodeDelivery d =
              deliver_at_point(view, box_event_item(std::move(ev), nullptr, it.timestamp));
          // Returns before end_file_drag, so the drag state is still there for the next try.
          if (d.hit && !d.in_tree) return Outcome::Retry;
        }
        end_file_drag();
        return Outcome::Done;
      }
      case WindowEv::FileHoverCancelled: {
        if (UiNodePtr t = view.drag_target;
            t && (t->own_ev_flags() & WidgetEventFlags::FILE_DROP)) {
          deliver_to_node_path(view, *t,
                               box_event_item({UiEventKind::FILE_HOVER_CANCELLED, std::monostate{}},
                                              t, it.timestamp));
        }
        end_file_drag();
        return Outcome::Done;
      }
      default:
        return Outcome::Done;
    }
  }

  std::function<void(PhysicalPosition)> follow_cursor() {
    // The window's own input record holds the tracking handle, so a strong pointer in the listener
    // could keep the window alive. Once the window is gone, reports do nothing.
    return [weak = std::weak_ptr<AppWindow>(self)](PhysicalPosition root) {
      if (std::shared_ptr<AppWindow> w = weak.lock()) cursor_hover_update(w, root);
    };
  }
};

void process_queue(const std::shared_ptr<AppWindow>& self, WindowInput& in, InputHost& host) {
  AppWindow& window = *self;
  std::shared_ptr<UiView> view = ui_view_of(window);
  while (!in.queue.empty()) {
    WindowEvItem item = std::move(in.queue.front());
    in.queue.pop_front();
    // Without a view, pointer input has nowhere to go.
    if (!view) continue;
    Outcome o;
    {
      // The lock covers just the run, and is released before the retry is posted or the failure
      // logged.
      std::lock_guard lk(view->lock);
      o = Processor{self, window, in, *view, host}.run(item);
    }
    if (o == Outcome::Done) continue;
    // The count starts at 0, so an item gets its first run and up to 32 retries. When run 33 also
    // fails, it is logged and dropped, and the loop goes on with the next item.
    if (item.try_count < WindowInput::kMaxTries) {
      ++item.try_count;
      in.queue.push_front(std::move(item));
      in.retry_waiting = true;
      host.post_next_cycle(app_ev::HandleQueuedWindowEvents{window.id()});
      return;
    }
    std::string text;
    item.debug_fmt(text);
    ORB_ERROR("Window event try count exceed limit: {}", text);
  }
}

}  // namespace

void cursor_hover_update(const std::shared_ptr<AppWindow>& w, PhysicalPosition root) {
  WindowInput& in = window_input(*w);
  // A report that arrives after the drag ended must stop here, because a FileHover item would mark
  // the drag active again.
  if (!in.file_drag.active) return;
  const PhysicalPosition o = w->runtime().inner_position;
  WindowEv ev = WindowEv::of(WindowEv::FileHover);
  ev.path = in.file_drag.hovered;
  // From screen to window, still in physical pixels: cursor x 500 with the window's inner area at
  // 100 gives 400, which becomes 200 in the view at scale 2.
  ev.x = root.x - o.x;
  ev.y = root.y - o.y;
  queue_window_event(w, std::move(ev), input_host());
}

WindowInput& window_input(AppWindow& window) {
  Boxed<WindowInput>& b = window.runtime().input;
  if (!b) b = make_boxed<WindowInput>();
  return *b;
}

void queue_window_event(const std::shared_ptr<AppWindow>& window, WindowEv ev, InputHost& host) {
  WindowInput& in = window_input(*window);
  in.gestures.set_host(&host);
  // The time is taken once, at queueing, so a retried event is delivered with its original
  // timestamp.
  in.queue.push_back(WindowEvItem{std::move(ev), host.now_us(), 0});
  // Behind an item that waits for its retry, nothing runs before the timer's pass does.
  if (in.retry_waiting) return;
  process_queue(window, in, host);
}

void queue_window_event(const AppCtxRef& ctx, WindowId id, WindowEv ev) {
  if (std::shared_ptr<AppWindow> w = ctx->get_window(id)) {
    queue_window_event(w, std::move(ev), input_host());
  }
}

void handle_pointer_events(const std::shared_ptr<AppWindow>& window, InputHost& host) {
  WindowInput& in = window_input(*window);
  in.gestures.set_host(&host);
  // Cleared before processing, because process_queue sets it again if the front item still fails.
  // Clearing it afterwards would let new events run that item ahead of its posted pass and use up
  // its tries.
  in.retry_waiting = false;
  process_queue(window, in, host);
}

void handle_pointer_events(const AppCtxRef& ctx, WindowId id) {
  if (std::shared_ptr<AppWindow> w = ctx->get_window(id)) handle_pointer_events(w, input_host());
}

}  // namespace orbgui
