/*
 * Checks the parsers and the refresh-rate sum on literal inputs, so no X server is needed.
 * XSETTINGS blobs are assembled byte by byte with a small builder, then cut short or given false
 * lengths to see that they are refused. The cases keep "absent" apart from "malformed", which the
 * parsers report on different layers of their result.
 */
#include "orbgui/platform/x11/x11_props.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orbgui::x11 {
namespace {

TEST(RefreshTest, FromModeTimings) {
  // 1920x1080 CEA 60 Hz; the NTSC 59.94 Hz variant; a blank mode.
  EXPECT_EQ(refresh_millihertz(148500000, 2200, 1125), 60000u);
  // A rate that is not whole in hertz, so the result must keep its millihertz.
  EXPECT_EQ(refresh_millihertz(148351648, 2200, 1125), 59940u);
  // A zero clock rounds to a rate of 0, which counts as none; the zero htotal below has to be
  // caught before the division.
  EXPECT_EQ(refresh_millihertz(0, 2200, 1125), std::nullopt);
  EXPECT_EQ(refresh_millihertz(148500000, 0, 1125), std::nullopt);
  // Halves go away from zero: 1000 * 3 / 2 = 1500 exactly, 1000 * 1 / 2000 = 0.5 -> 1.
  EXPECT_EQ(refresh_millihertz(1, 2000, 1), 1u);
}

TEST(ScaleTest, FromTheResourceDatabase) {
  const struct {
    std::string_view db;
    // Empty with `error` false means the entry is absent; with `error` true the value is not
    // compared.
    std::optional<double> scale;
    bool error;
  } cases[] = {
      {"Xft.dpi:\t192\n", 2.0, false},
      {"Xcursor.size: 24\nXft.dpi: 144\nXft.hinting: 1\n", 1.5, false},
      {"Xft.dpi: 1\n", 0.1, false},        // clamped up
      {"Xft.dpi: 100000\n", 10.0, false},  // clamped down
      {"Xft.antialias: 1\n", std::nullopt, false},
      {"", std::nullopt, false},
      {"Xft.dpi: lots\n", std::nullopt, true},
      {"Xft.dpi: 96abc\n", std::nullopt, true},
      {"Xft.dpi: nan\n", std::nullopt, true},
      {"Xft.dpi:", std::nullopt, true},
  };
  for (const auto& c : cases) {
    auto s = scale_from_resources(c.db);
    EXPECT_EQ(!s.has_value(), c.error) << c.db;
    if (s) {
      // Exact comparison works here: 192 / 96 and 144 / 96 have exact binary values, and the
      // clamped results are the same literals as in the code.
      EXPECT_EQ(*s, c.scale) << c.db;
    }
  }
}

// An XSETTINGS blob (little-endian) with the given settings.
struct Blob {
  // Byte 0 selects little-endian, bytes 4 to 7 hold the serial 1 and bytes 8 to 11 the count,
  // which starts at 0.
  std::vector<uint8_t> b{0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  void u16(uint16_t v) {
    b.push_back(v & 0xff);
    b.push_back(v >> 8);
  }
  void u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back((v >> (8 * i)) & 0xff);
  }
  void padded(std::string_view s) {
    // The padding goes by the size of the whole blob. That equals padding the string alone,
    // because the strings begin at a multiple of 4.
    b.insert(b.end(), s.begin(), s.end());
    while (b.size() % 4 != 0) b.push_back(0);
  }
  void header(uint8_t type, std::string_view name) {
    // Only the low byte of the count is raised, so a blob can hold up to 255 settings.
    b[8]++;  // the count
    b.push_back(type);
    b.push_back(0);
    u16(static_cast<uint16_t>(name.size()));
    padded(name);
    u32(0);  // last change serial
  }
  void string(std::string_view name, std::string_view value) {
    header(1, name);
    u32(static_cast<uint32_t>(value.size()));
    padded(value);
  }
  void integer(std::string_view name, int32_t v) {
    header(0, name);
    u32(static_cast<uint32_t>(v));
  }
};

TEST(XSettingsTest, FindsTheThemeNameAmongOtherSettings) {
  Blob blob;
  blob.integer("Xft/DPI", 98304);
  blob.string("Net/IconThemeName", "Adwaita");
  // Placed last, so the parser has to step over an integer and a string correctly to reach it.
  blob.string("Net/ThemeName", "Adwaita-dark");
  auto theme = xsettings_theme_name(blob.b);
  ASSERT_TRUE(theme.has_value()) << theme.error();
  EXPECT_EQ(*theme, "Adwaita-dark");
  auto icons = xsettings_string(blob.b, "Net/IconThemeName");
  ASSERT_TRUE(icons.has_value()) << icons.error();
  EXPECT_EQ(*icons, "Adwaita");
  // An integer setting of that name is not a string value.
  EXPECT_FALSE(xsettings_string(blob.b, "Xft/DPI")->has_value());

  // A well-formed blob without the setting: the outer result holds a value and the inner one is
  // empty.
  Blob none;
  none.integer("Xft/DPI", 98304);
  auto absent = xsettings_theme_name(none.b);
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());
}

