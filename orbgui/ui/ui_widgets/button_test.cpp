/*
 * Drives a Button by calling its layout, place, render, event and tick steps directly, then checks
 * the state and vertices they leave behind. The fixture owns one UiContext and installs a clock
 * that stands still until a test moves it, so fades are repeatable. BtnProbe serves as the content
 * and shows which passes reached it. frame() runs the passes in order, handing rectangles from one
 * to the next, and send() feeds events in between. The last test builds a context of its own on a
 * headless GPU.
 */
#include "orbgui/ui/ui_widgets/button.h"

#include <gtest/gtest.h>

#include <cmath>

#include "orbgui/test_support/gpu_fixture.h"
#include "orbgui/ui/ui_context/render_ops.h"
#include "orbgui/ui/ui_context/shadow_cache.h"
#include "orbgui/ui/ui_view/view_anim.h"
#include "orbgui/ui/ui_widgets/styled_box.h"

namespace orbgui {
namespace {

// Shares its unit with event times and animation durations. It outlives the single test, so the
// fixture sets it back each time.
uint64_t g_btn_test_now = 1'000'000;
uint64_t btn_test_clock() {
  return g_btn_test_now;
}

// A fixed-size leaf that counts the passes it sees and records the theme text it was given.
class BtnProbe final : public UiWidgetBase<BtnProbe> {
 public:
  explicit BtnProbe(Size s) : size(s) {}
  // Ignores the limits it is offered, so the button's size follows from its content. The theme
  // text is copied because a theme provided around the layout may be gone when a test looks.
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) override {
    ++layouts;
    text = meta.theme().text;
    return {info.pos, size};
  }
  void prepare_render_impl(const UiWidgetRect& r, UiContextData& ctx) override {
    ++prepares;
    register_node_rect(r, ctx);
  }
  void render_impl(UiContextData&) override { ++renders; }
  void debug_fmt(std::string& out) const { out += "BtnProbe"; }
  WidgetNode node;
  Size size;
  TextStyle text;
  int layouts = 0, prepares = 0, renders = 0;
};

// What a render pass starts with: a new frame, empty arrays and buffers.
void fresh_pass(UiContextData& d) {
  // The new token makes vertex records of earlier frames stale, which keeps a later tick from
  // writing through them into arrays emptied here.
  d.new_frame_token();
  d.render.reset();
  d.render.for_each_layer([](RenderLayer& l) { l.reset(); });
  Renderers::switch_target(d, kLastLayer, 0);
}

struct ButtonTest : ::testing::Test {
  ButtonTest() {
    g_btn_test_now = 1'000'000;
    set_button_clock(&btn_test_clock);
    data().set_view_size(400, 300, 1.0f / 1.1f);  // scale 1
  }
  ~ButtonTest() override { set_button_clock(nullptr); }
  UiContextData& data() { return ctx.data_unlocked(); }

  static ButtonOpts<ButtonOnClickFull> opts(Size content, int* clicks = nullptr) {
    ButtonOpts<ButtonOnClickFull> o;
    o.child = make_widget<BtnProbe>(content);
    if (clicks) o.on_click = [clicks](Button&, UiWidgetAncestors&, UiContext&) { ++*clicks; };
    return o;
  }
  // The probe inside the button's padding box.
  static BtnProbe& probe(Button& b) {
    auto* box = b.child().as_any_mut().downcast<StyledBoxRaw>();
    return *box->children().get_mut(0).widget_mut().as_any_mut().downcast<BtnProbe>();
  }
  // One full frame at `pos`: layout, place, a fresh render pass, prepare and render.
  void frame(Button& b, Offset pos = {20, 20}) {
    const UnitLayoutRes l = b.layout({pos, INFINITY, INFINITY}, data().meta);
    const UiWidgetRect r = b.place(l.rect(), data());
    fresh_pass(data());
    b.prepare_render(r, data());
    b.render(data());
    // A tick leaves a node with pending status alone, so without this no later tick would rewrite
    // a colour.
    b.node.ptr->lock()->own_status = 0;
  }
  // The event carries its own time, apart from g_btn_test_now. In hover events false means the
  // pointer came in and true that it left.
  UiEventResult send(Button& b, UiEvent ev, uint64_t time = 1'000'000) {
    UiWidgetAncestors none;
    return b.handle_event(box_event_item(std::move(ev), nullptr, time), none, ctx);
  }
  static UiEvent tap(uint16_t kind, uint16_t count = 0) {
    GestureEvent g = GestureEvent::at(kind, GestureEvent::kMouse, 25, 25);
    g.count = count;
    return UiEvent::gesture(g);
  }
  // The record must hold a value, so the shape has to be rendered first.
  uint32_t vertex_color(const std::optional<RenderRecord>& rec) {
    return data().render.vertexs.at(rec->first).color;
  }

