/*
 * Keeps the counted nodes that link widgets into a tree and carries their marks to the root. A
 * mark sets own bits, then climbs through the parents setting subtree bits until one already has
 * them; if it reaches a root with nothing pending, it asks the event loop for a status pass. Each
 * step locks one node and takes a counted pointer to the next, which stays alive after the lock is
 * released. Requests about ticks, repaints, scale and input methods are posted to the event loop
 * with the root they concern.
 */
#include "orbgui/ui/ui_node/ui_node.h"

#include <cmath>
#include <limits>

#include "orbgui/app/app_event.h"
#include "orbgui/app/event_loop.h"
#include "orblib/common/debug_text.h"

namespace orbgui {

namespace ui_node_detail {

void retain(UiNode* node) noexcept {
  node->refs_.fetch_add(1, std::memory_order_relaxed);
}

// fetch_sub returns the old count, so 1 means this was the last reference. The acquire-release
// order makes other threads' writes to the node visible before the delete.
void release(UiNode* node) noexcept {
  if (node->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete node;
}

uint32_t count(const UiNode* node) noexcept {
  return node->refs_.load(std::memory_order_acquire);
}

}  // namespace ui_node_detail

UiNodePtr UiNode::new_node() {
  return UiNodePtr::adopt(new UiNode());
}

UiNodePtr UiNode::new_marked() {
  UiNodePtr n = new_node();
  n->mark(true);
  return n;
}

UiNodePtr UiNode::parent() {
  return lock()->parent;
}

uint32_t UiNode::index() {
  return lock()->index;
}

void UiNode::request_timer_tick(UiNode& root, uint16_t before) {
  if ((before & UiNodeStatus::PENDING) == 0) {
    send_app_event(app_ev::RequestStatusUpdate{root.self()});
  }
}

template <class Pre>
void UiNode::mark_bits(uint16_t bits, bool wake, bool drop_ancestor_toggles, Pre&& pre) {
  // The status before the mark is read under the lock: concurrent marks of different bits
  // then agree on which of them found the root quiet, so a burst wakes the window once.
  uint16_t before;
  UiNodePtr next;
  {
    UiNodeGuard g(*this);
    before = g->own_status | g->subtree_status;
    // Runs before the early return, so remove_ev_flags drops its flags even if the bit is already
    // set.
    pre(*g);
    uint16_t own = g->own_status;
    if ((own | bits) == own) return;
    g->own_status = own | bits;
    next = g->parent;
  }
  if (!next) {
    if (wake) request_timer_tick(*this, before);
    return;
  }
  while (true) {
    UiNode& p = *next;
    uint16_t p_before;
    UiNodePtr up;
    {
      UiNodeGuard g(p);
      p_before = g->own_status | g->subtree_status;
      // The focus walk serves requests in tree order, so a waiting ancestor would win over this
      // node. Its toggle is therefore dropped, unless it is focused, where the toggle means a
      // release.
      if (drop_ancestor_toggles) {
        uint16_t own = g->own_status;
        if ((own & (UiNodeStatus::FOCUS_TOGGLE | UiNodeStatus::FOCUSED)) ==
            UiNodeStatus::FOCUS_TOGGLE) {
          g->own_status = own & ~UiNodeStatus::FOCUS_TOGGLE;
        }
      }
      uint16_t sub = g->subtree_status;
      // These bits were already passed on from here, so the climb can stop.
      if ((sub | bits) == sub) return;
      g->subtree_status = sub | bits;
      up = g->parent;
    }
    if (!up) {
      if (wake) request_timer_tick(p, p_before);
      return;
    }
    next = std::move(up);
  }
}

namespace {
constexpr auto kNoPre = [](UiNodeFields&) {};
}  // namespace

void UiNode::mark(bool structural) {
  uint16_t bits = UiNodeStatus::CHANGED | (structural ? UiNodeStatus::CHILDREN_CHANGED : 0);
  mark_bits(bits, true, false, kNoPre);
}

void UiNode::mark_need_update() {
  mark_bits(UiNodeStatus::NEED_UPDATE, true, false, kNoPre);
}

// The flags climb before EV_FLAGS_ADDED is marked, so a walk that sees the bit has only to clear
// it.
void UiNode::add_ev_flags(uint16_t flags) {
  UiNodePtr next;
  {
    UiNodeGuard g(*this);
    uint16_t old = g->ev_flags;
    if ((old | flags) != old) {
      g->ev_flags = old | flags;
      next = g->parent;
    }
  }
  while (next) {
    UiNodePtr up;
    {
      UiNodeGuard g(*next);
      uint16_t sub = g->subtree_ev_flags;
      if ((sub | flags) == sub) break;
      g->subtree_ev_flags = sub | flags;
      up = g->parent;
    }
    next = std::move(up);
  }
  mark_bits(UiNodeStatus::EV_FLAGS_ADDED, true, false, kNoPre);
}

// Ancestors keep the flags for now: a sibling may still want them, and the walk for
// EV_FLAGS_REMOVED recounts.
void UiNode::remove_ev_flags(uint16_t flags) {
  mark_bits(UiNodeStatus::EV_FLAGS_REMOVED, true, false,
            [flags](UiNodeFields& f) { f.ev_flags = f.ev_flags & ~flags; });
}

void UiNode::toggle_focus() {
  bool focused = (own_status() & UiNodeStatus::FOCUSED) != 0;
  mark_bits(UiNodeStatus::FOCUS_TOGGLE, true, !focused, kNoPre);
}

// Asking twice before a pass is the same as asking once, since the toggle bit is set and not
// flipped.
void UiNode::request_focus() {
  if ((own_status() & UiNodeStatus::FOCUSED) == 0) toggle_focus();
}

void UiNode::release_focus() {
  if ((own_status() & UiNodeStatus::FOCUSED) != 0) toggle_focus();
}

void UiNode::request_focus_no_ime() {
  request_focus();
  set_ime_allowed(false);
}

void UiNode::set_ime_allowed(bool allowed) {
  send_app_event(app_ev::SetImeAllowed{root(), allowed});
}

void UiNode::request_tick() {
  uint16_t st = status();
  if (st & (UiNodeStatus::CHANGED | UiNodeStatus::CHILDREN_CHANGED)) return;
  if ((st & (UiNodeStatus::NEED_LAYOUT | UiNodeStatus::NEED_RENDER)) == 0) {
    // Marked without a wake-up, because the RequestTick sent below reaches the loop anyway.
    mark_bits(UiNodeStatus::FRAME_REQUESTED, false, false, kNoPre);
  }
  send_app_event(app_ev::RequestTick{root()});
}

void UiNode::request_redraw() {
  if (!parent()) return;
  UiNodePtr node = (event_flags() & WidgetEventFlags::TICK) ? UiNodePtr() : self();
  send_app_event(app_ev::Repaint{root(), std::move(node)});
}

void UiNode::notify_updated() {
  send_app_event(app_ev::ReleaseImeFocus{root()});
}

void UiNode::post_ui_scale(float scale) {
  // Fixed point with 10 fractional bits: 1.5 becomes 1536. The range is checked before the cast,
  // as converting a value that does not fit is undefined.
  double v = std::round(static_cast<double>(scale) * 1024.0);
  uint32_t word = 0;
  if (v >= static_cast<double>(std::numeric_limits<uint32_t>::max())) {
    word = std::numeric_limits<uint32_t>::max();
  } else if (v > 0) {
    word = static_cast<uint32_t>(v);
  }  // NaN and negatives: 0
  send_app_event(app_ev::SetUiScale{root(), word});
}

void UiNode::post_ime_cursor_area(const Rect& area) {
  send_app_event(
      app_ev::SetImeCursorArea{area.left, area.top, area.width(), area.height(), root()});
}

UiNodePtr UiNode::root() {
  UiNodePtr cur = self();
  while (true) {
    UiNodePtr up = cur->parent();
    if (!up) return cur;
    cur = std::move(up);
  }
}

// Writes indices from this node up, without the ancestor's: child 2 of the ancestor's child 1
// gives 2, 1. On false, when the ancestor is not above, `out` keeps the indices added on the way.
bool UiNode::collect_path_ids(const UiNode* ancestor, std::vector<uint32_t>& out) {
  UiNodePtr cur = self();
  while (cur.get() != ancestor) {
    UiNodePtr up;
    {
      UiNodeGuard g(*cur);
      out.push_back(g->index);
      up = g->parent;
    }
    if (!up) return false;
    cur = std::move(up);
  }
  return true;
}

void UiNode::set_flags(uint8_t bits) {
  lock()->traits |= bits;
}

uint8_t UiNode::traits() {
  return lock()->traits;
}

// Only this node changes: subtree bits that it left in the old ancestors stay until a walk clears
// them.
void UiNode::detach() {
  UiNodePtr parent;
  bool focused = false;
  {
    UiNodeGuard g(*this);
    parent = std::move(g->parent);
    g->parent.reset();
    uint16_t own = g->own_status;
    focused = (own & UiNodeStatus::FOCUSED) != 0;
    if (focused) g->own_status = own & ~UiNodeStatus::FOCUSED;
  }
  parent.reset();  // outside the lock: it may be the last reference
  if (focused) send_app_event(app_ev::FocusedNodeDetached{self()});
}

void UiNode::debug_fmt(std::string& out) const {
  // Reads the fields without the lock, so the four values may come from different moments.
  orblib::DebugStruct(out, "UiNode")
      .field("own_status", f_.own_status.get())
      .field("subtree_status", f_.subtree_status.get())
      .field("ev_flags", f_.ev_flags.get())
      .field("subtree_ev_flags", f_.subtree_ev_flags.get())
      .finish();
}

}  // namespace orbgui
