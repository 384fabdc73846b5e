// The size cache of a text widget: layout width → content size in logical pixels, plus the
// widths beyond which the result cannot change (the no-wrap width and the overflow width),
// so that a container probing a label many times per frame lays it out once.
//
//   if (auto hit = LayoutFlow::measure_clamped(cache, w); hit.hit) return hit.size;
//   auto size = text_raw::relayout_at_width(para, cache, scale, false, hit.width);
#pragma once

#include <utility>

#include "orbgui/text/layout/text_layout_flow.h"
#include "orbgui/text/layout/text_paragraph.h"
#include "orblib/utils/fast_cache/lay_res_cache.h"

namespace orbgui {

struct LayResSizeCacheWrappable {
  [[no_unique_address]] LayoutMarker need_lay_feed_back;
  float last_no_wrap = -1;
  float last_overflowed = -1;
  float last_lay_width = -1;
  orblib::LayResCache lay_cache;

  // Stores content (c, h) laid out at width b.
  static void store(LayResSizeCacheWrappable& cache, bool wrapped, float b, float c, float h);
  // `store` at b quantised up to half pixels.
  static void store_at_half_px(LayResSizeCacheWrappable& cache, bool wrapped, float b, float c,
                               float h);
};

struct MeasureClamped {
  bool hit = false;
  std::pair<float, float> size;  // on a hit
  float width = 0;               // on a miss: the quantised width to lay out at
};

namespace LayoutFlow {
// True when c ≥ 0 and c equals up(w) exactly.
bool width_matches(float c, float w);
// Fits the paragraph to ceil(x × scale) device pixels; a right-to-left context flag is
// cleared first, which makes the paragraph lay out again.
void set_width(TextParagraph& para, float x, float scale);
// A hit with the stored size, or a miss with up(x).
MeasureClamped measure_clamped(LayResSizeCacheWrappable& cache, float x);
}  // namespace LayoutFlow

namespace text_raw {
// Lays the paragraph out at logical width x and stores the size (at half pixels when
// `exact`); returns (width, height) in logical pixels. The widget clears its ellipsis
// result itself.
std::pair<float, float> relayout_at_width(TextParagraph& para, LayResSizeCacheWrappable& cache,
                                          float scale, bool exact, float x);
}  // namespace text_raw

}  // namespace orbgui
