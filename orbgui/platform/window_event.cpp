#include "orbgui/platform/window_event.h"

#include <fmt/format.h>

#include "orbgui/platform/key_code.h"

namespace orbgui {
namespace {

constexpr std::string_view kPhaseNames[] = {"started", "moved", "ended", "cancelled"};
constexpr std::string_view kButtonNames[] = {"left", "right", "middle", "back", "forward"};

std::string_view phase_name(TouchPhase p) {
  return kPhaseNames[static_cast<uint8_t>(p)];
}

std::string_view state_name(ElementState s) {
  return s == ElementState::Pressed ? "pressed" : "released";
}

std::string payload_text(const WindowEventPayload& p) {
  struct Visitor {
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(const PhysicalSize& s) const {
      return fmt::format("{}x{}", s.width, s.height);
    }
    std::string operator()(const PhysicalPosition& q) const {
      return fmt::format("{},{}", q.x, q.y);
    }
    std::string operator()(const FileEvent& f) const {
      return fmt::format("{:?} at {},{}", f.path, f.position.x, f.position.y);
    }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(const KeyEvent& k) const {
      std::string key = k.physical_key.identified
                            ? std::string(key_code_str(k.physical_key.code))
                            : fmt::format("Unidentified({})", k.physical_key.native_code);
      return fmt::format("{} {} text={:?}{}", key, state_name(k.state), k.text,
                         k.repeat ? " repeat" : "");
    }
    std::string operator()(const Modifiers& m) const {
      return fmt::format("state={:#x} sides={:#x}", m.state, m.sides);
    }
    std::string operator()(const CursorEvent& c) const {
      return fmt::format("{},{}", c.position.x, c.position.y);
    }
    std::string operator()(const WheelEvent& w) const {
      return fmt::format("{} {},{} {}", w.pixels ? "pixels" : "lines", w.dx, w.dy,
                         phase_name(w.phase));
    }
    std::string operator()(const ButtonEvent& b) const {
      const auto kind = static_cast<uint16_t>(b.button.kind);
      std::string name =
          kind < 5 ? std::string(kButtonNames[kind]) : fmt::format("other({})", b.button.other);
      return fmt::format("{} {}", name, state_name(b.state));
    }
    std::string operator()(const PinchEvent& e) const {
      return fmt::format("{} {}", e.delta, phase_name(e.phase));
    }
    std::string operator()(const TouchEvent& t) const {
      return fmt::format("#{} {} {},{}", t.id, phase_name(t.phase), t.location.x, t.location.y);
    }
    std::string operator()(double d) const { return fmt::format("{}", d); }
    std::string operator()(Theme t) const { return t == Theme::Dark ? "dark" : "light"; }
    std::string operator()(const ImeEvent& e) const {
      constexpr std::string_view kNames[] = {"enabled", "preedit", "commit", "disabled"};
      std::string out(kNames[static_cast<uint8_t>(e.kind)]);
      if (e.kind == ImeEventKind::Preedit || e.kind == ImeEventKind::Commit) {
        out += fmt::format(" {:?}", e.text);
      }
      if (e.cursor_range) {
        out += fmt::format(" [{},{})", e.cursor_range->first, e.cursor_range->second);
      }
      return out;
    }
  };
  return std::visit(Visitor{}, p);
}

}  // namespace

std::string_view window_event_name(WindowEventKind kind) {
  switch (kind) {
    case WindowEventKind::ActivationTokenDone:
      return "ActivationTokenDone";
    case WindowEventKind::Resized:
      return "Resized";
    case WindowEventKind::Moved:
      return "Moved";
    case WindowEventKind::CloseRequested:
      return "CloseRequested";
    case WindowEventKind::Destroyed:
      return "Destroyed";
    case WindowEventKind::DroppedFile:
      return "DroppedFile";
    case WindowEventKind::HoveredFile:
      return "HoveredFile";
    case WindowEventKind::HoveredFileCancelled:
      return "HoveredFileCancelled";
    case WindowEventKind::Focused:
      return "Focused";
    case WindowEventKind::KeyboardInput:
      return "KeyboardInput";
    case WindowEventKind::ModifiersChanged:
      return "ModifiersChanged";
    case WindowEventKind::Ime:
      return "Ime";
    case WindowEventKind::CursorMoved:
      return "CursorMoved";
    case WindowEventKind::CursorEntered:
      return "CursorEntered";
    case WindowEventKind::CursorLeft:
      return "CursorLeft";
    case WindowEventKind::MouseWheel:
      return "MouseWheel";
    case WindowEventKind::MouseInput:
      return "MouseInput";
    case WindowEventKind::PinchGesture:
      return "PinchGesture";
    case WindowEventKind::PanGesture:
      return "PanGesture";
    case WindowEventKind::DoubleTapGesture:
      return "DoubleTapGesture";
    case WindowEventKind::RotationGesture:
      return "RotationGesture";
    case WindowEventKind::TouchpadPressure:
      return "TouchpadPressure";
    case WindowEventKind::AxisMotion:
      return "AxisMotion";
    case WindowEventKind::Touch:
      return "Touch";
    case WindowEventKind::ScaleFactorChanged:
      return "ScaleFactorChanged";
    case WindowEventKind::ThemeChanged:
      return "ThemeChanged";
    case WindowEventKind::Occluded:
      return "Occluded";
    case WindowEventKind::RedrawRequested:
      return "RedrawRequested";
    case WindowEventKind::Exposed:
      return "Exposed";
  }
  return "?";
}

std::string format_window_event(const WindowEvent& ev) {
  std::string fields = payload_text(ev.payload);
  if (fields.empty()) return std::string(window_event_name(ev.kind));
  return fmt::format("{} {}", window_event_name(ev.kind), fields);
}

}  // namespace orbgui
