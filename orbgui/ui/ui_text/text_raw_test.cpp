// The text widget: styles, builders, update and layout counting, the gesture and key
// tables through the view's dispatch, the cut line, the selectable interface, copy, toasts.
#include "orbgui/ui/ui_text/text_raw.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "orbgui/platform/key_code.h"
#include "orbgui/services/clipboard.h"
#include "orbgui/test_support/app_test_support.h"
#include "orbgui/test_support/font_fixture.h"
#include "orbgui/ui/ui_context/ui_context_meta.h"
#include "orbgui/ui/ui_context/ui_view.h"
#include "orbgui/ui/ui_node/status_manager.h"
#include "orbgui/ui/ui_text/text_selector.h"
#include "orbgui/ui/ui_text/text_styles.h"
#include "orbgui/ui/ui_text/toasts.h"
#include "orbgui/ui/ui_view/view_dispatch.h"
#include "orbgui/ui/ui_view/view_root.h"
#include "orbgui/ui/ui_view/view_runtime.h"
#include "orbgui/ui/ui_view/widget_tasks.h"
#include "orblib/common/debug_text.h"

namespace orbgui {
namespace {

// Shapes through the font fixture and counts the calls.
class TextRawCountingShaper final : public Shaper {
 public:
  // The caller keeps ownership of the font system; the wrapped shaper is built from the same
  // reference, so `ts` must outlive this object.
  explicit TextRawCountingShaper(test_support::TestFontSystem& ts) : inner_(ts) {}
  // Counts and records before forwarding, so a call is counted whatever the wrapped shaper
  // returns. Callers can tell a real shaping pass from a cached layout by comparing `calls` before
  // and after.
  TextShapedRes shape(const FontProperties& font, std::string_view text,
                      std::span<const uint8_t> levels, float font_size) override {
    ++calls;
    last_size = font_size;
    return inner_.shape(font, text, levels, font_size);
  }
  int calls = 0;
  float last_size = 0;

