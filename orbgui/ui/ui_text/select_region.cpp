/*
 * Turns gestures, keys and notices into one selection spread over separate text widgets. An event
 * becomes an edit command, and most commands end in a select cycle: a tree walk gives each text
 * target in reach its own range, the carets nearest the two points become the stored ends, and the
 * points move onto those carets until they settle. Copying walks the span again and reads the
 * ranges back from the targets, so ends and ranges have to change together. An end is a node and a
 * byte, located anew whenever a position is needed, which lets the selection follow scrolling.
 */
#include "orbgui/ui/ui_text/select_region.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "orbgui/services/clipboard.h"
#include "orbgui/ui/ui_context/ui_context_meta.h"
#include "orbgui/ui/ui_text/text_hooks.h"
#include "orbgui/ui/ui_text/text_selector.h"
#include "orbgui/ui/ui_widgets/scroll_box.h"
#include "orblib/common/debug_text.h"
#include "orblib/macros/logger.h"

namespace orbgui {
namespace {

constexpr std::string_view kLogTarget = kSelectRegionLogTarget;

constexpr uint8_t kRegionKindBit = 32;
constexpr uint16_t kRegionInterest = WidgetEventFlags::POINTER | WidgetEventFlags::HOVER |
                                     WidgetEventFlags::GESTURE | WidgetEventFlags::KEY_FOCUS;
// The notice and the resize re-run the cycle: the region takes both kinds as well.
constexpr uint16_t kRegionNoticeInterest = WidgetEventFlags::BUBBLED | WidgetEventFlags::VIEW;
// The last permitted round skips the settling test and its ends stand, so carets that keep
// shifting the points cannot loop for ever.
constexpr uint8_t kMaxCycleRounds = 8;
// In physical pixels, divided by the scale before use: at scale 2 an end counts as settled within
// 0.1 view units.
constexpr float kStablePx = 0.2f;
constexpr float kGrowPx = 1.1f;
// Only the capacity reserved up front; the walk's stack grows past it when a subtree needs more.
constexpr size_t kWalkStack = 256;
// Returned instead of STOP for the gesture that begins a drag.
constexpr uint8_t kConsumedCaptureDrag = 4;

// Together with kHigh this marks a point clamped to a flow's start or end. Both coordinates are
// set at once and later compared exactly, so no arithmetic may touch a clamped point.
constexpr float kLow = std::numeric_limits<float>::lowest();
constexpr float kHigh = std::numeric_limits<float>::max();

Offset rect_centre(const Rect& r) {
  return {(r.left + r.right) * 0.5f, (r.top + r.bottom) * 0.5f};
}

float dist2(Offset a, Offset b) {
  const float dx = a.x - b.x;
  const float dy = a.y - b.y;
  return dx * dx + dy * dy;
}

// Moves the points that lie before the rect to the flow's start and those at or past it to
// its end (bit 0 of `flags`: horizontal flow; bit 2: reversed order).
void clamp_points(const Rect& r, uint8_t flags, Offset& p, Offset& q) {
  const bool horizontal = (flags & 1) != 0;
  const bool reversed = (flags & 4) != 0;
  Offset start{kLow, kLow};
  Offset end{kHigh, kHigh};
  // In a reversed flow the geometrically first side holds the last text, so a point before the
  // rect has to stand for the end.
  if (reversed) std::swap(start, end);
  auto along = [&](const Offset& o) { return horizontal ? o.x : o.y; };
  const float lo = horizontal ? r.left : r.top;
  const float hi = horizontal ? r.right : r.bottom;
  // Sorting by position rather than by role lets an upward drag work: P may be the lower point and
  // still be changed in place. For a vertical rect from 20 to 40, P at y 50 and Q at y 10 become
  // end and start, while P at y 30 would stay as it is.
  Offset* upper = along(p) <= along(q) ? &p : &q;
  Offset* lower = upper == &p ? &q : &p;
  if (along(*upper) < lo) *upper = start;
  if (along(*lower) >= hi) *lower = end;
}

// Tests the rect, widened by `grow` on each side, against the box spanned by both points. Touching
// edges count, so even a zero-size span (P equal to Q) reaches the widget under it.
bool overlaps(const Rect& r, float grow, Offset p, Offset q) {
  const float x0 = std::min(p.x, q.x);
  const float x1 = std::max(p.x, q.x);
  const float y0 = std::min(p.y, q.y);
  const float y1 = std::max(p.y, q.y);
  return r.left - grow <= x1 && r.right + grow >= x0 && r.top - grow <= y1 && r.bottom + grow >= y0;
}

// The CopyToasts a copy in the region reports to (silent when none are installed).
class SilentRegionToasts final : public CopyToasts {
 public:
  void show_error_toast(std::string_view, std::string_view) override {}
  void show_success_toast(uint32_t) override {}
};

}  // namespace

void SelRegionEnd::debug_fmt(std::string& out) const {
  out += "SelRegionEnd { node: ";
  if (node) {
    node->debug_fmt(out);
  } else {
    out += "None";
  }
  out += ", pos: ";
  pos.debug_fmt(out);
  out += " }";
}

void SelectRegionState::debug_fmt(std::string& out) const {
  orblib::DebugStruct(out, "SelectRegionState")
      .field("show_selector", show_selector)
      .field("dragging", dragging)
      .field("ui_changed_for_select", ui_changed_for_select)
      .field("drag_start_pos", drag_start_pos)
      .field("drag_start_ch_tl", drag_start_ch_tl)
      .field("select_start", select_start)
      .field("select_end", select_end)
      .opaque_field("edit_ev")
      .finish();
}

void SelectRegion::debug_fmt(std::string& out) const {
  orblib::DebugStruct(out, "SelectRegion").field("ui_node", node).field("st", st).finish();
}

// Defined here because the header only forward-declares TextSelector, and destroying the
// unique_ptr needs the complete type.
SelectRegion::~SelectRegion() = default;

SelectRegion::SelectRegion(SelectRegionProps props) : kids_(std::move(props.child)) {
  node.ptr->set_flags(kRegionKindBit);
  node.ptr->add_ev_flags(kRegionInterest | kRegionNoticeInterest);
  node.ptr->mark(false);
}

void SelectRegion::provide_to_descendants(UiContextMeta& meta, uint8_t phase) {
  (void)phase;
  // Descendants learn of the selection through the meta, not by asking the region.
  if (has_selection()) meta.provide_is_any_wg_selecting();
  std::optional<uint16_t> registered;
  uint32_t layer = 0;
  uint32_t buffer = 0;
  {
    // The node is held just long enough to copy three fields and is released before anything is
    // provided.
    UiNodeGuard g(*node.ptr);
    registered = g->registered_frame;
    layer = g->render_layer;
    buffer = g->render_buffer;
  }
  if (registered) meta.provide(SelRegionOnLayer{UiLayerIndex{layer, buffer}});
}

void SelectRegion::prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) {
  // The scale is a divisor in the walk and in the settling test, so zero or less falls back to 1.
  scale = ctx.meta.view_scale.scale > 0 ? ctx.meta.view_scale.scale : 1;
  if (has_selection() && (ctx.changes != 0 || node.ptr->needs_layout())) {
    st.ui_changed_for_select = true;
  }
  // While dragging the region's node is registered last, so it lies above the content.
  if (st.dragging) {
    kids_.child.run_prepare_render(rect, ctx);
    register_node_rect(rect, ctx);
  } else {
    register_node_rect(rect, ctx);
    kids_.child.run_prepare_render(rect, ctx);
  }
  if (st.show_selector && selector) {
    // The handles are placed again on each pass, so they follow content that scrolled or was laid
    // out anew. When an end cannot be located the overlay is placed without handle positions. It
    // is prepared after both the content and the region's node, which puts it above them.
    overlay_area_ = rect.visible.clip_to(ctx.meta.safe_rect());
    if (!place_overlay_handles()) selector->core.place_handles(overlay_area_, std::nullopt);
    selector->prepare_render(UiWidgetRect::both(overlay_area_), ctx);
  }
}

