// Bundle icons: fixture bundles with .icns files built here from PNGs the test encodes and
// hand-made RLE and ARGB elements.
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "native/host_handles.h"
#include "native/icns.h"
#include "native/orbhost.h"

namespace {

namespace fs = std::filesystem;
using Pixels = std::vector<uint8_t>;

Pixels icon_png(uint32_t w, uint32_t h, const Pixels& rgba) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = w;
  img.height = h;
  img.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_to_memory(&img, nullptr, &size, 0, rgba.data(), 0, nullptr));
  Pixels out(size);
  EXPECT_TRUE(png_image_write_to_memory(&img, out.data(), &size, 0, rgba.data(), 0, nullptr));
  out.resize(size);
  return out;
}

Pixels solid(uint32_t w, uint32_t h, std::array<uint8_t, 4> px) {
  Pixels p;
  for (uint32_t i = 0; i < w * h; ++i) p.insert(p.end(), px.begin(), px.end());
  return p;
}

void put_be32(Pixels& out, uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(uint8_t(v >> (8 * i)));
}

Pixels icns(const std::vector<std::pair<std::string, Pixels>>& elements) {
  Pixels body;
  for (const auto& [type, data] : elements) {
    body.insert(body.end(), type.begin(), type.end());
    put_be32(body, uint32_t(data.size() + 8));
    body.insert(body.end(), data.begin(), data.end());
  }
  Pixels out = {'i', 'c', 'n', 's'};
  put_be32(out, uint32_t(body.size() + 8));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// One plane of n bytes of value v in icns run-length coding (repeat packets of up to 130).
void rle_plane(Pixels& out, size_t n, uint8_t v) {
  while (n >= 3) {
    const size_t run = std::min<size_t>(n, 130);
    out.push_back(uint8_t(0x80 + run - 3));
    out.push_back(v);
    n -= run;
  }
  for (; n > 0; --n) {
    out.push_back(0);
    out.push_back(v);
  }
}

class BundleIcon : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orbhost_icon_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A bundle whose Info.plist (old-style text) holds `info` and whose Resources hold `files`.
  std::string bundle(const std::string& name, const std::string& info,
                     const std::vector<std::pair<std::string, Pixels>>& files) {
    const fs::path b = dir_ / name;
    fs::create_directories(b / "Contents" / "Resources");
    std::ofstream(b / "Contents" / "Info.plist") << info;
    for (const auto& [file, bytes] : files) {
      std::ofstream(b / "Contents" / "Resources" / file, std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    return b.string();
  }

  static Pixels icon(const std::string& path, uint32_t size) {
    orbhost::BytesHandle h(hostwin_file_icon_rgba(orbhost::str_ref(path), size));
    return Pixels(h.bytes().begin(), h.bytes().end());
  }

  fs::path dir_;
};

TEST_F(BundleIcon, HeaderAndScaledPngMatchesReference) {
  // 256 px with colour and alpha gradients; a 2 × 2 box of premultiplied pixels is the reference.
  Pixels src(256 * 256 * 4);
  for (uint32_t y = 0; y < 256; ++y) {
    for (uint32_t x = 0; x < 256; ++x) {
      uint8_t* p = &src[(y * 256 + x) * 4];
      p[0] = uint8_t(x);
      p[1] = uint8_t(y);
      p[2] = uint8_t((x * 7 + y * 3) & 0xFF);
      p[3] = uint8_t(255 - ((x + y) & 0xFF) / 2);
    }
  }
  const auto b = bundle("Big.app", "{ CFBundleIconFile = Big; }",
                        {{"Big.icns", icns({{"ic08", icon_png(256, 256, src)}})}});
  const Pixels out = icon(b, 128);
  ASSERT_EQ(out.size(), 8u + 65536u);
  EXPECT_EQ(Pixels(out.begin(), out.begin() + 8), (Pixels{0x80, 0, 0, 0, 0x80, 0, 0, 0}));
  int worst = 0;
  for (uint32_t y = 0; y < 128; ++y) {
    for (uint32_t x = 0; x < 128; ++x) {
      double acc[4] = {0, 0, 0, 0};
      for (uint32_t k = 0; k < 4; ++k) {
        const uint8_t* p = &src[((2 * y + k / 2) * 256 + 2 * x + k % 2) * 4];
        for (int c = 0; c < 3; ++c) acc[c] += p[c] * p[3] / 255.0 / 4;
        acc[3] += p[3] / 4.0;
      }
      for (int c = 0; c < 4; ++c) {
        const int want = int(acc[c] + 0.5);
        worst = std::max(worst, std::abs(int(out[8 + (y * 128 + x) * 4 + c]) - want));
      }
    }
  }
  EXPECT_LE(worst, 1);
}

TEST_F(BundleIcon, HalfAlphaRedIsPremultipliedFromEveryElementKind) {
  Pixels rle;
  rle_plane(rle, 256, 255);
  rle_plane(rle, 256, 0);
  rle_plane(rle, 256, 0);
  Pixels argb = {'A', 'R', 'G', 'B'};
  rle_plane(argb, 256, 128);
  rle_plane(argb, 256, 255);
  rle_plane(argb, 256, 0);
  rle_plane(argb, 256, 0);
  const std::vector<std::pair<std::string, std::vector<std::pair<std::string, Pixels>>>> kinds = {
      {"png", {{"icp4", icon_png(16, 16, solid(16, 16, {255, 0, 0, 128}))}}},
      {"rle", {{"is32", rle}, {"s8mk", Pixels(256, 128)}}},
      {"argb", {{"ic04", argb}}},
  };
  for (const auto& [kind, elements] : kinds) {
    SCOPED_TRACE(kind);
    const auto b =
        bundle(kind + ".app", "{ CFBundleIconName = \"app\"; }", {{"app.icns", icns(elements)}});
    const Pixels out = icon(b, 16);
    ASSERT_EQ(out.size(), 8u + 16 * 16 * 4);
    for (size_t i = 8; i < out.size(); i += 4) {
      ASSERT_EQ(Pixels(out.begin() + long(i), out.begin() + long(i) + 4), (Pixels{128, 0, 0, 128}))
          << i;
    }
  }
}

TEST_F(BundleIcon, PicksSmallestElementAtLeastTheSizeElseTheLargest) {
  Pixels red_rle;
  for (int c = 0; c < 3; ++c) rle_plane(red_rle, 256, c == 0 ? 255 : 0);
  const auto b = bundle(
      "Pick.app", "{ CFBundleIconFile = \"pick.icns\"; }",
      {{"pick.icns", icns({{"is32", red_rle},
                           {"ic09", Pixels{0xFF, 0x4F, 0xFF, 0x51}},  // JPEG 2000
                           {"icp5", icon_png(32, 32, solid(32, 32, {0, 0, 255, 255}))},
                           {"ic07", icon_png(128, 128, solid(128, 128, {0, 255, 0, 255}))}})}});
  const std::pair<uint32_t, Pixels> cases[] = {{16, {255, 0, 0, 255}},
                                               {24, {0, 0, 255, 255}},
                                               {100, {0, 255, 0, 255}},
                                               {600, {0, 255, 0, 255}}};
  for (const auto& [size, px] : cases) {
    const Pixels out = icon(b, size);
    ASSERT_EQ(out.size(), 8u + size_t(size) * size * 4) << size;
    EXPECT_EQ(Pixels(out.begin() + 8, out.begin() + 12), px) << size;
  }
}

TEST_F(BundleIcon, AspectKeptAndCentred) {
  const auto b =
      bundle("Wide.app", "{ CFBundleIconFile = w; }",
             {{"w.icns", icns({{"icp5", icon_png(32, 16, solid(32, 16, {0, 0, 0, 255}))}})}});
  const Pixels out = icon(b, 32);
  ASSERT_EQ(out.size(), 8u + 32 * 32 * 4);
  for (uint32_t y = 0; y < 32; ++y) {
    EXPECT_EQ(out[8 + (y * 32 + 5) * 4 + 3], (y >= 8 && y < 24) ? 255 : 0) << y;
  }
}

TEST_F(BundleIcon, NoIconGivesAnEmptyHandle) {
  const Pixels good = icns({{"icp4", icon_png(16, 16, solid(16, 16, {1, 2, 3, 255}))}});
  const auto ok = bundle("Ok.app", "{ CFBundleIconFile = ok; }", {{"ok.icns", good}});
  ASSERT_FALSE(icon(ok, 16).empty());
  // Outside the bundle: a name with a path in it counts as absent, and a link is not followed.
  std::ofstream(dir_ / "outside.icns", std::ios::binary)
      .write(reinterpret_cast<const char*>(good.data()), std::streamsize(good.size()));
  const auto escape = bundle("Esc.app", "{ CFBundleIconFile = \"../../../outside.icns\"; }", {});
  const auto dots =
      bundle("Dots.app", "{ CFBundleIconFile = \"..\"; CFBundleIconName = \".\"; }", {});
  const auto linked = bundle("Link.app", "{ CFBundleIconFile = l; }", {});
  fs::create_symlink(dir_ / "outside.icns", fs::path(linked) / "Contents/Resources/l.icns");
  // A length that runs past the file; a PNG claiming a huge size; nothing decodable.
  Pixels lying = good;
  lying[12] = 0x7F;
  Pixels huge_png = icon_png(16, 16, solid(16, 16, {1, 2, 3, 255}));
  huge_png[16] = 0x7F;  // IHDR width's high byte
  const auto lie = bundle("Lie.app", "{ CFBundleIconFile = x; }", {{"x.icns", lying}});
  const auto huge =
      bundle("Huge.app", "{ CFBundleIconFile = x; }", {{"x.icns", icns({{"ic10", huge_png}})}});
  const auto mask_only =
      bundle("Mask.app", "{ CFBundleIconFile = x; }",
             {{"x.icns", icns({{"s8mk", Pixels(256, 1)}, {"is32", Pixels(5, 0)}})}});
  const auto no_plist = (dir_ / "Plain.app").string();
  fs::create_directories(no_plist);
  for (const auto& path :
       {escape, dots, linked, lie, huge, mask_only, no_plist, (dir_ / "missing").string()}) {
    EXPECT_TRUE(icon(path, 16).empty()) << path;
  }
  EXPECT_TRUE(icon(ok, 0).empty());
  EXPECT_TRUE(icon(ok, orbhost::kIconMaxSize + 1).empty());
  EXPECT_TRUE(icon("", 16).empty());
  EXPECT_TRUE(icon(ok + "\xFF", 16).empty());  // not UTF-8: the empty path
  const HostBytesHandle none = hostwin_file_icon_rgba(HostStrRef{nullptr, 0}, 16);
  EXPECT_EQ(none.ptr, nullptr);
}

}  // namespace
