/*
 * Checks decoding, format detection, scaling and error messages by round trips: fixtures encode
 * known pixels, the loaders decode them, and the buffers are compared exactly or through
 * `max_diff` with a small tolerance. Where the extension matters, the bytes go through files made
 * by `write_file`; otherwise they mostly come from memory, so the content has to identify the
 * format. Many failure cases start from a valid file and change one field or cut its end, and they
 * match the message so that the intended check is seen to be the one that fired.
 */
#include "orblib/utils/image/still_image.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>

#include "orblib/utils/image/more_decoders.h"
#include "orblib/utils/image/test_support/image_fixtures.h"
#include "orblib/utils/image/test_support/more_image_fixtures.h"

namespace orblib::image_utils {
namespace {

using test::bytes_source;

// The stream is a temporary, so it is flushed and closed at the end of its statement and the file
// is complete when the path is returned. Writing the same name again replaces the earlier file.
std::filesystem::path write_file(const std::string& name, const std::vector<uint8_t>& bytes) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / "still_image";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
  return dir / name;
}

// Largest difference of any channel between two RGBA buffers of the same size.
int max_diff(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  // Two bytes differ by at most 255, so 256 makes a size mismatch fail with every tolerance used
  // here.
  if (a.size() != b.size()) return 256;
  int d = 0;
  for (size_t i = 0; i < a.size(); ++i) d = std::max(d, std::abs(int{a[i]} - int{b[i]}));
  return d;
}

// Builds the expected pixels for formats that store no alpha. It works on its own copy, so the
// caller's pattern stays usable for the other cases.
std::vector<uint8_t> opaque(std::vector<uint8_t> px) {
  for (size_t i = 3; i < px.size(); i += 4) px[i] = 255;
  return px;
}

// One round trip: `keeps_alpha` selects the original pattern or its opaque copy as the expected
// result, and `tolerance` is the largest channel difference allowed, 0 for lossless formats.
struct StillCase {
  const char* name;
  std::vector<uint8_t> (*encode)(uint32_t, uint32_t, const std::vector<uint8_t>&);
  bool keeps_alpha;
  int tolerance;
};

TEST(LoadStillImage, EachFormatDecodesToTheExpectedPixels) {
  // The sides differ, so a decoder that swapped width and height would be noticed.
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
    // An ASSERT is needed here because the lines below dereference the result; the ones after it
    // are EXPECTs, so one run shows every mismatch of a case.
    ASSERT_TRUE(img.has_value()) << c.name << ": " << img.error().message();
    EXPECT_EQ(img->width, w) << c.name;
    EXPECT_EQ(img->height, h) << c.name;
    EXPECT_LE(max_diff(img->pixels, want), c.tolerance) << c.name;
  }
}

TEST(LoadStillImage, GifGivesItsFirstFrameAndHdrIsToneMapped) {
  // Three frames go in and only the first, a red one, may come out. Checking one pixel is enough
  // to tell it, as each frame is a single colour.
  auto gif = load_still_image(bytes_source(test::solid_frames_gif(5, 4, 3)));
  ASSERT_TRUE(gif.has_value()) << gif.error().message();
  EXPECT_EQ(gif->width, 5u);
  EXPECT_EQ((std::vector<uint8_t>(gif->pixels.begin(), gif->pixels.begin() + 4)),
            (std::vector<uint8_t>{255, 0, 0, 255}));

  // Linear 1.0 and 0.0 map to 255 and 0; the HDR file has no signature stb_image skips.
  const std::vector<float> rgb{1.f, 0.f, 1.f, 0.f, 1.f, 0.f};
  auto hdr = load_still_image(bytes_source(test::encode_hdr(2, 1, rgb)));
  ASSERT_TRUE(hdr.has_value()) << hdr.error().message();
  // HDR data has no alpha; the fourth byte of both pixels is the 255 that stb_image adds when
  // asked for four channels.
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
  // The prefix shows which decoder was chosen, which a bare failure would not.
  EXPECT_TRUE(r.error().message().starts_with("JPEG: ")) << r.error().message();
}

