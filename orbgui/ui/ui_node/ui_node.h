// The node every widget owns: where it sits (parent link, index), the work pending for it
// and below it (status bits), the events it and its descendants want (event flags) and
// where it was last drawn. Any thread may mark a node; a mark ORs its bits into the node
// and, as subtree bits, into each ancestor until one already has them, and wakes the window
// (`RequestStatusUpdate`) only when it reaches a root that had nothing pending.
//
// Locks: each node has a byte lock held for a few field accesses. Walks up hold one node
// lock at a time and never call into a widget while holding one.
//
//   UiNodePtr n = UiNode::new_node();
//   n->mark(false);             // CHANGED on n, subtree bit on every ancestor
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orbgui/ui/ui_geometry/common.h"
#include "orbgui/ui/ui_node/ui_node_ptr.h"
#include "orblib/sync/tiny_lock.h"

namespace orblib {
class Error;
}

namespace orbgui {

class UiStr;

// The pending-work bits of a node (own and subtree words).
struct UiNodeStatus {
  static constexpr uint16_t CHANGED = 0x001;
  static constexpr uint16_t CHILDREN_CHANGED = 0x002;
  static constexpr uint16_t NEED_LAYOUT = 0x004;
  static constexpr uint16_t FRAME_REQUESTED = 0x008;
  static constexpr uint16_t NEED_RENDER = 0x010;
  static constexpr uint16_t EV_FLAGS_ADDED = 0x020;
  static constexpr uint16_t EV_FLAGS_REMOVED = 0x040;
  static constexpr uint16_t NEED_UPDATE = 0x080;
  static constexpr uint16_t FOCUSED = 0x100;
  static constexpr uint16_t FOCUS_TOGGLE = 0x200;
  // What a root needs a status pass for before anything else can happen.
  static constexpr uint16_t PENDING = 0x263;
};

// The event kinds a node wants (the kind-to-bit table is the dispatcher's).
struct WidgetEventFlags {
  static constexpr uint16_t POINTER = 0x001;
  static constexpr uint16_t HOVER = 0x002;
  static constexpr uint16_t GESTURE = 0x004;
  static constexpr uint16_t TICK = 0x008;  // not an event: asks for `on_tick`
  static constexpr uint16_t KEY_FOCUS = 0x010;
  static constexpr uint16_t BUBBLED = 0x020;
  static constexpr uint16_t VIEW = 0x040;
  static constexpr uint16_t WINDOW = 0x080;
  static constexpr uint16_t PINCH = 0x100;
  static constexpr uint16_t FILE_DROP = 0x200;
  static constexpr uint16_t FALLBACK_KEY = 0x400;
};

// A 16-bit flag word written under the node's lock and read without it.
class NodeWord {
 public:
  explicit NodeWord(uint16_t v = 0) : v_(v) {}
  uint16_t get() const { return v_.load(std::memory_order_relaxed); }
  void set(uint16_t v) { v_.store(v, std::memory_order_relaxed); }
  operator uint16_t() const { return get(); }  // NOLINT
  NodeWord& operator=(uint16_t v) {
    set(v);
    return *this;
  }

 private:
  std::atomic<uint16_t> v_;
};

// The fields behind the lock, in the record's order.
struct UiNodeFields {
  Rect visible_rect;
  Rect reactive_rect;
  uint32_t render_layer = 0;  // 0xFFFFFFFF: the view's base target
  uint32_t render_buffer = 0;
  UiNodePtr parent;
  uint32_t index = 0;
  NodeWord own_status{UiNodeStatus::CHILDREN_CHANGED};
  NodeWord subtree_status{0};
  NodeWord ev_flags{0};
  NodeWord subtree_ev_flags{0};
  std::optional<uint16_t> registered_frame;
  uint8_t traits = 0;
};

class UiNode;

// The node's lock, held; the fields through `->`.
class UiNodeGuard {
 public:
  explicit UiNodeGuard(UiNode& node);
  ~UiNodeGuard();
  UiNodeGuard(const UiNodeGuard&) = delete;
  UiNodeGuard& operator=(const UiNodeGuard&) = delete;
  UiNodeFields* operator->() const { return fields_; }
  UiNodeFields& operator*() const { return *fields_; }

 private:
  UiNode* node_;
  UiNodeFields* fields_;
};

class UiNode {
 public:
  UiNode(const UiNode&) = delete;
  UiNode& operator=(const UiNode&) = delete;

  // Unattached, own status CHILDREN_CHANGED, everything else zero.
  static UiNodePtr new_node();
  // A new node marked structurally at once (own status 3).
  static UiNodePtr new_marked();

