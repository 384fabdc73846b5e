// Glyph bitmaps: the cache key of a glyph at a size and subpixel bin, the FreeType rasteriser
// (8-bit coverage, or premultiplied RGBA from colour strikes), and the placeholder box drawn
// for characters no face has.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "orbgui/text/font_item.h"
#include "orbgui/text/glyph_bounds.h"

namespace orbgui {

enum class RasterFormat : uint8_t { Alpha8 = 0, Rgba = 1 };

// One bitmap: rows top to bottom, each exactly width × bytes per pixel; RGBA premultiplied.
struct RasterResPiece {
  RasterFormat format = RasterFormat::Alpha8;
  std::vector<uint8_t> pixels;
  uint32_t width = 0;

  uint32_t bytes_per_pixel() const { return format == RasterFormat::Rgba ? 4 : 1; }
  uint32_t height() const {
    return width == 0 ? 0 : static_cast<uint32_t>(pixels.size() / (width * bytes_per_pixel()));
  }
};

struct GlyphKey {
  const void* font = nullptr;  // the face's identity; null for placeholder boxes
  uint32_t glyph = 0;
  int16_t size = 0;  // round(4 × font size), clamped to i16
  uint8_t subpixel = 0;
  uint8_t flag = 0;
  friend bool operator==(const GlyphKey&, const GlyphKey&) = default;
};
// Inline: every glyph drawn is looked up by it.
struct GlyphKeyHash {
  size_t operator()(const GlyphKey& k) const noexcept {
    uint64_t h = reinterpret_cast<uintptr_t>(k.font);
    h = h * 0x9E3779B97F4A7C15ull ^ k.glyph;
    h = h * 0x9E3779B97F4A7C15ull ^
        (uint64_t{static_cast<uint16_t>(k.size)} << 16 | uint64_t{k.subpixel} << 8 | k.flag);
    return static_cast<size_t>(h ^ (h >> 29));
  }
};

// round(4 × size) clamped to i16 (NaN giving 0).
int16_t glyph_size_key(float size);
// Subpixel steps: 4 below 13 px, 3 below 18, 2 below 33, else 1.
uint32_t subpixel_steps(float size);
// The key's bin and the right shift in pixels it stands for; bins only below 32 px.
struct SubpixelBin {
  uint8_t bin = 0;
  float shift = 0;
};
SubpixelBin subpixel_bin(float size, float x);

// A bitmap with the offsets of its glyph entry: its left edge is at floor(pen x) - left, its
// top at round(baseline y) - top.
struct RasterGlyph {
  RasterResPiece bitmap;
  int16_t left = 0;
  int16_t top = 0;
};

// The glyph of `face` at `size` shifted right by `shift` px: its bounds size the bitmap. None
// when the glyph has no bounds, FreeType cannot load it (one Warn per face) or the bitmap
// would exceed `max_dim` texels on a side (one Warn); nothing is allocated then.
std::optional<RasterGlyph> rasterise_glyph(const FontItem& face, uint32_t glyph, float size,
                                           float shift, uint32_t max_dim);
// Draws one glyph into `bitmap` (prepared, zeroed) with its origin at (x, y) from the top
// left, at the face's weight when the face is variable. False when FreeType cannot.
bool raster_glyph_freetype(const FontItem& face, uint16_t weight, uint32_t glyph,
                           RasterResPiece& bitmap, float size, float x, float y);
// The box drawn for a character without a face: ceil(0.66 s + shift) × ceil(s) with a
// one-pixel outline.
RasterGlyph placeholder_glyph(float size, float shift);

}  // namespace orbgui
