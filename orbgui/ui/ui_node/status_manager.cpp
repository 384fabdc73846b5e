/*
 * Turns pending status bits in a widget tree into links, layout and render bits, update calls and
 * focus changes. `update` reads the root's status, runs the walk for the first pending bit in a
 * fixed order, then reads the status again, since a walk can call widgets that leave new marks.
 * Structure comes first because the later walks depend on current links and on bits merged into
 * the ancestors. Subtree bits let a walk skip quiet branches, but the focus walk visits every
 * node. Walks that call widgets fetch the child list again at each step.
 */
#include "orbgui/ui/ui_node/status_manager.h"

#include <vector>

#include "orbgui/ui/ui_event/dispatch.h"
#include "orblib/common/fatal.h"
#include "orblib/macros/logger.h"

namespace orbgui {

namespace {

constexpr std::string_view kLogTarget = "orbgui::ui::ui_node::status_manager";

using S = UiNodeStatus;

UiNode& node_of(UiWidget& w) {
  return *w.widget_mut().ui_node();
}

UiWidgetChildren& children_of(UiWidget& w) {
  return w.widget_mut().children();
}

// CHILDREN_CHANGED becomes NEED_LAYOUT.
uint16_t relink_bits(uint16_t v) {
  return (v & S::CHILDREN_CHANGED) ? uint16_t((v & ~S::CHILDREN_CHANGED) | S::NEED_LAYOUT) : v;
}

// Everything a re-linked part of the tree is visited for by the later steps and passes.
constexpr uint16_t kRelinkSubtree = 0x0F5;

// Link step under the node's lock: 2 own child list changed, 1 something below, 0 nothing.
uint8_t link_step(UiNodeFields& f, uint32_t index) {
  f.index = index;
  uint8_t r = 0;
  // The own list is tested first, because result 2 makes the walk visit every child and so covers
  // changes further down.
  if (f.own_status & S::CHILDREN_CHANGED) {
    f.own_status = relink_bits(f.own_status);
    r = 2;
  } else if (f.subtree_status & S::CHILDREN_CHANGED) {
    r = 1;
  }
  if (r != 0) f.subtree_status = relink_bits(f.subtree_status) | kRelinkSubtree;
  return r;
}

// A node on the structure walk's stack. `state` is its link result, 2 or 1, and `summary` gathers
// what its finished children hand up, packed as in summary_of.
struct StructEntry {
  UiWidget* widget;
  size_t next;
  uint8_t state;
  uint32_t summary;
};

// Walks that call no widget: the children collection and its length stay as first read.
struct PlainEntry {
  UiWidget* widget;
  size_t next;
  uint32_t acc;
  UiWidgetChildren* kids;
  size_t len;

