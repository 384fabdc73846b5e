// The selection hooks and theme-bound text styles of the text widgets.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "orbgui/gpu/readback.h"
#include "orbgui/test_support/font_fixture.h"
#include "orbgui/test_support/gpu_fixture.h"
#include "orbgui/ui/glyph/glyph_cache.h"
#include "orbgui/ui/ui_context/render_ops.h"
#include "orbgui/ui/ui_context/ui_context_meta.h"
#include "orbgui/ui/ui_context/ui_view.h"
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
  inner.push_back({SelContentPiece::Kind::HiddenItem, {}, {}});
  inner.push_back(SelContentPiece::run("gh"));
  std::vector<SelContentPiece> content;
  content.push_back(SelContentPiece::run("ab"));
  content.push_back(SelContentPiece::item());
  content.push_back(SelContentPiece::group(std::move(inner)));
  using Span = std::optional<std::pair<uint32_t, uint32_t>>;
  EXPECT_EQ(select_unit_in(content, 1, SelectUnit::Word), (Span{{0, 2}}));
  EXPECT_EQ(select_unit_in(content, 7, SelectUnit::Word), (Span{{6, 8}}));
  EXPECT_EQ(select_unit_in(content, 9, SelectUnit::Word), (Span{{8, 10}}));
  EXPECT_EQ(select_unit_in(content, 4, SelectUnit::Line), (Span{{3, 8}}));
  EXPECT_EQ(select_unit_in(content, 11, SelectUnit::Word), std::nullopt);
  EXPECT_EQ(select_unit_in({}, 0, SelectUnit::Word), std::nullopt);
  // Deep nesting walks with its own stack.
  SelContentPiece deep = SelContentPiece::run("xyz");
  for (int i = 0; i < 2000; ++i) {
    SelContentPiece g{SelContentPiece::Kind::Group, {}, {}};
    g.children.push_back(std::move(deep));
    deep = std::move(g);
  }
  std::vector<SelContentPiece> one;
  one.push_back(std::move(deep));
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
    EXPECT_EQ(caret_width_for(c.size, c.scale), c.width) << c.size << " " << c.scale;
  }
  // Centred on x and snapped: at scale 2, x 10.3 − 0.375 → 19.85 px → 20 → 10.0 logical.
  const Rect r = selectable_caret_rect(10.3f, 1.0f, 12, 0.75f, 2);
  EXPECT_EQ(r.left, 10.0f);
  EXPECT_EQ(r.top, 2.0f);  // 1.75 × 2 = 3.5 rounds away from zero to 4
  EXPECT_EQ(r.right - r.left, 0.75f);
  EXPECT_EQ(r.bottom - r.top, 12.0f);
  const Rect neg = selectable_caret_rect(-0.5f, -0.25f, 12, 0, 1);
  EXPECT_EQ(neg.left, -1.0f);  // −1.0 exactly
  EXPECT_EQ(neg.top, -0.0f);
}

