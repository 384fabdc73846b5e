// Ui events: what input and window notifications become on their way down the tree. An
// item is the event, its target node (counted: an item can outlive its node in a retry
// queue) and the UI time; handlers own the item they are given and answer a result code.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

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
}  // namespace ui_ev

// The event record: a kind and its payload. Kinds whose payload records belong to input
// not built here (touch, gesture, key, file drag, preedit, focus input) carry none yet.
struct UiEvent {
  using Payload = std::variant<std::monostate, bool, float, uint32_t, uint64_t, ui_ev::Point,
                               ui_ev::Scroll, ui_ev::Pinch, std::string, Rect>;
  uint8_t kind = 0;
  Payload payload;

  static UiEvent focus(bool gained) { return {UiEventKind::FOCUS, gained}; }
  static UiEvent pointer_move(float x, float y) {
    return {UiEventKind::POINTER_MOVE, ui_ev::Point{x, y}};
  }
  static UiEvent hover(bool left) { return {UiEventKind::HOVER, left}; }
  static UiEvent text(std::string s) { return {UiEventKind::TEXT, std::move(s)}; }
  static UiEvent key() { return {UiEventKind::KEY, std::monostate{}}; }
  static UiEvent view_resized(uint64_t time) { return {UiEventKind::VIEW_RESIZED, time}; }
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
