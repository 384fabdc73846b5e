// The selection hooks and theme-bound text styles of the text widgets.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "orbgui/gpu/readback.h"
#include "orbgui/test_support/app_test_support.h"
#include "orbgui/test_support/font_fixture.h"
#include "orbgui/test_support/gpu_fixture.h"
#include "orbgui/text/edit/test_support/fake_ed_owner.h"
#include "orbgui/ui/glyph/glyph_cache.h"
#include "orbgui/ui/ui_context/render_ops.h"
#include "orbgui/ui/ui_context/ui_context_meta.h"
#include "orbgui/ui/ui_context/ui_view.h"
#include "orbgui/ui/ui_text/text_area_hooks.h"
#include "orbgui/ui/ui_text/text_hooks.h"
#include "orbgui/ui/ui_text/text_paint.h"
#include "orbgui/ui/ui_text/text_styles.h"
#include "orbgui/ui/ui_text/ui_selectable.h"
#include "orbgui/ui/ui_widget/ui_widget_base.h"
#include "orblib/common/debug_text.h"
#include "orblib/utils/image/still_image.h"

namespace orbgui {
namespace {

std::string ui_text_unit(std::string_view text, size_t pos, SelectUnit u) {
  const auto span = select_unit_in_text(text, static_cast<uint32_t>(pos), u);
  if (!span) return "<none>";
  return std::string(text.substr(span->first, span->second - span->first));
}

TEST(UiSelectable, WordAndLineUnits) {
  struct Case {
    std::string text;
    size_t pos;
    SelectUnit unit;
    std::string want;
  };
  const std::string kanji = "\u6f22\u5b57\u304b\u306a";  // 漢字かな, 3 bytes each
  const Case cases[] = {
      {"hello world", 6, SelectUnit::Word, "world"},
      {"hello world", 5, SelectUnit::Word, "hello"},   // the space: the Latin word before it
      {"hello world", 11, SelectUnit::Word, "world"},  // past the end: the word before
      {"abc123", 3, SelectUnit::Word, "123"},
      {"abc123", 2, SelectUnit::Word, "abc"},
      {"12+34 x", 1, SelectUnit::Word, "12+34"},
      {"a  b", 2, SelectUnit::Word, "<none>"},
      {"", 0, SelectUnit::Word, "<none>"},
      {kanji, 0, SelectUnit::Word, "\u6f22\u5b57"},
      {kanji, 6, SelectUnit::Word, "\u304b\u306a"},
      {kanji, 7, SelectUnit::Word, "\u304b\u306a"},  // inside a character: its start
      {"cafe\u0301 bar", 2, SelectUnit::Word, "cafe\u0301"},
      {"a\nbc\nd", 3, SelectUnit::Line, "bc"},
      {"a\nbc\nd", 0, SelectUnit::Line, "a"},
      {"a\n\nd", 2, SelectUnit::Line, "<none>"},
      {"a\u2028b\u2029c", 4, SelectUnit::Line, "b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ui_text_unit(c.text, c.pos, c.unit), c.want)
        << orblib::to_debug(c.text) << " at " << c.pos;
  }
}

TEST(UiSelectable, UnitsOverAContentTree) {
  // "ab" [item] ("cd ef" [hidden] "gh"): positions ab=0..2, item=2, cd ef=3..8, gh=8..10.
  std::vector<SelContentPiece> inner;
  inner.push_back(SelContentPiece::run("cd ef"));
  // A hidden item has no factory function, so it is built as an aggregate. It takes up no
  // position, which puts "gh" directly at 8.
  inner.push_back({SelContentPiece::Kind::HiddenItem, {}, {}});
  inner.push_back(SelContentPiece::run("gh"));
  std::vector<SelContentPiece> content;
  content.push_back(SelContentPiece::run("ab"));
  content.push_back(SelContentPiece::item());
  content.push_back(SelContentPiece::group(std::move(inner)));
  using Span = std::optional<std::pair<uint32_t, uint32_t>>;
  EXPECT_EQ(select_unit_in(content, 1, SelectUnit::Word), (Span{{0, 2}}));
  // The run "cd ef" starts at 3, so index 7 is its byte 4, the "f". The word is 3..5 within the
  // run and 6..8 in the whole content.
  EXPECT_EQ(select_unit_in(content, 7, SelectUnit::Word), (Span{{6, 8}}));
  // Index 9 is byte 1 of "gh", whose word 0..2 is shifted by 8.
  EXPECT_EQ(select_unit_in(content, 9, SelectUnit::Word), (Span{{8, 10}}));
  // The line ends with its run at 8, although "gh" follows with no line break between them.
  EXPECT_EQ(select_unit_in(content, 4, SelectUnit::Line), (Span{{3, 8}}));
  // The last run ends at 10, so nothing reaches 11. An end position itself would still count.
  EXPECT_EQ(select_unit_in(content, 11, SelectUnit::Word), std::nullopt);
  EXPECT_EQ(select_unit_in({}, 0, SelectUnit::Word), std::nullopt);
  // Deep nesting walks with its own stack.
  SelContentPiece deep = SelContentPiece::run("xyz");
  // Each round moves the tree built so far into a new group, which leaves the run 2000 groups deep
  // without copying it.
  for (int i = 0; i < 2000; ++i) {
    SelContentPiece g{SelContentPiece::Kind::Group, {}, {}};
    g.children.push_back(std::move(deep));
    deep = std::move(g);
  }
  std::vector<SelContentPiece> one;
  one.push_back(std::move(deep));
  // Groups add no positions, so the run still starts at 0 however deep it lies.
  EXPECT_EQ(select_unit_in(one, 1, SelectUnit::Word), (Span{{0, 3}}));
}

TEST(UiSelectable, CaretWidthAndRectangle) {
  struct Case {
    float size;
    float scale;
    float width;
  };
  const Case cases[] = {
      {12, 2, 0.75f}, {12, 1, 1.0f}, {7, 1, 0.5f}, {8, 1, 0.5f}, {16, 1, 1.0f}, {4, 2, 0.25f},
  };
  for (const Case& c : cases) {
    // The wanted widths are exact binary fractions, so plain equality is right for these floats.
    EXPECT_EQ(caret_width_for(c.size, c.scale), c.width) << c.size << " " << c.scale;
  }
  // Centred on x and snapped: at scale 2, x 10.3 − 0.375 → 19.85 px → 20 → 10.0 logical.
  const Rect r = selectable_caret_rect(10.3f, 1.0f, 12, 0.75f, 2);
  EXPECT_EQ(r.left, 10.0f);
  EXPECT_EQ(r.top, 2.0f);  // 1.75 × 2 = 3.5 rounds away from zero to 4
  // The width is kept as computed: 0.75 logical is 1.5 physical pixels at scale 2, so the right
  // edge lies between pixels.
  EXPECT_EQ(r.right - r.left, 0.75f);
  EXPECT_EQ(r.bottom - r.top, 12.0f);
  // At size 12 and scale 1 the caret is 1 wide, so left is round(−0.5 − 0.5) = −1. The top rounds
  // −0.25 to negative zero, which compares equal to zero.
  const Rect neg = selectable_caret_rect(-0.5f, -0.25f, 12, 0, 1);
  EXPECT_EQ(neg.left, -1.0f);  // −1.0 exactly
  EXPECT_EQ(neg.top, -0.0f);
}

TEST(ThemeTextStyles, ValuesComeFromTheNearestTheme) {
  UiContextMeta meta;
  // A scale other than 1 makes it visible which values are physical. Below, font_size_px doubles
  // 11 to 22, while the line height stays logical at 11 × 1.5 = 16.5.
  meta.view_scale.scale = 2;
  TextStyleUiColor primary{UiColor::primary()};
  EXPECT_EQ(primary.resolve_color(meta), Color::rgba(25, 118, 210, 255));
  EXPECT_TRUE(text_style_sets(primary, meta, TextProp::Color));
  EXPECT_FALSE(text_style_sets(primary, meta, TextProp::Align));
  EXPECT_EQ(primary.resolve_font_size(meta), 11.0f);
  EXPECT_EQ(primary.resolve_line_height_ratio(meta), 1.5f);
  EXPECT_EQ(primary.font_size_px(meta), 22.0f);
  EXPECT_EQ(primary.line_height(meta), 16.5f);
  // Half of what the line height leaves over the size: (16.5 − 11) / 2 = 2.75.
  EXPECT_EQ(primary.half_leading(meta), 2.75f);

  const TextStyleA unset{TextStyleA::kUnset};
  EXPECT_FALSE(text_style_sets(unset, meta, TextProp::Align));
  EXPECT_EQ(unset.resolve_align(meta), TextAlign::Start);
  EXPECT_EQ(align_or_theme(0xFF, meta), TextAlign::Start);
  EXPECT_EQ(align_or_theme(2, meta), TextAlign::Center);
  // 77 names no alignment and is not kUnset either, yet it ends at the theme's value in the same
  // way.
  EXPECT_EQ(align_or_theme(77, meta), TextAlign::Start);

  // Each half supplies one property: the first the colour, the second the alignment, where code 1
  // is End.
  const TextStylePair pair{TextStyleUiColor{UiColor::error()}, TextStyleA{1}};
  EXPECT_TRUE(text_style_sets(pair, meta, TextProp::Align));
  EXPECT_EQ(pair.resolve_align(meta), TextAlign::End);
  EXPECT_EQ(pair.resolve_color(meta), meta.theme().error_color);

  const TextStyleW bold{static_cast<uint8_t>(FontWeight::Bold)};
  EXPECT_EQ(bold.font_properties(meta).weight, FontWeight::Bold);
  // A default-made style holds kUnset, so the weight has to come from the theme.
  EXPECT_EQ(TextStyleW{}.font_properties(meta).weight, meta.theme().text.font_weight);

  // The dark theme resolves the same style to its own primary colour; a boxed style follows.
  UiTheme dark = UiTheme::for_mode(true);
  // A size other than the 11 seen above shows that the box reads the newly provided theme: 14 × 2
  // = 28 physical pixels.
  dark.text.font_size = 14;
  meta.provide_theme(dark);
  BoxedTextStyle boxed(std::make_unique<TextStyleUiColor>(UiColor::primary()));
  EXPECT_EQ(boxed.resolve_color(meta), Color::from_u32(UiColor::primary().resolve_with(dark)));
  EXPECT_EQ(boxed.font_size_px(meta), 28.0f);
  const TextStyle snap = widget_style_snapshot(boxed, meta);
  // Starting from the theme's own text style and changing just the colour checks every other
  // property too: none may be altered on its way through the box or the snapshot.
  TextStyle want = dark.text;
  want.color = Color::from_u32(UiColor::primary().resolve_with(dark));
  EXPECT_EQ(snap, want);
}

TEST(TextFieldPaint, TextOrPlaceholderOnTheBaseline) {
  // Declared before the lines because they keep a plain pointer to it, so it must outlive them.
  FakeShaper sh;
  TextLine text;
  text.shaper = &sh;
  TextLine hint;
  hint.shaper = &sh;
  hint.text = "Search";
  text_reshape_after_edit(hint);
  const TextRect content{4, 2, 104, 20};
  auto s = plan_text_field_line(text, &hint, content, 12, 1.5f, 2);
  ASSERT_TRUE(s);
  // The field's text is still empty, so the placeholder's shaped line is the one chosen.
  EXPECT_EQ(s->shaped, &hint.shape_res);
  EXPECT_EQ(s->x, 4);
  // The content is 104 − 4 = 100 logical wide, which is 200 at scale 2, while x and the baseline
  // stay logical.
  EXPECT_EQ(s->width, 200);  // physical
  // The 0.25 is the half leading of a 1.5 line ratio, in ems. In total 1.125 × 12 = 13.5 below the
  // top at 2, so 15.5.
  EXPECT_EQ(s->baseline, 2 + (0.25f + 0.875f) * 12);
  text.text = "abc";
  text_reshape_after_edit(text);
  s = plan_text_field_line(text, &hint, content, 12, 1.5f, 2);
  ASSERT_TRUE(s);
  // As soon as there is text, it is planned and the placeholder is ignored, even though one is
  // still passed.
  EXPECT_EQ(s->shaped, &text.shape_res);
  text.text.clear();
  // With neither text nor a placeholder there is nothing to plan.
  EXPECT_FALSE(plan_text_field_line(text, nullptr, content, 12, 1.5f, 2));
  // The content's left and right are both 4. Without any width the plan is empty even for a line
  // that has text.
  EXPECT_FALSE(plan_text_field_line(hint, nullptr, {4, 2, 4, 20}, 12, 1.5f, 2));
}

// ---- painting on the GPU ---------------------------------------------------------------

class TextPaintScene final : public UiWidgetBase<TextPaintScene> {
 public:
  explicit TextPaintScene(std::function<void(UiContextData&)> draw) : draw(std::move(draw)) {}
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta&) override {
    // Takes all the space it is offered, so the callback can paint anywhere in the frame.
    return {info.pos, {info.width, info.height}};
  }
  void render_impl(UiContextData& ctx) override { draw(ctx); }
  void debug_fmt(std::string& out) const { out += "TextPaintScene"; }
  WidgetNode node;
  std::function<void(UiContextData&)> draw;
};

// One frame of `w` × `h` at scale 1 on the headless device (llvmpipe), read back.
std::vector<uint8_t> text_paint_frame(uint32_t w, uint32_t h,
                                      std::function<void(UiContextData&)> draw) {
  const auto& g = test_support::headless_gpu();
  auto ctx = UiContext::create_with_gpu(
      {g.device, g.queue, gpu::TextureFormat::Rgba8Unorm, w, h, 1.0f / 1.1f, 1});
  EXPECT_TRUE(ctx.has_value());
  // EXPECT_TRUE does not stop the function, and ASSERT_TRUE cannot be used where a value is
  // returned. The empty result makes the caller's size check fail.
  if (!ctx) return {};
  UiView view(std::move(*ctx), make_widget<TextPaintScene>(std::move(draw)));
  gpu::OffscreenSurface surface;
  gpu::SurfaceConfiguration sc;
  sc.format = gpu::TextureFormat::Rgba8Unorm;
  sc.width = w;
  sc.height = h;
  // CopySrc is what allows the texture to be read back after the render.
  sc.usage =
      gpu::TextureUsage::RenderAttachment | gpu::TextureUsage::CopyDst | gpu::TextureUsage::CopySrc;
  surface.configure(g.device, sc);
  view.run_frame_passes(false);
  {
    // The lock lives for this block only, so it is released before the read-back starts.
    auto lock = view.ctx.lock();
    EXPECT_TRUE(UiView::render_to_gpu(*lock, surface));
  }
  return gpu::read_texture_rgba(g.device, *surface.texture());
}

// Compares with the stored picture of the same name. The result is an error text, empty when they
// match.
std::string golden_of_text(const std::string& name, uint32_t w, uint32_t h,
                           const std::vector<uint8_t>& actual) {
  return test_support::compare_golden_png(
      std::string(ORB_SOURCE_ROOT) + "/orbgui/ui/ui_text/testdata/" + name + ".png", name, w, h,
      actual);
}

// A cut label with a selection, painted through the real atlas: the kept text, the symbol
// right after it, the selection band behind the first word, nothing past the symbol.
// The view posts ticks and repaints for its root: they are dropped before the next test.
class TextPaintGl : public test_support::AppLoopTest {};

TEST_F(TextPaintGl, CutLabelWithSelection) {
  test_support::TestFontSystem ts(test_support::shared_font_fixture());
  test_support::FixtureShaper shaper(ts);
  TextEllipsis e;
  e.para.shaper = &shaper;
  e.para.style.px_em = 16;
  e.para.text = "Hello wonderful world of text";
  e.overflow = true;
  LayResSizeCacheWrappable cache;
  const TextRect rect{10, 8, 150, 32};
  // The box is 140 × 24, too narrow for the sentence at size 16, so the layout has to cut it.
  TextEllipsis::layout(e, cache, {rect.right - rect.left, rect.bottom - rect.top}, 1, true);
  // Without a cut there would be no symbol position, and the pixel checks below would prove
  // nothing.
  ASSERT_TRUE(e.applies());
  TextSelectState sel;
  text_raw::select_to(e, sel, 5, 1);
  ASSERT_EQ(sel.selections.size(), 1u);
  // ellipsis_x counts from the label's left edge, so that edge is added to get a position in the
  // frame.
  const float sym_end = rect.left + e.trunc.ellipsis_x + e.width;
  EXPECT_LE(sym_end, rect.right);
  const uint32_t w = 160, h = 40;
  const auto img = text_paint_frame(w, h, [&](UiContextData& ctx) {
    // A white ground first, so that every darker pixel later comes from the band or from ink.
    Renderer::fill_rect(ctx, {0, 0, 160, 40}, 0xFFFFFFFF);
    paint_text_raw(ctx, e, rect, sel.selections, {0xFF000000, 0xFFF0C8A0, nullptr});
  });
  ASSERT_EQ(img.size(), size_t{w} * h * 4);
  // The picture is stored row by row with four bytes for each pixel. Index 1, used for brightness
  // below, is the green channel.
  auto px = [&](uint32_t x, uint32_t y) { return img.data() + (size_t{y} * w + x) * 4; };
  // Past the symbol the rectangle stays white.
  for (uint32_t y = 0; y < h; ++y) {
    // Starts 2 pixels beyond the rounded-up end, so that a soft edge of the symbol is not counted
    // as a stray mark.
    for (auto x = static_cast<uint32_t>(std::ceil(sym_end)) + 2; x < w; ++x) {
      ASSERT_EQ(px(x, y)[1], 255) << x << "," << y;
    }
  }
  // Ink on the kept text and on the symbol, the band's colour at its top row.
  auto dark_in = [&](float x0, float x1) {
    int n = 0;
    for (uint32_t y = 8; y < 32; ++y) {
      for (auto x = static_cast<uint32_t>(x0); x < static_cast<uint32_t>(x1); ++x) {
        // Green below 100 means ink: the selection band has 200 there and the white ground 255, so
        // neither is counted.
        n += px(x, y)[1] < 100;
      }
    }
    return n;
  };
  // Low limits are enough here, since these checks ask whether ink exists. Its exact shape is left
  // to the golden picture.
  EXPECT_GT(dark_in(rect.left, rect.left + e.trunc.ellipsis_x), 20);
  EXPECT_GT(dark_in(rect.left + e.trunc.ellipsis_x, sym_end + 1), 3);
  // This is the pixel at x 11, y 13. An exact colour match needs a spot inside the band with no
  // ink over it.
  const uint8_t* band = px(static_cast<uint32_t>(rect.left + 1), 8 + 4 + 1);
  // The colour was passed as 0xFFF0C8A0. Its lowest byte is red, so the channels come back as A0,
  // C8, F0.
  EXPECT_EQ(band[0], 0xA0);
  EXPECT_EQ(band[1], 0xC8);
  EXPECT_EQ(band[2], 0xF0);
  const std::string err = golden_of_text("text_paint_cut", w, h, img);
  EXPECT_TRUE(err.empty()) << err;
  EXPECT_EQ(test_support::headless_gpu().device->gl_error_count(), 0u);
}

// ---- hooks ----------------------------------------------------------------------------

TEST(TextHooks, SelectionNoticeSequences) {
  using N = SelectionNotice;
  struct Case {
    std::vector<N> in;
    std::vector<N> out;
  };
  const N t1{N::kText, "one"}, t2{N::kText, "two"}, t3{N::kText, "three"};
  const N s4{N::kSeparator, ""}, s5{N::kParagraph, ""};
  const Case cases[] = {
      {{t1, t2, s5, t3}, {t1, t2, s5, t3}},
      {{t1, s5}, {t1}},                  // a trailing separator is never written
      {{t1, s5, s4, t2}, {t1, s5, t2}},  // 4 after a pending 5: dropped
      {{t1, s4, s5, t2}, {t1, s5, t2}},  // 5 after a pending 4: replaces it
      {{s4, t1}, {s4, t1}},
  };
  for (const Case& c : cases) {
    std::vector<N> got;
    // A fresh sink for each case, because a separator left waiting at the end of one sequence
    // would otherwise appear in the next.
    SelectionNoticeSink sink;
    sink.write = [&](N n) { got.push_back(std::move(n)); };
    for (const N& n : c.in) {
      // Set before each call so that the check below proves the call itself clears it.
      sink.flag = 1;
      queue_selection_notice(sink, n);
      EXPECT_EQ(sink.flag, 0);
    }
    EXPECT_EQ(got, c.out);
  }
  // Selected slices move back to character boundaries.
  std::vector<N> got;
  SelectionNoticeSink sink;
  sink.write = [&](N n) { got.push_back(std::move(n)); };
  // The é occupies bytes 1 and 2, so a start of 2 moves back to 1. The end of 100 is cut to the
  // text's length, giving "éb".
  notify_selected_text("a\u00e9b", 2, 100, sink);
  // The ends may come in either order: 3 and 1 select bytes 1 to 3, the é alone.
  notify_selected_text("a\u00e9b", 3, 1, sink);
  EXPECT_EQ(got, (std::vector<N>{{N::kText, "\u00e9b"}, {N::kText, "\u00e9"}}));
}

TEST(TextHooks, PixelVariantsIndex) {
  // The index belongs to no object the test could create, so the test uses a source of its own and
  // has to leave it empty.
  const uint64_t src = 0x5eed0001;
  const PxCacheKey a{false, 10, 20, 1, src}, b{true, 5, 5, 2, src};
  EXPECT_EQ(px_variants_of(src), std::nullopt);
  add_px_variant(a, a);
  add_px_variant(a, a);  // a duplicate is held once
  add_px_variant(b, b);
  EXPECT_EQ(px_variants_of(src), (std::vector<PxCacheKey>{a, b}));
  // One release removes a key that was added twice: the index holds a set of keys and does not
  // count additions.
  release_px_variant(a);
  EXPECT_EQ(px_variants_of(src), (std::vector<PxCacheKey>{b}));
  release_px_variant(b);
  // Releasing a key that is already gone must change nothing.
  release_px_variant(b);
  EXPECT_EQ(px_variants_of(src), std::nullopt);

  // Eight threads adding and releasing keys of shared sources: every source ends empty.
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (uint32_t i = 0; i < 500; ++i) {
        // i % 4 makes all the threads meet on the same four sources, while t keeps each thread's
        // keys distinct. A thread therefore removes just what it added.
        const PxCacheKey k{false, t, i, i, 0x5eed1000 + i % 4};
        add_px_variant(k, k);
        (void)px_variants_of(k.src);
        release_px_variant(k);
      }
    });
  }
  // All the threads must have finished first, or a key still held would look like a leftover.
  for (auto& th : threads) th.join();
  for (uint64_t s = 0; s < 4; ++s) EXPECT_EQ(px_variants_of(0x5eed1000 + s), std::nullopt);
}

