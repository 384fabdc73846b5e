// A frame of 300 text widgets (mixed lengths, 20 of them cut with "...") drawn on llvmpipe
// beside a frame of bare `draw_glyphs` calls for the same shaped lines, in the same run; the
// widget frame marks its page so that every label goes through layout, prepare and render
// again (from their caches). The counters report the shaping calls and cache-miss layouts of
// those re-frames, which must stay at zero. LP_NUM_THREADS defaults to 4.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "orbgui/gpu/device.h"
#include "orbgui/gpu/surface.h"
#include "orbgui/test_support/font_fixture.h"
#include "orbgui/test_support/gpu_fixture.h"
#include "orbgui/ui/glyph/glyph_cache.h"
#include "orbgui/ui/ui_context/render_ops.h"
#include "orbgui/ui/ui_context/ui_view.h"
#include "orbgui/ui/ui_text/text_paint.h"
#include "orbgui/ui/ui_text/text_raw.h"

namespace orbgui {
namespace {

// Three columns of 100 rows fit this size: the last cell's right edge is 10 + 2 * 316 + 300 = 942
// and its bottom 10 + 99 * 17 + 17 = 1710. More labels or taller rows need a larger height.
constexpr uint32_t kBenchW = 960;
constexpr uint32_t kBenchH = 1720;
constexpr int kLabels = 300;
constexpr int kCut = 20;

// Forwards to the fixture shaper unchanged and counts the calls, so a re-frame that misses the
// shaping cache shows up as a rise in `calls`.
class BenchCountingShaper final : public Shaper {
 public:
  explicit BenchCountingShaper(test_support::TestFontSystem& ts) : inner_(ts) {}
  TextShapedRes shape(const FontProperties& f, std::string_view t, std::span<const uint8_t> l,
                      float s) override {
    ++calls;
    return inner_.shape(f, t, l, s);
  }
  uint64_t calls = 0;

 private:
  test_support::FixtureShaper inner_;
};

// Allocated once and not deleted, so the fonts outlive the widgets and the shaper built on them,
// whatever the order of static destruction.
test_support::TestFontSystem& bench_fonts() {
  static auto* ts = new test_support::TestFontSystem(test_support::shared_font_fixture());
  return *ts;
}
BenchCountingShaper& bench_shaper() {
  static auto* s = new BenchCountingShaper(bench_fonts());
  return *s;
}

std::string bench_text(int i) {
  static const char* kWords[] = {"launcher", "file",   "open", "recent", "settings",
                                 "search",   "window", "task", "copy",   "result"};
  std::string t;
  // Uncut labels get 1 to 9 words, the first kCut 13 to 21, enough to overflow their narrower
  // cell. Label 19 gets 1 + 133 % 9 + 12 = 20 words, label 20 gets 1 + 140 % 9 = 6.
  const int words = 1 + (i * 7) % 9 + (i < kCut ? 12 : 0);
  for (int w = 0; w < words; ++w) {
    if (w) t += ' ';
    // A step of 3 through 10 words repeats none before the tenth; label 0 starts "launcher recent
    // window result".
    t += kWords[(i + w * 3) % 10];
  }
  return t;
}

// Layout, place, prepare and the bare plans take their boxes from here, so they agree without
// storing any. Label 4 sits in column 1, row 1: left 326, top 27, right 476 (a cut one, 150 wide),
// bottom 44.
Rect bench_cell(int i) {
  const float x = 10 + static_cast<float>(i % 3) * 316;
  const float y = 10 + static_cast<float>(i / 3) * 17;
  return {x, y, x + (i < kCut ? 150 : 300), y + 17};
}

// The labels at fixed cells; `bare` draws their shaped lines with no widget around them.
class BenchPage final : public UiWidgetBase<BenchPage> {
 public:
  explicit BenchPage(bool bare) : bare_(bare) {
    for (int i = 0; i < kLabels; ++i) {
      TextRawProps p;
      p.text = UiStr::string(bench_text(i));
      p.text_overflow = i < kCut ? TextOverflow::Ellipsis : TextOverflow::None;
      TextRaw w(std::move(p));
      // The shared counting shaper must be in place before the first layout, or that label's
      // shaping would escape the count.
      w.st.text.para.shaper = &bench_shaper();
      kids_.items.push_back(std::move(w));
    }
  }
  UiWidgetChildren& children() override { return kids_; }
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) override {
    for (int i = 0; i < kLabels; ++i) {
      const Rect c = bench_cell(i);
      (void)kids_.items[i].layout({{c.left, c.top}, c.right - c.left, c.bottom - c.top}, meta);
    }
    return {info.pos, {info.width, info.height}};
  }
  UiWidgetRect place_impl(const Rect& rect, UiContextData& ctx) override {
    for (int i = 0; i < kLabels; ++i) (void)kids_.items[i].place(bench_cell(i), ctx);
    return UiWidgetRect::both(rect);
  }
  void prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) override {
    register_node_rect(rect, ctx);
    for (int i = 0; i < kLabels; ++i) {
      kids_.items[i].prepare_render(UiWidgetRect::both(bench_cell(i)), ctx);
    }
    // Planned once, after the children have been laid out and prepared, then replayed by later
    // bare frames; a label whose text changed afterwards would still draw its old plan. The
    // children's own prepare above runs in both modes, so the modes part in render.
    if (bare_ && plans_.empty()) {
      for (int i = 0; i < kLabels; ++i) {
        const Rect c = bench_cell(i);
        TextPaintPlan plan;
        plan_text_raw(kids_.items[i].st.text, {c.left, c.top, c.right, c.bottom},
                      {0, 0, float(kBenchW), float(kBenchH)}, 1, {}, plan);
        plans_.push_back(std::move(plan));
      }
    }
  }
  void render_impl(UiContextData& ctx) override {
    // The background is filled in both modes, so it adds the same cost to both sides of the
    // comparison.
    Renderer::fill_rect(ctx, {0, 0, float(kBenchW), float(kBenchH)}, 0xFFFFFFFF);
    if (!bare_) {
      for (TextRaw& w : kids_.items) w.render(ctx);
      return;
    }
    for (const TextPaintPlan& plan : plans_) {
      for (const TextPaintSlice& s : plan.slices) {
        draw_glyphs(ctx, 0xFF000000, *s.shaped, s.trim, s.width, s.x, s.baseline);
      }
    }
  }
  // Sums two running totals over the labels; the caller subtracts a reading taken after warm-up.
  uint64_t relayouts() const {
    uint64_t n = 0;
    for (const TextRaw& w : kids_.items) n += w.st.relayouts + w.st.text_pushes;
    return n;
  }
  void debug_fmt(std::string& out) const { out += "BenchPage"; }
  WidgetNode node;

