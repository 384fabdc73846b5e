// Ui events: what input and window notifications become on their way down the tree. An
// item is the event, its target node (counted: an item can outlive its node in a retry
// queue) and the UI time; handlers own the item they are given and answer a result code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "orbgui/platform/window_event.h"
#include "orbgui/ui/ui_geometry/common.h"
#include "orbgui/ui/ui_node/ui_node_ptr.h"

namespace orbgui {

struct UiEventKind {
  static constexpr uint8_t TOUCH_BEGIN = 0;
  static constexpr uint8_t TOUCH_MOVE = 1;
  static constexpr uint8_t TOUCH_END = 2;
  static constexpr uint8_t POINTER_MOVE = 3;
  static constexpr uint8_t SCROLL = 4;
  static constexpr uint8_t SCROLL_END = 5;
  static constexpr uint8_t PINCH_GESTURE = 6;
  static constexpr uint8_t PINCH_TOUCH = 7;
  static constexpr uint8_t FILE_HOVER = 8;
  static constexpr uint8_t FILE_DROP = 9;
  static constexpr uint8_t FILE_HOVER_CANCELLED = 10;
  static constexpr uint8_t HOVER = 11;
  static constexpr uint8_t GESTURE = 12;
  static constexpr uint8_t RESERVED_13 = 13;
  static constexpr uint8_t KEY = 14;
  static constexpr uint8_t FOCUS = 15;
  static constexpr uint8_t FOCUS_DETACHED = 16;
  static constexpr uint8_t TEXT = 17;
  static constexpr uint8_t PREEDIT = 18;
  static constexpr uint8_t FOCUS_INPUT = 19;
  static constexpr uint8_t BUBBLED = 20;
  static constexpr uint8_t VIEW_RESIZED = 21;
  static constexpr uint8_t WINDOW_STATE = 22;
  static constexpr uint8_t MAXIMIZED = 23;
  static constexpr uint8_t SAFE_AREA = 24;
  static constexpr uint8_t COUNT = 25;
};

// The `WidgetEventFlags` bit a node needs to receive the kind.
uint16_t ui_event_interest(uint8_t kind);
// Whether a targeted delivery goes on to the ancestors when the item comes back.
bool ui_event_bubbles(uint8_t kind);

namespace ui_ev {
struct Point {
  float x = 0, y = 0;
};
struct Scroll {
  float dx = 0, dy = 0;
};
struct Pinch {
  double delta = 0;
  uint8_t phase = 0;
};
// A key as the shell reported it, with the modifiers of its press.
struct Key {
  PhysicalKey physical_key;
  uint32_t keysym = 0;
  std::string text;
  ElementState state = ElementState::Pressed;
  bool repeat = false;
  uint32_t modifiers = 0;  // modifier_bits
  uint8_t sides = 0;       // modifier_sides
};
// The input method's composition: byte offsets of the caret range into `text`.
struct Preedit {
  std::string text;
  std::optional<std::pair<size_t, size_t>> cursor_range;
};
// A raw touch (kinds 0 to 2 by phase), view units.
struct Touch {
  uint64_t id = 0;
  uint8_t phase = 0;
  float x = 0, y = 0;
};
// A pinch of touches: the scale since its start and the centroid; phase 1 moved, 2 ended,
// 3 cancelled.
struct PinchTouch {
  float scale = 1;
  float cx = 0, cy = 0;
  uint8_t phase = 1;
};
// A file drop: every path of the drag and where it was dropped.
struct FileDrop {
  std::vector<std::string> paths;
  float x = 0, y = 0;
};
// A file dragged over a node.
struct FileHover {
  std::string path;
  float x = 0, y = 0;
};
struct MotionSample {
  float x = 0, y = 0;
  uint64_t time = 0;  // µs
  friend bool operator==(const MotionSample&, const MotionSample&) = default;
};
}  // namespace ui_ev

// A value sent up the tree for whichever ancestor knows its type (ui event 20, the node
// messages): receivers ask for their type and hand anything else on.
struct UiNodeMessage {
  const void* type = nullptr;
  std::shared_ptr<void> value;