TEST(TextHooks, EditorsLinesAndBackdrop) {
  ImePreeditState pre;
  pre.text = "kan";
  pre.cursor_range = std::pair<size_t, size_t>{1, 2};
  pre.cached = "x";
  // Set to true so that the checks after clear() can show that this field survives while the text,
  // range, cache and layout are reset.
  pre.fill = true;
  pre.preedit_layout.emplace();
  pre.clear();
  EXPECT_TRUE(pre.text.empty());
  EXPECT_FALSE(pre.cursor_range || pre.cached || pre.preedit_layout);
  EXPECT_TRUE(pre.fill);

  FakeShaper sh;
  TextLine line;
  line.shaper = &sh;
  line.text = "abc";
  line.textures = {1, 2};
  // 0x3F has the six lowest bits set, and together they leave the textures alone. Bit 0x40 by
  // itself drops them.
  text_line_on_ctx_changes(line, 0x3F);
  EXPECT_EQ(line.textures.size(), 2u);
  text_line_on_ctx_changes(line, 0x40);
  EXPECT_TRUE(line.textures.empty());
  line.textures = {3};
  FontProperties bold;
  bold.weight = FontWeight::Bold;
  text_line_set_font(line, bold, 20);
  EXPECT_EQ(line.px_em, 20);
  EXPECT_EQ(line.font.weight, FontWeight::Bold);
  EXPECT_TRUE(line.textures.empty());
  // Three characters at the fake shaper's 10 each. The width is there without a separate reshape
  // call, so changing the font has shaped the line.
  EXPECT_EQ(line.width(), 30);

  UiContextMeta meta;
  const Color fg = meta.theme().base_color.fg;
  const BackdropQuad q = dialog_backdrop_quad(-40, 30, std::nullopt, std::nullopt, meta);
  // A negative width reaches to the left of the origin, yet the corners stay ordered: the first is
  // the smaller x, −40, and the last is 0.
  EXPECT_EQ(q.pos[0], (Offset{-40, 0}));
  EXPECT_EQ(q.pos[3], (Offset{0, 30}));
  EXPECT_EQ(Color::from_u32(q.color), fg.with_alpha(48));
  // The factor multiplies the default alpha of 48. A factor of 2 gives 96, so it is not capped at
  // 1, while negative factors stop at 0.
  for (auto [t, alpha] : {std::pair{0.5f, 24}, {0.0f, 0}, {2.0f, 96}, {-1.0f, 0}}) {
    const BackdropQuad m = dialog_backdrop_quad(10, 10, std::nullopt, t, meta);
    EXPECT_EQ(Color::from_u32(m.color).a, alpha) << t;
  }
  const BackdropQuad own =
      dialog_backdrop_quad(10, 10, UiColor::val(Color::rgba(1, 2, 3, 200)), 0.5f, meta);
  // A colour passed in keeps its own alpha as the base: 200 × 0.5 = 100.
  EXPECT_EQ(Color::from_u32(own.color), Color::rgba(1, 2, 3, 100));
}