 private:
  test_support::FixtureShaper inner_;
};

struct TextRawFonts {
  // `ts` is declared before `shaper` and so is initialised first, whatever the order written here.
  // Reversing the two members would hand the shaper a reference to a system not yet built.
  TextRawFonts() : ts(test_support::shared_font_fixture()), shaper(ts) {}
  test_support::TestFontSystem ts;
  TextRawCountingShaper shaper;
};

// One instance is built on first use and lives until the program ends, so the shaper pointers put
// into labels stay valid. Its counters run on across tests, which is why a test must save `calls`
// and compare against that, not against an absolute number.
TextRawFonts& text_raw_fonts() {
  static TextRawFonts f;
  return f;
}

TextRaw text_raw_label(std::string text, bool selectable = true,
                       TextOverflow overflow = TextOverflow::None, uint32_t max_line = ~0u) {
  TextRawProps p;
  p.text = UiStr::string(std::move(text));
  p.selectable = selectable;
  p.text_overflow = overflow;
  p.max_line = max_line;
  TextRaw w(std::move(p));
  // The shaper is put in place before the first update or layout, so every measurement of the
  // label goes through the fixture fonts and is counted. A label built without it would not show
  // up in the counters.
  w.st.text.para.shaper = &text_raw_fonts().shaper;
  return w;
}

// ---- styles ------------------------------------------------------------------------------

TEST(TextRawStyles, CompactStyleScalingAndStripping) {
  UiContextMeta meta;
  // Scale 2 separates logical from pixel values: size 11 becomes 22 in `font_size_px`, while line
  // height stays logical at 11 × 1.5 = 16.5. Half leading is then (16.5 - 11) / 2 = 2.75, and
  // centring a 12 high box gives (16.5 - 12) / 2 = 2.25.
  meta.view_scale.scale = 2;
  const auto s11 = new_text_style_11();
  const auto s10 = new_text_style_10();
  EXPECT_EQ(orblib::to_debug(*s11),
            "TextStyleSCWA { color: None, font_size: Some(11.0), font_weight: Some(Normal), "
            "align: Some(Start) }");
  EXPECT_EQ(s10->resolve_font_size(meta), 10.0f);
  EXPECT_EQ(s11->font_size_px(meta), 22.0f);
  EXPECT_EQ(s11->line_height(meta), 16.5f);
  EXPECT_EQ(s11->half_leading(meta), 2.75f);
  EXPECT_EQ(s11->center_offset(meta, 12, 11), (11 * 1.5f - 12) / 2);
  EXPECT_EQ(s11->resolve_color(meta), meta.theme().text.color) << "no colour: the theme's";
  // Only colour and weight are given here; the size, like the colour above, must fall back to the
  // theme when it is absent.
  const TextStyleSCWA coloured{UiColor::error(), std::nullopt, FontWeight::Bold, std::nullopt};
  EXPECT_EQ(coloured.resolve_color(meta), meta.theme().error_color);
  EXPECT_EQ(coloured.resolve_font_size(meta), meta.theme().text.font_size);
  EXPECT_EQ(coloured.font_properties(meta).weight, FontWeight::Bold);
  EXPECT_EQ(coloured.font_properties(meta).family, meta.theme().text.family);

  // The snapshot keeps the logical size of 11 and the scaled copy holds 22. The line height is
  // stored as a ratio, so it must not be scaled as well: doing both would make lines four times as
  // high instead of twice.
  const TextStyle base = widget_style_snapshot(*s11, meta);
  const TextStyle scaled = widget_style_scaled(base, meta);
  EXPECT_EQ(scaled.font_size, 22.0f);
  EXPECT_EQ(scaled.line_height_ratio, base.line_height_ratio);
  EXPECT_EQ(base.font_size, 11.0f);

  // Only the carriage return and U+2028 are dropped. U+2027 and U+2029 are the neighbours of
  // U+2028 and share its first two UTF-8 bytes, so they catch a match that looks at too few bytes.
  struct Case {
    std::string in, out;
  } cases[] = {{"a\r\nb", "a\nb"},
               {"x\u2028y\u2028\u2028", "xy"},
               {"\u2029keep\u2027", "\u2029keep\u2027"},
               {"", ""}};
  for (const Case& c : cases) EXPECT_EQ(strip_cr_and_ls(c.in), c.out) << orblib::to_debug(c.in);

  EXPECT_EQ(orblib::to_debug(UiTextStyleEmpty{}), "UiTextStyleEmpty");
  EXPECT_EQ(orblib::to_debug(BoxStyle{}),
            "BoxStyle { bg: Val(Color { r: 0, g: 0, b: 0, a: 0 }), radius: BorderRadius { tl: 0.0, "
            "tr: 0.0, bl: 0.0, br: 0.0 }, shadow: BoxShadow { ty: Shadow, shadow: Shadow { color: "
            "Color { r: 0, g: 0, b: 0, a: 255 }, offset: Offset { x: 0.0, y: 0.0 }, blur_radius: "
            "0.0 } }, border: BoxBorder { width: 0.0, color: Val(Color { r: 0, g: 0, b: 0, a: 0 "
            "}) }, overflow: Visible }");
}

// ---- builders ----------------------------------------------------------------------------

TEST(TextRawBuilders, InterestBitsAndStyles) {
  constexpr uint16_t kBits = WidgetEventFlags::GESTURE | WidgetEventFlags::KEY_FOCUS;
  UiContextMeta meta;
  struct Case {
    std::string name;
    UiWidgetBox w;
    bool selectable;
    std::string style;
  };
  std::vector<Case> cases;
  cases.push_back({"new_text_boxed", new_text_boxed(UiStr::str("a")), false, "UiTextStyleEmpty"});
  cases.push_back({"new_lc_text", new_lc_text(47), false, "UiTextStyleEmpty"});
  cases.push_back(
      {"new_lc_text_raw", make_widget<TextRaw>(new_lc_text_raw(47)), true, "UiTextStyleEmpty"});
  cases.push_back({"new_themed", make_widget<TextRaw>(TextRaw::new_themed(UiStr::str("a"))), true,
                   "TextStyleUiColor { color: FgWithAlpha(128) }"});
  cases.push_back({"flagged", new_text_boxed_flagged(UiStr::str("a"), false), true,
                   "TextStyleUiColor { color: Error }"});
  cases.push_back({"flagged end", new_text_boxed_flagged(UiStr::str("a"), true), true,
                   "TextStylePair { a: TextStyleUiColor { color: Error }, b: TextStyleA { align: "
                   "1 } }"});
  for (Case& c : cases) {
    TextRaw* t = c.w.as_any_mut().downcast<TextRaw>();
    ASSERT_NE(t, nullptr) << c.name;
    // Two checks are needed because there are two bits. For a text that is not selectable, "not
    // both set" would still let one bit through; the second check demands that neither is set.
    EXPECT_EQ((t->node.ptr->own_ev_flags() & kBits) == kBits, c.selectable) << c.name;
    EXPECT_EQ((t->node.ptr->own_ev_flags() & kBits) == 0, !c.selectable) << c.name;
    EXPECT_EQ(orblib::to_debug(*t->props.style), c.style) << c.name;
    EXPECT_EQ(t->st.text.symbol, "...");
    EXPECT_EQ(t->props.max_line, 4294967295u);
    EXPECT_NE(c.w.selectable_wg(), nullptr) << "every text widget answers";
  }
  // The themed text draws the foreground at half alpha.
  TextRaw themed = TextRaw::new_themed(UiStr::str("a"));
  // Alpha is checked apart from the colour channels: the theme's foreground may have an alpha of
  // its own, so both sides are set to 255 before the rest is compared.
  const Color fg = themed.props.style->resolve_color(meta);
  EXPECT_EQ(fg.a, 128);
  EXPECT_EQ(fg.with_alpha(255), meta.theme().text.color.with_alpha(255));
  EXPECT_EQ(TextRaw(UiStr::str("x")).st.style.font_size, 11.0f) << "the fresh unresolved style";
  // The debug text: the type, then its fields in declaration order.
  TextRaw sel = text_raw_label("ab");
  // A selection rectangle holds left, top and right but no bottom. The state is filled in by hand,
  // as no layout has run, so the debug text below has known numbers in it.
  sel.st.sel.selections.push_back({1, 2, 3});
  sel.st.sel.moving = 1;
  const std::string dbg = orblib::to_debug(sel);
  // `rfind` with position 0 can match only at the start, so it works as a "starts with" test
  // without searching the rest of a long string.
  EXPECT_EQ(dbg.rfind("TextRaw { ui_node: ", 0), 0u) << dbg;
  EXPECT_NE(dbg.find("st: TextRawState { selections: [SelRect { left: 1.0, top: 2.0, right: 3.0 "
                     "}], text: TextEllipsis {"),
            std::string::npos)
      << dbg;
  EXPECT_NE(dbg.find("selection: Some(ParaTextPos { bytes: 1 }), style: TextStyle {"),
            std::string::npos)
      << dbg;
  EXPECT_NE(dbg.find("props: TextRawProps { text: String(\"ab\"), style: UiTextStyleEmpty, "
                     "max_line: 4294967295, selectable: true, text_overflow: None, shrink: Auto }"),
            std::string::npos)
      << dbg;
}

// ---- update and layout -------------------------------------------------------------------

TEST(TextRawPasses, UpdateCountsAndLayoutWidths) {
  // The steps build on one another: `text_pushes` is cumulative and goes 1, 1, 2, 3 over the first
  // update, an idle one, a scale change and a theme change. Inserting an update that changes
  // something shifts all later counts.
  UiContext ctx = UiContext::create();
  UiContextData& d = ctx.data_unlocked();
  d.meta.view_scale.scale = 1;
  TextRaw w = text_raw_label("Hello wide world of wrapping text", false);
  auto& shaper = text_raw_fonts().shaper;
  w.update(d);
  EXPECT_EQ(w.st.text_pushes, 1u);
  (void)w.layout({{0, 0}, std::numeric_limits<float>::infinity(), 100}, d.meta);
  // Saved rather than expected as a fixed number, since the shaper is shared with the other tests
  // in the program.
  const int shaped = shaper.calls;
  // Nothing changed: no push, no shaping.
  w.update(d);
  EXPECT_EQ(w.st.text_pushes, 1u);
  EXPECT_EQ(shaper.calls, shaped);
  // The scale alone restyles and relayouts; the style keeps its logical size.
  d.meta.view_scale.scale = 2;
  w.update(d);
  EXPECT_EQ(w.st.text_pushes, 2u);
  // The paragraph gets 11 × 2 = 22 pixels while the widget's style stays at 11. Writing the scaled
  // size back into the style would multiply it again on each later scale change.
  EXPECT_EQ(w.st.text.para.style.px_em, 22.0f);
  EXPECT_EQ(w.st.style.font_size, 11.0f);
  (void)w.layout({{0, 0}, 300, 100}, d.meta);
  EXPECT_EQ(shaper.last_size, 22.0f);
  d.meta.view_scale.scale = 1;
  // A theme change resolves the style again.
  UiTheme dark = UiTheme::for_mode(true);
  d.meta.replace_root_theme(dark);
  // The update is called by hand, so the test raises the change flag that tells it about the
  // theme, and clears it afterwards so that it covers this one update only.
  d.changes = UiCtxMetaChanges::THEME;
  w.update(d);
  d.changes = 0;
  EXPECT_EQ(w.st.style.color, dark.text.color);
  EXPECT_EQ(w.st.text_pushes, 3u);
  // A refresh notice does too.
  RefreshNotice note;
  w.notify(UiAnyRef::of(note));
  // The notice is checked by the flag it clears, not by a further update. The layouts below
  // therefore still measure the text as it was last pushed, at scale 1 with the dark theme.
  EXPECT_FALSE(w.st.text_inited);

  // Unbounded: the natural width, rounded up; wrapped: exactly the given width.
  const UnitLayoutRes free =
      w.layout({{3, 4}, std::numeric_limits<float>::infinity(), 100}, d.meta);
  EXPECT_EQ(free.pos, (Offset{3, 4}));
  EXPECT_EQ(free.size.width, std::ceil(std::ceil(w.st.text.para.max_width_px)));
  const float one_line = free.size.height;
  // Taken after the unbounded layout and before the narrow one, so the first layout at 60.3 must
  // raise it by exactly one and the second, with the same constraints, not at all.
  const uint64_t relayouts = w.st.relayouts;
  const UnitLayoutRes wrapped = w.layout({{0, 0}, 60.3f, 100}, d.meta);
  // The given width comes back unrounded once the text wraps; rounding 60.3 up to 61 would make
  // the label wider than the room it was offered.
  EXPECT_EQ(wrapped.size.width, 60.3f);
  // More than twice the height of the single line, so the text has really wrapped several times
  // and not just once.
  EXPECT_GT(wrapped.size.height, one_line * 2);
  EXPECT_EQ(w.st.relayouts, relayouts + 1);
  (void)w.layout({{0, 0}, 60.3f, 100}, d.meta);
  EXPECT_EQ(w.st.relayouts, relayouts + 1) << "a repeated width is the cache's";
  // A wide width that does not wrap reports the text's own width.
  const UnitLayoutRes wide = w.layout({{0, 0}, 1000, 100}, d.meta);
  EXPECT_EQ(wide.size.width, free.size.width);

  // Size hints by shrink mode.
  struct Case {
    TextShrink shrink;
    std::vector<SizeHint> hints;
  } cases[] = {{TextShrink::Auto, {{SizeHint::Shrink, 1.0f, 1}}},
               {TextShrink::ShrinkX, {{SizeHint::Shrink, 1.0f, 1}}},
               {TextShrink::Shrink, {{SizeHint::Shrink, 1.0f, 3}}},
               {TextShrink::None, {}}};
  for (const Case& c : cases) {
    // The mode is changed directly in the props with no update in between, so the hints must be
    // worked out from the current props at each call. `None` yields no hint at all rather than an
    // empty one.
    w.props.shrink = c.shrink;
    std::vector<SizeHint> got;
    w.size_hints(d.meta, [&](const SizeHint& h) { got.push_back(h); });
    EXPECT_EQ(got, c.hints) << int(c.shrink);
  }
}

// ---- events through the view -------------------------------------------------------------

struct ClipboardTextRawFake final : ClipboardBackend {
  std::expected<std::string, std::string> read_text() override { return text; }
  // Keeps only the last text, but counts the writes, so a test can also prove that nothing was
  // written: `text` alone could not tell an unchanged clipboard from one rewritten with the same
  // string.
  std::expected<void, std::string> write_text(std::string t) override {
    text = std::move(t);
    ++writes;
    return {};
  }
  std::string text;
  int writes = 0;
};

struct ToastsTextRawFake final : CopyToasts {
  // Errors and successes share one log in call order; only successes get the "ok " prefix, and the
  // first argument of an error is dropped. Comparing the whole log therefore also catches a notice
  // too many.
  void show_error_toast(std::string_view, std::string_view m) override {
    log.push_back(std::string(m));
  }
  void show_success_toast(uint32_t key) override { log.push_back("ok " + std::to_string(key)); }
  std::vector<std::string> log;
};

// One label at (10, 10) in a view of 400 × 300 at scale 1, with its events delivered as the
// window's input queue delivers them.
struct TextRawView {
  // The view keeps a pointer to the `surface` member, so the harness must not be copied or moved
  // after construction. The closing `frame()` gives the label its rectangle before a test reads
  // it.
  explicit TextRawView(TextRaw w, float width = 300, float height = 0)
      : view(UiContext::create(), make_widget<ViewRoot>()) {
    view.ctx.lock()->set_view_size(400, 300, 1.0f / 1.1f);
    view.window.surface = &surface;
    auto page = make_widget<TextRawPage>(std::move(w), width, height);
    // Taken while the page box is still at hand; the next line moves that box into the layer. The
    // pointer stays usable because moving the box hands over ownership and leaves the page itself
    // where it is.
    label = &page.as_any_mut().downcast<TextRawPage>()->label;
    view_root_of(view)->push_layer(std::move(page), view.input_focus, view.ctx);
    frame();
  }
  // A page that lays its label out at (10, 10) with the given width.
  class TextRawPage final : public UiWidgetBase<TextRawPage> {
   public:
    TextRawPage(TextRaw w, float width, float height)
        : kids_(std::move(w)), width_(width), height_(height) {}
    UiWidgetChildren& children() override { return kids_; }
    UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) override {
      // The label is measured with the page's whole height even when a fixed height was asked for.
      // Only the rectangle is changed afterwards, so a shorter box reaches the label when it is
      // placed and prepared, not during layout.
      const UnitLayoutRes r = kids_.child.layout({{10, 10}, width_, info.height}, meta);
      child_rect_ = r.rect();
      // A height of 0 means the label keeps its own height. With 30, the box runs from 10 to 40
      // however many lines were laid out, which is how the cut line test leaves room for one line
      // only.
      if (height_ > 0) child_rect_.bottom = child_rect_.top + height_;
      return {info.pos, {info.width, info.height}};
    }
    // The child goes to the rectangle that layout stored and not to one derived from `rect`, so
    // layout must have run before placing, and the page is expected to sit at the origin.
    UiWidgetRect place_impl(const Rect& rect, UiContextData& ctx) override {
      (void)kids_.child.place(child_rect_, ctx);
      return UiWidgetRect::both(rect);
    }
    void prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) override {
      // The page registers its own rectangle before its child prepares, and `hit_node` can then
      // look nodes up by position for the gestures.
      register_node_rect(rect, ctx);
      kids_.child.prepare_render(UiWidgetRect::both(child_rect_), ctx);
    }
    void render_impl(UiContextData& ctx) override { kids_.child.render(ctx); }
    void debug_fmt(std::string& out) const { out += "TextRawPage"; }
    WidgetNode node;
    TypedChild<TextRaw> kids_;
    // Bound to the `kids_` of this very object. A copied or moved page would carry a reference to
    // the old one, so the page has to be built in place inside its box.
    TextRaw& label = kids_.child;

