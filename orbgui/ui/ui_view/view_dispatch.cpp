/*
 * Carries events to the widgets of a view, either by walking the parts of the tree whose flags
 * want them or by finding one node and bubbling up from it. For targeted delivery, chain_to_node
 * turns a hit, focused or given node into a root-first list of widgets, which supplies the
 * ancestors for bubbling. The event item is moved from call to call, and a receiver that hands it
 * back lets the delivery go on. Hover is kept as view.hovered plus view.hover_path, and a change
 * is worked out by comparing the old path with the new one.
 */
#include "orbgui/ui/ui_view/view_dispatch.h"

#include <algorithm>
#include <cmath>

#include "orbgui/ui/ui_view/view_root.h"

namespace orbgui {
namespace {

struct ChainEntry {
  UiWidget* widget;
};

UiNode& node_of(UiWidget& w) {
  return *w.widget_mut().ui_node();
}

// The ancestors of chain.back(), over the chain itself.
UiWidgetAncestors ancestors_of(std::vector<ChainEntry>& chain) {
  // The chain must hold at least one entry, since size() - 1 is unsigned and would wrap on an
  // empty one.
  return {chain.data(), chain.size() - 1};
}

std::vector<ChainEntry> to_entries(const std::vector<UiWidget*>& chain) {
  std::vector<ChainEntry> out;
  out.reserve(chain.size());
  for (UiWidget* w : chain) out.push_back({w});
  return out;
}

UiNodePtr hit(UiView& view, float x, float y, const UiNode* after, uint16_t interest) {
  // A NaN or infinite coordinate counts as no hit. The context is locked for the test alone, so
  // handlers such as ViewRoot::handle_event can take the lock themselves during delivery.
  if (!std::isfinite(x) || !std::isfinite(y)) return nullptr;
  auto g = view.ctx.lock();
  return g->render.hit_test(x, y, after, interest);
}

// One delivery along the chain to `node`: the code and what came back; nullopt when the
// node is not in the tree.
std::optional<UiEventResult> deliver_on_path(UiView& view, UiNode& node, UiEventItemBox item,
                                             bool only_this, bool pass_through) {
  std::vector<UiWidget*> chain;
  if (!chain_to_node(view.root, node, chain)) return std::nullopt;
  std::vector<ChainEntry> entries = to_entries(chain);
  UiWidgetAncestors a = ancestors_of(entries);
  if (pass_through)
    return dispatch_to_target_and_bubble(std::move(item), a, *chain.back(), view.ctx);
  return dispatch_to_widget(only_this, std::move(item), a, *chain.back(), view.ctx);
}

// Delivery to `node`, then below the pointer while the answer is 6. A resume point that is
// not among the hits ends it, so a widget that keeps answering 6 cannot spin.
NodeDelivery deliver_with_pass_through(UiView& view, UiNodePtr node, UiEventItemBox item) {
  const uint16_t interest = ui_event_interest(item->ev.kind);
  NodeDelivery out;
  out.hit = node != nullptr;
  // in_tree is false only in the first round, so `first` keeps the initial receiver while `code`
  // is overwritten by later answers. If a later node has left the tree, the result of the earlier
  // rounds is returned.
  while (node && item) {
    item->target = node;
    std::optional<UiEventResult> r = deliver_on_path(view, *node, std::move(item), false, true);
    if (!r) return out;
    if (!out.in_tree) out.first = node;
    out.in_tree = true;
    out.code = r->code;
    if (r->code != UiEventResult::PASS_THROUGH) return out;
    item = std::move(r->item);
    // The search uses the view's stored cursor, not a position in the item, so callers with
    // coordinates of their own must store them first.
    node = hit(view, view.cursor_x, view.cursor_y, node.get(), interest);
  }
  return out;
}

// Root first after the reverse, so that set_hovered_impl can find the shared part of two paths as
// a common prefix.
void collect_ancestry(UiNode& n, std::vector<UiNodePtr>& out) {
  UiNodePtr cur = n.self();
  while (cur) {
    out.push_back(cur);
    cur = cur->parent();
  }
  std::reverse(out.begin(), out.end());
}

void set_hovered_impl(UiView& view, UiNodePtr node, uint64_t time, std::vector<ChainEntry>& chain);

void deliver_hover(UiView& view, UiNode& n, bool left, bool only_this, uint64_t time) {
  if ((n.own_ev_flags() & WidgetEventFlags::HOVER) == 0 && only_this) return;
  deliver_on_path(view, n, box_event_item(UiEvent::hover(left), n.self(), time), only_this, false);
}

}  // namespace

// The indices are collected from the node upwards and followed in reverse: {0, 2} leads to child 2
// of the root, then to child 0 of that child. With no indices the chain is the root alone. On
// failure the chain may hold part of a path and must not be used.
bool chain_to_node(UiWidget& root, UiNode& node, std::vector<UiWidget*>& chain) {
  chain.clear();
  UiNode* root_node = root.widget_mut().ui_node().get();
  std::vector<uint32_t> ids;
  if (!node.collect_path_ids(root_node, ids)) return false;
  UiWidget* cur = &root;
  chain.push_back(cur);
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
    UiWidgetChildren& kids = cur->widget_mut().children();
    if (*it >= kids.len()) return false;
    cur = &kids.get_mut(*it);
    chain.push_back(cur);
  }
  // An index may be out of date after children were added or removed, so the widget reached has to
  // own the very node asked for.
  return cur->widget_mut().ui_node().get() == &node;
}

