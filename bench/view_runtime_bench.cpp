// The view runtime on a 1023-node tree, 10 levels deep (each cell halves its rect between
// two children), every node wanting pointer and hover events:
//   (a) pointer-move dispatch at 10,000 random points beside the bare hit test of the same
//       points (the dispatch hit-tests once, then updates the hover path and delivers);
//   (b) a redraw without GPU work (status passes and the frame passes), with one leaf
//       marked and with every leaf marked;
//   (c) `ui_call_with_context` from a worker thread, answered by the main thread's drain of
//       the app-event channel, beside a raw round trip: a closure queued under a lock with
//       an eventfd wake, the reply through a second eventfd.
// Medians over repeated rounds; run on one core:
//
//   taskset -c 2 build/release/bench/view_runtime_bench
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "orbgui/app/event_loop.h"
#include "orbgui/gpu/surface.h"
#include "orbgui/ui/ui_node/status_manager.h"
#include "orbgui/ui/ui_view/view_dispatch.h"
#include "orbgui/ui/ui_view/view_root.h"
#include "orbgui/ui/ui_view/view_runtime.h"
#include "orbgui/ui/ui_view/widget_tasks.h"
#include "orbgui/ui/ui_widget/ui_widget_base.h"

namespace {

using namespace orbgui;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kW = 1000, kH = 700;
// A full binary tree of 10 levels: 2^10 - 1 = 1023 cells, 512 of them leaves.
constexpr int kDepth = 10;

class Cell final : public UiWidgetBase<Cell> {
 public:
  // `depth` counts down from kDepth at the top to 1 at a leaf. Leaves are appended in child order,
  // as raw pointers that hold while the tree lives.
  explicit Cell(int depth, std::vector<Cell*>& leaves) : depth_(depth) {
    if (depth > 1) {
      for (int i = 0; i < 2; ++i) kids_.items.push_back(make_widget<Cell>(depth - 1, leaves));
    } else {
      leaves.push_back(this);
    }
  }
  UiWidgetChildren& children() override { return kids_; }
  // A clean cell asked for the same box keeps its children's layout, as real containers do.
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) override {
    // `laid_` guards the first call, when `last_info_` holds no real request yet. The node's own
    // flag must be asked too: a marked cell can be given the same box and still has to pass the
    // layout on.
    if (laid_ && info == last_info_ && !node.ptr->needs_layout())
      return {info.pos, {info.width, info.height}};
    laid_ = true;
    last_info_ = info;
    for (size_t i = 0; i < kids_.items.size(); ++i) {
      kids_.items[i].layout(
          half(Rect::from_xywh(info.pos.x, info.pos.y, info.width, info.height), i), meta);
    }
    return {info.pos, {info.width, info.height}};
  }
  UiWidgetRect place_impl(const Rect& rect, UiContextData& ctx) override {
    rect_ = rect;
    for (size_t i = 0; i < kids_.items.size(); ++i) {
      kids_.items[i].place(half_rect(rect, i), ctx);
    }
    return UiWidgetRect::both(rect);
  }
  void prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) override {
    register_node_rect(rect, ctx);
    for (size_t i = 0; i < kids_.items.size(); ++i) {
      kids_.items[i].prepare_render(UiWidgetRect::both(half_rect(rect.reactive, i)), ctx);
    }
  }
  void render_impl(UiContextData& ctx) override {
    for (auto& k : kids_.items) k.render(ctx);
  }
  // Hands the item back unconsumed so that it goes on to the ancestors; consuming it here would
  // end the bubbling that (a) measures.
  UiEventResult handle_event(UiEventItemBox item, UiWidgetAncestors&, UiContext&) override {
    ++events;
    return {UiEventResult::NOT_CONSUMED, std::move(item)};
  }
  void debug_fmt(std::string& out) const { out += "Cell"; }

  WidgetNode node;
  uint64_t events = 0;

 private:
  // Even depths split top from bottom, odd ones left from right. From 10 down to 2 that is five
  // and four splits, so the leaves form a grid of 16 columns by 32 rows. Halves share the edge
  // `m`, leaving no gap for a point to fall through.
  Rect half_rect(const Rect& r, size_t i) const {
    if (depth_ % 2) {
      const float m = (r.left + r.right) / 2;
      return i == 0 ? Rect{r.left, r.top, m, r.bottom} : Rect{m, r.top, r.right, r.bottom};
    }
    const float m = (r.top + r.bottom) / 2;
    return i == 0 ? Rect{r.left, r.top, r.right, m} : Rect{r.left, m, r.right, r.bottom};
  }
  // The same split in the position-and-size form layout takes, so a child's layout box matches its
  // placed rect.
  UiLayoutInfo half(const Rect& r, size_t i) const {
    const Rect h = half_rect(r, i);
    return {{h.left, h.top}, h.right - h.left, h.bottom - h.top};
  }
  int depth_;
  bool laid_ = false;
  UiLayoutInfo last_info_;
  ChildList kids_;
  Rect rect_;
};