TEST(LoadStillImage, FormatsWithoutADecoderAndUnknownDataAreErrors) {
  // Eight arbitrary bytes are enough: the first four names are refused by their format alone,
  // before the content is looked at. For the last one neither the extension nor the bytes suggest
  // a format.
  const std::pair<const char*, const char*> cases[] = {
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
  // Both texts are recognised as PNM by their signature and then refused by the second byte,
  // before stb_image sees them.
  for (const char* text : {"P3\n1 1\n255\n1 2 3\n", "P7\nWIDTH 1\n"}) {
    auto r = load_still_image(bytes_source(std::vector<uint8_t>(text, text + std::strlen(text))));
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().message(), "text PNM and PAM images are not supported");
  }
  // Reading the source comes before format detection, so the file system's error is reported
  // although the extension is a known one.
  auto missing = load_still_image(ImageSource::path("/nonexistent/x.png"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "/nonexistent/x.png: No such file or directory");
}

// Each file is damaged in up to three ways: one byte short, cut in half, and with its header bytes
// changed. The names keep their extensions, so the right decoder receives the damaged data instead
// of detection failing first.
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
    // These are the formats decoded by stb_image, which would fill in the missing byte and report
    // success; the `ran_out` flag of its input callbacks is what turns this into an error.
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
    // XOR with a non-zero mask changes every byte it touches, here indices 2 to 23, whatever the
    // encoder wrote there.
    for (size_t i = 2; i < 24 && i < damaged.size(); ++i) damaged[i] ^= 0x5A;  // past the signature
    EXPECT_FALSE(
        load_still_image(ImageSource::path(write_file(std::string("bad.") + name, damaged)))
            .has_value())
        << name << " damaged";
  }
}

// The bitwise CRC-32 that PNG chunks use. `0u - (c & 1)` is all ones when the low bit is set and 0
// otherwise, so the polynomial is applied without a branch.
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
  // Offset 12 is the chunk's type. Counted from there, the width is at 4, the height at 8 and the
  // checksum at 17, after 4 type bytes and 13 data bytes.
  const size_t ihdr = 8 + 4;  // signature, chunk length; then "IHDR"
  ASSERT_EQ(std::string(png.begin() + ihdr, png.begin() + ihdr + 4), "IHDR");
  // 100000 is 0x000186A0, stored with the high byte first as PNG requires.
  const uint8_t side[4] = {0x00, 0x01, 0x86, 0xA0};
  std::copy(side, side + 4, png.begin() + ihdr + 4);
  std::copy(side, side + 4, png.begin() + ihdr + 8);
  // The checksum covers the type and the data but not the length field. It has to be recomputed,
  // or libpng would reject the header and the size check would never be reached.
  const uint32_t crc = crc32(std::span(png).subspan(ihdr, 4 + 13));
  for (int i = 0; i < 4; ++i)
    png[ihdr + 17 + static_cast<size_t>(i)] = static_cast<uint8_t>(crc >> (24 - 8 * i));
  auto r = load_still_image(bytes_source(png));
  ASSERT_FALSE(r.has_value());
  // Naming the dimensions in the expected text proves that the size check refused the file, not a
  // failed allocation or a decoding error.
  EXPECT_EQ(r.error().message(), "image is too large (100000x100000)");
}

