// The status pass: turns the bits that marks left in a window's tree into frame work. It
// links new children (parent, index, `on_mounted`) and merges their bits into the
// ancestors, converts content and animation marks into layout and render bits, keeps the
// subtree event flags exact, runs pending updates (`on_status_change`, children before
// parents) and moves the input focus. Main thread only, with the view locked; node locks
// are taken one at a time and never across a widget call. Walks use explicit stacks.
#pragma once

#include <cstdint>

#include "orbgui/ui/ui_widget/ui_widget.h"

namespace orbgui {

class StatusManager {
 public:
  // After this many iterations a pass runs no more updates.
  static constexpr uint32_t kUpdateIterations = 9;
  // Initial capacity of the walk stacks.
  static constexpr size_t kStackCapacity = 256;

  // Mask word: bit 0 says a mask applies, bits 8 to 23 are the status bits it keeps.
  static constexpr uint32_t mask_word(uint16_t bits) { return 1u | (uint32_t(bits) << 8); }

  // One pass over the tree of `root`: iterations of the first step whose bit the root's
  // (masked) status has, until none has. The union of every status the pass looked at. The
  // pass is bounded: after kUpdateIterations no updates run, and at the context's
  // layout-try limit it stops; each logs one Warn naming the bits left for the next pass.
  static uint16_t update(uint32_t mask, bool run_updates, UiWidget& root, UiContext& ctx);

  // On every node whose own or subtree status has a bit of `a`, those bits become `b`.
  static void replace_bits(UiWidget& root, uint16_t a, uint16_t b);

  // The focus walk over the whole tree; with `focus_given` true from the start every node
  // loses the focus and none gains it.
  static void focus_walk(UiWidget& root, UiContext& ctx, bool focus_given);

 private:
  static void structure_walk(UiWidget& root, UiContext& ctx);
  static void ev_flags_added_walk(UiWidget& root);
  static void ev_flags_removed_walk(UiWidget& root);
  static void need_update_walk(UiWidget& root, UiContext& ctx);
};

}  // namespace orbgui
