// The root widget of every window's tree: page layers stacked lowest first (each one widget
// filling the view), and above them the top layer, whose rows are transient overlays. The
// root scrolls the whole stack up when content must leave an inset, and keeps a snapshot of
// the lowest layers that stayed quiet for three frames: while the snapshot is used, those
// layers are drawn from it and skipped by every pass.
//
//   UiView view(ctx, make_widget<ViewRoot>());
//   view_root(view)->push_layer(make_widget<Page>(), focus, ctx);
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "orbgui/ui/ui_context/layer_cache.h"
#include "orbgui/ui/ui_widget/ui_widget_base.h"

namespace orbgui {

struct WidgetLayer {
  UiWidgetRect rects;
  UnitLayoutRes layout;
  UiWidgetBox widget;
  UiNodePtr focused_before_push;
  uint8_t stable_cycles = 0;  // frames since the layer last changed, saturating
  uint8_t change_cache = 0;   // context changes that arrived while the layer was skipped
  bool active = false;        // the layer changed this frame
};

// The overlay rows (toasts, error notices): the first row is the newest and the highest;
// the stack is centred about 70.7 % of the height, near the bottom where it covers least of
// what the user is reading, and a tall stack still ends inside the view. Rows are placed 20
// units apart.
class TopLayer final : public UiWidgetBase<TopLayer> {
 public:
  static constexpr float kRowGap = 10;
  static constexpr float kPlacedGap = 20;
  static constexpr float kCentre = 0.70710678f;

  UiWidgetChildren& children() override { return rows_; }
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) override;
  UiWidgetRect place_impl(const Rect& rect, UiContextData& ctx) override;
  void prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) override;
  void render_impl(UiContextData& ctx) override;

  // The prepare step of a row drawn through a transition snapshot: the placed size becomes
  // the snapshot's, whose cache then follows the rect (drawn again when the row's node
  // needs an update).
  static void prepare_row(LayerProps& snapshot, const Rect& placed, UiNode& row,
                          UiContextData& ctx);
  std::vector<UiWidgetBox>& rows() { return rows_.items; }
  void debug_fmt(std::string& out) const;

  std::vector<UiWidgetRect> row_rects;
  WidgetNode node;

 private:
  ChildList rows_;
};

class ViewRoot final : public UiWidgetBase<ViewRoot> {
 public:
  ViewRoot();

  UiWidgetChildren& children() override { return kids_; }
  void update_impl(UiContextData& ctx) override;
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) override;
  UiWidgetRect place_impl(const Rect& rect, UiContextData& ctx) override;
  void prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) override;
  void render_impl(UiContextData& ctx) override;
  UiEventResult handle_event(UiEventItemBox item, UiWidgetAncestors& ancestors,
                             UiContext& ctx) override;

  // Page layers. `focus` is the view's input-focus node at the push.
  void push_layer(UiWidgetBox widget, UiNodePtr focus, UiContext& ctx);
  // Removes the layer whose widget owns `node`; false when none does.
  bool remove_layer(const UiNode* node);
  // Overlays: the newest is row 0.
  void add_overlay(UiWidgetBox widget);
  // Removes every row whose widget owns `node`; false when none did.
  bool remove_overlay(const UiNode* node);

  // Moves the stack by `dy` within 0 .. view height − safe height; what was not absorbed.
  // A non-finite amount changes nothing and comes back whole.
  float scroll_by(float dy, UiContextMeta& meta);

  // Before a redraw's first status pass: layers whose node has work become active.
  void mark_changed_layers(UiContextData& ctx);
  // After a presented frame: quiet layers count up, changed ones start over.
  void after_render();
  // Whether the snapshot of the lowest layers can be drawn this frame.
  bool snapshot_usable() const;
  // Drops the cached image of the snapshot so that the next render renews it.
  void invalidate_snapshot();

  std::vector<WidgetLayer>& layers() { return layers_; }
  TopLayer& top_layer() { return *top_; }
  UiNode& top_node() { return *top_->node.ptr; }
  float scroll_y() const { return scroll_y_; }
  size_t snapshot_layers() const { return snapshot_layers_; }
  size_t snapshoted_layers() const { return snapshoted_layers_; }
  bool snapshot_frozen() const { return snapshot_frozen_; }
  bool snapshot_used() const { return snapshot_used_; }
  // The first layer that runs the passes this frame.
  size_t first_live_layer() const { return snapshot_frozen_ ? snapshoted_layers_ : 0; }
  void debug_fmt(std::string& out) const;

  WidgetNode node;

 private:
  class Kids final : public UiWidgetChildren {
   public:
    explicit Kids(ViewRoot& r) : r_(r) {}
    size_t len() const override { return r_.layers_.size() + 1; }
    const UiWidget& get(size_t i) const override;
    UiWidget& get_mut(size_t i) override;

   private:
    ViewRoot& r_;
  };
  bool layer_needs_work(const WidgetLayer& l, uint8_t changes) const;

  Kids kids_{*this};
  std::vector<WidgetLayer> layers_;
  UiWidgetBox top_box_;
  TopLayer* top_ = nullptr;
  Rect top_rect_;
  UiWidgetRect top_rects_;
  std::optional<LayerProps> snapshot_;
  size_t snapshot_layers_ = 0;
  size_t snapshoted_layers_ = 0;
  bool snapshot_frozen_ = false;
  bool snapshot_used_ = false;
  bool snapshot_dirty_ = true;
  float scroll_y_ = 0;
  float prev_scroll_y_ = 0;
  float marked_scroll_y_ = 0;
};

}  // namespace orbgui
