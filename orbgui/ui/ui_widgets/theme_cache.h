// A pass-through wrapper that captures, when asked, the theme provided at its place in the
// tree, so its owner can measure other widgets under that theme outside the passes.
//
//   cache.cache_theme = true;          // the next update captures
//   std::unique_ptr<UiTheme> t = std::move(cache.theme_cache);
#pragma once

#include <memory>

#include "orbgui/ui/theme/theme.h"
#include "orbgui/ui/ui_widget/ui_widget_base.h"

namespace orbgui {

template <class W>
struct ThemeCacheProps {
  W child;
};

template <class W>
class ThemeCache final : public SingleChildBase<ThemeCache<W>> {
 public:
  explicit ThemeCache(ThemeCacheProps<W> p) : kids_(std::move(p.child)) { node.ptr->mark(false); }
  static std::unique_ptr<ThemeCache> new_boxed(ThemeCacheProps<W> p) {
    return std::make_unique<ThemeCache>(std::move(p));
  }

  UiWidgetChildren& children() override { return kids_; }
  W& child() { return kids_.child; }
  void update_impl(UiContextData& ctx) override {
    if (cache_theme) {
      cache_theme = false;
      theme_cache = std::make_unique<UiTheme>(ctx.meta.theme());
    }
    kids_.child.widget_mut().update(ctx);
  }
  // Registration is the cache's own node; the child registers its own in its prepare.
  void prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) override {
    this->register_node_rect(rect, ctx);
    kids_.child.widget_mut().prepare_render(rect, ctx);
  }

  WidgetNode node;
  bool cache_theme = false;
  std::unique_ptr<UiTheme> theme_cache;
  void debug_fmt(std::string& out) const {
    out += "ThemeCache { cache_theme: ";
    out += cache_theme ? "true" : "false";
    out += theme_cache ? ", theme_cache: Some(..) }" : ", theme_cache: None }";
  }

 private:
  TypedChild<W> kids_;
};

}  // namespace orbgui