TEST(LoadStillImage, ScalesToTheRequestedSize) {
  std::vector<uint8_t> px;
  for (int i = 0; i < 16; ++i) px.insert(px.end(), {200, 100, 50, 255});
  // One side grows and the other shrinks in the same call, so the proportions are not kept. A
  // uniform colour must survive any filter, up to a rounding step of 1.
  auto img = load_still_image(bytes_source(test::encode_png(4, 4, px)), ImageSize{8, 2});
  ASSERT_TRUE(img.has_value()) << img.error().message();
  EXPECT_EQ(img->width, 8u);
  EXPECT_EQ(img->height, 2u);
  std::vector<uint8_t> want;
  // The count stays at 16 because 8 x 2 has as many pixels as 4 x 4.
  for (int i = 0; i < 16; ++i) want.insert(want.end(), {200, 100, 50, 255});
  EXPECT_LE(max_diff(img->pixels, want), 1);
  EXPECT_FALSE(
      load_still_image(bytes_source(test::encode_png(4, 4, px)), ImageSize{0, 2}).has_value());
}

// Pixels with alpha only 0 or 255, and the colour of the transparent ones black: what
// formats with a binary transparency give back.
std::vector<uint8_t> binary_alpha(uint32_t w, uint32_t h) {
  auto px = test::pattern_rgba(w, h, true);
  for (size_t i = 0; i < px.size(); i += 4) {
    // Pixels 2, 7, 12 and so on become transparent black. Clearing the colour as well matters,
    // since a format that only marks a pixel as transparent cannot return the colour behind it.
    if ((i / 4) % 5 == 2) px[i] = px[i + 1] = px[i + 2] = px[i + 3] = 0;
  }
  return px;
}

// At most `n` distinct colours, some pixels masked out (alpha 0).
std::vector<uint8_t> few_colours(uint32_t w, uint32_t h, uint32_t n) {
  std::vector<uint8_t> px;
  for (uint32_t i = 0; i < w * h; ++i) {
    // The `i / w` term shifts the sequence from row to row, so rows differ and a wrong row order
    // would show.
    const uint32_t c = (i * 7 + i / w) % n;
    // The products wrap to a byte: colour 5 gives red 265 - 256 = 9, green 100 and blue 485 - 256
    // = 229. As 53 is odd, different values of `c` below 256 give different reds, so the palette
    // really has separate entries.
    px.insert(px.end(), {static_cast<uint8_t>(c * 53), static_cast<uint8_t>(255 - c * 31),
                         static_cast<uint8_t>(c * 97), static_cast<uint8_t>(i % 3 == 0 ? 0 : 255)});
  }
  return px;
}

TEST(LoadStillImage, FurtherFormatsDecodeToTheEncodersInput) {
  const uint32_t w = 13, h = 7;
  const auto px = test::pattern_rgba(w, h);
  // The EXR input: linear values whose tone-mapped bytes are known.
  std::vector<float> linear(size_t{w} * h * 4);
  // The expected bytes come from the library's own conversion functions, so this case checks how
  // EXR samples are read and ordered, not the tone curve.
  std::vector<uint8_t> exr_want(linear.size());
  for (size_t i = 0; i < linear.size(); ++i) {
    // The values run from 0 to 1 in steps of 1/8, which half and single floats both hold exactly.
    // Index 4, the second pixel's red, is 0.5 and becomes 186; every fourth value is alpha and
    // stays linear.
    linear[i] = static_cast<float>(i % 9) / 8.f;
    exr_want[i] = i % 4 == 3 ? hdr_alpha_to_u8(linear[i]) : hdr_colour_to_u8(linear[i]);
  }
  const auto pal2 = few_colours(w, h, 2), pal16 = few_colours(w, h, 16),
             pal200 = few_colours(w, h, 200);
  // Wraps one bitmap entry in an icon file. With `zero_alpha` the 32-bit pixels carry no alpha at
  // all, and the decoder has to take transparency from the mask instead.
  const auto bmp = [&](int bpp, const std::vector<uint8_t>& in, bool zero_alpha = false) {
    return test::encode_ico({{w, h, bpp, test::ico_bmp_entry(w, h, bpp, in, zero_alpha)}});
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    std::vector<uint8_t> want;
    int tolerance = 0;
  };
  // Cases without a fourth value require exact equality. The EXR file at (-3, 5) holds the same
  // samples with a shifted window, which must not move the pixels, and the cursor differs from the
  // icon in the directory's type number.
  const Case cases[] = {
      // libtiff premultiplies: the way back rounds.
      {"tiff", test::encode_tiff(w, h, px), px, 1},
      {"qoi", test::encode_qoi(w, h, px), px},
      {"exr", test::encode_exr(w, h, linear), exr_want},
      {"exr at (-3, 5)", test::encode_exr(w, h, linear, -3, 5), exr_want},
      {"ico png", test::encode_ico({{w, h, 32, test::encode_png(w, h, px)}}), px},
      {"cur png", test::encode_ico({{w, h, 32, test::encode_png(w, h, px)}}, 2), px},
      {"ico 1 bpp", bmp(1, pal2), test::ico_masked(pal2)},
      {"ico 4 bpp", bmp(4, pal16), test::ico_masked(pal16)},
      {"ico 8 bpp", bmp(8, pal200), test::ico_masked(pal200)},
      {"ico 24 bpp", bmp(24, px), test::ico_masked(px)},
      {"ico 32 bpp", bmp(32, px), px},
      {"ico 32 bpp, alpha all 0: the mask", bmp(32, px, true), test::ico_masked(px)},
      {"xpm", test::encode_xpm(w, h, binary_alpha(w, h)), binary_alpha(w, h)},
  };
  for (const auto& c : cases) {
    // By content: each has a signature.
    auto img = load_still_image(bytes_source(c.file));
    ASSERT_TRUE(img.has_value()) << c.name << ": " << img.error().message();
    EXPECT_EQ(img->width, w) << c.name;
    EXPECT_EQ(img->height, h) << c.name;
    EXPECT_LE(max_diff(img->pixels, c.want), c.tolerance) << c.name;
  }
}

