/*
 * Tests the format lookups, the RGBA size limit and the buffering reader. The lookups run through
 * tables of inputs and expected results, with nullopt for inputs that must not match. The reader
 * tests use 20000 bytes of a repeating 0 to 255 pattern, so a byte's value shows its position
 * modulo 256. One of them counts calls to the inner reader, and the other follows positions across
 * reads and seeks.
 */
#include "orblib/utils/image/image_utils.h"

#include <gtest/gtest.h>

#include <numeric>

#include "orblib/io/mem_reader.h"
#include "orblib/utils/image/buf_reader.h"

namespace orblib::image_utils {
namespace {

// Besides the known extensions, the cases pin down that only the last path component counts
// ("dir.png/file" has no extension) and that a bare "png" is a file name.
TEST(GuessFormat, ExtensionsCompareAfterLowerCasing) {
  const std::pair<const char*, std::optional<ImageFormat>> cases[] = {
      {"/a/photo.JPG", ImageFormat::Jpeg},
      {"x.jfif", ImageFormat::Jpeg},
      {"x.jpeg", ImageFormat::Jpeg},
      {"x.ff", ImageFormat::Farbfeld},
      {"x.apng", ImageFormat::Png},
      {"x.PnG", ImageFormat::Png},
      {"x.pam", ImageFormat::Pnm},
      {"x.pgm", ImageFormat::Pnm},
      {"x.tif", ImageFormat::Tiff},
      {"x.exr", ImageFormat::OpenExr},
      {"x.hdr", ImageFormat::Hdr},
      {"x.qoi", ImageFormat::Qoi},
      {"x.xpm", ImageFormat::Xpm},
      {"x.CUR", ImageFormat::Ico},
      {"x.pcx", ImageFormat::Pcx},
      {"x.avif", ImageFormat::Avif},
      {"x.webp", ImageFormat::WebP},
      {"dir.png/file", std::nullopt},
      {"x.svg", std::nullopt},
      {"png", std::nullopt},
      {".png", std::nullopt},  // a hidden file named ".png" has no extension
      {"x.", std::nullopt},
  };
  for (const auto& [path, want] : cases)
    EXPECT_EQ(guess_format(std::filesystem::path(path)), want) << path;
}

// Neither case nor white space is normalised: "image/JPEG" and "image/png " with its trailing
// space find nothing.
TEST(GuessFormat, MimeTypesCompareExactly) {
  const std::pair<const char*, std::optional<ImageFormat>> cases[] = {
      {"image/jpeg", ImageFormat::Jpeg},
      {"image/JPEG", std::nullopt},
      {"image/x-portable-anymap", ImageFormat::Pnm},
      {"image/x-tga", ImageFormat::Tga},
      {"image/vnd-ms.dds", ImageFormat::Dds},
      {"image/vnd.zbrush.pcx", ImageFormat::Pcx},
      {"image/x-icon", ImageFormat::Ico},
      {"image/x-xpixmap", ImageFormat::Xpm},
      {"image/png ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [mime, want] : cases) EXPECT_EQ(guess_format(MimeType{mime}), want) << mime;
}

// The inputs are string views with explicit lengths, since several contain NUL bytes. Near misses
// sit beside the matches: a RIFF file that holds WAVE, a type 3 icon header, and signatures cut
// short.
TEST(GuessFormat, MagicBytes) {
  using namespace std::string_view_literals;
  const std::pair<std::string_view, std::optional<ImageFormat>> cases[] = {
      {"\x89PNG\r\n\x1a\n...."sv, ImageFormat::Png},
      {"\xff\xd8\xff\xe0"sv, ImageFormat::Jpeg},
      {"GIF89a"sv, ImageFormat::Gif},
      {"GIF87a"sv, ImageFormat::Gif},
      {"RIFF\1\2\3\4WEBPVP8 "sv, ImageFormat::WebP},
      {"RIFF\1\2\3\4WAVEfmt "sv, std::nullopt},
      {"II*\0"sv, ImageFormat::Tiff},
      {"BM"sv, ImageFormat::Bmp},
      {"P6\n1 1\n255\n"sv, ImageFormat::Pnm},
      {"P8 "sv, std::nullopt},
      {"\0\0\0\x1c"
       "ftypavif"sv,
       ImageFormat::Avif},
      {"qoif"sv, ImageFormat::Qoi},
      {"MM\0*"sv, ImageFormat::Tiff},
      {"\0\0\1\0\1\0"sv, ImageFormat::Ico},
      {"\0\0\2\0\1\0"sv, ImageFormat::Ico},  // a cursor
      {"\0\0\3\0"sv, std::nullopt},
      {"\x76\x2f\x31\x01\2\0\0\0"sv, ImageFormat::OpenExr},
      {"/* XPM */\nstatic"sv, ImageFormat::Xpm},
      {"/* XPM"sv, std::nullopt},
      {"\x89PN"sv, std::nullopt},
      {""sv, std::nullopt},
  };
  for (const auto& [head, want] : cases) {
    EXPECT_EQ(guess_format_from_magic(
                  std::span(reinterpret_cast<const uint8_t*>(head.data()), head.size())),
              want);
  }
}

TEST(CheckedRgbaLen, RefusesEmptyAndOversizedImagesWithoutWrapping) {
  EXPECT_EQ(checked_rgba_len(3, 2).value(), 24u);
  // 8192 x 16384 x 4 is 536870912, exactly the limit, so the bound is inclusive.
  EXPECT_EQ(checked_rgba_len(8192, 16384).value(), kMaxRgbaBytes);
  EXPECT_FALSE(checked_rgba_len(8192, 16385).has_value());
  EXPECT_FALSE(checked_rgba_len(0, 5).has_value());
  EXPECT_FALSE(checked_rgba_len(5, 0).has_value());
  // 2^32 x 2^32 x 4 wraps to 0 in 64 bits.
  EXPECT_FALSE(checked_rgba_len(uint64_t{1} << 32, uint64_t{1} << 32).has_value());
  // Each side alone is within the limit here; it is the product, 4294836225 pixels, that is
  // refused.
  EXPECT_FALSE(checked_rgba_len(65535, 65535).has_value());
  EXPECT_EQ(checked_rgba_len(65535, 65535).error().message(), "image is too large (65535x65535)");
}

// Counts the reads that reach the inner reader.
class CountingReader final : public io::Reader {
 public:
  explicit CountingReader(std::span<const uint8_t> bytes) : inner_(bytes) {}
  io::IoResult<size_t> read(std::span<uint8_t> buf) override {
    // Counted before the call is passed on, so the final read that returns 0 bytes counts as well.
    ++reads;
    return inner_.read(buf);
  }
  io::IoResult<uint64_t> seek(io::SeekFrom to) override { return inner_.seek(to); }
  int reads = 0;

 private:
  SliceReader inner_;
};

TEST(BufReader, SmallReadsReachTheInnerReaderOncePerBlock) {
  std::vector<uint8_t> data(20000);
  std::iota(data.begin(), data.end(), 0);
  auto inner = std::make_unique<CountingReader>(data);
  // Taken before the move; the pointer stays usable while `r` owns the reader.
  auto* counter = inner.get();
  BufReader r(std::move(inner));
  EXPECT_EQ(r.capacity(), 8192u);
  std::vector<uint8_t> got;
  uint8_t b[3];
  for (;;) {
    auto n = r.read(b);
    ASSERT_TRUE(n.has_value());
    if (*n == 0) break;
    // Only the bytes reported are appended, as a read may come back short: 8192 is not a multiple
    // of 3, so a block can end in the middle of a request.
    got.insert(got.end(), b, b + *n);
  }
  EXPECT_EQ(got, data);
  // 20000 bytes split into 8192 + 8192 + 3616, and a fourth read finds the end.
  EXPECT_EQ(counter->reads, 4);  // three blocks and the end
}

// With a capacity of 16, the test follows the position the caller sees, which differs from the
// inner reader's whenever buffered bytes are still unread.
TEST(BufReader, LargeReadsBypassAndSeeksAccountForBufferedBytes) {
  std::vector<uint8_t> data(20000);
  std::iota(data.begin(), data.end(), 0);
  BufReader r(std::make_unique<SliceReader>(data), 16);
  uint8_t small[4];
  ASSERT_EQ(r.read(small).value(), 4u);  // buffers bytes 0..15
  EXPECT_EQ(small[3], 3);
  // The inner reader has already gone 16 bytes ahead, but only the 4 handed out count.
  EXPECT_EQ(r.stream_position().value(), 4u);
  // A relative seek starts from the caller's position: 4 + 2 = 6, where the inner reader's own
  // position would have given 18.
  EXPECT_EQ(r.seek(io::SeekFrom::current(2)).value(), 6u);
  ASSERT_EQ(r.read(small).value(), 4u);
  EXPECT_EQ(small[0], 6);
  std::vector<uint8_t> big(100);
  // The seek dropped the buffer; the last read refilled it with bytes 6..21.
  ASSERT_EQ(r.read(big).value(), 12u);
  // The small read took bytes 6 to 9, so the 12 left in the buffer start at 10 and a larger
  // request gets just those.
  EXPECT_EQ(big[0], 10);
  ASSERT_EQ(r.read(big).value(), 100u);  // straight from the inner reader
  // The buffer ended at byte 21, so the direct read has to go on at 22 with nothing skipped or
  // repeated.
  EXPECT_EQ(big[0], 22);
  EXPECT_EQ(r.seek(io::SeekFrom::start(19999)).value(), 19999u);
  ASSERT_EQ(r.read(big).value(), 1u);
  // The pattern wraps at 256, so the last byte is 19999 - 78 * 256 = 31.
  EXPECT_EQ(big[0], static_cast<uint8_t>(19999));
  // At the end a read succeeds with 0 bytes; it is not an error.
  EXPECT_EQ(r.read(big).value(), 0u);
}

TEST(GuessFormat, EveryFormatHasItsName) {
  // The loop relies on Xpm being the last enumerator and the values being consecutive; a format
  // added after it is covered only once this bound moves.
  for (int f = 0; f <= static_cast<int>(ImageFormat::Xpm); ++f)
    EXPECT_NE(format_name(static_cast<ImageFormat>(f)), "unknown") << f;
  EXPECT_EQ(format_name(ImageFormat::Xpm), "XPM");
}

}  // namespace
}  // namespace orblib::image_utils
