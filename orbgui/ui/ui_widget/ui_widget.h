// The widget interfaces. A widget is a record of its own type, owned through a `UiWidgetBox`
// and reached through two interfaces: `UiWidget` (the handle: its text, and its behaviour as
// a `UiWidgetCore`) and `UiWidgetCore` (the 31 operations the view tree runs). The five pass
// entries (update, layout, place, prepare_render, render) all run one form: remember the
// provider length, let the widget provide for the pass, run the `_impl`, cut the stacks back.
// Widget types derive from `UiWidgetBase<Self>` (ui_widget_base.h), which supplies the rules.
//
// Everything here runs on the main thread, which owns the tree; node locks are never held
// across any of these calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orbgui/ui/ui_context/ui_context_data.h"
#include "orbgui/ui/ui_event/ui_event.h"
#include "orbgui/ui/ui_geometry/common.h"
#include "orbgui/ui/ui_node/ui_node.h"

namespace orbgui {

class UiWidget;
class UiWidgetCore;
class UiWidgetChildren;
class UiSelectable;  // a text widget's selection interface (ui/ui_text/ui_selectable.h)

inline constexpr std::string_view kWidgetNameHidden = "widget name hidden in release mode";

// A mutable type-erased reference that knows its concrete type.
struct UiAnyRef {
  UiTypeId id;
  void* ptr = nullptr;

  template <class T>
  static UiAnyRef of(T& v) {
    return {ui_type_id<T>(), &v};
  }
  // Null when the identity differs.
  template <class T>
  T* downcast() const {
    return id == ui_type_id<T>() ? static_cast<T*>(ptr) : nullptr;
  }
  explicit operator bool() const { return ptr != nullptr; }
};

// First base interface: the widget's node field.
class UiNodeOwner {
 public:
  virtual ~UiNodeOwner() = default;
  virtual UiNodePtr& ui_node() = 0;
};

// Second base interface: the concrete type behind the widget, and its name.
class UiWidgetAny {
 public:
  virtual ~UiWidgetAny() = default;
  virtual UiAnyRef as_any_mut() = 0;
  virtual std::string_view widget_name() const { return kWidgetNameHidden; }
};

// The chain of ancestors of the widget being called, root first, as a view over the
// caller's traversal stack. `get(0)` is the nearest not yet consumed; `next` consumes it.
class UiWidgetAncestors {
 public:
  UiWidgetAncestors() = default;
  // Over entries whose first member is `UiWidget* widget`.
  template <class Entry>
  UiWidgetAncestors(Entry* entries, size_t count)
      : base_(reinterpret_cast<char*>(entries)), stride_(sizeof(Entry)), count_(count) {
    static_assert(offsetof(Entry, widget) == 0);
  }

  size_t len() const { return count_ - consumed_; }
  UiWidget* get(size_t i) const {
    if (i >= len()) return nullptr;
    return entry(count_ - 1 - consumed_ - i);
  }
  UiWidget* parent() const { return get(0); }
  UiWidget* next() {
    UiWidget* w = get(0);
    if (w) ++consumed_;
    return w;
  }

 private:
  UiWidget* entry(size_t n) const {
    return *reinterpret_cast<UiWidget* const*>(base_ + n * stride_);
  }
  char* base_ = nullptr;
  size_t stride_ = 0;
  size_t count_ = 0;
  size_t consumed_ = 0;
};

// The nearest ancestor of concrete type T (the parent first), or null.
template <class T>
T* nearest_ancestor(UiWidgetAncestors& ancestors);

class UiWidgetCore : public UiNodeOwner, public UiWidgetAny {
 public:
  ~UiWidgetCore() override = default;

