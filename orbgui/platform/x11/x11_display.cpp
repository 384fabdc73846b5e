// The display queries of the shell: RandR CRTCs in use, their refresh rates, stable ids and
// work areas.
#include <fmt/format.h>
#include <xcb/randr.h>

#include <algorithm>
#include <cstdlib>

#include "orbgui/platform/x11/x11_props.h"
#include "orbgui/platform/x11/x11_shell.h"
#include "orblib/macros/logger.h"

namespace orbgui::x11 {
namespace {

constexpr std::string_view kLogTarget = "orbgui::platform::x11::display";
// In bytes; the property request counts in 32-bit units, hence the division by 4 where it is used.
constexpr uint32_t kMaxEdidBytes = 32768;

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;
template <class T>
Reply<T> own(T* p) {
  return Reply<T>(p, &std::free);
}

// 64-bit FNV-1a. Its result is part of the display id, so changing the constants or the order of
// the two steps changes every "edid-" id.
uint64_t fnv1a(const uint8_t* p, size_t n) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 0x100000001b3ULL;
  }
  return h;
}

// 64-bit fields let a 32-bit position and a 32-bit size be added without overflow.
struct Rect {
  int64_t x, y, w, h;
};

int64_t overlap(const Rect& a, const Rect& b) {
  const int64_t w = std::min(a.x + a.w, b.x + b.w) - std::max(a.x, b.x);
  const int64_t h = std::min(a.y + a.h, b.y + b.h) - std::max(a.y, b.y);
  // Both sides must be positive: for rectangles apart on both axes, two negative extents would
  // multiply to a positive area. Touching edges give 0.
  return w > 0 && h > 0 ? w * h : 0;
}

// The id stays beside the info so that `main_display` can find the CRTC that drives the primary
// output.
struct Crtc {
  xcb_randr_crtc_t id;
  DisplayInfo info;
};

// The work area of the current desktop, or none when absent or malformed.
std::optional<Rect> work_area(const Conn& conn) {
  auto p = read_property(conn.c(), conn.root(), conn.atom(Atom::_NET_WORKAREA), 4096 * 16);
  if (!p) {
    ORB_WARN("_NET_WORKAREA ignored: {}", p.error());
    return std::nullopt;
  }
  // A desktop without the property is normal and goes unlogged, unlike a malformed one.
  if (!*p) return std::nullopt;
  auto v = property_u32s(**p, XCB_ATOM_CARDINAL, 4);
  if (!v) {
    ORB_WARN("_NET_WORKAREA ignored: {}", v.error());
    return std::nullopt;
  }
  size_t desktop = 0;
  if (auto cur = read_property(conn.c(), conn.root(), conn.atom(Atom::_NET_CURRENT_DESKTOP), 4);
      cur && *cur) {
    // The property holds four values per desktop. With one area listed and desktop 7 current, (7 +
    // 1) * 4 = 32 exceeds 4, so the first desktop's area is used.
    if (auto d = property_u32s(**cur, XCB_ATOM_CARDINAL, 1);
        d && (size_t{(*d)[0]} + 1) * 4 <= v->size()) {
      desktop = (*d)[0];
    }
  }
  const uint32_t* r = v->data() + desktop * 4;
  // The position may be negative although it travels as unsigned: 0xfffffff6 reads as -10. The
  // size stays unsigned.
  return Rect{static_cast<int32_t>(r[0]), static_cast<int32_t>(r[1]), r[2], r[3]};
}

// The area spans the whole desktop, so it is clipped to the display. For a 1920x1080 display at x
// = 1920 and an area of 3840x1050 at (0, 30), the result is 1920x1050 at (1920, 30).
void apply_work_area(DisplayInfo& d, const std::optional<Rect>& area) {
  d.work_x = d.x;
  d.work_y = d.y;
  d.work_size = d.size;
  if (!area) return;
  const int64_t x0 = std::max<int64_t>(d.x, area->x);
  const int64_t y0 = std::max<int64_t>(d.y, area->y);
  const int64_t x1 = std::min<int64_t>(int64_t{d.x} + d.size.width, area->x + area->w);
  const int64_t y1 = std::min<int64_t>(int64_t{d.y} + d.size.height, area->y + area->h);
  // An area that misses this display leaves its full bounds as the work area.
  if (x1 <= x0 || y1 <= y0) return;
  d.work_x = static_cast<int32_t>(x0);
  d.work_y = static_cast<int32_t>(y0);
  d.work_size = PhysicalSize{static_cast<uint32_t>(x1 - x0), static_cast<uint32_t>(y1 - y0)};
}

// Prefers an id derived from the monitor's own data over the output's name, which is the fallback
// when no EDID can be read.
std::string output_id(const Conn& conn, xcb_randr_output_t output, const std::string& name) {
  xcb_connection_t* c = conn.c();
  if (conn.atom(Atom::EDID) != XCB_NONE) {
    auto r = own(xcb_randr_get_output_property_reply(
        c,
        xcb_randr_get_output_property(c, output, conn.atom(Atom::EDID), XCB_GET_PROPERTY_TYPE_ANY,
                                      0, kMaxEdidBytes / 4, 0, 0),
        nullptr));
    // An absent property also gets a reply, with format 0 and no items, so a non-null reply is not
    // enough.
    if (r && r->format == 8 && r->num_items > 0) {
      const int len = xcb_randr_get_output_property_data_length(r.get());
      return fmt::format("edid-{:016x}", fnv1a(xcb_randr_get_output_property_data(r.get()),
                                               static_cast<size_t>(std::max(len, 0))));
    }
  }
  return name;
}