TEST(ThemeTextStyles, ValuesComeFromTheNearestTheme) {
  UiContextMeta meta;
  meta.view_scale.scale = 2;
  TextStyleUiColor primary{UiColor::primary()};
  EXPECT_EQ(primary.resolve_color(meta), Color::rgba(25, 118, 210, 255));
  EXPECT_TRUE(text_style_sets(primary, meta, TextProp::Color));
  EXPECT_FALSE(text_style_sets(primary, meta, TextProp::Align));
  EXPECT_EQ(primary.resolve_font_size(meta), 11.0f);
  EXPECT_EQ(primary.resolve_line_height_ratio(meta), 1.5f);
  EXPECT_EQ(primary.font_size_px(meta), 22.0f);
  EXPECT_EQ(primary.line_height(meta), 16.5f);
  EXPECT_EQ(primary.half_leading(meta), 2.75f);

  const TextStyleA unset{TextStyleA::kUnset};
  EXPECT_FALSE(text_style_sets(unset, meta, TextProp::Align));
  EXPECT_EQ(unset.resolve_align(meta), TextAlign::Start);
  EXPECT_EQ(align_or_theme(0xFF, meta), TextAlign::Start);
  EXPECT_EQ(align_or_theme(2, meta), TextAlign::Center);
  EXPECT_EQ(align_or_theme(77, meta), TextAlign::Start);

  const TextStylePair pair{TextStyleUiColor{UiColor::error()}, TextStyleA{1}};
  EXPECT_TRUE(text_style_sets(pair, meta, TextProp::Align));
  EXPECT_EQ(pair.resolve_align(meta), TextAlign::End);
  EXPECT_EQ(pair.resolve_color(meta), meta.theme().error_color);

  const TextStyleW bold{static_cast<uint8_t>(FontWeight::Bold)};
  EXPECT_EQ(bold.font_properties(meta).weight, FontWeight::Bold);
  EXPECT_EQ(TextStyleW{}.font_properties(meta).weight, meta.theme().text.font_weight);

  // The dark theme resolves the same style to its own primary colour; a boxed style follows.
  UiTheme dark = UiTheme::for_mode(true);
  dark.text.font_size = 14;
  meta.provide_theme(dark);
  BoxedTextStyle boxed(std::make_unique<TextStyleUiColor>(UiColor::primary()));
  EXPECT_EQ(boxed.resolve_color(meta), Color::from_u32(UiColor::primary().resolve_with(dark)));
  EXPECT_EQ(boxed.font_size_px(meta), 28.0f);
  const TextStyle snap = widget_style_snapshot(boxed, meta);
  TextStyle want = dark.text;
  want.color = Color::from_u32(UiColor::primary().resolve_with(dark));
  EXPECT_EQ(snap, want);
}

// ---- painting on the GPU ---------------------------------------------------------------

class TextPaintScene final : public UiWidgetBase<TextPaintScene> {
 public:
  explicit TextPaintScene(std::function<void(UiContextData&)> draw) : draw(std::move(draw)) {}
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta&) override {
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
  if (!ctx) return {};
  UiView view(std::move(*ctx), make_widget<TextPaintScene>(std::move(draw)));
  gpu::OffscreenSurface surface;
  gpu::SurfaceConfiguration sc;
  sc.format = gpu::TextureFormat::Rgba8Unorm;
  sc.width = w;
  sc.height = h;
  sc.usage =
      gpu::TextureUsage::RenderAttachment | gpu::TextureUsage::CopyDst | gpu::TextureUsage::CopySrc;
  surface.configure(g.device, sc);
  view.run_frame_passes(false);
  {
    auto lock = view.ctx.lock();
    EXPECT_TRUE(UiView::render_to_gpu(*lock, surface));
  }
  return gpu::read_texture_rgba(g.device, *surface.texture());
}

// Per channel within `tol`, at most 1 ‰ of the pixels outside; on failure the actual image
// and a diff (red where it differs) are written and named. ORB_UPDATE_GOLDENS=1 rewrites.
std::string text_paint_golden(const std::string& name, uint32_t w, uint32_t h,
                              const std::vector<uint8_t>& actual, int tol = 2) {
  const std::string path =
      std::string(ORB_SOURCE_ROOT) + "/orbgui/ui/ui_text/testdata/" + name + ".png";
  if (const char* up = std::getenv("ORB_UPDATE_GOLDENS"); up && *up == '1') {
    return gpu::write_png(path, w, h, actual) ? "" : "cannot write " + path;
  }
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  auto img = orblib::image_utils::decode_still_image(bytes, orblib::image_utils::ImageFormat::Png);
  std::string why;
  size_t bad = 0;
  std::vector<uint8_t> diff(actual.size(), 0);
  if (!img || img->width != w || img->pixels.size() != actual.size()) {
    why = "golden " + path + " missing or of another size";
  } else {
    for (size_t i = 0; i + 3 < actual.size(); i += 4) {
      int worst = 0;
      for (int c = 0; c < 4; ++c) {
        worst = std::max(worst, std::abs(actual[i + c] - img->pixels[i + c]));
      }
      diff[i + 3] = 255;
      if (worst > tol) {
        ++bad;
        diff[i] = 255;
      } else {
        diff[i] = diff[i + 1] = diff[i + 2] = static_cast<uint8_t>(actual[i + 1] / 4);
      }
    }
    if (bad * 1000 > size_t{w} * h) why = std::to_string(bad) + " pixels differ";
  }
  if (why.empty()) return why;
  const std::string dir = testing::TempDir();
  (void)gpu::write_png(dir + name + "_actual.png", w, h, actual);
  (void)gpu::write_png(dir + name + "_diff.png", w, h, diff);
  return why + "; actual and diff in " + dir;
}