TEST(TextHooks, RgbaUploadByRows) {
  // Zero rows give width 0, so the height never becomes a divisor.
  EXPECT_EQ(rgba_rows_width(0, 64), 0u);
  EXPECT_EQ(rgba_rows_width(2, 7), 0u);
  // 16 bytes are 4 pixels, and over 2 rows that makes 2 for each. With 7 bytes only one whole
  // pixel exists, too few for two rows.
  EXPECT_EQ(rgba_rows_width(2, 16), 2u);
  EXPECT_EQ(rgba_rows_width(3, 40), 3u);  // the bytes past whole rows are left out
  const auto& g = test_support::headless_gpu();
  auto ui = UiContextGpu::create({g.device, g.queue, gpu::TextureFormat::Rgba8Unorm, 8, 8, 1, 1});
  ASSERT_TRUE(ui.has_value());
  // Large enough for the longest case; the others upload a prefix of it.
  const std::vector<uint8_t> px(40, 0x7F);
  struct Case {
    uint32_t height;
    size_t bytes;
    uint32_t w, h;
  };
  // Whenever no full row can be formed, a 1 × 1 texture is still made. 40 bytes over 3 rows give 3
  // × 3, which uses 36 and leaves 4 out.
  for (const Case& c : {Case{0, 16, 1, 1}, Case{2, 4, 1, 1}, Case{2, 16, 2, 2}, Case{3, 40, 3, 3},
                        Case{1, 0, 1, 1}}) {
    const UiBitmapTexture t = upload_rgba_bitmap_rows(**ui, c.height, std::span(px).first(c.bytes));
    ASSERT_TRUE(t.texture);
    EXPECT_EQ(t.texture->width(), c.w) << c.height << " " << c.bytes;
    EXPECT_EQ(t.texture->height(), c.h) << c.height << " " << c.bytes;
  }
  EXPECT_EQ(g.device->gl_error_count(), 0u);
}