  static PlainEntry of(UiWidget& w) {
    UiWidgetChildren& k = children_of(w);
    return {&w, 0, 0, &k, k.len()};
  }
};

struct FocusEntry {
  UiWidget* widget;
  size_t next;
  bool focus_below;
};

// Packs status bits into the low half and event flags into the high half: status 0x005 with flags
// 0x003 gives 0x00030005. Bit 1 of the status is masked out and does not travel up this way.
uint32_t summary_of(UiNode& n) {
  return uint32_t(n.status() & 0x3FD) | uint32_t(n.event_flags() & 0x7FF) << 16;
}

}  // namespace

// Nodes are linked on the way down and their bits merged on the way up, so a parent's summary is
// complete only after its last child is done.
void StatusManager::structure_walk(UiWidget& root, UiContext& ctx) {
  uint8_t root_state;
  {
    UiNodeGuard g(node_of(root));
    root_state = link_step(*g, 0);
  }
  if (root_state == 0) return;
  std::vector<StructEntry> stack;
  stack.reserve(kStackCapacity);
  stack.push_back({&root, 0, root_state, 0});
  while (!stack.empty()) {
    StructEntry& top = stack.back();
    UiWidgetChildren& kids = children_of(*top.widget);
    if (top.next < kids.len()) {
      size_t i = top.next++;
      UiWidget& child = kids.get_mut(i);
      UiNode& parent_node = node_of(*top.widget);
      UiNode& cn = node_of(child);
      uint8_t state = top.state;
      uint8_t child_state = 0;
      bool mounted = false;
      // Under a changed list each child counts as changed, so the whole branch is linked again;
      // under state 1 the child's own bits decide.
      if (state == 2) {
        UiNodeGuard g(cn);
        g->index = static_cast<uint32_t>(i);
        g->own_status = relink_bits(g->own_status);
        g->subtree_status = relink_bits(g->subtree_status) | kRelinkSubtree;
        child_state = 2;
      } else if (state == 1) {
        UiNodeGuard g(cn);
        child_state = link_step(*g, static_cast<uint32_t>(i));
      } else {
        ORB_FATAL(
            "internal error: entered unreachable code (orbgui/src/ui/ui_node/status_manager)");
      }
      if (child_state == 0) continue;
      if (child_state == 2) {
        UiNodePtr old;
        {
          UiNodeGuard g(cn);
          // Comparing parents keeps on_mounted to real moves: a child already linked here is not
          // mounted again, while one brought from elsewhere is.
          if (g->parent.get() != &parent_node) {
            old = std::move(g->parent);
            g->parent = UiNodePtr::from_ref(parent_node);
            mounted = true;
          }
        }
        // The old parent is let go after the lock, since this may be its last reference and delete
        // it.
        old.reset();
        // Called with no node lock held, because the widget may mark or detach its own node, which
        // takes that lock.
        if (mounted) child.widget_mut().on_mounted(ctx);
      }
      // `top` may have moved with the push: nothing of it is used after this.
      stack.push_back({&child, 0, child_state, 0});
      continue;
    }
    UiNode& n = node_of(*top.widget);
    uint32_t summary = summary_of(n);
    uint32_t acc = top.summary;
    if (((summary ^ acc) & 0x3FF) != 0 || ((summary ^ acc) >> 16) != 0) {
      UiNodeGuard g(n);
      g->subtree_status = g->subtree_status | uint16_t(acc & 0x3FF);
      g->subtree_ev_flags = g->subtree_ev_flags | uint16_t(acc >> 16);
      acc |= summary;
    }
    stack.pop_back();
    // The parent receives the union only after the pop, when it is the top entry again; `acc` was
    // copied out because the pop ends the life of `top`.
    if (!stack.empty()) stack.back().summary |= acc;
  }
}

// Only values holding a bit of `a` are changed, otherwise `b` would appear on nodes that had
// nothing pending. With a = 0x4 and b = 0x8, 0x5 becomes 0x9 and 0x1 stays.
void StatusManager::replace_bits(UiWidget& root, uint16_t a, uint16_t b) {
  auto replace = [a, b](uint16_t v) { return uint16_t((v & ~a) | b); };
  {
    UiNodeGuard g(node_of(root));
    if (g->own_status & a) g->own_status = replace(g->own_status);
    if ((g->subtree_status & a) == 0) return;
    g->subtree_status = replace(g->subtree_status);
  }
  std::vector<PlainEntry> stack;
  stack.reserve(kStackCapacity);
  stack.push_back(PlainEntry::of(root));
  while (!stack.empty()) {
    PlainEntry& top = stack.back();
    if (top.next >= top.len) {
      stack.pop_back();
      continue;
    }
    size_t i = top.next++;
    UiNode& cn = top.kids->node_at(i);
    // A child without the bits needs no lock: a mark that adds them later reaches the root
    // and is handled by the next iteration.
    if ((cn.status() & a) == 0) continue;
    UiWidget& child = top.kids->get_mut(i);
    bool descend = false;
    {
      UiNodeGuard g(cn);
      if (g->own_status & a) g->own_status = replace(g->own_status);
      if (g->subtree_status & a) {
        g->subtree_status = replace(g->subtree_status);
        descend = true;
      }
    }
    if (descend) stack.push_back(PlainEntry::of(child));
  }
}

// Clears the bit and nothing else: UiNode::add_ev_flags has already put the flags into the
// ancestors before it marks.
void StatusManager::ev_flags_added_walk(UiWidget& root) {
  constexpr uint16_t bit = S::EV_FLAGS_ADDED;
  {
    UiNodeGuard g(node_of(root));
    g->own_status = g->own_status & ~bit;
    if ((g->subtree_status & bit) == 0) return;
    g->subtree_status = g->subtree_status & ~bit;
  }
  std::vector<PlainEntry> stack;
  stack.reserve(kStackCapacity);
  stack.push_back(PlainEntry::of(root));
  while (!stack.empty()) {
    PlainEntry& top = stack.back();
    if (top.next >= top.len) {
      stack.pop_back();
      continue;
    }
    UiWidget& child = top.kids->get_mut(top.next++);
    bool had;
    {
      UiNodeGuard g(node_of(child));
      had = (g->subtree_status & bit) != 0;
      g->own_status = g->own_status & ~bit;
      g->subtree_status = g->subtree_status & ~bit;
    }
    if (had) stack.push_back(PlainEntry::of(child));
  }
}

// A removed flag may still be wanted by a sibling, so ancestors are recomputed from their children
// instead of cleared. If b drops POINTER and HOVER while its sibling c keeps HOVER, their parent
// ends with HOVER.
void StatusManager::ev_flags_removed_walk(UiWidget& root) {
  constexpr uint16_t bit = S::EV_FLAGS_REMOVED;
  {
    UiNodeGuard g(node_of(root));
    g->own_status = g->own_status & ~bit;
    if ((g->subtree_status & bit) == 0) return;
    g->subtree_status = g->subtree_status & ~bit;
    g->subtree_ev_flags = 0;
  }
  std::vector<PlainEntry> stack;
  stack.reserve(kStackCapacity);
  stack.push_back(PlainEntry::of(root));
  while (!stack.empty()) {
    PlainEntry& top = stack.back();
    if (top.next < top.len) {
      UiWidget& child = top.kids->get_mut(top.next++);
      bool had;
      uint16_t contribution = 0;
      {
        UiNodeGuard g(node_of(child));
        had = (g->subtree_status & bit) != 0;
        g->own_status = g->own_status & ~bit;
        g->subtree_status = g->subtree_status & ~bit;
        if (had) {
          g->subtree_ev_flags = 0;
        } else {
          // A child with no removal below it needs no recount and contributes at once; the others
          // do so when they are popped.
          contribution = g->ev_flags | g->subtree_ev_flags;
        }
      }
      if (had) {
        stack.push_back(PlainEntry::of(child));
      } else {
        top.acc |= contribution;
      }
      continue;
    }
    UiNode& n = node_of(*top.widget);
    uint16_t acc = static_cast<uint16_t>(top.acc);
    uint16_t own_flags;
    {
      UiNodeGuard g(n);
      g->subtree_ev_flags = acc;
      own_flags = g->ev_flags;
    }
    stack.pop_back();
    if (!stack.empty()) stack.back().acc |= uint32_t(own_flags | acc);
  }
}

namespace {

struct UpdateEntry {
  UiWidget* widget;
  size_t next;
  bool had_own;
};

// Clears NEED_UPDATE on the node; whether its own status had it.
bool take_need_update(UiNode& n) {
  UiNodeGuard g(n);
  bool had = (g->own_status & S::NEED_UPDATE) != 0;
  // Cleared before on_status_change runs, so a mark made inside that call survives and is found by
  // the next iteration.
  g->own_status = g->own_status & ~S::NEED_UPDATE;
  g->subtree_status = g->subtree_status & ~S::NEED_UPDATE;
  return had;
}

}  // namespace

void StatusManager::need_update_walk(UiWidget& root, UiContext& ctx) {
  std::vector<UpdateEntry> stack;
  stack.reserve(kStackCapacity);
  stack.push_back({&root, 0, take_need_update(node_of(root))});
  while (!stack.empty()) {
    UpdateEntry& top = stack.back();
    UiWidgetChildren& kids = children_of(*top.widget);
    if (top.next < kids.len()) {
      UiWidget& child = kids.get_mut(top.next++);
      UiNode& cn = node_of(child);
      if (cn.status() & S::NEED_UPDATE) stack.push_back({&child, 0, take_need_update(cn)});
      continue;
    }
    UiWidget* w = top.widget;
    bool had_own = top.had_own;
    if (had_own) {
      // The entries below the top are the ancestors, root first; the top is the widget itself and
      // is left out.
      UiWidgetAncestors ancestors(stack.data(), stack.size() - 1);
      w->widget_mut().on_status_change(ancestors, ctx);
    }
    stack.pop_back();
  }
}

// Visits run in tree order, so the first unfocused node with a request gains the focus and later
// requests are dropped. A node that had the focus loses it, with or without a toggle. If a is
// focused and b and c ask, a loses, b gains and c gets nothing.
void StatusManager::focus_walk(UiWidget& root, UiContext& ctx, bool focus_given) {
  std::vector<FocusEntry> stack;
  stack.reserve(kStackCapacity);
  // First visit of a node: its focus change, reported after the lock is released.
  auto visit = [&](UiWidget& w) {
    int change = 0;  // 1 gained, -1 lost
    {
      UiNodeGuard g(node_of(w));
      uint16_t own = g->own_status;
      bool toggle = own & S::FOCUS_TOGGLE, focused = own & S::FOCUSED;
      if (toggle && !focused) {
        own &= ~S::FOCUS_TOGGLE;
        if (!focus_given) {
          own |= S::FOCUSED;
          focus_given = true;
          change = 1;
        }
      } else if (toggle && focused) {
        own &= ~(S::FOCUS_TOGGLE | S::FOCUSED);
        change = -1;
      } else if (focused) {
        own &= ~S::FOCUSED;
        change = -1;
      }
      g->own_status = own;
      g->subtree_status = g->subtree_status & ~S::FOCUS_TOGGLE;
    }
    // Pushed before the dispatch, so that the entries below it are this widget's ancestors.
    stack.push_back({&w, 0, false});
    if (change != 0) {
      UiWidgetAncestors ancestors(stack.data(), stack.size() - 1);
      dispatch_to_widget(false, box_event_item(UiEvent::focus(change > 0), UiNodePtr(), 0),
                         ancestors, w, ctx);
    }
  };
  visit(root);
  while (!stack.empty()) {
    FocusEntry& top = stack.back();
    UiWidgetChildren& kids = children_of(*top.widget);
    if (top.next < kids.len()) {
      visit(kids.get_mut(top.next++));
      continue;
    }
    bool below = top.focus_below;
    UiNode& n = node_of(*top.widget);
    bool combined;
    {
      UiNodeGuard g(n);
      // Rebuilt rather than added to, which also clears the path to a node that just lost the
      // focus.
      g->subtree_status = below ? uint16_t(g->subtree_status | S::FOCUSED)
                                : uint16_t(g->subtree_status & ~S::FOCUSED);
      combined = below || (g->own_status & S::FOCUSED);
    }
    stack.pop_back();
    if (!stack.empty() && combined) stack.back().focus_below = true;
  }
}

uint16_t StatusManager::update(uint32_t mask, bool run_updates, UiWidget& root, UiContext& ctx) {
  const bool masked = (mask & 1) != 0;
  // mask_word(0x083) is 0x8301: bit 0 is set and the shift by 8 gives 0x083 back.
  const uint16_t mask_bits = static_cast<uint16_t>(mask >> 8);
  uint32_t limit;
  {
    auto g = ctx.lock();
    limit = g->meta.layout_try_limit;
  }
  UiNode& rn = node_of(root);
  uint16_t result = 0;
  for (uint32_t iteration = 1;; ++iteration) {
    uint16_t st = rn.status();
    if (masked) st &= mask_bits;
    // Counted before the limit checks, so the result also names bits that this pass leaves behind.
    result |= st;
    // Iterations 1 to 9 may run updates. A later one that finds an update pending turns them off
    // for the rest of the pass, which also keeps the warning to one.
    if (run_updates && iteration > kUpdateIterations && (st & S::NEED_UPDATE)) {
      ORB_WARN(
          "status pass runs no more updates after {} iterations; left for the next pass: {:#x}",
          kUpdateIterations, st);
      run_updates = false;
    }
    constexpr uint16_t kSteps = S::CHILDREN_CHANGED | S::CHANGED | S::FRAME_REQUESTED |
                                S::EV_FLAGS_ADDED | S::EV_FLAGS_REMOVED | S::FOCUS_TOGGLE;
    uint16_t steps = kSteps | (run_updates ? S::NEED_UPDATE : 0);
    if ((st & steps) == 0) return result;
    // At limit 40 the walks of iterations 1 to 39 run and the fortieth stops before its walk.
    if (iteration >= limit) {
      ORB_WARN("status pass stops at the layout-try limit {}; left for the next pass: {:#x}", limit,
               st);
      return result;
    }
    if (st & S::CHILDREN_CHANGED) {
      structure_walk(root, ctx);
    } else if (st & S::CHANGED) {
      replace_bits(root, S::CHANGED, S::NEED_LAYOUT);
    } else if (st & S::FRAME_REQUESTED) {
      replace_bits(root, S::FRAME_REQUESTED, S::NEED_RENDER);
    } else if (st & S::EV_FLAGS_ADDED) {
      ev_flags_added_walk(root);
    } else if (st & S::EV_FLAGS_REMOVED) {
      ev_flags_removed_walk(root);
    } else if (run_updates && (st & S::NEED_UPDATE)) {
      need_update_walk(root, ctx);
    } else {
      focus_walk(root, ctx, false);
    }
  }
}

}  // namespace orbgui
