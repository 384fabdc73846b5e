#include "orblib/utils/image/still_image.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "orblib/utils/image/test_support/image_fixtures.h"

namespace orblib::image_utils {
namespace {

using test::bytes_source;

std::filesystem::path write_file(const std::string& name, const std::vector<uint8_t>& bytes) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / "still_image";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
  return dir / name;
}

// Largest difference of any channel between two RGBA buffers of the same size.
int max_diff(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size()) return 256;
  int d = 0;
  for (size_t i = 0; i < a.size(); ++i) d = std::max(d, std::abs(int{a[i]} - int{b[i]}));
  return d;
}

std::vector<uint8_t> opaque(std::vector<uint8_t> px) {
  for (size_t i = 3; i < px.size(); i += 4) px[i] = 255;
  return px;
}

struct StillCase {
  const char* name;
  std::vector<uint8_t> (*encode)(uint32_t, uint32_t, const std::vector<uint8_t>&);
  bool keeps_alpha;
  int tolerance;
};

TEST(LoadStillImage, EachFormatDecodesToTheExpectedPixels) {
  const uint32_t w = 13, h = 7;
  const auto px = test::pattern_rgba(w, h);
  const StillCase cases[] = {
      {"png", test::encode_png, true, 0},
      {"jpeg", test::encode_jpeg, false, 6},  // quality 100, 4:4:4
      {"webp", test::encode_webp_lossless, true, 0},
      {"bmp", test::encode_bmp, true, 0},
      {"tga", test::encode_tga, true, 0},
      {"ppm", test::encode_ppm, false, 0},
  };
  for (const auto& c : cases) {
    const auto want = c.keeps_alpha ? px : opaque(px);
    // Through a file named by its extension: TGA has no signature.
    auto img = load_still_image(
        ImageSource::path(write_file(std::string("pattern.") + c.name, c.encode(w, h, px))));
    ASSERT_TRUE(img.has_value()) << c.name << ": " << img.error().message();
    EXPECT_EQ(img->width, w) << c.name;
    EXPECT_EQ(img->height, h) << c.name;
    EXPECT_LE(max_diff(img->pixels, want), c.tolerance) << c.name;
  }
}

TEST(LoadStillImage, GifGivesItsFirstFrameAndHdrIsToneMapped) {
  auto gif = load_still_image(bytes_source(test::solid_frames_gif(5, 4, 3)));
  ASSERT_TRUE(gif.has_value()) << gif.error().message();
  EXPECT_EQ(gif->width, 5u);
  EXPECT_EQ((std::vector<uint8_t>(gif->pixels.begin(), gif->pixels.begin() + 4)),
            (std::vector<uint8_t>{255, 0, 0, 255}));

  // Linear 1.0 and 0.0 map to 255 and 0; the HDR file has no signature stb_image skips.
  const std::vector<float> rgb{1.f, 0.f, 1.f, 0.f, 1.f, 0.f};
  auto hdr = load_still_image(bytes_source(test::encode_hdr(2, 1, rgb)));
  ASSERT_TRUE(hdr.has_value()) << hdr.error().message();
  EXPECT_EQ(hdr->pixels, (std::vector<uint8_t>{255, 0, 255, 255, 0, 255, 0, 255}));
}

TEST(LoadStillImage, ThePathsExtensionComesBeforeTheMagicBytes) {
  const auto px = test::pattern_rgba(4, 4);
  const auto png = write_file("real.png", test::encode_png(4, 4, px));
  EXPECT_EQ(load_still_image(ImageSource::path(png)).value().pixels, px);
  // No known extension: the content says PNG.
  const auto no_ext = write_file("noext", test::encode_png(4, 4, px));
  EXPECT_EQ(load_still_image(ImageSource::path(no_ext)).value().pixels, px);
  // The extension says JPEG, so PNG bytes fail as a JPEG.
  const auto wrong = write_file("wrong.jpg", test::encode_png(4, 4, px));
  auto r = load_still_image(ImageSource::path(wrong));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("JPEG: ")) << r.error().message();
}