// ---- text area editing hooks -----------------------------------------------------------

struct AreaEd {
  FakeShaper sh;
  test::FakeEdOwner owner;
  test::FakeClipboard clip;
  // The editor is built from the owner and the clipboard, so it is declared after them: members
  // are destroyed in reverse order and the editor goes first.
  EdState<TextParagraph> ed{owner, clip};
  explicit AreaEd(std::string text) {
    ed.ed.shaper = &sh;
    ed.ed.selectable = true;
    ed.ed.style.px_em = 10;
    ed.ed.text = std::move(text);
    // Called once the shaper, the style and the text are in place, because fitting to a width
    // depends on all of them.
    ed.ed.fit_width(200);
    ed.rect = {0, 0, 200, 100};
  }
};

TEST(TextAreaHooks, ReplaceRangeAtBoundariesAndDeleteTo) {
  struct Case {
    size_t a, b;
    std::string with;
    bool applied;
    std::string text;
  };
  const Case cases[] = {
      {2, 3, "x", false, "h\u00e9llo"},  // 2 is inside the two bytes of é
      {1, 7, "x", false, "h\u00e9llo"},  // past the end
      {1, 3, "e", true, "hello"},
      {6, 6, "!", true, "h\u00e9llo!"},  // equal ends insert
      {0, 6, "", true, ""},
      {3, 1, "E", true, "hEllo"},  // either order
  };
  for (const Case& c : cases) {
    AreaEd t("h\u00e9llo");
    EXPECT_EQ(text_area_hooks::replace_range(t.ed, c.a, c.b, c.with), c.applied) << c.a;
    // Checked for refused edits as well: they must leave the text untouched, not partly changed.
    EXPECT_EQ(t.ed.text(), c.text) << c.a << ":" << c.b;
    EXPECT_FALSE(t.ed.selection.has_value());
  }
  AreaEd t("hello world");
  t.ed.caret = 11;
  // Deletes from the caret at 11 back to 5, which removes " world" and leaves the caret at the
  // target.
  text_area_hooks::delete_to(t.ed, 5);
  EXPECT_EQ(t.ed.text(), "hello");
  EXPECT_EQ(t.ed.caret, 5u);
  t.ed.undo();
  EXPECT_EQ(t.ed.text(), "hello world");
  t.ed.selection = 2;
  t.ed.caret = 4;
  // The target equals the caret, so there is nothing to delete. The selection is dropped all the
  // same.
  text_area_hooks::delete_to(t.ed, 4);
  EXPECT_EQ(t.ed.text(), "hello world");
  EXPECT_FALSE(t.ed.selection.has_value());
}