// A depth-first walk whose explicit stack doubles as the ancestor chain. A subtree whose
// event_flags lack the kind is skipped whole, and a widget is handled once its children are
// exhausted.
void dispatch_event_to_tree(UiView& view, UiEvent ev, uint64_t time) {
  const uint16_t f = ui_event_interest(ev.kind);
  UiWidget& root = view.root;
  if ((node_of(root).event_flags() & f) == 0) return;
  UiEventItemBox first = box_event_item(std::move(ev), nullptr, time);
  // `first` stays as the master copy. An item handed back with NOT_CONSUMED is reused, with
  // whatever the receiver changed in it; otherwise a new clone replaces it, so one receiver's
  // answer does not end the broadcast.
  UiEventItemBox item = first->clone();
  struct Entry {
    UiWidget* widget;
    size_t next;
  };
  std::vector<Entry> stack;
  stack.reserve(64);
  stack.push_back({&root, 0});
  while (!stack.empty()) {
    Entry& top = stack.back();
    UiWidgetChildren& kids = top.widget->widget_mut().children();
    if (top.next < kids.len()) {
      // `next` is advanced before the push, because push_back may reallocate the stack and leave
      // `top` dangling.
      UiWidget& child = kids.get_mut(top.next++);
      if (node_of(child).event_flags() & f) stack.push_back({&child, 0});
      continue;
    }
    UiWidget* w = top.widget;
    if (node_of(*w).own_ev_flags() & f) {
      UiWidgetAncestors a(stack.data(), stack.size() - 1);
      UiEventResult r = w->widget_mut().handle_event(std::move(item), a, view.ctx);
      if (r.code == UiEventResult::NOT_CONSUMED && r.item) {
        item = std::move(r.item);
      } else {
        item = first->clone();
      }
    }
    stack.pop_back();
  }
}

UiEventResult dispatch_to_target_and_bubble(UiEventItemBox item, UiWidgetAncestors& ancestors,
                                            UiWidget& widget, UiContext& ctx) {
  UiNodePtr& own = widget.widget_mut().ui_node();
  // An item without a target is aimed here, so that the pass-through test below can tell the
  // original target from an ancestor the item bubbled to.
  if (!item->target) item->target = own;
  UiEventResult r;
  if (own->own_ev_flags() & ui_event_interest(item->ev.kind)) {
    r = widget.widget_mut().handle_event(std::move(item), ancestors, ctx);
  } else {
    r = {UiEventResult::NOT_CONSUMED, std::move(item)};
  }
  if (r.consumed()) return r;
  // Not consumed but no item returned: nothing is left to bubble, so the delivery ends as STOP.
  if (!r.item) return {UiEventResult::STOP, nullptr};
  // At the target itself, PASS_THROUGH goes back to the caller, where deliver_with_pass_through
  // looks for the node below. From an ancestor it does not stop the bubbling.
  if (r.code == UiEventResult::PASS_THROUGH && r.item->target == own) return r;
  if (r.code == UiEventResult::NOT_CONSUMED && !ui_event_bubbles(r.item->ev.kind)) return r;
  UiWidget* parent = ancestors.next();
  if (!parent) return {UiEventResult::NOT_CONSUMED, std::move(r.item)};
  return dispatch_to_widget(false, std::move(r.item), ancestors, *parent, ctx);
}

