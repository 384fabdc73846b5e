/*
 * Turns wheel, drag and release input into a moving scroll offset for one axis. The input methods
 * record targets, speeds and times, and `step` then advances the first motion that is active and
 * writes the offset. A drag runs from `begin_drag` through `drag_input` to `release`, which picks
 * a bounce or a fling from the tracked speed. `scroll_pos` carries the in-range part of a drag and
 * `stretch_input` the raw pull past an end, and the bounce reads and updates that same pair.
 */
#include "orbgui/ui/ui_widgets/scroll_momentum.h"

#include <algorithm>
#include <cmath>

#include "orblib/common/debug_text.h"
#include "orblib/common/fatal.h"

namespace orbgui {

namespace {

// The bounce spring is integrated one step per tick, so a long pause taken as a single step would
// throw the offset far off.
constexpr float kBounceMaxDt = 1.0f / 30.0f;
constexpr float kSmoothMaxDt = 0.1f;
constexpr float kSnap = 0.3f;
constexpr uint64_t kWheelEndUs = 400'000;
constexpr uint64_t kReleaseWindowUs = 100'000;

float clamp_checked(float x, float lo, float hi) {
  // std::clamp has no defined result for crossed bounds, so they end the program here.
  if (std::isnan(lo) || std::isnan(hi) || lo > hi) {
    ORB_FATAL("assertion failed: min <= max, or was NaN (min {}, max {})", lo, hi);
  }
  return std::clamp(x, lo, hi);
}

// Elapsed seconds from `last` to `now`, saturating at 0 and capped.
float elapsed_s(uint64_t now, uint64_t last, float cap) {
  // Subtracting without the comparison would wrap to a huge value when `now` lies before `last`.
  const uint64_t d = now > last ? now - last : 0;
  return std::min(static_cast<float>(static_cast<double>(d) / 1e6), cap);
}

float sign_of(float v) {
  return v < 0 ? -1.0f : 1.0f;
}

// The smoothing step, limited so that it does not pass `t` coming from `o`.
float damp_towards(float& v, float o, float t, float smooth_time, float dt) {
  float out = smooth_damp(v, o, t, smooth_time, dt);
  // Also covers a start exactly on `t` with v above 0: smooth_damp returns a value past `t` there,
  // and it is cut back to `t`.
  if ((o <= t && out > t) || (o >= t && out < t)) out = t;
  return out;
}

}  // namespace

// `k` is the decay factor of the step, 1 at dt 0 and falling as dt grows. From 0 to 100 with v 0,
// smooth_time 0.05 and dt 0.016: omega 40, x 0.64, k about 0.544, so the result is about 10.8 and
// v about 1392.
float smooth_damp(float& v, float c, float t, float smooth_time, float dt) {
  const float omega = 2.0f / std::max(smooth_time, 0.0001f);
  const float x = omega * dt;
  const float k = 1.0f / (1.0f + x + 0.48f * x * x + 0.0083f * x * x * x);
  const float change = c - t;
  const float tmp = (v + omega * change) * dt;
  float out = t + (change + tmp) * k;
  if ((c < t && out > t) || (c >= t && out <= t)) {
    out = t;
    v = 0;
  } else {
    v = (v - omega * tmp) * k;
  }
  return out;
}

// A pull of 40 shows as 20 and one of -120 as -30, so each further pixel counts for less.
float rubber_band(float s) {
  const float a = std::fabs(s);
  return sign_of(s) *
         std::min(ScrollMomentum::kStretchMax * a / (ScrollMomentum::kStretchMax + a), a);
}

float clamp_0_max(float x, float m) {
  // A NaN `m` comes through this std::max unchanged, so clamp_checked still catches it.
  return clamp_checked(x, 0, std::max(m, 0.0f));
}

// A positive delta lowers the position: p 10, max 100, d 30 gives p 0 and returns 20.
float consume_delta(float& p, float max, float d) {
  const float before = p;
  p = clamp_0_max(p - d, max);
  return d - (before - p);
}

// ---- SpeedTracker ----

void SpeedTracker::add(float offset, uint64_t time) {
  // The newest sample is overwritten until it lies 5 ms after the one before it. Times 0, 3, 4 and
  // 6 ms leave 0, 4 and 6: 4 replaces 3, while 6 is far enough from 0 to be appended.
  if (len_ >= 2) {
    const uint64_t second_newest = at(len_ - 2).second;
    if (time > second_newest ? time - second_newest < kMergeUs : true) {
      buf_[(head_ + len_ - 1) % kCap] = {offset, time};
      return;
    }
  }
  // A full ring gives up its oldest sample by moving the head on.
  if (len_ == kCap) {
    head_ = (head_ + 1) % kCap;
    --len_;
  }
  buf_[(head_ + len_) % kCap] = {offset, time};
  ++len_;
}

float SpeedTracker::release_speed() const {
  if (len_ == 0) return 0;
  const auto [on, tn] = at(len_ - 1);
  const uint64_t from = tn > kReleaseWindowUs ? tn - kReleaseWindowUs : 0;
  // Measures from the oldest sample inside the window to the newest. Offsets 0, 30 and 90 at 0, 50
  // and 140 ms: the window opens at 40 ms, so the speed is 60 / 0.09 s, about 667.
  for (size_t i = 0; i < len_; ++i) {
    const auto [ok, tk] = at(i);
    if (tk < from) continue;
    if (tk >= tn) return 0;
    const double secs = static_cast<double>(tn - tk) / 1e6;
    return secs > 0 ? static_cast<float>((on - ok) / secs) : 0.0f;
  }
  return 0;
}

void SpeedTracker::debug_fmt(std::string& out) const {
  out += "SpeedTracker { samples: [";
  for (size_t i = 0; i < len_; ++i) {
    if (i) out += ", ";
    orblib::write_debug(out, at(i));
  }
  out += "] }";
}

void DragSmooth::debug_fmt(std::string& out) const {
  orblib::DebugStruct(out, "DragSmooth")
      .field("target", target)
      .field("v", v)
      .field("last_tick", last_tick)
      .field("active", active)
      .finish();
}

void WheelSmooth::debug_fmt(std::string& out) const {
  orblib::DebugStruct(out, "WheelSmooth")
      .field("target", target)
      .field("v", v)
      .field("last_time", last_time)
      .field("interval", interval)
      .field("last_tick", last_tick)
      .field("active", active)
      .finish();
}

void ScrollInertia::debug_fmt(std::string& out) const {
  orblib::DebugStruct(out, "ScrollInertia")
      .field("speed", speed)
      .field("last_tick", last_tick)
      .finish();
}

void ScrollMomentum::debug_fmt(std::string& out) const {
  orblib::DebugStruct(out, "ScrollMomentum")
      .field("overflow", overflow)
      .field("drag_tracker", drag_tracker)
      .field("inertia", inertia)
      .field("scroll_pos", scroll_pos)
      .field("stretch_input", stretch_input)
      .field("leftover", leftover)
      .field("dragging", dragging)
      .field("bouncing", bouncing)
      .field("stretch_v", stretch_v)
      .field("bounce_last_tick", bounce_last_tick)
      .field("wheel", wheel)
      .field("drag", drag)
      .finish();
}

// ---- ScrollMomentum ----

void ScrollMomentum::set_overflow(bool on) {
  // `drag_input` adds the stretch to its target in either mode, so an old stretch would shift the
  // offset after the switch.
  if (overflow != on) stretch_input = 0;
  overflow = on;
}

bool ScrollMomentum::step(float& offset, uint64_t now, float max) {
  if (!std::isfinite(offset) || std::isnan(max)) return false;
  max = std::max(max, 0.0f);
  if (bouncing) return step_bounce(offset, now, max);
  if (inertia.speed != 0) return step_inertia(offset, now, max);
  if (wheel.active) return step_wheel(offset, now, max);
  if (drag.active) return step_drag(offset, now, max);
  return false;
}

bool ScrollMomentum::step_bounce(float& o, uint64_t now, float max) {
  const float g = scroll_pos;
  auto finish = [&] {
    o = g;
    stretch_input = 0;
    bouncing = false;
    return false;
  };
  if (std::fabs(o - g) < 0.5f) return finish();
  const float dt = elapsed_s(now, bounce_last_tick, kBounceMaxDt);
  bounce_last_tick = now;
  // Velocity is updated before position. From o -20, g 0, v 0 and dt 0.016 it becomes 384, and the
  // offset moves to about -13.9.
  stretch_v += (-6.0f * stretch_v - 1200.0f * (o - g)) * dt;
  const float next = o + stretch_v * dt;
  // Reaching or crossing the rest position ends the bounce, so the lightly damped spring does not
  // swing to the other side.
  if ((next - g) * (o - g) <= 0) return finish();
  o = next;
  stretch_input = next < 0 ? next : (next > max ? next - max : 0.0f);
  return true;
}

bool ScrollMomentum::step_inertia(float& o, uint64_t now, float max) {
  const float u = inertia.speed;
  const uint64_t d = now > inertia.last_tick ? now - inertia.last_tick : 0;
  const float dt = static_cast<float>(static_cast<double>(d) / 1e6);
  inertia.last_tick = now;
  // Time after the standstill is cut off, otherwise the distance below would go on growing with no
  // speed left.
  const float dt2 = std::min(dt, std::fabs(u) / kFriction);
  const float u2 = sign_of(u) * std::max(std::fabs(u) - kFriction * dt2, 0.0f);
  inertia.speed = u2;
  // Mean speed times time, exact under constant friction: 600 over 0.02 s drops to 590 and moves
  // 11.9.
  const float next = o - (u + u2) / 2 * dt2;
  o = clamp_0_max(next, max);
  scroll_pos = o;
  // A clamp that changed the offset noticeably means an end was hit, which stops the fling.
  if (std::fabs(o - next) > 0.1f || u2 == 0) {
    inertia = {};
    return false;
  }
  return true;
}

bool ScrollMomentum::step_wheel(float& o, uint64_t now, float max) {
  const float dt = elapsed_s(now, wheel.last_tick, kSmoothMaxDt);
  wheel.last_tick = now;
  if (!(dt > 0)) return true;
  const uint64_t since = now > wheel.last_time ? now - wheel.last_time : 0;
  // With events 30 ms apart the wheel counts as ended after 60 ms of silence; the shorter
  // smoothing time then finishes the tail quickly.
  const bool ended = since > kWheelEndUs || (wheel.interval != 0 && since > 2 * wheel.interval);
  // The range may have shrunk since the target was set.
  const float t = clamp_checked(wheel.target, 0, max);
  const float next = damp_towards(wheel.v, o, t, ended ? 0.02f : 0.06f, dt);
  o = next;
  if (std::fabs(t - next) < kSnap) {
    o = t;
    wheel.v = 0;
    // While events may still follow, the motion stays active so that the next one builds on this
    // target.
    if (ended) {
      wheel.active = false;
      return false;
    }
  }
  return true;
}

bool ScrollMomentum::step_drag(float& o, uint64_t now, float max) {
  const float dt = elapsed_s(now, drag.last_tick, kSmoothMaxDt);
  drag.last_tick = now;
  if (!(dt > 0)) return true;
  const float t = clamp_checked(drag.target, -kStretchMax, max + kStretchMax);
  const float next = damp_towards(drag.v, o, t, 0.05f, dt);
  o = next;
  if (std::fabs(t - next) < kSnap) {
    drag.v = 0;
    o = t;
    // Under a held drag the motion stays active even when it has caught up.
    if (!dragging) {
      drag.active = false;
      return false;
    }
  }
  return true;
}

// `scroll_pos`, `overflow` and `bounce_last_tick` keep their values.
void ScrollMomentum::reset() {
  drag_tracker.clear();
  inertia = {};
  dragging = false;
  bouncing = false;
  stretch_v = 0;
  stretch_input = 0;
  leftover = 0;
  wheel = {};
  drag = {};
}

float ScrollMomentum::wheel_input(uint64_t now, float offset, float max, float d) {
  if (!std::isfinite(d) || !std::isfinite(offset) || std::isnan(max)) return d;
  inertia = {};
  dragging = false;
  bouncing = false;
  drag.active = false;
  float base = offset;
  uint64_t prev = 0;
  if (wheel.active) {
    // Builds on the target, not on the offset lagging behind it: target 50 with delta -30 aims at
    // 80.
    base = wheel.target;
    prev = wheel.last_time;
  } else {
    wheel.v = 0;
    wheel.interval = 0;
    wheel.last_time = 0;
    wheel.last_tick = now;
  }
  const float rest = consume_delta(base, max, d);
  wheel.target = base;
  if (prev != 0 && prev < now) {
    const uint64_t gap = now - prev;
    if (gap > WheelSmooth::kMaxIntervalUs) {
      wheel.interval = WheelSmooth::kMaxIntervalUs;
    } else if (wheel.interval == 0) {
      wheel.interval = gap;
    } else {
      // Gaps of 40 and then 20 ms give 30; a gap over the maximum replaces the mean outright.
      wheel.interval = (gap + wheel.interval) / 2;
    }
  }
  wheel.last_time = now;
  wheel.active = true;
  return rest;
}

void ScrollMomentum::start_inertia(uint64_t now, float speed) {
  // Too slow a speed still overwrites `inertia`, which ends an earlier fling.
  if (!std::isfinite(speed) || std::fabs(speed) < kMinFlingSpeed) speed = 0;
  inertia = {speed, now};
}

void ScrollMomentum::begin_drag(uint64_t now, float offset) {
  drag_tracker.clear();
  inertia = {};
  wheel = {};
  drag = {};
  dragging = true;
  bouncing = false;
  stretch_v = 0;
  stretch_input = 0;
  leftover = 0;
  // The upper end is not known here; `drag_input` clamps to it on the first move.
  scroll_pos = std::isfinite(offset) ? std::max(offset, 0.0f) : 0.0f;
  bounce_last_tick = now;
}

float ScrollMomentum::drag_input(uint64_t time, float m, float d) {
  if (!std::isfinite(d) || std::isnan(m)) return drag.target;
  wheel.active = false;
  m = std::max(m, 0.0f);
  float target = 0;
  if (m > 0) {
    scroll_pos = clamp_checked(scroll_pos, 0, m);
    if (!overflow) {
      leftover = consume_delta(scroll_pos, m, d);
    } else {
      const float s = stretch_input;
      const float p = scroll_pos;
      leftover = 0;
      if (s == 0) {
        // From p 10 a delta of 30 gives -20: position 0, stretch -20, shown as about -13.3.
        const float next = p - d;
        if (next < 0) {
          stretch_input = next;
          scroll_pos = 0;
        } else if (next > m) {
          stretch_input = next - m;
          scroll_pos = m;
        } else {
          scroll_pos = next;
        }
      } else if (s < 0) {
        const float up = std::max(-d, 0.0f), down = std::max(d, 0.0f);
        // Moving back unwinds the stretch before it scrolls: s -20 with d -50 uses 20 and scrolls
        // the other 30.
        const float used = std::min(-s, up);
        stretch_input = s + used - down;
        scroll_pos = std::min(p + (up - used), m);
      } else {
        const float down = std::max(d, 0.0f), up = std::max(-d, 0.0f);
        const float used = std::min(s, down);
        stretch_input = s - used + up;
        scroll_pos = std::max(p - (down - used), 0.0f);
      }
    }
    target = scroll_pos + rubber_band(stretch_input);
  } else {
    scroll_pos = 0;
    leftover = overflow ? 0 : d;
  }
  // Tracks the offset as shown, rubber band included, so a release starts at the speed that was
  // seen.
  drag_tracker.add(target, time);
  if (m > 0 && !drag.active) {
    // The first move starts the smoothing from rest and from its own time, so the first tick does
    // not cover the time before it.
    drag.v = 0;
    drag.last_tick = time;
  } else if (m == 0) {
    drag.last_tick = time;
  }
  drag.target = target;
  drag.active = true;
  return target;
}

void ScrollMomentum::release(uint64_t now, float m) {
  dragging = false;
  // Must be read before the samples are cleared.
  const float v = drag_tracker.release_speed();
  drag_tracker.clear();
  scroll_pos = clamp_0_max(scroll_pos, m);
  if (stretch_input != 0 && overflow) {
    bouncing = true;
    stretch_v = v;
    bounce_last_tick = now;
    drag.active = false;
    return;
  }
  // The fling continues the drag: the offset grew at v, and inertia lowers it for a
  // positive speed.
  start_inertia(now, -v);
  // A fling takes over from the drag smoothing; without one, the smoothing runs on to its target
  // and then ends itself.
  if (inertia.speed != 0) drag.active = false;
}

}  // namespace orbgui
