/*
 * Turns an icon's SVG bytes into a coverage mask, then into a GPU texture, and draws it as one
 * tinted quad. The update resolves the logical size and lets load_cached fill the widget's
 * IconState from two process-wide caches; layout and place settle the rectangles, and render only
 * reads what those passes left. An update must therefore come before a render: the drawn side is
 * the size the last update stored, and without a texture the quad is plain red.
 */
#include "orbgui/ui/icon/icon_widget.h"

#include <cmath>
#include <mutex>
#include <numbers>

#include "orbgui/ui/icon/icon_svg.h"
#include "orbgui/ui/ui_context/ui_context_drop.h"
#include "orbgui/ui/ui_context/ui_gpu.h"
#include "orbgui/ui/ui_geometry/common.h"
#include "orblib/utils/map_utils/fnv1a.h"

namespace orbgui {

uint64_t IconRasterKeyHash::operator()(const IconRasterKey& k) const {
  return ui::IconSvg::raster_hash(k.edge, k.svg);
}

// Mixes the same three fields the key's defaulted comparison reads, so equal keys hash alike.
uint64_t IconTextureKeyHash::operator()(const IconTextureKey& k) const {
  orblib::Fnv1a64 h;
  h.write_u64(k.device);
  h.write_u64(k.raster_hash);
  h.write_u64(reinterpret_cast<uintptr_t>(k.raster));
  return h.finish();
}

IconRasterCache& icon_raster_cache() {
  // Never destroyed, so a handle released during program exit still has a live cache to leave.
  static auto* c = new IconRasterCache();
  return *c;
}

IconTextureCache& icon_texture_cache() {
  static auto* c = new IconTextureCache();
  // Textures belong to one window's GPU context: when that context goes, its entries
  // leave (on a worker thread); widgets still holding them keep theirs until they drop.
  static std::once_flag purge;
  std::call_once(purge, [] {
    // The identity is only compared as an address, never followed, so the listener needs nothing
    // from the dropped context.
    add_ui_context_drop_listener([](const void* identity) {
      c->remove_where([identity](const IconTextureKey&, const IconTexture& t) {
        return t.context == identity;
      });
    });
  });
  return *c;
}

}  // namespace orbgui

namespace orbgui::ui {

float IconSvg::load_cached(IconState& st, std::span<const uint8_t> svg, UiContextData& ctx,
                           float size) {
  constexpr uint8_t kRedo = UiCtxMetaChanges::SURFACE_SIZE | UiCtxMetaChanges::VIEW_SIZE |
                            UiCtxMetaChanges::SUSPEND_TICKS;
  // Without a raster this shortcut is closed, so a first load that failed is tried again on each
  // update.
  if (st.pixels && size == st.last_size && (ctx.changes & kRedo) == 0) return size;
  st.texture.reset();
  const uint32_t p = IconSvg::pixel_edge(ctx.meta.view_scale.scale, size);
  // A new size that ends on the same pixel edge keeps the raster and only looks up its texture
  // again.
  if (!st.pixels || p != st.size) {
    st.size = p;
    IconRasterKey key{p, std::vector<uint8_t>(svg.begin(), svg.end())};
    if (auto hit = icon_raster_cache().get(key)) {
      st.pixels = std::move(*hit);
    } else {
      IconRaster r;
      r.edge = p;
      if (!IconSvg::parse_attrs(svg, p, r.mask)) {
        // No message: the red square shows it. An earlier raster still held stops the
        // retries until the size or the scale changes.
        st.last_size = size;
        return size;
      }
      st.pixels = icon_raster_cache().insert(std::move(key), std::move(r));
    }
  }
  if (ctx.gpu) {
    const IconRasterHandle& raster = *st.pixels;
    IconTextureCache& cache = icon_texture_cache();
    IconTextureKey key{ctx.device_id(), raster.hash(), raster.identity()};
    if (auto hit = cache.get(key)) {
      st.texture = std::move(*hit);
    } else {
      UiBitmapTexture t = create_alpha_bitmap_texture(*ctx.gpu, raster->edge, raster->mask);
      st.texture =
          cache.insert(key, IconTexture{{t.bind_group, t.texture}, ctx.context_identity, raster});
    }
  }
  st.last_size = size;
  return size;
}

}  // namespace orbgui::ui

