#include "orbgui/text/glyph_raster.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_MULTIPLE_MASTERS_H

#include <algorithm>
#include <cmath>
#include <limits>

#include "orblib/macros/logger.h"

namespace orbgui {

namespace {

constexpr std::string_view kLogTarget = "orbgui::text::glyph_raster";

int16_t clamp_i16(double v) {
  if (std::isnan(v)) return 0;
  return static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
}

// Rounds halves away from zero, as std::round does.
double round_away(double v) {
  return std::round(v);
}

constexpr FT_Tag kWght = FT_MAKE_TAG('w', 'g', 'h', 't');

// Sets the face's weight axis to `weight` (clamped to the axis), the others to their
// defaults, once per weight.
void apply_weight(const FontItem::FtGuard& g, uint16_t weight) {
  FT_Face ft = g.get();
  if (!FT_HAS_MULTIPLE_MASTERS(ft)) return;
  const int32_t key = static_cast<int32_t>(std::lround(weight * 1024.0));
  if (g.applied_weight() == key) return;
  g.applied_weight() = key;
  FT_MM_Var* mm = nullptr;
  if (FT_Get_MM_Var(ft, &mm) != 0 || mm == nullptr) return;
  std::vector<FT_Fixed> coords(mm->num_axis);
  for (FT_UInt i = 0; i < mm->num_axis; ++i) {
    const auto& a = mm->axis[i];
    coords[i] =
        a.tag == kWght ? std::clamp<FT_Fixed>(FT_Fixed{weight} << 16, a.minimum, a.maximum) : a.def;
  }
  FT_Set_Var_Design_Coordinates(ft, mm->num_axis, coords.data());
  FT_Done_MM_Var(ft->glyph->library, mm);
}

// Box-filters a strike bitmap (BGRA premultiplied or 8-bit gray) onto the bitmap: source
// pixel (sx, sy) covers [x + (left + sx) k, +k) × [y - (top - sy) k, +k).
void scale_strike(const FT_Bitmap& src, int left, int top, double k, RasterResPiece& dst, float x,
                  float y) {
  const uint32_t dw = dst.width;
  const uint32_t dh = dst.height();
  const bool bgra = src.pixel_mode == FT_PIXEL_MODE_BGRA;
  const int sbpp = bgra ? 4 : 1;
  const double ox = x + left * k;
  const double oy = y - top * k;
  const double area = k * k;
  std::vector<double> acc(4);
  for (uint32_t j = 0; j < dh; ++j) {
    const double sy0 = (j - oy) / k;
    const double sy1 = (j + 1 - oy) / k;
    const int ys = std::max(0, static_cast<int>(std::floor(sy0)));
    const int ye = std::min(static_cast<int>(src.rows), static_cast<int>(std::ceil(sy1)));
    if (ys >= ye) continue;
    for (uint32_t i = 0; i < dw; ++i) {
      const double sx0 = (i - ox) / k;
      const double sx1 = (i + 1 - ox) / k;
      const int xs = std::max(0, static_cast<int>(std::floor(sx0)));
      const int xe = std::min(static_cast<int>(src.width), static_cast<int>(std::ceil(sx1)));
      if (xs >= xe) continue;
      std::fill(acc.begin(), acc.end(), 0.0);
      for (int sy = ys; sy < ye; ++sy) {
        const double wy = (std::min<double>(sy + 1, sy1) - std::max<double>(sy, sy0)) * k;
        const uint8_t* row = src.buffer + static_cast<ptrdiff_t>(sy) * src.pitch;
        for (int sx = xs; sx < xe; ++sx) {
          const double w = wy * (std::min<double>(sx + 1, sx1) - std::max<double>(sx, sx0)) * k;
          const uint8_t* p = row + sx * sbpp;
          if (bgra) {
            acc[0] += w * p[2];
            acc[1] += w * p[1];
            acc[2] += w * p[0];
            acc[3] += w * p[3];
          } else {
            acc[3] += w * p[0];
          }
        }
      }
      auto px = [&](double v) {
        return static_cast<uint8_t>(std::clamp(std::lround(v / area), 0L, 255L));
      };
      if (dst.format == RasterFormat::Rgba) {
        uint8_t* d = dst.pixels.data() + (static_cast<size_t>(j) * dw + i) * 4;
        d[3] = px(acc[3]);
        // Premultiplied: rounding must not lift a channel above alpha.
        d[0] = std::min(px(acc[0]), d[3]);
        d[1] = std::min(px(acc[1]), d[3]);
        d[2] = std::min(px(acc[2]), d[3]);
      } else {
        dst.pixels[static_cast<size_t>(j) * dw + i] = px(acc[3]);
      }
    }
  }
}

}  // namespace

int16_t glyph_size_key(float size) {
  return clamp_i16(round_away(4.0 * size));
}

uint32_t subpixel_steps(float size) {
  const double s = std::isnan(size) ? 0 : std::trunc(std::clamp<double>(size, 0, 255));
  if (s < 13) return 4;
  if (s < 18) return 3;
  if (s < 33) return 2;
  return 1;
}

SubpixelBin subpixel_bin(float size, float x) {
  if (!(size < 32) || !std::isfinite(x)) return {};
  const uint32_t steps = subpixel_steps(size);
  const double f = static_cast<double>(x) - std::floor(static_cast<double>(x));
  const double b = std::clamp(std::floor(steps * f), 0.0, 255.0);
  const auto bin = static_cast<uint8_t>(b);
  return SubpixelBin{bin, static_cast<float>(bin) / static_cast<float>(steps)};
}

bool raster_glyph_freetype(const FontItem& face, uint16_t weight, uint32_t glyph,
                           RasterResPiece& bitmap, float size, float x, float y) {
  const uint32_t height = bitmap.height();
  if (bitmap.width == 0 || height == 0) return true;
  auto g = face.lock_ft_face();
  FT_Face ft = g.get();
  if (ft == nullptr || glyph >= static_cast<uint32_t>(ft->num_glyphs) || !(size > 0)) return false;
  apply_weight(g, weight);
  const int strike = NativeFont::pick_strike(ft, size);
  double strike_k = 1;
  if (!FT_IS_SCALABLE(ft) && strike >= 0) {
    if (FT_Select_Size(ft, strike) != 0) return false;
    strike_k = size * 64.0 / ft->available_sizes[strike].y_ppem;
  } else if (FT_Set_Char_Size(ft, 0, static_cast<FT_F26Dot6>(std::lround(size * 64.0)), 72, 72) !=
             0) {
    return false;
  }
  if (FT_Load_Glyph(ft, glyph, FT_LOAD_NO_HINTING | FT_LOAD_COLOR) != 0) return false;
  FT_GlyphSlot slot = ft->glyph;
  if (slot->format == FT_GLYPH_FORMAT_OUTLINE) {
    FT_Outline_Translate(&slot->outline, std::lround(x * 64.0),
                         std::lround((static_cast<double>(height) - y) * 64.0));
    std::vector<uint8_t> gray;
    FT_Bitmap bm{};
    bm.rows = height;
    bm.width = bitmap.width;
    bm.pitch = static_cast<int>(bitmap.width);
    bm.num_grays = 256;
    bm.pixel_mode = FT_PIXEL_MODE_GRAY;
    if (bitmap.format == RasterFormat::Rgba) {
      gray.assign(static_cast<size_t>(bitmap.width) * height, 0);
      bm.buffer = gray.data();
    } else {
      bm.buffer = bitmap.pixels.data();
    }
    if (FT_Outline_Get_Bitmap(slot->library, &slot->outline, &bm) != 0) return false;
    if (bitmap.format == RasterFormat::Rgba) {
      for (size_t i = 0; i < gray.size(); ++i) bitmap.pixels[i * 4 + 3] = gray[i];
    }
    return true;
  }
  if (slot->format == FT_GLYPH_FORMAT_BITMAP && (slot->bitmap.pixel_mode == FT_PIXEL_MODE_BGRA ||
                                                 slot->bitmap.pixel_mode == FT_PIXEL_MODE_GRAY)) {
    scale_strike(slot->bitmap, slot->bitmap_left, slot->bitmap_top, strike_k, bitmap, x, y);
    return true;
  }
  return false;
}

std::optional<RasterGlyph> rasterise_glyph(const FontItem& face, uint32_t glyph, float size,
                                           float shift, uint32_t max_dim) {
  auto b = NativeFont::glyph_bounds(face, glyph, size);
  if (!b) return std::nullopt;
  const double w = std::ceil(static_cast<double>(b->x1) - b->x0 + shift);
  const double h = std::ceil(static_cast<double>(b->y1) - b->y0);
  if (!(w > 0) || !(h > 0)) return std::nullopt;
  if (w > max_dim || h > max_dim) {
    ORB_WARN("glyph {} of {} at {} px is {}x{}, above the texture limit {}: not drawn", glyph,
             face.family(), size, w, h, max_dim);
    return std::nullopt;
  }
  RasterGlyph out;
  const bool colour = b->flag == 1;
  out.bitmap.format = colour ? RasterFormat::Rgba : RasterFormat::Alpha8;
  out.bitmap.width = static_cast<uint32_t>(w);
  out.bitmap.pixels.assign(
      static_cast<size_t>(w) * static_cast<size_t>(h) * out.bitmap.bytes_per_pixel(), 0);
  const double cx0 = std::ceil(static_cast<double>(b->x0));
  const double ry0 = round_away(b->y0);
  if (!raster_glyph_freetype(face, face.target_weight(), glyph, out.bitmap, size,
                             static_cast<float>(shift - cx0), static_cast<float>(-ry0))) {
    if (face.take_raster_warning()) {
      ORB_WARN("FreeType cannot draw glyphs of {}: they are not drawn", face.family());
    }
    return std::nullopt;
  }
  out.left = clamp_i16(-cx0);
  double top = -ry0;
  if (colour || face.is_emoji()) top -= size / 8.0;
  out.top = clamp_i16(top);
  return out;
}

RasterGlyph placeholder_glyph(float size, float shift) {
  RasterGlyph out;
  const double s = std::clamp<double>(std::isnan(size) ? 0 : size, 0, 4096);
  const auto w = static_cast<uint32_t>(std::ceil(0.66 * s + shift));
  const auto h = static_cast<uint32_t>(std::ceil(s));
  out.bitmap.width = w;
  out.bitmap.pixels.assign(static_cast<size_t>(w) * h, 0);
  const auto c0 = static_cast<int64_t>(std::round(shift + s / 12));
  const auto c1 = static_cast<int64_t>(std::ceil(0.66 * s + shift)) - 1;
  const auto r0 = static_cast<int64_t>(std::round(s / 12));
  const auto r1 = static_cast<int64_t>(std::ceil(s - s / 12)) - 1;
  auto set = [&](int64_t c, int64_t r) {
    if (c >= 0 && r >= 0 && c < w && r < h) out.bitmap.pixels[static_cast<size_t>(r) * w + c] = 255;
  };
  for (int64_t c = c0; c <= c1; ++c) {
    set(c, r0);
    set(c, r1);
  }
  for (int64_t r = r0; r <= r1; ++r) {
    set(c0, r);
    set(c1, r);
  }
  out.left = 0;
  out.top = clamp_i16(0.875 * s);
  return out;
}

}  // namespace orbgui