   private:
    float width_;
    float height_;
    Rect child_rect_;
  };

  void frame() {
    // Status first, passes second: a focus change asked for by the last event is settled before
    // the passes run on it. Every delivery helper below ends with a frame, so tests read settled
    // state.
    StatusManager::update(0, true, view.root, view.ctx);
    view.run_frame_passes(false);
  }
  // Gestures do not carry modifiers, so these are put into the shared keyboard state for the
  // delivery and cleared after it. The node is found by position, as for real input; 255 is
  // returned when no gesture node lies under the point, and otherwise the delivery's code.
  uint8_t gesture(GestureEvent g, uint32_t mods = 0) {
    view.ctx.lock()->keyboard.modifiers.state = mods;
    UiNodePtr n = hit_node(view, g.x, g.y, nullptr, WidgetEventFlags::GESTURE);
    if (!n) return 255;
    const NodeDelivery d =
        deliver_to_node_path(view, *n, box_event_item(UiEvent::gesture(g), n, 1));
    view.ctx.lock()->keyboard.modifiers.state = 0;
    frame();
    return d.code;
  }
  // `count` starts at zero: 0 is a single click, 1 a double click and so on.
  uint8_t click(float x, float y, uint16_t count, uint32_t mods = 0) {
    GestureEvent g = GestureEvent::at(GestureEvent::Click, GestureEvent::kMouse, x, y);
    g.count = count;
    return gesture(g, mods);
  }
  // Delivered straight to the label's node without asking who has the focus, which lets a test
  // send Escape to an unfocused label. Here the modifiers travel inside the event, unlike those of
  // a gesture.
  uint8_t key(uint8_t code, uint32_t mods) {
    ui_ev::Key k;
    k.physical_key = {true, code, 0};
    k.modifiers = mods;
    const NodeDelivery d = deliver_to_node_path(
        view, *label->node.ptr, box_event_item(UiEvent::key(k), label->node.ptr, 1));
    frame();
    return d.code;
  }
  std::string selected() const { return label->selected_text(); }
  bool focused() const { return (label->node.ptr->own_status() & UiNodeStatus::FOCUSED) != 0; }

  // Declared before `view`, which holds a pointer to it. Members are destroyed in reverse order,
  // so the surface is still there while the view is torn down.
  gpu::OffscreenSurface surface;
  UiView view;
  TextRaw* label = nullptr;
};

class TextRawEvents : public test_support::AppLoopTest {};

