// Decoding through the image utilities next to the bare library call on the same bytes: a
// 256x256 PNG (load_still_image against libpng's simplified API) and a 30-frame 128x128 GIF
// (every composed RGBA frame through anim_frame_step against giflib's DGifSlurp, which
// decodes palette indexes only).
#include <benchmark/benchmark.h>
#include <gif_lib.h>
#include <png.h>

#include <cstring>

#include "orblib/utils/image/anim_image_decoder.h"
#include "orblib/utils/image/still_image.h"
#include "orblib/utils/image/test_support/image_fixtures.h"

namespace {

using namespace orblib::image_utils;

const std::vector<uint8_t>& png_256() {
  static const auto bytes = test::encode_png(256, 256, test::pattern_rgba(256, 256));
  return bytes;
}

const std::vector<uint8_t>& gif_30x128() {
  static const auto bytes = [] {
    test::GifSpec desc{128, 128, {}, {}};
    for (int i = 0; i < 256; ++i) {
      desc.palette.push_back(
          {static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i * 7)});
    }
    for (uint32_t f = 0; f < 30; ++f) {
      test::GifFrameSpec frame;
      frame.width = frame.height = 128;
      frame.delay_cs = 4;
      for (uint32_t y = 0; y < 128; ++y) {
        for (uint32_t x = 0; x < 128; ++x) {
          frame.indexes.push_back(
              static_cast<uint8_t>((x * 3 + y * 5 + f * 7 + (x * y) % 13) & 0xFF));
        }
      }
      desc.frames.push_back(std::move(frame));
    }
    return test::encode_gif(desc);
  }();
  return bytes;
}

void BM_PngOurs(benchmark::State& state) {
  const auto src = ImageSource::static_bytes(png_256());
  for (auto _ : state) {
    auto img = load_still_image(src);
    if (!img) state.SkipWithError(img.error().message().c_str());
    benchmark::DoNotOptimize(img->pixels.data());
  }
}
BENCHMARK(BM_PngOurs);

void BM_PngBareLibpng(benchmark::State& state) {
  const auto& bytes = png_256();
  for (auto _ : state) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    png_image_begin_read_from_memory(&image, bytes.data(), bytes.size());
    image.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> px(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, px.data(), 0, nullptr))
      state.SkipWithError("libpng failed");
    benchmark::DoNotOptimize(px.data());
  }
}
BENCHMARK(BM_PngBareLibpng);

void BM_GifOurs(benchmark::State& state) {
  const auto src = ImageSource::static_bytes(gif_30x128());
  for (auto _ : state) {
    auto dec = anim_decoder_open(src, false);
    if (!dec) state.SkipWithError(dec.error().message().c_str());
    int frames = 0;
    while (std::holds_alternative<AnimFrame>(anim_frame_step(*dec))) ++frames;
    if (frames != 30) state.SkipWithError("wrong frame count");
  }
}
BENCHMARK(BM_GifOurs);

struct MemInput {
  const std::vector<uint8_t>* bytes;
  size_t pos;
};

int mem_read(GifFileType* gif, GifByteType* out, int len) {
  auto* in = static_cast<MemInput*>(gif->UserData);
  const size_t n = std::min(static_cast<size_t>(len), in->bytes->size() - in->pos);
  std::memcpy(out, in->bytes->data() + in->pos, n);
  in->pos += n;
  return static_cast<int>(n);
}

void BM_GifBareGiflib(benchmark::State& state) {
  const auto& bytes = gif_30x128();
  for (auto _ : state) {
    MemInput in{&bytes, 0};
    int err = 0;
    GifFileType* gif = DGifOpen(&in, mem_read, &err);
    if (!gif || DGifSlurp(gif) != GIF_OK || gif->ImageCount != 30)
      state.SkipWithError("giflib failed");
    benchmark::DoNotOptimize(gif->SavedImages);
    DGifCloseFile(gif, &err);
  }
}
BENCHMARK(BM_GifBareGiflib);

}  // namespace

BENCHMARK_MAIN();
