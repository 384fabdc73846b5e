// The one push button of the framework: a rounded background (and optional border) under a
// single child, a bold text style in its own colour for the subtree, an eased hover colour
// with a soft shadow, and a click callback. Hover never re-runs the frame passes: the
// button remembers where its background, border and shadow vertices were written and
// rewrites their colours in place on each animation tick.
//
// Two click kinds share one template: `ButtonOnClickFull` (the button, its ancestors and the
// context) and `ButtonOnClickPlain` (no arguments). The builders fix the usual looks:
//
//   Button ok = Button::primary(ButtonOpts<ButtonOnClickFull>{.child = label, .on_click = f});
//   UiWidgetBox b = make_widget<DangerButtonRaw>(Button2::danger(std::move(opts)));
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "orbgui/ui/ui_context/layer_cache.h"
#include "orbgui/ui/ui_geometry/rounded_rect.h"
#include "orbgui/ui/ui_widget/ui_widget_base.h"

namespace orbgui {

template <class Kind>
class ButtonRaw;

// A boxed move-only callback slot (empty: none). The function object is made only where a
// callable is stored, so its signature may name a widget type still being defined.
template <class F>
class BoxedCallback {
 public:
  BoxedCallback() = default;
  BoxedCallback(std::nullptr_t) {}  // NOLINT: written as `= nullptr`
  template <class C>
  requires(!std::is_same_v<std::decay_t<C>, BoxedCallback> &&
           !std::is_same_v<std::decay_t<C>, std::nullptr_t>) BoxedCallback(C&& c)
      : fn_(std::make_unique<F>(std::forward<C>(c))) {}  // NOLINT
  explicit operator bool() const { return fn_ != nullptr; }
  template <class... A>
  void operator()(A&&... args) {
    (*fn_)(std::forward<A>(args)...);
  }

 private:
  std::unique_ptr<F> fn_;
};

// The click callback that receives the button, its ancestor chain and the context.
struct ButtonOnClickFull {
  using Fn = BoxedCallback<
      std::move_only_function<void(ButtonRaw<ButtonOnClickFull>&, UiWidgetAncestors&, UiContext&)>>;
};
// The click callback without arguments.
struct ButtonOnClickPlain {
  using Fn = BoxedCallback<std::move_only_function<void()>>;
};

// A border drawn over the background; `animate` is carried, the drawing ignores it.
struct ButtonBorderStyle {
  bool animate = false;
  float width = 0;
  UiColor color = UiColor::val(Color{});
  UiColor color_hovered = UiColor::val(Color{});
  ORB_DEBUG_FIELDS(ButtonBorderStyle, animate, width, color, color_hovered)
};

// The background when fully hovered: a colour, or the rest colour blended toward the
// theme's foreground by a factor.
struct ButtonBgHovered {
  enum class Kind : uint8_t { Color = 0, LerpFg = 1 };
  Kind kind = Kind::LerpFg;
  UiColor color = UiColor::val(orbgui::Color{});
  float factor = 0.1f;

  static ButtonBgHovered of_color(UiColor c) { return {Kind::Color, c, 0}; }
  static ButtonBgHovered lerp_fg(float t) { return {Kind::LerpFg, UiColor::val({}), t}; }
  // The hovered colour word for a rest colour under `theme`.
  uint32_t resolve(uint32_t rest, const UiTheme& theme) const;
  void debug_fmt(std::string& out) const;
};

template <class Kind>
struct ButtonRawProps {
  bool disabled = false;  // no hover, no click; colours blended halfway toward `last_bg`
  bool slow_tap = false;  // only the first tap of a multi-tap sequence clicks
  bool no_focus = false;  // a tap does not move the keyboard focus to the button
  float border_radius = 3;
  std::optional<ButtonBorderStyle> border_style;
  UiWidgetBox child;          // may be empty; the button keeps it in its children
  std::optional<UiColor> bg;  // none: the theme's `pri_color`
  ButtonBgHovered bg_hovered;
  std::optional<UiColor> fg;   // none: the subtree keeps its inherited text style
  typename Kind::Fn on_click;  // empty: none
};

// How the hover shadow was last drawn, with the ranges it occupies for rewriting.
struct ButtonShadowBuf {
  enum class Kind : uint8_t {
    None = 0,
    Drawn = 1,      // drawn where its ranges cannot be rewritten (a composited layer)
    NineSlice = 2,  // cached mask pieces (`quads`, textured) and the inner quad (`centre`)
    Blurred = 3,    // a blurred copy of the background mesh (`quads`, colour)
  };
  Kind kind = Kind::None;
  RenderRecord quads;
  std::optional<RenderRecord> centre;
  Rect outer;   // the nine-slice rect: moved 2 down and grown by 3
  float q = 0;  // its piece size R + 6
  float v = 0;  // the pieces' share of the mask
  void debug_fmt(std::string& out) const;
};

struct ButtonState {
  bool hovered = false;
  bool delayed_on_click = false;  // a tap asked for the focus; the click fires when it comes
  Color theme_shadow;
  std::array<uint32_t, 2> bg_range{};  // at rest, fully hovered
  std::array<uint32_t, 2> bd_range{};
  AnimationController shadow_anime;
  ButtonShadowBuf shadow_buf;
  std::optional<RenderRecord> bg_buf;
  std::optional<RenderRecord> border_buf;
  UiWidgetRect child_rects;
  BoxVertexsCache track;  // the background fill, relative to `track_ofs`
  Offset track_ofs;
  BoxVertexsCache border;  // the border stroke, relative to `bd_rect`'s top-left
  Rect bd_rect;
  Rect rect;             // the button's rect at the last prepare
  uint32_t renders = 0;  // render passes that drew the button (benchmarks, tests)