void SelectRegion::render_impl(UiContextData& ctx) {
  kids_.child.run_render(ctx);
  if (st.show_selector && selector) selector->render(ctx);
}

void SelectRegion::update_impl(UiContextData& ctx) {
  kids_.child.update(ctx);
  if (st.show_selector && selector) selector->update(ctx);
}

size_t SelectRegion::Kids::len() const {
  // The overlay counts as a child only while it is shown and exists. Whoever flips `show_selector`
  // changes this length, which is why those places mark the node with true, while pure selection
  // changes mark it with false.
  return 1 + (owner->st.show_selector && owner->selector ? 1 : 0);
}

const UiWidget& SelectRegion::Kids::get(size_t i) const {
  // Past this check an index of 1 implies a live selector, so the dereference below needs no test
  // of its own.
  if (i >= len()) children_index_out_of_bounds(i, len());
  if (i == 0) return owner->kids_.child;
  return *owner->selector;
}

UiWidget& SelectRegion::Kids::get_mut(size_t i) {
  if (i >= len()) children_index_out_of_bounds(i, len());
  if (i == 0) return owner->kids_.child;
  return *owner->selector;
}

UiWidgetChildren& SelectRegion::children() {
  // The list reads everything through its owner, which is null until this call, so it must be
  // obtained here and not used directly.
  all_kids_.owner = this;
  return all_kids_;
}

