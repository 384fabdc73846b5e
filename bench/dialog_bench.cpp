// Dialogs on llvmpipe (LP_NUM_THREADS 4 unless set): from the open request of a settings-size
// dialog (header, 30 rows, footer) to its first complete frame, beside the same card built
// and drawn as a plain layer in the same run; and a select cycle across 1,000 labels beside
// a bare walk that only tests the same tree's rects for overlap. Each reports a p95 over its
// repetitions.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "orbgui/app/event_loop.h"
#include "orbgui/gpu/device.h"
#include "orbgui/gpu/surface.h"
#include "orbgui/test_support/app_test_support.h"
#include "orbgui/test_support/font_fixture.h"
#include "orbgui/test_support/gpu_fixture.h"
#include "orbgui/ui/ui_components/dialog/dialog.h"
#include "orbgui/ui/ui_context/ui_view.h"
#include "orbgui/ui/ui_node/status_manager.h"
#include "orbgui/ui/ui_text/select_region.h"
#include "orbgui/ui/ui_text/text_raw.h"
#include "orbgui/ui/ui_view/view_root.h"
#include "orbgui/ui/ui_view/view_runtime.h"
#include "orbgui/ui/ui_widgets/flex_container.h"
#include "orbgui/ui/ui_widgets/layout_boxes.h"
#include "orbgui/ui/ui_widgets/styled_box.h"

namespace orbgui {
namespace {

constexpr uint32_t kDlgBenchW = 1000;
constexpr uint32_t kDlgBenchH = 800;
constexpr int kDlgRows = 30;
constexpr int kRegionLabels = 1000;

test_support::FixtureShaper& dlg_bench_shaper() {
  static auto* ts = new test_support::TestFontSystem(test_support::shared_font_fixture());
  static auto* s = new test_support::FixtureShaper(*ts);
  return *s;
}

UiWidgetBox dlg_bench_label(std::string text) {
  TextRawProps p;
  p.text = UiStr::string(std::move(text));
  p.selectable = true;
  auto w = std::make_unique<TextRaw>(std::move(p));
  w->st.text.para.shaper = &dlg_bench_shaper();
  return UiWidgetBox(std::move(w));
}

UiWidgetBox dlg_bench_rows(int n) {
  FlexColumn::Props col;
  for (int i = 0; i < n; ++i) {
    col.children.items.push_back(dlg_bench_label("Setting row " + std::to_string(i)));
  }
  return make_widget<FlexColumn>(std::move(col));
}

// The dialog's card without the dialog: header, rows and footer in a column on a card.
UiWidgetBox dlg_bench_card() {
  FlexColumn::Props col;
  col.children.items.push_back(dlg_bench_label("Settings"));
  col.children.items.push_back(dlg_bench_rows(kDlgRows));
  col.children.items.push_back(dlg_bench_label("Changes are saved at once."));
  CardProps card = default_box_props();
  card.padding = {6, 6, 6, 6};
  card.child = make_widget<FlexColumn>(std::move(col));
  CenterProps cp;
  cp.child = make_widget<Card>(std::move(card));
  return make_widget<Center>(std::move(cp));
}

double dlg_bench_p95(const std::vector<double>& v) {
  std::vector<double> s = v;
  std::sort(s.begin(), s.end());
  if (s.empty()) return 0;
  const size_t i = static_cast<size_t>(std::ceil(0.95 * static_cast<double>(s.size()))) - 1;
  return s[std::min(i, s.size() - 1)];
}

struct DlgBenchView {
  DlgBenchView() : g(test_support::headless_gpu()) {
    auto ctx = UiContext::create_with_gpu({g.device, g.queue, gpu::TextureFormat::Rgba8Unorm,
                                           kDlgBenchW, kDlgBenchH, 1.0f / 1.1f, 1});
    if (!ctx) return;
    ctx->lock()->meta.animations_enabled = 0;
    view = std::make_unique<UiView>(std::move(*ctx), make_widget<ViewRoot>());
    auto base = make_widget<EmptyBox>();
    opener = base.ui_node();
    view_root_of(*view)->push_layer(std::move(base), view->input_focus, view->ctx);
    gpu::SurfaceConfiguration sc;
    sc.format = gpu::TextureFormat::Rgba8Unorm;
    sc.width = kDlgBenchW;
    sc.height = kDlgBenchH;
    sc.usage = gpu::TextureUsage::RenderAttachment | gpu::TextureUsage::CopySrc;
    surface.configure(g.device, sc);
    view->window.surface = &surface;
  }
  // Status and frame passes until the tree is quiet, then one presented frame.
  void frame() {
    for (int i = 0; i < 3; ++i) {
      StatusManager::update(0, true, view->root, view->ctx);
      view->run_frame_passes(false);
    }
    auto lock = view->ctx.lock();
    (void)UiView::render_to_gpu(*lock, surface);
    g.device->poll(gpu::PollMode::Wait);
  }
  const test_support::HeadlessGpu& g;
  gpu::OffscreenSurface surface;
  std::unique_ptr<UiView> view;
  UiNodePtr opener;
};

void dialog_or_card_frame(benchmark::State& state, bool dialog) {
  setenv("LP_NUM_THREADS", "4", 0);
  DlgBenchView v;
  if (!v.view) {
    state.SkipWithError("no GPU context");
    return;
  }
  std::vector<AppEvent> posted;
  set_dialog_post([&](AppEvent ev) { posted.push_back(std::move(ev)); });
  v.frame();
  for (auto _ : state) {
    UiNodePtr node;
    if (dialog) {
      auto [cfg, dlg] = new_dialog_state(dlg_bench_rows(kDlgRows));
      cfg.header = dlg_bench_label("Settings");
      cfg.footer = dlg_bench_label("Changes are saved at once.");
      cfg.on_close = UiDialogRef::close_fn();
      UiDialogRef out;
      build_dialog(out, std::move(cfg), v.opener);
      for (AppEvent& ev : posted) {
        if (auto* p = ev.get_if<app_ev::PushTopLayer>()) {
          view_root_of(*v.view)->push_layer(
              UiWidgetBox(std::unique_ptr<UiWidget>(p->packet.widget.release())),
              v.view->input_focus, v.view->ctx);
        }
      }
      posted.clear();
      node = out.node;
    } else {
      UiWidgetBox card = dlg_bench_card();
      node = card.ui_node();
      view_root_of(*v.view)->push_layer(std::move(card), v.view->input_focus, v.view->ctx);
    }
    v.frame();
    state.PauseTiming();
    (void)view_root_of(*v.view)->remove_layer(node.get());
    posted.clear();
    v.frame();
    (void)test_support::collect_posted_events();
    state.ResumeTiming();
  }
  set_dialog_post(nullptr);
}

void BM_DialogRequestToFirstFrame(benchmark::State& state) {
  dialog_or_card_frame(state, true);
}
void BM_SameCardAsALayer(benchmark::State& state) {
  dialog_or_card_frame(state, false);
}
BENCHMARK(BM_SameCardAsALayer)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(12)
    ->ComputeStatistics("p95", dlg_bench_p95);
BENCHMARK(BM_DialogRequestToFirstFrame)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(12)
    ->ComputeStatistics("p95", dlg_bench_p95);

// A page holding the region at (10, 10), 400 wide.
class DlgBenchPage final : public UiWidgetBase<DlgBenchPage> {
 public:
  explicit DlgBenchPage(UiWidgetBox child) : kids_(std::move(child)) {}
  UiWidgetChildren& children() override { return kids_; }
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) override {
    rect_ = kids_.child.run_layout({{10, 10}, 400, INFINITY}, meta).rect();
    return {info.pos, {info.width, info.height}};
  }
  UiWidgetRect place_impl(const Rect& rect, UiContextData& ctx) override {
    rects_ = kids_.child.run_place(rect_, ctx);
    return UiWidgetRect::both(rect);
  }
  void prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) override {
    register_node_rect(rect, ctx);
    kids_.child.run_prepare_render(rects_, ctx);
  }
  void render_impl(UiContextData& ctx) override { kids_.child.run_render(ctx); }
  void debug_fmt(std::string& out) const { out += "DlgBenchPage"; }
  WidgetNode node;