bool dispatch_to_node_path(UiView& view, UiNode& node, UiEventItemBox item) {
  return deliver_with_pass_through(view, node.self(), std::move(item)).in_tree;
}

NodeDelivery deliver_to_node_path(UiView& view, UiNode& node, UiEventItemBox item) {
  return deliver_with_pass_through(view, node.self(), std::move(item));
}

NodeDelivery deliver_at_point(UiView& view, UiEventItemBox item) {
  const uint16_t interest = ui_event_interest(item->ev.kind);
  UiNodePtr n = hit(view, view.cursor_x, view.cursor_y, nullptr, interest);
  // Here `hit` stays false, which tells a miss from a hit on a node that has left the tree (hit
  // true, in_tree false).
  if (!n) return {};
  return deliver_with_pass_through(view, std::move(n), std::move(item));
}

bool dispatch_at_point(UiView& view, UiEventItemBox item) {
  return deliver_at_point(view, std::move(item)).in_tree;
}

UiNodePtr hit_node(UiView& view, float x, float y, const UiNode* after, uint16_t interest) {
  return hit(view, x, y, after, interest);
}

bool dispatch_pointer_event(UiView& view, float x, float y, uint64_t time) {
  if (!std::isfinite(x) || !std::isfinite(y)) return true;
  view.cursor_x = x;
  view.cursor_y = y;
  constexpr uint16_t kInterest =
      WidgetEventFlags::POINTER | WidgetEventFlags::HOVER | WidgetEventFlags::GESTURE;
  UiNodePtr n = hit(view, x, y, nullptr, kInterest);
  if (n && n == view.hovered) return true;
  if (!n && !view.hovered) return true;
  std::vector<ChainEntry> chain;
  set_hovered_impl(view, n, time, chain);
  if (n && chain.empty()) {
    // The region is last frame's and its node has left the tree: the pointer has left.
    set_hovered_impl(view, nullptr, time, chain);
    return false;
  }
  if (!n || !(n->own_ev_flags() & WidgetEventFlags::POINTER)) return true;
  UiEventItemBox item = box_event_item(UiEvent::pointer_move(x, y), n, time);
  // The chain left by the hover update is reused, which saves a second path search.
  UiWidgetAncestors a = ancestors_of(chain);
  dispatch_to_target_and_bubble(std::move(item), a, *chain.back().widget, view.ctx);
  return true;
}

bool dispatch_file_drag_move(UiView& view, float x, float y, std::string path, uint64_t time) {
  if (!std::isfinite(x) || !std::isfinite(y)) return false;
  view.cursor_x = x;
  view.cursor_y = y;
  UiNodePtr n = hit(view, x, y, nullptr, WidgetEventFlags::FILE_DROP);
  // The old target hears of the cancellation before the new one gets FILE_HOVER. Comparing with
  // `n` keeps a drag that stays over one node from cancelling it on each move.
  if (view.drag_target && view.drag_target != n) {
    UiNodePtr old = std::move(view.drag_target);
    deliver_on_path(
        view, *old,
        box_event_item({UiEventKind::FILE_HOVER_CANCELLED, std::monostate{}}, old, time), false,
        true);
  }
  view.drag_target = n;
  if (!n) return false;
  return deliver_with_pass_through(
             view, n,
             box_event_item({UiEventKind::FILE_HOVER, ui_ev::FileHover{std::move(path), x, y}}, n,
                            time))
      .in_tree;
}

