/*
 * Tests the path from an image source to decoded frames: probing the kind, opening a GIF or WebP
 * decoder and stepping until the end. Images are mostly built in memory by the fixtures, and the
 * expected pixels follow from the colours given to them. The cases cover frame composition,
 * delays, damaged input and reading from a file. Most of them collect frames through one helper,
 * which takes the decoder by reference so that a test can also see it dropped.
 */
#include "orblib/utils/image/anim_image_decoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "orblib/utils/image/test_support/image_fixtures.h"

namespace orblib::image_utils {
namespace {

using test::Rgb;

using test::bytes_source;

ImageSource text_source(std::string_view s) {
  return bytes_source(std::vector<uint8_t>(s.begin(), s.end()));
}

// Colour of pixel (x, y) of a frame, alpha dropped; alpha alone through `alpha_at`.
Rgb rgb_at(const AnimFrame& f, uint32_t x, uint32_t y) {
  // Pixels lie row by row, 4 bytes each: in a frame 4 wide, pixel (3, 2) starts at byte (2 * 4 +
  // 3) * 4 = 44.
  const uint8_t* p = &(*f.pixels)[(size_t{y} * f.width + x) * 4];
  return {p[0], p[1], p[2]};
}
uint8_t alpha_at(const AnimFrame& f, uint32_t x, uint32_t y) {
  return (*f.pixels)[(size_t{y} * f.width + x) * 4 + 3];
}

// Steps until something other than a frame comes and returns the frames so far. At the normal end
// the caller's dec has become null.
std::vector<AnimFrame> all_frames(std::unique_ptr<FrameIterator>& dec) {
  std::vector<AnimFrame> frames;
  for (;;) {
    FrameStep step = anim_frame_step(dec);
    if (auto* f = std::get_if<AnimFrame>(&step)) {
      frames.push_back(*f);
      continue;
    }
    // The message is read only when the expectation fails, and then the step can only hold an
    // error, so the std::get does not throw.
    EXPECT_TRUE(std::holds_alternative<FrameStepEnd>(step))
        << std::get<FrameStepError>(step).message;
    return frames;
  }
}

TEST(AnimKindProbe, TellsGifAndWebPFromTheFirstTwelveBytes) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the embedded zero bytes; a plain literal converted to a string_view would
  // end at the first one. Each entry has at least the 12 bytes the probe reads.
  const std::pair<std::string_view, AnimKind> cases[] = {
      {"GIF89a......"sv, AnimKind::Gif},
      {"GIF87a......"sv, AnimKind::Gif},
      {"RIFF\x10\0\0\0WEBPVP8X"sv, AnimKind::WebP},
      {"RIFF\x10\0\0\0WAVEfmt "sv, AnimKind::None},
      {"\x89PNG\r\n\x1a\n\0\0\0\r"sv, AnimKind::None},
      {"GIF7a......."sv, AnimKind::None},
  };
  for (const auto& [head, want] : cases)
    EXPECT_EQ(anim_kind_probe(text_source(head)).value(), want) << head;
}

TEST(AnimKindProbe, ShortOrMissingSourcesGiveTheReadersError) {
  // The first four bytes would already say GIF, but the probe needs all 12 before it compares, so
  // one byte too few is an error.
  auto short_src = anim_kind_probe(text_source("GIF89a12345"));  // 11 bytes
  ASSERT_FALSE(short_src.has_value());
  EXPECT_EQ(short_src.error().message(), "failed to fill whole buffer");

  auto missing = anim_kind_probe(ImageSource::path("/nonexistent/dir/a.gif"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "/nonexistent/dir/a.gif: No such file or directory");
}

TEST(DelayRatio, ConvertsMillisecondRatiosToNanoseconds) {
  // The ratio is in milliseconds: 1/10 ms is 100,000 ns.
  EXPECT_EQ((DelayRatio{1, 10}.to_nanos()), 100'000u);
  EXPECT_EQ((DelayRatio{100, 1}.to_nanos()), 100'000'000u);
  EXPECT_EQ((DelayRatio{1, 3}.to_nanos()), 333'333u);  // integer division
  // The largest numerator gives about 4.3e15 ns, so the product has to be computed in 64 bits.
  EXPECT_EQ((DelayRatio{UINT32_MAX, 1}.to_nanos()), uint64_t{UINT32_MAX} * 1'000'000);
}

TEST(GifDecoder, ThreeFramesThenTheEndAfterWhichTheDecoderIsDropped) {
  // The last argument is the frame delay in GIF units of a hundredth of a second: 7 gives the
  // 70,000,000 ns expected below.
  auto dec = anim_decoder_open(bytes_source(test::solid_frames_gif(4, 3, 3, 7)), false).value();
  const auto frames = all_frames(dec);
  ASSERT_EQ(frames.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    const AnimFrame& f = frames[static_cast<size_t>(i)];
    EXPECT_EQ(f.width, 4u);
    EXPECT_EQ(f.height, 3u);
    EXPECT_EQ(f.pixels->size(), 4u * 3 * 4);
    EXPECT_EQ(f.delay_ns, 70'000'000u);
    EXPECT_EQ(rgb_at(f, 3, 2), test::solid_frames_colour(i));
    EXPECT_EQ(alpha_at(f, 0, 0), 255);
  }
  // all_frames stepped up to the end, which reset the pointer; a further step on the null decoder
  // gives the end again.
  EXPECT_EQ(dec, nullptr);
  EXPECT_TRUE(std::holds_alternative<FrameStepEnd>(anim_frame_step(dec)));
}

// A 4x4 canvas; palette 0 red, 1 green, 2 blue, 3 white.
test::GifSpec disposal_spec() {
  test::GifSpec desc{4, 4, {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}}, {}};
  // Builds a frame filled with one palette index. The disposal mode says what happens to the
  // frame's area before the next frame is drawn, so its effect shows only in the following frame.
  auto frame = [](uint16_t l, uint16_t t, uint16_t w, uint16_t h, uint8_t idx, int disposal) {
    test::GifFrameSpec f;
    f.left = l, f.top = t, f.width = w, f.height = h, f.disposal = disposal;
    f.indexes.assign(size_t{w} * h, idx);
    return f;
  };
  desc.frames.push_back(frame(0, 0, 4, 4, 0, 1));  // red everywhere, kept
  desc.frames.push_back(frame(1, 1, 2, 2, 1, 3));  // green square, then restored
  desc.frames.push_back(frame(0, 0, 1, 1, 2, 2));  // blue corner, then cleared
  desc.frames.push_back(frame(3, 3, 1, 1, 3, 1));  // white corner
  return desc;
}

TEST(GifDecoder, ComposesFramesWithTheirDisposalModes) {
  auto dec = anim_decoder_open(bytes_source(test::encode_gif(disposal_spec())), false).value();
  const auto frames = all_frames(dec);
  ASSERT_EQ(frames.size(), 4u);
  const Rgb red{255, 0, 0}, green{0, 255, 0}, blue{0, 0, 255}, white{255, 255, 255};
  EXPECT_EQ(rgb_at(frames[0], 1, 1), red);
  // Frame 2 draws over frame 1.
  EXPECT_EQ(rgb_at(frames[1], 1, 1), green);
  EXPECT_EQ(rgb_at(frames[1], 2, 2), green);
  EXPECT_EQ(rgb_at(frames[1], 0, 0), red);
  // Frame 2's area is restored to red before frame 3 draws its blue corner.
  EXPECT_EQ(rgb_at(frames[2], 1, 1), red);
  EXPECT_EQ(rgb_at(frames[2], 0, 0), blue);
  // Frame 3's corner is cleared to transparent; the rest stays.
  EXPECT_EQ(alpha_at(frames[3], 0, 0), 0);
  EXPECT_EQ(rgb_at(frames[3], 3, 3), white);
  EXPECT_EQ(rgb_at(frames[3], 1, 1), red);
  EXPECT_EQ(alpha_at(frames[3], 1, 1), 255);
  // Earlier frames are snapshots, untouched by later compositing.
  EXPECT_EQ(rgb_at(frames[0], 0, 0), red);
}

TEST(GifDecoder, TransparentIndexInterlacingAndClippingToTheCanvas) {
  test::GifSpec desc{3, 10, {{10, 20, 30}, {40, 50, 60}}, {}};
  test::GifFrameSpec base;
  // Interlaced rows are stored in the order 0, 8, 4, 2, 6, 1, 3, 5, 7, 9. A decoder that left them
  // so would put row 8 on canvas row 1, and the alternating colours checked below would not match.
  base.width = 3, base.height = 10, base.interlace = true;
  for (uint32_t y = 0; y < 10; ++y) {
    for (uint32_t x = 0; x < 3; ++x) base.indexes.push_back(static_cast<uint8_t>(y % 2));
  }
  desc.frames.push_back(base);
  // Index 0 is transparent: only the index-1 pixels land; the frame runs past the canvas.
  test::GifFrameSpec over;
  // On the 3 x 10 canvas only column 2 of rows 8 and 9 lies inside this 4 x 4 frame. Those two
  // pixels are indexes[0] = 1, which is drawn, and indexes[4] = 0, which is transparent.
  over.left = 2, over.top = 8, over.width = 4, over.height = 4, over.transparent = 0;
  over.indexes = {1, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  desc.frames.push_back(over);
  auto dec = anim_decoder_open(bytes_source(test::encode_gif(desc)), false).value();
  const auto frames = all_frames(dec);
  ASSERT_EQ(frames.size(), 2u);
  for (uint32_t y = 0; y < 10; ++y) {
    EXPECT_EQ(rgb_at(frames[0], 1, y), (y % 2 ? Rgb{40, 50, 60} : Rgb{10, 20, 30})) << y;
  }
  EXPECT_EQ(rgb_at(frames[1], 2, 8), (Rgb{40, 50, 60}));  // drawn
  // The transparent pixel leaves the base frame's colour standing here.
  EXPECT_EQ(rgb_at(frames[1], 2, 9), (Rgb{40, 50, 60}));  // row 9 was already index 1
  EXPECT_EQ(rgb_at(frames[1], 1, 8), (Rgb{10, 20, 30}));  // outside the frame
}

TEST(GifDecoder, DamagedOrOversizedDataGivesErrors) {
  const auto gif = test::solid_frames_gif(16, 16, 3);
  // Cut in the middle of the second frame's pixel data: one frame, then a decode error.
  auto cut =
      std::vector<uint8_t>(gif.begin(), gif.begin() + static_cast<long>(gif.size() * 6 / 10));
  auto dec = anim_decoder_open(bytes_source(cut), false).value();
  EXPECT_TRUE(std::holds_alternative<AnimFrame>(anim_frame_step(dec)));
  FrameStep step = anim_frame_step(dec);
  ASSERT_TRUE(std::holds_alternative<FrameStepError>(step));
  EXPECT_TRUE(std::get<FrameStepError>(step).message.starts_with("decode error: "))
      << std::get<FrameStepError>(step).message;
  EXPECT_NE(dec, nullptr);  // an error keeps the decoder

  // Only the trailer lost: the frames all play and the animation ends.
  auto no_trailer = std::vector<uint8_t>(gif.begin(), gif.end() - 1);
  auto dec2 = anim_decoder_open(bytes_source(no_trailer), false).value();
  EXPECT_EQ(all_frames(dec2).size(), 3u);

  // The first text stops inside the screen descriptor that follows the six-byte signature; the
  // second has no GIF signature. Both fail on opening, before any step.
  EXPECT_FALSE(anim_decoder_open(text_source("GIF89a\x01"), false).has_value());
  EXPECT_FALSE(anim_decoder_open(text_source("not a gif at all"), false).has_value());

  // A 65535 x 65535 logical screen would need 16 GiB of canvas.
  auto huge = test::solid_frames_gif(2, 2, 1);
  // Bytes 6 to 9 of a GIF are the logical screen's width and height, two bytes each, so this makes
  // both 65535 while the frame itself stays 2 x 2. The size must be refused on opening.
  huge[6] = huge[7] = huge[8] = huge[9] = 0xFF;
  auto open = anim_decoder_open(bytes_source(huge), false);
  ASSERT_FALSE(open.has_value());
  EXPECT_EQ(open.error().message(), "image is too large (65535x65535)");
}

TEST(WebPDecoder, FramesCarryTheirDurationsAndComposedPixels) {
  const auto a = test::pattern_rgba(8, 6, true);
  auto b = a;
  // Every fourth byte from 0 is red, so b differs from a in that channel only.
  for (size_t i = 0; i < b.size(); i += 4) b[i] = 255 - b[i];
  auto c = a;
  // Offset 3 is alpha: c has the colours of a at alpha 128.
  for (size_t i = 0; i < c.size(); i += 4) c[i + 3] = 128;
  const auto webp = test::encode_webp_anim(8, 6, {a, b, c}, {50, 120, 3000});
  ASSERT_EQ(anim_kind_probe(bytes_source(webp)).value(), AnimKind::WebP);
  auto dec = anim_decoder_open(bytes_source(webp), true).value();
  const auto frames = all_frames(dec);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].delay_ns, 50'000'000u);
  EXPECT_EQ(frames[1].delay_ns, 120'000'000u);
  // 3000 ms is 3,000,000,000 ns, more than a signed 32-bit integer holds.
  EXPECT_EQ(frames[2].delay_ns, 3'000'000'000u);
  EXPECT_EQ(*frames[0].pixels, a);
  EXPECT_EQ(*frames[1].pixels, b);
  // Exact equality means the translucent pixels arrive as they were encoded, not blended over the
  // frame before.
  EXPECT_EQ(*frames[2].pixels, c);
}

TEST(WebPDecoder, TruncatedDataFailsToOpen) {
  const auto a = test::pattern_rgba(8, 6);
  auto b = a;
  b[0] ^= 0xFF;
  const auto webp = test::encode_webp_anim(8, 6, {a, b}, {50, 50});
  // Half a WebP file is refused on opening, whereas the cut GIF above still opens and gives its
  // first frame.
  auto cut = std::vector<uint8_t>(webp.begin(), webp.begin() + static_cast<long>(webp.size() / 2));
  EXPECT_FALSE(anim_decoder_open(bytes_source(cut), true).has_value());
  EXPECT_FALSE(anim_decoder_open(text_source("RIFF\x10\0\0\0WEBPjunk"), true).has_value());
}

TEST(AnimDecoderOpen, ReadsFilesThroughTheBufferedReader) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / "anim_open";
  std::filesystem::create_directories(dir);
  const auto gif = test::solid_frames_gif(300, 200, 2);  // larger than one buffer block
  std::ofstream(dir / "a.gif", std::ios::binary)
      .write(reinterpret_cast<const char*>(gif.data()), static_cast<long>(gif.size()));
  const auto src = ImageSource::path(dir / "a.gif");
  // The probe reads through a reader of its own, so the decoder opened next starts at the first
  // byte of the file.
  EXPECT_EQ(anim_kind_probe(src).value(), AnimKind::Gif);
  auto dec = anim_decoder_open(src, false).value();
  const auto frames = all_frames(dec);
  ASSERT_EQ(frames.size(), 2u);
  // This is the bottom right pixel of the second frame, so the data has to be right up to the end
  // of the image.
  EXPECT_EQ(rgb_at(frames[1], 299, 199), test::solid_frames_colour(1));
}

}  // namespace
}  // namespace orblib::image_utils
