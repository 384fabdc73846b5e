/*
 * Remembers the size of laid-out text by width, so that a repeated question needs no new layout.
 * measure_clamped answers from the cache or returns a quantised width to lay out at.
 * relayout_at_width then fits the paragraph and hands the size to store, which chooses the key and
 * sets the two bounds that measure_clamped tries first.
 */
#include "orbgui/text/layout/lay_res_size_cache.h"

#include <cmath>

namespace orbgui {

namespace {

// Overflow beyond this many pixels counts as overflow.
constexpr float kSizeTolerance = 0.2f;

}  // namespace

void LayResSizeCacheWrappable::store(LayResSizeCacheWrappable& cache, bool wrapped, float b,
                                     float c, float h) {
  const float f = orblib::down_half_px(c);
  // With b = 100 and f = 43, an unwrapped result is filed under 43, and each later width from 43
  // up finds it through last_no_wrap.
  if (!wrapped && b != 0) cache.last_no_wrap = f;
  float k = 0;
  if (b <= 0) {
    k = b;
  } else if (b < f && std::fabs(f - b) > kSizeTolerance) {
    // An unbreakable line with b = 30 and f = 50 is filed under 50, so widths up to 50 share it.
    cache.last_overflowed = f;
    k = f;
  } else if (wrapped || b == 0) {
    k = b;
  } else {
    k = f;
  }
  cache.last_lay_width = b;
  if (cache.lay_cache.touch(k)) return;
  cache.lay_cache.store(k, {c, h});
}

void LayResSizeCacheWrappable::store_at_half_px(LayResSizeCacheWrappable& cache, bool wrapped,
                                                float b, float c, float h) {
  store(cache, wrapped, orblib::up_half_px(b), c, h);
}

bool LayoutFlow::width_matches(float c, float w) {
  return c >= 0 && c == orblib::up_half_px(w);
}

void LayoutFlow::set_width(TextParagraph& para, float x, float scale) {
  if (para.ctx_rtl) {
    para.ctx_rtl = false;
    para.layouted = false;
  }
  para.fit_width(std::ceil(x * scale));
}

MeasureClamped LayoutFlow::measure_clamped(LayResSizeCacheWrappable& cache, float x) {
  auto& lc = cache.lay_cache;
  // A bound of -1 is unset. An entry gone from the cache falls through to the next lookup.
  if (cache.last_overflowed >= 0 && x <= cache.last_overflowed) {
    if (auto hit = lc.get(cache.last_overflowed)) return {true, *hit, 0};
  }
  if (cache.last_no_wrap >= 0 && x >= cache.last_no_wrap) {
    if (auto hit = lc.get(cache.last_no_wrap)) return {true, *hit, 0};
  }
  if (auto hit = lc.get(x)) return {true, *hit, 0};
  return {false, {0, 0}, orblib::up_half_px(x)};
}

std::pair<float, float> text_raw::relayout_at_width(TextParagraph& para,
                                                    LayResSizeCacheWrappable& cache, float scale,
                                                    bool exact, float x) {
  if (!(scale > 0) || !std::isfinite(scale)) scale = 1;
  LayoutFlow::set_width(para, x, scale);
  bool multi = false;
  for (const SinglePara& p : para.paras) multi = multi || p.lines.size() > 1;
  // Wrapped text takes the whole width offered; a single line takes its own, rounded up: 43.2 px
  // at scale 1.5 gives 44 / 1.5, then 30.
  const float w = multi ? x : std::ceil(std::ceil(para.max_width_px) / scale);
  const float h = para.height / scale;
  const bool wrapped = multi || x == 0;
  if (exact) {
    LayResSizeCacheWrappable::store_at_half_px(cache, wrapped, x, w, h);
  } else {
    LayResSizeCacheWrappable::store(cache, wrapped, x, w, h);
  }
  return {w, h};
}

}  // namespace orbgui
