// Test widgets for the view tree: a container that records what the tree does to it
// (mounts, status changes, events, provided values seen), and a small tree with a context.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "orbgui/ui/ui_node/status_manager.h"
#include "orbgui/ui/ui_widget/ui_widget_base.h"

namespace orbgui::test_support {

// Each hook is optional: an override does its own recording first and then calls the hook if one
// is set. Tests can therefore watch the tree through the counters and the log, or step in at one
// point without a new widget class.
class TestWidget final : public UiWidgetBase<TestWidget> {
 public:
  // With a null `log` nothing is noted, but the counters still run.
  explicit TestWidget(std::string name, std::vector<std::string>* log = nullptr)
      : name(std::move(name)), log(log) {}

  UiWidgetChildren& children() override { return kids; }
  // The count and the log entry come before the hook, so `on_mount` already sees this mount in
  // both.
  void on_mounted(UiContext&) override {
    ++mounted;
    note("mounted");
    if (on_mount) on_mount(*this);
  }
  void provide_to_descendants(UiContextMeta& meta, uint8_t phase) override {
    if (provide) provide(meta, phase);
  }
  void update_impl(UiContextData& ctx) override {
    note("update");
    // Runs ahead of the base class's update, so what the hook changes in the widget is in place by
    // then.
    if (on_update) on_update(*this, ctx);
    UiWidgetCore::update_impl(ctx);
  }
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta&) override {
    // Takes the offered position with zero size, and does not lay out the children.
    return {info.pos, {0, 0}};
  }
  void size_hints(const UiContextMeta&, const SizeHintVisitor& visit) override {
    for (const SizeHint& h : hints) visit(h);
  }
  void on_status_change(UiWidgetAncestors& a, UiContext&) override {
    ++status_changes;
    note("status");
    if (on_status) on_status(*this, a);
  }
  UiEventResult handle_event(UiEventItemBox item, UiWidgetAncestors& a, UiContext&) override {
    note("event");
    if (on_event) return on_event(*this, std::move(item), a);
    // Without a hook the item is handed back unconsumed.
    return {UiEventResult::NOT_CONSUMED, std::move(item)};
  }

  // The child shares this widget's log, so one list holds the whole tree's entries in the order
  // they happened.
  TestWidget& add(std::string child_name) {
    kids.items.push_back(make_widget<TestWidget>(std::move(child_name), log));
    return child(kids.items.size() - 1);
  }
  // The child must be a TestWidget, because the downcast result is dereferenced directly.
  TestWidget& child(size_t i) { return *kids.items[i].as_any_mut().downcast<TestWidget>(); }
  UiNode& n() { return *node.ptr; }
  void debug_fmt(std::string& out) const { out += "TestWidget(" + name + ")"; }

  WidgetNode node;
  std::string name;
  ChildList kids;
  std::vector<SizeHint> hints;
  int mounted = 0;
  int status_changes = 0;
  std::vector<std::string>* log = nullptr;
  std::function<void(TestWidget&)> on_mount;
  std::function<void(UiContextMeta&, uint8_t)> provide;
  std::function<void(TestWidget&, UiContextData&)> on_update;
  std::function<void(TestWidget&, UiWidgetAncestors&)> on_status;
  std::function<UiEventResult(TestWidget&, UiEventItemBox, UiWidgetAncestors&)> on_event;

 private:
  void note(const char* what) {
    if (log) log->push_back(name + ":" + what);
  }
};

// A root widget with a context; `link` runs status passes until the tree is linked.
struct TestTree {
  TestTree() : root("root", &log) {}
  // One call is one pass; nothing here repeats it until the tree settles.
  uint16_t pass(bool run_updates = true) {
    return StatusManager::update(0, run_updates, root, ctx);
  }

  // Declared before `root`, which keeps its address, so it is destroyed after it.
  std::vector<std::string> log;
  TestWidget root;
  UiContext ctx = UiContext::create();
};

}  // namespace orbgui::test_support
