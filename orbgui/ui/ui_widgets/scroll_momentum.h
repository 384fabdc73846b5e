// The motion model of one scroll axis: wheel smoothing, content-drag smoothing with a
// rubber-band stretch past the ends, fling inertia and the bounce back. A plain value the
// scroll box embeds; it is handed the offset, the time (UI clock, µs) and the range
// [0, max] and answers the new offset. Nothing here allocates: the drag's speed samples live
// in a fixed ring.
//
//   ScrollMomentum m;
//   float rest = m.wheel_input(now, offset, max, dy);   // what did not fit
//   while (m.step(offset, now += 16'000, max)) { ... }  // one call per animation tick
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace orbgui {

// One critically damped step from `current` towards `target` over `dt` seconds; never
// passes the target (it lands on it and the velocity stops).
float smooth_damp(float& velocity, float current, float target, float smooth_time, float dt);
// How a pull past an end shows: at most 40 px however far the pointer went.
float rubber_band(float s);
// Moves `pos` by −delta inside [0, max]; the part of delta that did not fit.
float consume_delta(float& pos, float max, float delta);
// x into [0, max(m, 0)]; a bound that is not a number ends the program.
float clamp_0_max(float x, float m);

// Recent drag offsets for the release speed: at most 20, samples closer than 5 ms merged.
class SpeedTracker {
 public:
  static constexpr size_t kCap = 20;
  static constexpr uint64_t kMergeUs = 5'000;
  void add(float offset, uint64_t time);
  void clear() { len_ = 0; }
  size_t len() const { return len_; }
  // i = 0 is the oldest.
  std::pair<float, uint64_t> at(size_t i) const { return buf_[(head_ + i) % kCap]; }
  // Offset units per second over the newest 100 ms; 0 without two distinct times.
  float release_speed() const;
  void debug_fmt(std::string& out) const;

 private:
  std::array<std::pair<float, uint64_t>, kCap> buf_{};
  size_t head_ = 0;
  size_t len_ = 0;
};

struct DragSmooth {
  float target = 0;
  float v = 0;
  uint64_t last_tick = 0;
  bool active = false;
  void debug_fmt(std::string& out) const;
};

struct WheelSmooth {
  static constexpr uint64_t kMaxIntervalUs = 120'000;
  float target = 0;
  float v = 0;
  uint64_t last_time = 0;  // of the last wheel event, 0 for none
  uint64_t interval = 0;   // running mean between events
  uint64_t last_tick = 0;
  bool active = false;
  void debug_fmt(std::string& out) const;
};

// Positive speed moves the offset towards 0 (the touch-pad fling's convention).
struct ScrollInertia {
  float speed = 0;
  uint64_t last_tick = 0;
  void debug_fmt(std::string& out) const;
};

class ScrollMomentum {
 public:
  static constexpr float kMinFlingSpeed = 250;  // px/s
  static constexpr float kFriction = 500;       // px/s²
  static constexpr float kStretchMax = 40;

  bool is_active() const { return bouncing || inertia.speed != 0 || wheel.active || drag.active; }
  // One tick of the active motion (bounce, then inertia, wheel, drag); whether anything
  // still moves. A non-finite offset or range moves nothing.
  bool step(float& offset, uint64_t now, float max);
  void reset();
  // The part of `delta` that did not fit; a non-finite delta is handed back untouched.
  float wheel_input(uint64_t now, float offset, float max, float delta);
  void start_inertia(uint64_t now, float speed);
  void begin_drag(uint64_t now, float offset);
  // The new drag target; a non-finite delta changes nothing.
  float drag_input(uint64_t time, float max, float delta);
  void release(uint64_t now, float max);
  // Sets `overflow`, clearing the stretch when it changes.
  void set_overflow(bool on);

  void debug_fmt(std::string& out) const;

  bool overflow = false;
  SpeedTracker drag_tracker;
  ScrollInertia inertia;
  float scroll_pos = 0;
  float stretch_input = 0;
  float leftover = 0;
  bool dragging = false;
  bool bouncing = false;
  float stretch_v = 0;
  uint64_t bounce_last_tick = 0;
  WheelSmooth wheel;
  DragSmooth drag;

 private:
  bool step_bounce(float& o, uint64_t now, float max);
  bool step_inertia(float& o, uint64_t now, float max);
  bool step_wheel(float& o, uint64_t now, float max);
  bool step_drag(float& o, uint64_t now, float max);
};

}  // namespace orbgui