TEST(LoadStillImage, IcoTakesTheLargestEntryThenTheDeepest) {
  const auto small = test::pattern_rgba(4, 4), big = test::pattern_rgba(8, 8);
  const auto grey = few_colours(8, 8, 2);
  // Size rules out the first entry and depth then decides among the three 8 x 8 ones. The winner
  // is neither the first nor the last, so picking by position would fail.
  const auto ico = test::encode_ico({
      {4, 4, 32, test::ico_bmp_entry(4, 4, 32, small)},
      {8, 8, 1, test::ico_bmp_entry(8, 8, 1, grey)},
      {8, 8, 32, test::encode_png(8, 8, big)},
      {8, 8, 24, test::ico_bmp_entry(8, 8, 24, big)},
  });
  auto img = decode_ico(ico);
  ASSERT_TRUE(img.has_value()) << img.error().message();
  EXPECT_EQ(img->width, 8u);
  EXPECT_EQ(img->pixels, big);
  // 256 is written as 0 in the directory.
  const auto large = test::pattern_rgba(256, 256);
  auto img256 = decode_ico(
      test::encode_ico({{16, 16, 32, test::encode_png(16, 16, test::pattern_rgba(16, 16))},
                        {256, 256, 32, test::encode_png(256, 256, large)}}));
  ASSERT_TRUE(img256.has_value()) << img256.error().message();
  // Had the 0 been read as a side of no length, the 16 x 16 entry would have won.
  EXPECT_EQ(img256->width, 256u);
}