namespace {

// The widgets of a stored path, root first, when the path is still the tree's; one chain
// serves every node on it.
bool chain_of_path(UiView& view, const std::vector<UiNodePtr>& path, std::vector<ChainEntry>& out) {
  out.clear();
  if (path.empty()) return true;
  std::vector<UiWidget*> chain;
  // A node may have moved under another parent since the path was stored, so the length and each
  // node are checked. On a mismatch `out` may be partly filled.
  if (!chain_to_node(view.root, *path.back(), chain) || chain.size() != path.size()) return false;
  for (size_t i = 0; i < chain.size(); ++i) {
    if (chain[i]->widget_mut().ui_node() != path[i]) return false;
    out.push_back({chain[i]});
  }
  return true;
}

void hover_event(UiView& view, std::vector<ChainEntry>* chain, const std::vector<UiNodePtr>& path,
                 size_t i, bool left, bool only_this, uint64_t time) {
  UiNode& n = *path[i];
  // Without a valid chain each node is looked up on its own, so nodes of an outdated path that are
  // still in the tree can get the event.
  if (!chain) {
    deliver_hover(view, n, left, only_this, time);
    return;
  }
  UiWidgetAncestors a((*chain).data(), i);
  dispatch_to_widget(only_this, box_event_item(UiEvent::hover(left), n.self(), time), a,
                     *(*chain)[i].widget, view.ctx);
}

// The hover update; the new path's chain is left in `chain` (empty when there is none).
void set_hovered_impl(UiView& view, UiNodePtr node, uint64_t time, std::vector<ChainEntry>& chain) {
  std::vector<UiNodePtr> next;
  chain.clear();
  if (!node) {
    if (!view.hovered && view.hover_path.empty()) return;
  } else {
    collect_ancestry(*node, next);
    if (node == view.hovered && next == view.hover_path) {
      chain_of_path(view, next, chain);
      return;
    }
    // A node whose ancestry does not reach the root is not in the tree.
    if (next.empty() || next.front() != view.root.ui_node()) next.clear();
  }
  // Nodes in the shared prefix stay hovered and get no event. Going from root, A, B to root, A, C,
  // D, `common` is 2: B gets the leave, then C and D get the enter.
  size_t common = 0;
  while (common < next.size() && common < view.hover_path.size() &&
         next[common] == view.hover_path[common]) {
    ++common;
  }
  // Moved out before handlers run, so view.hover_path is empty during the leave and enter events;
  // it and view.hovered are set once these are done.
  std::vector<UiNodePtr> old = std::move(view.hover_path);
  std::vector<ChainEntry> old_chain;
  const bool old_ok = chain_of_path(view, old, old_chain);
  for (size_t i = old.size(); i-- > common;) {
    hover_event(view, old_ok ? &old_chain : nullptr, old, i, true, i == common, time);
  }
  const bool new_ok = chain_of_path(view, next, chain);
  for (size_t i = common; i < next.size(); ++i) {
    hover_event(view, new_ok ? &chain : nullptr, next, i, false, i + 1 == next.size(), time);
  }
  // A failed chain may be partly filled. Left empty, it tells dispatch_pointer_event that the node
  // cannot be reached from the root.
  if (!new_ok) chain.clear();
  view.hover_path = std::move(next);
  view.hovered = view.hover_path.empty() ? nullptr : std::move(node);
}

}  // namespace

void set_hovered(UiView& view, UiNodePtr node, uint64_t time) {
  std::vector<ChainEntry> chain;
  set_hovered_impl(view, std::move(node), time, chain);
}