namespace orbgui {

float Icon::resolved_size(const UiContextMeta& meta) const {
  return props.size > 0 ? props.size : meta.theme().text.font_size;
}

void Icon::update_impl(UiContextData& ctx) {
  ui::IconSvg::load_cached(st, props.icon.bytes, ctx, resolved_size(ctx.meta));
}

void Icon::size_hints(const UiContextMeta&, const SizeHintVisitor& visit) {
  // A themed icon gives no hint, though its layout still takes the font size as its side.
  if (props.size <= 0) return;
  visit({SizeHint::FixedWidth, props.size, 0});
  visit({SizeHint::FixedHeight, props.size, 0});
}

UnitLayoutRes Icon::layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) {
  const float s = resolved_size(meta);
  const Rect r = Rect::from_xywh(info.pos.x, info.pos.y, s, s);
  return {r.pos(), r.size()};
}

UiWidgetRect Icon::place_impl(const Rect& rect, UiContextData&) {
  rect_ = rect;
  paint_ = rect;
  if (props.rotate) {
    // The turned square stays inside the square on the rectangle's diagonal.
    const float d = std::hypot(rect.width(), rect.height());
    // A 12 by 12 rectangle from 10 to 22 has d = 16.97, so it paints from about 7.51 to 24.49
    // while rect_ keeps its size.
    paint_ = Rect::from_center_size(rect.center(), {d, d});
  }
  return {rect_, paint_};
}

std::array<Offset, 4> Icon::corners(float scale) const {
  const float side = st.last_size;
  float x0 = rect_.left;
  float y0 = rect_.top;
  float x1 = 0;
  float y1 = 0;
  if (props.no_px_align) {
    x1 = x0 + side;
    y1 = y0 + side;
  } else {
    x0 = round_to_px(x0, scale);
    y0 = round_to_px(y0, scale);
    // The far edge is rounded from the snapped near edge, so the position cannot change the width.
    // At scale 2, x 2.3 snaps to 2.5 and side 16 ends at 18.5: 32 device pixels.
    x1 = round_to_px(x0 + side, scale);
    y1 = round_to_px(y0 + side, scale);
  }
  std::array<Offset, 4> c{Offset{x0, y0}, Offset{x0, y1}, Offset{x1, y0}, Offset{x1, y1}};
  if (props.rotate) {
    const double a = static_cast<double>(*props.rotate) * std::numbers::pi / 180.0;
    const double cs = std::cos(a);
    const double sn = std::sin(a);
    const Offset m = rect_.center();
    for (Offset& o : c) {
      // With y growing downwards a positive angle turns clockwise: at 90 degrees the offset (-8,
      // -8), top left, becomes (8, -8), top right.
      const double dx = o.x - m.x;
      const double dy = o.y - m.y;
      o = {static_cast<float>(m.x + dx * cs - dy * sn),
           static_cast<float>(m.y + dx * sn + dy * cs)};
    }
  }
  return c;
}

void Icon::render_impl(UiContextData& ctx) {
  if (!paint_.overlaps(Renderers::current_clip(ctx))) return;
  const uint32_t tint =
      props.color ? props.color->resolve(ctx.meta) : ctx.meta.theme().text.color.to_u32();
  const std::array<Offset, 4> c = corners(ctx.meta.view_scale.scale);
  if (st.texture) {
    RenderRecord rec = Renderers::push_alpha_quad_corners(ctx, (*st.texture)->texture, c, tint);
    rec.token.reset();
  } else {
    RenderLayer::push_colored_ops(ctx, c, Color::rgba(255, 0, 0, 255).to_u32());
  }
}

void Icon::debug_fmt(std::string& out) const {
  out += "Icon { size: ";
  out += std::to_string(props.size);
  out += ", pixels: ";
  // Tests the handle because st.size is set before parsing and so holds an edge even after a
  // failed load.
  out += std::to_string(st.pixels ? st.size : 0);
  out += " }";
}

}  // namespace orbgui