TEST(LoadStillImage, XpmColourForms) {
  // The values line means 7 wide, 1 high, 7 colours and 1 character a pixel, so the single row
  // "abcdefg" shows each colour once, in the order of definition.
  const std::string text =
      "/* XPM */\n"
      "static char *c[] = {\n"
      "/* a comment with \"quotes\" is skipped */\n"
      "\"7 1 7 1\",\n"
      "\"a c #f00\", \"b c #00000000FFFF\", \"c c red\", \"d c Light  GOLDENROD\",\n"
      "\"e c None\", \"f c no-such-colour\", \"g g #808080\",\n"
      "\"abcdefg\"};\n";
  auto img = decode_xpm(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  ASSERT_TRUE(img.has_value()) << img.error().message();
  // Colour names depend on a file of the machine running the test. Without it they decode to
  // black, so the expected bytes are chosen to match; the hex forms and None do not depend on it.
  const bool have_names = std::filesystem::exists("/usr/share/X11/rgb.txt") ||
                          std::filesystem::exists("/etc/X11/rgb.txt");
  const std::vector<uint8_t> want = {
      255,
      0,
      0,
      255,  // #f00
      0,
      0,
      255,
      255,  // 16 bits a component
      uint8_t(have_names ? 255 : 0),
      0,
      0,
      255,  // red
      uint8_t(have_names ? 238 : 0),
      uint8_t(have_names ? 221 : 0),
      uint8_t(have_names ? 130 : 0),
      255,
      0,
      0,
      0,
      0,  // None
      0,
      0,
      0,
      255,  // unknown: black
      128,
      128,
      128,
      255,  // a grey-scale value when there is no colour one
  };
  EXPECT_EQ(img->pixels, want);
}

std::vector<uint8_t> text_bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

// Overwrites four bytes, low byte first, in a copy: 1 << 30 becomes 00 00 00 40. The base file
// stays intact for the other cases, and calls can be nested to change two fields. `at + 4` must
// not pass the end.
std::vector<uint8_t> with_u32le(std::vector<uint8_t> b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
  return b;
}
// The same with the high byte first, as the QOI header stores its sides: 1 << 16 becomes 00 01 00
// 00.
std::vector<uint8_t> with_u32be(std::vector<uint8_t> b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (24 - 8 * i));
  return b;
}

// Offset of an EXR header attribute's value.
size_t exr_attr_value(const std::vector<uint8_t>& b, std::string_view name) {
  // The terminating zero is part of the search, so a longer attribute name that merely starts with
  // `name` does not match.
  const std::string key = std::string(name) + '\0';
  auto it = std::search(b.begin(), b.end(), key.begin(), key.end());
  size_t at = static_cast<size_t>(it - b.begin()) + key.size();
  while (b[at] != 0) ++at;  // the type name
  // Steps over the type name's zero and the 4-byte value size. For "dataWindow" of type "box2i"
  // that is 11 + 6 + 4 = 21 bytes from the start of the name. The attribute must exist, or the
  // walk would leave the buffer.
  return at + 1 + 4;
}

