// Small constructors and helpers the shell's screens share: texts and icons as widgets, a
// holder that gives a widget a node of its own, and a request to a window's UI context that
// answers on any thread. Each keeps no state of its own.
//
//   UiWidgetBox t = boxed_text_for_key(68);              // "Close", translated when shown
//   auto reply = window_request_with_reply<int>(node, [](UiContextData*) { return 1; });
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "orbgui/app/app_event.h"
#include "orbgui/app/event_loop.h"
#include "orbgui/ui/ui_str/ui_str.h"
#include "orbgui/ui/ui_text/text_raw.h"
#include "orbgui/ui/ui_widget/ui_widget_base.h"

namespace tarnoli::gui::widgets {

// Text widgets in the default style.
orbgui::TextRaw text_from_string(std::string text);
orbgui::UiWidgetBox boxed_text_from_string(std::string text);
orbgui::UiWidgetBox boxed_text_from_ui_str(orbgui::UiStr text);
orbgui::UiWidgetBox text_from_static(std::string_view text);
// The translation of a key, as shown in the current locale.
orbgui::UiWidgetBox boxed_text_for_key(uint32_t key);
// The same, coloured by the current theme's foreground.
orbgui::UiWidgetBox themed_text_for_key(uint32_t key);
// An SVG pictogram at `size`, in the theme's text colour.
orbgui::UiWidgetBox icon_from_svg(std::string_view svg, float size);

// A widget behind a node of its own (fresh, marked structurally), so that it is reached,
// marked and replaced apart from its parent even when it would share a node otherwise.
class NodeHolderWidget final : public orbgui::SingleChildBase<NodeHolderWidget> {
 public:
  explicit NodeHolderWidget(orbgui::UiWidgetBox child)
      : node(orbgui::UiNode::new_marked()), kids_(std::move(child)) {}
  orbgui::UiWidgetChildren& children() override { return kids_; }
  void update_impl(orbgui::UiContextData& ctx) override { kids_.child.update(ctx); }
  void prepare_render_impl(const orbgui::UiWidgetRect& rect, orbgui::UiContextData& ctx) override {
    register_node_rect(rect, ctx);
    kids_.child.prepare_render(rect, ctx);
  }
  orbgui::WidgetNode node;
  ORB_DEBUG_FIELDS(NodeHolderWidget, node, kids_)

 private:
  orbgui::OneChild kids_;
};
orbgui::UiWidgetBox node_holder_for(orbgui::UiWidgetBox child);

// Runs `fn` with the UI context of the window whose view holds `node` (app event kind 2, on
// the main thread) and answers its result; the answer is none when no window holds the
// node (`fn` then runs with null and its result is dropped) or the event never ran.
template <class R, class F>
orbgui::AnswerReceiver<std::optional<R>> window_request_with_reply(orbgui::UiNode& node, F fn) {
  auto [tx, rx] = orbgui::make_answer_slot<std::optional<R>>();
  orbgui::dispatch_off_event_loop(orbgui::app_ev::RunWithUiContext{
      node.root(), [fn = std::move(fn), tx = std::move(tx)](orbgui::UiContextData* ctx) mutable {
        if (!ctx) {
          tx.answer(std::nullopt);
          return;
        }
        tx.answer(std::optional<R>(fn(ctx)));
      }});
  return std::move(rx);
}

// A callback that runs `f` at its first call and drops it (and what it holds) there; later
// calls do nothing.
template <class F>
auto call_once_then_drop(F f) {
  return [slot = std::optional<F>(std::move(f))](auto&&... args) mutable {
    if (!slot) return;
    auto taken = std::move(*slot);
    slot.reset();
    taken(std::forward<decltype(args)>(args)...);
  };
}

}  // namespace tarnoli::gui::widgets