// No timer, no GPU: frames are the passes alone.
struct QuietHost : ViewFrameHost {
  // A hand-driven clock: it stands still until the frame lambda in `main` advances it.
  uint64_t now = 1'000'000;
  uint64_t now_us() override { return now; }
  void stamp_last_full_redraw() override {}
  void schedule_redraw(const UiNodePtr&) override {}
  void schedule_tick_frame(const UiNodePtr&) override {}
  void schedule_repaint(const UiNodePtr&, uint64_t) override {}
  void schedule_repaint_retry(const UiNodePtr&, uint64_t) override {}
  bool ticks_on() override { return false; }
  void post(AppEvent) override {}
  // Reports success without touching the surface, which keeps drawing out of the redraw times.
  bool render(UiContextData&, gpu::Surface&) override { return true; }
};

// Times whole calls of `f`; callers divide by the work inside. `rounds` must be at least 1, and an
// odd count gives a true middle: 15 rounds pick index 7.
template <class F>
double median_ns(int rounds, F&& f) {
  std::vector<double> v;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    f();
    v.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
  }
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

// The main thread's side of (c): waits on the app eventfd and runs each posted context call.
void serve_calls(EventLoop& loop, UiContext& ctx, std::atomic<bool>& done) {
  pollfd p{loop.main_loop.app_wake().fd(), POLLIN, 0};
  while (!done.load(std::memory_order_acquire)) {
    // The 10 ms timeout lets the loop see `done` after the last call, when no further wake comes.
    // A timeout or an interrupted poll just goes round again.
    if (::poll(&p, 1, 10) <= 0) continue;
    // Cleared before draining: an event posted during the drain then raises the wake again.
    // Clearing afterwards could erase that wake and leave the event waiting.
    loop.main_loop.app_wake().clear();
    loop.channel->drain([&](AppEvent ev) {
      if (auto* e = ev.get_if<app_ev::RunWithUiContext>()) {
        auto g = ctx.lock();
        e->fn(&*g);
      }
    });
  }
}

// Times `n` calls one after another, each waited for before the next is posted, so the result is
// round-trip latency and not throughput. The clock runs inside the worker, which leaves out thread
// start and join.
double bench_ui_call(EventLoop& loop, UiView& view, int n) {
  std::atomic<bool> done{false};
  double ns = 0;
  UiNodePtr node = view.root_node();
  std::thread worker([&] {
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
      auto rx = ui_call_with_context<uint32_t>(
          *node, [](UiContextData& d) -> UiCallResult<uint32_t> { return d.frame_counter; });
      (void)rx.wait();
    }
    ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / n;
    done.store(true, std::memory_order_release);
  });
  // Has to run before the join: the worker blocks on replies that this thread gives. After the
  // join `ns` can be read without an atomic.
  serve_calls(loop, view.ctx, done);
  worker.join();
  return ns;
}

double bench_raw_call(UiView& view, int n) {
  const int wake = ::eventfd(0, EFD_CLOEXEC), reply = ::eventfd(0, EFD_CLOEXEC);
  std::mutex mu;
  std::deque<std::function<uint64_t()>> queue;
  std::atomic<bool> done{false};
  double ns = 0;
  std::thread worker([&] {
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
      {
        std::lock_guard lk(mu);
        // The result becomes the value written to the reply eventfd, and a written 0 would not
        // wake the reader; adding 1 makes a frame counter of 0 arrive as 1.
        queue.push_back([&] { return uint64_t{view.ctx.lock()->frame_counter} + 1; });
      }
      uint64_t one = 1, got = 0;
      (void)!::write(wake, &one, 8);
      (void)!::read(reply, &got, 8);
    }
    ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / n;
    done.store(true, std::memory_order_release);
  });
  pollfd p{wake, POLLIN, 0};
  while (!done.load(std::memory_order_acquire)) {
    if (::poll(&p, 1, 10) <= 0) continue;
    uint64_t v;
    (void)!::read(wake, &v, 8);
    // Swapped out under the lock and run outside it, so `mu` is not held while a closure takes the
    // context lock.
    std::deque<std::function<uint64_t()>> batch;
    {
      std::lock_guard lk(mu);
      batch.swap(queue);
    }
    for (auto& f : batch) {
      uint64_t r = f();
      (void)!::write(reply, &r, 8);
    }
  }
  worker.join();
  ::close(wake);
  ::close(reply);
  return ns;
}