TEST(LoadStillImage, LyingOrTruncatedFurtherFormatsGiveErrors) {
  const auto px = test::pattern_rgba(16, 16);
  const auto ico = test::encode_ico({{16, 16, 24, test::ico_bmp_entry(16, 16, 24, px)}});
  const auto ico_png = test::encode_ico({{16, 16, 32, test::encode_png(16, 16, px)}});
  // The bitmap follows a 6-byte directory header and one 16-byte entry. In that entry, size and
  // offset are at 8 and 12; in the bitmap header, width, height and depth are at 4, 8 and 14. The
  // stored height counts the mask too, so a 16-pixel icon says 32.
  const size_t dib = 6 + 16;
  const auto tiff = test::encode_tiff(16, 16, px);
  const auto qoi = test::encode_qoi(16, 16, px);
  const auto exr = test::encode_exr(16, 16, std::vector<float>(16 * 16 * 4, 0.5f));
  // The window is four 32-bit integers: left, top, right, bottom. Offsets 8 and 12 are thus the
  // inclusive maxima, and a right edge of 100000 gives a width of 100001. The four bytes before
  // the value hold its size, 16 for this type.
  const size_t win = exr_attr_value(exr, "dataWindow");
  const auto xpm = test::encode_xpm(4, 4, binary_alpha(4, 4));
  const std::string xpm_text(xpm.begin(), xpm.end());
  // Replaces the first occurrence only. If `from` is not in the text, `replace` throws, so a
  // change in the encoder's output cannot quietly leave a valid file behind.
  auto xpm_with = [&](std::string_view from, std::string_view to) {
    std::string s = xpm_text;
    s.replace(s.find(from), from.size(), to);
    return text_bytes(s);
  };
  // TIFF: the header points at a directory past the end; a width of 100000 in a valid file.
  auto tiff_no_dir = tiff;
  // Eight bytes are just the header, whose directory offset now points past the end.
  tiff_no_dir.resize(8);
  std::vector<uint8_t> tiff_huge = test::encode_tiff(1, 1, {1, 2, 3, 4});
  {
    // Every directory entry of tag 256/257 (image width, length) gets 100000.
    const uint32_t ifd =
        tiff_huge[4] | (tiff_huge[5] << 8) | (tiff_huge[6] << 16) | (tiff_huge[7] << 24);
    // The directory starts with a 16-bit entry count, followed by entries of 12 bytes: tag at 0,
    // type at 2, count at 4, value at 8.
    const uint16_t n = static_cast<uint16_t>(tiff_huge[ifd] | (tiff_huge[ifd + 1] << 8));
    for (uint16_t i = 0; i < n; ++i) {
      const size_t e = ifd + 2 + size_t{i} * 12;
      const uint16_t tag = static_cast<uint16_t>(tiff_huge[e] | (tiff_huge[e + 1] << 8));
      if (tag == 256 || tag == 257) {
        // The type is forced to a 32-bit one because 100000 does not fit the 16-bit type that
        // these tags may also use.
        tiff_huge[e + 2] = 4, tiff_huge[e + 3] = 0;  // LONG
        tiff_huge = with_u32le(tiff_huge, e + 8, 100000);
      }
    }
  }
  // `error` is matched as a part of the message. Where the wording belongs to a library, only the
  // format prefix is given.
  struct Bad {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* error;  // what the message contains
  };
  // Sizes above the RGBA budget must be refused for their size, while those within it must fail
  // against the actual data: the 1-pixel-wide EXR and the 100 x 100 XPM end as truncated files.
  // The XPM width 4294967297 is 2^32 + 1, which would pass as 1 if it were cut to 32 bits.
  const Bad bad[] = {
      {"ico entry offset past the end", with_u32le(ico, 6 + 12, 1u << 30),
       "ICO: image data (872 bytes at 1073741824) past the end of the file"},
      {"ico entry size past the end", with_u32le(ico, 6 + 8, static_cast<uint32_t>(ico.size())),
       "past the end of the file"},
      {"ico no entries", {0, 0, 1, 0, 0, 0}, "ICO: no images"},
      {"ico directory cut", {ico.begin(), ico.begin() + 12}, "ICO: truncated directory"},
      {"ico bitmap height 0", with_u32le(ico, dib + 8, 0), "ICO: bad bitmap size 16x0"},
      {"ico bitmap height negative", with_u32le(ico, dib + 8, static_cast<uint32_t>(-32)),
       "ICO: bad bitmap size 16x-32"},
      {"ico bitmap width negative", with_u32le(ico, dib + 4, static_cast<uint32_t>(-16)),
       "ICO: bad bitmap size -16x32"},
      {"ico bitmap 2^30 wide", with_u32le(ico, dib + 4, 1u << 30),
       "image is too large (1073741824x16)"},
      {"ico bitmap depth 7",
       [&] {
         auto b = ico;
         b[dib + 14] = 7;
         return b;
       }(),
       "ICO: unsupported bit depth 7"},
      // The directory states the shorter size: the entry's own data runs out.
      {"ico png entry cut",
       with_u32le(ico_png, 6 + 8, static_cast<uint32_t>(ico_png.size() - dib - 30)), "ICO: PNG: "},
      {"ico bitmap cut", with_u32le(ico, 6 + 8, static_cast<uint32_t>(ico.size() - dib - 70)),
       "ICO: truncated bitmap"},
      {"tiff no directory", tiff_no_dir, "TIFF: "},
      {"tiff 100000 x 100000", tiff_huge, "image is too large (100000x100000)"},
      {"tiff cut", {tiff.begin(), tiff.begin() + static_cast<long>(tiff.size() / 2)}, "TIFF: "},
      {"qoi 2^16 x 2^16", with_u32be(with_u32be(qoi, 4, 1u << 16), 8, 1u << 16),
       "image is too large (65536x65536)"},
      {"qoi cut", {qoi.begin(), qoi.end() - 20}, "QOI: truncated image data"},
      {"exr inverted window", with_u32le(exr, win + 8, static_cast<uint32_t>(-5)),
       "OpenEXR: inverted data window (0,0)-(-5,15)"},
      {"exr 10^5 x 10^5 window", with_u32le(with_u32le(exr, win + 8, 100000), win + 12, 100000),
       "image is too large (100001x100001)"},
      {"exr 1 x 10^8 window", with_u32le(with_u32le(exr, win + 8, 0), win + 12, 100000000),
       "OpenEXR: truncated file"},
      {"exr box of 15 bytes", with_u32le(exr, win - 4, 15),
       "OpenEXR: bad box2i attribute dataWindow"},
      // 10^7 x 1 fits the RGBA budget, but a chunk of 16 such rows of four halves does not.
      {"exr chunk over the budget", with_u32le(with_u32le(exr, win + 8, 9999999), win + 12, 0),
       "OpenEXR: image is too large (10000000x1, 8 bytes a pixel)"},
      {"exr cut", {exr.begin(), exr.begin() + static_cast<long>(exr.size() * 2 / 3)}, "OpenEXR: "},
      {"xpm unterminated comment", text_bytes("/* XPM */\nstatic char *x[] = {\n/* \"1 1 1 1\""),
       "XPM: unterminated comment"},
      {"xpm unterminated string", xpm_with("\"4 4", "\"4 4 \n};"), "XPM: unterminated string"},
      {"xpm lying size", xpm_with("\"4 4 ", "\"40000 40000 "), "image is too large (40000x40000)"},
      {"xpm lying size in budget", xpm_with("\"4 4 ", "\"100 100 "),
       "XPM: truncated file (100x100, 14 colours)"},
      {"xpm size past 32 bits", xpm_with("\"4 4 ", "\"4294967297 1 "),
       "image is too large (4294967297x1)"},
      {"xpm missing colour", xpm_with(" c None", " q"), "has no key"},
      {"xpm pixel of no colour", xpm_with("\"aA", "\"zz"), "XPM: invalid file"},
      {"xpm rows missing", text_bytes(xpm_text.substr(0, xpm_text.rfind("\",\n")) + "\"};\n"),
       "XPM: truncated file (4x4, 14 colours)"},
      {"xpm no values", text_bytes("/* XPM */ static char *x[] = {};"), "XPM: no values line"},
  };
  for (const auto& [name, bytes, error] : bad) {
    auto r = load_still_image(bytes_source(bytes));
    // Stops before `error()` is called on a result that holds an image.
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_NE(r.error().message().find(error), std::string::npos)
        << name << ": " << r.error().message();
  }
}

