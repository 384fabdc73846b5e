// Ui events on their way down a view: broadcast over the interested part of the tree,
// targeted delivery with bubbling and pass-through, delivery along a node's path or at a
// point, the hover bookkeeping, the input-focus path and animation ticks. Main thread only,
// with the view locked; node locks are taken one at a time while paths are followed.
#pragma once

#include <cstdint>
#include <vector>

#include "orbgui/ui/ui_context/ui_view.h"
#include "orbgui/ui/ui_event/dispatch.h"

namespace orbgui {

// Every node whose own flags want the kind gets a clone, children before parents.
void dispatch_event_to_tree(UiView& view, UiEvent ev, uint64_t time);

// Targeted delivery: a handed-back item bubbles (bubbling kinds), 6 with the item still
// aimed at this widget comes back to the caller.
UiEventResult dispatch_to_target_and_bubble(UiEventItemBox item, UiWidgetAncestors& ancestors,
                                            UiWidget& widget, UiContext& ctx);

// How a delivery to a node went: whether a node was hit (point deliveries), whether it was
// in the tree, the first receiver and the last answer.
struct NodeDelivery {
  bool hit = false;
  bool in_tree = false;
  uint8_t code = 0;
  UiNodePtr first;
};

// Delivery along `node`'s path, then to the nodes below the pointer while the answer is 6;
// false when the node is not in the view's tree.
bool dispatch_to_node_path(UiView& view, UiNode& node, UiEventItemBox item);
NodeDelivery deliver_to_node_path(UiView& view, UiNode& node, UiEventItemBox item);
// Delivery at the view's cursor through the hit regions, with pass-through.
bool dispatch_at_point(UiView& view, UiEventItemBox item);
NodeDelivery deliver_at_point(UiView& view, UiEventItemBox item);
// The topmost registered node at (x, y) wanting one of `interest`, below `after` when given.
UiNodePtr hit_node(UiView& view, float x, float y, const UiNode* after, uint16_t interest);
// The pointer moved to (x, y) in view units: hover update, then ui event 3 to the hit node.
// False when the hit node has left the tree (the hover is cleared; the caller may retry).
bool dispatch_pointer_event(UiView& view, float x, float y, uint64_t time);
// The file-drag variant; true when someone got the hover event.
bool dispatch_file_drag_move(UiView& view, float x, float y, std::string path, uint64_t time);
// Moves the hover to `node` (none: the pointer left): leaves deepest first, then enters.
void set_hovered(UiView& view, UiNodePtr node, uint64_t time);
// Key, text, preedit and focus input: the focus node and its ancestors, else the first
// fallback receiver (0x400) of the top-most page layer.
void dispatch_to_focus_path(UiView& view, UiEventItemBox item);
// `on_tick` to every node that asked for ticks, parents first.
void broadcast_tick(UiWidget& root, uint64_t now_us, UiContext& ctx);
// A window point in pixels to view units; none outside the view.
std::optional<Offset> window_to_view_point(UiContextData& ctx, float x, float y);

// The chain from the root down to the widget owning `node`, following child indices;
// false when the node is not (or no longer) in the tree. `chain` ends with that widget.
bool chain_to_node(UiWidget& root, UiNode& node, std::vector<UiWidget*>& chain);

struct UiContextDispatch {
  // A widget's children see an event before the widget itself: from the last child (drawn
  // on top) to the first, each with the widget as its parent, until one takes it. A taken
  // event comes back with its answer; otherwise the item comes back for the widget.
  static UiEventResult dispatch_children_rev(UiEventItemBox item, UiWidget& widget,
                                             UiWidgetAncestors& ancestors, UiContext& ctx);
};

}  // namespace orbgui