// The selector is built once and kept when hidden, so showing it again only flips the flag and
// moves the handles.
void SelectRegion::show_overlay(const Rect& area) {
  if (!selector) {
    selector = std::make_unique<TextSelector<SelectRegion>>(SelectorOptions::copy_only());
  }
  overlay_area_ = area;
  const bool was = st.show_selector;
  st.show_selector = true;
  place_overlay_handles();
  // Only the change from hidden to shown alters the child list; repeated calls while it is visible
  // just move the handles.
  if (!was) node.ptr->mark(true);
}

bool SelectRegion::place_overlay_handles() {
  if (!selector || !has_selection()) return false;
  const std::optional<Rect> a = locate(*st.select_start);
  const std::optional<Rect> b = locate(*st.select_end);
  if (!a || !b) return false;
  // The ends in reading order: by line, then along it.
  const bool a_first = a->top < b->top || (a->top == b->top && a->left <= b->left);
  const Rect& lo = a_first ? *a : *b;
  const Rect& hi = a_first ? *b : *a;
  // Gives each handle a rect 2 wide around the caret's middle, whatever the caret's own width: a
  // caret from 50 to 51 becomes 49.5 to 51.5.
  auto two_wide = [](const Rect& r) {
    const float cx = (r.left + r.right) / 2;
    return Rect{cx - 1.0f, r.top, cx + 1.0f, r.bottom};
  };
  selector->core.place_handles(overlay_area_, std::pair{two_wide(lo), two_wide(hi)});
  return true;
}

void SelectRegion::on_selector_action(const SelectorAction& a, UiContext&) {
  switch (a.kind) {
    case SelectorAction::kDrag: {
      // Each reference point stands for a caret 3 high just above it, on the line it marks.
      auto centre_of = [](Offset r) {
        // A reference point at y 50 gives a top of 47.0001 and a centre of 48.5001. That lands in
        // the line above the mark; y 50 itself could already belong to the next line.
        const float top = r.y - 2.9999f;
        return Offset{r.x, top + 1.5f};
      };
      const Offset p = centre_of(a.a), q = centre_of(a.b);
      // Once the handles cross, their roles swap, so the start handed to the cycle is the earlier
      // point in reading order.
      const bool p_first = p.y < q.y || (p.y == q.y && p.x <= q.x);
      // The start is not kept here, since either handle may have been the one that moved.
      select_cycle(p_first ? p : q, p_first ? q : p, false);
      place_overlay_handles();
      node.ptr->mark(false);
      break;
    }
    case SelectorAction::kOption: {
      CopyToasts* toasts = copy_toasts_of(*node.ptr);
      // Declared outside the call because copy_selection takes a reference; it stands in when no
      // toasts are found for this node.
      SilentRegionToasts silent;
      copy_selection(toasts ? *toasts : silent);
      break;
    }
    default:
      // Only the overlay goes. The ends and the targets' ranges stay, so the text remains
      // highlighted and can still be copied.
      st.show_selector = false;
      node.ptr->mark(true);
      break;
  }
}

