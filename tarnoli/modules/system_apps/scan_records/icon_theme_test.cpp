// Icon themes over generated trees, decoding of each format, and the WebP encoding.
#include "tarnoli/modules/system_apps/scan_records/icon_theme.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>
#include <webp/decode.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "orblib/macros/logger.h"
#include "orblib/utils/image/test_support/image_fixtures.h"
#include "orblib/utils/image/test_support/more_image_fixtures.h"
#include "tarnoli/modules/system_apps/scan_records/icon_webp.h"

namespace tarnoli::system_apps {
namespace {

namespace fs = std::filesystem;
namespace fx = orblib::image_utils::test;

// Builds throwaway icon theme trees on disk and checks which file an icon name resolves to, what
// pixels a file decodes to, and how reply bytes become WebP. IconTree owns the temporary folder.
// ThemeFixture fills it with three linked themes and an environment that points at them, and a
// test makes an IconResolver from that environment, sometimes after changing files. The WebP tests
// need no files: they build reply buffers by hand and send them through the size check, the
// encoder and libwebp's own decoder.
class IconTree {
 public:
  IconTree() {
    // mkdtemp writes the unique name over the X characters in place, so this has to be a writable
    // array. root_ keeps its own copy, since the array ends with the constructor.
    char tmpl[] = "/tmp/icon_theme_test.XXXXXX";
    root_ = ::mkdtemp(tmpl);
  }
  ~IconTree() {
    // File system errors land in ec instead of being thrown, because an exception leaving a
    // destructor would end the whole test program.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }
  // Makes missing parent folders and replaces a file that is already there, which tests use to
  // spoil an index.theme. The stream is a temporary, so it is flushed and closed before the path
  // is returned and a resolver made next reads the full content.
  fs::path write(const std::string& rel, std::string_view bytes) {
    const fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    return p;
  }
  fs::path write(const std::string& rel, const std::vector<uint8_t>& b) {
    return write(rel, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }

 private:
  fs::path root_;
};

// Alpha is 255 throughout, so a transparent pixel in a decoded icon can only come from the bars
// around the image, not from the image itself.
std::vector<uint8_t> solid_png(uint32_t w, uint32_t h, uint8_t r = 200) {
  std::vector<uint8_t> px(size_t(w) * h * 4);
  for (size_t i = 0; i < px.size(); i += 4) {
    px[i] = r;
    px[i + 1] = 10;
    px[i + 2] = 20;
    px[i + 3] = 255;
  }
  return fx::encode_png(w, h, px);
}

// An index.theme listing "dirs" as (subdir, group body).
std::string index_theme(std::string_view inherits,
                        const std::vector<std::pair<std::string, std::string>>& dirs) {
  std::string s = "[Icon Theme]\nName=T\n";
  if (!inherits.empty()) s += fmt::format("Inherits={}\n", inherits);
  s += "Directories=";
  for (const auto& [d, body] : dirs) s += d + ",";
  // Each folder name was added with a comma after it, so the last comma is overwritten by the
  // newline: folders a and b give "Directories=a,b". At least one folder is needed, or the equals
  // sign would be overwritten instead.
  s.back() = '\n';
  for (const auto& [d, body] : dirs) s += fmt::format("\n[{}]\n{}\n", d, body);
  return s;
}

// Themes "Base" -> "Mid" -> hicolor in share/icons, pixmaps beside them.
struct ThemeFixture {
  // Removes the folder when the fixture ends, so resolvers made from env must be used while the
  // fixture is alive.
  IconTree t;
  IconThemeEnv env;
  ThemeFixture() {
    const std::string icons = "share/icons/";
    // Base and Mid name each other as parent and neither names hicolor. Walking the parents
    // therefore has to stop at a repeat and still finish with hicolor.
    t.write(icons + "Base/index.theme",
            index_theme("Mid", {{"64x64/apps", "Size=64\nType=Fixed"},
                                {"256x256/apps", "Size=256\nType=Fixed"},
                                {"128x128@2/apps", "Size=128\nScale=2\nType=Fixed"}}));
    // The order of the folders matters: the scalable one stands before 48x48, and both hold an
    // icon called "vector" that fits size 48. The 126 folder gives no Threshold key, so the
    // default distance of 2 applies.
    t.write(
        icons + "Mid/index.theme",
        index_theme("Base", {{"scalable/apps", "Size=48\nType=Scalable\nMinSize=16\nMaxSize=512"},
                             {"48x48/apps", "Size=48\nType=Fixed"},
                             {"126/apps", "Size=126\nType=Threshold"}}));
    t.write(icons + "hicolor/index.theme",
            index_theme("", {{"32x32/apps", "Size=32\nType=Fixed"},
                             {"48x48/apps", "Size=48\nType=Fixed"}}));
    t.write(icons + "Base/64x64/apps/both.png", solid_png(8, 8));
    t.write(icons + "Base/256x256/apps/both.png", solid_png(8, 8));
    // Twice as wide as high, so fitting it into a square leaves bars above and below.
    t.write(icons + "Base/64x64/apps/small.png", solid_png(16, 8));
    t.write(icons + "Base/128x128@2/apps/small.png", solid_png(8, 8));  // Scale 2: ignored
    t.write(icons + "Mid/scalable/apps/vector.svg",
            "<svg xmlns='http://www.w3.org/2000/svg' width='10' height='20'>"
            "<rect width='10' height='20' fill='#ff0000'/></svg>");
    t.write(icons + "Mid/48x48/apps/vector.png", solid_png(8, 8));
    t.write(icons + "Mid/126/apps/near.png", solid_png(8, 8));
    t.write(icons + "Mid/48x48/apps/near.png", solid_png(8, 8));
    t.write(icons + "hicolor/48x48/apps/application-x-executable.png", solid_png(8, 8));
    // Stored in hicolor alone, so finding it takes a walk through Base and Mid first.
    t.write(icons + "hicolor/32x32/apps/deep.xpm",
            fx::encode_xpm(2, 2, {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 9, 9, 9, 255}));
    t.write("pixmaps/legacy.xpm", fx::encode_xpm(1, 1, {1, 2, 3, 255}));
    t.write("abs/icon.png", solid_png(16, 16));
    // The first folder is never created, so a base folder that does not exist has to be passed
    // over.
    env.base_dirs = {t.root() / "home/.icons", t.root() / "share/icons"};
    env.pixmaps = t.root() / "pixmaps";
  }
  // Cuts off the random folder name so that results compare with fixed strings, and turns a
  // missing result into readable text for the failure message.
  std::string rel(const std::optional<fs::path>& p) const {
    return p ? fs::relative(*p, t.root()).native() : std::string("(none)");
  }
};

TEST(IconThemeTest, ThemeNameFromXSettingsThenDesktopThenHicolor) {
  orblib::logger::ensure_init();
  ThemeFixture f;
  struct Case {
    std::optional<std::string> xsettings;
    std::vector<std::string> desktops;
    bool adwaita_installed;
    std::string theme;
    std::vector<std::string> chain;
  };
  // A usable setting beats the desktop, even with Adwaita installed. Without a setting, GNOME in
  // the desktop list leads to Adwaita if that theme is installed, while XFCE stays with hicolor. A
  // setting that names a theme which is not installed also ends at hicolor.
  const Case cases[] = {
      {"Base", {}, false, "Base", {"Base", "Mid", "hicolor"}},  // the cycle Mid -> Base ends
      {"Missing", {}, false, "hicolor", {"hicolor"}},
      {std::nullopt, {"GNOME"}, false, "hicolor", {"hicolor"}},
      {std::nullopt, {"GNOME", "KDE"}, true, "Adwaita", {"Adwaita", "hicolor"}},
      {"Base", {"GNOME"}, true, "Base", {"Base", "Mid", "hicolor"}},
      {std::nullopt, {"XFCE"}, true, "hicolor", {"hicolor"}},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so the setting of one case does not leak into the next.
    IconThemeEnv env = f.env;
    const fs::path adw = f.t.root() / "share/icons/Adwaita";
    if (c.adwaita_installed) {
      f.t.write("share/icons/Adwaita/index.theme",
                index_theme("hicolor", {{"48x48/apps", "Size=48"}}));
    } else {
      // The tree is shared by the cases, so Adwaita from an earlier case must go before a case
      // that expects it to be absent.
      fs::remove_all(adw);
    }
    env.desktops = c.desktops;
    // The lambda holds its own copy of the name. Without a setting, the function stays as the
    // fixture left it.
    if (c.xsettings) env.xsettings_icon_theme = [x = *c.xsettings] { return x; };
    IconResolver r(env);
    EXPECT_EQ(r.theme_name(), c.theme) << c.xsettings.value_or("-");
    EXPECT_EQ(r.chain(), c.chain) << c.xsettings.value_or("-");
  }
}

TEST(IconThemeTest, LookupBySizeThemeAndFallback) {
  ThemeFixture f;
  f.env.xsettings_icon_theme = [] { return std::optional<std::string>("Base"); };
  IconResolver r(f.env);
  struct Case {
    std::string icon;
    uint32_t size;
    std::string file;
  };
  const std::string abs = (f.t.root() / "abs/icon.png").native();
  // The chain here is Base, Mid, hicolor, then the pixmaps folder. For "near" at 128 the 126
  // folder counts as a match because 126 + 2 = 128, so it beats the 48x48 copy. "legacy" is in no
  // theme and comes from pixmaps, and an absolute path is returned as it is. A name that nothing
  // matches, or one that steps out of the folder with "..", ends at the generic
  // application-x-executable icon.
  const Case cases[] = {
      {"both", 64, "share/icons/Base/64x64/apps/both.png"},
      {"both", 128, "share/icons/Base/256x256/apps/both.png"},  // smallest at least 128
      {"both", 512, "share/icons/Base/256x256/apps/both.png"},  // else the largest
      {"both.png", 128, "share/icons/Base/256x256/apps/both.png"},
      {"small", 128, "share/icons/Base/64x64/apps/small.png"},  // Scale 2 dirs do not count
      {"vector", 128, "share/icons/Mid/scalable/apps/vector.svg"},
      {"vector.svg", 48, "share/icons/Mid/scalable/apps/vector.svg"},  // the first dir matching
      {"near", 128, "share/icons/Mid/126/apps/near.png"},              // Threshold 2
      {"deep", 128, "share/icons/hicolor/32x32/apps/deep.xpm"},
      {"legacy", 128, "pixmaps/legacy.xpm"},
      {abs, 128, "abs/icon.png"},
      {"nothing-like-it", 128, "share/icons/hicolor/48x48/apps/application-x-executable.png"},
      {"", 128, "share/icons/hicolor/48x48/apps/application-x-executable.png"},
      {"../escape", 128, "share/icons/hicolor/48x48/apps/application-x-executable.png"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f.rel(r.resolve(c.icon, c.size)), c.file) << c.icon << " @" << c.size;
  }
  // With the generic icon gone as well, nothing is left to fall back on and resolve gives no path.
  fs::remove(f.t.root() / "share/icons/hicolor/48x48/apps/application-x-executable.png");
  IconResolver bare(f.env);
  EXPECT_EQ(bare.resolve("nothing-like-it", 128), std::nullopt);
}

TEST(IconThemeTest, IndexRebuiltOnlyWhenAFolderChanges) {
  ThemeFixture f;
  f.env.xsettings_icon_theme = [] { return std::optional<std::string>("Base"); };
  IconResolver r(f.env);
  // This lookup makes sure the indexes it needs exist before the counter is read. The counter
  // belongs to the process and other tests move it too, so only differences are compared.
  ASSERT_TRUE(r.find_name("both", 64));
  const uint64_t builds = icon_dir_index_builds();
  IconResolver next_scan(f.env);  // the process-wide indexes serve the next scan
  ASSERT_TRUE(next_scan.find_name("both", 64));
  EXPECT_EQ(icon_dir_index_builds(), builds);
  f.t.write("share/icons/Base/64x64/apps/fresh.png", solid_png(8, 8));
  // A new file moves the folder's time; make sure it differs even on a coarse clock.
  const fs::path dir = f.t.root() / "share/icons/Base/64x64/apps";
  // The first entry leaves the access time alone, and the second sets the modification time to
  // 12345 seconds after the epoch, far from any time the folder got when it was made.
  struct timespec ts[2] = {{0, UTIME_OMIT}, {12345, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.c_str(), ts, 0), 0);
  IconResolver after(f.env);
  EXPECT_EQ(f.rel(after.find_name("fresh", 64)), "share/icons/Base/64x64/apps/fresh.png");
  // One folder changed, so exactly one index is built again and the others are reused.
  EXPECT_EQ(icon_dir_index_builds(), builds + 1);
}

TEST(IconThemeTest, MalformedIndexThemeSkipsThatTheme) {
  orblib::logger::ensure_init();
  ThemeFixture f;
  // Replaces the valid file. Base still names Mid as its parent, so the chain has to drop Mid and
  // go on to hicolor.
  f.t.write("share/icons/Mid/index.theme", "this is not a key file\n");
  f.env.xsettings_icon_theme = [] { return std::optional<std::string>("Base"); };
  IconResolver r(f.env);
  EXPECT_EQ(r.chain(), (std::vector<std::string>{"Base", "hicolor"}));
  // The chosen name and the chain can differ: the name needs just an installed theme, while the
  // chain lists themes whose folders can be searched.
  f.t.write("share/icons/Base/index.theme", "[Icon Theme]\nName=x\n");  // no Directories
  IconResolver r2(f.env);
  EXPECT_EQ(r2.theme_name(), "Base");  // installed, yet unusable
  EXPECT_EQ(r2.chain(), (std::vector<std::string>{"hicolor"}));
}

// Skips the 8 bytes of width and height, then takes channel c (0 to 3 for red, green, blue,
// alpha). At size 128, the alpha of pixel (64, 0) is at 8 + 64 * 4 + 3 = 267.
uint8_t px_at(const std::vector<uint8_t>& reply, uint32_t size, uint32_t x, uint32_t y, int c) {
  return reply[8 + (size_t(y) * size + x) * 4 + c];
}

TEST(IconThemeTest, DecodesEachFormatFittedAndCentred) {
  orblib::logger::ensure_init();
  ThemeFixture f;
  f.env.xsettings_icon_theme = [] { return std::optional<std::string>("Base"); };
  IconResolver r(f.env);
  app_scanner::ParsedBundle app;
  app.kind = app_scanner::AppKind::DesktopEntry;
  struct Case {
    std::string icon;
    uint32_t size;
    bool centred_bars;  // a non-square image leaves transparent bars top and bottom / sides
  };
  // Every source is smaller than the size asked for, so these cases also cover enlarging: "both"
  // is 8 x 8 and has to fill 128 x 128 with no bars.
  const Case cases[] = {{"both", 128, false},
                        {"small", 128, true},
                        {"vector", 64, true},
                        {"deep", 32, false},
                        {"legacy", 16, false}};
  for (const auto& c : cases) {
    app.icon = c.icon;
    ThemeIcon icon = theme_icon_rgba(app, c.size, r);
    ASSERT_EQ(icon.rgba.size(), 8 + size_t(c.size) * c.size * 4) << c.icon;
    // The sides are little-endian, and the low two bytes are enough for sizes up to 128.
    EXPECT_EQ(icon.rgba[0] | icon.rgba[1] << 8, int(c.size));
    EXPECT_EQ(icon.rgba[4] | icon.rgba[5] << 8, int(c.size));
    const uint32_t mid = c.size / 2;
    EXPECT_EQ(px_at(icon.rgba, c.size, mid, mid, 3), 255) << c.icon;
    if (c.centred_bars) {
      // "small" is 16 x 8: bars above and below; "vector" is 10 x 20: bars left and right.
      const bool wide = c.icon == "small";
      // Fitted into 128, "small" becomes 128 x 64 with 32 empty rows above and below, so rows 0
      // and 127 are probed. Fitted into 64, "vector" becomes 32 x 64 with 16 empty columns at each
      // side, so columns 0 and 63 are probed.
      EXPECT_EQ(px_at(icon.rgba, c.size, wide ? mid : 0, wide ? 0 : mid, 3), 0) << c.icon;
      EXPECT_EQ(px_at(icon.rgba, c.size, wide ? mid : c.size - 1, wide ? c.size - 1 : mid, 3), 0);
    }
  }
  // The SVG is pure red with full alpha: cairo's premultiplied output is made straight.
  app.icon = "vector";
  ThemeIcon svg = theme_icon_rgba(app, 64, r);
  // Pixel (32, 32) lies well inside the drawn columns 16 to 47, so smoothing at the edges cannot
  // change its colour.
  EXPECT_EQ(px_at(svg.rgba, 64, 32, 32, 0), 255);
  EXPECT_EQ(px_at(svg.rgba, 64, 32, 32, 1), 0);
}

TEST(IconThemeTest, DamagedOversizeAndSpecialFilesGiveNoIcon) {
  orblib::logger::ensure_init();
  IconTree t;
  IconThemeEnv env;
  env.base_dirs = {t.root() / "icons"};
  env.pixmaps = t.root() / "pixmaps";
  IconResolver r(env);
  auto png = solid_png(8, 8);
  png.resize(png.size() / 2);
  std::vector<uint8_t> huge = solid_png(1, 1);
  // A PNG starts with an 8-byte signature, a 4-byte chunk length and a 4-byte chunk type, so byte
  // 16 is the top byte of the big-endian width. The chunk's checksum is left as it was, yet the
  // message expected is the one about the size.
  huge[16] = 0x7f;  // IHDR width 0x7f000001: refused before decoding
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    std::string error;
  };
  // The two "big" files are each one step past a limit: kMaxSvgBytes + 1 bytes, and 1025 pixels
  // across.
  const Case cases[] = {
      {"cut.png", png, ""},
      {"huge.png", huge, "at most 4096 a side"},
      {"bad.svg", std::vector<uint8_t>{'<', 's', 'v', 'g'}, "SVG"},
      {"bad.xpm", std::vector<uint8_t>{'x', 'p', 'm'}, ""},
      {"big.svg", std::vector<uint8_t>(kMaxSvgBytes + 1, ' '), "larger than"},
      {"big.xpm", fx::encode_xpm(1025, 1, std::vector<uint8_t>(1025 * 4, 255)), "at most 1024"},
  };
  for (const auto& c : cases) {
    const fs::path p = t.write("pixmaps/" + c.name, c.bytes);
    auto img = load_icon_file(p, 64);
    ASSERT_FALSE(img.has_value()) << c.name;
    EXPECT_NE(img.error().message().find(c.error), std::string::npos)
        << c.name << ": " << img.error().message();
    app_scanner::ParsedBundle app;
    app.kind = app_scanner::AppKind::DesktopEntry;
    app.icon = p.native();
    // The same file through the full path from an application record: no pixels come back, but the
    // file that was tried is still named.
    ThemeIcon icon = theme_icon_rgba(app, 64, r);
    EXPECT_TRUE(icon.rgba.empty()) << c.name;
    EXPECT_EQ(icon.file, p);
  }
  // A FIFO named like an icon neither stalls nor decodes.
  const fs::path fifo = t.root() / "pixmaps/fifo.png";
  // A plain blocking open of a FIFO for reading waits until a writer appears. None ever does here,
  // so a loader that opened it that way would hang instead of returning an error.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto img = load_icon_file(fifo, 64);
  ASSERT_FALSE(img.has_value());
  EXPECT_EQ(img.error().message(), "not a regular file");
}

// ---- the reply and WebP ------------------------------------------------------------------

std::vector<uint8_t> reply_of(uint32_t w, uint32_t h, const std::vector<uint8_t>& px) {
  // Does not compare px with the sides, so a case can claim sides that its bytes do not cover. A
  // width of 300 is written as 44, 1, 0, 0.
  std::vector<uint8_t> r(8 + px.size());
  for (int i = 0; i < 4; ++i) {
    r[i] = uint8_t(w >> (8 * i));
    r[4 + i] = uint8_t(h >> (8 * i));
  }
  for (size_t i = 0; i < px.size(); ++i) r[8 + i] = px[i];
  return r;
}

TEST(IconWebpTest, ReplySizesAreCheckedBeforeUse) {
  orblib::logger::ensure_init();
  struct Case {
    std::vector<uint8_t> reply;
    uint32_t size;
    bool ok;
  };
  const std::vector<uint8_t> four(16, 7);
  // A 2 x 2 reply needs 8 + 2 * 2 * 4 = 24 bytes, so 16 pixel bytes pass and 15 do not. In the
  // last two cases the size asked for is no obstacle, so the refusal has to come from the limit of
  // 16383.
  const Case cases[] = {
      {{}, 128, false},
      {{1, 0, 0}, 128, false},
      {reply_of(0, 2, {}), 128, false},
      {reply_of(2, 2, four), 128, true},
      {reply_of(2, 2, std::vector<uint8_t>(15, 7)), 128, false},       // one byte short
      {reply_of(3, 2, four), 2, false},                                // wider than asked
      {reply_of(0xffffffffu, 0xffffffffu, four), 0xffffffffu, false},  // would overflow
      {reply_of(16384, 1, four), 20000, false},                        // above WebP's limit
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto px = icon_pixels_from_reply(cases[i].reply, cases[i].size, false, "case");
    EXPECT_EQ(px.has_value(), cases[i].ok) << i;
  }
}

TEST(IconWebpTest, LosslessRoundTripOfStraightPixels) {
  IconPixels px;
  px.width = 5;
  px.height = 3;
  px.rgba = fx::pattern_rgba(5, 3);
  // Premultiplied native pixels: 50 % red is (128, 0, 0, 128); alpha 0 keeps no colour.
  std::vector<uint8_t> native = {128, 0, 0, 128, 9, 9, 9, 0, 255, 255, 255, 255, 64, 32, 0, 64};
  auto from_native = icon_pixels_from_reply(reply_of(4, 1, native), 128, true, "native");
  ASSERT_TRUE(from_native);
  EXPECT_EQ(from_native->rgba,
            (std::vector<uint8_t>{255, 0, 0, 128, 0, 0, 0, 0, 255, 255, 255, 255, 255, 128, 0,
                                  64}));  // 32 * 255 / 64 = 127.5, rounded
  // Runs both the plain pattern and the converted pixels through the encoder, so the output of the
  // conversion is shown to be valid input for the encoding.
  for (const IconPixels* p : {&px, &*from_native}) {
    auto webp = encode_webp_lossless(*p);
    ASSERT_TRUE(webp.has_value()) << webp.error().message();
    int w = 0, h = 0;
    uint8_t* out = WebPDecodeRGBA(webp->data(), webp->size(), &w, &h);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(uint32_t(w), p->width);
    ASSERT_EQ(uint32_t(h), p->height);
    // The decoder's buffer is released with WebPFree, so the pixels are copied out first.
    std::vector<uint8_t> decoded(out, out + size_t(w) * h * 4);
    WebPFree(out);
    // Unless its exact option is set, libwebp may change the colour under alpha 0. The converted
    // row still matches byte for byte because its transparent pixel is already 0, 0, 0, 0.
    EXPECT_EQ(decoded, p->rgba);
  }
}

}  // namespace
}  // namespace tarnoli::system_apps