 private:
  OneChild kids_;
  Rect rect_;
  UiWidgetRect rects_;
};

void region_walk(benchmark::State& state, bool cycle) {
  UiView view(UiContext::create(), make_widget<ViewRoot>());
  view.ctx.lock()->set_view_size(420, 20000, 1.0f / 1.1f);
  auto region = select_region_wrap(dlg_bench_rows(kRegionLabels));
  SelectRegion* r = region.as_any_mut().downcast<SelectRegion>();
  view_root_of(view)->push_layer(make_widget<DlgBenchPage>(std::move(region)), view.input_focus,
                                 view.ctx);
  StatusManager::update(0, true, view.root, view.ctx);
  view.run_frame_passes(false);
  UiWidgetChildren& col = r->children().get_mut(0).widget_mut().children();
  auto* a = col.get_mut(10).widget_mut().as_any_mut().downcast<TextRaw>();
  auto* b = col.get_mut(kRegionLabels - 10).widget_mut().as_any_mut().downcast<TextRaw>();
  const Offset p{a->st.rect.left + 20, (a->st.rect.top + a->st.rect.bottom) / 2};
  const Offset q{b->st.rect.left + 20, (b->st.rect.top + b->st.rect.bottom) / 2};
  const Rect span{std::min(p.x, q.x), std::min(p.y, q.y), std::max(p.x, q.x), std::max(p.y, q.y)};
  uint64_t rounds = 0;
  uint64_t hits = 0;
  uint64_t n = 0;
  for (auto _ : state) {
    if (cycle) {
      rounds += r->select_cycle(p, q, false).rounds;
      // The labels ask for repaints: the posted events are dropped now and then.
      if (++n % 16 == 0) {
        state.PauseTiming();
        (void)test_support::collect_posted_events();
        state.ResumeTiming();
      }
    } else {
      // The bare walk: depth first over the same tree, each rect tested against the span.
      std::vector<UiWidget*> stack{&r->children().get_mut(0)};
      while (!stack.empty()) {
        UiWidget* w = stack.back();
        stack.pop_back();
        const Rect rr = w->widget_mut().ui_node()->visible_rect();
        if (rr.right < span.left || rr.left > span.right || rr.bottom < span.top ||
            rr.top > span.bottom) {
          continue;
        }
        ++hits;
        UiWidgetChildren& kids = w->widget_mut().children();
        for (size_t i = kids.len(); i-- > 0;) stack.push_back(&kids.get_mut(i));
      }
    }
  }
  benchmark::DoNotOptimize(hits);
  state.counters["labels"] = kRegionLabels;
  if (cycle)
    state.counters["rounds"] =
        benchmark::Counter(double(rounds), benchmark::Counter::kAvgIterations);
}

void BM_BareOverlapWalk1000(benchmark::State& state) {
  region_walk(state, false);
}
void BM_SelectCycle1000(benchmark::State& state) {
  region_walk(state, true);
}
BENCHMARK(BM_BareOverlapWalk1000)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(12)
    ->ComputeStatistics("p95", dlg_bench_p95);
BENCHMARK(BM_SelectCycle1000)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(12)
    ->ComputeStatistics("p95", dlg_bench_p95);

}  // namespace
}  // namespace orbgui

int main(int argc, char** argv) {
  orbgui::create_event_loop();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
