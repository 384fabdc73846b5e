/*
 * Checks how closures posted through an UpdaterWidgetRef reach the widget wrapped by an
 * UpdaterWidget. SetUp builds and mounts a small tree, then each test queues work through ref,
 * runs t.pass() and compares what ran, in what order and how often. Posting only queues and marks
 * the node, so results are read after a pass. A second pass shows that a list is not run again.
 */
#include "orbgui/ui/ui_widget/updater_widget.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "orbgui/test_support/app_test_support.h"
#include "orbgui/test_support/ui_test_widgets.h"

namespace orbgui {
namespace {

using test_support::TestTree;
using test_support::TestWidget;

class UpdaterWidgetTest : public test_support::AppLoopTest {
 protected:
  // root → updater → wrapped (a TestWidget in a handle).
  void SetUp() override {
    AppLoopTest::SetUp();
    auto [w, r] = make_updater_widget(make_widget<TestWidget>("wrapped", &t.log));
    // Taken before w is moved into the tree, which owns the updater from then on; clearing the
    // root's children leaves this pointer dangling.
    updater = w.get();
    ref = r;
    t.root.kids.items.push_back(UiWidgetBox(std::move(w)));
    t.root.n().mark(true);
    t.pass();
    // Mounting writes to the log, so it is emptied for tests that expect silence.
    t.log.clear();
  }
  // Looked up on each call, because a pushed box replaces the wrapped widget.
  TestWidget& wrapped() { return *updater->widget().as_any_mut().downcast<TestWidget>(); }

  TestTree t;
  UpdaterWidget<UiWidgetBox>* updater = nullptr;
  UpdaterWidgetRef<UiWidgetBox> ref;
};

TEST_F(UpdaterWidgetTest, UpdatesRunInPostingOrderListOneFirst) {
  std::vector<int> order;
  ref.v->push_update_with_ctx([&](UiWidgetBox&, UiWidgetAncestors& anc, UiContext&) {
    // Posted first yet expected last: closures without a context run before those with one. The 3
    // also proves that the ancestor chain holds just the root.
    order.push_back(anc.len() == 1 ? 3 : -3);
  });
  ref.v->push_update([&](UiWidgetBox&) { order.push_back(1); });
  ref.v->push_update([&](UiWidgetBox&) { order.push_back(2); });
  EXPECT_TRUE(updater->ui_node()->status() & UiNodeStatus::NEED_UPDATE);
  t.pass();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  t.pass();
  EXPECT_EQ(order.size(), 3u);  // each ran once
}

TEST_F(UpdaterWidgetTest, UpdatesFromAnotherThreadRunInTheNextPassInOrderOnce) {
  std::vector<int> order;
  std::thread poster([&] {
    for (int i = 0; i < 50; ++i) {
      ref.v->push_update([&order, i](UiWidgetBox&) { order.push_back(i); });
    }
  });
  poster.join();
  // The poster has been joined, so an empty list means posting ran nothing by itself.
  EXPECT_TRUE(order.empty());
  t.pass();
  std::vector<int> want(50);
  for (int i = 0; i < 50; ++i) want[i] = i;
  EXPECT_EQ(order, want);
  t.pass();
  EXPECT_EQ(order.size(), 50u);
}

TEST_F(UpdaterWidgetTest, UpdatePostedFromAnUpdateRunsInALaterWalk) {
  std::vector<std::string> order;
  ref.v->push_update([&](UiWidgetBox&) {
    ref.v->push_update([&](UiWidgetBox&) { order.push_back("second"); });
    order.push_back("first done");
  });
  ref.v->push_update([&](UiWidgetBox&) { order.push_back("queued before"); });
  t.pass();
  // The lists were taken before the first ran, so the second waits for the walk that its
  // own mark causes (a later iteration of the same status pass).
  EXPECT_EQ(order, (std::vector<std::string>{"first done", "queued before", "second"}));
}

TEST_F(UpdaterWidgetTest, PushBoxedReplacesTheWrappedWidgetAndMountsIt) {
  ref.v->push_boxed(make_widget<TestWidget>("next", &t.log));
  t.pass();
  EXPECT_EQ(wrapped().name, "next");
  EXPECT_EQ(wrapped().mounted, 1);
  EXPECT_EQ(wrapped().n().parent().get(), updater->ui_node().get());
}

TEST_F(UpdaterWidgetTest, AfterTheWrapperIsGoneUpdatesAreDroppedAndMarkNothing) {
  bool ran = false;
  ref.v->push_update([&](UiWidgetBox&) { ran = true; });
  // Held separately because clearing the root destroys the updater.
  UiNodePtr node = updater->ui_node();
  t.root.kids.items.clear();
  EXPECT_TRUE(ref.v->closed());
  // Zeroed so that any mark made by the late push would show.
  node->lock()->own_status = 0;
  ref.v->push_update([&](UiWidgetBox&) { ran = true; });
  EXPECT_EQ(node->own_status(), 0);
  EXPECT_FALSE(ran);
}

TEST_F(UpdaterWidgetTest, NoPendingUpdatesDoesNothing) {
  updater->ui_node()->mark_need_update();
  t.pass();
  EXPECT_TRUE(t.log.empty());
}

}  // namespace
}  // namespace orbgui
