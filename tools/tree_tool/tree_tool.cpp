// Marks a 1000-node widget tree from 8 threads in bursts and runs one status pass after
// each: prints the pass's handled flags, the RequestStatusUpdate count of the burst (one
// per burst) and the focus events.
//
//   tree_tool [bursts] [marks per thread]
#include <cstdio>
#include <cstdlib>

#include "orbgui/app/event_loop.h"
#include "orbgui/test_support/tree_exercise.h"

int main(int argc, char** argv) {
  orbgui::create_event_loop();
  orbgui::test_support::TreeExerciseOptions opts;
  if (argc > 1) opts.bursts = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10));
  if (argc > 2) opts.marks_per_thread = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
  std::printf("tree of %u nodes, %u threads, %u marks each per burst\n", opts.nodes, opts.threads,
              opts.marks_per_thread);
  auto reports = orbgui::test_support::run_tree_exercise(opts);
  for (size_t i = 0; i < reports.size(); ++i) {
    const auto& r = reports[i];
    std::printf(
        "burst %zu: handled 0x%03x, RequestStatusUpdate %zu, root after 0x%03x, focused %u\n", i,
        r.handled, r.status_update_posts, r.root_after, r.focused_nodes);
    for (const auto& f : r.focus) std::printf("  focus: %s\n", f.c_str());
  }
  return 0;
}