// Applying an edit and reverting it leaves the text as it was, for every kind of edit.
TEST(TextAreaHooks, EveryEditRevertsToTheSameText) {
  // Characters of one, two and three bytes are mixed: é covers bytes 2 to 4, the two kanji 5 to
  // 11, and the line break is byte 11. The ranges below rely on these offsets.
  const std::string start = "ab\u00e9 \u6f22\u5b57\ncd";
  struct Op {
    size_t a, b;
    std::string with;
  };
  const Op ops[] = {{0, 0, "x"},
                    {2, 4, ""},
                    {0, start.size(), "all"},
                    {5, 11, "\u00e9\n"},
                    {start.size(), start.size(), "end"},
                    {4, 5, "\t"}};
  for (const Op& op : ops) {
    AreaEd t(start);
    ASSERT_TRUE(text_area_hooks::replace_range(t.ed, op.a, op.b, op.with)) << op.a;
    t.ed.undo();
    EXPECT_EQ(t.ed.text(), start) << op.a << ":" << op.b;
    // A second undo after a redo checks that the record made while reverting can itself be
    // reverted.
    t.ed.redo();
    t.ed.undo();
    EXPECT_EQ(t.ed.text(), start) << op.a << ":" << op.b;
  }
}

TEST(TextAreaHooks, InputStateAndPoints) {
  AreaEd t("abc def");
  t.ed.caret = 7;
  t.ed.sync_ime_context();
  // Kept so that the checks can tell a silent match from a mismatch that sends the state again.
  const size_t sent = t.owner.syncs.size();
  TextInputSyncState same = t.ed.sync_st;
  // This is shorter than the editor's "abc def" but agrees with its beginning, and it is accepted
  // without another sync.
  same.text = "abc";
  EXPECT_TRUE(text_area_hooks::input_state_matches(t.ed, same));
  EXPECT_EQ(t.owner.syncs.size(), sent);
  TextInputSyncState stale = same;
  stale.text = "abX";
  EXPECT_FALSE(text_area_hooks::input_state_matches(t.ed, stale));
  // The mismatch caused exactly one new sync.
  EXPECT_EQ(t.owner.syncs.size(), sent + 1);
  EXPECT_EQ(t.ed.sync_st.start, 0u);

  t.ed.padding = EdInsets{5, 5, 5, 5};
  t.ed.trans_p = 2;
  // Two characters of 10 give 20, the left padding adds 5 and the scroll of 2 is taken off, so x
  // is 23.
  const EdPoint p = text_area_hooks::caret_point(t.ed, 2);
  EXPECT_EQ(p, (EdPoint{20 + 5 - 2, 5}));
  // A position past the end counts as the end: seven characters, 70 + 5 − 2 = 73.
  EXPECT_EQ(text_area_hooks::caret_point(t.ed, 999), (EdPoint{70 + 5 - 2, 5}));
  // The way back: x 24 less the padding of 5 plus the scroll of 2 is 21 in the text, closest to
  // position 2.
  EXPECT_EQ(text_area_hooks::point_to_pos(t.ed, 5 - 2 + 21, 6), 2u);

  t.ed.caret = 3;
  t.ed.selection = 1;
  text_area_hooks::pointer_caret_hook(t.ed);
  // The hook ends the selection but leaves the caret where the pointer put it.
  EXPECT_EQ(t.ed.caret, 3u);
  EXPECT_FALSE(t.ed.selection.has_value());
}

