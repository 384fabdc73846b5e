/*
 * Checks how marks, focus requests, event interests and posters turn into status bits and app
 * events, on a three-level tree of test widgets. The fixture leaves the tree quiet and the event
 * queue empty, so a test can act on a node and compare exact event counts. `collect_posted_events`
 * empties the queue as it reads, so tests with several phases call it between them, sometimes just
 * to discard a wake.
 */
#include "orbgui/ui/ui_node/ui_node.h"

#include <gtest/gtest.h>

#include "orbgui/app/app_event.h"
#include "orbgui/test_support/app_test_support.h"
#include "orbgui/test_support/ui_test_widgets.h"

namespace orbgui {
namespace {

using test_support::collect_posted_events;
using test_support::count_kind;
using test_support::TestTree;
using S = UiNodeStatus;

class UiNodeTest : public test_support::AppLoopTest {
 protected:
  // root → a → b, linked, and the tree quiet.
  void SetUp() override {
    AppLoopTest::SetUp();
    a = &tree.root.add("a");
    b = &a->add("b");
    tree.root.n().mark(true);
    tree.pass();
    // What the frame passes would consume.
    StatusManager::replace_bits(tree.root, S::NEED_LAYOUT | S::NEED_RENDER, 0);
    // Discards whatever the setup posted, so exact counts in the tests cover their own calls.
    collect_posted_events();
  }
  TestTree tree;
  test_support::TestWidget* a = nullptr;
  test_support::TestWidget* b = nullptr;
};

TEST_F(UiNodeTest, MarkSetsOwnAndSubtreeBitsUpToTheRootAndWakesOnce) {
  // The wake depends on the root having no bit of PENDING (0x263) beforehand; a leftover one would
  // swallow the event expected below.
  ASSERT_EQ(tree.root.n().status() & S::PENDING, 0);
  b->n().mark(false);
  EXPECT_EQ(b->n().own_status() & S::CHANGED, S::CHANGED);
  EXPECT_EQ(a->n().subtree_status() & S::CHANGED, S::CHANGED);
  EXPECT_EQ(tree.root.n().subtree_status() & S::CHANGED, S::CHANGED);
  a->n().mark(false);  // same burst, elsewhere: the root already has a pending bit
  b->n().mark(false);  // already marked: one lock, one comparison
  auto events = collect_posted_events();
  ASSERT_EQ(events.size(), 1u);
  auto* e = events[0].get_if<app_ev::RequestStatusUpdate>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->root.get(), &tree.root.n());
}

TEST_F(UiNodeTest, NeedUpdateIsNotPendingSoASecondBurstPostsAgain) {
  b->n().mark_need_update();
  EXPECT_EQ(count_kind(collect_posted_events(), AppEventKind::RequestStatusUpdate), 1u);
  // Marked at the root because b already carries the bit, and a walk from there would stop early.
  tree.root.n().mark_need_update();  // the root has only NEED_UPDATE: 0x080 is not pending
  EXPECT_EQ(count_kind(collect_posted_events(), AppEventKind::RequestStatusUpdate), 1u);
}

TEST_F(UiNodeTest, NewMarkedNodeHasStatusThreeAndNeverPosts) {
  // A parentless node is its own root, and 3 & 0x263 is non-zero, so both marks below find work
  // already pending and post nothing.
  UiNodePtr n = UiNode::new_marked();
  EXPECT_EQ(n->own_status(), 3);
  n->mark(false);
  n->mark_need_update();
  EXPECT_TRUE(collect_posted_events().empty());
}

TEST_F(UiNodeTest, RequestTick) {
  // Quiet node: FRAME_REQUESTED without a status wake-up, and RequestTick.
  b->n().request_tick();
  EXPECT_EQ(b->n().own_status() & S::FRAME_REQUESTED, S::FRAME_REQUESTED);
  auto events = collect_posted_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind(), AppEventKind::RequestTick);
  tree.pass();
  // NEED_LAYOUT pending: no FRAME_REQUESTED, still RequestTick.
  a->n().lock()->own_status = S::NEED_LAYOUT;
  // The assignment replaced a's whole own word with 0x004, so a FRAME_REQUESTED bit found
  // afterwards could come only from this call.
  a->n().request_tick();
  EXPECT_EQ(a->n().own_status() & S::FRAME_REQUESTED, 0);
  EXPECT_EQ(count_kind(collect_posted_events(), AppEventKind::RequestTick), 1u);
  // CHANGED pending: nothing at all.
  a->n().mark(false);
  collect_posted_events();
  a->n().request_tick();
  EXPECT_TRUE(collect_posted_events().empty());
}

TEST_F(UiNodeTest, RequestRedrawNeedsAParentAndNamesOnlyNonTickingNodes) {
  UiNodePtr lone = UiNode::new_node();
  lone->request_redraw();
  EXPECT_TRUE(collect_posted_events().empty());
  b->n().request_redraw();
  auto events = collect_posted_events();
  ASSERT_EQ(events.size(), 1u);
  auto* r = events[0].get_if<app_ev::Repaint>();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->root.get(), &tree.root.n());
  EXPECT_EQ(r->node.get(), &b->n());
  b->n().add_ev_flags(WidgetEventFlags::TICK);
  collect_posted_events();
  b->n().request_redraw();
  events = collect_posted_events();
  ASSERT_EQ(events.size(), 1u);
  // A node that wants TICK is left out of the event, while the repaint for its root is still
  // posted.
  EXPECT_EQ(events[0].get_if<app_ev::Repaint>()->node, nullptr);
}