TEST_F(TextRawEvents, GestureAndKeyTables) {
  auto clip = std::make_unique<ClipboardTextRawFake>();
  // The clipboard takes over the fake, and this plain pointer is only for looking into it. It may
  // be used until the clipboard is closed at the end of the test.
  ClipboardTextRawFake* board = clip.get();
  Clipboard::install(std::move(clip));
  ToastsTextRawFake toasts;
  // The lambda refers to the local `toasts`, so it must be unregistered before the test returns,
  // or later copies would use a destroyed object.
  set_copy_toasts_for([&](UiNode&) -> CopyToasts* { return &toasts; });

  TextRawView v(text_raw_label("alpha beta gamma"));
  TextRaw& w = *v.label;
  // The label's top is at 10, so this is the middle of its line: a bottom of 26.5 gives 10 + 13.25
  // - 5 = 18.25, which is 10 plus half of 16.5.
  const float y = 10 + w.st.rect.bottom / 2 - 5;  // inside the line
  // Byte 8 lies in the middle of "beta", which covers bytes 6 to 10, so a caret placed there
  // differs from either end of the word.
  const float beta_x = 10 + TextRaw::caret_pos(w.st.text, 8, 1).x;
  // Click ×1..4 at the same place: caret, word, word, caret (tap index modulo 3).
  struct Step {
    uint16_t count;
    std::string selected;
  } steps[] = {{0, ""}, {1, "beta"}, {2, "beta"}, {3, ""}};
  // The order matters beyond the loop: the last click leaves an empty selection with its anchor at
  // byte 8, and the Shift+click below extends from that anchor.
  for (const Step& s : steps) {
    EXPECT_EQ(v.click(beta_x, y, s.count), UiEventResult::STOP) << s.count;
    EXPECT_EQ(v.selected(), s.selected) << "click " << s.count + 1;
  }
  // Shift+click extends from the anchor; Ctrl+click is no command and is handed back.
  const float end_x = 10 + TextRaw::caret_pos(w.st.text, 16, 1).x;
  // Half a pixel left of the last caret still rounds to byte 16, so the selection runs from 8 to
  // 16, "ta gamma". Had the anchor been the start of the last word selected, it would have begun
  // with "beta".
  EXPECT_EQ(v.click(end_x - 0.5f, y, 0, modifier_bits::kShift), UiEventResult::STOP);
  EXPECT_EQ(v.selected(), "ta gamma");
  EXPECT_EQ(v.click(beta_x, y, 0, modifier_bits::kControl), UiEventResult::NOT_CONSUMED);
  EXPECT_EQ(v.selected(), "ta gamma");
  // The selecting marker is provided only while a selection exists.
  auto marker_provided = [&] {
    UiContextMeta& meta = v.view.ctx.data_unlocked().meta;
    const size_t n = meta.provider_len();
    w.provide_to_descendants(meta, UiProvidePhase::UPDATE);
    const bool on = meta.nearest<IsAnyWgSelecting>() != nullptr;
    meta.truncate_providers(n);
    return on;
  };
  EXPECT_TRUE(marker_provided());
  // A click focused the label, so the keys reach it: Escape clears and gives the focus up.
  v.frame();
  EXPECT_TRUE(v.focused());
  EXPECT_EQ(v.key(key_codes::kEscape, 0), UiEventResult::STOP);
  v.frame();
  EXPECT_EQ(v.selected(), "");
  EXPECT_FALSE(marker_provided());
  EXPECT_FALSE(v.focused());
  // Escape without focus still clears.
  w.select(std::pair{0u, 5u});
  EXPECT_EQ(v.key(key_codes::kEscape, 0), UiEventResult::STOP);
  EXPECT_EQ(v.selected(), "");
  EXPECT_FALSE(v.focused());
  // Ctrl+A then Ctrl+C: the whole text on the clipboard and the success notice.
  EXPECT_EQ(v.key(key_codes::kKeyA, modifier_bits::kControl), UiEventResult::STOP);
  EXPECT_EQ(v.selected(), "alpha beta gamma");
  // Two codes after A is C, as the letter codes follow one another.
  EXPECT_EQ(v.key(key_codes::kKeyA + 2, modifier_bits::kControl), UiEventResult::STOP);
  EXPECT_EQ(board->text, "alpha beta gamma");
  EXPECT_EQ(toasts.log, (std::vector<std::string>{"ok 47"}));
  // Wheel events go on to an enclosing scroll box; focus loss clears.
  UiWidgetAncestors none;
  auto mouse_tap = GestureEvent::at(GestureEvent::Tap, GestureEvent::kMouse, beta_x, y);
  // Calls the widget directly, with no target and no ancestors, to see the whole result. The
  // delivery helper returns only the code and would hide the replacement item checked for the
  // wheel event.
  auto r =
      w.handle_event(box_event_item(UiEvent::gesture(mouse_tap), nullptr, 1), none, v.view.ctx);
  EXPECT_EQ(r.code, UiEventResult::NOT_CONSUMED) << "a mouse tap is no command";
  EXPECT_EQ(v.selected(), "alpha beta gamma");
  r = w.handle_event(box_event_item({UiEventKind::SCROLL, ui_ev::Scroll{0, 1}}, nullptr, 1), none,
                     v.view.ctx);
  // The event is handed back as an item of the same kind and not swallowed, so that an enclosing
  // box can still scroll. The selection is left alone by this; only the focus loss below clears
  // it.
  EXPECT_EQ(r.code, UiEventResult::REPLACED);
  ASSERT_TRUE(r.item);
  EXPECT_EQ(r.item->ev.kind, UiEventKind::SCROLL);
  r = w.handle_event(box_event_item(UiEvent::focus(false), nullptr, 1), none, v.view.ctx);
  EXPECT_EQ(r.code, UiEventResult::NOT_CONSUMED);
  EXPECT_EQ(v.selected(), "");
  // Touch: tap sets the caret, double tap and long press select the word.
  GestureEvent dt = GestureEvent::at(GestureEvent::DoubleTap, GestureEvent::kTouch, beta_x, y);
  EXPECT_EQ(v.gesture(dt), UiEventResult::STOP);
  EXPECT_EQ(v.selected(), "beta");
  EXPECT_EQ(v.gesture(GestureEvent::at(GestureEvent::Tap, GestureEvent::kTouch, beta_x, y)),
            UiEventResult::STOP);
  EXPECT_EQ(v.selected(), "");
  EXPECT_EQ(v.gesture(GestureEvent::at(GestureEvent::LongPress, GestureEvent::kTouch, beta_x, y)),
            UiEventResult::STOP);
  EXPECT_EQ(v.selected(), "beta");
  // The long press showed the overlay, which takes the next tap and hides.
  EXPECT_TRUE(w.st.show_selector);
  // The point (390, 290) lies outside the label, whose box ends at 310 on the right. Getting STOP
  // there shows that the overlay takes gestures beyond the text it belongs to.
  EXPECT_EQ(v.gesture(GestureEvent::at(GestureEvent::Tap, GestureEvent::kTouch, 390, 290)),
            UiEventResult::STOP);
  EXPECT_FALSE(w.st.show_selector);
  // A drag selects from its first sample to its last.
  GestureEvent ds = GestureEvent::at(GestureEvent::DragStart, GestureEvent::kMouse, beta_x, y);
  // The event itself is already at byte 8, while its first sample is half a pixel into the text.
  // Anchoring on the event would leave nothing selected after the move; anchoring on the first
  // sample gives bytes 0 to 8, "alpha be".
  ds.samples = {{10 + 0.5f, y, 1}, {beta_x, y, 2}};
  EXPECT_EQ(v.gesture(ds), 4) << "consumed, and the drag is captured";
  GestureEvent dm = GestureEvent::at(GestureEvent::DragMove, GestureEvent::kMouse, beta_x, y);
  dm.samples = {{beta_x, y, 3}};
  v.gesture(dm);
  EXPECT_EQ(v.selected(), "alpha be");

  // Not selectable: the gestures are not its own.
  TextRawView plain(text_raw_label("plain text", false));
  EXPECT_NE(hit_node(plain.view, 20, y, nullptr, WidgetEventFlags::GESTURE), plain.label->node.ptr);
  // The edit is applied directly, past the gesture path, so there is a selection to act on. The
  // click must be refused because the text is not selectable, not because it has nothing to do.
  plain.label->apply_edit(TextEditEv::of(EditCmd::SelectAll));
  UiWidgetAncestors none2;
  auto pr = plain.label->handle_event(
      box_event_item(UiEvent::gesture(GestureEvent::at(GestureEvent::Click, 0, 20, y)), nullptr, 1),
      none2, plain.view.ctx);
  EXPECT_EQ(pr.code, UiEventResult::NOT_CONSUMED);
  set_copy_toasts_for(nullptr);
  Clipboard::close();
}

