/*
 * Checks the widget core against small trees: child access, the update and layout entries, values
 * provided to descendants, ancestor chains and event dispatch. Widgets with settable hooks record
 * what they see during a pass, and the tests compare those records with the expected order. Many
 * tests also take the provider length before a pass and expect the same length after it, because
 * values left behind would leak into later siblings. The death tests pin the messages with which
 * invalid child access and unhandled default hooks end the program.
 */
#include "orbgui/ui/ui_widget/ui_widget.h"

#include <gtest/gtest.h>

#include "orbgui/test_support/app_test_support.h"
#include "orbgui/test_support/ui_test_widgets.h"
#include "orbgui/ui/theme/theme_box.h"
#include "orbgui/ui/ui_event/dispatch.h"
#include "orbgui/ui/ui_widget/ui_widget_base.h"

namespace orbgui {
namespace {

using test_support::TestTree;
using test_support::TestWidget;

// Lookups go by type, so `v` is what tells one pushed Marker from another.
struct Marker {
  int v = 0;
  ORB_DEBUG_FIELDS(Marker, v)
};

// Pushes its value in its update body, as a form does, not in provide_to_descendants.
class FormLike final : public UiWidgetBase<FormLike> {
 public:
  UiWidgetChildren& children() override { return kids; }
  void update_impl(UiContextData& ctx) override {
    // Pushed before the base body runs, because that body visits the children and they must find
    // the value. Nothing is popped here: UiWidgetBase::update took the provider length before
    // calling this and cuts back to it afterwards.
    ctx.meta.provide(Marker{5});
    UiWidgetCore::update_impl(ctx);
  }
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta&) override {
    return {info.pos, {0, 0}};
  }
  // UiWidgetBase::fmt calls this on the concrete type, so a widget without ORB_DEBUG_FIELDS has to
  // write it by hand.
  void debug_fmt(std::string& out) const { out += "FormLike"; }
  WidgetNode node;
  ChildList kids;
};

// gtest builds a new fixture for each test, so tree, log and providers do not carry over between
// tests.
class UiWidgetTest : public test_support::AppLoopTest {
 protected:
  UiContextData& data() { return t.ctx.data_unlocked(); }
  UiContextMeta& meta() { return data().meta; }
  TestTree t;
};

TEST_F(UiWidgetTest, LeafHasNoChildrenAndAHiddenName) {
  EmptyBox leaf;
  EXPECT_EQ(leaf.children().len(), 0u);
  int visits = 0;
  leaf.children().for_each([&](const UiWidget&) { ++visits; });
  leaf.for_each_child([&](UiWidget&) { ++visits; });
  EXPECT_EQ(visits, 0);
  EXPECT_EQ(leaf.widget_name(), "widget name hidden in release mode");
  UiWidgetBox boxed = make_widget<EmptyBox>();
  EXPECT_EQ(boxed.widget_name(), "widget name hidden in release mode");
  EXPECT_NE(boxed.as_any_mut().downcast<EmptyBox>(), nullptr);
  EXPECT_EQ(boxed.as_any_mut().downcast<TestWidget>(), nullptr);
}

TEST_F(UiWidgetTest, OneBoxedChildAndOptionalChild) {
  OneChild one(make_widget<EmptyBox>());
  EXPECT_EQ(one.len(), 1u);
  // The collection hands out the box itself, not the widget inside it.
  EXPECT_EQ(&one.get_mut(0), &one.child);
  OptionalChild none;
  EXPECT_EQ(none.len(), 0u);
  UiWidgetBox opt = boxed_none_widget();
  EXPECT_EQ(opt.children().len(), 0u);
  UnitLayoutRes r = opt.run_layout({{4, 5}, 10, 10}, meta());
  // The position passes through and the size is 0 × 0, although 10 × 10 was available.
  EXPECT_EQ(r, (UnitLayoutRes{{4, 5}, {0, 0}}));
}

TEST_F(UiWidgetTest, EmptyChildrenAccessEndsTheProgram) {
  // EXPECT_DEATH runs its statement in a child process, so the test itself carries on after the
  // abort.
  EXPECT_DEATH(empty_children().get_mut(0), "internal error: entered unreachable code");
  EXPECT_DEATH(
      {
        ChildList l;
        l.get_mut(1);
      },
      "index out of bounds");
}

TEST_F(UiWidgetTest, DefaultEventAndTickHooksEndTheProgram) {
  EmptyBox leaf;
  UiWidgetAncestors none;
  EXPECT_DEATH(
      leaf.handle_event(box_event_item(UiEvent::key(), nullptr, 0), none, t.ctx),
      "internal error: entered unreachable code: Widget: widget name hidden in release mode");
  EXPECT_DEATH(
      leaf.on_tick(0, none, t.ctx),
      "internal error: entered unreachable code: Widget: widget name hidden in release mode");
}

TEST_F(UiWidgetTest, AncestorChainCountsFromTheNearest) {
  TestWidget root("root"), a("a"), b("b");
  struct Entry {
    UiWidget* widget;
    size_t next;
  };
  // Chains are stored root first, so index 0 of the chain is the last entry here: get(0) is b and
  // get(2) is root.
  Entry entries[] = {{&root, 0}, {&a, 0}, {&b, 0}};
  UiWidgetAncestors anc(entries, 3);
  EXPECT_EQ(anc.len(), 3u);
  EXPECT_EQ(anc.get(0), &b);
  EXPECT_EQ(anc.get(2), &root);
  // Past the end an ancestor lookup gives null, whereas child access ends the program.
  EXPECT_EQ(anc.get(3), nullptr);
  // Taking the nearest ancestor shortens the chain: the length goes from 3 to 2 and index 0 moves
  // from b to a.
  EXPECT_EQ(anc.next(), &b);
  EXPECT_EQ(anc.len(), 2u);
  EXPECT_EQ(anc.get(0), &a);
  // The nearest of a type is the parent even when an outer one has it too.
  UiWidgetAncestors again(entries, 3);
  EXPECT_EQ(nearest_ancestor<TestWidget>(again), &b);
  EXPECT_EQ(nearest_ancestor<EmptyBox>(again), nullptr);
}

TEST_F(UiWidgetTest, ProvidedValueIsSeenInOwnImplAndBelowButNotBySiblings) {
  TestWidget& a = t.root.add("a");
  TestWidget& a1 = a.add("a1");
  TestWidget& b = t.root.add("b");
  a.provide = [](UiContextMeta& m, uint8_t) { m.provide(Marker{7}); };
  std::vector<std::string> seen;
  auto look = [&seen](TestWidget& self, UiContextData& ctx) {
    Marker* m = ctx.meta.nearest<Marker>();
    seen.push_back(self.name + "=" + (m ? std::to_string(m->v) : "none"));
  };
  a.on_update = a1.on_update = b.on_update = look;
  size_t before = meta().provider_len();
  t.root.update(data());
  // The order shows that a's hook runs before its child's. By the time b runs, a's entry has cut
  // its 7 away, hence "none".
  EXPECT_EQ(seen, (std::vector<std::string>{"a=7", "a1=7", "b=none"}));
  EXPECT_EQ(meta().provider_len(), before);
}

TEST_F(UiWidgetTest, BoxedChildValuesArePushedTwice) {
  TestWidget& a = t.root.add("a");
  a.provide = [](UiContextMeta& m, uint8_t) { m.provide(Marker{1}); };
  size_t inside = 0;
  a.on_update = [&](TestWidget&, UiContextData& ctx) {
    inside = ctx.meta.provider_stack(ui_type_id<Marker>())->size();
  };
  size_t before = meta().provider_len();
  t.root.kids.items[0].run_update(data());
  // Updating through the box leaves two equal Markers on the stack while the body runs. A nearest
  // lookup cannot tell, but code that counts entries must expect the duplicate.
  EXPECT_EQ(inside, 2u);
  EXPECT_EQ(meta().provider_len(), before);
}

TEST_F(UiWidgetTest, ValuesPushedInAnUpdateBodyReachTheChildrenAndAreCutBack) {
  // With no provide_to_descendants of its own, FormLike can supply the Marker only from its update
  // body, so this covers the truncation that runs even when the provide call is skipped.
  static_assert(!FormLike::provides_values());
  UiWidgetBox form = make_widget<FormLike>();
  auto* f = form.as_any_mut().downcast<FormLike>();
  f->kids.items.push_back(make_widget<TestWidget>("item"));
  int seen = 0;
  f->kids.items[0].as_any_mut().downcast<TestWidget>()->on_update = [&](TestWidget&,
                                                                        UiContextData& ctx) {
    // The results stay distinct: 0 means the hook never ran, -1 that it ran without finding a
    // Marker, and 5 that the form's value arrived.
    seen = ctx.meta.nearest<Marker>() ? ctx.meta.nearest<Marker>()->v : -1;
  };
  size_t before = meta().provider_len();
  form.run_update(data());
  EXPECT_EQ(seen, 5);
  EXPECT_EQ(meta().provider_len(), before);
}

TEST_F(UiWidgetTest, TruncationEdgeCases) {
  UiContextMeta& m = meta();
  size_t base = m.provider_len();
  m.provide(Marker{1});
  size_t mid = m.provider_len();
  m.provide(Marker{2});
  m.truncate_providers(m.provider_len());  // equal: nothing
  EXPECT_EQ(m.nearest<Marker>()->v, 2);
  // With a base of 0 the lengths go 0, 1, 2; cutting to mid, which is 1, removes only Marker 2 and
  // uncovers Marker 1.
  m.truncate_providers(mid);
  EXPECT_EQ(m.nearest<Marker>()->v, 1);
  EXPECT_TRUE(m.scan<Marker>([](const Marker& x) { return x.v == 1; }));
  m.truncate_providers(base);
  EXPECT_EQ(m.nearest<Marker>(), nullptr);
  EXPECT_NE(m.provider_stack(ui_type_id<Marker>()), nullptr);  // the empty stack stays
  m.pop_providers(base + 5);                                   // longer than the order: nothing
  EXPECT_EQ(m.provider_len(), base);
}

TEST_F(UiWidgetTest, ReplayProvidesRootFirstWithPhaseSix) {
  std::vector<std::string> calls;
  TestWidget r("r"), a("a"), b("b");
  for (TestWidget* w : {&r, &a, &b}) {
    // `w` is captured by value because the loop variable is gone when the hook runs; `calls` is
    // shared by reference.
    w->provide = [&calls, w](UiContextMeta& m, uint8_t phase) {
      calls.push_back(w->name + std::to_string(phase));
      m.provide(Marker{1});
    };
  }
  struct Entry {
    UiWidget* widget;
  };
  Entry entries[] = {{&r}, {&a}, {&b}};
  UiWidgetAncestors anc(entries, 3);
  size_t before = meta().provider_len();
  // The replay leaves its values pushed and returns the length from before them, so the caller
  // must truncate to that length when done.
  size_t saved = meta().provide_from_ancestors(anc);
  EXPECT_EQ(saved, before);
  EXPECT_EQ(calls, (std::vector<std::string>{"r6", "a6", "b6"}));
  meta().truncate_providers(saved);
  EXPECT_EQ(meta().provider_len(), before);
}

TEST_F(UiWidgetTest, ThemeBoxChangesPrimaryForItsSubtreeOnly) {
  const Color red = Color::rgba(255, 0, 0, 255);
  std::vector<uint32_t> seen;
  auto child = make_widget<TestWidget>("inner");
  child.as_any_mut().downcast<TestWidget>()->on_update = [&](TestWidget&, UiContextData& ctx) {
    seen.push_back(UiColor::primary().resolve(ctx.meta));
  };
  t.root.kids.items.push_back(make_widget<ThemeBox>(std::move(child), [red](UiContextMeta& m) {
    // Starting from the current theme keeps its other settings; only the primary colour differs
    // below the box.
    UiTheme th = m.theme();
    th.pri_color = red;
    m.provide_theme(std::move(th));
  }));
  TestWidget& after = t.root.add("after");
  after.on_update = [&](TestWidget&, UiContextData& ctx) {
    seen.push_back(UiColor::primary().resolve(ctx.meta));
  };
  t.root.update(data());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], red.to_u32());
  // The sibling runs after the box's theme has been cut back, so it resolves the default colour
  // again.
  EXPECT_EQ(seen[1], UiTheme::for_mode(false).pri_color.to_u32());
}

