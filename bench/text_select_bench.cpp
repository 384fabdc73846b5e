// Selection over one long paragraph (2,000 wrapped lines by default): `select_to` of the
// whole text, and a drag step (hit test of the pointer, then `select_to` there) as a pointer
// move runs it. CPU only: the frame around it is `text_widget_bench`'s and `frame_bench`'s.
#include <benchmark/benchmark.h>

#include <string>

#include "orbgui/test_support/font_fixture.h"
#include "orbgui/ui/ui_text/text_raw.h"

namespace orbgui {
namespace {

struct SelectBenchText {
  SelectBenchText() : ts(test_support::shared_font_fixture()), shaper(ts) {
    std::string t;
    for (int i = 0; i < 2000; ++i) {
      t += "line " + std::to_string(i) + " of the selectable paragraph, with some words\n";
    }
    TextParagraph& para = e.para;
    para.shaper = &shaper;
    para.selectable = true;
    para.style.px_em = 13;
    para.text = std::move(t);
    para.set_dirty_and_relayout(true);
    size = TextRaw::relayout_at_width(para, cache, 1, false, 600);
  }
  test_support::TestFontSystem ts;
  test_support::FixtureShaper shaper;
  TextEllipsis e;
  LayResSizeCacheWrappable cache;
  std::pair<float, float> size;
};

SelectBenchText& select_bench_text() {
  static auto* t = new SelectBenchText();
  return *t;
}

void BM_SelectWhole(benchmark::State& state) {
  SelectBenchText& t = select_bench_text();
  const auto len = static_cast<uint32_t>(t.e.para.text.size());
  for (auto _ : state) {
    TextSelectState s;
    s.select_start = 0;
    TextRaw::select_to(t.e, s, len, 1);
    benchmark::DoNotOptimize(s.selections.data());
  }
  state.counters["lines"] = static_cast<double>(t.size.second / (13 * 1.2));
}
BENCHMARK(BM_SelectWhole)->Unit(benchmark::kMicrosecond);

void BM_DragStep(benchmark::State& state) {
  SelectBenchText& t = select_bench_text();
  TextSelectState s;
  s.select_start = 0;
  float y = 0;
  for (auto _ : state) {
    y += 37;
    if (y > t.size.second) y = 0;
    const auto hit = TextRaw::hit_test(t.e, 300, y, {0, 0}, 1);
    TextRaw::select_to(t.e, s, hit.pos, 1);
    benchmark::DoNotOptimize(s.selections.data());
  }
}
BENCHMARK(BM_DragStep)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orbgui

BENCHMARK_MAIN();
