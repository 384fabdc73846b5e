// A window's gesture recognizer: raw presses, releases and motion become button, click, tap,
// double tap, long press and drag gestures; touches become scrolls, drags, pinches or raw
// touches for a widget that takes them. Every gesture goes back into the window's queue as a
// `QueueWindowEvent`, so it stays in order with the raw input. Main thread only.
//
//   rec.on_mouse_event(id, GestureEvent::kMouse, /*released=*/false, 0, 0, now);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "orbgui/app/app_event.h"
#include "orbgui/ui/ui_input/input_host.h"
#include "orbgui/ui/ui_input/window_ev.h"

namespace orbgui {

// A pressed button: its time and place, and which long press it armed (0: none).
struct GesturePress {
  uint16_t button = 0;
  uint16_t other = 0;
  uint64_t time = 0;
  float x = 0, y = 0;
  uint8_t source = GestureEvent::kMouse;
  uint64_t long_press = 0;
};

// The pointer helpers of the recognizer.
namespace pointer_gesture {
// Whether (dx, dy) leaves a slop: the distance is more than `slop`.
bool beyond(float dx, float dy, float slop);
inline uint32_t button_key(uint16_t button, uint16_t other) {
  return (uint32_t{button} << 16) | other;
}
}  // namespace pointer_gesture

// Scroll speed from the last motion of a touch: a ring of at most 20 samples.
class VelocityTracker {
 public:
  void add(const ui_ev::MotionSample& s);
  // (last − first sample within 100 ms before it) / elapsed seconds, along the axis that
  // moved more; 0 when the span is empty. Empties the tracker.
  float fling_speed();
  size_t size() const { return samples_.size(); }

 private:
  std::vector<ui_ev::MotionSample> samples_;
};

// What the touch part asks of the view: the first registered node under a point (top layer
// first) whose gesture-interested node satisfies `pred` on its traits.
using TouchNodeFinder =
    std::function<UiNodePtr(float x, float y, const std::function<bool(uint8_t traits)>& pred)>;

class GestureRecognizer {
 public:
  static constexpr uint8_t kTapCandidate = 1;
  static constexpr uint8_t kDragging = 2;
  static constexpr uint8_t kTakenOver = 4;
  static constexpr uint64_t kNoLongPress = 0;
  static constexpr uint64_t kDragEventIntervalUs = 6000;

  enum TouchState : uint8_t {
    Undecided = 0,
    Scrolling = 1,
    Dragging = 2,
    PrimaryReleased = 3,
    Pinching = 4,
    Ignored = 5,
  };

  explicit GestureRecognizer(InputHost* host = nullptr) : host_(host) {}

  // A press or release of a button at the current position; the press record of the button
  // it handled (none for a release without a press).
  std::optional<GesturePress> on_mouse_event(WindowId id, uint8_t source, bool released,
                                             uint16_t button, uint16_t other, uint64_t time);
  // Pointer motion in view units.
  void on_pointer_motion(WindowId id, float x, float y, uint64_t time);
  // The long-press timer of `press` fired.
  void on_long_press(WindowId id, const GesturePress& press);
  // A widget answered 3: no tap, no drag until the next press.
  void take_over() { flags_ = kTakenOver; }

  // A touch, in view units.
  void on_touch(WindowId id, const ui_ev::Touch& touch, uint64_t time, float scale,
                const TouchNodeFinder& find);

  // Settings.
  uint16_t long_press_ms = 300;
  uint16_t multi_tap_ms = 500;
  uint16_t tap_slop = 8;
  uint16_t touch_move_slop = 16;
  uint16_t touch_ignore_distance = 32;

  uint8_t flags() const { return flags_; }
  float x() const { return x_; }
  float y() const { return y_; }
  size_t pressed_count() const { return presses_.size(); }
  uint16_t tap_count() const { return tap_count_; }
  uint8_t touch_state() const { return touch_state_; }
  void set_host(InputHost* host) { host_ = host; }

 private:
  InputHost& host() { return host_ ? *host_ : input_host(); }
  void post_gesture(WindowId id, GestureEvent g);
  void post_button(WindowId id, uint8_t source, float x, float y, uint8_t state, uint16_t button,
                   uint16_t other);
  // A gesture carrying the motion samples gathered since the last one.
  void post_samples(WindowId id, uint16_t kind, uint8_t source, float x, float y);
  void post_ev(WindowId id, WindowEv ev);
  void cancel_long_press() { pending_long_press_ = kNoLongPress; }
  void reset_touch();
  void touch_primary_moved(WindowId id, const ui_ev::Touch& t, uint64_t time, float scale,
                           const TouchNodeFinder& find);

  InputHost* host_;
  // Mouse part.
  uint8_t flags_ = 0;
  float x_ = 0, y_ = 0;
  std::map<uint32_t, GesturePress> presses_;
  std::vector<ui_ev::MotionSample> samples_;
  uint64_t pending_long_press_ = kNoLongPress;
  uint64_t next_long_press_ = 1;
  std::set<uint32_t> long_pressed_;
  float anchor_x_ = 0, anchor_y_ = 0;
  uint64_t last_tap_ = 0;
  uint16_t tap_count_ = 0;
  uint64_t last_drag_event_ = 0;
  // Touch part.
  bool primary_ = false;
  uint64_t primary_id_ = 0;
  uint64_t primary_time_ = 0;
  float start_x_ = 0, start_y_ = 0;
  std::vector<ui_ev::MotionSample> touch_samples_;
  float last_touch_x_ = 0, last_touch_y_ = 0;
  uint8_t touch_state_ = Undecided;
  std::map<uint64_t, UiNodePtr> touch_capture_;
  UiNodePtr scroll_target_;
  UiNodePtr pinch_target_;
  struct Tracked {
    uint64_t id;
    float x, y;
  };
  std::vector<Tracked> pinch_;
  bool pinch_active_ = false;
  float pinch_start_span_ = 0;
  VelocityTracker velocity_;
};

}  // namespace orbgui
