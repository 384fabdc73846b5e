/*
 * Converts a window's saved frame to and from JSON, keeps it as one entry of the UI preferences,
 * and works out where a window goes. Loading reads the preferences file, then parses the entry
 * from the outer record down to single integers; the first error at any level ends the parse and
 * is passed up. Storing goes the other way, from record to text to saved file. The placement rule
 * is pure arithmetic on its arguments and touches neither JSON nor the file.
 */
#include "orbgui/app_utils/window_rect_status.h"

#include <fmt/format.h>

#include <algorithm>

#include "orbgui/app_utils/app_prefs.h"
#include "orbgui/app_utils/json_record.h"

namespace orbgui {

namespace {

using json_record::fields;
using json_record::integer;
using json_record::json;

// The order of the names given to fields() fixes the indexes used below: 0 is x, 1 is y. Both are
// signed, so a position left of or above the origin parses.
orblib::Result<frame_record::PhysicalPosition> parse_pos(const json& v) {
  auto f = fields(v, "PhysicalPosition", {"x", "y"});
  if (!f) return std::unexpected(f.error());
  auto x = integer<int32_t>(*(*f)[0], "i32");
  if (!x) return std::unexpected(x.error());
  auto y = integer<int32_t>(*(*f)[1], "i32");
  if (!y) return std::unexpected(y.error());
  return frame_record::PhysicalPosition{*x, *y};
}

// Unsigned, unlike a position: a negative width or height is an error.
orblib::Result<PhysicalSize> parse_size(const json& v) {
  auto f = fields(v, "PhysicalSize", {"width", "height"});
  if (!f) return std::unexpected(f.error());
  auto w = integer<uint32_t>(*(*f)[0], "u32");
  if (!w) return std::unexpected(w.error());
  auto h = integer<uint32_t>(*(*f)[1], "u32");
  if (!h) return std::unexpected(h.error());
  return PhysicalSize{*w, *h};
}

orblib::Result<WindRect> parse_rect(const json& v) {
  auto f = fields(v, "WindRect", {"pos", "size"});
  if (!f) return std::unexpected(f.error());
  auto p = parse_pos(*(*f)[0]);
  if (!p) return std::unexpected(p.error());
  auto s = parse_size(*(*f)[1]);
  if (!s) return std::unexpected(s.error());
  return WindRect{*p, *s};
}

// Doubled braces are fmt's escape for literal ones. The values are all integers, so nothing needs
// JSON escaping.
std::string rect_json(const WindRect& r) {
  return fmt::format(R"({{"pos":{{"x":{},"y":{}}},"size":{{"width":{},"height":{}}}}})", r.pos.x,
                     r.pos.y, r.size.width, r.size.height);
}

}  // namespace

std::string to_json(const WindowRectStatus& s) {
  return fmt::format(R"({{"maximized":{},"inner":{},"outter":{}}})", s.maximized,
                     rect_json(s.inner), rect_json(s.outter));
}

orblib::Result<WindowRectStatus> parse_window_rect_status(std::string_view text) {
  auto parsed = json_record::parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  const json& j = *parsed;
  auto f = fields(j, "WindowRectStatus", {"maximized", "inner", "outter"});
  if (!f) return std::unexpected(f.error());
  // Checked first, so that get<bool>() at the end only meets a boolean.
  if (!(*f)[0]->is_boolean()) {
    return orblib::make_error("invalid type: {}, expected a boolean",
                              json_record::describe(*(*f)[0]));
  }
  auto inner = parse_rect(*(*f)[1]);
  if (!inner) return std::unexpected(inner.error());
  auto outer = parse_rect(*(*f)[2]);
  if (!outer) return std::unexpected(outer.error());
  return WindowRectStatus{(*f)[0]->get<bool>(), *inner, *outer};
}

orblib::Result<std::optional<WindowRectStatus>> load_window_rect_status(uint8_t key) {
  auto prefs = read_ui_prefs_file();
  if (!prefs) return std::unexpected(prefs.error());
  auto text = prefs->get(static_cast<UiPrefsKey>(key));
  // A missing entry is a success with an empty optional, which callers can tell from a failed read
  // or parse.
  if (!text) return std::optional<WindowRectStatus>();
  auto s = parse_window_rect_status(*text);
  if (!s) return std::unexpected(s.error());
  return std::optional<WindowRectStatus>(*s);
}

// A failed read returns before the save, so a file that could not be read is not written over.
orblib::Result<void> store_window_rect_status(uint8_t key, const WindowRectStatus& s) {
  auto prefs = read_ui_prefs_file();
  if (!prefs) return std::unexpected(prefs.error());
  prefs->set(static_cast<UiPrefsKey>(key), to_json(s));
  return prefs->save();
}

FramePlan plan_window_frame(const FrameRequest& r, const std::optional<DisplayBounds>& display) {
  FramePlan plan;
  if (r.maximized) {
    plan.kind = FramePlan::Kind::Maximize;
    return plan;
  }
  // Tested after maximized, so a maximized request with zero width still maximizes. The plan
  // returned here keeps its default kind, Nothing.
  if (r.outer_width == 0) return plan;
  plan.kind = FramePlan::Kind::Place;
  if (!display) {
    plan.inner_size = r.inner_size;
    plan.outer_pos = r.outer_pos;
    return plan;
  }
  // Within the display, not from the desktop's origin: a display at x = 1920 has its whole
  // width available, and a window past its right edge moves to its middle.
  auto axis = [](int64_t origin, uint32_t extent, uint32_t saved_len, int32_t saved_pos,
                 uint32_t& len, int32_t& pos) {
    len = std::min(saved_len, extent);
    int64_t p = std::max<int64_t>(origin, saved_pos);
    // With origin 1920, extent 1920 and length 800, a saved 3500 would end at 4300, past 3840, and
    // starts 1580 in, at least 960, so it becomes 2880. The sums are 64-bit and cannot wrap.
    if (p + len > origin + extent && p - origin >= extent / 2) p = origin + extent / 2;
    // The middle of a display with a very large origin can exceed int32_t, hence the clamp before
    // narrowing.
    pos = static_cast<int32_t>(std::clamp<int64_t>(p, INT32_MIN, INT32_MAX));
  };
  axis(display->x, display->width, r.inner_size.width, r.outer_pos.x, plan.inner_size.width,
       plan.outer_pos.x);
  axis(display->y, display->height, r.inner_size.height, r.outer_pos.y, plan.inner_size.height,
       plan.outer_pos.y);
  return plan;
}

}  // namespace orbgui
