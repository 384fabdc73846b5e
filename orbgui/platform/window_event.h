// The window events of the window shell: one record per event aimed at a native window,
// reported through the main loop as the WindowEvent shell event. Positions and sizes are
// physical pixels. Every kind the application dispatches is listed, in the shell's order;
// the X11 shell never produces redraw requests, rotation, double tap, pan, touchpad
// pressure or axis motion, and adds Exposed (the last Expose of a series).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace orbgui {

// The id the shell gives a native window (the X window id).
using NativeWindowId = uint64_t;
// An input device (the XInput 2 source device id).
using DeviceId = uint32_t;

enum class WindowEventKind : uint8_t {
  ActivationTokenDone,
  Resized,               // PhysicalSize: the inner size
  Moved,                 // PhysicalPosition: the inner position on the root
  CloseRequested,        // the window manager asked to close
  Destroyed,             // the window is gone
  DroppedFile,           // FileEvent, one per path
  HoveredFile,           // FileEvent, one per path
  HoveredFileCancelled,  // the drag left or was refused
  Focused,               // bool: has the input focus
  KeyboardInput,         // KeyEvent
  ModifiersChanged,      // Modifiers
  Ime,                   // ImeEvent: from the input method (XIM), when one answers
  CursorMoved,           // CursorEvent
  CursorEntered,         // CursorEvent
  CursorLeft,            // CursorEvent
  MouseWheel,            // WheelEvent
  MouseInput,            // ButtonEvent
  PinchGesture,          // PinchEvent
  PanGesture,
  DoubleTapGesture,
  RotationGesture,
  TouchpadPressure,
  AxisMotion,
  Touch,               // TouchEvent
  ScaleFactorChanged,  // double: the new scale factor
  ThemeChanged,        // Theme
  Occluded,            // bool: unmapped, iconic or fully obscured
  RedrawRequested,
  Exposed,  // the last Expose of a series: the window's content must be drawn again
};

struct PhysicalPosition {
  double x = 0;
  double y = 0;
  friend bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};

struct PhysicalSize {
  uint32_t width = 0;
  uint32_t height = 0;
  friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};

enum class ElementState : uint8_t { Pressed = 0, Released = 1 };

// Modifier state bits the application layer and the shortcut tables rely on.
namespace modifier_bits {
inline constexpr uint32_t kShift = 0x4;
inline constexpr uint32_t kControl = 0x20;
inline constexpr uint32_t kAlt = 0x100;
inline constexpr uint32_t kSuper = 0x800;
}  // namespace modifier_bits

// Which side's modifier keys are down.
namespace modifier_sides {
inline constexpr uint8_t kLeftShift = 0x01;
inline constexpr uint8_t kRightShift = 0x02;
inline constexpr uint8_t kLeftControl = 0x04;
inline constexpr uint8_t kRightControl = 0x08;
inline constexpr uint8_t kLeftAlt = 0x10;
inline constexpr uint8_t kRightAlt = 0x20;
inline constexpr uint8_t kLeftSuper = 0x40;
inline constexpr uint8_t kRightSuper = 0x80;
}  // namespace modifier_sides

struct Modifiers {
  uint32_t state = 0;  // modifier_bits
  uint8_t sides = 0;   // modifier_sides
  friend bool operator==(const Modifiers&, const Modifiers&) = default;
};

// A physical key: a code of key_code.h, or Unidentified with the native keycode.
struct PhysicalKey {
  bool identified = false;
  uint8_t code = 0;          // when identified
  uint32_t native_code = 0;  // the X keycode
  friend bool operator==(const PhysicalKey&, const PhysicalKey&) = default;
};

struct KeyEvent {
  PhysicalKey physical_key;
  uint32_t keysym = 0;  // the keysym the layout gives the key in the current state
  std::string text;     // UTF-8 the key produces, empty for none
  ElementState state = ElementState::Pressed;
  bool repeat = false;  // an auto-repeated press
};

struct CursorEvent {
  DeviceId device_id = 0;
  PhysicalPosition position;  // within the window (entered, moved)
};

enum class TouchPhase : uint8_t { Started = 0, Moved = 1, Ended = 2, Cancelled = 3 };

// A wheel delta: lines (core wheel buttons) or pixels (smooth scrolling). Positive y
// scrolls up, positive x scrolls left.
struct WheelEvent {
  DeviceId device_id = 0;
  bool pixels = false;
  double dx = 0;
  double dy = 0;
  TouchPhase phase = TouchPhase::Moved;
};

enum class MouseButtonKind : uint16_t {
  Left = 0,
  Right = 1,
  Middle = 2,
  Back = 3,
  Forward = 4,
  Other = 5
};

struct MouseButton {
  MouseButtonKind kind = MouseButtonKind::Left;
  uint16_t other = 0;  // the X button number for Other
  friend bool operator==(const MouseButton&, const MouseButton&) = default;
};

struct ButtonEvent {
  DeviceId device_id = 0;
  ElementState state = ElementState::Pressed;
  MouseButton button;
};

struct PinchEvent {
  DeviceId device_id = 0;
  double delta = 0;  // scale change since the last event (0 at the start)
  TouchPhase phase = TouchPhase::Moved;
};

struct TouchEvent {
  DeviceId device_id = 0;
  TouchPhase phase = TouchPhase::Started;
  PhysicalPosition location;  // within the window
  uint64_t id = 0;            // the touch sequence
};

struct FileEvent {
  std::string path;
  PhysicalPosition position;  // within the window, from the drag's last position
};

enum class Theme : uint8_t { Light = 0, Dark = 1 };

enum class ImeEventKind : uint8_t {
  Enabled,   // an input context exists for the window
  Preedit,   // the composition changed: text and caret
  Commit,    // text to insert
  Disabled,  // the context is gone (destroyed, or the input method vanished)
};

// One input-method event. `text` is valid UTF-8; `cursor_range` holds byte offsets into a
// preedit's text on character boundaries, begin <= end <= text.size(), none when hidden.
struct ImeEvent {
  ImeEventKind kind = ImeEventKind::Enabled;
  std::string text;
  std::optional<std::pair<size_t, size_t>> cursor_range;
};

using WindowEventPayload =
    std::variant<std::monostate, PhysicalSize, PhysicalPosition, FileEvent, bool, KeyEvent,
                 Modifiers, CursorEvent, WheelEvent, ButtonEvent, PinchEvent, TouchEvent, double,
                 Theme, ImeEvent>;

struct WindowEvent {
  NativeWindowId window = 0;
  WindowEventKind kind = WindowEventKind::RedrawRequested;
  WindowEventPayload payload;
};

std::string_view window_event_name(WindowEventKind kind);
// One line for logs and demos: the kind and its fields, e.g. `Resized 640x480`.
std::string format_window_event(const WindowEvent& ev);

}  // namespace orbgui
