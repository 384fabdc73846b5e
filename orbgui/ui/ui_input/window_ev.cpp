/*
 * Builds the log text for a queued input event, used when process_queue gives an item up. The
 * queue entry's debug_fmt wraps the event's own, which starts with the name from
 * window_ev_kind_name and adds fields chosen by kind. Both debug_fmt methods append to the
 * caller's string, so the pieces nest and text already in it is kept.
 */
#include "orbgui/ui/ui_input/window_ev.h"

#include <fmt/format.h>

namespace orbgui {

// Takes a plain uint8_t because the kind field is one, so values outside the enum, such as 0 or
// 17, can arrive and come back as Unknown.
std::string_view window_ev_kind_name(uint8_t kind) {
  switch (kind) {
    case WindowEv::CursorMoved:
      return "CursorMoved";
    case WindowEv::CursorLeft:
      return "CursorLeft";
    case WindowEv::MouseWheel:
      return "MouseWheel";
    case WindowEv::TouchWheelForWg:
      return "TouchWheelForWg";
    case WindowEv::TouchWheelEnd:
      return "TouchWheelEnd";
    case WindowEv::TouchWheelEndForWg:
      return "TouchWheelEndForWg";
    case WindowEv::MouseInput:
      return "MouseInput";
    case WindowEv::Gesture:
      return "Gesture";
    case WindowEv::RawTouchForWg:
      return "RawTouchForWg";
    case WindowEv::PinchTouchForWg:
      return "PinchTouchForWg";
    case WindowEv::PinchGesture:
      return "PinchGesture";
    case WindowEv::FileHover:
      return "FileHover";
    case WindowEv::FileDrop:
      return "FileDrop";
    case WindowEv::FileHoverCancelled:
      return "FileHoverCancelled";
    default:
      return "Unknown";
  }
}

void WindowEv::debug_fmt(std::string& out) const {
  out += window_ev_kind_name(kind);
  switch (kind) {
    case CursorMoved:
      // Doubled braces are fmt's escape for a literal brace: device 2 at (10, 20) gives
      // "CursorMoved { device_id: 2, position: (10, 20) }".
      fmt::format_to(std::back_inserter(out), " {{ device_id: {}, position: ({}, {}) }}", device_id,
                     x, y);
      break;
    case MouseWheel:
    case TouchWheelForWg:
      fmt::format_to(std::back_inserter(out), " {{ delta: {}({}, {}), phase: {} }}",
                     pixels ? "PixelDelta" : "LineDelta", dx, dy, phase);
      break;
    case MouseInput:
      // fmt does not format scoped enums by itself, so the state is turned into text and the
      // button kind into its number.
      fmt::format_to(std::back_inserter(out), " {{ device_id: {}, state: {}, button: {}/{} }}",
                     device_id, state == ElementState::Pressed ? "Pressed" : "Released",
                     static_cast<uint16_t>(button.kind), button.other);
      break;
    case Gesture:
      fmt::format_to(std::back_inserter(out), " {{ kind: {}, source: {}, pos: ({}, {}) }}",
                     gesture.kind, gesture.source, gesture.x, gesture.y);
      break;
    case FileHover:
    case FileDrop:
      // Paths are data: shown escaped by the formatter, never interpreted.
      fmt::format_to(std::back_inserter(out), " {{ path: {:?} }}", path);
      break;
    // Kinds with no case above, such as CursorLeft or PinchGesture, are shown by name alone.
    default:
      break;
  }
}

void WindowEvItem::debug_fmt(std::string& out) const {
  out += "WindowEvItem { ev: ";
  ev.debug_fmt(out);
  fmt::format_to(std::back_inserter(out), ", timestamp: {}, try_count: {} }}", timestamp,
                 try_count);
}

}  // namespace orbgui