  // Not hovered, no shadow, the hover at 0 over 300 ms.
  static ButtonState initial();
  void debug_fmt(std::string& out) const;
};

// The hover curve: 1 − (1 − t)³.
float button_hover_ease(float t);
// Whether a hover shadow of that size takes the blurred copy of the background mesh rather
// than the cached nine-slice mask: 2 × (1/s + 3 + R) > width, or ≥ height.
bool button_shadow_is_blurred(float width, float height, float radius, float scale);
// The UI clock the buttons read where no event or tick time is at hand; tests install
// their own (null: the timer service's).
using ButtonClockFn = uint64_t (*)();
void set_button_clock(ButtonClockFn fn);
uint64_t button_clock_now();

// The options of the styled builders.
template <class Kind>
struct ButtonOpts {
  std::optional<float> corner_radius;
  UiWidgetBox child;
  typename Kind::Fn on_click;       // empty: none
  std::optional<BoxInsets> insets;  // none: 4 / 5 / 4 / 5
  bool disabled = false;
  bool slow_tap = false;
  bool no_focus = false;
  bool outlined = false;
};

// The options of `IconButtonRaw::make`.
template <class Kind>
struct IconButtonOpts {
  UiWidgetBox icon_widget;
  typename Kind::Fn on_click;  // empty: none
  float corner_radius = 3;
  std::optional<UiColor> bg;        // none: the theme's `LastBg`
  std::optional<BoxInsets> insets;  // none: 3 on every side
  bool disabled = false;
  bool no_focus = false;
  bool slow_tap = false;
};

template <class Kind>
class ButtonRaw final : public UiWidgetBase<ButtonRaw<Kind>> {
 public:
  using Props = ButtonRawProps<Kind>;
  using Opts = ButtonOpts<Kind>;

  explicit ButtonRaw(Props p);
  ButtonRaw(ButtonRaw&&) noexcept = default;

  // The builders: the general styled form and the presets over it.
  static ButtonRaw styled(std::optional<UiColor> bg, std::optional<UiColor> fg, Opts opts);
  static ButtonRaw plain(Opts opts);    // `LastBgLerpFg` 0.1 on `Fg`
  static ButtonRaw primary(Opts opts);  // `Primary` on white
  static ButtonRaw warn(Opts opts);     // amber on black
  static ButtonRaw danger(Opts opts);   // `Error` on white
  static ButtonRaw icon(IconButtonOpts<Kind> opts);

  // Stores the flag; a hovered button that becomes disabled fades back.
  void set_disabled(bool disabled);
  bool disabled() const { return props.disabled; }

  UiWidgetChildren& children() override { return kids_; }
  void on_mounted(UiContext& ctx) override;
  void provide_to_descendants(UiContextMeta& meta, uint8_t phase) override;
  void update_impl(UiContextData& ctx) override;
  void size_hints(const UiContextMeta& meta, const SizeHintVisitor& visit) override;
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) override;
  UiWidgetRect place_impl(const Rect& rect, UiContextData& ctx) override;
  void prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) override;
  void render_impl(UiContextData& ctx) override;
  UiEventResult handle_event(UiEventItemBox item, UiWidgetAncestors& ancestors,
                             UiContext& ctx) override;
  void on_tick(uint64_t now_us, UiWidgetAncestors& ancestors, UiContext& ctx) override;
  void for_each_child(const std::function<void(UiWidget&)>& visit) override;

  // The eased hover value.
  float hover_value() const { return button_hover_ease(st.shadow_anime.value); }
  // Calls the click callback (keeping a replacement it installs) and asks for a tick.
  void fire(UiWidgetAncestors& ancestors, UiContext& ctx);
  UiWidgetBox& child() { return kids_.child; }
  void debug_fmt(std::string& out) const;

  WidgetNode node;
  Props props;
  ButtonState st;

 private:
  void refresh_flags();
  uint32_t shadow_color() const;
  void draw_shadow(UiContextData& ctx);
  // The content: `props.child`, moved here at construction.
  OptionalChild kids_;
};

