// Containers that fit a subtree to the window rather than to its content: `Responsive`
// (restyles its styled box when mounted or resized), `RelativeTo` (widgets placed relative
// to a content widget), `RelativeBox` (the child's layout input from a callback),
// `ContentWidth` (bounded content centred in the visible area), `LayOver` (an overlay on a
// base), `SafeAreaRaw` (the child kept inside the visible area) and `DialogScaleRegion`
// (records its content's rect). The dialog frame's callbacks come with them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "orbgui/ui/theme/theme_box.h"
#include "orbgui/ui/ui_widgets/styled_box.h"

namespace orbgui {

// The view's visible area: the safe area, or the whole logical view.
Rect visible_area(const UiContextMeta& meta);
// 16 from a view width of 480 on, 6 below.
float content_side_margin(const UiContextMeta& meta);

// ---- Responsive ------------------------------------------------------------------------

class Responsive;
struct ResponsiveProps {
  using Callback = std::function<bool(Responsive&, UiWidgetAncestors&, UiContext&)>;
  bool call_after_mounted = false;
  bool call_after_size_changed = false;  // carried; a size change calls back regardless
  std::optional<StyledBoxRaw> child;
  Callback callback;
};

class Responsive final : public UiWidgetBase<Responsive> {
 public:
  struct State {
    bool callback = false;
    std::optional<Size> last_size;
  };
  explicit Responsive(ResponsiveProps p);

  UiWidgetChildren& children() override {
    return child_ ? static_cast<UiWidgetChildren&>(*child_) : empty_children();
  }
  void on_mounted(UiContext& ctx) override;
  void update_impl(UiContextData& ctx) override {
    if (child_) child_->child.update(ctx);
  }
  void size_hints(const UiContextMeta& meta, const SizeHintVisitor& visit) override {
    if (child_) child_->child.size_hints(meta, visit);
  }
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) override;
  UiWidgetRect place_impl(const Rect& rect, UiContextData& ctx) override;
  void prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) override;
  void render_impl(UiContextData& ctx) override {
    if (child_) child_->child.render(ctx);
  }
  void on_status_change(UiWidgetAncestors& ancestors, UiContext& ctx) override;
  UiEventResult handle_event(UiEventItemBox item, UiWidgetAncestors& ancestors,
                             UiContext& ctx) override;
  // Runs the callback now; a true answer marks the node changed and for update.
  void reevaluate(UiWidgetAncestors& ancestors, UiContext& ctx);
  StyledBoxRaw* styled_box() { return child_ ? &child_->child : nullptr; }

  WidgetNode node;
  bool call_after_mounted = false;
  bool call_after_size_changed = false;
  ResponsiveProps::Callback callback;
  State st;
  void debug_fmt(std::string& out) const;

 private:
  void request_call();
  std::optional<TypedChild<StyledBoxRaw>> child_;
};

// ---- RelativeTo ------------------------------------------------------------------------

// A widget placed relative to a content rect.
class RelativeItem {
 public:
  virtual ~RelativeItem() = default;
  virtual UiWidgetBox& widget() = 0;
  virtual Rect placement(const Rect& content, const UiContextMeta& meta) = 0;
  // Lays out, places and prepares the widget at `rect`.
  virtual void prepare(const Rect& rect, UiContextData& ctx) = 0;
};

// A square of side `size` from a placement function.
class RelativeToOfFn final : public RelativeItem {
 public:
  using Placement = std::function<Rect(const Rect&, const UiContextMeta&, float)>;
  RelativeToOfFn(UiWidgetBox w, Placement f, float size)
      : widget_(std::move(w)), f_(std::move(f)), size_(size) {}
  UiWidgetBox& widget() override { return widget_; }
  Rect placement(const Rect& content, const UiContextMeta& meta) override {
    return f_(content, meta, size_);
  }
  void prepare(const Rect& rect, UiContextData& ctx) override {
    layout_place_prepare(widget_, rect, ctx);
  }

 private:
  UiWidgetBox widget_;
  Placement f_;
  float size_;
};