Offset SelectRegion::child_top_left() {
  UiNodePtr& n = kids_.child.ui_node();
  // Without a node the corner is the origin at the press and at each move alike, so the drag start
  // is not shifted.
  if (!n) return {};
  const Rect r = n->visible_rect();
  return {r.left, r.top};
}

void SelectRegion::walk(Offset p, Offset q, bool unbounded,
                        const std::function<void(const Target&, Offset, Offset)>& visit) {
  struct Entry {
    UiWidget* widget;
    Offset p, q;
  };
  std::vector<Entry> stack;
  stack.reserve(kWalkStack);
  // Rects grow by 1.1 physical pixels, so a point in a hairline gap between two widgets still
  // reaches a neighbour.
  const float grow = kGrowPx / scale;
  walk_visits = 0;
  stack.push_back({&kids_.child, p, q});
  while (!stack.empty()) {
    Entry e = stack.back();
    stack.pop_back();
    UiWidgetCore& core = e.widget->widget_mut();
    UiNodePtr& n = core.ui_node();
    std::optional<Rect> rect;
    // An unbounded walk leaves the rect empty, which switches off both pruning and clamping. The
    // points then carry no meaning, and callers pass blanks.
    if (n && !unbounded) rect = n->visible_rect();
    if (rect && !overlaps(*rect, grow, e.p, e.q)) continue;
    ++walk_visits;
    if (UiSelectable* sel = core.selectable_wg(); sel && sel->is_selectable()) {
      // A target's lines flow downwards: a point above it starts at its text's start, one
      // at or below its bottom ends at its text's end.
      if (rect) clamp_points(*rect, 0, e.p, e.q);
      visit(Target{e.widget, sel, n.get(), rect}, e.p, e.q);
      continue;
    }
    if (core.selectable_wg()) continue;  // a text widget that is not selectable
    // Clamped points are handed down to the children. A child of a container that lies wholly
    // between the points therefore sees start and end markers and is taken from its first to its
    // last byte.
    if (rect) clamp_points(*rect, core.select_flags(), e.p, e.q);
    UiWidgetChildren& kids = core.children();
    // Pushed in reverse so that the first child is popped first; the order of copied pieces
    // depends on it.
    for (size_t i = kids.len(); i-- > 0;) stack.push_back({&kids.get_mut(i), e.p, e.q});
  }
}

void SelectRegion::clear_selection() {
  if (has_selection()) {
    // Unbounded, because targets scrolled out of the points' reach may still hold a range. Without
    // a selection this full walk is skipped.
    walk({}, {}, true, [](const Target& t, Offset, Offset) { t.sel->select(std::nullopt); });
  }
  st.select_start.reset();
  st.select_end.reset();
}

std::optional<Rect> SelectRegion::locate(const SelRegionEnd& end) {
  if (!end.node) return std::nullopt;
  auto found = [&](UiWidget& w) -> std::optional<Rect> {
    UiSelectable* sel = w.widget_mut().selectable_wg();
    if (!sel) return std::nullopt;
    return sel->caret_rect(end.pos.bytes);
  };
  // By the indices from the region's node down to the end's node first.
  std::vector<uint32_t> path;
  // The indices are gathered from the end's node upwards, so the loop reads them backwards,
  // beginning at the region itself. Index 0 at that level is the content and 1 the overlay.
  if (end.node->collect_path_ids(node.ptr.get(), path)) {
    UiWidget* w = this;
    bool ok = true;
    for (size_t i = path.size(); i-- > 0;) {
      UiWidgetChildren& kids = w->widget_mut().children();
      if (path[i] >= kids.len()) {
        ok = false;
        break;
      }
      w = &kids.get_mut(path[i]);
    }
    // Reaching a widget is not enough: shifted indices can lead to a different one, so the node is
    // compared before its caret is trusted.
    if (ok && w->widget_mut().ui_node().get() == end.node.get()) return found(*w);
  }
  // Widgets without nodes of their own shift the indices: search the subtree instead.
  std::vector<UiWidget*> stack{&kids_.child};
  while (!stack.empty()) {
    UiWidget* w = stack.back();
    stack.pop_back();
    if (w->widget_mut().ui_node().get() == end.node.get()) return found(*w);
    UiWidgetChildren& kids = w->widget_mut().children();
    for (size_t i = kids.len(); i-- > 0;) stack.push_back(&kids.get_mut(i));
  }
  return std::nullopt;
}