void dispatch_to_focus_path(UiView& view, UiEventItemBox item) {
  if (UiNodePtr focus = view.input_focus) {
    std::optional<UiEventResult> r = deliver_on_path(view, *focus, std::move(item), false, false);
    if (r) {
      // NOT_CONSUMED and 2 let the item go on to the fallback; another answer ends the delivery
      // here.
      if (r->code != UiEventResult::NOT_CONSUMED && r->code != 2) return;
      item = std::move(r->item);
    }
    if (!item) return;
  }
  ViewRoot* vr = view.root.as_any_mut().downcast<ViewRoot>();
  if (!vr || vr->layers().empty()) return;
  UiWidget& layer = vr->layers().back().widget;
  constexpr uint16_t kFallback = WidgetEventFlags::FALLBACK_KEY;
  if ((node_of(layer).event_flags() & kFallback) == 0) return;
  UiWidget* cur = &layer;
  std::vector<ChainEntry> stack;
  // Goes down through the first child whose event_flags include FALLBACK_KEY until a widget has it
  // among its own flags. The widgets passed on the way become the receiver's ancestors.
  while (cur && (node_of(*cur).own_ev_flags() & kFallback) == 0) {
    stack.push_back({cur});
    UiWidgetChildren& kids = cur->widget_mut().children();
    UiWidget* next = nullptr;
    for (size_t i = 0; i < kids.len() && !next; ++i) {
      if (node_of(kids.get_mut(i)).event_flags() & kFallback) next = &kids.get_mut(i);
    }
    cur = next;
  }
  // A receiver that is the focus itself was already offered this event.
  if (!cur || cur->widget_mut().ui_node() == view.input_focus) return;
  UiWidgetAncestors a(stack.data(), stack.size());
  cur->widget_mut().handle_event(std::move(item), a, view.ctx);
}

void broadcast_tick(UiWidget& root, uint64_t now_us, UiContext& ctx) {
  if ((node_of(root).event_flags() & WidgetEventFlags::TICK) == 0) return;
  struct Entry {
    UiWidget* widget;
    size_t next;
  };
  std::vector<Entry> stack;
  // on_tick runs before the push, so the stack holds just the widget's ancestors. The subtree
  // flags are read afterwards, so a change made by on_tick counts in the same pass.
  auto visit = [&](UiWidget& w) {
    if (node_of(w).own_ev_flags() & WidgetEventFlags::TICK) {
      UiWidgetAncestors a(stack.data(), stack.size());
      w.widget_mut().on_tick(now_us, a, ctx);
    }
    if (node_of(w).subtree_ev_flags() & WidgetEventFlags::TICK) stack.push_back({&w, 0});
  };
  visit(root);
  while (!stack.empty()) {
    Entry& top = stack.back();
    UiWidgetChildren& kids = top.widget->widget_mut().children();
    if (top.next >= kids.len()) {
      stack.pop_back();
      continue;
    }
    // `next` is advanced before visit, whose push_back may invalidate `top`.
    visit(kids.get_mut(top.next++));
  }
}

std::optional<Offset> window_to_view_point(UiContextData& ctx, float x, float y) {
  const ViewScale& v = ctx.meta.view_scale;
  // !(scale > 0) also rejects NaN, which scale <= 0 would let through. With scale 2, pixel (300,
  // 100) becomes (150, 50); points on the right and bottom edges count as inside.
  if (!std::isfinite(x) || !std::isfinite(y) || !(v.scale > 0)) return std::nullopt;
  const float vx = x / v.scale, vy = y / v.scale;
  if (vx < 0 || vy < 0 || vx > v.width || vy > v.height) return std::nullopt;
  return Offset{vx, vy};
}

UiEventResult UiContextDispatch::dispatch_children_rev(UiEventItemBox item, UiWidget& widget,
                                                       UiWidgetAncestors& ancestors,
                                                       UiContext& ctx) {
  std::vector<ChainEntry> chain;
  chain.reserve(ancestors.len() + 1);
  // Copied from the last index down because get(0) is the nearest ancestor and the chain must be
  // root first.
  for (size_t i = ancestors.len(); i-- > 0;) chain.push_back({ancestors.get(i)});
  chain.push_back({&widget});
  UiWidgetChildren& kids = widget.widget_mut().children();
  for (size_t i = kids.len(); i-- > 0 && item;) {
    // Built anew for each child, since bubbling advances the list it is given through next().
    UiWidgetAncestors a(chain.data(), chain.size());
    UiEventResult r = dispatch_to_widget(true, std::move(item), a, kids.get_mut(i), ctx);
    if (r.consumed()) return r;
    item = std::move(r.item);
  }
  return {UiEventResult::NOT_CONSUMED, std::move(item)};
}

}  // namespace orbgui