TEST_F(TextRawEvents, CutLineKeepsItsEnd) {
  // Room for one line of the wrapped text: it is cut with the symbol.
  TextRawView v(
      text_raw_label("Hello wonderful world of text and more of it", true, TextOverflow::Ellipsis),
      90, 30);
  TextRaw& w = *v.label;
  ASSERT_TRUE(w.st.text.applies());
  // The byte at which the shown text ends. It must be above 0, or the cases below could not tell a
  // hit clamped to the shown end from one clamped to the start.
  const uint32_t kept = w.st.text.info.kept_end;
  ASSERT_GT(kept, 0u);
  const float top = w.st.rect.top;
  const float mid = top + (w.st.text.info.line_top + w.st.text.info.line_bottom) / 2;
  // The middle of the symbol: its left edge is given relative to the label, so the label's left is
  // added along with half the symbol's width.
  const float sym_x = w.st.rect.left + w.st.text.trunc.ellipsis_x + w.st.text.width / 2;
  struct Case {
    std::string what;
    Offset at;
    // Hits to the right, below or on the symbol give `kept` and not the length of the text, so
    // pointing at a cut line never reaches bytes that are not shown.
    uint32_t want;
  } cases[] = {{"on the symbol", {sym_x, mid}, kept},
               {"below the line", {20, top + w.st.text.info.line_bottom + 30}, kept},
               {"far right", {5000, mid}, kept},
               {"far left", {-5000, mid}, 0},
               {"far above", {-5000, -5000}, 0}};
  for (const Case& c : cases) EXPECT_EQ(w.hit_test(c.at), c.want) << c.what;
  // A word selection on the cut line stays inside what it shows; the caret of a hidden
  // byte sits at the shown end.
  w.select(std::pair{0u, static_cast<uint32_t>(w.text().size())});
  ASSERT_FALSE(w.st.sel.selections.empty());
  // The whole text is selected, yet the highlight has to stop where the symbol begins; 0.01 allows
  // for rounding in the sums.
  EXPECT_LE(w.st.sel.selections.back().right, w.st.text.trunc.ellipsis_x + 0.01f);
  EXPECT_EQ(w.caret_rect(static_cast<uint32_t>(w.text().size())).left, w.caret_rect(kept).left);
}

// ---- the selectable interface on each text kind --------------------------------------------

TEST_F(TextRawEvents, SelectableInterfaceOnEveryKind) {
  std::vector<TextRaw> kinds;
  kinds.push_back(text_raw_label("one two\nthree"));
  // The two coloured kinds carry the same string as the plain one, so all byte positions below
  // hold for each. Their pieces cover "two" (4 to 7), and "one" with "three" (0 to 3 and 8 to 13).
  // Splitting the text into colours must not change hits, carets or selections.
  for (int k = 0; k < 2; ++k) {
    TextRawProps p;
    p.selectable = true;
    if (k == 0) {
      TextWgText1ColorMarker m;
      m.text = UiStr::str("one two\nthree");
      m.pieces = {{4, 7, 0}};
      p.text = std::move(m);
    } else {
      TextWgTextColorsMarker m;
      m.text = UiStr::str("one two\nthree");
      m.colors = {UiColor::primary(), UiColor::error()};
      m.pieces = {{0, 3, 0}, {8, 13, 1}};
      p.text = std::move(m);
    }
    TextRaw w(std::move(p));
    w.st.text.para.shaper = &text_raw_fonts().shaper;
    kinds.push_back(std::move(w));
  }
  for (size_t i = 0; i < kinds.size(); ++i) {
    TextRawView v(std::move(kinds[i]));
    // `s` and `w` are the same object seen through two types, so whatever is changed through the
    // interface can be checked on the widget.
    UiSelectable& s = *v.label->selectable_wg();
    TextRaw& w = *v.label;
    ASSERT_EQ(w.text(), "one two\nthree") << i;
    EXPECT_TRUE(s.is_selectable());
    const CaretPos c4 = TextRaw::caret_pos(w.st.text, 4, 1);
    const float lh = w.st.style.font_size * w.st.style.line_height_ratio;
    // The 0.2 puts the point just right of the caret at byte 4, so that the rounding of positions
    // cannot tip it to byte 3. The two points below lie outside the text and clamp to its ends, 0
    // and 13.
    EXPECT_EQ(s.hit_test({10 + c4.x + 0.2f, 10 + lh / 2}), 4u) << i;
    EXPECT_EQ(s.hit_test({-100, -100}), 0u) << i;
    EXPECT_EQ(s.hit_test({1000, 1000}), 13u) << i;
    // The caret rectangle: the snapped caret of the selection rules at the node's corner.
    const Rect r = s.caret_rect(4);
    // Built from the label's corner at (10, 10), the caret's place in the text and the half
    // leading, which is half of what the line height adds to the font size.
    const Rect want =
        selectable_caret_rect(10 + c4.x, 10 + c4.y, w.st.style.font_size,
                              (w.st.style.line_height_ratio - 1) * 0.5f * w.st.style.font_size, 1);
    EXPECT_EQ(r, want) << i;
    EXPECT_EQ(r.right - r.left, caret_width_for(w.st.style.font_size, 1)) << i;
    // Set, read back and clear.
    s.select(std::pair{4u, 7u});
    EXPECT_EQ(w.selected_text(), "two");
    EXPECT_EQ(s.selection_state().moving, 7u);
    s.select(std::nullopt);
    EXPECT_FALSE(s.selection_state().moving);
    EXPECT_TRUE(s.selection_state().selections.empty());
    // Word and line units at a point.
    const CaretPos c9 = TextRaw::caret_pos(w.st.text, 9, 1);
    s.select_unit_at({10 + c9.x + 0.2f, 10 + c9.y + lh / 2}, SelectUnit::Word);
    EXPECT_EQ(w.selected_text(), "three") << i;
    s.select_unit_at({10 + c4.x + 0.2f, 10 + lh / 2}, SelectUnit::Line);
    // A line unit ends before its line break: bytes 0 to 7, without the "\n" at byte 7.
    EXPECT_EQ(w.selected_text(), "one two") << i;
    // Copy of a range, reversed and stale ends clamped to the text.
    std::vector<std::string> out;
    // `copy` appends to `out`, so both results are compared together. The ends 7 and 4 are put in
    // order to give "two", and 4000 is clamped to 13 to give "three".
    s.copy(7, 4, out);
    s.copy(8, 4000, out);
    EXPECT_EQ(out, (std::vector<std::string>{"two", "three"}));
    s.select(std::pair{2u, 9000u});
    EXPECT_EQ(w.selected_text(), "e two\nthree");
  }
}

TEST(TextRawSelection, CopyEndsOnCharacterBoundaries) {
  UiContext ctx = UiContext::create();
  TextRaw w = text_raw_label("\u00e9t\u00e9 \u6f22\u5b57");  // été 漢字
  w.update(ctx.data_unlocked());
  w.st.sel.select_start = 1;  // inside é
  w.st.sel.moving = 11;       // inside 漢 (bytes 8..11)
  // Both ends move down to the start of the character they fall in. The start goes from 1 to 0;
  // the characters after the space occupy bytes 6 to 9 and 9 to 12, so 11 goes to 9 and the last
  // one is left out.
  EXPECT_EQ(w.selected_text(), "\u00e9t\u00e9 \u6f22");
  ToastsTextRawFake toasts;
  // Without a moving end there is no selection, even though `select_start` still holds 1. Copying
  // must then return false and show no notice, neither a success nor an error.
  w.st.sel.moving.reset();
  EXPECT_FALSE(w.copy_selection(toasts)) << "nothing selected";
  EXPECT_TRUE(toasts.log.empty());
}

