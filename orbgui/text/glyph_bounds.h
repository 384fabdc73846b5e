// Ink bounds of one glyph of a face at a size, in pixels with y down, from two sources: the
// face's glyph extents at the shaping scale (with one pixel of margin), and the face's bitmap
// strikes or outline (rounded outward, emoji moved down by size / 8).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "orbgui/text/font_item.h"

typedef struct FT_FaceRec_* FT_Face;

namespace orbgui {

struct GlyphBounds {
  uint8_t flag = 0;  // 1: a colour glyph (rasterised in RGBA)
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  friend bool operator==(const GlyphBounds&, const GlyphBounds&) = default;
};

// Records an outline as segments: kind 0 line, 1 quadratic, 2 cubic; `pts` holds the control
// points and the end point, `from` the start.
class GlyphOutlineCollector {
 public:
  struct Segment {
    uint8_t kind;
    float from[2];
    float pts[3][2];
  };
  void move_to(float x, float y);
  void line_to(float x, float y);
  void quad_to(float x1, float y1, float x, float y);
  void curve_to(float x1, float y1, float x2, float y2, float x, float y);
  void close();
  const std::vector<Segment>& segments() const { return segments_; }
  // The box of every point met (control points included); none without points.
  std::optional<GlyphBounds> control_box() const;
  // Collects a FreeType outline; false when FreeType rejects it.
  bool collect(const void* ft_outline);

 private:
  void touch(float x, float y);
  std::vector<Segment> segments_;
  float cur_[2] = {0, 0};
  float start_[2] = {0, 0};
  bool open_ = false;
  bool any_ = false;
  float box_[4] = {0, 0, 0, 0};
};

namespace NativeFont {
// From the face's glyph extents at `size`: one pixel of margin on every side; none for a
// glyph id past the face, an empty box or a size that is not a positive finite number.
std::optional<GlyphBounds> glyph_bounds_coretext(const FontItem& face, uint32_t glyph, float size);
// From the face's bitmap strikes, else its outline, read with FreeType.
std::optional<GlyphBounds> glyph_bounds_outline(const FontItem& face, uint32_t glyph, float size);
// The same with the FreeType face already locked.
std::optional<GlyphBounds> glyph_bounds_outline_ft(FT_Face ft, bool is_emoji, uint32_t glyph,
                                                   float size);
// The first source that answers.
std::optional<GlyphBounds> glyph_bounds(const FontItem& face, uint32_t glyph, float size);
// The strike index for `size` among the strikes' pixel sizes: the smallest not below the
// size, else the largest; -1 without strikes.
int pick_strike(FT_Face ft, float size);
}  // namespace NativeFont

}  // namespace orbgui
