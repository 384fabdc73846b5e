// The GPU of the tests: Mesa's llvmpipe through EGL's surfaceless platform, with a pinned
// thread count so pixels are the same on every machine. One device serves every test of
// the process (creating a context costs milliseconds); tests leave its state as they found it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "orbgui/gpu/device.h"
#include "orbgui/gpu/objects.h"

namespace orbgui::test_support {

// LIBGL_ALWAYS_SOFTWARE=1 and LP_NUM_THREADS=2 (0 under ThreadSanitizer) unless set;
// before the first EGL call.
void install_gpu_env();

struct HeadlessGpu {
  std::shared_ptr<gpu::GpuInstance> instance;
  std::shared_ptr<gpu::Adapter> adapter;
  std::shared_ptr<gpu::Device> device;
  std::shared_ptr<gpu::Queue> queue;
};
// The process's shared headless device (ends the program when EGL has none).
const HeadlessGpu& headless_gpu();
// A fresh device of the shared instance.
HeadlessGpu new_headless_device();

// Pixels within `tolerance` per channel of `expected` (RGBA, row 0 the top); on a mismatch
// the answer names the first differing pixel and writes actual and expected PNGs under the
// test's temporary directory.
std::string compare_rgba(const std::string& name, uint32_t width, uint32_t height,
                         const std::vector<uint8_t>& actual, const std::vector<uint8_t>& expected,
                         int tolerance = 1);

// `actual` against the golden PNG at `golden_path`: per channel
// within `tolerance`, at most 1 ‰ of the pixels outside. On failure the actual image and a
// diff (red where it differs) are written under the test's temporary directory and named.
// ORB_UPDATE_GOLDENS=1 rewrites the golden instead.
std::string compare_golden_png(const std::string& golden_path, const std::string& name,
                               uint32_t width, uint32_t height, const std::vector<uint8_t>& actual,
                               int tolerance = 2);

}  // namespace orbgui::test_support
