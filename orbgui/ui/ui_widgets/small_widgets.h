// Small widgets and routines beside the containers: the outlined `SortCell`, the settings
// row with a hover line, the fixed two-child collection, a popup's side area and the
// settings dialog's accent theme.
#pragma once

#include <memory>
#include <vector>

#include "orbgui/ui/ui_widgets/styled_box.h"
#include "orblib/sync/tiny_lock.h"

namespace orbgui {

// ---- SortCell --------------------------------------------------------------------------

// Shared with the cell's owner, which sets the marks from any thread under `lock`.
struct SortCellState {
  orblib::TinyLockByte lock;
  std::vector<Offset> outline;  // relative to `rect`'s top-left
  Rect rect;
  bool first_mark = false;
  bool second_mark = false;
};

class SortCell final : public SingleChildBase<SortCell> {
 public:
  SortCell(UiWidgetBox wg, std::shared_ptr<SortCellState> st) : kids_(std::move(wg)), st_(st) {}
  static std::shared_ptr<SortCellState> new_state(bool second_mark);
  // The outline colour for the marks under `theme`; 0 draws none.
  static uint32_t outline_color(bool first, bool second, const UiTheme& theme);

  UiWidgetChildren& children() override { return kids_; }
  void prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) override;
  void render_impl(UiContextData& ctx) override;

  WidgetNode node;
  void debug_fmt(std::string& out) const { out += "SortCell"; }

 private:
  OneChild kids_;
  std::shared_ptr<SortCellState> st_;
};

// ---- SettingHoverRow -------------------------------------------------------------------

class SettingHoverRow final : public UiWidgetBase<SettingHoverRow> {
 public:
  struct State {
    bool hovered = false;
    UiWidgetRect ch_rects;
    Rect line_rect;
    BoxInsets pad;
  };
  SettingHoverRow(UiWidgetBox ch, BoxInsets pad);

  UiWidgetChildren& children() override { return kids_; }
  void update_impl(UiContextData& ctx) override { kids_.child.update(ctx); }
  void size_hints(const UiContextMeta& meta, const SizeHintVisitor& visit) override;
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) override;
  UiWidgetRect place_impl(const Rect& rect, UiContextData& ctx) override;
  void prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) override;
  void render_impl(UiContextData& ctx) override;
  UiEventResult handle_event(UiEventItemBox item, UiWidgetAncestors& ancestors,
                             UiContext& ctx) override;

  WidgetNode node;
  State st;
  uint32_t frame_requests = 0;  // frames asked for by hover changes
  void debug_fmt(std::string& out) const { out += "SettingHoverRow"; }

 private:
  OneChild kids_;
};

// ---- The fixed two-child collection ----------------------------------------------------

class TwoChildren final : public UiWidgetChildren {
 public:
  TwoChildren(UiWidgetBox a, UiWidgetBox b) : first(std::move(a)), second(std::move(b)) {}
  size_t len() const override { return 2; }
  const UiWidget& get(size_t i) const override;
  UiWidget& get_mut(size_t i) override;
  UiWidgetBox first;
  UiWidgetBox second;
};

// ---- Routines --------------------------------------------------------------------------

// Where a popup on `side` of `anchor` may lie (1 right, 2 below, 3 left, else above): the
// view shrunk by 5, cut at 5 from the anchor; above and below take the anchor's width with
// `match_width`.
Rect popup_side_area(const Rect& anchor, bool match_width, uint8_t side, const UiContextMeta& meta);

// Pushes the nearest theme with the settings accent as its primary colour.
void settings_accent_theme(UiContextMeta& meta);

// The child in a default-styled box on a fresh node.
UiWidgetBox build_widget_with_defaults(UiWidgetBox child);

}  // namespace orbgui
