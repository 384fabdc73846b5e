// One form row: a label and an input side by side, or the input under the label, chosen by
// the width offered (`FormRowWidthTy`). The gap between them is 12 either way. Natural
// widths are measured once and kept, so a row relayouts without re-measuring its children.
//
//   UiWidgetBox row = make_widget<FormSimpleRow>(FormRowWidthTy::Normal, label, input);
//   UiWidgetBox with_msg = form_row_with_msg(FormRowWidthTy::Normal, label, input);
#pragma once

#include <cmath>
#include <cstdint>
#include <string>

#include "orbgui/ui/ui_widget/ui_widget_base.h"
#include "orbgui/ui/ui_widgets/small_widgets.h"

namespace orbgui {

enum class FormRowWidthTy : uint8_t { Small = 0, Normal = 1, Large = 2 };

inline constexpr float kFormRowGap = 12;

// A child's natural-width cache: the width, its width hints and its flex weight.
struct FormRowChildWidth {
  bool computed = false;
  float width = 0;
  bool hints_computed = false;
  float min = 0;
  float max = INFINITY;
  bool flex_set = false;
  float flex = 1;
  ORB_DEBUG_FIELDS(FormRowChildWidth, computed, width, hints_computed, min, max, flex_set, flex)
};

// A state shared by the rows of one form before layout.
struct FormPreLaySharedState {
  float v = 0;
  void debug_fmt(std::string& out) const;
};

class FormSimpleRow final : public UiWidgetBase<FormSimpleRow> {
 public:
  struct StateVals {
    bool lay_up_down = false;
    FormRowChildWidth label_max_w;
    FormRowChildWidth input_max_w;
    Rect label_rects;
    Rect input_rects;
    ORB_DEBUG_FIELDS(StateVals, lay_up_down, label_max_w, input_max_w, label_rects, input_rects)
  };
  struct State {
    FormRowWidthTy width_ty;
    TwoChildren kids;  // 0 the label, 1 the input
    StateVals st;
  };

  FormSimpleRow(FormRowWidthTy width_ty, UiWidgetBox label, UiWidgetBox input);

  UiWidgetBox& label() { return st.kids.first; }
  UiWidgetBox& input() { return st.kids.second; }

  UiWidgetChildren& children() override { return st.kids; }
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) override;
  UiWidgetRect place_impl(const Rect& rect, UiContextData& ctx) override;
  void prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) override;
  void render_impl(UiContextData& ctx) override;
  void debug_fmt(std::string& out) const;

  WidgetNode node;
  State st;

 private:
  UiWidgetRect label_placed_;
  UiWidgetRect input_placed_;
};

// A message area around a column of the row and its verification message display.
UiWidgetBox form_row_with_msg(FormRowWidthTy width_ty, UiWidgetBox label, UiWidgetBox input);

}  // namespace orbgui
