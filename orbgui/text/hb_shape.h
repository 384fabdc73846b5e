// Shaping one byte range of a run with harfbuzz: the buffer reports characters the face has no
// glyph for as `kGlyphNotFound` and default-ignorable ones as `kGlyphInvisible`; positions are
// in 1/128 pixel (the font's scale is the size × 128).
#pragma once

#include <hb.h>

#include <cstdint>
#include <span>
#include <string_view>

#include "orbgui/text/font_item.h"

namespace orbgui {

namespace HbFont {
// Scale x = y = round(size × 128) (halves away from zero, saturating to i32, NaN giving 0);
// pixels per em x = y = size truncated (negative giving 0, saturating to u32).
void set_size(hb_font_t* font, float size);
int32_t scale_for(float size);
uint32_t ppem_for(float size);
}  // namespace HbFont

// What every shaping of one resolve-and-shape call shares.
struct ShapeCtx {
  std::string_view text;  // the whole run
  float font_size = 0;
  hb_language_t language = HB_LANGUAGE_INVALID;
};

namespace NativeFont {
// Clears the buffer, adds text[start, end) without context (glyph clusters stay byte offsets
// into the whole run), shapes it with the face's font at the call's size in the given
// direction and leaves the glyphs in the buffer.
void shape_range(const ShapeCtx& ctx, const FontItem& face, uint32_t start, uint32_t end,
                 hb_buffer_t* buffer, bool rtl);
// The harfbuzz shapings `shape_range` has run in this process.
uint64_t shape_pass_count();
}  // namespace NativeFont

// The shaped glyphs of a buffer (infos and positions have the same length).
struct HbGlyphs {
  std::span<const hb_glyph_info_t> infos;
  std::span<const hb_glyph_position_t> pos;
};
HbGlyphs hb_glyphs(hb_buffer_t* buffer);

// The acceptance of a face for a shaped run: an ordinary run needs one glyph found; a run that
// is one cluster drawn with several glyphs needs none missing, none 0 and one real glyph.
bool accepts_ordinary(const HbGlyphs& g);
bool accepts_multi_glyph_cluster(const HbGlyphs& g);
// Several glyphs, all of one cluster.
bool is_multi_glyph_cluster(const HbGlyphs& g);

}  // namespace orbgui