// Each round sets ranges, picks ends, then moves the points onto the carets of those ends. A
// second round is needed because a point in a margin or past a line's end may reach other targets
// than its caret does.
SelectCycleReport SelectRegion::select_cycle(Offset p, Offset q, bool keep_start) {
  SelectCycleReport rep;
  const float stable = kStablePx / scale;
  // What held a selection before: whatever the last round does not reach is cleared after it
  // (clearing everything first would redraw every target twice).
  std::vector<UiSelectable*> before;
  // Unbounded, so that targets outside the new span are remembered too. The raw pointers only have
  // to last for this call.
  walk({}, {}, true, [&](const Target& t, Offset, Offset) {
    if (t.sel->selection_state().moving) before.push_back(t.sel);
  });
  std::vector<UiSelectable*> reached;
  struct Got {
    UiSelectable* sel;
    UiNode* node;
    Rect rect;
    uint32_t a, b;
  };
  std::vector<Got> got;
  bool last = false;
  for (uint8_t round = 0; round < kMaxCycleRounds; ++round) {
    ++rep.rounds;
    const bool final_round = last || round + 1 == kMaxCycleRounds;
    reached.clear();
    got.clear();
    walk(p, q, false, [&](const Target& t, Offset tp, Offset tq) {
      // A point clamped to the flow's start or end stands for the text's start or end.
      auto pos_of = [&](Offset o) {
        // The type of the markers matters less than their pairing: a point is taken as clamped
        // only if both coordinates match, anything else goes to the hit test.
        if (o.x == kLow && o.y == kLow) return 0u;
        if (o.x == kHigh && o.y == kHigh) return t.sel->text_end();
        return t.sel->hit_test(o);
      };
      const uint32_t a = pos_of(tp);
      const uint32_t b = pos_of(tq);
      const TextSelectState& cur = t.sel->selection_state();
      // A target that already has exactly this range is left alone, so later rounds and small
      // pointer moves do not touch the middle rows again.
      if (!(cur.moving && cur.select_start == a && *cur.moving == b))
        t.sel->select(std::pair{a, b});
      reached.push_back(t.sel);
      if (t.node) got.push_back({t.sel, t.node, t.rect ? *t.rect : t.node->visible_rect(), a, b});
    });
    // The nearest caret to each point; a target's caret lies inside its rect, so one whose
    // rect is already farther than the best is not asked. The start is searched from the
    // front and the end from the back, where they usually are; ties go to the earlier target.
    auto rect_dist2 = [](const Rect& r, Offset o) {
      const float dx = std::max({r.left - o.x, 0.0f, o.x - r.right});
      const float dy = std::max({r.top - o.y, 0.0f, o.y - r.bottom});
      return dx * dx + dy * dy;
    };
    std::optional<SelRegionEnd> new_start, new_end;
    float best_p = kHigh, best_q = kHigh;
    for (const Got& g : got) {
      // An equal distance may be skipped here, since the start needs a strictly smaller one to
      // win. The backward search below must still ask at equal distance, because there the earlier
      // target replaces the later.
      if (new_start && rect_dist2(g.rect, p) >= best_p) continue;
      const float d = dist2(rect_centre(g.sel->caret_rect(g.a)), p);
      if (!new_start || d < best_p) {
        best_p = d;
        new_start = SelRegionEnd{g.node->self(), {g.a}};
      }
    }
    for (size_t i = got.size(); i-- > 0;) {
      const Got& g = got[i];
      if (new_end && rect_dist2(g.rect, q) > best_q) continue;
      const float d = dist2(rect_centre(g.sel->caret_rect(g.b)), q);
      if (!new_end || d <= best_q) {
        best_q = d;
        new_end = SelRegionEnd{g.node->self(), {g.b}};
      }
    }
    if (new_end) st.select_end = new_end;
    // With `keep_start` an existing start outlives the search, and the next round's first point
    // then comes from its caret. The first move after a press finds no start and stores one. If no
    // target was reached, the old ends stay.
    if (new_start && !(keep_start && st.select_start)) st.select_start = new_start;
    if (final_round) break;
    std::optional<Rect> rs = st.select_start ? locate(*st.select_start) : std::nullopt;
    std::optional<Rect> re = st.select_end ? locate(*st.select_end) : std::nullopt;
    if (!rs || !re) {
      ORB_WARN("{}", kSelectCycleLostEnd);
      rep.lost_end = true;
      // The points are left alone and exactly one more round runs, which ends before locating
      // again. An end lost in round 1 thus gives a report of 2 rounds.
      last = true;
      continue;
    }
    const Offset p2 = rect_centre(*rs);
    const Offset q2 = rect_centre(*re);
    // Ends that stay where they are: the last round would walk the same points again and
    // set the same ranges, so this round's result stands.
    if (dist2(p2, p) <= stable * stable && dist2(q2, q) <= stable * stable) break;
    p = p2;
    q = q2;
  }
  // Sorted by address only so that the binary search below works; the order has no other meaning.
  std::sort(reached.begin(), reached.end());
  for (UiSelectable* sel : before) {
    if (!std::binary_search(reached.begin(), reached.end(), sel)) sel->select(std::nullopt);
  }
  node.ptr->request_redraw();
  return rep;
}

