// The saved frame of an application window: a compact JSON record inside one entry of the UI
// preference set (the window's frame key; the main window uses 2), and the placement rule
// that brings a saved frame back onto the display that shows the window.
//
//   {"maximized":false,"inner":{"pos":{"x":10,"y":40},"size":{"width":800,"height":600}},
//    "outter":{"pos":{"x":10,"y":12},"size":{"width":800,"height":628}}}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orbgui/platform/window_event.h"
#include "orblib/common/error.h"

namespace orbgui {

namespace frame_record {
// Physical pixels, origin at the top left of the main screen.
struct PhysicalPosition {
  int32_t x = 0;
  int32_t y = 0;
  friend bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};
using PhysicalSize = orbgui::PhysicalSize;
}  // namespace frame_record

struct WindRect {
  frame_record::PhysicalPosition pos;
  frame_record::PhysicalSize size;
  friend bool operator==(const WindRect&, const WindRect&) = default;
};

struct WindowRectStatus {
  bool maximized = false;
  WindRect inner;
  WindRect outter;  // the whole window with its frame; the stored key is spelled so
  friend bool operator==(const WindowRectStatus&, const WindowRectStatus&) = default;
};

// The compact text, fields in declaration order.
std::string to_json(const WindowRectStatus& s);
// The object form (any key order, other keys skipped) or the array form of each record;
// a missing field, a wrong length, a number outside its field or any JSON error is refused.
orblib::Result<WindowRectStatus> parse_window_rect_status(std::string_view text);

// The saved record of `key` in the UI preferences: none when absent or empty; the errors
// of reading the file and of parsing.
orblib::Result<std::optional<WindowRectStatus>> load_window_rect_status(uint8_t key);
// Stores the record under `key` (a read of the file, a set, a save).
orblib::Result<void> store_window_rect_status(uint8_t key, const WindowRectStatus& s);

// What applying a saved frame asks of the window.
struct FrameRequest {
  PhysicalSize inner_size;
  frame_record::PhysicalPosition outer_pos;
  uint32_t outer_width = 0;  // 0: a record without a frame, nothing is applied
  bool maximized = false;
};
// The display that shows the window: its origin and size in physical pixels.
struct DisplayBounds {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};
// The placement: maximize; nothing; or an inner size and an outer position.
struct FramePlan {
  enum class Kind : uint8_t { Maximize, Nothing, Place } kind = Kind::Nothing;
  PhysicalSize inner_size;
  frame_record::PhysicalPosition outer_pos;
  friend bool operator==(const FramePlan&, const FramePlan&) = default;
};
// The size is cut to the display; the position is kept within it: at least the origin,
// and when the window would pass the right (bottom) edge from the display's second half, the
// middle of the display. Without a display the saved frame is used as it is.
FramePlan plan_window_frame(const FrameRequest& r, const std::optional<DisplayBounds>& display);

}  // namespace orbgui