// The dialog frame's close button: a square 12 right of the content's right edge with its
// bottom 12 above the content's top, kept 12 inside the visible area. A view too narrow
// (or short) for that keeps the low bound.
Rect dialog_close_placement(const Rect& content, const UiContextMeta& meta, float s);

struct RelativeToProps {
  std::vector<std::unique_ptr<RelativeItem>> children;
  UiWidgetBox content;
};

class RelativeTo final : public UiWidgetBase<RelativeTo> {
 public:
  explicit RelativeTo(RelativeToProps p);
  UiWidgetChildren& children() override { return kids_; }
  void update_impl(UiContextData& ctx) override;
  void size_hints(const UiContextMeta& meta, const SizeHintVisitor& visit) override {
    props.content.size_hints(meta, visit);
  }
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) override {
    return props.content.run_layout(info, meta);
  }
  UiWidgetRect place_impl(const Rect& rect, UiContextData& ctx) override {
    return props.content.run_place(rect, ctx);
  }
  void prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) override;
  void render_impl(UiContextData& ctx) override;

  WidgetNode node;
  RelativeToProps props;
  void debug_fmt(std::string& out) const { out += "RelativeTo"; }

 private:
  // The content at 0, the items' widgets from 1.
  struct Kids final : public UiWidgetChildren {
    explicit Kids(RelativeToProps& p) : p(&p) {}
    size_t len() const override { return 1 + p->children.size(); }
    const UiWidget& get(size_t i) const override;
    UiWidget& get_mut(size_t i) override;
    RelativeToProps* p;
  } kids_{props};
};

// ---- RelativeBox, ContentWidth, LayOver, SafeArea, DialogScaleRegion -------------------

struct RelativeBoxProps {
  std::function<UiLayoutInfo(UiWidgetBox&, const UiLayoutInfo&, const UiContextMeta&)> size;
  UiWidgetBox child;  // may be empty
  std::function<void(UiWidgetBox&, const UiWidgetRect&, UiContextData&)> on_layouted;
};

class RelativeBox final : public UiWidgetBase<RelativeBox> {
 public:
  explicit RelativeBox(RelativeBoxProps p);
  UiWidgetChildren& children() override { return kids_; }
  void update_impl(UiContextData& ctx) override {
    if (kids_.child) kids_.child.update(ctx);
  }
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) override;
  UiWidgetRect place_impl(const Rect& rect, UiContextData& ctx) override;
  void prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) override;
  void render_impl(UiContextData& ctx) override {
    if (kids_.child) kids_.child.run_render(ctx);
  }

  WidgetNode node;
  std::function<UiLayoutInfo(UiWidgetBox&, const UiLayoutInfo&, const UiContextMeta&)> size;
  std::function<void(UiWidgetBox&, const UiWidgetRect&, UiContextData&)> on_layouted;
  void debug_fmt(std::string& out) const { out += "RelativeBox"; }

 private:
  OptionalChild kids_;
  UiWidgetRect child_rects_;
};

class ContentWidth final : public UiWidgetBase<ContentWidth> {
 public:
  explicit ContentWidth(UiWidgetBox child);
  UiWidgetChildren& children() override { return kids_; }
  void update_impl(UiContextData& ctx) override { kids_.child.update(ctx); }
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) override;
  UiWidgetRect place_impl(const Rect& rect, UiContextData& ctx) override {
    child_rects_ = kids_.child.run_place(rect, ctx);
    return child_rects_;
  }
  void prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) override {
    register_node_rect(rect, ctx);
    kids_.child.run_prepare_render(child_rects_, ctx);
  }
  void render_impl(UiContextData& ctx) override { kids_.child.run_render(ctx); }

  WidgetNode node;
  void debug_fmt(std::string& out) const { out += "ContentWidth"; }

 private:
  OneChild kids_;
  UiWidgetRect child_rects_;
};

struct LayOverProps {
  UiWidgetBox base;  // may be empty
  UiWidgetBox over;  // may be empty
};

