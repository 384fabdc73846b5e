/*
 * Sizes harfbuzz fonts, shapes one byte range of a run and judges whether a face could draw it.
 * The glyphs stay in the caller's buffer, are viewed in place as spans and can then be put to the
 * acceptance checks. The only state shared between calls is an atomic count of shapings.
 */
#include "orbgui/text/hb_shape.h"

#include <atomic>
#include <cmath>
#include <limits>

namespace orbgui {

namespace HbFont {

int32_t scale_for(float size) {
  if (std::isnan(size)) return 0;
  const double v = std::round(static_cast<double>(size) * 128.0);
  // Compared as doubles before the cast, which would be undefined out of range. A size of 12.5
  // gives 1600.
  if (v >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
    return std::numeric_limits<int32_t>::max();
  }
  if (v <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
    return std::numeric_limits<int32_t>::min();
  }
  return static_cast<int32_t>(v);
}

uint32_t ppem_for(float size) {
  if (!(size > 0)) return 0;  // negative and NaN
  if (size >= static_cast<float>(std::numeric_limits<uint32_t>::max())) {
    return std::numeric_limits<uint32_t>::max();
  }
  return static_cast<uint32_t>(size);
}

void set_size(hb_font_t* font, float size) {
  const int32_t s = scale_for(size);
  hb_font_set_scale(font, s, s);
  const uint32_t p = ppem_for(size);
  hb_font_set_ppem(font, p, p);
}

}  // namespace HbFont

namespace NativeFont {

namespace {
std::atomic<uint64_t> shape_passes{0};
}  // namespace

uint64_t shape_pass_count() {
  return shape_passes.load(std::memory_order_relaxed);
}

void shape_range(const ShapeCtx& ctx, const FontItem& face, uint32_t start, uint32_t end,
                 hb_buffer_t* buffer, bool rtl) {
  hb_buffer_clear_contents(buffer);
  hb_buffer_set_direction(buffer, rtl ? HB_DIRECTION_RTL : HB_DIRECTION_LTR);
  const int len = static_cast<int>(end - start);
  // The text pointer starts at the range, so harfbuzz sees no neighbouring characters and numbers
  // clusters from 0.
  hb_buffer_add_utf8(buffer, ctx.text.data() + start, len, 0, len);
  if (start != 0) {
    unsigned n = 0;
    hb_glyph_info_t* infos = hb_buffer_get_glyph_infos(buffer, &n);
    // With start 5, a glyph at byte 2 of the range becomes cluster 7.
    for (unsigned i = 0; i < n; ++i) infos[i].cluster += start;
  }
  hb_buffer_set_not_found_glyph(buffer, 0xFFFFFFFF);
  hb_buffer_set_invisible_glyph(buffer, 0xFFFFFFFE);
  hb_buffer_set_language(buffer, ctx.language);
  // Fills in only what is still unset, such as the script; the direction chosen above stays.
  hb_buffer_guess_segment_properties(buffer);
  hb_font_t* font = face.sized_font(ctx.font_size);
  hb_shape(font, buffer, nullptr, 0);
  hb_font_destroy(font);
  shape_passes.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace NativeFont

// The spans borrow the buffer's memory, so they hold only until it is changed or freed.
HbGlyphs hb_glyphs(hb_buffer_t* buffer) {
  unsigned n = 0;
  const hb_glyph_info_t* infos = hb_buffer_get_glyph_infos(buffer, &n);
  unsigned m = 0;
  const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buffer, &m);
  if (pos == nullptr) m = 0;
  const unsigned k = n < m ? n : m;
  return HbGlyphs{{infos, k}, {pos, k}};
}

bool accepts_ordinary(const HbGlyphs& g) {
  for (const auto& i : g.infos) {
    if (i.codepoint != 0xFFFFFFFF) return true;
  }
  return false;
}

bool accepts_multi_glyph_cluster(const HbGlyphs& g) {
  bool real = false;
  for (const auto& i : g.infos) {
    if (i.codepoint == 0xFFFFFFFF || i.codepoint == 0) return false;
    // Invisible glyphs neither reject the run nor count as real, so a run of nothing else is
    // refused.
    if (i.codepoint != 0xFFFFFFFE) real = true;
  }
  return real;
}

bool is_multi_glyph_cluster(const HbGlyphs& g) {
  if (g.infos.size() < 2) return false;
  for (const auto& i : g.infos) {
    if (i.cluster != g.infos[0].cluster) return false;
  }
  return true;
}

}  // namespace orbgui
