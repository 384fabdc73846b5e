#include "orbgui/ui/ui_widgets/ui_scale_select.h"

#include <algorithm>
#include <cmath>

namespace orbgui {

namespace {

UiScaleSelectInner::ListProps ui_scale_list(std::vector<UiScaleItem> items) {
  UiScaleSelectInner::ListProps p;
  p.items = std::move(items);
  p.inflator = WidgetInflatorFns<UiScaleItem, uint8_t, TextRaw>{
      [](const UiScaleItem& it, size_t) { return it.first; },
      [](const UiScaleItem&) { return false; },
      [](UiScaleItem& it, size_t) { return TextRaw(UiStr::string(it.second)); }};
  return p;
}

void ui_scale_chosen(UiScaleSelectInner& s, size_t i, UiWidgetAncestors& a, UiContext&) {
  auto [inflator, items] = s.option_list_mut().items_state();
  (void)inflator;
  if (i >= items.size()) ORB_FATAL("internal error: chosen scale {} of {}", i, items.size());
  const float factor = static_cast<float>(items[i].first) / 100.0f;
  s.node.ptr->post_ui_scale(factor);
  if (UiScaleSelect* owner = nearest_ancestor<UiScaleSelect>(a); owner && owner->props.on_change) {
    owner->props.on_change(factor);
  }
}

}  // namespace

uint8_t ui_scale_percent(float scale) {
  const float p = std::round(scale * 100.0f);
  if (!(p > 0)) return 0;
  return static_cast<uint8_t>(std::min(p, 255.0f));
}

UiScaleSelect::UiScaleSelect(UiScaleSelectProps p, std::vector<UiScaleItem> items)
    : props(std::move(p)),
      kids_(ui_scale_list(std::move(items)), std::nullopt, false,
            UiScaleSelectInner::OnSelect(&ui_scale_chosen)) {}

void UiScaleSelect::follow_scale(const UiContextMeta& meta) {
  const uint8_t p = ui_scale_percent(meta.view_scale.ui_zoom);
  UiScaleSelectInner& s = kids_.child;
  if (s.st.selected) {
    auto [inflator, items] = s.option_list_mut().items_state();
    (void)inflator;
    if (*s.st.selected >= items.size()) {
      ORB_FATAL("internal error: selected scale {} of {}", *s.st.selected, items.size());
    }
    if (items[*s.st.selected].first == p) return;
  }
  s.select_key(p);
}

void UiScaleSelect::debug_fmt(std::string& out) const {
  out += "UiScaleSelect { ui_node: ";
  node.debug_fmt(out);
  out += ", props: UiScaleSelectProps { default_value: ";
  orblib::write_debug(out, props.default_value);
  out += " } }";
}

}  // namespace orbgui
