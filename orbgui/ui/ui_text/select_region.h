// `SelectRegion`: one continuous selection across every selectable text widget of a subtree.
// A drag runs from the text under the press to the text under the pointer through every
// target in between, in tree order; double click selects a word; Ctrl+C copies the pieces
// joined by line breaks. The region never holds text: each target keeps its own part of the
// selection, and the region keeps them consistent. The scroll boxes wrap their content in
// one (`install_select_region_wrap`), and never a region in a region.
//
//   UiWidgetBox page = select_region_wrap(make_widget<FlexColumn>(...));
//
// UI thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "orbgui/text/edit/text_edit_ev.h"
#include "orbgui/ui/ui_text/text_raw.h"
#include "orbgui/ui/ui_widget/ui_widget_base.h"

namespace orbgui {

struct SelectorAction;
template <class Owner>
class TextSelector;

inline constexpr std::string_view kSelectRegionLogTarget =
    "orbgui::ui::ui_widgets::ui_texts::select_region";
inline constexpr std::string_view kSelectCycleLostEnd =
    "Unexpected None of get_sel_offset_range during calc select cycle";

// A selection end: the text widget's node and a byte position in its text.
struct SelRegionEnd {
  UiNodePtr node;
  ParaTextPos pos;
  void debug_fmt(std::string& out) const;
};

// The region's notice (ui event 20): flag 1 re-runs the cycle for the current ends,
// anything else clears the selection.
struct SelectRegionNotice {
  uint8_t flag = 0;
};

struct SelectRegionState {
  bool show_selector = false;
  bool dragging = false;
  bool ui_changed_for_select = false;
  std::optional<Offset> drag_start_pos;
  Offset drag_start_ch_tl;
  std::optional<SelRegionEnd> select_start;
  std::optional<SelRegionEnd> select_end;
  TextEditEvManager edit_ev;
  void debug_fmt(std::string& out) const;
};

struct SelectRegionProps {
  UiWidgetBox child;
};

// What one select cycle did: its rounds and whether an end was lost on the way.
struct SelectCycleReport {
  uint8_t rounds = 0;
  bool lost_end = false;
};

class SelectRegion final : public UiWidgetBase<SelectRegion> {
 public:
  explicit SelectRegion(SelectRegionProps props);
  ~SelectRegion() override;

  bool aux_flag() const override { return true; }
  void provide_to_descendants(UiContextMeta& meta, uint8_t phase) override;
  // The content, then the overlay while it is shown.
  UiWidgetChildren& children() override;
  void update_impl(UiContextData& ctx) override;
  void size_hints(const UiContextMeta& meta, const SizeHintVisitor& visit) override {
    kids_.child.size_hints(meta, visit);
  }
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) override {
    return kids_.child.run_layout(info, meta);
  }
  UnitLayoutRes layout_with_hints(UiLayoutInfo& info, UiContextMeta& meta) override {
    return kids_.child.run_layout_with_hints(info, meta);
  }
  UiWidgetRect place_impl(const Rect& rect, UiContextData& ctx) override {
    return kids_.child.run_place(rect, ctx);
  }
  void prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) override;
  void render_impl(UiContextData& ctx) override;
  UiEventResult handle_event(UiEventItemBox item, UiWidgetAncestors& ancestors,
                             UiContext& ctx) override;

  // ---- the selection, driven directly by events or by tests ----
  bool has_selection() const { return st.select_start && st.select_end; }
  // Selects from P to Q (view units) through every target between them.
  SelectCycleReport select_cycle(Offset p, Offset q, bool keep_start);
  // Clears every target's selection and drops both ends.
  void clear_selection();
  // The word under `point` in the deepest target there; false when no target is under it.
  bool select_word_at(Offset point);
  // The selected pieces in tree order joined by "\n"; empty without a selection.
  std::string selected_text();
  // Copies the selection and tells the user through `toasts`; false with nothing selected.
  bool copy_selection(CopyToasts& toasts);
  // The caret rect of an end; none when its widget is no longer in the subtree.
  std::optional<Rect> locate(const SelRegionEnd& end);
  // Runs one edit command (the text widgets' codes); whether it was one the region takes.
  bool apply_edit(const TextEditEv& ev);

  // ---- the selection overlay ----
  // Shows the overlay (made on first use) over `area`, the region clipped to the viewport.
  void show_overlay(const Rect& area);
  // The handles follow both located ends; false when one is no longer in the subtree.
  bool place_overlay_handles();
  // Drag the ends, copy, hide (the highlighted selection stays).
  void on_selector_action(const SelectorAction& a, UiContext& ctx);
  std::unique_ptr<TextSelector<SelectRegion>> selector;

  // Physical pixels per view unit the walk grows rects and snaps ends by.
  float scale = 1;
  // Widgets the last walk entered (those whose rect passed the overlap test).
  uint64_t walk_visits = 0;

  WidgetNode node;
  SelectRegionState st;
  void debug_fmt(std::string& out) const;

 private:
  struct Target {
    UiWidget* widget;
    UiSelectable* sel;
    UiNode* node;
    std::optional<Rect> rect;  // none on an unbounded walk
  };
  // Depth first in child order over the widgets whose grown rect overlaps the span of the
  // carried points; `visit` gets each selectable target with the points as it sees them.
  void walk(Offset p, Offset q, bool unbounded,
            const std::function<void(const Target&, Offset, Offset)>& visit);
  Offset child_top_left();

  OneChild kids_;
  class Kids final : public UiWidgetChildren {
   public:
    size_t len() const override;
    const UiWidget& get(size_t i) const override;
    UiWidget& get_mut(size_t i) override;
    SelectRegion* owner = nullptr;
  };
  Kids all_kids_;
  Rect overlay_area_;
};

// The region around `child`, or the child itself when it already is one.
UiWidgetBox select_region_wrap(UiWidgetBox child);
// Makes every scroll box built from now on wrap its content in a region.
void install_select_region_wrap();

}  // namespace orbgui
