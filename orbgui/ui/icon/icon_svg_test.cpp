#include "orbgui/ui/icon/icon_svg.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>

#include "orbgui/ui/icon/icon_pictograms.h"
#include "orbgui/ui/tools/app_icon.h"

namespace orbgui::ui {
namespace {

std::span<const uint8_t> svg_bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

orblib::Result<std::vector<uint8_t>> raster(const std::string& svg, uint32_t edge) {
  std::vector<uint8_t> out;
  auto r = IconSvg::parse_attrs(svg_bytes(svg), edge, out);
  if (!r) return std::unexpected(r.error());
  return out;
}

std::string icon_doc(std::string_view outer_attrs, std::string_view body,
                     std::string_view view_box = "0 0 24 24") {
  return std::string(
             "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"24\" height=\"24\" "
             "viewBox=\"") +
         std::string(view_box) + "\" " + std::string(outer_attrs) + ">" + std::string(body) +
         "</svg>";
}

// A square from 4 to 20 in a 24 box, and one inside it from 8 to 16 of the same direction.
constexpr std::string_view kSquare = "M4 4 H20 V20 H4 Z";
constexpr std::string_view kNested = "M4 4 H20 V20 H4 Z M8 8 H16 V16 H8 Z";

uint8_t at(const std::vector<uint8_t>& mask, uint32_t edge, uint32_t x, uint32_t y) {
  return mask[size_t{y} * edge + x];
}

TEST(IconSvg, PixelEdgeRoundsAndNeverGivesZero) {
  EXPECT_EQ(IconSvg::pixel_edge(2.0, 16.f), 32u);
  EXPECT_EQ(IconSvg::pixel_edge(1.0, 0.2f), 8u);
  EXPECT_EQ(IconSvg::pixel_edge(1.0, 0.5f), 1u);  // half away from zero
  EXPECT_EQ(IconSvg::pixel_edge(1.0, 7.f), 7u);
  EXPECT_EQ(IconSvg::pixel_edge(1.0, -3.f), 8u);
  EXPECT_EQ(IconSvg::pixel_edge(1e6, 1e6f), 4294967295u);
  // The edge comes first, little-endian, then the length: equal texts at other edges differ.
  const std::string t = icon_doc("", "<path d=\"M0 0 L1 1\"/>");
  EXPECT_NE(IconSvg::raster_hash(16, svg_bytes(t)), IconSvg::raster_hash(32, svg_bytes(t)));
  EXPECT_EQ(IconSvg::raster_hash(16, svg_bytes(t)), IconSvg::raster_hash(16, svg_bytes(t)));
}

TEST(IconSvg, FillsStrokesAndScalesByTheViewBoxWidthAlone) {
  const uint32_t p = 32;
  const auto filled = raster(icon_doc("", "<path d=\"" + std::string(kSquare) + "\"/>"), p);
  ASSERT_TRUE(filled.has_value()) << filled.error().message();
  ASSERT_EQ(filled->size(), size_t{p} * p);
  // 4..20 of 24 at 32 px: 5.33..26.67.
  EXPECT_EQ(at(*filled, p, 16, 16), 255);
  EXPECT_EQ(at(*filled, p, 2, 16), 0);
  EXPECT_EQ(at(*filled, p, 28, 16), 0);

  // Origin and height of the view box change nothing.
  const auto moved =
      raster(icon_doc("", "<path d=\"" + std::string(kSquare) + "\"/>", "10 10 24 48"), p);
  EXPECT_EQ(moved.value(), *filled);

  // A stroke width alone strokes: the centre stays empty, the edge is drawn.
  const auto width2 =
      raster(icon_doc("", "<path stroke-width=\"2\" d=\"" + std::string(kSquare) + "\"/>"), p);
  ASSERT_TRUE(width2.has_value());
  EXPECT_EQ(at(*width2, p, 16, 16), 0);
  EXPECT_EQ(at(*width2, p, 5, 16), 255);
  // stroke="none" still strokes, 1 wide; the outer element's attributes are the defaults.
  const auto none =
      raster(icon_doc("stroke=\"none\"", "<path d=\"" + std::string(kSquare) + "\"/>"), p);
  const auto width1 =
      raster(icon_doc("", "<path stroke-width=\"1\" d=\"" + std::string(kSquare) + "\"/>"), p);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none.value(), width1.value());
  EXPECT_EQ(at(*none, p, 16, 16), 0);
  EXPECT_NE(none.value(), width2.value());
  // "%" multiplies by the view-box width: 10% is 240 units, covering everything.
  const auto percent = raster(
      icon_doc("", "<path stroke-linecap=\"round\" stroke-width=\" 10% \" d=\"M12 12 L12.5 12\"/>"),
      p);
  ASSERT_TRUE(percent.has_value());
  EXPECT_EQ(at(*percent, p, 0, 0), 255);
  // A negative width draws nothing and is no failure.
  const auto negative =
      raster(icon_doc("", "<path stroke-width=\"-1\" d=\"" + std::string(kSquare) + "\"/>"), p);
  EXPECT_EQ(negative.value(), std::vector<uint8_t>(size_t{p} * p, 0));

