// A widget that changes the theme its subtree sees: its callback runs with the provider
// stacks before each pass of its child (and when a descendant replays its ancestors), and
// what it pushed is cut away when the pass leaves the box.
//
//   ThemeBox box(ThemeBoxProps{std::move(child), [](UiContextMeta& m) {
//     UiTheme t = m.theme(); t.pri_color = red; m.provide_theme(std::move(t));
//   }});
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "orbgui/ui/ui_widget/ui_widget_base.h"

namespace orbgui {

struct ThemeBoxProps {
  UiWidgetBox child;
  // Called repeatedly, from passes only; shareable across threads.
  std::shared_ptr<const std::function<void(UiContextMeta&)>> theme;
};

class ThemeBox final : public SingleChildBase<ThemeBox> {
 public:
  explicit ThemeBox(ThemeBoxProps props);
  template <class F>
  ThemeBox(UiWidgetBox child, F&& theme)
      : ThemeBox(ThemeBoxProps{
            std::move(child),
            std::make_shared<const std::function<void(UiContextMeta&)>>(std::forward<F>(theme))}) {}

  void provide_to_descendants(UiContextMeta& meta, uint8_t phase) override;
  UiWidgetChildren& children() override { return children_; }
  void debug_fmt(std::string& out) const;

  WidgetNode node;

 private:
  OneChild children_;
  std::shared_ptr<const std::function<void(UiContextMeta&)>> theme_;
};

}  // namespace orbgui