  // 1: the diagnostic text.
  virtual void fmt(std::string& out) const = 0;
  // 7, 8: the selection region answers true; text widgets return their selection.
  virtual bool aux_flag() const { return false; }
  virtual UiSelectable* selectable_wg() { return nullptr; }
  // 9: the node was attached under a parent (also the window's notice to a layer root).
  virtual void on_mounted(UiContext& ctx) { (void)ctx; }
  // 10: values for the subtree during one pass (phase: UiProvidePhase).
  virtual void provide_to_descendants(UiContextMeta& meta, uint8_t phase) {
    (void)meta;
    (void)phase;
  }
  // 11: the children collection; the shared empty one by default.
  virtual UiWidgetChildren& children();
  // 12: 1 horizontal flex, 2 vertical flex, 0 otherwise.
  virtual uint8_t select_flags() const { return 0; }
  // 13, 14: the update entry and its body (by default every child's update).
  virtual void update(UiContextData& ctx) = 0;
  virtual void update_impl(UiContextData& ctx);
  // 15: the widget's size hints, in order.
  virtual void size_hints(const UiContextMeta& meta, const SizeHintVisitor& visit) {
    (void)meta;
    (void)visit;
  }
  // 16 to 18: layout entry, body, and the entry with the widget's own hints folded into
  // `info` in place.
  virtual UnitLayoutRes layout(const UiLayoutInfo& info, UiContextMeta& meta) = 0;
  virtual UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) = 0;
  virtual UnitLayoutRes layout_with_hints(UiLayoutInfo& info, UiContextMeta& meta);
  // 19 to 21.
  virtual UiWidgetRect place(const Rect& rect, UiContextData& ctx) = 0;
  virtual UiWidgetRect place_impl(const Rect& rect, UiContextData& ctx) {
    (void)ctx;
    return UiWidgetRect::both(rect);
  }
  virtual UiWidgetRect widget_rect_of(const Rect& rect) { return UiWidgetRect::both(rect); }
  // 22 to 24: prepare entry, body (a leaf registers its node) and the registration.
  virtual void prepare_render(const UiWidgetRect& rect, UiContextData& ctx) = 0;
  virtual void prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) {
    register_node_rect(rect, ctx);
  }
  virtual void register_node_rect(const UiWidgetRect& rect, UiContextData& ctx);
  // 25, 26.
  virtual void render(UiContextData& ctx) = 0;
  virtual void render_impl(UiContextData& ctx) { (void)ctx; }
  // 27: the status pass found NEED_UPDATE on the node.
  virtual void on_status_change(UiWidgetAncestors& ancestors, UiContext& ctx) {
    (void)ancestors;
    (void)ctx;
  }
  // 28, 29: only called on nodes that asked for events or ticks; the defaults end the
  // program (the event item is released first).
  virtual UiEventResult handle_event(UiEventItemBox item, UiWidgetAncestors& ancestors,
                                     UiContext& ctx);
  virtual void on_tick(uint64_t now_us, UiWidgetAncestors& ancestors, UiContext& ctx);
  // 30: a message of any type; widgets ignore the types they do not know.
  virtual void notify(UiAnyRef message) { (void)message; }
  // 31: every child, in order.
  virtual void for_each_child(const std::function<void(UiWidget&)>& visit) { (void)visit; }
};

class UiWidget {
 public:
  virtual ~UiWidget() = default;
  virtual void fmt(std::string& out) const = 0;
  virtual const UiWidgetCore& widget() const = 0;
  virtual UiWidgetCore& widget_mut() = 0;
  void debug_fmt(std::string& out) const { fmt(out); }
};

template <class T>
T* nearest_ancestor(UiWidgetAncestors& ancestors) {
  for (size_t i = 0; i < ancestors.len(); ++i) {
    UiWidget* w = ancestors.get(i);
    if (T* t = w->widget_mut().as_any_mut().template downcast<T>()) return t;
  }
  return nullptr;
}

// Ends the program: an index at or past a collection's length.
[[noreturn]] void children_index_out_of_bounds(size_t i, size_t len);

// The children collection of a widget.
class UiWidgetChildren {
 public:
  virtual ~UiWidgetChildren() = default;
  virtual void fmt(std::string& out) const;
  void debug_fmt(std::string& out) const { fmt(out); }
  virtual UiAnyRef as_any_mut() { return {}; }
  virtual size_t len() const = 0;
  // Both require i < len(); past the end ends the program.
  virtual const UiWidget& get(size_t i) const = 0;
  virtual UiWidget& get_mut(size_t i) = 0;

  // The node of child i (i < len()); collections of boxed children skip the handle lookups.
  virtual UiNode& node_at(size_t i) { return *get_mut(i).widget_mut().ui_node(); }
  // The update entry of every child in order (the default `update_impl`); the collections
  // of boxed children call their handles directly.
  virtual void run_update_each(UiContextData& ctx) {
    const size_t n = len();
    for (size_t i = 0; i < n; ++i) get_mut(i).widget_mut().update(ctx);
  }

  void for_each(const std::function<void(const UiWidget&)>& f) const {
    for (size_t i = 0; i < len(); ++i) f(get(i));
  }
  void for_each_mut(const std::function<void(UiWidget&)>& f) {
    for (size_t i = 0; i < len(); ++i) f(get_mut(i));
  }
  void for_each_indexed(const std::function<void(size_t, const UiWidget&)>& f) const {
    for (size_t i = 0; i < len(); ++i) f(i, get(i));
  }
  void for_each_mut_indexed(const std::function<void(size_t, UiWidget&)>& f) {
    for (size_t i = 0; i < len(); ++i) f(i, get_mut(i));
  }
};