TEST(LoadImageScaled, ShrinksOnlyAtTwiceTheTargetOrMore) {
  const auto px = test::pattern_rgba(256, 256);
  const auto png = test::encode_png(256, 256, px);
  const auto wide = test::encode_png(400, 100, test::pattern_rgba(400, 100));
  struct Case {
    const std::vector<uint8_t>* file;
    ImageSize target;
    uint32_t width, height;
    float scale;
  };
  // The expected scales are exact binary fractions, such as 100 / 256 = 0.390625, so they can be
  // compared with EXPECT_EQ. The second and third cases sit on both sides of the limit: 256 >= 2 x
  // 128 shrinks, 256 < 2 x 129 does not.
  const Case cases[] = {
      {&png, {100, 100}, 100, 100, 0.390625f}, {&png, {128, 128}, 128, 128, 0.5f},
      {&png, {129, 129}, 256, 256, 1.0f},     // 256 < 258
      {&wide, {100, 100}, 100, 25, 0.25f},    // the height alone would not shrink it
      {&png, {0, 100}, 100, 100, 0.390625f},  // an empty side asks nothing
  };
  for (const auto& c : cases) {
    auto img = load_image_scaled(*c.file, std::nullopt, c.target);
    ASSERT_TRUE(img.has_value()) << img.error().message();
    EXPECT_EQ(img->width, c.width) << c.target.width;
    EXPECT_EQ(img->height, c.height) << c.target.width;
    EXPECT_EQ(img->scale, c.scale) << c.target.width;
    EXPECT_EQ(img->pixels.size(), size_t{c.width} * c.height * 4);
  }
  auto same = load_image_scaled(png);
  ASSERT_TRUE(same.has_value());
  // Without a target the decoded bytes pass through untouched.
  EXPECT_EQ(same->pixels, px);
  EXPECT_EQ(same->scale, 1.0f);

  // Area averaging: each target pixel is the mean of its own 2 x 2 block, nothing from the
  // neighbours.
  std::vector<uint8_t> quads;
  // The 4 x 4 image is made of four 2 x 2 blocks, and `(y / 2) * 2 + x / 2` picks the block: x =
  // 3, y = 1 gives 1, and x = 0, y = 2 gives 2. A filter reaching beyond its own block would mix
  // these strong colours.
  const uint8_t colours[4][4] = {
      {255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {9, 99, 199, 255}};
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x)
      quads.insert(quads.end(), colours[(y / 2) * 2 + x / 2], colours[(y / 2) * 2 + x / 2] + 4);
  // 4 is exactly twice 2, so this halves both sides with the box filter.
  auto small = load_image_scaled(test::encode_png(4, 4, quads), std::nullopt, ImageSize{2, 2});
  ASSERT_TRUE(small.has_value());
  std::vector<uint8_t> want;
  for (const auto& c : colours) want.insert(want.end(), c, c + 4);
  EXPECT_LE(max_diff(small->pixels, want), 1);
}

