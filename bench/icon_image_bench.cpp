// Icons and image loading. Rasterising 50 pictograms (the committed ones at seven stroke
// widths, and the clear mark) at 16, 24 and 48 px; load_image_scaled on 512 x 512 PNG, JPEG,
// TIFF and OpenEXR files next to the bare library decode of the same bytes (libpng's
// simplified API, TurboJPEG, libtiff's RGBA reader over a file, OpenEXR's RGBA reader over a
// file, halves left as they are).
#include <ImfRgbaFile.h>
#include <benchmark/benchmark.h>
#include <png.h>
#include <tiffio.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "orbgui/ui/icon/icon_pictograms.h"
#include "orbgui/ui/icon/icon_svg.h"
#include "orblib/utils/image/still_image.h"
#include "orblib/utils/image/test_support/image_fixtures.h"
#include "orblib/utils/image/test_support/more_image_fixtures.h"

namespace {

namespace img = orblib::image_utils;
namespace pic = orbgui::ui::pictograms;

const std::vector<std::string>& fifty_icons() {
  static const auto icons = [] {
    std::vector<std::string> out{std::string(pic::kClearXMark)};
    const std::string_view stroked[] = {
        pic::kDialogClose, pic::kViewerZoomIn,       pic::kViewerZoomOut, pic::kViewerRotate,
        pic::kViewerFit,   pic::kViewerOriginalSize, pic::kDialogClose};
    for (int w = 0; w < 7; ++w) {
      for (std::string_view s : stroked) {
        std::string t(s);
        const auto at = t.find("stroke-width=\"1.5\"");
        t.replace(at, 18, "stroke-width=\"" + std::to_string(1.0 + 0.25 * w) + "\"");
        out.push_back(t);
      }
    }
    return out;
  }();
  return icons;
}

void BM_IconRaster(benchmark::State& state) {
  const auto edge = static_cast<uint32_t>(state.range(0));
  std::vector<uint8_t> mask;
  for (auto _ : state) {
    for (const auto& icon : fifty_icons()) {
      mask.clear();
      auto ok = orbgui::ui::IconSvg::parse_attrs(
          {reinterpret_cast<const uint8_t*>(icon.data()), icon.size()}, edge, mask);
      benchmark::DoNotOptimize(ok);
    }
  }
  state.SetItemsProcessed(state.iterations() * 50);
}
BENCHMARK(BM_IconRaster)->Arg(16)->Arg(24)->Arg(48);

constexpr uint32_t kSide = 512;

std::filesystem::path bench_file(const char* name, const std::vector<uint8_t>& bytes) {
  const auto p = std::filesystem::temp_directory_path() /
                 ("icon_image_bench_" + std::to_string(getpid()) + name);
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
  return p;
}

struct BenchFiles {
  std::vector<uint8_t> png, jpeg, tiff, exr;
  std::filesystem::path tiff_path, exr_path;
};

const BenchFiles& files() {
  static const BenchFiles f = [] {
    const auto px = img::test::pattern_rgba(kSide, kSide);
    std::vector<float> linear(px.size());
    for (size_t i = 0; i < px.size(); ++i) linear[i] = px[i] / 255.f;
    BenchFiles b{img::test::encode_png(kSide, kSide, px),
                 img::test::encode_jpeg(kSide, kSide, px),
                 img::test::encode_tiff(kSide, kSide, px),
                 img::test::encode_exr(kSide, kSide, linear),
                 {},
                 {}};
    b.tiff_path = bench_file(".tif", b.tiff);
    b.exr_path = bench_file(".exr", b.exr);
    return b;
  }();
  return f;
}

void BM_LoadImageScaled(benchmark::State& state) {
  const std::vector<uint8_t>* src[] = {&files().png, &files().jpeg, &files().tiff, &files().exr};
  const auto& bytes = *src[state.range(0)];
  for (auto _ : state) {
    auto r = img::load_image_scaled(bytes);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_LoadImageScaled)->ArgName("png0_jpeg1_tiff2_exr3")->DenseRange(0, 3);

void BM_BareDecode(benchmark::State& state) {
  const auto& f = files();
  std::vector<uint8_t> out(size_t{kSide} * kSide * 4);
  for (auto _ : state) {
    switch (state.range(0)) {
      case 0: {
        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        png_image_begin_read_from_memory(&image, f.png.data(), f.png.size());
        image.format = PNG_FORMAT_RGBA;
        png_image_finish_read(&image, nullptr, out.data(), 0, nullptr);
        break;
      }
      case 1: {
        tjhandle tj = tjInitDecompress();
        tjDecompress2(tj, f.jpeg.data(), f.jpeg.size(), out.data(), kSide, 0, kSide, TJPF_RGBA, 0);
        tjDestroy(tj);
        break;
      }
      case 2: {
        TIFF* t = TIFFOpen(f.tiff_path.c_str(), "r");
        TIFFReadRGBAImageOriented(t, kSide, kSide, reinterpret_cast<uint32_t*>(out.data()),
                                  ORIENTATION_TOPLEFT, 1);
        TIFFClose(t);
        break;
      }
      case 3: {
        Imf::RgbaInputFile file(f.exr_path.c_str());
        std::vector<Imf::Rgba> px(size_t{kSide} * kSide);
        file.setFrameBuffer(px.data(), 1, kSide);
        file.readPixels(0, static_cast<int>(kSide) - 1);
        benchmark::DoNotOptimize(px.data());
        break;
      }
    }
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_BareDecode)->ArgName("png0_jpeg1_tiff2_exr3")->DenseRange(0, 3);

}  // namespace

BENCHMARK_MAIN();