// The shared stateless empty collection of leaves.
UiWidgetChildren& empty_children();

// ---- The owning handle ---------------------------------------------------------------
// Owns one widget and is itself a widget: its entries run the entry form around the owned
// widget's own entry (so a boxed child's provided values are pushed twice and both copies
// are gone when the handle's entry returns); every other operation is the owned widget's.
class UiWidgetBox final : public UiWidgetCore, public UiWidget {
 public:
  UiWidgetBox() = default;
  explicit UiWidgetBox(std::unique_ptr<UiWidget> w) : w_(std::move(w)) {
    if (w_) core_ = &w_->widget_mut();
  }
  template <class W>
  requires std::derived_from<W, UiWidget> UiWidgetBox(std::unique_ptr<W> w)  // NOLINT
      : w_(std::move(w)) {
    if (!w_) return;
    core_ = &w_->widget_mut();
    if constexpr (requires { W::provides_values(); }) provides_ = W::provides_values();
  }
  UiWidgetBox(UiWidgetBox&& o) noexcept
      : w_(std::move(o.w_)), core_(std::exchange(o.core_, nullptr)), provides_(o.provides_) {}
  UiWidgetBox& operator=(UiWidgetBox&& o) noexcept {
    w_ = std::move(o.w_);
    core_ = std::exchange(o.core_, nullptr);
    provides_ = o.provides_;
    return *this;
  }

  explicit operator bool() const { return w_ != nullptr; }
  UiWidget* owned() const { return w_.get(); }
  std::unique_ptr<UiWidget> take() {
    core_ = nullptr;
    return std::move(w_);
  }

  // UiWidget
  void fmt(std::string& out) const override;
  const UiWidgetCore& widget() const override { return *this; }
  UiWidgetCore& widget_mut() override { return *this; }

  // UiWidgetCore: forwarded.
  UiNodePtr& ui_node() override { return core().ui_node(); }
  UiAnyRef as_any_mut() override { return core().as_any_mut(); }
  std::string_view widget_name() const override { return w_->widget().widget_name(); }
  bool aux_flag() const override { return w_->widget().aux_flag(); }
  UiSelectable* selectable_wg() override { return core().selectable_wg(); }
  void on_mounted(UiContext& ctx) override { core().on_mounted(ctx); }
  void provide_to_descendants(UiContextMeta& meta, uint8_t phase) override {
    core().provide_to_descendants(meta, phase);
  }
  UiWidgetChildren& children() override { return core().children(); }
  uint8_t select_flags() const override { return w_->widget().select_flags(); }
  void size_hints(const UiContextMeta& meta, const SizeHintVisitor& visit) override {
    core().size_hints(meta, visit);
  }
  void on_status_change(UiWidgetAncestors& a, UiContext& ctx) override {
    core().on_status_change(a, ctx);
  }
  UiEventResult handle_event(UiEventItemBox item, UiWidgetAncestors& a, UiContext& ctx) override {
    return core().handle_event(std::move(item), a, ctx);
  }
  void on_tick(uint64_t now_us, UiWidgetAncestors& a, UiContext& ctx) override {
    core().on_tick(now_us, a, ctx);
  }
  void notify(UiAnyRef) override {}
  void for_each_child(const std::function<void(UiWidget&)>& visit) override {
    core().for_each_child(visit);
  }

  // The entries (`run_*`): the entry form around the owned widget's entry.
  void update(UiContextData& ctx) override { run_update(ctx); }
  UnitLayoutRes layout(const UiLayoutInfo& info, UiContextMeta& meta) override {
    return run_layout(info, meta);
  }
  UnitLayoutRes layout_with_hints(UiLayoutInfo& info, UiContextMeta& meta) override {
    return run_layout_with_hints(info, meta);
  }
  UiWidgetRect place(const Rect& rect, UiContextData& ctx) override { return run_place(rect, ctx); }
  void prepare_render(const UiWidgetRect& rect, UiContextData& ctx) override {
    run_prepare_render(rect, ctx);
  }
  void render(UiContextData& ctx) override { run_render(ctx); }

  void run_update(UiContextData& ctx) {
    UiWidgetCore& c = core();
    if (!provides_) return c.update(ctx);  // the owned entry cuts back what its body pushes
    size_t n = ctx.meta.provider_len();
    c.provide_to_descendants(ctx.meta, UiProvidePhase::UPDATE);
    c.update(ctx);
    ctx.meta.truncate_providers(n);
  }
  UnitLayoutRes run_layout(const UiLayoutInfo& info, UiContextMeta& meta);
  UnitLayoutRes run_layout_with_hints(UiLayoutInfo& info, UiContextMeta& meta);
  UiWidgetRect run_place(const Rect& rect, UiContextData& ctx);
  void run_prepare_render(const UiWidgetRect& rect, UiContextData& ctx);
  void run_render(UiContextData& ctx);