// Texts that are hard to lay out: every hit, caret and selection stays inside the text.
TEST(TextRawSelection, HostileTextsStayInside) {
  struct Case {
    std::string name;
    std::string text;
    bool strip;
    uint32_t max_line = ~0u;
  };
  // Whole pieces of 17 bytes are added until the size reaches 1 MiB, so no character is ever
  // split; the text ends up at 1048577 bytes. Each piece mixes both writing directions.
  std::string big;
  big.reserve(1u << 20);
  while (big.size() < (1u << 20)) big += "word \u05e9\u05dc\u05d5\u05dd 12 ";
  const Case cases[] = {
      {"1 MiB in three lines", big, false, 3},
      {"lone combining marks", "\u0301\u0301a\u0308\u0301", false},
      {"line separators", "a\u2028\u2028\u2028b\u2028", false},
      {"line separators stripped", "a\r\u2028\u2028b\u2028", true},
      {"bidi mix", "abc \u05d0\u05d1\u05d2 def \u0627\u0644\u0639 123", false},
  };
  UiContext ctx = UiContext::create();
  UiContextData& d = ctx.data_unlocked();
  for (const Case& c : cases) {
    TextRaw w = text_raw_label(c.text, true, TextOverflow::Ellipsis, c.max_line);
    // Set before the update, which applies the stripping when it takes the text over. The length
    // is therefore read only after it: the stripped case shrinks from 12 bytes to 2.
    w.st.text.para.rp_uncommon_chars = c.strip;
    w.update(d);
    const uint32_t len = static_cast<uint32_t>(w.text().size());
    if (c.strip) {
      EXPECT_EQ(w.text(), "ab") << c.name;
    }
    const UnitLayoutRes l = w.layout({{0, 0}, 200, 60}, d.meta);
    w.prepare_render(UiWidgetRect::both({0, 0, 200, 60}), d);
    EXPECT_LE(l.size.width, 200.0f) << c.name;
    // Far outside on both sides, inside, and with a coordinate that is not a number. Comparisons
    // with NaN are false, so clamping that relies on them can let it through; the caret built from
    // the hit must still be finite.
    for (const Offset at : {Offset{-1e9f, -1e9f}, Offset{1e9f, 1e9f}, Offset{100, 20},
                            Offset{NAN, 5}, Offset{5, 1e9f}}) {
      const uint32_t pos = w.hit_test(at);
      EXPECT_LE(pos, len) << c.name;
      const Rect r = w.caret_rect(pos);
      EXPECT_TRUE(std::isfinite(r.left) && std::isfinite(r.top)) << c.name;
    }
    w.apply_edit(TextEditEv::of(EditCmd::SelectAll));
    const std::string sel = w.selected_text();
    // Selecting all covers every byte, including lines that are cut off, while the rectangles
    // below must stay within the 200 wide box, give or take half a pixel.
    EXPECT_EQ(sel.size(), len) << c.name;
    for (const SelRect& r : w.st.sel.selections) {
      EXPECT_GE(r.left, -0.5f) << c.name;
      EXPECT_LE(r.right, 200.5f) << c.name;
    }
    // The start lies past the end of the text and also after the other end, as when a selection
    // outlives a text that has become shorter. It has to be clamped when it is set.
    w.select(std::pair{len + 50, 3u});  // a stale end past the text
    EXPECT_LE(w.st.sel.select_start, len) << c.name;
  }
}

// ---- toasts ------------------------------------------------------------------------------

struct ToastHooksTextRaw {
  // The hooks are global, so a copy is kept before they are replaced. The new ones capture `this`:
  // the object must stay in place and outlive every toast call. Time is simulated through `now`,
  // so no test has to wait.
  ToastHooksTextRaw() : saved(ui_error_hooks()) {
    ui_error_hooks().post = [this](AppEvent ev) { posted.push_back(std::move(ev)); };
    ui_error_hooks().after = [this](uint64_t ms, std::function<void()> fn) {
      timers.emplace(now + ms, std::move(fn));
    };
  }
  // Puts the old hooks back, since the replaced ones would point into a destroyed object.
  ~ToastHooksTextRaw() { ui_error_hooks() = saved; }
  // Runs every timer due by `t`.
  void advance_to(uint64_t t) {
    // The clock is moved before any timer runs, so a timer started by a callback counts from `t`
    // and not from the moment its parent was due.
    now = t;
    while (!timers.empty() && timers.begin()->first <= now) {
      // The function is moved out and its entry erased before the call. The callback may add
      // timers itself, and an entry still in the map would be run again.
      auto fn = std::move(timers.begin()->second);
      timers.erase(timers.begin());
      fn();
    }
  }
  UiErrorHooks saved;
  std::vector<AppEvent> posted;
  // Sorted by due time, so the first entry is the next one to run; several timers may share a due
  // time, as the last two toasts of the test do.
  std::multimap<uint64_t, std::function<void()>> timers;
  uint64_t now = 0;
};

TEST(TextRawToasts, EachExpiresOnItsOwnTimeAndLateOnesAreDropped) {
  // Declared first, so the hooks are in place before the first toast and are restored only after
  // all objects that could still use them are gone.
  ToastHooksTextRaw hooks;
  UiNodePtr window = UiNode::new_node();
  OverlayHandle a = show_success_toast(*window, UiStr::str("first"));
  hooks.advance_to(1000);
  OverlayHandle b = show_info_toast(*window, UiStr::str("second"));
  // Events are identified by position: two additions first, then the removal of `a` at 3000 and of
  // `b` at 4000, since `b` was shown at 1000. Each toast lasts 3000 ms from its own call.
  ASSERT_EQ(hooks.posted.size(), 2u);
  auto* add_a = std::get_if<app_ev::AddOverlay>(&hooks.posted[0].payload());
  ASSERT_NE(add_a, nullptr);
  EXPECT_EQ(add_a->root, window->root());
  ASSERT_TRUE(add_a->gate);
  // Copied out of the event because later posts can reallocate `posted`, which would leave `add_a`
  // dangling. The shared pointer keeps the gate alive for the check after the expiry.
  const std::shared_ptr<const app_ev::OverlayGate> gate_a = add_a->gate;
  EXPECT_TRUE(gate_a->still_wanted());
  b = {};  // dropping the handle changes nothing
  // One millisecond before the deadline nothing may happen and at the deadline itself the removal
  // must come, so an early or late timer both fail.
  hooks.advance_to(2999);
  EXPECT_EQ(hooks.posted.size(), 2u);
  hooks.advance_to(3000);
  ASSERT_EQ(hooks.posted.size(), 3u);
  auto* rm_a = std::get_if<app_ev::RemoveOverlay>(&hooks.posted[2].payload());
  ASSERT_NE(rm_a, nullptr);
  EXPECT_EQ(rm_a->node, a.node);
  EXPECT_EQ(a.state->value(), OverlayState::kExpired);
  EXPECT_FALSE(gate_a->still_wanted()) << "an expired toast is no longer shown";
  hooks.advance_to(3999);
  EXPECT_EQ(hooks.posted.size(), 3u);
  hooks.advance_to(4000);
  ASSERT_EQ(hooks.posted.size(), 4u);
  EXPECT_NE(std::get_if<app_ev::RemoveOverlay>(&hooks.posted[3].payload()), nullptr);
  // The timeout has already settled the state, so a second result is refused and `wait` still
  // reports the first one.
  EXPECT_FALSE(a.state->resolve(7)) << "resolved once";
  EXPECT_EQ(a.state->wait(), OverlayState::kExpired);

  // The recorder's info toast lasts its seconds; the copy notices of a window go the same way.
  struct Recorder final : ToastRecorderHost {
    using ToastRecorderHost::ToastRecorderHost;
    void rebuild_row() override {}
  };
  Recorder rec(window);
  RecorderHost& host = rec;
  // The duration is passed in seconds here but the timers run in milliseconds; the removal at
  // exactly 7000 checks the conversion too.
  host.show_info_toast(recorder_texts::kAlreadySet, recorder_texts::kToastSeconds);
  NodeCopyToasts copy(window);
  CopyToasts& notices = copy;
  notices.show_success_toast(kContentCopiedText);
  ASSERT_EQ(hooks.posted.size(), 6u);
  EXPECT_NE(hooks.posted[4].get_if<app_ev::AddOverlay>(), nullptr);
  EXPECT_NE(hooks.posted[5].get_if<app_ev::AddOverlay>(), nullptr);
  hooks.advance_to(6999);
  EXPECT_EQ(hooks.posted.size(), 6u);
  hooks.advance_to(7000);
  EXPECT_EQ(hooks.posted.size(), 8u) << "both 3000 ms after their call at 4000";

  // The toast box: the preset colours, padding 4/5/4/5, radius 3, shadow blur 3.
  OverlayItem t =
      build_toast({new_text_boxed(UiStr::str("x")), 3000}, kSuccessToastBg, kSuccessToastFg);
  // Padding, colour and blur are read from the debug text of the finished widget, so a change to
  // that format breaks these checks even if the box looks the same.
  std::string dbg = orblib::to_debug(t.widget);
  EXPECT_NE(dbg.find("BoxInsets { top: 4.0, right: 5.0, bottom: 4.0, left: 5.0 }"),
            std::string::npos)
      << dbg;
  EXPECT_NE(dbg.find("r: 46, g: 125, b: 50, a: 255"), std::string::npos) << dbg;
  EXPECT_NE(dbg.find("blur_radius: 3.0"), std::string::npos) << dbg;
}