// A cut label with a selection, painted through the real atlas: the kept text, the symbol
// right after it, the selection band behind the first word, nothing past the symbol.
TEST(TextPaintGl, CutLabelWithSelection) {
  test_support::TestFontSystem ts(test_support::shared_font_fixture());
  test_support::FixtureShaper shaper(ts);
  TextEllipsis e;
  e.para.shaper = &shaper;
  e.para.style.px_em = 16;
  e.para.text = "Hello wonderful world of text";
  e.overflow = true;
  LayResSizeCacheWrappable cache;
  const TextRect rect{10, 8, 150, 32};
  TextEllipsis::layout(e, cache, {rect.right - rect.left, rect.bottom - rect.top}, 1, true);
  ASSERT_TRUE(e.applies());
  TextSelectState sel;
  TextRaw::select_to(e, sel, 5, 1);
  ASSERT_EQ(sel.selections.size(), 1u);
  const float sym_end = rect.left + e.trunc.ellipsis_x + e.width;
  EXPECT_LE(sym_end, rect.right);
  const uint32_t w = 160, h = 40;
  const auto img = text_paint_frame(w, h, [&](UiContextData& ctx) {
    Renderer::fill_rect(ctx, {0, 0, 160, 40}, 0xFFFFFFFF);
    paint_text_raw(ctx, e, rect, sel.selections, {0xFF000000, 0xFFF0C8A0, nullptr});
  });
  ASSERT_EQ(img.size(), size_t{w} * h * 4);
  auto px = [&](uint32_t x, uint32_t y) { return img.data() + (size_t{y} * w + x) * 4; };
  // Past the symbol the rectangle stays white.
  for (uint32_t y = 0; y < h; ++y) {
    for (auto x = static_cast<uint32_t>(std::ceil(sym_end)) + 2; x < w; ++x) {
      ASSERT_EQ(px(x, y)[1], 255) << x << "," << y;
    }
  }
  // Ink on the kept text and on the symbol, the band's colour at its top row.
  auto dark_in = [&](float x0, float x1) {
    int n = 0;
    for (uint32_t y = 8; y < 32; ++y) {
      for (auto x = static_cast<uint32_t>(x0); x < static_cast<uint32_t>(x1); ++x) {
        n += px(x, y)[1] < 100;
      }
    }
    return n;
  };
  EXPECT_GT(dark_in(rect.left, rect.left + e.trunc.ellipsis_x), 20);
  EXPECT_GT(dark_in(rect.left + e.trunc.ellipsis_x, sym_end + 1), 3);
  const uint8_t* band = px(static_cast<uint32_t>(rect.left + 1), 8 + 4 + 1);
  EXPECT_EQ(band[0], 0xA0);
  EXPECT_EQ(band[1], 0xC8);
  EXPECT_EQ(band[2], 0xF0);
  const std::string err = text_paint_golden("text_paint_cut", w, h, img);
  EXPECT_TRUE(err.empty()) << err;
  EXPECT_EQ(test_support::headless_gpu().device->gl_error_count(), 0u);
}

}  // namespace
}  // namespace orbgui