bool SelectRegion::select_word_at(Offset point) {
  // Must come first: the word is set directly on one target, and ranges left in others would be
  // copied along with it.
  clear_selection();
  std::optional<Target> deepest;
  walk(point, point, false, [&](const Target& t, Offset, Offset) {
    const Rect r = t.node ? t.node->visible_rect() : Rect{};
    // The walk also visits neighbours whose grown rect merely touches the point, so containment is
    // tested again on the plain rect. Right and bottom edges are excluded, which gives a shared
    // border to one widget.
    if (!t.node ||
        (point.x >= r.left && point.x < r.right && point.y >= r.top && point.y < r.bottom)) {
      deepest = t;
    }
  });
  if (!deepest || !deepest->node) return false;
  deepest->sel->select_unit_at(point, SelectUnit::Word);
  TextSelectState& s = deepest->sel->selection_state();
  if (!s.moving) return false;
  st.select_start = SelRegionEnd{deepest->node->self(), {s.select_start}};
  st.select_end = SelRegionEnd{deepest->node->self(), {*s.moving}};
  const Rect a = deepest->sel->caret_rect(s.select_start);
  const Rect b = deepest->sel->caret_rect(*s.moving);
  // Runs the ends through the same cycle as a drag, so they are chosen by the same rules and the
  // view is redrawn.
  select_cycle(rect_centre(a), rect_centre(b), false);
  return true;
}