  template <class T>
  static const void* type_of() {
    static const char tag = 0;
    return &tag;
  }
  template <class T>
  static UiNodeMessage of(std::shared_ptr<T> v) {
    return {type_of<T>(), std::move(v)};
  }
  // Null when the value is of another type.
  template <class T>
  T* get() const {
    return type == type_of<T>() ? static_cast<T*>(value.get()) : nullptr;
  }
  void debug_fmt(std::string& out) const { out += "UiNodeMessage"; }
};

// A recognised gesture: its kind and the fields that kind uses. Positions are view units.
struct GestureEvent {
  enum Kind : uint16_t {
    Button = 0,
    Click = 1,
    DragStart = 2,
    DragMove = 3,
    DragEnd = 4,
    Tap = 5,
    DoubleTap = 7,
    LongPress = 8,
    LongPressEnd = 9,
  };
  static constexpr uint8_t kMouse = 0;
  static constexpr uint8_t kTouch = 2;

  uint16_t kind = Button;
  uint8_t source = kMouse;
  float x = 0, y = 0;
  // Button: pressed 0 / released 1, the button kind and the other-button code.
  uint8_t state = 0;
  uint16_t button = 0;
  uint16_t other = 0;
  uint16_t count = 0;                        // Click: earlier quick taps of the sequence
  std::vector<ui_ev::MotionSample> samples;  // DragStart, DragMove
  float press_x = 0, press_y = 0;            // LongPressEnd

  static GestureEvent at(uint16_t kind, uint8_t source, float x, float y) {
    GestureEvent g;
    g.kind = kind;
    g.source = source;
    g.x = x;
    g.y = y;
    return g;
  }
};

// The event record: a kind and its payload.
struct UiEvent {
  using Payload = std::variant<std::monostate, bool, float, uint32_t, uint64_t, ui_ev::Point,
                               ui_ev::Scroll, ui_ev::Pinch, std::string, Rect, ui_ev::Key,
                               ui_ev::Preedit, ui_ev::Touch, ui_ev::PinchTouch, ui_ev::FileDrop,
                               ui_ev::FileHover, GestureEvent, UiNodeMessage>;
  uint8_t kind = 0;
  Payload payload;

  static UiEvent focus(bool gained) { return {UiEventKind::FOCUS, gained}; }
  static UiEvent pointer_move(float x, float y) {
    return {UiEventKind::POINTER_MOVE, ui_ev::Point{x, y}};
  }
  static UiEvent hover(bool left) { return {UiEventKind::HOVER, left}; }
  static UiEvent text(std::string s) { return {UiEventKind::TEXT, std::move(s)}; }
  static UiEvent key() { return {UiEventKind::KEY, std::monostate{}}; }
  static UiEvent key(ui_ev::Key k) { return {UiEventKind::KEY, std::move(k)}; }
  static UiEvent preedit(std::string text, std::optional<std::pair<size_t, size_t>> range) {
    return {UiEventKind::PREEDIT, ui_ev::Preedit{std::move(text), range}};
  }
  static UiEvent gesture(GestureEvent g) { return {UiEventKind::GESTURE, std::move(g)}; }
  static UiEvent view_resized(uint64_t time) { return {UiEventKind::VIEW_RESIZED, time}; }
};

// What `UiNode::post_command` sends up the tree as ui event 20.
struct UiCommand {
  UiEvent message;
};

// Input aimed at the focus path (`InputToFocus`): ui event 19's payload.
struct FocusInput {
  UiEvent::Payload payload;
};

struct UiEventItem {
  UiEvent ev;
  UiNodePtr target;  // set at first delivery; may be empty
  uint64_t time = 0;

  std::unique_ptr<UiEventItem> clone() const { return std::make_unique<UiEventItem>(*this); }
};
using UiEventItemBox = std::unique_ptr<UiEventItem>;

inline UiEventItemBox box_event_item(UiEvent ev, UiNodePtr target, uint64_t time) {
  return std::make_unique<UiEventItem>(UiEventItem{std::move(ev), std::move(target), time});
}

// A handler's answer: 0 handed back, 1 to 4 consumed, 5 replaced, 6 passed through.
struct UiEventResult {
  static constexpr uint8_t NOT_CONSUMED = 0;
  static constexpr uint8_t STOP = 1;
  static constexpr uint8_t REPLACED = 5;
  static constexpr uint8_t PASS_THROUGH = 6;
  uint8_t code = 0;
  UiEventItemBox item;  // for 0, 5, 6

  bool consumed() const { return code >= 1 && code <= 4; }
};

}  // namespace orbgui
