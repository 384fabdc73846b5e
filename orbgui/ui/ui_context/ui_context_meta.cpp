/*
 * Implements the typed provider stacks and the view scale. Each push records its type in one
 * shared order list and its value in that type's own stack, so popping the order list from the
 * back undoes provisions of mixed types in reverse. The scale setters clamp or store their input,
 * then rederive the logical size.
 */
#include "orbgui/ui/ui_context/ui_context_meta.h"

#include <algorithm>
#include <cmath>

#include "orbgui/ui/ui_widget/ui_widget.h"
#include "orblib/common/fatal.h"
#include "orblib/macros/logger.h"

namespace orbgui {

namespace {
constexpr std::string_view kLogTarget = "orbgui::ui::ui_context";
}  // namespace

bool UiContextMeta::layout_tries_exceeded(uint32_t count) const {
  if (count < layout_try_limit) return false;
  ORB_WARN("Ui layout try times reach limit {}: {}", layout_try_limit, count);
  return true;
}

ViewScale ViewScale::make(uint32_t width_px, uint32_t height_px, float system_factor) {
  ViewScale v;
  v.width_px = width_px;
  v.height_px = height_px;
  v.set_system_factor(system_factor);
  return v;
}

namespace {
float clamp_factor(float f) {
  // A NaN compares false against both bounds and would pass through the clamp, so it becomes 1
  // first.
  if (std::isnan(f)) return 1.0f;
  return std::clamp(f, 0.1f, 10.0f);
}
}  // namespace

void ViewScale::set_zoom(float zoom) {
  ui_zoom = clamp_factor(zoom);
  recompute();
}

void ViewScale::set_system_factor(float factor) {
  system_factor = clamp_factor(factor);
  recompute();
}

void ViewScale::set_physical_size(uint32_t w, uint32_t h) {
  width_px = w;
  height_px = h;
  recompute();
}

void ViewScale::recompute() {
  // Zoom 1.1 with system factor 2 gives 2.2, so 800 physical pixels become floor(363.6) = 363
  // logical units. Zoom 0.5 with factor 1 is raised to 1.
  scale = std::max(ui_zoom * system_factor, 1.0f);
  width = std::floor(static_cast<float>(width_px) / scale);
  height = std::floor(static_cast<float>(height_px) / scale);
}

UiContextMeta::UiContextMeta(UiTheme root_theme) {
  view_scale.recompute();
  provide_theme(std::move(root_theme));
}

void UiContextMeta::push_value(UiTypeId id, std::unique_ptr<UiProvidedValue> v) {
  order_.push_back(id);
  Stack& stack = providers_[id];
  // Cached so that theme() needs no hash lookup.
  if (id == ui_type_id<UiTheme>()) theme_stack_ = &stack;
  stack.push_back(std::move(v));
}

const UiTheme& UiContextMeta::theme() const {
  if (!theme_stack_ || theme_stack_->empty()) {
    ORB_FATAL("called `Option::unwrap()` on a `None` value (orbgui/src/ui/ui_context/mod)");
  }
  return *static_cast<const UiTheme*>(theme_stack_->back()->as_any());
}

void UiContextMeta::replace_root_theme(UiTheme theme) {
  // The constructor's push put the root theme at index 0. Only that slot is swapped, so themes
  // provided above it stay nearest.
  ORB_ASSERT(theme_stack_ && !theme_stack_->empty(), "the root theme entry is missing");
  (*theme_stack_)[0] = std::make_unique<UiProvided<UiTheme>>(std::move(theme));
}

const UiContextMeta::Stack* UiContextMeta::provider_stack(UiTypeId id) const {
  auto it = providers_.find(id);
  return it == providers_.end() ? nullptr : &it->second;
}

void UiContextMeta::pop_providers(size_t len) {
  while (order_.size() > len) {
    UiTypeId id = order_.back();
    order_.pop_back();
    auto it = providers_.find(id);
    if (it != providers_.end() && !it->second.empty()) it->second.pop_back();
  }
}

size_t UiContextMeta::provide_from_ancestors(UiWidgetAncestors& ancestors) {
  size_t saved = provider_len();
  // Counting down makes the nearest ancestor push last and end on top of its stack. With no
  // ancestors the test fails at once.
  for (size_t i = ancestors.len(); i-- > 0;) {
    UiWidget* w = ancestors.get(i);
    if (!w) ORB_FATAL("called `Option::unwrap()` on a `None` value (orbgui/src/ui/ui_context/mod)");
    w->widget_mut().provide_to_descendants(*this, UiProvidePhase::REPLAY);
  }
  return saved;
}

void UiContextMeta::debug_fmt(std::string& out) const {
  orblib::DebugStruct(out, "UiContextMeta")
      .field("provider_len", order_.size())
      .field("view_scale", view_scale)
      .field("layout_try_limit", layout_try_limit)
      .finish();
}

}  // namespace orbgui