TEST(LoadStillImage, FormatsWithoutADecoderAndUnknownDataAreErrors) {
  const std::pair<const char*, const char*> cases[] = {
      {"a.tiff", "TIFF images are not supported"},
      {"a.exr", "OpenEXR images are not supported"},
      {"a.qoi", "QOI images are not supported"},
      {"a.ico", "ICO images are not supported"},
      {"a.dds", "DDS images are not supported"},
      {"a.avif", "AVIF images are not supported"},
      {"a.ff", "Farbfeld images are not supported"},
      {"a.pcx", "PCX images are not supported"},
      {"a.txt", "unknown image format"},
  };
  for (const auto& [name, want] : cases) {
    auto r = load_still_image(ImageSource::path(write_file(name, {1, 2, 3, 4, 5, 6, 7, 8})));
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().message(), want);
  }
  auto missing = load_still_image(ImageSource::path("/nonexistent/x.png"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "/nonexistent/x.png: No such file or directory");
}

TEST(LoadStillImage, TruncatedOrDamagedFilesGiveErrors) {
  const auto px = test::pattern_rgba(32, 32);
  const std::pair<const char*, std::vector<uint8_t>> files[] = {
      {"png", test::encode_png(32, 32, px)},
      {"jpeg", test::encode_jpeg(32, 32, px)},
      {"webp", test::encode_webp_lossless(32, 32, px)},
      {"gif", test::solid_frames_gif(32, 32, 1)},
      {"tga", test::encode_tga(32, 32, px)},
      {"bmp", test::encode_bmp(32, 32, px)},
      {"ppm", test::encode_ppm(32, 32, px)},
  };
  for (const auto& [name, full] : files) {
    // Cut through the pixel data; where the last byte is a pixel's, without it alone.
    auto cut =
        std::vector<uint8_t>(full.begin(), full.begin() + static_cast<long>(full.size() / 2));
    if (name == std::string_view("bmp") || name == std::string_view("tga") ||
        name == std::string_view("ppm")) {
      const auto short_by_one =
          write_file(std::string("short.") + name, {full.begin(), full.end() - 1});
      EXPECT_FALSE(load_still_image(ImageSource::path(short_by_one)).has_value())
          << name << " short by one byte";
    }
    EXPECT_FALSE(load_still_image(ImageSource::path(write_file(std::string("cut.") + name, cut)))
                     .has_value())
        << name << " truncated";
    auto damaged = full;
    for (size_t i = 2; i < 24 && i < damaged.size(); ++i) damaged[i] ^= 0x5A;  // past the signature
    EXPECT_FALSE(
        load_still_image(ImageSource::path(write_file(std::string("bad.") + name, damaged)))
            .has_value())
        << name << " damaged";
  }
}

uint32_t crc32(std::span<const uint8_t> bytes) {
  uint32_t c = 0xFFFFFFFF;
  for (uint8_t b : bytes) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

TEST(LoadStillImage, DeclaredSizesAreCheckedBeforeBuffersAreSized) {
  // A valid PNG whose header says 100000 x 100000 (40 GB of RGBA).
  auto png = test::encode_png(1, 1, {1, 2, 3, 4});
  const size_t ihdr = 8 + 4;  // signature, chunk length; then "IHDR"
  ASSERT_EQ(std::string(png.begin() + ihdr, png.begin() + ihdr + 4), "IHDR");
  const uint8_t side[4] = {0x00, 0x01, 0x86, 0xA0};
  std::copy(side, side + 4, png.begin() + ihdr + 4);
  std::copy(side, side + 4, png.begin() + ihdr + 8);
  const uint32_t crc = crc32(std::span(png).subspan(ihdr, 4 + 13));
  for (int i = 0; i < 4; ++i)
    png[ihdr + 17 + static_cast<size_t>(i)] = static_cast<uint8_t>(crc >> (24 - 8 * i));
  auto r = load_still_image(bytes_source(png));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "image is too large (100000x100000)");
}

TEST(LoadStillImage, ScalesToTheRequestedSize) {
  std::vector<uint8_t> px;
  for (int i = 0; i < 16; ++i) px.insert(px.end(), {200, 100, 50, 255});
  auto img = load_still_image(bytes_source(test::encode_png(4, 4, px)), ImageSize{8, 2});
  ASSERT_TRUE(img.has_value()) << img.error().message();
  EXPECT_EQ(img->width, 8u);
  EXPECT_EQ(img->height, 2u);
  std::vector<uint8_t> want;
  for (int i = 0; i < 16; ++i) want.insert(want.end(), {200, 100, 50, 255});
  EXPECT_LE(max_diff(img->pixels, want), 1);
  EXPECT_FALSE(
      load_still_image(bytes_source(test::encode_png(4, 4, px)), ImageSize{0, 2}).has_value());
}

}  // namespace
}  // namespace orblib::image_utils