  UiNodeGuard lock() { return UiNodeGuard(*this); }
  UiNodePtr self() { return UiNodePtr::from_ref(*this); }

  // own | subtree status, and own | subtree event flags, read without the lock.
  uint16_t status() const { return f_.own_status.get() | f_.subtree_status.get(); }
  uint16_t event_flags() const { return f_.ev_flags.get() | f_.subtree_ev_flags.get(); }
  uint16_t own_status() const { return f_.own_status.get(); }
  uint16_t subtree_status() const { return f_.subtree_status.get(); }
  uint16_t own_ev_flags() const { return f_.ev_flags.get(); }
  uint16_t subtree_ev_flags() const { return f_.subtree_ev_flags.get(); }
  UiNodePtr parent();
  uint32_t index();

  // CHANGED, and CHILDREN_CHANGED too when structural.
  void mark(bool structural);
  void mark_need_update();
  // Adds event interests to the node and the ancestors' subtree flags, then marks
  // EV_FLAGS_ADDED.
  void add_ev_flags(uint16_t flags);
  // Removes event interests from the node (ancestors are recomputed by the status pass).
  void remove_ev_flags(uint16_t flags);
  // A request to take the focus (unfocused node) or to give it up (focused node); drops
  // the pending requests of the ancestors in favour of this deeper one.
  void toggle_focus();
  void request_focus();
  void release_focus();
  void request_focus_no_ime();
  void set_ime_allowed(bool allowed);
  // One more frame for an animation (`RequestTick`), without a status pass.
  void request_tick();
  // `Repaint` of the view without passes; nothing for a node outside a view.
  void request_redraw();
  // Takes the input focus from the whole view (`ReleaseImeFocus`).
  void notify_updated();
  // `SetUiScale` for the view: scale × 1024, halves away from zero, clamped to u32.
  void post_ui_scale(float scale);
  // `SetImeCursorArea` with a rect in view units.
  void post_ime_cursor_area(const Rect& area);

  // Where the node was drawn last, in view units (the view root's: the whole view).
  Rect visible_rect() { return lock()->visible_rect; }
  // The layer and buffer the node registered with last.
  std::pair<uint32_t, uint32_t> render_target() {
    UiNodeGuard g(*this);
    return {g->render_layer, g->render_buffer};
  }
  // Logs the error and shows it under the title on the node's window for a while; the
  // title is translated on the UI thread first. Any thread; defined with the widget tasks
  // (orbgui/ui/ui_view/widget_tasks.cpp), which it runs as.
  void show_error(const UiStr& title, const orblib::Error& error);

  // The top node, with an extra reference.
  UiNodePtr root();
  // Indices from this node up to (not including) `ancestor`; false when it is not above.
  bool collect_path_ids(const UiNode* ancestor, std::vector<uint32_t>& out);
  bool needs_layout() const { return (status() & 0x007) != 0; }
  bool is_dirty() const { return (status() & 0x003) != 0; }
  // Whether values derived from the context must be derived again: the context's change
  // flags (UiCtxMetaChanges) need an update pass, or the node needs layout.
  bool needs_update(uint8_t ctx_changes) const {
    return (ctx_changes & 0x5E) != 0 || (status() & UiNodeStatus::NEED_LAYOUT) != 0;
  }
  void set_flags(uint8_t bits);
  uint8_t traits();
  // Run as the owning widget goes: the parent link is released and a focused node reports
  // `FocusedNodeDetached` (once).
  void detach();

  // Posts `RequestStatusUpdate` for `root` unless `before` had a pending bit.
  static void request_timer_tick(UiNode& root, uint16_t before);

  void debug_fmt(std::string& out) const;

 private:
  friend class UiNodeGuard;
  friend void ui_node_detail::retain(UiNode*) noexcept;
  friend void ui_node_detail::release(UiNode*) noexcept;
  friend uint32_t ui_node_detail::count(const UiNode*) noexcept;

  UiNode() = default;
  // The marking walk. `pre` runs under the node's lock before the own-status write; wake
  // false posts nothing; drop_ancestor_toggles is toggle_focus's extra step.
  template <class Pre>
  void mark_bits(uint16_t bits, bool wake, bool drop_ancestor_toggles, Pre&& pre);

  std::atomic<uint32_t> refs_{1};
  orblib::TinyLockByte lock_;
  UiNodeFields f_;
};

inline UiNodeGuard::UiNodeGuard(UiNode& node) : node_(&node), fields_(&node.f_) {
  node.lock_.lock();
}
inline UiNodeGuard::~UiNodeGuard() {
  node_->lock_.unlock();
}

}  // namespace orbgui