TEST_F(UiNodeTest, ToggleFocusOfAChildDropsTheAncestorsRequest) {
  a->n().request_focus();
  EXPECT_EQ(a->n().own_status() & S::FOCUS_TOGGLE, S::FOCUS_TOGGLE);
  b->n().toggle_focus();
  EXPECT_EQ(a->n().own_status() & S::FOCUS_TOGGLE, 0);
  EXPECT_EQ(b->n().own_status() & S::FOCUS_TOGGLE, S::FOCUS_TOGGLE);
  // The subtree bit comes from b's walk, so a still reports a pending toggle through `status()`
  // though its own request is gone.
  EXPECT_EQ(a->n().subtree_status() & S::FOCUS_TOGGLE, S::FOCUS_TOGGLE);
}

TEST_F(UiNodeTest, DetachOfAFocusedNodePostsOnce) {
  b->n().request_focus();
  tree.pass();
  ASSERT_EQ(b->n().own_status() & S::FOCUSED, S::FOCUSED);
  collect_posted_events();
  a->n().detach();  // unfocused: nothing
  EXPECT_TRUE(collect_posted_events().empty());
  // Holds the node past its widget, so that the event's handle can be compared and a second detach
  // tried on a live node.
  UiNodePtr keep = b->n().self();
  a->kids.items.clear();  // b's widget goes
  auto events = collect_posted_events();
  ASSERT_EQ(count_kind(events, AppEventKind::FocusedNodeDetached), 1u);
  EXPECT_EQ(events[0].get_if<app_ev::FocusedNodeDetached>()->node, keep);
  keep->detach();
  EXPECT_TRUE(collect_posted_events().empty());
  EXPECT_EQ(keep->parent(), nullptr);
}

TEST_F(UiNodeTest, CollectPathIds) {
  std::vector<uint32_t> path;
  EXPECT_TRUE(b->n().collect_path_ids(&tree.root.n(), path));
  EXPECT_EQ(path, (std::vector<uint32_t>{0, 0}));
  path.clear();
  UiNodePtr other = UiNode::new_node();
  EXPECT_FALSE(b->n().collect_path_ids(other.get(), path));
  // The indices of b, a and the root were pushed before the walk ran out, so a false result leaves
  // them in `path`.
  EXPECT_EQ(path.size(), 3u);  // walked to the root
}

TEST_F(UiNodeTest, EventFlagsReachTheAncestorsAtOnce) {
  b->n().add_ev_flags(WidgetEventFlags::KEY_FOCUS);
  EXPECT_EQ(a->n().subtree_ev_flags(), WidgetEventFlags::KEY_FOCUS);
  EXPECT_EQ(tree.root.n().event_flags(), WidgetEventFlags::KEY_FOCUS);
  EXPECT_EQ(b->n().own_status() & S::EV_FLAGS_ADDED, S::EV_FLAGS_ADDED);
  EXPECT_EQ(count_kind(collect_posted_events(), AppEventKind::RequestStatusUpdate), 1u);
}

TEST_F(UiNodeTest, PostersOfScaleAndImeArea) {
  struct Case {
    float scale;
    uint32_t word;
  };
  // 1.00049 × 1024 is about 1024.502 and rounds up to 1025, while 0.0004 × 1024 is about 0.41 and
  // gives 0. The negative scale and NaN end at 0, and 1e30 at the u32 maximum.
  for (Case c : {Case{1.5f, 1536}, Case{0.0004f, 0}, Case{-2.0f, 0}, Case{NAN, 0},
                 Case{1e30f, 0xFFFFFFFFu}, Case{1.00049f, 1025}}) {
    b->n().post_ui_scale(c.scale);
    auto events = collect_posted_events();
    ASSERT_EQ(events.size(), 1u);
    auto* s = events[0].get_if<app_ev::SetUiScale>();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->scale_x1024, c.word) << c.scale;
    EXPECT_EQ(s->root.get(), &tree.root.n());
  }
  b->n().post_ime_cursor_area(Rect{1, 2, 11, 22});
  auto events = collect_posted_events();
  ASSERT_EQ(events.size(), 1u);
  auto* ime = events[0].get_if<app_ev::SetImeCursorArea>();
  ASSERT_NE(ime, nullptr);
  EXPECT_EQ(ime->width, 10);
  EXPECT_EQ(ime->height, 20);
}

TEST(UiNodePtrTest, CountsAreExactAndTheLastHandleFrees) {
  UiNodePtr a = UiNode::new_node();
  EXPECT_EQ(a.use_count(), 1u);
  UiNodePtr b = a;
  UiNodePtr c = UiNodePtr::from_ref(*a);
  // One handle each for a, b and c. Resetting b leaves two; the move into c releases c's old
  // reference and takes over a's, leaving one and an empty a.
  EXPECT_EQ(a.use_count(), 3u);
  b.reset();
  c = std::move(a);
  EXPECT_EQ(c.use_count(), 1u);
  EXPECT_EQ(a, nullptr);
}

}  // namespace
}  // namespace orbgui