TEST(LoadImageScaled, TheContentDecidesBeforeTheHint) {
  const auto px = test::pattern_rgba(6, 5);
  const auto png = test::encode_png(6, 5, px);
  // Both kinds of hint wrongly say JPEG. The 8-byte PNG signature settles the format before either
  // is consulted.
  for (const FormatHint& hint :
       {FormatHint{std::filesystem::path("x.jpg")}, FormatHint{MimeType{"image/jpeg"}}}) {
    auto img = load_image_scaled(png, hint);
    ASSERT_TRUE(img.has_value()) << img.error().message();
    EXPECT_EQ(img->pixels, px);
  }
  // TGA has no signature: only the hint names it.
  const auto tga = test::encode_tga(6, 5, px);
  // The upper-case extension also shows that the lookup ignores case.
  EXPECT_EQ(load_image_scaled(tga, FormatHint{std::filesystem::path("a.TGA")}).value().pixels, px);
  auto no_hint = load_image_scaled(tga);
  ASSERT_FALSE(no_hint.has_value());
  EXPECT_EQ(no_hint.error().message(), "unknown image format");
  // The XPM signature is longer than 8 bytes: the 8 KiB search finds it, before a wrong hint.
  const auto xpm_px = binary_alpha(3, 3);
  auto xpm = load_image_scaled(test::encode_xpm(3, 3, xpm_px), FormatHint{MimeType{"image/png"}});
  // Eight bytes do not settle the format, so the hint is used and the PNG decoder gets the XPM
  // text; the prefix proves it. With no hint, in the next check, the wider search finds the
  // signature.
  EXPECT_EQ(xpm.error().message().substr(0, 5), "PNG: ");
  EXPECT_EQ(load_image_scaled(test::encode_xpm(3, 3, xpm_px)).value().pixels, xpm_px);
}

}  // namespace
}  // namespace orblib::image_utils
