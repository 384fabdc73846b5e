// Painting the visible lines of a long paragraph (plan plus glyph-cache quads) beside the
// floor of the same run, the bare glyph-cache calls for those parts; and the ellipsis of a
// 200-character label recomputed (a real size change) and reused (a change of at most
// 0.1 px). Fixture fonts, one thread, a GPU that keeps nothing.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/null_glyph_gpu.h"
#include "orbgui/test_support/font_fixture.h"
#include "orbgui/text/layout/text_ellipsis.h"
#include "orbgui/text/layout/text_paint_plan.h"
#include "orbgui/ui/glyph/glyph_cache.h"

namespace orbgui {
namespace {

class PaintSink : public GlyphBatchSink {
 public:
  void push_glyphs(GlyphPipeline, const std::shared_ptr<void>&,
                   std::span<const UiTexVertex> v) override {
    vertices += v.size();
  }
  size_t vertices = 0;
};

test_support::TestFontSystem& paint_fonts() {
  static auto* ts = new test_support::TestFontSystem(test_support::shared_font_fixture());
  return *ts;
}

// A paragraph of `lines` short lines laid out at 600 px.
TextParagraph& paragraph(int lines) {
  static std::map<int, std::unique_ptr<TextParagraph>> made;
  auto& p = made[lines];
  if (!p) {
    static test_support::FixtureShaper shaper(paint_fonts());
    p = std::make_unique<TextParagraph>();
    p->shaper = &shaper;
    p->style.px_em = 14;
    for (int i = 0; i < lines; ++i) {
      p->text += "Line " + std::to_string(i) + ": the quick brown fox jumps over the dog\n";
    }
    p->fit_width(600);
  }
  return *p;
}

struct PaintRig {
  GlyphCache cache{std::make_unique<bench::NullGlyphGpu>()};
  PaintSink sink;
  GlyphDraw draw;
  PaintRig() { draw.sink = &sink; }
  void prepare(const TextPaintSlice& s) {
    cache.prepare(draw, 0xFF000000, *s.shaped, s.trim, s.width, s.x, s.baseline);
  }
};

// The 40 visible lines starting at line 100 (14 px × 1.5 a line, 3.5 px between paragraphs).
TextRect visible_clip() {
  const float step = 14 * 1.5f + 14 * 0.25f;
  return {0, 100 * step, 600, 140 * step - 1};
}

void BM_PaintVisibleLines(benchmark::State& state) {
  TextParagraph& p = paragraph(static_cast<int>(state.range(0)));
  PaintRig rig;
  std::vector<TextPaintSlice> slices;
  const TextRect clip = visible_clip();
  for (auto _ : state) {
    slices.clear();
    plan_paint_lines(p, {0, 0, 600, 1e9f}, clip, 0, 0, 1, slices);
    for (const TextPaintSlice& s : slices) rig.prepare(s);
  }
  if (slices.size() != 40) state.SkipWithError("expected 40 visible lines");
  benchmark::DoNotOptimize(rig.sink.vertices);
}
BENCHMARK(BM_PaintVisibleLines)->Arg(200)->Arg(2000);

void BM_PaintFloorBareGlyphCache(benchmark::State& state) {
  TextParagraph& p = paragraph(static_cast<int>(state.range(0)));
  PaintRig rig;
  std::vector<TextPaintSlice> slices;
  plan_paint_lines(p, {0, 0, 600, 1e9f}, visible_clip(), 0, 0, 1, slices);
  for (auto _ : state) {
    for (const TextPaintSlice& s : slices) rig.prepare(s);
  }
  benchmark::DoNotOptimize(rig.sink.vertices);
}
BENCHMARK(BM_PaintFloorBareGlyphCache)->Arg(200)->Arg(2000);

struct EllRig {
  test_support::FixtureShaper shaper{paint_fonts()};
  TextEllipsis e;
  LayResSizeCacheWrappable cache;
  EllRig() {
    e.para.shaper = &shaper;
    e.para.style.px_em = 14;
    e.para.max_line = 1;
    for (int i = 0; e.para.text.size() < 200; ++i) e.para.text += "word" + std::to_string(i) + " ";
    e.para.text.resize(200);
    e.overflow = true;
  }
};

// Heights 21 and 22 both show the one line: a size change that recomputes the cut without
// laying the paragraph out again.
void BM_EllipsisRecompute(benchmark::State& state) {
  EllRig r;
  float h = 21;
  for (auto _ : state) {
    h = h == 21 ? 22 : 21;
    TextEllipsis::layout(r.e, r.cache, {300, h}, 1, false);
  }
  if (!r.e.info.ellipsis) state.SkipWithError("the label was not cut");
}
BENCHMARK(BM_EllipsisRecompute);

void BM_EllipsisReuse(benchmark::State& state) {
  EllRig r;
  TextEllipsis::layout(r.e, r.cache, {300, 21}, 1, false);
  float h = 21;
  for (auto _ : state) {
    h = h == 21 ? 21.05f : 21;
    TextEllipsis::layout(r.e, r.cache, {300, h}, 1, false);
  }
  if (!r.e.info.ellipsis) state.SkipWithError("the label was not cut");
}
BENCHMARK(BM_EllipsisReuse);

}  // namespace
}  // namespace orbgui

BENCHMARK_MAIN();