using Button = ButtonRaw<ButtonOnClickFull>;
using Button2 = ButtonRaw<ButtonOnClickPlain>;

// The named looks: each holds one built button and hands it out as its widget core, so a
// look has a type of its own in the tree and in diagnostics.
template <class Tag, class Kind>
class ButtonWrapper final : public UiWidget {
 public:
  explicit ButtonWrapper(ButtonRaw<Kind> b) : button(std::move(b)) {}
  void fmt(std::string& out) const override {
    out += Tag::kName;
    out += "(";
    button.debug_fmt(out);
    out += ")";
  }
  const UiWidgetCore& widget() const override { return button; }
  UiWidgetCore& widget_mut() override { return button; }

  ButtonRaw<Kind> button;
};

struct PlainButtonTag {
  static constexpr const char* kName = "PlainButtonRaw";
};
struct PrimaryButtonTag {
  static constexpr const char* kName = "PrimaryButtonRaw";
};
struct WarnButtonTag {
  static constexpr const char* kName = "WarnButtonRaw";
};
struct DangerButtonTag {
  static constexpr const char* kName = "DangerButtonRaw";
};
struct IconButtonTag {
  static constexpr const char* kName = "IconButtonRaw";
};

template <class Kind = ButtonOnClickFull>
using PlainButtonRaw = ButtonWrapper<PlainButtonTag, Kind>;
template <class Kind = ButtonOnClickFull>
using PrimaryButtonRaw = ButtonWrapper<PrimaryButtonTag, Kind>;
template <class Kind = ButtonOnClickFull>
using WarnButtonRaw = ButtonWrapper<WarnButtonTag, Kind>;
template <class Kind = ButtonOnClickFull>
using DangerButtonRaw = ButtonWrapper<DangerButtonTag, Kind>;

// The icon button: 3 of padding unless given, the radius as passed, no border.
template <class Kind = ButtonOnClickFull>
class IconButtonRaw final : public UiWidget {
 public:
  explicit IconButtonRaw(IconButtonOpts<Kind> opts)
      : button(ButtonRaw<Kind>::icon(std::move(opts))) {}
  static IconButtonRaw make(IconButtonOpts<Kind> opts) { return IconButtonRaw(std::move(opts)); }
  void fmt(std::string& out) const override {
    out += IconButtonTag::kName;
    out += "(";
    button.debug_fmt(out);
    out += ")";
  }
  const UiWidgetCore& widget() const override { return button; }
  UiWidgetCore& widget_mut() override { return button; }

  ButtonRaw<Kind> button;
};

// Boxed presets: the look's wrapper around the built button.
template <class Kind = ButtonOnClickFull>
UiWidgetBox plain_button(ButtonOpts<Kind> opts) {
  return UiWidgetBox(
      std::make_unique<PlainButtonRaw<Kind>>(ButtonRaw<Kind>::plain(std::move(opts))));
}
template <class Kind = ButtonOnClickFull>
UiWidgetBox primary_button(ButtonOpts<Kind> opts) {
  return UiWidgetBox(
      std::make_unique<PrimaryButtonRaw<Kind>>(ButtonRaw<Kind>::primary(std::move(opts))));
}
template <class Kind = ButtonOnClickFull>
UiWidgetBox warn_button(ButtonOpts<Kind> opts) {
  return UiWidgetBox(std::make_unique<WarnButtonRaw<Kind>>(ButtonRaw<Kind>::warn(std::move(opts))));
}
template <class Kind = ButtonOnClickFull>
UiWidgetBox danger_button(ButtonOpts<Kind> opts) {
  return UiWidgetBox(
      std::make_unique<DangerButtonRaw<Kind>>(ButtonRaw<Kind>::danger(std::move(opts))));
}
template <class Kind = ButtonOnClickFull>
UiWidgetBox icon_button(IconButtonOpts<Kind> opts) {
  return UiWidgetBox(std::make_unique<IconButtonRaw<Kind>>(std::move(opts)));
}

}  // namespace orbgui
