// The SVG subset of the interface's pictograms, rasterised into an 8-bit coverage mask that
// is tinted when drawn. The outer element gives `width` and `height` (unsigned decimals,
// required, unused), `viewBox` (only its width counts: the scale is edge / width, no
// translation) and default stroke attributes; its direct `path` children are drawn in order.
// A path is filled (non-zero, or "evenodd" exactly) only when neither it nor the outer
// element has `stroke` or `stroke-width`; otherwise it is stroked. No DTD is read: a
// DOCTYPE is refused, and only the five predefined entities exist.
//
//   std::vector<uint8_t> mask;
//   auto ok = IconSvg::parse_attrs(svg, 32, mask);   // appends 32 x 32 bytes
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "orblib/common/error.h"

namespace orbgui {
struct IconState;
class UiContextData;
}  // namespace orbgui

namespace orbgui::ui {

struct IconSvg {
  // Largest mask edge: 64 MiB of coverage. A larger edge is a failed load.
  static constexpr uint32_t kMaxEdge = 8192;

  // Brings an icon's state up to date for `svg` at logical size `size` in the pass's
  // context (icon_widget.h): a raster of the display's pixel edge from the shared cache, a
  // texture of it for the context's device. Returns `size`. Does nothing while the size,
  // the view size and the scale stay.
  static float load_cached(IconState& st, std::span<const uint8_t> svg, UiContextData& ctx,
                           float size);

  // Parses `svg` and appends its coverage mask, edge x edge bytes, rows from the top.
  static orblib::Result<void> parse_attrs(std::span<const uint8_t> svg, uint32_t edge,
                                          std::vector<uint8_t>& out);

  // The view box's width, which scales the icon (edge / width).
  static orblib::Result<double> view_box_width(std::span<const uint8_t> svg);

  // The mask edge of an icon of logical size `size` at display scale `scale`: rounded half
  // away from zero, clamped to u32; exactly 0 becomes 8.
  static uint32_t pixel_edge(double scale, float size);

  // The raster cache's key hash: FNV-1a over the edge (4 LE bytes), the text's length (8 LE
  // bytes) and the text.
  static uint64_t raster_hash(uint32_t edge, std::span<const uint8_t> svg);
};

}  // namespace orbgui::ui