  // Fill rules: "evenodd" exactly leaves the hole; other spellings fill non-zero.
  struct RuleCase {
    const char* rule;
    uint8_t centre;
  };
  for (const auto& [rule, centre] :
       {RuleCase{"evenodd", 0}, RuleCase{"EvenOdd", 255}, RuleCase{"nonzero", 255}}) {
    const auto m = raster(icon_doc("", std::string("<path fill-rule=\"") + rule + "\" d=\"" +
                                           std::string(kNested) + "\"/>"),
                          p);
    ASSERT_TRUE(m.has_value()) << rule;
    EXPECT_EQ(at(*m, p, 16, 16), centre) << rule;
  }
}

TEST(IconSvg, PathDataFormsGiveTheirShapes) {
  const uint32_t p = 240;
  const auto coverage = [&](const std::string& d) {
    auto m = raster(icon_doc("", "<path d=\"" + d + "\"/>"), p);
    EXPECT_TRUE(m.has_value()) << d;
    double sum = 0;
    for (uint8_t v : m.value_or(std::vector<uint8_t>{})) sum += v / 255.0;
    return sum / 100.0;  // in view-box units squared (10 px a unit)
  };
  const double circle = std::numbers::pi * 8 * 8;
  // Two arcs make a circle of radius 8; relative commands, H/V and curves match their
  // absolute forms.
  EXPECT_NEAR(coverage("M4 12 A8 8 0 1 0 20 12 A8 8 0 1 0 4 12 Z"), circle, circle * 0.01);
  EXPECT_NEAR(coverage("m4 12 a8 8 0 1 1 16 0 a8 8 0 1 1 -16 0z"), circle, circle * 0.01);
  EXPECT_NEAR(coverage("M4 4 h16 v16 h-16 z"), 256, 1);
  EXPECT_NEAR(coverage("M4,4 20,4 20,20 4,20"), 256, 1);  // implicit lines after the move
  // Quadratic and smooth forms: a lens from two quadratics has 2/3 of its box's area.
  EXPECT_NEAR(coverage("M4 12 Q12 4 20 12 T4 12 Z"),
              coverage("M4 12 C9.333 6.667 14.667 6.667 20 12 C14.667 17.333 9.333 17.333 4 12 Z"),
              0.5);
  EXPECT_NEAR(coverage("M4 12 C4 4 20 4 20 12 S4 20 4 12"),
              coverage("M4 12 C4 4 20 4 20 12 C20 20 4 20 4 12"), 0.5);
}

TEST(IconSvg, UnusableTextsFailTheIcon) {
  const std::string path = "<path d=\"M4 4 H20 V20 Z\"/>";
  std::string bad_utf8 = icon_doc("", path);
  bad_utf8.insert(bad_utf8.find("<path"), "<!-- \xff\xfe -->");
  std::string many = "M0 0";
  for (int i = 0; i < 200000; ++i) many += " L1 1";  // twice the cap
  const std::pair<std::string, const char*> cases[] = {
      {"<svg width=\"24\" height=\"24\" viewBox=\"0 0 24 24\"><g>" + path + "</g></svg>",
       "missing field `path`"},
      {"<svg width=\"24px\" height=\"24\" viewBox=\"0 0 24 24\">" + path + "</svg>",
       "invalid `width`"},
      {"<svg width=\"24\" viewBox=\"0 0 24 24\">" + path + "</svg>", "missing field `height`"},
      {"<svg width=\"24\" height=\"24\">" + path + "</svg>", "missing field `viewBox`"},
      {"<svg width=\"24\" height=\"24\" viewBox=\"0 0 24\">" + path + "</svg>", "invalid viewBox"},
      {icon_doc("", "<path d=\"Z\"/>"), "Failed to build svg path: Z"},
      {icon_doc("", "<path/>"), "missing field `d`"},
      {icon_doc("", "<path stroke-width=\"wide\" d=\"M0 0 L4 4\"/>"), "invalid stroke-width"},
      {"<!DOCTYPE svg [<!ENTITY a \"aaaa\">]>" + icon_doc("", path), "DOCTYPE is not allowed"},
      {icon_doc("", "<path d=\"&lol;\"/>"), "xml error"},
      {icon_doc("width=\"24\"", path), "xml error"},  // width twice
      {bad_utf8, "svg is not UTF-8"},
      {icon_doc("", "<path d=\"" + many + "\"/>"), "too many path segments"},
      {icon_doc("", path, "0 0 0 24"), "viewBox width 0 unusable"},
  };
  for (const auto& [text, want] : cases) {
    auto r = raster(text, 24);
    ASSERT_FALSE(r.has_value()) << want;
    EXPECT_NE(r.error().message().find(want), std::string::npos) << r.error().message();
  }
  // Predefined entities, comments and the declaration are fine; an edge past the cap is not.
  const std::string ok = "<?xml version=\"1.0\"?><!-- icon -->" +
                         icon_doc("data-x=\"&amp;&lt;&gt;&quot;&apos;\"", path);
  EXPECT_TRUE(raster(ok, 24).has_value());
  auto huge = raster(ok, IconSvg::kMaxEdge + 1);
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().message(), "icon edge 8193 out of range");
}

