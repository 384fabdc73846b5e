// The interface scale control: a select over (percentage, label) items keyed by the
// percentage, kept in step with the scale the window uses (read before every prepare), and
// asking the window for the chosen scale.
//
//   UiScaleSelect s(UiScaleSelectProps{1.0f, on_change}, {{100, "100%"}, {125, "125%"}});
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "orbgui/ui/ui_text/text_raw.h"
#include "orbgui/ui/ui_widgets/select.h"

namespace orbgui {

using UiScaleItem = std::pair<uint8_t, std::string>;
using UiScaleSelectInner = Select<UiScaleItem, uint8_t, TextRaw>;

struct UiScaleSelectProps {
  float default_value = 1;  // held only
  BoxedCallback<std::move_only_function<void(float)>> on_change;
};

// round(scale × 100) half away from zero, clamped to 0..255 (NaN: 0).
uint8_t ui_scale_percent(float scale);

class UiScaleSelect final : public UiWidgetBase<UiScaleSelect> {
 public:
  UiScaleSelect(UiScaleSelectProps p, std::vector<UiScaleItem> items);

  UiScaleSelectInner& select() { return kids_.child; }
  // Selects the item of the context's scale unless the selection already shows it.
  void follow_scale(const UiContextMeta& meta);

  UiWidgetChildren& children() override { return kids_; }
  void update_impl(UiContextData& ctx) override { kids_.child.update(ctx); }
  void size_hints(const UiContextMeta& meta, const SizeHintVisitor& visit) override {
    kids_.child.button().size_hints(meta, visit);
  }
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) override {
    return kids_.child.layout(info, meta);
  }
  UiWidgetRect place_impl(const Rect& rect, UiContextData& ctx) override {
    return kids_.child.place(rect, ctx);
  }
  void prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) override {
    follow_scale(ctx.meta);
    register_node_rect(rect, ctx);
    kids_.child.prepare_render(rect, ctx);
  }
  void render_impl(UiContextData& ctx) override { kids_.child.render(ctx); }
  void for_each_child(const std::function<void(UiWidget&)>& visit) override { visit(kids_.child); }
  void debug_fmt(std::string& out) const;

  WidgetNode node;
  UiScaleSelectProps props;

 private:
  TypedChild<UiScaleSelectInner> kids_;
};

}  // namespace orbgui