// An empty result, from missing RandR, a failed request or no CRTC in use, tells the callers to
// fall back to `screen_display`.
std::vector<Crtc> active_crtcs(const Conn& conn, double scale) {
  std::vector<Crtc> out;
  if (!conn.has_randr()) return out;
  xcb_connection_t* c = conn.c();
  // The "current" request returns what the server already knows, without probing the outputs
  // again, which can be slow.
  auto res = own(xcb_randr_get_screen_resources_current_reply(
      c, xcb_randr_get_screen_resources_current(c, conn.root()), nullptr));
  if (!res) return out;
  const xcb_randr_crtc_t* crtcs = xcb_randr_get_screen_resources_current_crtcs(res.get());
  const int n_crtcs = xcb_randr_get_screen_resources_current_crtcs_length(res.get());
  const xcb_randr_mode_info_t* modes = xcb_randr_get_screen_resources_current_modes(res.get());
  const int n_modes = xcb_randr_get_screen_resources_current_modes_length(res.get());
  const auto area = work_area(conn);
  for (int i = 0; i < n_crtcs; ++i) {
    auto info = own(xcb_randr_get_crtc_info_reply(
        c, xcb_randr_get_crtc_info(c, crtcs[i], res->config_timestamp), nullptr));
    // A CRTC with no mode or no outputs shows nothing. Skipping it also makes reading output 0
    // below valid.
    if (!info || info->mode == XCB_NONE || info->num_outputs == 0) continue;
    DisplayInfo d;
    d.x = info->x;
    d.y = info->y;
    d.size = PhysicalSize{info->width, info->height};
    d.scale = scale;
    // If the mode is not in the list, the refresh rate keeps its default.
    for (int m = 0; m < n_modes; ++m) {
      if (modes[m].id != info->mode) continue;
      d.refresh_millihertz =
          refresh_millihertz(modes[m].dot_clock, modes[m].htotal, modes[m].vtotal);
    }
    // Mirrored outputs share a CRTC and make one display, named after the first of them.
    const xcb_randr_output_t output = xcb_randr_get_crtc_info_outputs(info.get())[0];
    auto oi = own(xcb_randr_get_output_info_reply(
        c, xcb_randr_get_output_info(c, output, res->config_timestamp), nullptr));
    if (oi) {
      // The name in the reply is not null-terminated, so its length must be passed.
      d.name.assign(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(oi.get())),
                    static_cast<size_t>(xcb_randr_get_output_info_name_length(oi.get())));
    }
    d.id = output_id(conn, output, d.name);
    apply_work_area(d, area);
    out.push_back(Crtc{crtcs[i], std::move(d)});
  }
  return out;
}

DisplayInfo screen_display(const Conn& conn, double scale) {
  DisplayInfo d;
  d.id = "screen";
  d.name = "screen";
  d.size = PhysicalSize{conn.screen().width_in_pixels, conn.screen().height_in_pixels};
  d.scale = scale;
  apply_work_area(d, work_area(conn));
  return d;
}

}  // namespace

// The result is never empty, which `display_of` relies on when it indexes the list.
std::vector<DisplayInfo> Shell::displays() const {
  std::vector<DisplayInfo> out;
  for (auto& crtc : active_crtcs(*conn_, scale_)) out.push_back(std::move(crtc.info));
  if (out.empty()) out.push_back(screen_display(*conn_, scale_));
  return out;
}

DisplayInfo Shell::main_display() const {
  auto crtcs = active_crtcs(*conn_, scale_);
  if (crtcs.empty()) return screen_display(*conn_, scale_);
  xcb_connection_t* c = conn_->c();
  auto primary = own(xcb_randr_get_output_primary_reply(
      c, xcb_randr_get_output_primary(c, conn_->root()), nullptr));
  // With no primary set, or a primary that drives no listed CRTC, the first active CRTC stands in.
  if (primary && primary->output != XCB_NONE) {
    auto oi = own(xcb_randr_get_output_info_reply(
        c, xcb_randr_get_output_info(c, primary->output, XCB_CURRENT_TIME), nullptr));
    if (oi && oi->crtc != XCB_NONE) {
      for (auto& crtc : crtcs) {
        if (crtc.id == oi->crtc) return std::move(crtc.info);
      }
    }
  }
  return std::move(crtcs.front().info);
}

// The display holding the window's centre wins; overlap decides only when the centre lies on none,
// as in a gap between displays of different heights.
DisplayInfo Shell::display_of(const X11Window& w) const {
  auto all = displays();
  const PhysicalPosition p = w.inner_position();
  const PhysicalSize s = w.inner_size();
  const Rect win{static_cast<int64_t>(p.x), static_cast<int64_t>(p.y), s.width, s.height};
  const int64_t cx = win.x + win.w / 2, cy = win.y + win.h / 2;
  for (auto& d : all) {
    // Right and bottom edges are exclusive: with two 1920-wide displays side by side, a centre at
    // x = 1920 belongs to the second.
    if (cx >= d.x && cy >= d.y && cx < int64_t{d.x} + d.size.width &&
        cy < int64_t{d.y} + d.size.height) {
      return std::move(d);
    }
  }
  size_t best = 0;
  // Starting below zero lets the first display win even with no overlap, so a window off every
  // display still gets one. Ties keep the earlier display.
  int64_t best_area = -1;
  for (size_t i = 0; i < all.size(); ++i) {
    const int64_t a = overlap(win, Rect{all[i].x, all[i].y, all[i].size.width, all[i].size.height});
    if (a > best_area) {
      best_area = a;
      best = i;
    }
  }
  return std::move(all[best]);
}

}  // namespace orbgui::x11
