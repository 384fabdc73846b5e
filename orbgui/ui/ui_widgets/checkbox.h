// The on/off control: a fixed 16 × 16 box over an inner button (which gives it hover, focus
// and tap handling) with a check mark when checked. The button's click flips `checked`
// and then reports the change, with the new value or with the checkbox itself.
//
//   CheckboxRawProps<CheckboxOnChangeValue> p;
//   p.on_change = [](bool on) { ... };
//   UiWidgetBox box = make_widget<CheckboxRaw<CheckboxOnChangeValue>>(std::move(p));
#pragma once

#include <string_view>

#include "orbgui/ui/icon/icon_widget.h"
#include "orbgui/ui/ui_widgets/button.h"

namespace orbgui {

template <class Kind>
class CheckboxRaw;

// The change callback that receives the checkbox, its ancestor chain and the context.
struct CheckboxOnChangeFnFull {
  using Fn = BoxedCallback<std::move_only_function<void(CheckboxRaw<CheckboxOnChangeFnFull>&,
                                                        UiWidgetAncestors&, UiContext&)>>;
};
// The change callback that receives only the new value.
struct CheckboxOnChangeValue {
  using Fn = BoxedCallback<std::move_only_function<void(bool)>>;
};

template <class Kind>
struct CheckboxRawProps {
  bool checked = false;
  bool disabled = false;        // the inner button then ignores taps
  typename Kind::Fn on_change;  // empty: none; called after every toggle
};

// The check mark: one stroked path in a 24 × 24 box, drawn at 12.8.
inline constexpr std::string_view kCheckMarkSvg =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"><path d="M5 12l5 5l10 -10"/></svg>)";
inline constexpr float kCheckMarkSize = 12.8f;
inline constexpr float kCheckboxSide = 16;

template <class Kind>
class CheckboxRaw final : public UiWidgetBase<CheckboxRaw<Kind>> {
 public:
  struct State {
    Icon icon;
    BoxVertexsCache fill;
    Rect bg_rect;
  };

  explicit CheckboxRaw(CheckboxRawProps<Kind> p);
  CheckboxRaw(const CheckboxRaw&) = delete;
  CheckboxRaw& operator=(const CheckboxRaw&) = delete;

  Button& button() { return kids_.child; }
  // Flips `checked`, marks the node and reports the change (keeping a replacement
  // callback installed during the call). `ancestors` are those above the checkbox.
  void toggle(UiWidgetAncestors& ancestors, UiContext& ctx);

  UiWidgetChildren& children() override { return kids_; }
  void update_impl(UiContextData& ctx) override;
  void size_hints(const UiContextMeta& meta, const SizeHintVisitor& visit) override;
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) override;
  UiWidgetRect place_impl(const Rect& rect, UiContextData& ctx) override;
  void prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) override;
  void render_impl(UiContextData& ctx) override;
  void for_each_child(const std::function<void(UiWidget&)>& visit) override { visit(kids_.child); }
  void debug_fmt(std::string& out) const;

  WidgetNode node;
  CheckboxRawProps<Kind> props;
  State st;

 private:
  TypedChild<Button> kids_;
  UiWidgetRect button_rects_;
  Rect rect_;
};

}  // namespace orbgui