std::string SelectRegion::selected_text() {
  if (!has_selection()) return {};
  const std::optional<Rect> a = locate(*st.select_start);
  const std::optional<Rect> b = locate(*st.select_end);
  // If either end is gone there is no span to prune by, so all targets are asked and the ranges
  // they still hold decide.
  const bool unbounded = !a || !b;
  const Offset p = a ? rect_centre(*a) : Offset{};
  const Offset q = b ? rect_centre(*b) : Offset{};
  std::vector<std::string> pieces;
  std::string out;
  // The pieces go through the selection notices: a separator between two targets' texts,
  // none before the first or after the last.
  SelectionNoticeSink sink;
  sink.write = [&](SelectionNotice n) {
    if (n.kind == SelectionNotice::kText) {
      out += n.text;
    } else {
      out += '\n';
    }
  };
  bool first = true;
  walk(p, q, unbounded, [&](const Target& t, Offset, Offset) {
    TextSelectState& s = t.sel->selection_state();
    // Skipping empty ranges here also keeps a target that was only touched at its edge from adding
    // a blank line.
    if (!s.moving || *s.moving == s.select_start) return;  // nothing selected in it
    pieces.clear();
    t.sel->copy(s.select_start, *s.moving, pieces);
    // Only the change of target puts in a break; several pieces from one target are joined
    // directly.
    if (!first) queue_selection_notice(sink, {SelectionNotice::kSeparator, {}});
    first = false;
    for (std::string& piece : pieces) {
      queue_selection_notice(sink, {SelectionNotice::kText, std::move(piece)});
    }
  });
  return out;
}

bool SelectRegion::copy_selection(CopyToasts& toasts) {
  if (!has_selection()) return false;
  return copy_text_to_clipboard(toasts, selected_text());
}

bool SelectRegion::apply_edit(const TextEditEv& ev) {
  const auto [x, y] = ev.point();
  const Offset pt{x, y};
  switch (ev.cmd) {
    case 2:
      clear_selection();
      // The content's corner is stored beside the point so that later moves can tell how far it
      // has scrolled since.
      st.drag_start_pos = pt;
      st.drag_start_ch_tl = child_top_left();
      return true;
    case 0:
    case 1:
    case 3:
      if (st.drag_start_pos) {
        const Offset tl = child_top_left();
        // The press point travels with the content: pressed at y 50 with the content's top at 10,
        // and now at -10, it becomes y 30. Without this a scroll would move the start to other
        // text.
        const Offset start{st.drag_start_pos->x + (tl.x - st.drag_start_ch_tl.x),
                           st.drag_start_pos->y + (tl.y - st.drag_start_ch_tl.y)};
        select_cycle(start, pt, true);
      }
      // Command 1 ends the drag; 0 and 3 keep it going. The flag decides whether the region's node
      // is registered above its content.
      st.dragging = ev.cmd != 1;
      return true;
    case 9:
    case 10:
    case 11:
      // The command counts as taken even if no word was found, so the event goes no further.
      select_word_at(pt);
      return true;
    case 15:
      clear_selection();
      node.ptr->mark(false);
      return true;
    case 18:
    case 19: {
      CopyToasts* toasts = copy_toasts_of(*node.ptr);
      SilentRegionToasts silent;
      copy_selection(toasts ? *toasts : silent);
      return true;
    }
    default:
      return false;
  }
}

