// Flex layout over a tree of 1,000 leaves: a column of 10 rows of 10 columns of 10 leaves.
//   full layout after a width change   (each round alternates the width by 1 unit)
//   unchanged layout                   (every container answers from its cache)
//   place of the whole tree
// beside the floor: a bare walk calling each leaf's layout once. The allocation counters
// report heap allocations per round (the process's malloc is counted).
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "bench/counting_malloc.h"
#include "orbgui/ui/ui_widgets/flex_container.h"

namespace orbgui {
namespace {

// Takes the width offered up to 60 and a fixed height of 12.
class BenchLeaf final : public UiWidgetBase<BenchLeaf> {
 public:
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta&) override {
    return {info.pos, {info.width < 60 ? info.width : 60, 12}};
  }
  void size_hints(const UiContextMeta&, const SizeHintVisitor& visit) override {
    visit({SizeHint::MinWidth, 4, 0});
  }
  void debug_fmt(std::string& out) const { out += "BenchLeaf"; }
  WidgetNode node;
};

struct BenchTree {
  BenchTree() {
    FlexColumn::Props rp;
    rp.ch_margin = 2;
    rp.flex.cross_align = FlexCrossAlign::Stretch;
    for (int r = 0; r < 10; ++r) {
      FlexRow::Props row;
      row.ch_margin = 4;
      row.flex.main_align = FlexMainAlign::SpaceBetween;
      for (int c = 0; c < 10; ++c) {
        FlexColumn::Props col;
        col.flex.main_size = FlexMainSize::NoSpace;
        for (int l = 0; l < 10; ++l) {
          auto leaf = std::make_unique<BenchLeaf>();
          leaves.push_back(leaf.get());
          col.children.items.emplace_back(std::move(leaf));
        }
        row.children.items.push_back(make_widget<FlexColumn>(std::move(col)));
      }
      rp.children.items.push_back(make_widget<FlexRow>(std::move(row)));
    }
    root = std::make_unique<FlexColumn>(std::move(rp));
    UiContextData& d = data();
    d.changes = 0;
    root->update(d);
    d.changes = 0;
  }
  UiContextData& data() { return ctx.data_unlocked(); }
  UnitLayoutRes layout(float w) { return root->layout({{0, 0}, w, 2000}, data().meta); }

  UiContext ctx = UiContext::create();
  std::unique_ptr<FlexColumn> root;
  std::vector<BenchLeaf*> leaves;
};

void report_allocs(benchmark::State& state, uint64_t before) {
  state.counters["allocs/round"] =
      benchmark::Counter(static_cast<double>(bench::heap_allocations() - before) /
                         static_cast<double>(state.iterations()));
}

void BM_FlexFullLayoutAfterWidthChange(benchmark::State& state) {
  BenchTree t;
  float w = 800;
  t.layout(w);
  const uint64_t before = bench::heap_allocations();
  for (auto _ : state) {
    w = w == 800 ? 801 : 800;
    benchmark::DoNotOptimize(t.layout(w));
  }
  report_allocs(state, before);
}
BENCHMARK(BM_FlexFullLayoutAfterWidthChange);

void BM_FlexReuseLayout(benchmark::State& state) {
  BenchTree t;
  t.layout(800);
  const uint64_t before = bench::heap_allocations();
  for (auto _ : state) benchmark::DoNotOptimize(t.layout(800));
  report_allocs(state, before);
}
BENCHMARK(BM_FlexReuseLayout);

void BM_FlexPlace(benchmark::State& state) {
  BenchTree t;
  UnitLayoutRes r = t.layout(800);
  const Rect rect = r.rect();
  const uint64_t before = bench::heap_allocations();
  for (auto _ : state) benchmark::DoNotOptimize(t.root->place(rect, t.data()));
  report_allocs(state, before);
}
BENCHMARK(BM_FlexPlace);

// The floor: each leaf's layout entry once, through the same virtual entry.
void BM_BareLeafWalk(benchmark::State& state) {
  BenchTree t;
  UiContextMeta& meta = t.data().meta;
  for (auto _ : state) {
    float sum = 0;
    for (BenchLeaf* l : t.leaves) {
      UiWidgetCore& core = *l;
      sum += core.layout({{0, 0}, 80, 2000}, meta).size.width;
    }
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_BareLeafWalk);

}  // namespace
}  // namespace orbgui

BENCHMARK_MAIN();
