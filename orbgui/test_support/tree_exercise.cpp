/*
 * Builds a tree of small widgets and puts it through bursts in which several threads change node
 * flags at random while the calling thread waits. After each burst the calling thread counts the
 * posted update requests, runs one status pass and records the outcome. The nodes write mounts and
 * focus changes into whichever report `current` points at, so it is redirected before the threads
 * of a burst start.
 */
#include "orbgui/test_support/tree_exercise.h"

#include <fmt/format.h>

#include <atomic>
#include <barrier>
#include <random>
#include <thread>

#include "orbgui/app/app_event.h"
#include "orbgui/app/event_loop.h"
#include "orbgui/ui/ui_node/status_manager.h"
#include "orbgui/ui/ui_widget/ui_widget_base.h"

namespace orbgui::test_support {

namespace {

struct Node final : public UiWidgetBase<Node> {
  // Takes the address of the caller's pointer, not of a report, so one assignment to that pointer
  // redirects every node.
  explicit Node(uint32_t id, BurstReport** report) : id(id), report(report) {
    node.ptr->add_ev_flags(WidgetEventFlags::KEY_FOCUS);
  }
  UiWidgetChildren& children() override { return kids; }
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta&) override {
    return {info.pos, {0, 0}};
  }
  void on_mounted(UiContext&) override { ++(*report)->mounted; }
  UiEventResult handle_event(UiEventItemBox item, UiWidgetAncestors&, UiContext&) override {
    bool gained = std::get<bool>(item->ev.payload);
    (*report)->focus.push_back(fmt::format("node {} {}", id, gained ? "gained" : "lost"));
    return {UiEventResult::STOP, nullptr};
  }
  void debug_fmt(std::string& out) const { out += fmt::format("Node({})", id); }

  WidgetNode node;
  uint32_t id;
  BurstReport** report;
  ChildList kids;
};

// Empties the whole channel but counts only the status requests; events of other kinds are
// dropped.
size_t take_status_posts() {
  EventLoop* el = process_event_loop();
  if (!el) return 0;
  el->main_loop.app_wake().clear();
  size_t n = 0;
  for (AppEvent& e : el->channel->take_all()) n += e.kind() == AppEventKind::RequestStatusUpdate;
  return n;
}

// Reads each node's own status, so a focused descendant does not make its ancestors count.
uint32_t count_focused(UiWidget& w) {
  uint32_t n = (w.widget_mut().ui_node()->own_status() & UiNodeStatus::FOCUSED) ? 1 : 0;
  UiWidgetChildren& c = w.widget_mut().children();
  for (size_t i = 0; i < c.len(); ++i) n += count_focused(c.get_mut(i));
  return n;
}

}  // namespace

std::vector<BurstReport> run_tree_exercise(const TreeExerciseOptions& opts) {
  BurstReport setup;
  BurstReport* current = &setup;
  // A tree of fan-out 8 in breadth-first order; nodes[i] is the i-th node.
  std::vector<Node*> nodes;
  Node root(0, &current);
  nodes.push_back(&root);
  for (uint32_t i = 1; i < opts.nodes; ++i) {
    // Integer division gives the parent: nodes 1 to 8 hang under node 0, and node 17 under (17 -
    // 1) / 8 = 2.
    Node* parent = nodes[(i - 1) / 8];
    parent->kids.items.push_back(make_widget<Node>(i, &current));
    nodes.push_back(parent->kids.items.back().as_any_mut().downcast<Node>());
  }
  UiContext ctx = UiContext::create();
  // This first pass goes into `setup`, and its posts are thrown away, so the first burst starts
  // its counts from zero.
  root.node.ptr->mark(true);
  StatusManager::update(0, true, root, ctx);
  take_status_posts();

  std::vector<BurstReport> reports;
  for (uint32_t b = 0; b < opts.bursts; ++b) {
    reports.emplace_back();
    // Growing the vector may move the reports, so the pointer is taken again after each
    // emplace_back.
    current = &reports.back();
    std::barrier start(opts.threads);
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < opts.threads; ++t) {
      threads.emplace_back([&, t] {
        // Each thread's sequence repeats from run to run, though the interleaving does not: seed
        // 1, burst 2, thread 3 gives 1000003 + 262 + 3 = 1000268.
        std::mt19937_64 rng(opts.seed * 1000003 + b * 131 + t);
        std::uniform_int_distribution<uint32_t> pick(0, opts.nodes - 1);
        start.arrive_and_wait();
        for (uint32_t k = 0; k < opts.marks_per_thread; ++k) {
          UiNode& n = *nodes[pick(rng)]->node.ptr;
          switch (rng() % 5) {
            case 0:
            case 1:
              n.mark(false);
              break;
            case 2:
              n.add_ev_flags(WidgetEventFlags::POINTER);
              break;
            case 3:
              n.remove_ev_flags(WidgetEventFlags::POINTER);
              break;
            // One draw in five lands here and one in 64 of those asks for focus, so the default 8
            // × 200 marks make about five requests.
            default:
              // Rarely: a focus request.
              if (rng() % 64 == 0)
                n.request_focus();
              else
                n.mark(false);
              break;
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    // Taken after the join and before the pass, so only posts caused by the threads' marks are
    // counted.
    current->status_update_posts = take_status_posts();
    current->handled = StatusManager::update(0, true, root, ctx);
    current->root_after = root.node.ptr->status();
    current->focused_nodes = count_focused(root);
    take_status_posts();  // what the focus events' handlers may have caused
  }
  return reports;
}

}  // namespace orbgui::test_support