TEST(IconSvg, EveryPictogramDraws) {
  const std::pair<const char*, std::string_view> all[] = {
      {"clear", pictograms::kClearXMark},       {"close", pictograms::kDialogClose},
      {"zoom in", pictograms::kViewerZoomIn},   {"zoom out", pictograms::kViewerZoomOut},
      {"rotate", pictograms::kViewerRotate},    {"fit", pictograms::kViewerFit},
      {"1:1", pictograms::kViewerOriginalSize},
  };
  for (const auto& [name, text] : all) {
    auto m = raster(std::string(text), 24);
    ASSERT_TRUE(m.has_value()) << name << ": " << m.error().message();
    size_t drawn = 0;
    for (uint8_t v : *m) drawn += v > 128;
    EXPECT_GT(drawn, 20u) << name;
    EXPECT_LT(drawn, 24u * 24 * 3 / 4) << name;
  }
}

TEST(AppIcon, TheCompiledImageDecodesIntoTheSlot) {
  const auto png = tools::app_image_png();
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(png.data()), 8),
            std::string_view("\x89PNG\r\n\x1a\n", 8));
  const WindowIcon& icon = tools::generated_app_icon();
  EXPECT_EQ(icon.width, 256u);
  EXPECT_EQ(icon.height, 256u);
  ASSERT_EQ(icon.rgba.size(), 256u * 256 * 4);
  // Transparent corners, an opaque middle.
  EXPECT_EQ(icon.rgba[3], 0);
  EXPECT_EQ(icon.rgba[(128 * 256 + 128) * 4 + 3], 255);
  EXPECT_EQ(&tools::generated_app_icon(), &icon);
}

}  // namespace
}  // namespace orbgui::ui