  // The `_impl` steps: the owned widget's entries.
  void update_impl(UiContextData& ctx) override { core().update(ctx); }
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) override {
    return core().layout(info, meta);
  }
  UiWidgetRect place_impl(const Rect& rect, UiContextData& ctx) override {
    return core().place(rect, ctx);
  }
  void prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) override {
    core().prepare_render(rect, ctx);
  }
  void render_impl(UiContextData& ctx) override { core().render(ctx); }

 private:
  // The owned widget's core, looked up once: a widget is its own core for its lifetime.
  UiWidgetCore& core() const { return *core_; }
  std::unique_ptr<UiWidget> w_;
  UiWidgetCore* core_ = nullptr;
  // False when the owned type's `provide_to_descendants` is the default (pushes nothing).
  bool provides_ = true;
};

template <class W, class... Args>
UiWidgetBox make_widget(Args&&... args) {
  return UiWidgetBox(std::make_unique<W>(std::forward<Args>(args)...));
}

// ---- Children kinds ------------------------------------------------------------------

// One boxed child.
class OneChild final : public UiWidgetChildren {
 public:
  OneChild() = default;
  explicit OneChild(UiWidgetBox c) : child(std::move(c)) {}
  UiAnyRef as_any_mut() override { return child.as_any_mut(); }
  size_t len() const override { return 1; }
  const UiWidget& get(size_t i) const override;
  UiWidget& get_mut(size_t i) override;
  UiWidgetBox child;
};

// An optional boxed child: none has no children; asking for it ends the program.
class OptionalChild final : public UiWidgetChildren {
 public:
  OptionalChild() = default;
  explicit OptionalChild(UiWidgetBox c) : child(std::move(c)) {}
  UiAnyRef as_any_mut() override { return child ? child.as_any_mut() : UiAnyRef{}; }
  size_t len() const override { return child ? 1 : 0; }
  const UiWidget& get(size_t i) const override;
  UiWidget& get_mut(size_t i) override;
  UiWidgetBox child;
};

// A list of boxed children.
class ChildList final : public UiWidgetChildren {
 public:
  ChildList() = default;
  explicit ChildList(std::vector<UiWidgetBox> v) : items(std::move(v)) {}
  UiAnyRef as_any_mut() override { return UiAnyRef::of(items); }
  size_t len() const override { return items.size(); }
  const UiWidget& get(size_t i) const override;
  UiWidget& get_mut(size_t i) override;
  void run_update_each(UiContextData& ctx) override {
    for (UiWidgetBox& child : items) child.run_update(ctx);
  }
  UiNode& node_at(size_t i) override {
    if (i >= items.size()) children_index_out_of_bounds(i, items.size());
    return *items[i].ui_node();
  }
  std::vector<UiWidgetBox> items;
};

// A list of children of one concrete widget type, each viewed through its own table.
template <class W>
class TypedChildList final : public UiWidgetChildren {
 public:
  UiAnyRef as_any_mut() override { return UiAnyRef::of(items); }
  size_t len() const override { return items.size(); }
  const UiWidget& get(size_t i) const override {
    if (i >= items.size()) children_index_out_of_bounds(i, items.size());
    return items[i];
  }
  UiWidget& get_mut(size_t i) override {
    if (i >= items.size()) children_index_out_of_bounds(i, items.size());
    return items[i];
  }
  std::vector<W> items;
};

// One child of a concrete widget type.
template <class W>
class TypedChild final : public UiWidgetChildren {
 public:
  template <class... Args>
  explicit TypedChild(Args&&... args) : child(std::forward<Args>(args)...) {}
  UiAnyRef as_any_mut() override { return UiAnyRef::of(child); }
  size_t len() const override { return 1; }
  const UiWidget& get(size_t i) const override {
    if (i != 0) children_index_out_of_bounds(i, 1);
    return child;
  }
  UiWidget& get_mut(size_t i) override {
    if (i != 0) children_index_out_of_bounds(i, 1);
    return child;
  }
  W child;
};

// ---- Child calls ---------------------------------------------------------------------

// Lays the widget out at the rect's position with its size, places it in the rect and
// prepares it; the placed rects.
UiWidgetRect layout_place_prepare(UiWidget& widget, const Rect& rect, UiContextData& ctx);
UiWidgetRect place_child_with_offset(const Rect& rect, UiWidget& child, UiContextData& ctx);

}  // namespace orbgui
