/*
 * Turns one glyph of a face into a bitmap with placement offsets by way of FreeType, and draws an
 * outlined box where no face serves. The glyph's bounds fix the pixel format and size first; the
 * zeroed bitmap is then filled from COLR layers, a plain outline or a bitmap strike. These paths
 * place the glyph by one origin measured from the bitmap's top left, so the same offsets suit
 * whichever path drew it. Weight and size are set before a glyph is loaded, because FreeType keeps
 * both as state of the face.
 */
#include "orbgui/text/glyph_raster.h"

#include <ft2build.h>
#include <hb-ot.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_MULTIPLE_MASTERS_H
#include FT_COLOR_H

#include <algorithm>
#include <cmath>
#include <limits>

#include "orblib/macros/logger.h"

namespace orbgui {

namespace {

constexpr std::string_view kLogTarget = "orbgui::text::glyph_raster";

// NaN is taken out first, since clamping would pass it on and casting it to an integer is
// undefined. The cast drops the fraction toward zero: 10.5 gives 10 and -10.5 gives -10.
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
  // Recorded before the axes are read, so a face whose axes cannot be read is not tried again for
  // the same weight.
  g.applied_weight() = key;
  FT_MM_Var* mm = nullptr;
  if (FT_Get_MM_Var(ft, &mm) != 0 || mm == nullptr) return;
  std::vector<FT_Fixed> coords(mm->num_axis);
  for (FT_UInt i = 0; i < mm->num_axis; ++i) {
    const auto& a = mm->axis[i];
    // Axis coordinates are 16.16 fixed point: weight 400 becomes 400 << 16 = 26214400. On an axis
    // that ends at 300 it is held at 300.
    coords[i] =
        a.tag == kWght ? std::clamp<FT_Fixed>(FT_Fixed{weight} << 16, a.minimum, a.maximum) : a.def;
  }
  FT_Set_Var_Design_Coordinates(ft, mm->num_axis, coords.data());
  FT_Done_MM_Var(ft->glyph->library, mm);
}

// One destination pixel's share of source pixels along an axis: sources [first, first +
// weights.size()) with weights summing to the pixel's covered fraction.
struct AxisTaps {
  int first = 0;
  std::vector<float> weights;
};

// Destination pixel d covers source [(d - o) / k, (d + 1 - o) / k); each source pixel weighs
// its overlap times k, so that a fully covered destination pixel's weights sum to one.
std::vector<AxisTaps> axis_taps(uint32_t dst_len, uint32_t src_len, double o, double k) {
  std::vector<AxisTaps> taps(dst_len);
  for (uint32_t d = 0; d < dst_len; ++d) {
    const double s0 = (d - o) / k;
    const double s1 = (d + 1 - o) / k;
    // With o = 0 and k = 0.5, pixel 0 covers [0, 2) and takes sources 0 and 1 at 0.5 each.
    // Clipping to the source leaves a pixel on the border with weights that sum to less than one,
    // which fades it, and a pixel wholly outside with no weights.
    const int a = std::max(0, static_cast<int>(std::floor(s0)));
    const int b = std::min(static_cast<int>(src_len), static_cast<int>(std::ceil(s1)));
    AxisTaps& t = taps[d];
    t.first = a;
    for (int s = a; s < b; ++s) {
      const double w = (std::min<double>(s + 1, s1) - std::max<double>(s, s0)) * k;
      t.weights.push_back(static_cast<float>(std::max(0.0, w)));
    }
  }
  return taps;
}

// Scales a strike bitmap (BGRA premultiplied, or 8-bit gray) onto the bitmap by area
// averaging in premultiplied alpha: every source pixel contributes by the area it covers, so
// thin and light features keep their share of ink and colour at any reduction. Source pixel
// (sx, sy) covers [x + (left + sx) k, +k) × [y - (top - sy) k, +k).
void scale_strike(const FT_Bitmap& src, int left, int top, double k, RasterResPiece& dst, float x,
                  float y) {
  const uint32_t dw = dst.width;
  const uint32_t dh = dst.height();
  const bool bgra = src.pixel_mode == FT_PIXEL_MODE_BGRA;
  const int sbpp = bgra ? 4 : 1;
  const auto cols = axis_taps(dw, src.width, x + left * k, k);
  const auto rows = axis_taps(dh, src.rows, y - top * k, k);
  // One destination row, per column and channel (RGBA).
  std::vector<float> acc(static_cast<size_t>(dw) * 4);
  for (uint32_t j = 0; j < dh; ++j) {
    const AxisTaps& rt = rows[j];
    // A row the strike does not reach keeps what the bitmap already held, which is why the bitmap
    // has to arrive zeroed.
    if (rt.weights.empty()) continue;
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (size_t r = 0; r < rt.weights.size(); ++r) {
      const float wy = rt.weights[r];
      if (wy <= 0) continue;
      // Rows are stepped by pitch, not by width, because FreeType may pad them.
      const uint8_t* row = src.buffer + static_cast<ptrdiff_t>(rt.first + r) * src.pitch;
      for (uint32_t i = 0; i < dw; ++i) {
        const AxisTaps& ct = cols[i];
        float c[4] = {0, 0, 0, 0};
        for (size_t q = 0; q < ct.weights.size(); ++q) {
          const float w = ct.weights[q];
          const uint8_t* p = row + static_cast<ptrdiff_t>(ct.first + q) * sbpp;
          // BGRA is reordered to RGBA here. A gray strike feeds alpha alone, so in an RGBA bitmap
          // it comes out black.
          if (bgra) {
            c[0] += w * p[2];
            c[1] += w * p[1];
            c[2] += w * p[0];
            c[3] += w * p[3];
          } else {
            c[3] += w * p[0];
          }
        }
        for (int ch = 0; ch < 4; ++ch) acc[i * 4 + ch] += wy * c[ch];
      }
    }
    // Sums stay in floating point until the whole row is gathered, so each channel is rounded once
    // and not once per source pixel.
    for (uint32_t i = 0; i < dw; ++i) {
      auto px = [&](int ch) {
        return static_cast<uint8_t>(std::clamp(std::lround(acc[i * 4 + ch]), 0L, 255L));
      };
      if (dst.format == RasterFormat::Rgba) {
        uint8_t* d = dst.pixels.data() + (static_cast<size_t>(j) * dw + i) * 4;
        d[3] = px(3);
        // Premultiplied: rounding must not lift a channel above alpha.
        d[0] = std::min(px(0), d[3]);
        d[1] = std::min(px(1), d[3]);
        d[2] = std::min(px(2), d[3]);
      } else {
        dst.pixels[static_cast<size_t>(j) * dw + i] = px(3);
      }
    }
  }
}

// Renders one outline glyph's coverage into `gray` (width × height) with its origin at
// (x, y) from the top left.
bool outline_coverage(FT_Face ft, uint32_t glyph, uint32_t width, uint32_t height, float x, float y,
                      std::vector<uint8_t>& gray) {
  if (FT_Load_Glyph(ft, glyph, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0 ||
      ft->glyph->format != FT_GLYPH_FORMAT_OUTLINE) {
    return false;
  }
  // FreeType's y axis points up from the bottom edge, hence height - y, and outlines are in 1/64
  // pixel. With height 20 and y = 15 the origin is lifted 5 px, or 320 units.
  FT_Outline_Translate(&ft->glyph->outline, std::lround(x * 64.0),
                       std::lround((static_cast<double>(height) - y) * 64.0));
  // The caller reuses this buffer from layer to layer, so it is blanked for each one.
  gray.assign(static_cast<size_t>(width) * height, 0);
  FT_Bitmap bm{};
  bm.rows = height;
  bm.width = width;
  bm.pitch = static_cast<int>(width);
  bm.num_grays = 256;
  bm.pixel_mode = FT_PIXEL_MODE_GRAY;
  bm.buffer = gray.data();
  return FT_Outline_Get_Bitmap(ft->glyph->library, &ft->glyph->outline, &bm) == 0;
}

// A COLR glyph: its layers' outlines filled with their palette colours (the foreground
// colour index as black) and composited in order, premultiplied. False when the glyph has no
// layers.
bool colour_layers(FT_Face ft, uint32_t glyph, RasterResPiece& dst, float x, float y) {
  // The zeroed iterator makes the first call return the bottom layer; later calls advance it.
  FT_LayerIterator it{};
  FT_UInt layer_glyph = 0, colour_index = 0;
  if (!FT_Get_Color_Glyph_Layer(ft, glyph, &layer_glyph, &colour_index, &it)) return false;
  FT_Color* palette = nullptr;
  FT_Palette_Data pd{};
  if (FT_Palette_Data_Get(ft, &pd) != 0 || FT_Palette_Select(ft, 0, &palette) != 0) {
    // Without a usable palette the layers are still drawn, in opaque black.
    palette = nullptr;
  }
  const uint32_t h = dst.height();
  std::vector<uint8_t> gray;
  // The iterator walks at most the table's layer count: a layer list cannot loop.
  do {
    // In a do-while, `continue` goes to the loop condition, so a layer that cannot be drawn is
    // skipped and the iterator still moves on.
    if (!outline_coverage(ft, layer_glyph, dst.width, h, x, y, gray)) continue;
    FT_Color c{0, 0, 0, 255};
    if (palette != nullptr && colour_index != 0xFFFF && colour_index < pd.num_palette_entries) {
      c = palette[colour_index];
    }
    for (size_t i = 0; i < gray.size(); ++i) {
      // Coverage times palette alpha: coverage 128 with alpha 255 gives a = 128, and a red of 255
      // is premultiplied to 128.
      const uint32_t a = gray[i] * c.alpha / 255;
      if (a == 0) continue;
      uint8_t* d = dst.pixels.data() + i * 4;
      const uint8_t src[4] = {static_cast<uint8_t>(c.red * a / 255),
                              static_cast<uint8_t>(c.green * a / 255),
                              static_cast<uint8_t>(c.blue * a / 255), static_cast<uint8_t>(a)};
      for (int ch = 0; ch < 4; ++ch) {
        // Source over destination. With a = 128, white over opaque white gives 128 + 255 * 127 /
        // 255 = 255, so the sum cannot pass 255.
        d[ch] = static_cast<uint8_t>(src[ch] + d[ch] * (255 - a) / 255);
      }
    }
  } while (FT_Get_Color_Glyph_Layer(ft, glyph, &layer_glyph, &colour_index, &it));
  return true;
}

}  // namespace

// Sizes are keyed in quarter pixels, so 10.1 and 10.12 share key 40 while 10.2 gives 41.
int16_t glyph_size_key(float size) {
  return clamp_i16(round_away(4.0 * size));
}

uint32_t subpixel_steps(float size) {
  // The fraction is dropped before the comparisons, so 12.9 counts as 12 and gets 4 steps.
  const double s = std::isnan(size) ? 0 : std::trunc(std::clamp<double>(size, 0, 255));
  if (s < 13) return 4;
  if (s < 18) return 3;
  if (s < 33) return 2;
  return 1;
}

// Keeps the fraction of x rounded down to a step: at 12 px, x = 10.6 gives floor(4 * 0.6) = 2 and
// a shift of 0.5. Using floor keeps the fraction positive for negative x, so -0.25 gives 0.75 and
// bin 3. The negated comparison also sends a NaN size to bin 0.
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
  // An empty bitmap has nothing to draw and counts as success.
  if (bitmap.width == 0 || height == 0) return true;
  auto g = face.lock_ft_face();
  FT_Face ft = g.get();
  if (ft == nullptr || glyph >= static_cast<uint32_t>(ft->num_glyphs) || !(size > 0)) return false;
  apply_weight(g, weight);
  const int strike = NativeFont::pick_strike(ft, size);
  double strike_k = 1;
  if (!FT_IS_SCALABLE(ft) && strike >= 0) {
    if (FT_Select_Size(ft, strike) != 0) return false;
    // y_ppem is in 1/64 pixel, so a 128 px strike drawn at 32 px gives 2048 / 8192 = 0.25.
    // Scalable faces keep a factor of 1, as the size set below already applies to them.
    strike_k = size * 64.0 / ft->available_sizes[strike].y_ppem;
  } else if (FT_Set_Char_Size(ft, 0, static_cast<FT_F26Dot6>(std::lround(size * 64.0)), 72, 72) !=
             0) {
    return false;
  }
  // Layers go first, as the plain load further down would give only the base glyph's single shape.
  // A glyph without layers falls through to it.
  if (bitmap.format == RasterFormat::Rgba && FT_IS_SCALABLE(ft) &&
      colour_layers(ft, glyph, bitmap, x, y)) {
    return true;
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
      // Coverage can be rendered straight into the bitmap because its rows have no padding, which
      // matches the pitch set above.
      bm.buffer = bitmap.pixels.data();
    }
    if (FT_Outline_Get_Bitmap(slot->library, &slot->outline, &bm) != 0) return false;
    if (bitmap.format == RasterFormat::Rgba) {
      // Only alpha is written; the colour channels stay zero, so an outline in an RGBA bitmap is
      // black.
      for (size_t i = 0; i < gray.size(); ++i) bitmap.pixels[i * 4 + 3] = gray[i];
    }
    return true;
  }
  // Other pixel modes, such as one bit per pixel, are refused, since the scaler reads whole bytes.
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
  // The shift is part of the width, so a glyph moved right by a fraction of a pixel still fits.
  const double w = std::ceil(static_cast<double>(b->x1) - b->x0 + shift);
  const double h = std::ceil(static_cast<double>(b->y1) - b->y0);
  // Written as negations so that NaN bounds are turned away too, before the casts to integers
  // below.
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
  // The whole-pixel part of the position goes into the offsets and the fraction stays in the
  // bitmap. With x0 = -2 and shift 0.5 the origin is drawn at column 2.5, the ink starts at 0.5
  // and left is 2.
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
  // Strike glyphs sit an eighth of an em higher; COLR layers are outlines placed as such.
  const bool layered = colour && face.has_colour_layers() &&
                       hb_ot_color_glyph_get_layers(face.face(), glyph, 0, nullptr, nullptr) > 0;
  // The eighth is taken off before the clamp drops the fraction. Emoji faces get it for their
  // uncoloured glyphs as well.
  if (!layered && (colour || face.is_emoji())) top -= size / 8.0;
  out.top = clamp_i16(top);
  return out;
}

RasterGlyph placeholder_glyph(float size, float shift) {
  RasterGlyph out;
  // The cap bounds the allocation for huge sizes, and NaN becomes an empty box.
  const double s = std::clamp<double>(std::isnan(size) ? 0 : size, 0, 4096);
  const auto w = static_cast<uint32_t>(std::ceil(0.66 * s + shift));
  const auto h = static_cast<uint32_t>(std::ceil(s));
  out.bitmap.width = w;
  out.bitmap.pixels.assign(static_cast<size_t>(w) * h, 0);
  // At 12 px without shift the bitmap is 8 × 12 and the outline runs over columns 1 to 7 and rows
  // 1 to 10.
  const auto c0 = static_cast<int64_t>(std::round(shift + s / 12));
  const auto c1 = static_cast<int64_t>(std::ceil(0.66 * s + shift)) - 1;
  const auto r0 = static_cast<int64_t>(std::round(s / 12));
  const auto r1 = static_cast<int64_t>(std::ceil(s - s / 12)) - 1;
  // The range check matters for tiny boxes: size 0.1 with shift 0.75 gives a width of 1 but c0 =
  // 1, one column past the end.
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
