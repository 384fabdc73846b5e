#include "orbgui/test_support/gpu_fixture.h"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>

#include "orbgui/gpu/readback.h"
#include "orblib/common/fatal.h"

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

}  // namespace orbgui::test_support
