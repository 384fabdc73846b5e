#include "orbgui/text/glyph_bounds.h"

#include <ft2build.h>
#include <hb-ot.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <algorithm>
#include <cmath>

namespace orbgui {

// ---- outline collector ------------------------------------------------------------------

void GlyphOutlineCollector::touch(float x, float y) {
  if (!any_) {
    box_[0] = box_[2] = x;
    box_[1] = box_[3] = y;
    any_ = true;
    return;
  }
  box_[0] = std::min(box_[0], x);
  box_[1] = std::min(box_[1], y);
  box_[2] = std::max(box_[2], x);
  box_[3] = std::max(box_[3], y);
}

void GlyphOutlineCollector::move_to(float x, float y) {
  cur_[0] = start_[0] = x;
  cur_[1] = start_[1] = y;
  open_ = true;
  touch(x, y);
}

void GlyphOutlineCollector::line_to(float x, float y) {
  segments_.push_back(Segment{0, {cur_[0], cur_[1]}, {{x, y}, {0, 0}, {0, 0}}});
  cur_[0] = x;
  cur_[1] = y;
  touch(x, y);
}

void GlyphOutlineCollector::quad_to(float x1, float y1, float x, float y) {
  segments_.push_back(Segment{1, {cur_[0], cur_[1]}, {{x1, y1}, {x, y}, {0, 0}}});
  cur_[0] = x;
  cur_[1] = y;
  touch(x1, y1);
  touch(x, y);
}

void GlyphOutlineCollector::curve_to(float x1, float y1, float x2, float y2, float x, float y) {
  segments_.push_back(Segment{2, {cur_[0], cur_[1]}, {{x1, y1}, {x2, y2}, {x, y}}});
  cur_[0] = x;
  cur_[1] = y;
  touch(x1, y1);
  touch(x2, y2);
  touch(x, y);
}

void GlyphOutlineCollector::close() {
  if (open_ && (cur_[0] != start_[0] || cur_[1] != start_[1])) line_to(start_[0], start_[1]);
  open_ = false;
}

std::optional<GlyphBounds> GlyphOutlineCollector::control_box() const {
  if (!any_) return std::nullopt;
  return GlyphBounds{0, box_[0], box_[1], box_[2], box_[3]};
}

namespace {

GlyphOutlineCollector* as_collector(void* user) {
  return static_cast<GlyphOutlineCollector*>(user);
}

int ft_move(const FT_Vector* to, void* user) {
  auto* c = as_collector(user);
  c->close();
  c->move_to(static_cast<float>(to->x), static_cast<float>(to->y));
  return 0;
}
int ft_line(const FT_Vector* to, void* user) {
  as_collector(user)->line_to(static_cast<float>(to->x), static_cast<float>(to->y));
  return 0;
}
int ft_conic(const FT_Vector* c1, const FT_Vector* to, void* user) {
  as_collector(user)->quad_to(static_cast<float>(c1->x), static_cast<float>(c1->y),
                              static_cast<float>(to->x), static_cast<float>(to->y));
  return 0;
}
int ft_cubic(const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* user) {
  as_collector(user)->curve_to(static_cast<float>(c1->x), static_cast<float>(c1->y),
                               static_cast<float>(c2->x), static_cast<float>(c2->y),
                               static_cast<float>(to->x), static_cast<float>(to->y));
  return 0;
}

bool usable_size(float size) {
  return std::isfinite(size) && size > 0 && size <= 65535.0f;
}

}  // namespace

bool GlyphOutlineCollector::collect(const void* ft_outline) {
  static const FT_Outline_Funcs funcs = {ft_move, ft_line, ft_conic, ft_cubic, 0, 0};
  auto* o = const_cast<FT_Outline*>(static_cast<const FT_Outline*>(ft_outline));
  const bool ok = FT_Outline_Decompose(o, &funcs, this) == 0;
  close();
  return ok;
}

namespace NativeFont {

std::optional<GlyphBounds> glyph_bounds_coretext(const FontItem& face, uint32_t glyph, float size) {
  if (!usable_size(size)) return std::nullopt;
  hb_glyph_extents_t e{};
  if (!face.unit_extents(glyph, e)) return std::nullopt;
  if (e.width == 0 || e.height == 0) return std::nullopt;
  const float k = size / static_cast<float>(std::max(1u, face.upem()));
  // Extents are y-up: the top is y_bearing, the bottom y_bearing + height (height < 0).
  const float left = static_cast<float>(e.x_bearing) * k;
  const float right = static_cast<float>(e.x_bearing + e.width) * k;
  const float top = static_cast<float>(e.y_bearing) * k;
  const float bottom = static_cast<float>(e.y_bearing + e.height) * k;
  GlyphBounds b;
  // COLR glyphs are drawn from their layers in colour.
  b.flag =
      face.is_emoji() || (face.has_colour_layers() &&
                          hb_ot_color_glyph_get_layers(face.face(), glyph, 0, nullptr, nullptr) > 0)
          ? 1
          : 0;
  b.x0 = std::min(left, right) - 1;
  b.x1 = std::max(left, right) + 1;
  b.y0 = -std::max(top, bottom) - 1;
  b.y1 = -std::min(top, bottom) + 1;
  return b;
}

int pick_strike(FT_Face ft, float size) {
  if (ft == nullptr || ft->num_fixed_sizes <= 0 || ft->available_sizes == nullptr) return -1;
  const double want = std::min(65535.0, std::round(static_cast<double>(size)));
  int best = -1;
  int largest = 0;
  for (int i = 0; i < ft->num_fixed_sizes; ++i) {
    const double px = static_cast<double>(ft->available_sizes[i].y_ppem) / 64.0;
    const double best_px =
        best < 0 ? 0 : static_cast<double>(ft->available_sizes[best].y_ppem) / 64.0;
    if (px >= want && (best < 0 || px < best_px)) best = i;
    if (ft->available_sizes[i].y_ppem > ft->available_sizes[largest].y_ppem) largest = i;
  }
  return best >= 0 ? best : largest;
}

std::optional<GlyphBounds> glyph_bounds_outline_ft(FT_Face ft, bool is_emoji, uint32_t glyph,
                                                   float size) {
  if (ft == nullptr || !usable_size(size) || glyph >= static_cast<uint32_t>(ft->num_glyphs)) {
    return std::nullopt;
  }
  std::optional<GlyphBounds> b;
  const int strike = pick_strike(ft, size);
  if (strike >= 0 && FT_Select_Size(ft, strike) == 0 &&
      FT_Load_Glyph(ft, glyph, FT_LOAD_COLOR | FT_LOAD_NO_HINTING) == 0 &&
      ft->glyph->format == FT_GLYPH_FORMAT_BITMAP && ft->glyph->bitmap.width > 0 &&
      ft->glyph->bitmap.rows > 0) {
    const float k = size * 64.0f / static_cast<float>(ft->available_sizes[strike].y_ppem);
    const auto* g = ft->glyph;
    b = GlyphBounds{1, static_cast<float>(g->bitmap_left) * k,
                    -static_cast<float>(g->bitmap_top) * k,
                    static_cast<float>(g->bitmap_left + static_cast<int>(g->bitmap.width)) * k,
                    static_cast<float>(static_cast<int>(g->bitmap.rows) - g->bitmap_top) * k};
  }
  if (!b && FT_IS_SCALABLE(ft) &&
      FT_Load_Glyph(ft, glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) == 0 &&
      ft->glyph->format == FT_GLYPH_FORMAT_OUTLINE) {
    GlyphOutlineCollector c;
    if (c.collect(&ft->glyph->outline)) {
      if (auto box = c.control_box()) {
        const float k = size / static_cast<float>(std::max<FT_UShort>(1, ft->units_per_EM));
        b = GlyphBounds{static_cast<uint8_t>(is_emoji ? 1 : 0), std::floor(box->x0 * k),
                        std::floor(-box->y1 * k), std::ceil(box->x1 * k), std::ceil(-box->y0 * k)};
      }
    }
  }
  if (!b) return std::nullopt;
  if (b->flag == 1 || is_emoji) {
    b->y0 += size / 8;
    b->y1 += size / 8;
  }
  return b;
}

std::optional<GlyphBounds> glyph_bounds_outline(const FontItem& face, uint32_t glyph, float size) {
  auto guard = face.lock_ft_face();
  return glyph_bounds_outline_ft(guard.get(), face.is_emoji(), glyph, size);
}

std::optional<GlyphBounds> glyph_bounds(const FontItem& face, uint32_t glyph, float size) {
  if (auto b = glyph_bounds_coretext(face, glyph, size)) return b;
  return glyph_bounds_outline(face, glyph, size);
}

}  // namespace NativeFont

}  // namespace orbgui