TEST(XSettingsTest, TruncatedOrLyingBlobsAreRefused) {
  Blob blob;
  blob.string("Net/ThemeName", "Adwaita-dark");
  // Cut anywhere inside the setting.
  for (size_t cut = 12; cut < blob.b.size(); ++cut) {
    std::vector<uint8_t> part(blob.b.begin(), blob.b.begin() + static_cast<long>(cut));
    EXPECT_FALSE(xsettings_theme_name(part).has_value()) << cut;
  }
  // A value length far past the end.
  Blob liar;
  liar.header(1, "Net/ThemeName");
  // No bytes follow this length, so the parser must compare it with what is left rather than add
  // it to its position.
  liar.u32(0xfffffff0u);
  EXPECT_FALSE(xsettings_theme_name(liar.b).has_value());
  // A count larger than the settings present.
  Blob many;
  // Sets the little-endian count to 0xffff = 65535 with no setting behind it, so the first read
  // already fails.
  many.b[8] = 0xff;
  many.b[9] = 0xff;
  EXPECT_FALSE(xsettings_theme_name(many.b).has_value());
  // An unknown type.
  Blob odd;
  // The name matches the one looked for, yet the type alone must refuse the blob.
  odd.header(7, "Net/ThemeName");
  EXPECT_FALSE(xsettings_theme_name(odd.b).has_value());
  // Three bytes cannot hold the 12-byte header.
  EXPECT_FALSE(xsettings_theme_name(std::vector<uint8_t>{1, 2, 3}).has_value());
}

TEST(UriListTest, LocalFilesDecodedOthersSkipped) {
  const std::string text =
      "# a comment\r\n"
      "file:///tmp/a%20b.txt\r\n"
      "file://localhost/home/u/%E6%96%87.txt\r\n"
      "http://example.com/x\r\n"
      "file://otherhost/etc/passwd\r\n"
      "file:///bad%zzescape\r\n"
      "file:///short%4\r\n"
      "file:///nul%00byte\r\n"
      "file:///not-utf8%ff\r\n"
      "FILE:///upper/scheme\n"
      "\r\n";
  UriList list = parse_uri_list(text);
  EXPECT_EQ(list.paths, (std::vector<std::string>{"/tmp/a b.txt", "/home/u/\xe6\x96\x87.txt",
                                                  "/upper/scheme"}));
  // The six are the http scheme, the foreign host, the bad and the short escape, the NUL and the
  // invalid UTF-8. The comment and the blank line are not counted.
  EXPECT_EQ(list.skipped, 6u);
}

TEST(UriListTest, AHugeListKeepsTheCapAndCountsTheRest) {
  std::string text;
  for (int i = 0; i < 100000; ++i) text += "file:///f" + std::to_string(i) + "\r\n";
  UriList list = parse_uri_list(text, 4096);
  EXPECT_EQ(list.paths.size(), 4096u);
  // Entries are numbered from 0, so the 4096th kept path is /f4095: the first ones are kept, in
  // order.
  EXPECT_EQ(list.paths.back(), "/f4095");
  EXPECT_EQ(list.skipped, 100000u - 4096u);
}

}  // namespace
}  // namespace orbgui::x11
