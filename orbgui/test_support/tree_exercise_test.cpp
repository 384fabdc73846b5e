#include "orbgui/test_support/tree_exercise.h"

#include <gtest/gtest.h>

#include "orbgui/test_support/app_test_support.h"
#include "orbgui/ui/ui_node/ui_node.h"

namespace orbgui::test_support {
namespace {

class TreeExerciseTest : public AppLoopTest {};

// Eight threads mark one tree at once: each burst wakes the window once, one pass leaves
// nothing pending, and at most one node holds the focus.
TEST_F(TreeExerciseTest, EachBurstWakesOnceAndOnePassSettlesIt) {
  TreeExerciseOptions opts;
  opts.bursts = 3;
  opts.marks_per_thread = 100;
  auto reports = run_tree_exercise(opts);
  ASSERT_EQ(reports.size(), 3u);
  for (const BurstReport& r : reports) {
    EXPECT_EQ(r.status_update_posts, 1u);
    EXPECT_TRUE(r.handled & UiNodeStatus::CHANGED);
    EXPECT_EQ(r.root_after & UiNodeStatus::PENDING, 0);
    EXPECT_LE(r.focused_nodes, 1u);
  }
}

}  // namespace
}  // namespace orbgui::test_support