  UiContext ctx = UiContext::create();
};

// Props are checked before a frame and the resolved colour ranges after it. The first entry of a
// range is the resting colour, the second the hovered one.
TEST_F(ButtonTest, BuildersFixTheLooks) {
  const UiTheme th = data().meta.theme();
  const uint32_t white = 0xFFFFFFFF;
  struct Case {
    const char* name;
    Button b;
    uint32_t bg;
    std::optional<uint32_t> fg;
    BoxInsets pad;
    bool border;
  };
  auto icon = [] {
    IconButtonOpts<ButtonOnClickFull> o;
    o.icon_widget = make_widget<BtnProbe>(Size{10, 10});
    o.corner_radius = 7;
    return Button::icon(std::move(o));
  };
  auto outlined = [](std::optional<UiColor> bg) {
    ButtonOpts<ButtonOnClickFull> o = opts({10, 10});
    o.outlined = true;
    return Button::styled(bg, UiColor::val(Color::rgba(1, 2, 3, 255)), std::move(o));
  };
  Case cases[] = {
      {"plain",
       Button::plain(opts({10, 10})),
       UiColor::last_bg_lerp_fg(0.1f).resolve_with(th),
       th.base_color.fg.to_u32(),
       {4, 5, 4, 5},
       false},
      {"primary",
       Button::primary(opts({10, 10})),
       th.pri_color.to_u32(),
       white,
       {4, 5, 4, 5},
       false},
      {"warn", Button::warn(opts({10, 10})), 0xff2dc0fb, 0xff000000, {4, 5, 4, 5}, false},
      {"danger",
       Button::danger(opts({10, 10})),
       th.error_color.to_u32(),
       white,
       {4, 5, 4, 5},
       false},
      {"icon", icon(), th.last_bg.to_u32(), th.base_color.fg.to_u32(), {3, 3, 3, 3}, false},
      {"outlined keeps Bg, draws its colour as the border",
       outlined(UiColor::primary()),
       th.base_color.bg.to_u32(),
       th.base_color.fg.to_u32(),
       {4, 5, 4, 5},
       true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Button& b = c.b;
    EXPECT_EQ(b.node.ptr->own_ev_flags(), 0x16);
    EXPECT_EQ(b.props.bg->resolve_with(th), c.bg);
    EXPECT_EQ(b.props.fg ? std::optional(b.props.fg->resolve_with(th)) : std::nullopt, c.fg);
    EXPECT_EQ(b.child().as_any_mut().downcast<StyledBoxRaw>()->padding, c.pad);
    ASSERT_EQ(b.props.border_style.has_value(), c.border);
    frame(b);
    if (c.border) {
      EXPECT_EQ(b.props.border_style->width, 1.0f);
      EXPECT_EQ(b.st.bd_range[0], th.pri_color.to_u32());
      EXPECT_EQ(b.st.bg_range[0], b.st.bg_range[1]) << "no change on hover";
      EXPECT_TRUE(b.st.border_buf.has_value());
    } else {
      // Hover moves the resting fill a tenth of the way to the foreground. The plain button's
      // resting fill is already such a blend, so it ends about 0.19 of the way: 1 - 0.9 × 0.9.
      EXPECT_EQ(b.st.bg_range[1], rgba_lerp(Color::from_u32(c.bg), th.base_color.fg, 0.1f));
      EXPECT_FALSE(b.st.border_buf.has_value());
    }
  }
  EXPECT_EQ(icon().props.border_radius, 7);
  EXPECT_EQ(Button::plain(opts({1, 1})).props.border_radius, 3);

  // A border of width 0 is dropped, at construction and again by set_disabled.
  ButtonRawProps<ButtonOnClickFull> p;
  p.border_style = ButtonBorderStyle{true, 0.0f, UiColor::primary(), UiColor::primary()};
  Button zero(std::move(p));
  EXPECT_FALSE(zero.props.border_style);
  // Assigning the field goes round the constructor, so set_disabled has to drop such a border too.
  zero.props.border_style = ButtonBorderStyle{true, 0.0f, UiColor::fg(), UiColor::fg()};
  zero.set_disabled(false);
  EXPECT_FALSE(zero.props.border_style);
}

// The button provides a text style to its content only when it has a foreground whose colour or
// weight would change something; otherwise the content sees the surrounding theme.
TEST_F(ButtonTest, ContentTextStyle) {
  UiTheme bold = UiTheme::for_mode(false);
  bold.text.font_weight = FontWeight::Bold;
  const Color text = bold.text.color;
  struct Case {
    const char* name;
    std::optional<UiColor> fg;
    bool disabled;
    uint8_t pointer_mode;
    bool provided;
    float size;
  };
  const Case cases[] = {
      {"no fg: untouched", std::nullopt, false, 0, false, 0},
      {"the theme's text and Bold: nothing", UiColor::val(text), false, 0, false, 0},
      {"another colour", UiColor::val(Color::rgba(9, 9, 9, 255)), false, 0, true, 11},
      {"touch-sized", UiColor::val(Color::rgba(9, 9, 9, 255)), false, 4, true, 13},
      {"disabled blends the text colour", UiColor::val(text), true, 0, true, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    data().meta.pointer_mode = c.pointer_mode;
    const size_t n = data().meta.provider_len();
    data().meta.provide_theme(bold);
    ButtonOpts<ButtonOnClickFull> o = opts({10, 10});
    o.disabled = c.disabled;
    Button b = Button::styled(UiColor::primary(), c.fg, std::move(o));
    b.layout({{0, 0}, 100, 100}, data().meta);
    const TextStyle seen = probe(b).text;
    // Has to run before the continue below, or the bold theme would stay in force for the next
    // row.
    data().meta.truncate_providers(n);
    if (!c.provided) {
      EXPECT_EQ(seen, bold.text);
      continue;
    }
    uint32_t want = c.fg->resolve_with(bold);
    // Disabled text is mixed halfway into the background. Even the theme's own colour then comes
    // out different, so that row expects a style where the enabled one does not.
    if (c.disabled) want = rgba_lerp(Color::from_u32(want), bold.last_bg, 0.5f);
    EXPECT_EQ(seen.color.to_u32(), want);
    EXPECT_EQ(seen.font_weight, FontWeight::Bold);
    EXPECT_EQ(seen.font_size, c.size);
  }
  data().meta.pointer_mode = 0;
  // A lighter theme weight gets Bold even in the theme's own colour.
  Button b = Button::styled(UiColor::primary(), UiColor::val(UiTheme::for_mode(false).text.color),
                            opts({10, 10}));
  b.layout({{0, 0}, 100, 100}, data().meta);
  EXPECT_EQ(probe(b).text.font_weight, FontWeight::Bold);
}

TEST_F(ButtonTest, PlaceLeavesRoomForTheShadowAndRenderSkipsWhatIsNotSeen) {
  Button b = Button::primary(opts({40, 12}));
  b.layout({{10, 10}, INFINITY, INFINITY}, data().meta);
  const UiWidgetRect r = b.place({10, 10, 60, 30}, data());
  EXPECT_EQ(r.reactive, (Rect{10, 10, 60, 30}));
  // The shadow reaches 3 past each edge and sits 2 lower: left 10 - 3 = 7, top 10 - 3 + 2 = 9,
  // right 60 + 3 = 63, bottom 30 + 3 + 2 = 35.
  EXPECT_EQ(r.visible, (Rect{7, 9, 63, 35}));

  struct Case {
    const char* name;
    Size content;
    Offset pos;
    bool drawn;
  };
  const Case cases[] = {
      {"in view", {40, 12}, {20, 20}, true},
      {"outside the clip", {40, 12}, {500, 20}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Button btn = Button::primary(opts(c.content));
    frame(btn, c.pos);
    EXPECT_EQ(probe(btn).renders, c.drawn ? 1 : 0) << "the child too";
    EXPECT_EQ(Renderers::current(data()).ops.empty(), !c.drawn);
  }
  // Zero size: nothing at all, the child included.
  ButtonOpts<ButtonOnClickFull> o = opts({0, 0});
  // Default padding would give the button a size even around empty content.
  o.insets = BoxInsets{};
  Button zero = Button::primary(std::move(o));
  frame(zero);
  EXPECT_EQ(probe(zero).renders, 0);
  EXPECT_TRUE(Renderers::current(data()).ops.empty());
}

// Small buttons blur a copy of their background mesh; those large enough for its corners use a
// nine-slice. The limit grows with the radius.
TEST_F(ButtonTest, ShadowKindBySize) {
  struct Case {
    float w, h, radius, scale;
    bool blurred;
  };
  const Case cases[] = {
      {10, 40, 3, 1, true},                           // 2 × (1 + 3 + 3) = 14 > 10
      {100, 40, 3, 1, false},                         // nine-slice
      {100, 14, 3, 1, true},                          // not less than the height
      {100, 15, 3, 1, false}, {14, 40, 3, 1, false},  // equal to the width: still nine-slice
      {100, 20, 3, 2, false}, {100, 20, 8, 1, true},
  };
  // At radius 3 and scale 1 the limit is 14. A width equal to it passes but a height equal to it
  // does not, so 14 × 40 is nine-slice, 100 × 14 is blurred and 100 × 15 is nine-slice again.
  // Radius 8 gives 2 × (1 + 3 + 8) = 24, too much for a height of 20.
  for (const Case& c : cases) {
    EXPECT_EQ(button_shadow_is_blurred(c.w, c.h, c.radius, c.scale), c.blurred)
        << c.w << " × " << c.h << " r " << c.radius << " s " << c.scale;
  }

  // Hovered, 10 wide: the background mesh blurred (one operation 8), 2 down.
  ButtonOpts<ButtonOnClickFull> o = opts({10, 30});
  // Default padding would widen the button past the limit of 14 and out of the blurred case.
  o.insets = BoxInsets{};
  Button small = Button::primary(std::move(o));
  // A button at rest draws no shadow, so the hover has to come before the frame.
  send(small, UiEvent::hover(false));
  frame(small);
  ASSERT_EQ(small.st.shadow_buf.kind, ButtonShadowBuf::Kind::Blurred);
  int blurred_ops = 0;
  for (const RenderOp& op : Renderers::current(data()).ops)
    blurred_ops += op.kind == RenderOpKind::BlurredShapes;
  EXPECT_EQ(blurred_ops, 1);
  const UiVertex& s0 = data().render.vertexs[small.st.shadow_buf.quads.first];
  const UiVertex& b0 = data().render.vertexs[small.st.bg_buf->first];
  EXPECT_EQ(s0.x, b0.x);
  EXPECT_EQ(s0.y, b0.y + 2);

  // Disabled: hover is still tracked, no shadow, both backgrounds the halfway blend.
  ButtonOpts<ButtonOnClickFull> d = opts({10, 30});
  d.disabled = true;
  Button off = Button::primary(std::move(d));
  send(off, UiEvent::hover(false));
  EXPECT_TRUE(off.st.hovered);
  frame(off);
  const UiTheme& th = data().meta.theme();
  const uint32_t half = rgba_lerp(th.pri_color, th.last_bg, 0.5f);
  EXPECT_EQ(off.st.bg_range[0], half);
  EXPECT_EQ(off.st.bg_range[1], half);
  EXPECT_EQ(off.st.shadow_buf.kind, ButtonShadowBuf::Kind::None);
}

// A tap on an unfocused button sets delayed_on_click and asks for the focus; the focus event then
// runs the callback. With no_focus, or on a focused node, the click is immediate. The wait is a
// flag and not a count, so two taps before the focus give one click. Disabling the button drops a
// waiting click, and one left over from before a remount adds nothing later.
TEST_F(ButtonTest, TapsFocusAndClicks) {
  enum Step { RawTap, RawTap2, TypedTap, Focus, Disable, FocusNode, Mount };
  struct Case {
    const char* name;
    bool slow_tap, no_focus;
    std::vector<Step> steps;
    int clicks;
    bool delayed_after;
  };
  const Case cases[] = {
      {"no focus: every raw tap clicks", false, true, {RawTap, RawTap2, RawTap}, 3, false},
      {"slow tap ignores the second tap", true, true, {RawTap, RawTap2}, 1, false},
      {"typed taps are swallowed only", false, true, {TypedTap}, 0, false},
      {"unfocused: waits for the focus", false, false, {RawTap}, 0, true},
      {"the focus fires it once", false, false, {RawTap, RawTap, Focus, Focus}, 1, false},
      {"focused: at once", false, false, {FocusNode, RawTap}, 1, false},
      {"disabled before the focus arrives: no click",
       false,
       false,
       {RawTap, Disable, Focus},
       0,
       false},
      {"a lost request does not stick past a remount",
       false,
       false,
       {RawTap, Mount, FocusNode, RawTap},
       1,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int clicks = 0;
    ButtonOpts<ButtonOnClickFull> o = opts({10, 10}, &clicks);
    o.slow_tap = c.slow_tap;
    o.no_focus = c.no_focus;
    Button b = Button::primary(std::move(o));
    for (Step s : c.steps) {
      switch (s) {
        case RawTap:
        case RawTap2: {
          UiEventResult r = send(b, tap(GestureEvent::Click, s == RawTap2 ? 1 : 0));
          EXPECT_EQ(r.code, c.slow_tap ? 1 : 3);
          EXPECT_FALSE(r.item);
          break;
        }
        // Code 1 means the event stops at the button and 0 that it goes further, so these taps are
        // consumed without a click while a drag passes on.
        case TypedTap:
          for (uint16_t k : {GestureEvent::Tap, GestureEvent::DoubleTap, GestureEvent::LongPress})
            EXPECT_EQ(send(b, tap(k)).code, 1);
          EXPECT_EQ(send(b, tap(GestureEvent::DragStart)).code, 0);
          break;
        case Focus:
          EXPECT_EQ(send(b, UiEvent::focus(true)).code, 0);
          break;
        case Disable:
          b.set_disabled(true);
          break;
        case FocusNode:
          // Replaces the whole status, so a focus request left by an earlier tap goes too.
          b.node.ptr->lock()->own_status = UiNodeStatus::FOCUSED;
          break;
        case Mount:
          b.on_mounted(ctx);
          break;
      }
    }
    EXPECT_EQ(clicks, c.clicks);
    EXPECT_EQ(b.st.delayed_on_click, c.delayed_after);
    if (c.delayed_after) {
      EXPECT_TRUE(b.node.ptr->own_status() & UiNodeStatus::FOCUS_TOGGLE) << "focus requested";
    }
  }

  // Disabled or without a callback: gestures pass on untouched.
  ButtonOpts<ButtonOnClickFull> o = opts({10, 10});
  o.no_focus = true;
  Button none = Button::primary(std::move(o));
  EXPECT_EQ(send(none, tap(GestureEvent::Click)).code, 0);
  int clicks = 0;
  Button off = Button::primary(opts({10, 10}, &clicks));
  // This button has a callback, so the refusal comes from the disabled state alone.
  off.set_disabled(true);
  EXPECT_EQ(send(off, tap(GestureEvent::Tap)).code, 0);
}

TEST_F(ButtonTest, ACallbackThatReplacesItselfKeepsTheReplacement) {
  std::vector<int> calls;
  ButtonOpts<ButtonOnClickFull> o = opts({10, 10});
  o.no_focus = true;
  o.on_click = [&calls](Button& b, UiWidgetAncestors&, UiContext&) {
    calls.push_back(1);
    // The inner lambda refers to the vector itself and not to the outer closure, so it stays valid
    // after that closure is gone.
    b.props.on_click = [&calls](Button&, UiWidgetAncestors&, UiContext&) { calls.push_back(2); };
  };
  Button b = Button::primary(std::move(o));
  for (int i = 0; i < 3; ++i) send(b, tap(GestureEvent::Click));
  // If the button put the callback it had just run back over the new one, this would read 1, 1, 1.
  EXPECT_EQ(calls, (std::vector<int>{1, 2, 2}));

  int plain = 0;
  ButtonOpts<ButtonOnClickPlain> po;
  po.child = make_widget<BtnProbe>(Size{4, 4});
  po.no_focus = true;
  po.on_click = [&plain] { ++plain; };
  UiWidgetBox boxed = danger_button<ButtonOnClickPlain>(std::move(po));
  UiWidgetAncestors none;
  boxed.handle_event(box_event_item(tap(GestureEvent::Click), nullptr, 1), none, ctx);
  EXPECT_EQ(plain, 1);
  std::string text;
  boxed.fmt(text);
  // A search from position 0 backwards can match only at the start, so this tests the prefix and
  // leaves the node's own text open.
  EXPECT_EQ(text.rfind("DangerButtonRaw(ButtonRaw { ui_node: ", 0), 0u) << text;
}

// Once a hovered frame has drawn the meshes, on_tick overwrites vertex colours in place. That
// needs a node without pending status and meshes drawn under the current frame token; the second
// half takes these away one at a time.
TEST_F(ButtonTest, HoverRecoloursInPlaceAlongTheCurve) {
  ButtonOpts<ButtonOnClickFull> o = opts({10, 30});
  o.insets = BoxInsets{};
  Button b = Button::primary(std::move(o));
  frame(b);
  ASSERT_EQ(b.st.shadow_buf.kind, ButtonShadowBuf::Kind::None);
  const uint64_t t0 = 2'000'000;
  // Set along with the event time so that both agree on when the fade starts.
  g_btn_test_now = t0;
  send(b, UiEvent::hover(false), t0);
  EXPECT_TRUE(b.node.ptr->own_ev_flags() & WidgetEventFlags::TICK);
  const uint64_t dur = anim_duration(data().meta);
  EXPECT_EQ(b.st.shadow_anime.duration_us, dur);
  // The first frame after the hover draws the shadow; later ticks only rewrite colours.
  frame(b);
  ASSERT_EQ(b.st.shadow_buf.kind, ButtonShadowBuf::Kind::Blurred);
  const int renders = probe(b).renders;
  const uint32_t passes = b.st.renders;
  const std::array<uint32_t, 2> range = b.st.bg_range;
  const Color shadow = data().meta.theme().shadow;
  UiWidgetAncestors none;
  // Quarters of the fade along an ease-out cubic: 0.578, 0.875, 0.984 and 1. Colours are compared
  // through hover_value(), since v matches it only to 1e-4.
  for (int k = 1; k <= 4; ++k) {
    const uint64_t now = t0 + dur * k / 4;
    b.on_tick(now, none, ctx);
    const float v = 1 - std::pow(1 - k / 4.0f, 3.0f);
    EXPECT_NEAR(b.hover_value(), v, 1e-4);
    EXPECT_EQ(vertex_color(b.st.bg_buf),
              rgba_lerp(Color::from_u32(range[0]), Color::from_u32(range[1]), b.hover_value()))
        << k;
    const Color sc = Color::from_u32(data().render.vertexs[b.st.shadow_buf.quads.first].color);
    // The fade is cut to steps of 1/255: at the first quarter 0.578 × 255 = 147.4 becomes 147,
    // then the theme's alpha is multiplied by 147 / 255 and cut again.
    EXPECT_EQ(sc.a, static_cast<uint8_t>(shadow.a * (std::trunc(b.hover_value() * 255) / 255)));
  }
  EXPECT_EQ(probe(b).renders, renders) << "no render pass during the fade";
  EXPECT_EQ(b.st.renders, passes);
  EXPECT_FALSE(b.node.ptr->own_ev_flags() & WidgetEventFlags::TICK) << "stopped at 1";

  // Leaving fades back; a dirty node is not rewritten, and a new frame's buffer is not
  // touched (the next frame draws afresh).
  send(b, UiEvent::hover(true), t0 + dur * 2);
  const uint32_t full = vertex_color(b.st.bg_buf);
  b.node.ptr->mark(false);
  // Midway through the fade back the colour would no longer be the full one, so only the pending
  // mark can explain an unchanged vertex.
  b.on_tick(t0 + dur * 2 + dur / 2, none, ctx);
  EXPECT_EQ(vertex_color(b.st.bg_buf), full);
  b.node.ptr->lock()->own_status = 0;
  // The status is clear now, which leaves the token as the one thing that stops the tick.
  // fresh_pass would also empty the vertex array that the check reads.
  data().new_frame_token();
  b.on_tick(t0 + dur * 2 + dur * 3 / 4, none, ctx);
  EXPECT_EQ(vertex_color(b.st.bg_buf), full);

  // A hovered button that becomes disabled fades back.
  ButtonOpts<ButtonOnClickFull> h = opts({10, 30});
  Button hb = Button::primary(std::move(h));
  send(hb, UiEvent::hover(false), t0);
  // No frame has been drawn, yet the tick moves the animation; only the recolouring depends on
  // meshes.
  hb.on_tick(t0 + dur, none, ctx);
  EXPECT_FLOAT_EQ(hb.hover_value(), 1);
  // set_disabled is given no time, so the clock is moved to the end of the fade first.
  g_btn_test_now = t0 + dur;
  hb.set_disabled(true);
  EXPECT_TRUE(hb.st.shadow_anime.flags & AnimationController::REVERSE);
  EXPECT_TRUE(hb.st.shadow_anime.running());
}

// send() and frame() are bound to the fixture's context, so their steps are written out here for
// the one with a GPU.
TEST_F(ButtonTest, LargeButtonsTakeTheCachedNineSlice) {
  test_support::install_gpu_env();
  const test_support::HeadlessGpu& gpu = test_support::headless_gpu();
  auto made = UiContext::create_with_gpu(
      {gpu.device, gpu.queue, gpu::TextureFormat::Rgba8Unorm, 200, 100, 1.0f / 1.1f, 1});
  ASSERT_TRUE(made.has_value());
  UiContext gctx = std::move(*made);
  UiContextData& d = gctx.data_unlocked();
  ButtonOpts<ButtonOnClickFull> o = opts({100, 40});
  o.insets = BoxInsets{};
  Button b = Button::primary(std::move(o));
  UiWidgetAncestors none;
  b.handle_event(box_event_item(UiEvent::hover(false), nullptr, 1'000'000), none, gctx);
  const UnitLayoutRes l = b.layout({{20, 20}, INFINITY, INFINITY}, d.meta);
  const UiWidgetRect r = b.place(l.rect(), d);
  fresh_pass(d);
  b.prepare_render(r, d);
  b.render(d);
  ASSERT_EQ(b.st.shadow_buf.kind, ButtonShadowBuf::Kind::NineSlice);
  EXPECT_EQ(b.st.shadow_buf.q, 9);  // R + 6
  // The button covers 20, 20 to 120, 60. Adding 3 on each side and moving 2 down gives these
  // edges.
  EXPECT_EQ(b.st.shadow_buf.outer, (Rect{17, 19, 123, 65}));
  EXPECT_TRUE(b.st.shadow_buf.centre.has_value());
  EXPECT_EQ(d.shadow_cache->size(), 1u);
  EXPECT_TRUE(d.shadow_cache->get(ShadowKey::make(3, 3, 1)).has_value());
  // A tick recolours the pieces and the inner quad in place.
  b.node.ptr->lock()->own_status = 0;
  // A whole duration after the hover the fade is at 1, so the shadow has the theme's full colour.
  b.on_tick(1'000'000 + anim_duration(d.meta), none, gctx);
  const uint32_t want = d.meta.theme().shadow.to_u32();
  // The outer pieces are textured and the centre is a plain quad, so two vertex arrays have to be
  // rewritten.
  EXPECT_EQ(d.render.tex_vertexs[b.st.shadow_buf.quads.first].color, want);
  EXPECT_EQ(d.render.vertexs[b.st.shadow_buf.centre->first].color, want);
}

}  // namespace
}  // namespace orbgui
