/*
 * Turns one window's button, motion and touch input into gesture events and posts them to the
 * host's queue. In the mouse half a left press opens a tap candidate and arms a timer; motion, the
 * timer or the release then decides what it was. Presses take their position from the last motion,
 * so motion must be reported first. In the touch half a touch goes to the node that captured it,
 * to a running pinch or to the primary finger's state machine. A primary finger lifted while
 * undecided is replayed as a left press and release, so both halves share the tap counting.
 */
#include "orbgui/ui/ui_input/gesture.h"

#include <cmath>

#include "orbgui/ui/ui_node/ui_node.h"
#include "orblib/macros/logger.h"

namespace orbgui {
namespace {

constexpr std::string_view kLogTarget = "orbgui::app::gesture_recognizer";

constexpr uint16_t kLeft = static_cast<uint16_t>(MouseButtonKind::Left);
// The key holds the button in its high 16 bits and `other` in the low ones, so buttons that differ
// just in `other` keep separate press records.
const uint32_t kLeftKey = pointer_gesture::button_key(kLeft, 0);

constexpr uint64_t kVelocityReplaceUs = 5000;
constexpr size_t kVelocityRing = 20;
constexpr uint64_t kVelocityWindowUs = 100'000;

// Touch traits of a node.
constexpr uint8_t kTakesTouches = 0x02;
constexpr uint8_t kHorizontalMover = 0x04;
constexpr uint8_t kVerticalMover = 0x08;
constexpr uint8_t kTakesDrags = 0x10;
constexpr uint8_t kDragsLater = 0x20;
constexpr uint8_t kPinchTarget = 0x40;

}  // namespace

bool pointer_gesture::beyond(float dx, float dy, float slop) {
  const float d = std::sqrt(dx * dx + dy * dy);
  return !(d <= slop);  // NaN counts as having left
}

// ---- velocity --------------------------------------------------------------------------

void VelocityTracker::add(const ui_ev::MotionSample& s) {
  // With the last sample at 150 ms, one at 152 ms overwrites it and one at 155 ms is appended. The
  // order test comes first because times are unsigned: an earlier time would wrap to a huge
  // difference.
  if (!samples_.empty() && s.time >= samples_.back().time &&
      s.time - samples_.back().time < kVelocityReplaceUs) {
    samples_.back() = s;
    return;
  }
  samples_.push_back(s);
  if (samples_.size() > kVelocityRing - 1) samples_.erase(samples_.begin());
}

float VelocityTracker::fling_speed() {
  float speed = 0;
  if (samples_.size() >= 2) {
    const ui_ev::MotionSample& last = samples_.back();
    const ui_ev::MotionSample* first = nullptr;
    for (const auto& s : samples_) {
      // Samples run from old to new, so the first match is the oldest one in the window. The last
      // sample matches itself; if it is the only match, the time test below fails and the speed
      // stays 0 without a division by zero.
      if (last.time - s.time <= kVelocityWindowUs) {
        first = &s;
        break;
      }
    }
    if (first && last.time > first->time) {
      const float secs = static_cast<float>(last.time - first->time) / 1e6f;
      const float dx = last.x - first->x, dy = last.y - first->y;
      speed = (std::fabs(dy) >= std::fabs(dx) ? dy : dx) / secs;
      if (!std::isfinite(speed)) speed = 0;
    }
  }
  samples_.clear();
  return speed;
}

// ---- posting ---------------------------------------------------------------------------

void GestureRecognizer::post_ev(WindowId id, WindowEv ev) {
  host().post(app_ev::QueueWindowEvent{id, make_boxed<WindowEv>(std::move(ev))});
}

void GestureRecognizer::post_gesture(WindowId id, GestureEvent g) {
  WindowEv ev = WindowEv::of(WindowEv::Gesture);
  ev.gesture = std::move(g);
  post_ev(id, std::move(ev));
}

void GestureRecognizer::post_button(WindowId id, uint8_t source, float x, float y, uint8_t state,
                                    uint16_t button, uint16_t other) {
  GestureEvent g = GestureEvent::at(GestureEvent::Button, source, x, y);
  g.state = state;
  g.button = button;
  g.other = other;
  post_gesture(id, std::move(g));
}

void GestureRecognizer::post_samples(WindowId id, uint16_t kind, uint8_t source, float x, float y) {
  GestureEvent g = GestureEvent::at(kind, source, x, y);
  g.samples = std::move(samples_);
  // A moved-from vector has unspecified contents, hence the explicit clear before new samples are
  // gathered.
  samples_.clear();
  post_gesture(id, std::move(g));
}

// ---- mouse -----------------------------------------------------------------------------

std::optional<GesturePress> GestureRecognizer::on_mouse_event(WindowId id, uint8_t source,
                                                              bool released, uint16_t button,
                                                              uint16_t other, uint64_t time) {
  const uint32_t key = pointer_gesture::button_key(button, other);
  const bool left = key == kLeftKey;
  if (!released) {
    flags_ &= static_cast<uint8_t>(~kTakenOver);
    GesturePress press{button, other, time, x_, y_, source, kNoLongPress};
    if (left) {
      // A left press while another button is held gets no candidate flag and no timer, so it can
      // become neither a tap, a long press nor a drag.
      if (!presses_.empty() || (flags_ & kTapCandidate)) {
        flags_ &= static_cast<uint8_t>(~(kTapCandidate | kTakenOver));
      } else {
        flags_ |= kTapCandidate;
        samples_.assign(1, {x_, y_, time});
        // The series goes on if the press is within the slop of the anchor and soon enough after
        // the last tap. With 500 ms and a tap at 1,000,000 µs, a press at 1,499,999 µs still
        // counts and one at 1,500,000 µs starts over.
        const bool far = pointer_gesture::beyond(x_ - anchor_x_, y_ - anchor_y_, tap_slop);
        if (far || time >= last_tap_ + uint64_t{multi_tap_ms} * 1000) {
          anchor_x_ = x_;
          anchor_y_ = y_;
          tap_count_ = 0;
        }
        long_pressed_.erase(kLeftKey);
        // A posted timer is not withdrawn. The fresh id, set before the press is copied into the
        // timer, is what lets on_long_press tell a stale timer from the pending one.
        pending_long_press_ = next_long_press_++;
        press.long_press = pending_long_press_;
        host().post_at(time + uint64_t{long_press_ms} * 1000,
                       app_ev::LongPressTimer{id, make_boxed<GesturePress>(press)});
      }
    } else if (presses_.count(kLeftKey)) {
      // Another button while the left one is down: no tap for the left one.
      flags_ &= static_cast<uint8_t>(~kTapCandidate);
    }
    post_button(id, source, x_, y_, 0, button, other);
    presses_[key] = press;
    return press;
  }

  std::optional<GesturePress> press;
  if (auto it = presses_.find(key); it != presses_.end()) press = it->second;
  // After a take-over the release posts nothing, but the clean-up at the end still runs, so the
  // button does not stay recorded as held.
  if (!(flags_ & kTakenOver)) {
    if (!press) {
      ORB_ERROR("Unexpected mouse release ev that has not press ev inserted");
    } else {
      post_button(id, source, press->x, press->y, 1, button, other);
    }
    if (left && press) {
      cancel_long_press();
      // The tap is placed halfway: pressed at x 50 and released at 58 it reports 54, while the
      // click reports 58.
      const float mx = (press->x + x_) / 2, my = (press->y + y_) / 2;
      if (long_pressed_.erase(kLeftKey)) {
        GestureEvent g = GestureEvent::at(GestureEvent::LongPressEnd, source, x_, y_);
        g.press_x = press->x;
        g.press_y = press->y;
        post_gesture(id, std::move(g));
        flags_ &= static_cast<uint8_t>(~kTapCandidate);
        anchor_x_ = x_;
        anchor_y_ = y_;
      } else if ((flags_ & kTapCandidate) &&
                 !pointer_gesture::beyond(x_ - anchor_x_, y_ - anchor_y_, tap_slop)) {
        // The distance was measured from the anchor: the press point if the series started over at
        // this press, else the place where the last click or long press was released.
        GestureEvent click = GestureEvent::at(GestureEvent::Click, source, x_, y_);
        click.count = tap_count_;
        post_gesture(id, std::move(click));
        GestureEvent typed = GestureEvent::at(GestureEvent::Tap, source, mx, my);
        // The hold was long enough but the timer has not been handled yet, so the release reports
        // the long press. It leaves last_tap_ alone, which resets the count below.
        if (time > press->time + uint64_t{long_press_ms} * 1000) {
          typed.kind = GestureEvent::LongPress;
          post_gesture(id, std::move(typed));
        } else {
          last_tap_ = time;
          if (tap_count_ <= 1) {
            typed.kind = tap_count_ == 0 ? GestureEvent::Tap : GestureEvent::DoubleTap;
            post_gesture(id, std::move(typed));
          }
          ++tap_count_;
        }
        flags_ &= static_cast<uint8_t>(~kTapCandidate);
        anchor_x_ = x_;
        anchor_y_ = y_;
      } else {
        last_tap_ = 0;
      }
      // Samples held back by the drag interval go out as a last DragMove, so the end of the path
      // is delivered before the DragEnd.
      if (flags_ & kDragging) {
        if (!samples_.empty()) post_samples(id, GestureEvent::DragMove, source, x_, y_);
        flags_ &= static_cast<uint8_t>(~kDragging);
        GestureEvent end = GestureEvent::at(GestureEvent::DragEnd, source, x_, y_);
        post_gesture(id, std::move(end));
      }
    }
  }
  presses_.erase(key);
  flags_ &= static_cast<uint8_t>(~kTapCandidate);
  samples_.clear();
  // The two times are equal when this release made a tap; another release, even of a different
  // button, breaks the series.
  if (last_tap_ != time) tap_count_ = 0;
  return press;
}

void GestureRecognizer::on_pointer_motion(WindowId id, float x, float y, uint64_t time) {
  x_ = x;
  y_ = y;
  if (presses_.size() != 1 || presses_.begin()->first != kLeftKey) return;
  const GesturePress& press = presses_.begin()->second;
  samples_.push_back({x, y, time});
  if ((flags_ & kTapCandidate) && pointer_gesture::beyond(x - press.x, y - press.y, tap_slop)) {
    flags_ = static_cast<uint8_t>((flags_ & ~kTapCandidate) | kDragging);
    cancel_long_press();
    last_drag_event_ = time;
    post_samples(id, GestureEvent::DragStart, press.source, x, y);
    return;
  }
  // Moves inside the interval are not dropped: their samples gather and travel with the next
  // DragMove. After a DragStart at 10 ms, a move at 12 ms waits and one at 16 ms sends both.
  if ((flags_ & kDragging) && time >= last_drag_event_ + kDragEventIntervalUs) {
    last_drag_event_ = time;
    post_samples(id, GestureEvent::DragMove, press.source, x, y);
  }
}

void GestureRecognizer::on_long_press(WindowId id, const GesturePress& press) {
  // A drag, a release or a newer armed press has changed the pending id by now, so their outdated
  // timers stop here.
  if (press.long_press == kNoLongPress || press.long_press != pending_long_press_) return;
  if (!presses_.count(kLeftKey)) return;
  pending_long_press_ = kNoLongPress;
  long_pressed_.insert(kLeftKey);
  // Without the candidate flag later motion starts no drag, and the entry in long_pressed_ makes
  // the release post LongPressEnd instead of a click.
  flags_ &= static_cast<uint8_t>(~kTapCandidate);
  GestureEvent g = GestureEvent::at(GestureEvent::LongPress, press.source, press.x, press.y);
  post_gesture(id, std::move(g));
}

// ---- touch -----------------------------------------------------------------------------

void GestureRecognizer::reset_touch() {
  primary_ = false;
  touch_samples_.clear();
  scroll_target_.reset();
  pinch_target_.reset();
  touch_state_ = Undecided;
  // Called for its side effect: it empties the tracker, so the next scroll starts without old
  // samples.
  velocity_.fling_speed();
}

void GestureRecognizer::on_touch(WindowId id, const ui_ev::Touch& t, uint64_t time, float scale,
                                 const TouchNodeFinder& find) {
  if (!std::isfinite(t.x) || !std::isfinite(t.y)) return;
  const bool ends = t.phase == 2 || t.phase == 3;
  // 1. A touch some node took.
  if (auto it = touch_capture_.find(t.id); it != touch_capture_.end()) {
    WindowEv ev = WindowEv::of(WindowEv::RawTouchForWg);
    ev.wg = it->second;
    ev.touch = t;
    if (ends) touch_capture_.erase(it);
    post_ev(id, std::move(ev));
    return;
  }
  // 2. A touch of the pinch.
  if (pinch_active_) {
    auto it =
        std::find_if(pinch_.begin(), pinch_.end(), [&](const Tracked& p) { return p.id == t.id; });
    if (it != pinch_.end()) {
      it->x = t.x;
      it->y = t.y;
      float cx = 0, cy = 0;
      for (const Tracked& p : pinch_) {
        cx += p.x / static_cast<float>(pinch_.size());
        cy += p.y / static_cast<float>(pinch_.size());
      }
      ui_ev::PinchTouch pt;
      pt.cx = cx;
      pt.cy = cy;
      if (t.phase == 1) {
        const float span = std::hypot(pinch_[0].x - pinch_[1].x, pinch_[0].y - pinch_[1].y);
        // The scale is relative to the start of the pinch, not to the last move: 100 apart at the
        // start and 150 now gives 1.5. A start span of 0 gives 1.
        pt.scale = pinch_start_span_ == 0 ? 1 : span / pinch_start_span_;
        pt.phase = 1;
      } else {
        pt.phase = t.phase == 2 ? 2 : 3;
      }
      WindowEv ev = WindowEv::of(WindowEv::PinchTouchForWg);
      ev.wg = pinch_target_;
      ev.pinch = pt;
      post_ev(id, std::move(ev));
      // The first finger to lift ends the pinch for both. The other is no longer primary, so its
      // further moves are dropped.
      if (ends) {
        pinch_active_ = false;
        pinch_.clear();
        reset_touch();
      }
      return;
    }
  }
  if (t.phase == 0) {
    // 3. A second finger.
    if (primary_) {
      if (!pinch_target_) return;
      // A running drag is closed first, at the primary finger's last position, so that it gets its
      // end before the pinch takes over.
      if (touch_state_ == Dragging) {
        WindowEv ev = WindowEv::of(WindowEv::Gesture);
        ev.gesture = GestureEvent::at(GestureEvent::DragEnd, GestureEvent::kTouch, last_touch_x_,
                                      last_touch_y_);
        post_ev(id, std::move(ev));
      }
      pinch_ = {{primary_id_, last_touch_x_, last_touch_y_}, {t.id, t.x, t.y}};
      pinch_active_ = true;
      pinch_start_span_ = std::hypot(last_touch_x_ - t.x, last_touch_y_ - t.y);
      touch_state_ = Pinching;
      return;
    }
    // 4. The first finger: who takes it.
    UiNodePtr n = find(t.x, t.y, [](uint8_t traits) { return traits != 0; });
    // A point without an interested node has traits 0 and still becomes the primary finger, so it
    // can end as a tap.
    const uint8_t traits = n ? n->traits() : 0;
    if (traits & kTakesTouches) {
      touch_capture_[t.id] = n;
      WindowEv ev = WindowEv::of(WindowEv::RawTouchForWg);
      ev.wg = n;
      ev.touch = t;
      post_ev(id, std::move(ev));
      return;
    }
    if (traits & kPinchTarget) pinch_target_ = n;
    primary_ = true;
    primary_id_ = t.id;
    primary_time_ = time;
    start_x_ = last_touch_x_ = t.x;
    start_y_ = last_touch_y_ = t.y;
    touch_samples_.assign(1, {t.x, t.y, time});
    // Here the drag starts at touch-down with no slop to cross. A node that also has kDragsLater
    // waits until touch_primary_moved sees enough movement.
    if ((traits & kTakesDrags) && !(traits & kDragsLater)) {
      WindowEv ev = WindowEv::of(WindowEv::Gesture);
      ev.gesture = GestureEvent::at(GestureEvent::DragStart, GestureEvent::kTouch, t.x, t.y);
      ev.gesture.samples = touch_samples_;
      touch_samples_.clear();
      post_ev(id, std::move(ev));
      touch_state_ = Dragging;
    }
    return;
  }
  if (!primary_ || t.id != primary_id_) return;
  if (t.phase == 1) {
    touch_primary_moved(id, t, time, scale, find);
    return;
  }
  // 8. The primary finger lifted (or was cancelled).
  switch (touch_state_) {
    case Undecided:
    case PrimaryReleased:
      if (t.phase == 2) {
        // The position is set first because both calls read it. They carry the same time, so the
        // release sees a hold of 0 ms and cannot report a long press.
        x_ = t.x;
        y_ = t.y;
        on_mouse_event(id, GestureEvent::kTouch, false, kLeft, 0, time);
        on_mouse_event(id, GestureEvent::kTouch, true, kLeft, 0, time);
      }
      break;
    case Scrolling: {
      const float speed = velocity_.fling_speed();
      WindowEv ev =
          WindowEv::of(scroll_target_ ? WindowEv::TouchWheelEndForWg : WindowEv::TouchWheelEnd);
      ev.wg = scroll_target_;
      ev.speed = speed;
      post_ev(id, std::move(ev));
      break;
    }
    case Dragging: {
      WindowEv ev = WindowEv::of(WindowEv::Gesture);
      ev.gesture = GestureEvent::at(GestureEvent::DragEnd, GestureEvent::kTouch, t.x, t.y);
      post_ev(id, std::move(ev));
      break;
    }
    default:
      break;
  }
  reset_touch();
}

void GestureRecognizer::touch_primary_moved(WindowId id, const ui_ev::Touch& t, uint64_t time,
                                            float scale, const TouchNodeFinder& find) {
  const ui_ev::MotionSample s{t.x, t.y, time};
  switch (touch_state_) {
    case Undecided: {
      const float dx = t.x - start_x_, dy = t.y - start_y_;
      const float d = std::hypot(dx, dy);
      if (d < touch_move_slop) {
        touch_samples_.push_back(s);
        break;
      }
      // The search uses the start point, so a finger that has already left its node still finds
      // it. A move by (3, 20) suits a vertical mover but not a horizontal one; an exact diagonal
      // suits both.
      UiNodePtr n = find(start_x_, start_y_, [&](uint8_t traits) {
        return (traits & kTakesDrags) ||
               ((traits & kHorizontalMover) && std::fabs(dy) <= std::fabs(dx)) ||
               ((traits & kVerticalMover) && std::fabs(dx) <= std::fabs(dy));
      });
      if (n) {
        if (n->traits() & kTakesDrags) {
          touch_samples_.push_back(s);
          WindowEv ev = WindowEv::of(WindowEv::Gesture);
          ev.gesture = GestureEvent::at(GestureEvent::DragStart, GestureEvent::kTouch, t.x, t.y);
          ev.gesture.samples = std::move(touch_samples_);
          touch_samples_.clear();
          post_ev(id, std::move(ev));
          touch_state_ = Dragging;
        } else {
          // The move that picks the node posts no scroll; it sets the point from which the next
          // one is measured.
          scroll_target_ = std::move(n);
          touch_state_ = Scrolling;
          velocity_.add(s);
        }
      } else if (d >= touch_ignore_distance) {
        // With the default settings the search repeats on each move between 16 and 32 units, as
        // the direction may still change. From 32 on the touch is given up until it ends.
        touch_state_ = Ignored;
      }
      break;
    }
    case Scrolling: {
      const float dx = (t.x - last_touch_x_) * scale, dy = (t.y - last_touch_y_) * scale;
      // Returning skips the update of the last position below, so slow movement adds up: two moves
      // of 0.6 pixels go out together as 1.2.
      if (std::fabs(dx) <= 1 && std::fabs(dy) <= 1) return;  // within a physical pixel
      velocity_.add(s);
      WindowEv ev = WindowEv::of(scroll_target_ ? WindowEv::TouchWheelForWg : WindowEv::MouseWheel);
      ev.wg = scroll_target_;
      ev.pixels = true;
      ev.dx = dx;
      ev.dy = dy;
      ev.phase = 1;
      post_ev(id, std::move(ev));
      break;
    }
    case Dragging: {
      WindowEv ev = WindowEv::of(WindowEv::Gesture);
      ev.gesture = GestureEvent::at(GestureEvent::DragMove, GestureEvent::kTouch, t.x, t.y);
      ev.gesture.samples = {s};
      post_ev(id, std::move(ev));
      break;
    }
    default:
      break;
  }
  last_touch_x_ = t.x;
  last_touch_y_ = t.y;
  (void)primary_time_;
}

}  // namespace orbgui