 private:
  TypedChildList<TextRaw> kids_;
  std::vector<TextPaintPlan> plans_;
  bool bare_;
};

void text_widget_frame(benchmark::State& state, bool bare) {
  // Set before the GPU is created, since llvmpipe reads it when it starts up. The last argument 0
  // keeps a value already in the environment.
  setenv("LP_NUM_THREADS", "4", 0);
  const auto& g = test_support::headless_gpu();
  auto ctx = UiContext::create_with_gpu(
      {g.device, g.queue, gpu::TextureFormat::Rgba8Unorm, kBenchW, kBenchH, 1.0f / 1.1f, 1});
  if (!ctx) {
    state.SkipWithError("no GPU context");
    return;
  }
  auto page = make_widget<BenchPage>(bare);
  // Taken before the page moves into the view; the move hands over ownership and leaves the widget
  // at its address, so `p` stays usable while `view` lives.
  BenchPage* p = page.as_any_mut().downcast<BenchPage>();
  UiView view(std::move(*ctx), std::move(page));
  gpu::OffscreenSurface surface;
  gpu::SurfaceConfiguration sc;
  sc.format = gpu::TextureFormat::Rgba8Unorm;
  sc.width = kBenchW;
  sc.height = kBenchH;
  sc.usage = gpu::TextureUsage::RenderAttachment | gpu::TextureUsage::CopySrc;
  surface.configure(g.device, sc);
  // Marking comes first so that the passes have work to do. The final wait keeps the GPU's drawing
  // inside the measured time instead of letting it spill into the next frame.
  auto frame = [&] {
    p->node.ptr->mark(false);
    view.run_frame_passes(false);
    auto lock = view.ctx.lock();
    (void)UiView::render_to_gpu(*lock, surface);
    g.device->poll(gpu::PollMode::Wait);
  };
  // Warm-up: the first layouts, shaping and glyph uploads happen here, outside the timed loop.
  frame();
  frame();
  // The shaper is shared by both benchmarks and by repeated runs of one, so only the difference
  // from this point tells about the timed frames.
  const uint64_t shaped = bench_shaper().calls;
  const uint64_t laid = p->relayouts();
  for (auto _ : state) frame();
  state.counters["shaping_calls"] = static_cast<double>(bench_shaper().calls - shaped);
  state.counters["layouts"] = static_cast<double>(p->relayouts() - laid);
  state.counters["labels"] = kLabels;
}

void BM_TextWidgetFrame(benchmark::State& state) {
  text_widget_frame(state, false);
}
void BM_BareDrawGlyphsFrame(benchmark::State& state) {
  text_widget_frame(state, true);
}
// The floor is registered first, so its result is printed above the widget frame's.
BENCHMARK(BM_BareDrawGlyphsFrame)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_TextWidgetFrame)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace orbgui

BENCHMARK_MAIN();
