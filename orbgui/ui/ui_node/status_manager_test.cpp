/*
 * Checks the status pass on small trees of test widgets. A typical test builds a tree, marks the
 * root structurally and runs one pass to link it, then marks nodes and runs the pass it is about.
 * Results are read from node bits, event flags, mount and status counters, the tree's log or
 * captured output. The last two tests push the pass to its bounds with widgets that mark the tree
 * again from inside their own callbacks.
 */
#include "orbgui/ui/ui_node/status_manager.h"

#include <gtest/gtest.h>

#include "orbgui/test_support/app_test_support.h"
#include "orbgui/test_support/ui_test_widgets.h"
#include "orblib/test_support/child_process.h"

namespace orbgui {
namespace {

using test_support::collect_posted_events;
using test_support::TestTree;
using test_support::TestWidget;
using S = UiNodeStatus;

class StatusManagerTest : public test_support::AppLoopTest {};

TEST_F(StatusManagerTest, NewChildIsLinkedMountedOnceAndItsBitsBecomeLayout) {
  TestTree t;
  TestWidget& a = t.root.add("a");
  TestWidget& b = t.root.add("b");
  // The root alone is marked; its changed child list is enough for both new children to be
  // visited.
  t.root.n().mark(true);
  uint16_t handled = t.pass();
  EXPECT_TRUE(handled & S::CHILDREN_CHANGED);
  EXPECT_EQ(a.mounted, 1);
  EXPECT_EQ(b.mounted, 1);
  EXPECT_EQ(b.n().parent().get(), &t.root.n());
  EXPECT_EQ(b.n().index(), 1u);
  EXPECT_EQ(b.n().own_status() & (S::CHILDREN_CHANGED | S::NEED_LAYOUT), S::NEED_LAYOUT);
  EXPECT_EQ(t.root.n().status() & (S::CHANGED | S::CHILDREN_CHANGED), 0);
  t.root.n().mark(true);
  t.pass();
  EXPECT_EQ(a.mounted, 1);  // already linked here
}

TEST_F(StatusManagerTest, MovedChildIsMountedAgain) {
  TestTree t;
  TestWidget& p1 = t.root.add("p1");
  TestWidget& p2 = t.root.add("p2");
  TestWidget& c = p1.add("c");
  t.root.n().mark(true);
  t.pass();
  ASSERT_EQ(c.mounted, 1);
  // Moving the widget out leaves a moved-from slot in p1, so the list is cleared before a walk can
  // reach it.
  p2.kids.items.push_back(std::move(p1.kids.items[0]));
  p1.kids.items.clear();
  p1.n().mark(true);
  // p2's mark leads the walk to c, whose node still names p1 as its parent; that difference causes
  // the second mount.
  p2.n().mark(true);
  t.pass();
  EXPECT_EQ(c.mounted, 2);
  EXPECT_EQ(c.n().parent().get(), &p2.n());
}

TEST_F(StatusManagerTest, PendingBitsOfANewSubtreeReachTheAncestors) {
  TestTree t;
  t.root.n().mark(true);
  t.pass();
  TestWidget& a = t.root.add("a");
  a.n().add_ev_flags(WidgetEventFlags::KEY_FOCUS);  // unattached: nowhere to go yet
  EXPECT_EQ(t.root.n().event_flags(), 0);
  // The structure walk has to carry the flag up, because the add found no parent to pass it to.
  t.root.n().mark(true);
  t.pass();
  EXPECT_EQ(t.root.n().subtree_ev_flags(), WidgetEventFlags::KEY_FOCUS);
}

TEST_F(StatusManagerTest, ShrunkInterestLeavesAncestorsUnlessAnotherWantsIt) {
  TestTree t;
  TestWidget& a = t.root.add("a");
  TestWidget& b = a.add("b");
  TestWidget& c = a.add("c");
  b.n().add_ev_flags(WidgetEventFlags::POINTER | WidgetEventFlags::HOVER);
  c.n().add_ev_flags(WidgetEventFlags::HOVER);
  t.root.n().mark(true);
  t.pass();
  ASSERT_EQ(t.root.n().subtree_ev_flags(), WidgetEventFlags::POINTER | WidgetEventFlags::HOVER);
  // Both flags go from b, but c still wants HOVER: the recount gives a and the root HOVER alone.
  b.n().remove_ev_flags(WidgetEventFlags::POINTER | WidgetEventFlags::HOVER);
  t.pass();
  EXPECT_EQ(a.n().subtree_ev_flags(), WidgetEventFlags::HOVER);
  EXPECT_EQ(t.root.n().subtree_ev_flags(), WidgetEventFlags::HOVER);
  EXPECT_EQ(t.root.n().status() & (S::EV_FLAGS_ADDED | S::EV_FLAGS_REMOVED), 0);
}

TEST_F(StatusManagerTest, UpdatesRunChildrenFirstAndOnlyWhenAsked) {
  TestTree t;
  TestWidget& a = t.root.add("a");
  TestWidget& b = a.add("b");
  t.root.n().mark(true);
  t.pass();
  t.log.clear();
  a.n().mark_need_update();
  b.n().mark_need_update();
  // Without updates the marks must stay in place for a later pass.
  t.pass(/*run_updates=*/false);
  EXPECT_TRUE(t.log.empty());
  EXPECT_TRUE(b.n().own_status() & S::NEED_UPDATE);
  std::vector<size_t> chain_lens;
  b.on_status = [&](TestWidget&, UiWidgetAncestors& anc) {
    chain_lens.push_back(anc.len());
    EXPECT_EQ(anc.parent()->widget_mut().ui_node().get(), &a.n());
  };
  t.pass();
  // a was marked first, yet b comes first, because a widget's call waits until its children are
  // done.
  EXPECT_EQ(t.log, (std::vector<std::string>{"b:status", "a:status"}));
  EXPECT_EQ(chain_lens, (std::vector<size_t>{2}));  // root, a
  EXPECT_EQ(t.root.n().status() & S::NEED_UPDATE, 0);
}

TEST_F(StatusManagerTest, FocusMovesToTheFirstRequesterInPreOrder) {
  TestTree t;
  TestWidget& a = t.root.add("a");
  TestWidget& b = t.root.add("b");
  TestWidget& c = t.root.add("c");
  for (TestWidget* w : {&a, &b, &c}) w->n().add_ev_flags(WidgetEventFlags::KEY_FOCUS);
  std::vector<std::string> focus;
  for (TestWidget* w : {&a, &b, &c}) {
    w->on_event = [&focus](TestWidget& self, UiEventItemBox item, UiWidgetAncestors&) {
      focus.push_back(self.name + (std::get<bool>(item->ev.payload) ? "+" : "-"));
      return UiEventResult{UiEventResult::STOP, nullptr};
    };
  }
  t.root.n().mark(true);
  t.pass();
  a.n().request_focus();
  t.pass();
  ASSERT_EQ(focus, (std::vector<std::string>{"a+"}));
  EXPECT_TRUE(t.root.n().subtree_status() & S::FOCUSED);
  focus.clear();
  b.n().request_focus();
  // b and c are siblings, so neither request drops the other as it climbs; both toggles are
  // pending when the pass starts.
  c.n().request_focus();
  t.pass();
  // a loses, b gains, c's request is dropped.
  EXPECT_EQ(focus, (std::vector<std::string>{"a-", "b+"}));
  EXPECT_TRUE(b.n().own_status() & S::FOCUSED);
  EXPECT_EQ(c.n().own_status() & (S::FOCUSED | S::FOCUS_TOGGLE), 0);
  focus.clear();
  b.n().release_focus();
  t.pass();
  EXPECT_EQ(focus, (std::vector<std::string>{"b-"}));
  EXPECT_EQ(t.root.n().status() & S::FOCUSED, 0);
}

TEST_F(StatusManagerTest, FocusEventBubblesToInterestedAncestors) {
  TestTree t;
  TestWidget& a = t.root.add("a");
  TestWidget& b = a.add("b");
  a.n().add_ev_flags(WidgetEventFlags::KEY_FOCUS);
  b.n().add_ev_flags(WidgetEventFlags::KEY_FOCUS);
  t.root.n().mark(true);
  t.pass();
  t.log.clear();
  b.n().request_focus();
  t.pass();
  // b gets the event first and a gets it by bubbling, although a's own focus did not change.
  EXPECT_EQ(t.log, (std::vector<std::string>{"b:event", "a:event"}));
}

TEST_F(StatusManagerTest, MaskKeepsOtherBitsForTheNextPass) {
  TestTree t;
  TestWidget& a = t.root.add("a");
  t.root.n().mark(true);
  t.pass();
  a.n().mark(false);
  a.n().request_focus();
  // The mask leaves out FOCUS_TOGGLE, so the pass neither runs the request nor reports it, and the
  // bit stays on a.
  uint16_t handled = StatusManager::update(StatusManager::mask_word(0x083), true, t.root, t.ctx);
  EXPECT_EQ(handled & S::FOCUS_TOGGLE, 0);
  EXPECT_TRUE(a.n().own_status() & S::NEED_LAYOUT);
  EXPECT_TRUE(a.n().own_status() & S::FOCUS_TOGGLE);
}

TEST_F(StatusManagerTest, ReplaceBitsWalksOnlyWhereTheBitsAre) {
  TestTree t;
  TestWidget& a = t.root.add("a");
  TestWidget& b = t.root.add("b");
  t.root.n().mark(true);
  t.pass();
  // The pass leaves NEED_LAYOUT on both children, which gives the replacement something to act on
  // at each of them.
  StatusManager::replace_bits(t.root, S::NEED_LAYOUT, S::NEED_RENDER);
  EXPECT_EQ(a.n().own_status() & (S::NEED_LAYOUT | S::NEED_RENDER), S::NEED_RENDER);
  EXPECT_EQ(b.n().own_status() & (S::NEED_LAYOUT | S::NEED_RENDER), S::NEED_RENDER);
  EXPECT_EQ(t.root.n().subtree_status() & S::NEED_LAYOUT, 0);
}

// A widget that marks itself again in every status change: the pass ends, updates stop
// after nine iterations with one Warn, and the mark is left for the next pass.
TEST_F(StatusManagerTest, SelfRemarkingWidgetDoesNotHangThePass) {
  TestTree t;
  TestWidget& a = t.root.add("a");
  t.root.n().mark(true);
  t.pass();
  // The bit is cleared before the call, so this mark makes the root pending again and another
  // iteration follows.
  a.on_status = [](TestWidget& self, UiWidgetAncestors&) { self.n().mark_need_update(); };
  a.n().mark_need_update();
  std::string out;
  {
    orblib::test_support::StdoutCapture capture;
    t.pass();
    out = capture.take();
  }
  // Iterations 1 to 9 call the widget once each; the tenth switches updates off.
  EXPECT_EQ(a.status_changes, static_cast<int>(StatusManager::kUpdateIterations));
  EXPECT_TRUE(a.n().own_status() & S::NEED_UPDATE);
  EXPECT_NE(out.find("orbgui::ui::ui_node::status_manager"), std::string::npos) << out;
  size_t at = out.find("left for the next pass: 0x");
  ASSERT_NE(at, std::string::npos) << out;
  // Offset 24 skips the text up to `0x`, a prefix that stoul accepts in base 16.
  EXPECT_TRUE(std::stoul(out.substr(at + 24), nullptr, 16) & S::NEED_UPDATE) << out;
  EXPECT_EQ(out.find("WARN", out.find("WARN") + 1), std::string::npos) << "one Warn: " << out;
}

TEST_F(StatusManagerTest, SelfRestructuringWidgetStopsAtTheTryLimit) {
  TestTree t;
  t.ctx.lock()->meta.layout_try_limit = 40;
  TestWidget& a = t.root.add("a");
  TestWidget& b = a.add("b");
  // Every mount unlinks b again and marks its parent: each iteration is a structure walk.
  b.on_mount = [&a](TestWidget& self) {
    // With its parent gone, b looks newly added to the next structure walk, which mounts it again.
    self.n().detach();
    a.n().mark(true);
  };
  t.root.n().mark(true);
  std::string out;
  {
    orblib::test_support::StdoutCapture capture;
    t.pass();
    out = capture.take();
  }
  // The limit is tested before the walk, so iterations 1 to 39 mount b once each and the fortieth
  // mounts nothing.
  EXPECT_EQ(b.mounted, 39);
  EXPECT_NE(out.find("layout-try limit 40; left for the next pass: 0x"), std::string::npos) << out;
}

}  // namespace
}  // namespace orbgui