// ---- the selection overlay ---------------------------------------------------------------

TEST(TextSelectorGeometry, HandlesKnobBarAndOptions) {
  // The caret rectangle: 2 wide, font tall, below the half leading.
  EXPECT_EQ(selector_caret_rect({10, 20, 200, 60}, 30, 5, 1.5f, 12), (Rect{39, 28, 41, 40}));

  // Each handle stays on the end it marked; equal sums keep the order.
  const Rect lo{9, 10, 11, 22}, hi{99, 10, 101, 22};
  // Handles are matched to ends by the smaller sum of distances. The ends' bottom centres are at x
  // 10 and 100; with handles at 100 and 5, keeping the order costs 90 + 95 = 185 and swapping 0 +
  // 5 = 5, so they swap. Both at 55 cost 90 either way and stay as they are.
  struct SwapCase {
    std::string what;
    Offset r0, r1;
    bool swapped;
  } swaps[] = {{"fresh handles at the origin", {0, 0}, {0, 0}, false},
               {"already in place", {10, 22}, {100, 22}, false},
               {"the end handle dragged before the start", {100, 22}, {5, 22}, true},
               {"crossed exactly half way", {55, 22}, {55, 22}, false}};
  for (const SwapCase& c : swaps) {
    SelectorHandleState h0, h1;
    h0.hited_bottom_center = c.r0;
    h1.hited_bottom_center = c.r1;
    EXPECT_EQ(selector_place_handles(h0, h1, lo, hi), c.swapped) << c.what;
    const SelectorHandleState& at_lo = c.swapped ? h1 : h0;
    EXPECT_EQ(at_lo.hited, lo) << c.what;
    EXPECT_EQ(at_lo.hited_bottom_center, (Offset{10, 22})) << c.what;
    EXPECT_EQ((c.swapped ? h0 : h1).hited, hi) << c.what;
  }

  // The knob hangs 24 below the caret with 36 of room inside the inset area, else 24 above.
  const Rect caret{49, 100, 51, 116};
  // The knob is 24 square and its centre lies 24 from the caret: 116 + 24 = 140, so it spans 128
  // to 152. A visible bottom of 158 less the inset of 6 is exactly 152 and fits; with 157.9 it
  // misses by 0.1 and goes above, centred on 100 - 24 = 76.
  struct KnobCase {
    float vis_bottom;
    Rect knob;
  } knobs[] = {{116 + 36 + 6, {38, 128, 62, 152}},
               {116 + 36 + 5.9f, {38, 64, 62, 88}},
               {300, {38, 128, 62, 152}}};
  for (const KnobCase& c : knobs) {
    EXPECT_EQ(selector_knob_rect(caret, {0, 0, 400, c.vis_bottom}), c.knob) << c.vis_bottom;
  }

  // The bar: item widths plus gaps, padding 12 and 8.
  const Size sizes[] = {{30, 14}, {40, 16}};
  // The width is 30 + 40 for the items, one gap of 8 and 12 on each side, giving 102; the height
  // is the tallest item, 16, plus 8 above and below. Without items only the padding is left, and
  // no gap is counted.
  EXPECT_EQ(selector_bar_size(sizes), (Size{30 + 8 + 40 + 24, 16 + 16}));
  EXPECT_EQ(selector_bar_size({}), (Size{24, 16}));
  const Rect vis{0, 0, 400, 300};
  // The bar is centred on `u` and then held 6 inside the view. With `u` from 20 to 280, above
  // would start at -10 and below would end at 310, so it is centred on 150. A 500 wide bar cannot
  // meet both side bounds; the right one is applied last, so its left becomes 394 - 500 = -106.
  struct BarCase {
    std::string what;
    Rect u;
    Size size;
    Rect bar;
  } bars[] = {{"room above", {100, 100, 200, 150}, {60, 30}, {120, 70, 180, 100}},
              {"no room above: below", {100, 20, 200, 60}, {60, 30}, {120, 60, 180, 90}},
              {"neither: centred", {100, 20, 200, 280}, {60, 30}, {120, 135, 180, 165}},
              {"left edge: clamped to the inset", {-50, 100, 10, 150}, {60, 30}, {6, 70, 66, 100}},
              {"right edge", {380, 100, 420, 150}, {60, 30}, {334, 70, 394, 100}},
              {"wider than the view: the right bound last",
               {0, 100, 400, 150},
               {500, 30},
               {-106, 70, 394, 100}}};
  for (const BarCase& c : bars) EXPECT_EQ(selector_bar_rect(c.u, vis, c.size), c.bar) << c.what;

  // A tap runs the first item its x is within 8 of, the right edge open.
  const Rect bar{0, 0, 200, 40};
  const Rect items[] = {{12, 12, 52, 28}, {60, 12, 100, 28}};
  // Widened by 8, the items cover 4 to 60 and 52 to 108. Between 52 and 60 both match and the
  // first wins, so 59.9 gives item 0 and 60 gives item 1. At 108 the right edge is already
  // outside, and values that are not finite match nothing.
  struct TapCase {
    float x;
    std::optional<size_t> item;
  } taps[] = {{4, 0},      {3.9f, std::nullopt}, {59.9f, 0},          {60, 1},
              {107.9f, 1}, {108, std::nullopt},  {NAN, std::nullopt}, {INFINITY, std::nullopt}};
  for (const TapCase& c : taps) EXPECT_EQ(selector_option_at(items, bar, c.x), c.item) << c.x;
  // The tap's y is not passed in; the bar's vertical centre stands in for it. An item from 30 to
  // 38 does not contain the centre at 20, so it is not chosen even though the x fits.
  const Rect off_centre[] = {{12, 30, 52, 38}};
  EXPECT_EQ(selector_option_at(off_centre, bar, 20), std::nullopt) << "bar centre outside";
}

class TextSelectorEvents : public test_support::AppLoopTest {};