UiEventResult SelectRegion::handle_event(UiEventItemBox item, UiWidgetAncestors& ancestors,
                                         UiContext& ctx) {
  const uint8_t kind = item->ev.kind;
  uint32_t shell_mods = 0;
  {
    // The lock is confined to this block, since a later branch locks the context again.
    auto g = ctx.lock();
    shell_mods = g->keyboard.modifiers.state;
    if (g->meta.view_scale.scale > 0) scale = g->meta.view_scale.scale;
  }
  (void)ancestors;
  TextEditEv ev;
  bool tap_inside = false;
  bool drag_start = false;
  bool touch = false;
  if (kind == UiEventKind::GESTURE) {
    const auto* gest = std::get_if<GestureEvent>(&item->ev.payload);
    if (!gest) return {UiEventResult::NOT_CONSUMED, std::move(item)};
    ev = TextEditEvManager::command_for_gesture(text_gesture_of(*gest),
                                                linux_edit_modifiers(0, shell_mods))
             .ev;
    drag_start = gest->kind == GestureEvent::DragStart;
    touch = gest->source == GestureEvent::kTouch;
    if (gest->kind == GestureEvent::Tap) {
      // Remembers a tap on the content, which is consumed further down even when it maps to no
      // command.
      if (UiNodePtr& cn = kids_.child.ui_node()) {
        const Rect r = cn->visible_rect();
        tap_inside =
            gest->x >= r.left && gest->x < r.right && gest->y >= r.top && gest->y < r.bottom;
      }
    }
  } else if (kind == UiEventKind::KEY) {
    const auto* k = std::get_if<ui_ev::Key>(&item->ev.payload);
    if (!k) return {UiEventResult::NOT_CONSUMED, std::move(item)};
    ev = text_edit_command_for_view_key(*k);
  } else if (kind == UiEventKind::BUBBLED) {
    const auto* msg = std::get_if<UiNodeMessage>(&item->ev.payload);
    const SelectRegionNotice* notice = msg ? msg->get<SelectRegionNotice>() : nullptr;
    if (!notice) return {UiEventResult::NOT_CONSUMED, std::move(item)};
    // A notice of this type stops here even with no selection to act on.
    if (has_selection()) {
      if (notice->flag == 1) {
        const std::optional<Rect> a = locate(*st.select_start);
        const std::optional<Rect> b = locate(*st.select_end);
        if (a && b) {
          select_cycle(rect_centre(*a), rect_centre(*b), false);
        } else {
          ORB_WARN("{}", kSelectCycleLostEnd);
        }
      } else {
        clear_selection();
      }
      node.ptr->mark(false);
    }
    item.reset();
    return {UiEventResult::STOP, nullptr};
  } else if (kind == UiEventKind::VIEW_RESIZED) {
    if (has_selection()) {
      // Both ends are bytes, so after the new layout their carets give fresh points for the same
      // characters. If one is gone the selection is left as it is.
      const std::optional<Rect> a = locate(*st.select_start);
      const std::optional<Rect> b = locate(*st.select_end);
      if (a && b) select_cycle(rect_centre(*a), rect_centre(*b), false);
    }
    return {UiEventResult::NOT_CONSUMED, std::move(item)};
  } else if (kind == UiEventKind::FOCUS) {
    const bool* gained = std::get_if<bool>(&item->ev.payload);
    // Only the region's own loss of focus clears; a focus change aimed at a descendant is passed
    // on.
    if (gained && !*gained && item->target.get() == node.ptr.get() && has_selection()) {
      clear_selection();
      node.ptr->mark(false);
    }
    return {UiEventResult::NOT_CONSUMED, std::move(item)};
  } else {
    return {UiEventResult::NOT_CONSUMED, std::move(item)};
  }
  // Once a command is taken the item is destroyed and null is returned; otherwise the item goes
  // back to the caller unharmed.
  if (ev.cmd == TextEditEv::none().cmd || !apply_edit(ev)) {
    if (tap_inside) {
      item.reset();
      return {UiEventResult::STOP, nullptr};
    }
    return {UiEventResult::NOT_CONSUMED, std::move(item)};
  }
  // Ctrl+C must reach the region after a drag: it takes the focus with the press.
  if (ev.cmd == 2 && !(node.ptr->own_status() & UiNodeStatus::FOCUSED)) node.ptr->request_focus();
  if (has_selection()) node.ptr->mark(false);
  if (touch && has_selection()) {
    // A selection made by touch gets handles, one made by mouse or key does not.
    show_overlay(node.ptr->visible_rect().clip_to(ctx.lock()->meta.safe_rect()));
  } else if (st.show_selector && !has_selection()) {
    st.show_selector = false;
    node.ptr->mark(true);
  }
  item.reset();
  // The drag code goes out even when nothing is selected yet, since the press has just cleared the
  // selection.
  return {drag_start ? kConsumedCaptureDrag : UiEventResult::STOP, nullptr};
}

UiWidgetBox select_region_wrap(UiWidgetBox child) {
  // The flag is how a region makes itself known, so wrapping twice returns the same widget. An
  // empty child does not pass the test and gets a region.
  if (child && child.aux_flag()) return child;
  return make_widget<SelectRegion>(SelectRegionProps{std::move(child)});
}

void install_select_region_wrap() {
  // The hook is global and stays until replaced; passing null to the setter removes it.
  set_select_region_wrap([](UiWidgetBox child) { return select_region_wrap(std::move(child)); });
}

}  // namespace orbgui