TEST_F(UiWidgetTest, LayoutWithHintsNarrowsTheCallersInfo) {
  TestWidget w("w");
  w.hints = {{SizeHint::MaxWidth, 100, 0}};
  UiLayoutInfo info{{0, 0}, INFINITY, INFINITY};
  w.layout_with_hints(info, meta());
  // The hint is written into the caller's own struct: the width drops from INFINITY to 100.
  EXPECT_EQ(info.width, 100);
}

TEST_F(UiWidgetTest, DispatchBubblesOnlyBubblingKindsToInterestedAncestors) {
  TestWidget& a = t.root.add("a");
  TestWidget& b = a.add("b");
  TestWidget& c = b.add("c");
  for (TestWidget* w : {&t.root, &b, &c}) w->n().add_ev_flags(WidgetEventFlags::KEY_FOCUS);
  struct Entry {
    UiWidget* widget;
  };
  Entry entries[] = {{&t.root}, {&a}, {&b}};
  auto run = [&](UiEvent ev) {
    t.log.clear();
    // Each run gets a new chain and an empty log, so one dispatch cannot affect the next.
    UiWidgetAncestors anc(entries, 3);
    return dispatch_to_widget(false, box_event_item(std::move(ev), nullptr, 0), anc, c, t.ctx);
  };
  UiEventResult r = run(UiEvent::key());  // bubbles; a is skipped (no interest)
  EXPECT_EQ(t.log, (std::vector<std::string>{"c:event", "b:event", "root:event"}));
  EXPECT_EQ(r.code, 0);
  // When no widget stops the event, the item comes back to the caller with code 0.
  ASSERT_TRUE(r.item);
  run(UiEvent::text("x"));  // does not bubble
  EXPECT_EQ(t.log, (std::vector<std::string>{"c:event"}));
  // The hook stays on b for the next run, where STOP ends the bubbling before root is reached.
  b.on_event = [](TestWidget&, UiEventItemBox, UiWidgetAncestors&) {
    return UiEventResult{UiEventResult::STOP, nullptr};
  };
  r = run(UiEvent::key());
  EXPECT_EQ(t.log, (std::vector<std::string>{"c:event", "b:event"}));
  EXPECT_EQ(r.code, UiEventResult::STOP);
}

TEST_F(UiWidgetTest, NodeHandleStateStartsMarkedStructurally) {
  NodeHandleState s = NodeHandleState::new_state();
  // The status is already set on creation, before any pass has run.
  EXPECT_EQ(s.widget.ui_node()->own_status(), 3);
  EXPECT_NE(s.widget.as_any_mut().downcast<EmptyBox>(), nullptr);
}

}  // namespace
}  // namespace orbgui