// ---- blink and dialog ticks ------------------------------------------------------------

class TextBlinkTest : public test_support::AppLoopTest {};

TEST_F(TextBlinkTest, InPlaceRewriteOrAFrame) {
  UiContext ctx = UiContext::create();
  UiNodePtr n = UiNode::new_node();
  n->lock()->own_status = 0;
  RenderRecord rec;
  {
    auto g = ctx.lock();
    g->new_frame_token();
    // Eight vertices leave spare ones on both sides of the quad, so a write outside its range
    // would show.
    g->render.vertexs.assign(8, UiVertex{});
    // The record covers vertices 2 up to but not including 6, and belongs to the frame whose token
    // was just made.
    rec = {g->frame_token, 2, 6};
  }
  const auto quad = caret_quad({10, 4, 11, 20}, false, 0xFF112233);
  ASSERT_TRUE(quad);
  // Left equals right, so there is no area and no quad.
  EXPECT_FALSE(caret_quad({10, 4, 10, 20}, false, 1));
  // The hidden phase still yields a quad, with colour 0, because the visible caret has to be
  // overwritten by something.
  EXPECT_EQ(caret_quad({10, 4, 11, 20}, true, 0xFF112233)->color, 0u);
  (void)test_support::collect_posted_events();
  EXPECT_EQ(caret_blink(*n, rec, quad, ctx), VertexRewrite::Written);
  {
    auto g = ctx.lock();
    EXPECT_EQ(g->render.vertexs[2].color, 0xFF112233u);
    EXPECT_EQ(g->render.vertexs[3].y, 20);
    EXPECT_EQ(g->render.vertexs[5].x, 11);
    // The first vertex past the range is unchanged.
    EXPECT_EQ(g->render.vertexs[6].color, 0u);
  }
  // No frame pass for a blink.
  EXPECT_EQ(
      test_support::count_kind(test_support::collect_posted_events(), AppEventKind::RequestTick),
      0u);
  // Without a record, or on the next line without a quad, nothing can be rewritten in place, so a
  // frame is requested. That makes the two ticks counted below.
  EXPECT_EQ(caret_blink(*n, std::nullopt, quad, ctx), VertexRewrite::TickRequested);
  EXPECT_EQ(caret_blink(*n, rec, std::nullopt, ctx), VertexRewrite::TickRequested);
  EXPECT_EQ(
      test_support::count_kind(test_support::collect_posted_events(), AppEventKind::RequestTick),
      2u);

  // The dialog's ticks: a running transition rewrites the backdrop, an ended show forgets
  // it, an ended hide asks for the removal.
  UiContextMeta meta;
  std::optional<RenderRecord> back = rec;
  dialog_tick(DialogTick::Running, *n, back, dialog_backdrop_quad(50, 40, std::nullopt, 0.5f, meta),
              ctx);
  // Factor 0.5 on the default alpha of 48 gives 24, written into the same vertices the caret used.
  EXPECT_EQ(Color::from_u32(ctx.lock()->render.vertexs[2].color).a, 24);
  // Static, so that the lambda can count without capturing anything. It is reset next because the
  // test may run more than once in a process.
  static int removed = 0;
  removed = 0;
  dialog_tick(DialogTick::Hidden, *n, back, {}, ctx, [](UiNode&) { ++removed; });
  EXPECT_EQ(removed, 1);
  dialog_tick(DialogTick::Shown, *n, back, {}, ctx);
  EXPECT_FALSE(back.has_value());
}