TEST_F(TextSelectorEvents, LongPressOverlayHidesCopiesAndDragsHandles) {
  auto clip = std::make_unique<ClipboardTextRawFake>();
  ClipboardTextRawFake* board = clip.get();
  Clipboard::install(std::move(clip));
  ToastsTextRawFake toasts;
  set_copy_toasts_for([&](UiNode&) -> CopyToasts* { return &toasts; });

  // A tall box under the line, so that the knobs hang below the carets.
  TextRawView v(text_raw_label("alpha beta gamma"), 300, 200);
  TextRaw& w = *v.label;
  // Worked out from the line height and not from the label's rectangle, because the box here is
  // 200 tall and its middle would lie far below the text.
  const float y = 10 + w.st.style.font_size * w.st.style.line_height_ratio / 2;
  const float beta_x = 10 + TextRaw::caret_pos(w.st.text, 8, 1).x;
  auto touch = [&](uint16_t kind, float x, float yy) {
    return v.gesture(GestureEvent::at(kind, GestureEvent::kTouch, x, yy));
  };
  EXPECT_EQ(w.children().len(), 0u);
  // Long press on a word: the word, the overlay as the only child, handles at both ends.
  EXPECT_EQ(touch(GestureEvent::LongPress, beta_x, y), UiEventResult::STOP);
  EXPECT_EQ(v.selected(), "beta");
  ASSERT_TRUE(w.st.show_selector);
  ASSERT_EQ(w.children().len(), 1u);
  // `sel` and `end` refer into the label's overlay and are used only up to the tap below that
  // hides it.
  SelectorCore& sel = w.selector->core;
  EXPECT_EQ(w.children().get_mut(0).widget_mut().ui_node(), sel.node.ptr);
  EXPECT_EQ(sel.vis_area, w.st.rect);
  const CaretPos c6 = TextRaw::caret_pos(w.st.text, 6, 1);
  const CaretPos c10 = TextRaw::caret_pos(w.st.text, 10, 1);
  EXPECT_FLOAT_EQ(sel.handles[0].st.hited_bottom_center.x, 10 + c6.x);
  EXPECT_FLOAT_EQ(sel.handles[1].st.hited_bottom_center.x, 10 + c10.x);
  EXPECT_FALSE(sel.options.bar_rect.width() == 0) << "the bar is laid out";
  ASSERT_EQ(sel.options.item_rects.size(), 1u);

  // A tap within 8 px right of "Copy" runs it; at 8 px it is only the bar's.
  const Rect item = sel.options.item_rects[0];
  const float bar_y = (sel.options.bar_rect.top + sel.options.bar_rect.bottom) / 2;
  // Just past the last item's reach the tap is still consumed, since it lies on the bar, but the
  // write count shows that nothing was copied.
  EXPECT_EQ(touch(GestureEvent::Tap, item.right + 8, bar_y), UiEventResult::STOP);
  EXPECT_EQ(board->writes, 0);
  EXPECT_EQ(touch(GestureEvent::Tap, item.right + 7, bar_y), UiEventResult::STOP);
  EXPECT_EQ(board->text, "beta");
  EXPECT_EQ(toasts.log, (std::vector<std::string>{"ok 47"}));
  EXPECT_TRUE(w.st.show_selector) << "copying keeps the overlay";

  // Dragging the end handle before the start selects in reading order; the handles swap.
  SelectorHandle& end = sel.handles[1];
  const Offset grab = end.st.knob.center();
  const float to_x = 10 + TextRaw::caret_pos(w.st.text, 0, 1).x + 1;
  // A drag start without samples has no point to measure from. It is consumed without beginning a
  // drag, so later moves have no stale origin to work with.
  GestureEvent empty_start = GestureEvent::at(GestureEvent::DragStart, 2, grab.x, grab.y);
  EXPECT_EQ(v.gesture(empty_start), UiEventResult::STOP) << "no samples: ignored";
  EXPECT_FALSE(end.st.drag_start);
  GestureEvent ds = empty_start;
  ds.samples = {{grab.x, grab.y, 1}};
  EXPECT_EQ(v.gesture(ds), 4);
  ASSERT_TRUE(end.st.drag_start);
  EXPECT_TRUE(sel.dragging());
  GestureEvent dm = GestureEvent::at(GestureEvent::DragMove, 2, to_x, grab.y);
  // The finger holds the knob and not the caret, so the handle moves by the distance dragged.
  // Adding the grab point and subtracting the old caret keeps that offset, and the caret's target
  // is `to_x`, one pixel right of byte 0.
  dm.samples = {{to_x - (10 + c10.x) + grab.x, grab.y, 2}};
  // The move is delivered to the captured handle, as the window does during a drag.
  auto deliver = [&](SelectorHandle& h, GestureEvent g) {
    deliver_to_node_path(v.view, *h.node.ptr, box_event_item(UiEvent::gesture(g), h.node.ptr, 1));
    v.frame();
  };
  deliver(end, dm);
  // The untouched end stays at byte 6 and the dragged one goes to 0, so the stored selection is
  // turned round to run from 0 to 6.
  EXPECT_EQ(v.selected(), "alpha ");
  EXPECT_EQ(w.st.sel.select_start, 0u);
  EXPECT_EQ(w.st.sel.moving, 6u);
  // Index 1 is still the handle under the finger although it now marks the start. Had the two kept
  // their roles instead, the captured handle would have jumped to the other end in the middle of
  // the drag.
  EXPECT_FLOAT_EQ(sel.handles[1].st.hited_bottom_center.x,
                  10 + TextRaw::caret_pos(w.st.text, 0, 1).x)
      << "the dragged handle took the start";
  EXPECT_FLOAT_EQ(sel.handles[0].st.hited_bottom_center.x, 10 + c6.x);
  GestureEvent de = GestureEvent::at(GestureEvent::DragEnd, 2, NAN, NAN);
  deliver(sel.handles[1], de);
  EXPECT_FALSE(sel.dragging());
  EXPECT_EQ(v.selected(), "alpha ") << "a non-finite end point moves nothing";

  // A tap elsewhere reaches the overlay: hidden, selection cleared; the next tap is the text's.
  EXPECT_EQ(touch(GestureEvent::Tap, 390, 290), UiEventResult::STOP);
  EXPECT_FALSE(w.st.show_selector);
  EXPECT_EQ(w.children().len(), 0u);
  EXPECT_EQ(v.selected(), "");
  EXPECT_EQ(touch(GestureEvent::DoubleTap, beta_x, y), UiEventResult::STOP);
  EXPECT_EQ(v.selected(), "beta");
  EXPECT_FALSE(w.st.show_selector) << "a double tap selects without the overlay";

  // Long press on an empty line: no word there, and the overlay all the same.
  TextRawView blank(text_raw_label("ab\n\ncd"));
  TextRaw& l = *blank.label;
  const float lh = l.st.style.font_size * l.st.style.line_height_ratio;
  // One and a half line heights below the top is the middle of the second line, which is the empty
  // one.
  EXPECT_EQ(blank.gesture(GestureEvent::at(GestureEvent::LongPress, 2, 12, 10 + lh * 1.5f)),
            UiEventResult::STOP);
  EXPECT_TRUE(l.st.show_selector);
  ASSERT_TRUE(l.st.sel.moving);
  // The selection may hold a line break or be empty; an empty string passes as well, since nothing
  // other than "\n" is found in it.
  EXPECT_EQ(l.selected_text().find_first_not_of('\n'), std::string::npos) << "no letters";
  for (int i = 0; i < 2; ++i) {
    // The stored ends may be in either order, so the smaller is matched with the first handle and
    // the larger with the second, even when both are equal.
    const uint32_t at = i == 0 ? std::min(l.st.sel.select_start, *l.st.sel.moving)
                               : std::max(l.st.sel.select_start, *l.st.sel.moving);
    const CaretPos c = TextRaw::caret_pos(l.st.text, at, 1);
    EXPECT_EQ(l.selector->core.handles[i].st.hited,
              selector_caret_rect(l.st.rect, c.x, c.y, l.st.style.line_height_ratio,
                                  l.st.style.font_size))
        << i;
  }
  // The text changing under the overlay keeps the ends inside it.
  l.props.text = UiStr::str("");
  // Replacing the text directly in the props goes unnoticed by itself: clearing the flag makes the
  // next update take the text over, and marking the node brings it into the next frame. The old
  // ends lie past the now empty text and must both come back to 0.
  l.st.text_inited = false;
  l.node.ptr->mark(false);
  blank.frame();
  EXPECT_EQ(l.st.sel.select_start, 0u);
  EXPECT_EQ(l.st.sel.moving, 0u);
  // The registered lambda refers to the local `toasts`, so it is removed before the test returns.
  set_copy_toasts_for(nullptr);
  Clipboard::close();
}

}  // namespace
}  // namespace orbgui
