// The per-type plumbing every widget type inherits: `UiWidgetBase<Self>` supplies the
// handle operations, the node and type identity, the diagnostic text (Self's debug_fmt),
// the five pass entries in their one form, and the child visit over `children()`.
// A widget type holds its node in a `WidgetNode node` field and writes only its `_impl`
// bodies and the hooks it has. A `children` that returns its concrete (final) collection
// type lets the update entry visit the children without a virtual call.
//
//   class Spacer final : public UiWidgetBase<Spacer> {
//    public:
//     WidgetNode node;
//     UnitLayoutRes layout_impl(const UiLayoutInfo& i, UiContextMeta&) override { ... }
//     ORB_DEBUG_FIELDS(Spacer, node)
//   };
#pragma once

#include <string>
#include <type_traits>

#include "orbgui/ui/ui_widget/ui_widget.h"

namespace orbgui {

// A widget's own node; detached when the widget goes (a moved-from field holds none).
class WidgetNode {
 public:
  WidgetNode() : ptr(UiNode::new_node()) {}
  explicit WidgetNode(UiNodePtr p) : ptr(std::move(p)) {}
  WidgetNode(WidgetNode&&) noexcept = default;
  WidgetNode& operator=(WidgetNode&& o) noexcept {
    if (this != &o) {
      release();
      ptr = std::move(o.ptr);
    }
    return *this;
  }
  ~WidgetNode() { release(); }
  void debug_fmt(std::string& out) const { ptr ? ptr->debug_fmt(out) : void(out += "None"); }

  UiNodePtr ptr;

 private:
  void release() {
    if (ptr) ptr->detach();
  }
};

template <class Self>
class UiWidgetBase : public UiWidgetCore, public UiWidget {
 public:
  void fmt(std::string& out) const override { self().debug_fmt(out); }
  const UiWidgetCore& widget() const override { return *this; }
  UiWidgetCore& widget_mut() override { return *this; }
  // Types whose node lives elsewhere (the updater's is its queue's) override this.
  UiNodePtr& ui_node() override {
    if constexpr (requires(Self & s) { s.node.ptr; }) {
      return self().node.ptr;
    } else {
      static UiNodePtr none;
      return none;
    }
  }
  UiAnyRef as_any_mut() override { return UiAnyRef::of(self()); }

  // Whether the type has a `provide_to_descendants` of its own; without one the entries
  // skip that call (the truncation stays: an `_impl` may push values for its children).
  static constexpr bool provides_values() {
    using Default = void (UiWidgetCore::*)(UiContextMeta&, uint8_t);
    return !std::is_same_v<decltype(&Self::provide_to_descendants), Default>;
  }

  void update(UiContextData& ctx) final {
    size_t n = ctx.meta.provider_len();
    if constexpr (provides_values()) provide_to_descendants(ctx.meta, UiProvidePhase::UPDATE);
    using DefaultUpdate = void (UiWidgetCore::*)(UiContextData&);
    if constexpr (std::is_same_v<decltype(&Self::update_impl), DefaultUpdate>) {
      // The default body, called on the concrete collection when `children` names it.
      self().children().run_update_each(ctx);
    } else {
      self().update_impl(ctx);
    }
    ctx.meta.truncate_providers(n);
  }
  UnitLayoutRes layout(const UiLayoutInfo& info, UiContextMeta& meta) final {
    size_t n = meta.provider_len();
    if constexpr (provides_values()) provide_to_descendants(meta, UiProvidePhase::LAYOUT);
    UnitLayoutRes r = self().layout_impl(info, meta);
    meta.truncate_providers(n);
    return r;
  }
  UiWidgetRect place(const Rect& rect, UiContextData& ctx) final {
    size_t n = ctx.meta.provider_len();
    if constexpr (provides_values()) provide_to_descendants(ctx.meta, UiProvidePhase::PLACE);
    UiWidgetRect r = self().place_impl(rect, ctx);
    ctx.meta.truncate_providers(n);
    return r;
  }
  void prepare_render(const UiWidgetRect& rect, UiContextData& ctx) final {
    size_t n = ctx.meta.provider_len();
    if constexpr (provides_values()) provide_to_descendants(ctx.meta, UiProvidePhase::LAYOUT);
    self().prepare_render_impl(rect, ctx);
    ctx.meta.truncate_providers(n);
  }
  void render(UiContextData& ctx) final {
    size_t n = ctx.meta.provider_len();
    if constexpr (provides_values()) provide_to_descendants(ctx.meta, UiProvidePhase::RENDER);
    self().render_impl(ctx);
    ctx.meta.truncate_providers(n);
  }
  void for_each_child(const std::function<void(UiWidget&)>& visit) override {
    UiWidgetChildren& c = children();
    for (size_t i = 0; i < c.len(); ++i) visit(c.get_mut(i));
  }

 protected:
  const Self& self() const { return static_cast<const Self&>(*this); }
  Self& self() { return static_cast<Self&>(*this); }
};

// Single-child forwarding for widgets whose one child sits in `Self::child` (a UiWidgetBox
// or a widget of a concrete type): layout, place, prepare, render and hints go to it.
template <class Self>
class SingleChildBase : public UiWidgetBase<Self> {
 public:
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) override {
    return child_core().layout(info, meta);
  }
  UiWidgetRect place_impl(const Rect& rect, UiContextData& ctx) override {
    return child_core().place(rect, ctx);
  }
  void prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) override {
    child_core().prepare_render(rect, ctx);
  }
  void render_impl(UiContextData& ctx) override { child_core().render(ctx); }
  void size_hints(const UiContextMeta& meta, const SizeHintVisitor& visit) override {
    child_core().size_hints(meta, visit);
  }

 private:
  UiWidgetCore& child_core() { return this->self().children().get_mut(0).widget_mut(); }
};

// A widget with only a node: its layout is its position with size 0 × 0.
class EmptyBox final : public UiWidgetBase<EmptyBox> {
 public:
  EmptyBox() = default;
  explicit EmptyBox(UiNodePtr n) : node(std::move(n)) {}
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) override;
  void size_hints(const UiContextMeta& meta, const SizeHintVisitor& visit) override;

  WidgetNode node;
  ORB_DEBUG_FIELDS(EmptyBox, node)
};

// An optional widget: with none it shows nothing; with one it lays out, places and draws
// its child where it is put.
class OptionWidget final : public UiWidgetBase<OptionWidget> {
 public:
  OptionWidget() = default;
  explicit OptionWidget(UiWidgetBox w) : children_(std::move(w)) {}
  UiWidgetChildren& children() override { return children_; }
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) override;
  UiWidgetRect place_impl(const Rect& rect, UiContextData& ctx) override;
  void prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) override;
  void render_impl(UiContextData& ctx) override;
  void size_hints(const UiContextMeta& meta, const SizeHintVisitor& visit) override;
  bool is_none() const { return !children_.child; }

  WidgetNode node;
  ORB_DEBUG_FIELDS(OptionWidget, node, children_)

 private:
  OptionalChild children_;
};

// A boxed empty optional widget.
UiWidgetBox boxed_none_widget();

// A placeholder for a child that arrives later: a boxed EmptyBox on a node marked
// structurally at once.
struct NodeHandleState {
  static NodeHandleState new_state();
  UiWidgetBox widget;
};

}  // namespace orbgui
