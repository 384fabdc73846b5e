#include "orbgui/test_support/gpu_fixture.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "orbgui/gpu/readback.h"
#include "orblib/common/fatal.h"
#include "orblib/utils/image/still_image.h"

namespace orbgui::test_support {

void install_gpu_env() {
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
#if defined(__SANITIZE_THREAD__)
  // llvmpipe's rasteriser threads synchronise inside Mesa, which ThreadSanitizer does not
  // see, so it reports Mesa's own locks as races; under it llvmpipe renders on the calling
  // thread (same pixels, no threads of Mesa's).
  setenv("LP_NUM_THREADS", "0", 0);
#else
  setenv("LP_NUM_THREADS", "2", 0);
#endif
}

HeadlessGpu new_headless_device() {
  install_gpu_env();
  HeadlessGpu g;
  auto instance = gpu::GpuInstance::headless();
  ORB_ASSERT(instance.has_value(), "no headless EGL: {}", instance.error().message());
  g.instance = *instance;
  auto adapter = g.instance->request_adapter(nullptr);
  ORB_ASSERT(adapter.has_value(), "no adapter: {}", adapter.error().message());
  g.adapter = *adapter;
  auto device = g.adapter->request_device({"test device"});
  ORB_ASSERT(device.has_value(), "no device: {}", device.error().message());
  g.device = device->first;
  g.queue = device->second;
  return g;
}

const HeadlessGpu& headless_gpu() {
  static const HeadlessGpu* shared = new HeadlessGpu(new_headless_device());
  return *shared;
}

std::string compare_rgba(const std::string& name, uint32_t width, uint32_t height,
                         const std::vector<uint8_t>& actual, const std::vector<uint8_t>& expected,
                         int tolerance) {
  const size_t n = static_cast<size_t>(width) * height * 4;
  if (actual.size() != n || expected.size() != n) {
    return fmt::format("{}: sizes {} and {} for {}x{}", name, actual.size(), expected.size(), width,
                       height);
  }
  for (size_t i = 0; i < n; ++i) {
    if (std::abs(int(actual[i]) - int(expected[i])) > tolerance) {
      const size_t px = i / 4;
      const auto dir = std::filesystem::temp_directory_path() / "orbgui_pixels";
      std::filesystem::create_directories(dir);
      (void)gpu::write_png((dir / (name + "_actual.png")).string(), width, height, actual);
      (void)gpu::write_png((dir / (name + "_expected.png")).string(), width, height, expected);
      const uint8_t* a = &actual[px * 4];
      const uint8_t* e = &expected[px * 4];
      return fmt::format(
          "{}: pixel ({}, {}) is ({}, {}, {}, {}), expected ({}, {}, {}, {}); "
          "images in {}",
          name, px % width, px / width, a[0], a[1], a[2], a[3], e[0], e[1], e[2], e[3],
          dir.string());
    }
  }
  return {};
}

std::string compare_golden_png(const std::string& path, const std::string& name, uint32_t w,
                               uint32_t h, const std::vector<uint8_t>& actual, int tol) {
  if (const char* up = std::getenv("ORB_UPDATE_GOLDENS"); up && *up == '1') {
    return gpu::write_png(path, w, h, actual) ? "" : "cannot write " + path;
  }
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  auto img = orblib::image_utils::decode_still_image(bytes, orblib::image_utils::ImageFormat::Png);
  std::string why;
  size_t bad = 0;
  std::vector<uint8_t> diff(actual.size(), 0);
  if (!img || img->width != w || img->pixels.size() != actual.size()) {
    why = "golden " + path + " missing or of another size";
  } else {
    for (size_t i = 0; i + 3 < actual.size(); i += 4) {
      int worst = 0;
      for (int c = 0; c < 4; ++c) {
        worst = std::max(worst, std::abs(actual[i + c] - img->pixels[i + c]));
      }
      diff[i + 3] = 255;
      if (worst > tol) {
        ++bad;
        diff[i] = 255;
      } else {
        diff[i] = diff[i + 1] = diff[i + 2] = static_cast<uint8_t>(actual[i + 1] / 4);
      }
    }
    if (bad * 1000 > size_t{w} * h) why = std::to_string(bad) + " pixels differ";
  }
  if (why.empty()) return why;
  // GoogleTest's temporary directory, without linking GoogleTest into every user of the fixture.
  const char* test_tmp = std::getenv("TEST_TMPDIR");
  const std::string tmp = test_tmp && *test_tmp ? std::string(test_tmp) + "/" : "/tmp/";
  (void)gpu::write_png(tmp + name + "_actual.png", w, h, actual);
  (void)gpu::write_png(tmp + name + "_diff.png", w, h, diff);
  return why + "; actual and diff in " + tmp;
}

}  // namespace orbgui::test_support
