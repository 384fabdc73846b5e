// A window's queued pointer-like input: what the shell's cursor, wheel, button, pinch and
// file events and the gesture recognizer put into the window's queue, and the queue entry
// with its time and retry count.
#pragma once

#include <cstdint>
#include <string>

#include "orbgui/platform/window_event.h"
#include "orbgui/ui/ui_event/ui_event.h"
#include "orbgui/ui/ui_node/ui_node_ptr.h"

namespace orbgui {

struct WindowEv {
  enum Kind : uint8_t {
    CursorMoved = 3,
    CursorLeft = 4,
    MouseWheel = 5,
    TouchWheelForWg = 6,
    TouchWheelEnd = 7,
    TouchWheelEndForWg = 8,
    MouseInput = 9,
    Gesture = 10,
    RawTouchForWg = 11,
    PinchTouchForWg = 12,
    PinchGesture = 13,
    FileHover = 14,
    FileDrop = 15,
    FileHoverCancelled = 16,
  };

  uint8_t kind = CursorMoved;
  DeviceId device_id = 0;
  double x = 0, y = 0;  // CursorMoved: physical pixels in the window
  // Wheels: lines or pixels (MouseWheel), view units scaled already (TouchWheelForWg).
  float dx = 0, dy = 0;
  bool pixels = false;
  uint8_t phase = 0;
  UiNodePtr wg;     // the node a touch-derived event is aimed at
  float speed = 0;  // TouchWheelEnd(ForWg): the fling speed
  ElementState state = ElementState::Pressed;
  MouseButton button;
  GestureEvent gesture;
  ui_ev::Touch touch;
  ui_ev::PinchTouch pinch;
  double delta = 0;  // PinchGesture
  std::string path;  // file drags

  static WindowEv of(uint8_t kind) {
    WindowEv e;
    e.kind = kind;
    return e;
  }
  void debug_fmt(std::string& out) const;
};

struct WindowEvItem {
  WindowEv ev;
  uint64_t timestamp = 0;  // UI time when queued
  uint32_t try_count = 0;
  void debug_fmt(std::string& out) const;
};

std::string_view window_ev_kind_name(uint8_t kind);

}  // namespace orbgui
