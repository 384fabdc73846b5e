// A 1000-node tree marked from several threads at once, then passed through the status
// manager on the calling thread: what `tools/tree_tool` prints and its test checks. The
// process event loop must exist (the wake-ups are taken from its channel).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orbgui::test_support {

struct TreeExerciseOptions {
  uint32_t nodes = 1000;
  uint32_t threads = 8;
  uint32_t bursts = 5;
  uint32_t marks_per_thread = 200;
  uint64_t seed = 1;
};

struct BurstReport {
  uint16_t handled = 0;            // the union the status pass reported
  size_t status_update_posts = 0;  // RequestStatusUpdate events of the burst
  uint16_t root_after = 0;         // the root's status after the pass
  std::vector<std::string> focus;  // "node 17 gained", "node 3 lost"
  uint32_t focused_nodes = 0;      // nodes with own FOCUSED after the pass
  uint32_t mounted = 0;            // on_mounted calls of the pass
};

std::vector<BurstReport> run_tree_exercise(const TreeExerciseOptions& opts);

}  // namespace orbgui::test_support