int main() {
  EventLoop& loop = create_event_loop();
  std::vector<Cell*> leaves;
  UiView view(UiContext::create(), make_widget<ViewRoot>());
  view.ctx.lock()->set_view_size(kW, kH, 1.0f / 1.1f);
  gpu::OffscreenSurface surface;
  view.window.surface = &surface;
  view.window.frame_interval_us = 16'000;
  ViewRoot& root = *view_root_of(view);
  auto page = make_widget<Cell>(kDepth, leaves);
  Cell* top = page.as_any_mut().downcast<Cell>();
  root.push_layer(std::move(page), nullptr, view.ctx);
  QuietHost host;
  StatusManager::update(0, true, view.root, view.ctx);
  // All cells, for the second configuration of (a): every node wants pointer and hover.
  std::vector<Cell*> all;
  std::vector<Cell*> stack{top};
  while (!stack.empty()) {
    Cell* c = stack.back();
    stack.pop_back();
    all.push_back(c);
    for (size_t i = 0; i < c->children().len(); ++i) {
      stack.push_back(c->children().get_mut(i).widget_mut().as_any_mut().downcast<Cell>());
    }
  }
  // First configuration of (a): just the 512 leaves want events, and their ancestors do not.
  for (Cell* l : leaves)
    l->node.ptr->add_ev_flags(WidgetEventFlags::POINTER | WidgetEventFlags::HOVER);
  auto frame = [&] {
    // Each step is 100,000 us against a frame interval of 16,000, so a redraw never falls within
    // the interval of the one before.
    host.now += 100'000;
    redraw_view(view, host);
    (void)loop.channel->take_all();  // the marks' status-update requests
  };
  frame();
  frame();

  // The fixed seed gives the same points on every run and in both configurations. The scale makes
  // the view about 909 by 636 logical units, so the ranges stay inside it.
  std::mt19937 rng(42);
  std::uniform_real_distribution<float> dx(0, 900), dy(0, 630);  // the logical view
  std::vector<std::pair<float, float>> pts(10'000);
  for (auto& p : pts) p = {dx(rng), dy(rng)};

  auto run_a = [&](const char* label) {
    // Adds up over the 15 rounds, hence the division when printed; using the result also keeps the
    // hit tests from being optimized away.
    size_t hits = 0;
    const double hit_ns = median_ns(15, [&] {
      auto g = view.ctx.lock();
      for (auto& [x, y] : pts) hits += g->render.hit_test(x, y, nullptr, 0x007) != nullptr;
    });
    const double disp_ns = median_ns(15, [&] {
      uint64_t t = 0;
      for (auto& [x, y] : pts) dispatch_pointer_event(view, x, y, ++t);
    });
    std::printf("(a) %s: hits per round %zu\n", label, hits / 15);
    // A median round of 2,000,000 ns over 10,000 points prints as 200.0.
    std::printf("(a)   hit_test       %8.1f ns/point\n", hit_ns / pts.size());
    std::printf("(a)   pointer move   %8.1f ns/point   ratio %.2f\n", disp_ns / pts.size(),
                disp_ns / hit_ns);
  };
  std::printf("nodes %zu, leaves %zu\n", all.size(), leaves.size());
  run_a("leaves want pointer and hover");
  for (Cell* c : all)
    c->node.ptr->add_ev_flags(WidgetEventFlags::POINTER | WidgetEventFlags::HOVER);
  // Settles the tree after the flag change, so that work is not charged to the next timings.
  frame();
  frame();
  run_a("every node wants pointer and hover (10 leaves, 10 enters, 10 bubbled moves a point)");

  const double one_ns = median_ns(51, [&] {
    // Index 512 / 3 = 170, a leaf away from both ends of the tree.
    leaves[leaves.size() / 3]->node.ptr->mark(false);
    frame();
  });
  const double all_ns = median_ns(51, [&] {
    for (Cell* l : leaves) l->node.ptr->mark(false);
    frame();
  });
  std::printf("(b) redraw, one leaf marked  %9.1f us\n", one_ns / 1000);
  std::printf("(b) redraw, all leaves marked %8.1f us   one/all %.3f\n", all_ns / 1000,
              one_ns / all_ns);

  (void)loop.channel->take_all();
  // Leftover events and a stale wake from the redraws would otherwise be served during the first
  // timed calls.
  loop.main_loop.app_wake().clear();
  std::vector<double> ours, raw;
  // The two kinds alternate so that a drift in machine speed touches both; after sorting, index 2
  // of 5 is the median.
  for (int r = 0; r < 5; ++r) {
    ours.push_back(bench_ui_call(loop, view, 20'000));
    raw.push_back(bench_raw_call(view, 20'000));
  }
  std::sort(ours.begin(), ours.end());
  std::sort(raw.begin(), raw.end());
  std::printf("(c) ui_call_with_context %8.1f ns/call\n", ours[2]);
  std::printf("(c) raw post + eventfd   %8.1f ns/call   ratio %.2f\n", raw[2], ours[2] / raw[2]);
  return 0;
}
