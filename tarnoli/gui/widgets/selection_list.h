// The selectable list of the search results and the window switcher: rows in a column, at
// most one of them outlined as selected. Each row sits in a `SelectionBox`, which draws its
// content and then, when selected, a rounded outline (radius 10, stroke 2) in the theme's
// `Primary` over it. Selecting a row also scrolls it into the nearest scroll box's view.
//
//   SelectionBoxList list;
//   list.set_items(std::move(rows), 0);    // row 0 selected
//   list.select(2);                        // row 2 now, scrolled into view
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "orbgui/ui/ui_geometry/rounded_rect.h"
#include "orbgui/ui/ui_widget/ui_widget_base.h"
#include "orbgui/ui/ui_widgets/flex_container.h"

namespace tarnoli::gui::widgets {

// The outline of a selected row.
inline constexpr float kSelectionRadius = 10;
inline constexpr float kSelectionStroke = 2;
// Room kept around a row scrolled into view.
inline constexpr float kSelectionScrollMargin = 5;

struct SelectionBoxState {
  orbgui::BoxVertexsCache border_vertexs;
  ORB_DEBUG_FIELDS(SelectionBoxState, border_vertexs.vertexs)
};

struct SelectionBoxProps {
  orbgui::UiWidgetBox child;  // may be empty: the box is then 0 x 0
  bool selected = false;
};

class SelectionBox final : public orbgui::UiWidgetBase<SelectionBox> {
 public:
  explicit SelectionBox(SelectionBoxProps p);

  // Stores the flag and marks the box for layout.
  void set_selected(bool selected);
  bool selected() const { return props_.selected; }
  orbgui::UiWidgetBox& child() { return kids_.child; }

  orbgui::UiWidgetChildren& children() override { return kids_; }
  void update_impl(orbgui::UiContextData& ctx) override {
    if (kids_.child) kids_.child.update(ctx);
  }
  void size_hints(const orbgui::UiContextMeta& meta,
                  const orbgui::SizeHintVisitor& visit) override {
    if (kids_.child) kids_.child.size_hints(meta, visit);
  }
  orbgui::UnitLayoutRes layout_impl(const orbgui::UiLayoutInfo& info,
                                    orbgui::UiContextMeta& meta) override;
  orbgui::UiWidgetRect place_impl(const orbgui::Rect& rect, orbgui::UiContextData& ctx) override;
  void prepare_render_impl(const orbgui::UiWidgetRect& rect, orbgui::UiContextData& ctx) override;
  void render_impl(orbgui::UiContextData& ctx) override;

  orbgui::WidgetNode node;
  SelectionBoxState st;
  void debug_fmt(std::string& out) const;

 private:
  SelectionBoxProps props_;  // `child` moved into kids_
  orbgui::OptionalChild kids_;
  orbgui::Rect rect_;
};

struct SelectionListState {
  std::optional<size_t> selected;
  ORB_DEBUG_FIELDS(SelectionListState, selected)
};

// The rows as a column (no gap, stretched across); owns its boxes.
class SelectionBoxList final : public orbgui::UiWidgetBase<SelectionBoxList> {
 public:
  SelectionBoxList();

  // Replaces the rows (each in a new unselected box on a new node marked for layout), marks
  // the list for layout and update, and selects `selected` when it names one of the new
  // rows; an index past them selects nothing.
  void set_items(std::vector<orbgui::UiWidgetBox> rows, std::optional<size_t> selected);
  // Moves the selection; an index past the rows clears it. The row selected before is
  // unselected when the selection changes; the new one is outlined and scrolled into view
  // (again, when it was selected already) once it is placed.
  void select(std::optional<size_t> index);

  std::optional<size_t> selected() const { return st.selected; }
  size_t len() const { return wg.props.children.items.size(); }
  // The box of row i, or null past the rows.
  SelectionBox* row(size_t i);

  orbgui::UiWidgetChildren& children() override { return wg.children(); }
  void update_impl(orbgui::UiContextData& ctx) override { wg.update(ctx); }
  void size_hints(const orbgui::UiContextMeta& meta,
                  const orbgui::SizeHintVisitor& visit) override {
    wg.size_hints(meta, visit);
  }
  orbgui::UnitLayoutRes layout_impl(const orbgui::UiLayoutInfo& info,
                                    orbgui::UiContextMeta& meta) override {
    return wg.layout(info, meta);
  }
  orbgui::UiWidgetRect place_impl(const orbgui::Rect& rect, orbgui::UiContextData& ctx) override {
    return wg.place(rect, ctx);
  }
  void prepare_render_impl(const orbgui::UiWidgetRect& rect, orbgui::UiContextData& ctx) override;
  void render_impl(orbgui::UiContextData& ctx) override { wg.render(ctx); }

  orbgui::WidgetNode node;
  SelectionListState st;
  // The rows, each a boxed `SelectionBox`.
  orbgui::FlexColumn wg;
  void debug_fmt(std::string& out) const;

 private:
  bool scroll_pending_ = false;
};

// Asks the scroll boxes above `node` to bring its visible rect, grown by `margin`, into
// view (ui event 20 with the rect). A node not drawn yet asks nothing.
void scroll_node_into_view(orbgui::UiNode& node, float margin);

}  // namespace tarnoli::gui::widgets