TEST_F(TextBlinkTest, ImageViewerStartLoad) {
  std::vector<std::pair<size_t, orblib::CancelFlag>> spawned;
  // Stands in for the loader: it starts nothing and notes the size of the source and the cancel
  // flag, so the test can watch both.
  const ImageLoadSpawn spawn = [&](orblib::image_utils::ImageSource src, UiNodePtr node,
                                   orblib::CancelFlag job) {
    EXPECT_TRUE(node);
    spawned.emplace_back(src.in_memory() ? src.in_memory()->size() : 0, std::move(job));
  };
  static const uint8_t kBytes[3] = {1, 2, 3};
  ImageViewerLoad v;
  v.sources.push_back(orblib::image_utils::ImageSource::static_bytes(kBytes));
  v.node = UiNode::new_node();
  // The index of the source to load. It becomes −1 once a load has started.
  v.pending = 0;
  v.state = 1;
  // An old picture and state are put in place so that the test can see the start of a load clear
  // them.
  v.image = std::make_shared<int>(1);
  // Detached: the pending index stays.
  image_viewer_on_mounted(v, 7, spawn);
  EXPECT_TRUE(v.mounted);
  EXPECT_EQ(v.ctx_word, 7u);
  EXPECT_EQ(v.pending, 0);
  EXPECT_TRUE(spawned.empty());
  UiNodePtr parent = UiNode::new_node();
  // With a parent the node counts as attached, which the earlier attempt on mounting lacked.
  v.node->lock()->parent = parent;
  ASSERT_TRUE(image_viewer_start_load(v, spawn));
  EXPECT_EQ(v.pending, -1);
  EXPECT_EQ(v.state, ImageViewerLoad::kNoImage);
  EXPECT_FALSE(v.image);
  // Must stop here on failure, since the next line reads the first entry.
  ASSERT_EQ(spawned.size(), 1u);
  EXPECT_EQ(spawned[0].first, 3u);
  EXPECT_FALSE(image_viewer_start_load(v, spawn));  // nothing pending
  // A second load cancels the first.
  v.pending = 0;
  ASSERT_TRUE(image_viewer_start_load(v, spawn));
  // The recorded flag shares its state with the one the viewer holds, so cancelling there is
  // visible here.
  EXPECT_TRUE(spawned[0].second.is_cancelled());
  EXPECT_FALSE(spawned[1].second.is_cancelled());

  ImageLoadTaskSlot<std::string> slot;
  box_image_load_task(slot, std::string("task"));
  EXPECT_TRUE(slot.present);
  EXPECT_EQ(*slot.box, "task");
}

}  // namespace
}  // namespace orbgui