class LayOver final : public UiWidgetBase<LayOver> {
 public:
  explicit LayOver(LayOverProps p);
  UiWidgetChildren& children() override { return kids_; }
  void update_impl(UiContextData& ctx) override;
  void size_hints(const UiContextMeta& meta, const SizeHintVisitor& visit) override;
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) override;
  UiWidgetRect place_impl(const Rect& rect, UiContextData& ctx) override;
  void prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) override;
  void render_impl(UiContextData& ctx) override;

  WidgetNode node;
  LayOverProps props;
  void debug_fmt(std::string& out) const { out += "LayOver"; }

 private:
  UiWidgetBox* main_widget() {
    return props.base ? &props.base : (props.over ? &props.over : nullptr);
  }
  struct Kids final : public UiWidgetChildren {
    explicit Kids(LayOverProps& p) : p(&p) {}
    size_t len() const override { return (p->base ? 1 : 0) + (p->over ? 1 : 0); }
    const UiWidget& get(size_t i) const override;
    UiWidget& get_mut(size_t i) override;
    LayOverProps* p;
  } kids_{props};
  Rect rect_;
  UiWidgetRect base_rects_;
};

class SafeAreaRaw final : public UiWidgetBase<SafeAreaRaw> {
 public:
  explicit SafeAreaRaw(UiWidgetBox child);
  UiWidgetChildren& children() override { return kids_; }
  void update_impl(UiContextData& ctx) override { kids_.child.update(ctx); }
  void size_hints(const UiContextMeta& meta, const SizeHintVisitor& visit) override {
    kids_.child.size_hints(meta, visit);
  }
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) override;
  UiWidgetRect place_impl(const Rect& rect, UiContextData& ctx) override;
  void prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) override {
    register_node_rect(rect, ctx);
    kids_.child.run_prepare_render(child_rects_, ctx);
  }
  void render_impl(UiContextData& ctx) override { kids_.child.run_render(ctx); }

  WidgetNode node;
  void debug_fmt(std::string& out) const { out += "SafeAreaRaw"; }

 private:
  OneChild kids_;
  UiWidgetRect child_rects_;
};

// A safe area on a fresh marked node around `child`, or an empty widget without one.
struct SafeArea {
  static UiWidgetBox new_boxed(UiWidgetBox child);
};

class DialogScaleRegion final : public UiWidgetBase<DialogScaleRegion> {
 public:
  explicit DialogScaleRegion(UiWidgetBox wg);
  UiWidgetChildren& children() override { return kids_; }
  void update_impl(UiContextData& ctx) override { kids_.child.update(ctx); }
  void size_hints(const UiContextMeta& meta, const SizeHintVisitor& visit) override {
    kids_.child.size_hints(meta, visit);
  }
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) override {
    return kids_.child.run_layout(info, meta);
  }
  UiWidgetRect place_impl(const Rect& rect, UiContextData& ctx) override {
    return kids_.child.run_place(rect, ctx);
  }
  void prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) override {
    rects = rect;
    register_node_rect(rect, ctx);
    kids_.child.run_prepare_render(rect, ctx);
  }
  void render_impl(UiContextData& ctx) override { kids_.child.run_render(ctx); }

  WidgetNode node;
  UiWidgetRect rects;
  void debug_fmt(std::string& out) const { out += "DialogScaleRegion"; }

 private:
  OneChild kids_;
};

// ---- The dialog frame's callbacks -----------------------------------------------------

// Padding 8 top and bottom, 12 left and right with `always` or a view of 480 or wider,
// else none; marks the box when it changes it. Returns false.
ResponsiveProps::Callback dialog_padding_callback(bool always);
// The dialog's layout input from the visible part of `info`: width
// min(w, w - margin, max(w / q, k)), centred, 16 short of the bottom, rounded.
UiLayoutInfo dialog_width_input(const UiLayoutInfo& info, const UiContextMeta& meta, float q,
                                float k);
// The dialog's minimum width: 0.7 of a view up to 400 wide, else 300.
UiBoxLimits dialog_min_width_limits(const UiContextMeta& meta);
// Pushes the nearest theme with a text size of 22.
void dialog_theme(UiContextMeta& meta);

}  // namespace orbgui
