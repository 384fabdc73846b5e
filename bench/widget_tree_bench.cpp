// The widget tree's hot paths beside their floors:
//   marking an already-marked node       vs one uncontended tiny-lock lock, compare, unlock
//   an update pass over 1000 handles     vs a bare recursive virtual walk of the same tree
//   a status pass with one marked leaf   in trees of 1k and 10k nodes
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "orbgui/app/event_loop.h"
#include "orbgui/ui/ui_node/status_manager.h"
#include "orbgui/ui/ui_widget/ui_widget_base.h"
#include "orblib/sync/tiny_lock.h"

namespace orbgui {
namespace {

struct Node final : public UiWidgetBase<Node> {
  ChildList& children() override { return kids; }
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta&) override {
    return {info.pos, {0, 0}};
  }
  void debug_fmt(std::string& out) const { out += "Node"; }
  WidgetNode node;
  ChildList kids;
};

// A tree of fan-out 8; nodes[i] in breadth-first order.
struct Tree {
  explicit Tree(size_t n) {
    nodes.push_back(&root);
    for (size_t i = 1; i < n; ++i) {
      Node* parent = nodes[(i - 1) / 8];
      parent->kids.items.push_back(make_widget<Node>());
      nodes.push_back(parent->kids.items.back().as_any_mut().downcast<Node>());
    }
    root.node.ptr->mark(true);
    StatusManager::update(0, true, root, ctx);
    drain();
  }
  static void drain() {
    if (EventLoop* el = process_event_loop()) el->channel->take_all();
  }
  Node root;
  std::vector<Node*> nodes;
  UiContext ctx = UiContext::create();
};

void BM_MarkAlreadyMarked(benchmark::State& state) {
  Tree t(64);
  UiNode& leaf = *t.nodes.back()->node.ptr;
  leaf.mark(false);
  for (auto _ : state) leaf.mark(false);
  Tree::drain();
}
BENCHMARK(BM_MarkAlreadyMarked);

void BM_TinyLockCompareFloor(benchmark::State& state) {
  orblib::TinyLockByte lock;
  uint16_t word = 1;
  for (auto _ : state) {
    lock.lock();
    uint16_t v = word;
    benchmark::DoNotOptimize(v);
    bool same = (v | 1) == v;
    benchmark::DoNotOptimize(same);
    lock.unlock();
  }
}
BENCHMARK(BM_TinyLockCompareFloor);

void BM_UpdatePass1000Handles(benchmark::State& state) {
  Tree t(1000);
  UiContextData& data = t.ctx.data_unlocked();
  for (auto _ : state) t.root.update(data);
}
BENCHMARK(BM_UpdatePass1000Handles);

// The floor: the same shape as plain objects with one virtual call per node.
struct Bare {
  virtual ~Bare() = default;
  virtual void visit(int& acc) {
    ++acc;
    for (auto& c : kids) c->visit(acc);
  }
  std::vector<std::unique_ptr<Bare>> kids;
};

void BM_BareVirtualWalk1000(benchmark::State& state) {
  std::vector<Bare*> nodes;
  Bare root;
  nodes.push_back(&root);
  for (size_t i = 1; i < 1000; ++i) {
    Bare* parent = nodes[(i - 1) / 8];
    parent->kids.push_back(std::make_unique<Bare>());
    nodes.push_back(parent->kids.back().get());
  }
  for (auto _ : state) {
    int acc = 0;
    root.visit(acc);
    benchmark::DoNotOptimize(acc);
  }
}
BENCHMARK(BM_BareVirtualWalk1000);

// Only the pass is timed: the mark before it (whose wake-up post walks to the root) is not.
void BM_StatusPassOneMarkedLeaf(benchmark::State& state) {
  Tree t(static_cast<size_t>(state.range(0)));
  UiNode& leaf = *t.nodes.back()->node.ptr;
  size_t i = 0;
  for (auto _ : state) {
    leaf.mark(false);
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(StatusManager::update(0, true, t.root, t.ctx));
    auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    if ((++i & 1023) == 0) Tree::drain();  // each mark of a quiet root posts a wake-up
  }
  Tree::drain();
}
BENCHMARK(BM_StatusPassOneMarkedLeaf)->Arg(1000)->Arg(10000)->UseManualTime();

}  // namespace
}  // namespace orbgui

int main(int argc, char** argv) {
  orbgui::create_event_loop();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
