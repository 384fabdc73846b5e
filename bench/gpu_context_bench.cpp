// A window's ui context on llvmpipe: UiContext construction with its targets at 1000 × 700
// (shaders compiled and linked, pipelines, buffers, textures), beside a bare GL program that
// compiles and links the same GLSL entry points and creates the same textures. Each
// iteration gets a fresh device (a window's own), made outside the timing, so nothing is
// cached between iterations; both end with glFinish.
//
//   LIBGL_ALWAYS_SOFTWARE=1 LP_NUM_THREADS=2 build/release/bench/gpu_context_bench
#include <GLES3/gl32.h>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "orbgui/gpu/device.h"
#include "orbgui/gpu/objects.h"
#include "orbgui/ui/ui_context/shader_sources.h"
#include "orbgui/ui/ui_context/ui_context_data.h"
#include "orbgui/ui/ui_context/ui_gpu.h"

namespace {

using namespace orbgui;

constexpr uint32_t kW = 1000;
constexpr uint32_t kH = 700;

struct Gpu {
  std::shared_ptr<gpu::GpuInstance> instance;
  std::shared_ptr<gpu::Adapter> adapter;
};

// The instance and adapter are made once and not deleted; devices alone are made anew. The
// variables must be set before the instance starts the driver, and the final 0 keeps values
// already in the environment, so the command line wins.
const Gpu& shared_gpu() {
  static const Gpu* g = [] {
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
    setenv("LP_NUM_THREADS", "2", 0);
    auto* out = new Gpu;
    out->instance = *gpu::GpuInstance::headless();
    out->adapter = *out->instance->request_adapter(nullptr);
    return out;
  }();
  return *g;
}

std::pair<std::shared_ptr<gpu::Device>, std::shared_ptr<gpu::Queue>> fresh_device() {
  return *shared_gpu().adapter->request_device({"device_for_window"});
}

// glFinish acts on the current context, so the device's scope is opened around it. It blocks until
// queued work is done; without it the timing could stop while llvmpipe still had work pending.
void finish(gpu::Device& device) {
  gpu::DeviceScope scope(device);
  glFinish();
}

void BM_UiContextNew(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto [device, queue] = fresh_device();
    state.ResumeTiming();
    auto ctx = UiContext::create_with_gpu(
        {device, queue, gpu::TextureFormat::Rgba8Unorm, kW, kH, 1.0f, 4});
    if (!ctx) state.SkipWithError(ctx.error().message().c_str());
    finish(*device);
    state.PauseTiming();
    // Assigning an error destroys the context held in ctx, while the clock is stopped and before
    // the local device and queue references are dropped.
    ctx = std::unexpected(orblib::Error("dropped"));
    device.reset();
    queue.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_UiContextNew)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The resize path: a new targets record on a context whose programs are linked.
void BM_CreateTargets(benchmark::State& state) {
  // One device and one context serve all iterations, so shader compilation stays in the setup and
  // the loop sees only the targets.
  auto [device, queue] = fresh_device();
  auto ctx =
      UiContext::create_with_gpu({device, queue, gpu::TextureFormat::Rgba8Unorm, kW, kH, 1.0f, 4});
  // Held across the loop, so taking the lock is not part of the figure; declared after ctx, it is
  // released before ctx goes.
  auto data = ctx->lock();
  for (auto _ : state) {
    auto r = data->create_targets(kW, kH);
    if (!r) state.SkipWithError(r.error().message().c_str());
    finish(*device);
  }
}
BENCHMARK(BM_CreateTargets)->Unit(benchmark::kMillisecond);

// ---- the bare program ----

GLuint compile(GLenum stage, const std::string& module, const char* entry) {
  // GLSL wants #version ahead of other directives, so the define goes in after the first line. The
  // module must therefore have a line break after its version line.
  const size_t eol = module.find('\n');
  const std::string src =
      module.substr(0, eol + 1) + "#define ENTRY_" + entry + "\n" + module.substr(eol + 1);
  const char* text = src.c_str();
  GLuint s = glCreateShader(stage);
  glShaderSource(s, 1, &text, nullptr);
  // The compile status is not read here; a shader that failed to compile makes the link fail, and
  // the caller checks that.
  glCompileShader(s);
  return s;
}

// Allocates immutable storage at the window size. Multisample textures have no mip levels, hence
// the separate call; its GL_TRUE asks for the same sample positions in every texel.
GLuint texture(GLenum format, uint32_t samples) {
  GLuint t = 0;
  glGenTextures(1, &t);
  if (samples > 1) {
    glBindTexture(GL_TEXTURE_2D_MULTISAMPLE, t);
    glTexStorage2DMultisample(GL_TEXTURE_2D_MULTISAMPLE, static_cast<GLsizei>(samples), format, kW,
                              kH, GL_TRUE);
  } else {
    glBindTexture(GL_TEXTURE_2D, t);
    glTexStorage2D(GL_TEXTURE_2D, 1, format, kW, kH);
  }
  return t;
}

void BM_BareGl(benchmark::State& state) {
  // Built with an explicit size, so the shader bytes need no terminating zero. The strings sit
  // outside the loop and outlive the pointers that pairs keeps to them.
  const std::string ui(reinterpret_cast<const char*>(shaders::kUiShader), shaders::kUiShaderSize);
  const std::string blur(reinterpret_cast<const char*>(shaders::kBlurShader),
                         shaders::kBlurShaderSize);
  const std::string cp(reinterpret_cast<const char*>(shaders::kFrameCopyShader),
                       shaders::kFrameCopyShaderSize);
  const std::string grad(reinterpret_cast<const char*>(shaders::kGradientShader),
                         shaders::kGradientShaderSize);
  struct Pair {
    const std::string* module;
    const char* vs;
    const char* fs;
  };
  // The distinct programs the context's pipelines use.
  const std::vector<Pair> pairs = {
      {&ui, "vs_main", "fs_main"},
      {&ui, "vs_main_bitmap", "fs_main_bitmap"},
      {&ui, "vs_main_bitmap", "fs_main_alpha_bitmap"},
      {&ui, "vs_main_glyph", "fs_alpha_glyph_array"},
      {&ui, "vs_main_glyph", "fs_rgba_glyph_array"},
      {&ui, "vs_main_opacity", "fs_main_opacity"},
      {&cp, "vs_main_frame_cp", "fs_main_frame_cp"},
      {&cp, "vs_main_frame_cp", "fs_main_frame_cp_srgb"},
      {&blur, "vs_main_blur_x", "fs_main_blur_x"},
      {&blur, "vs_main_blur_y", "fs_main_blur_y"},
      {&grad, "vs_gradient", "fs_gradient"},
  };
  for (auto _ : state) {
    state.PauseTiming();
    auto [device, queue] = fresh_device();
    state.ResumeTiming();
    std::vector<GLuint> programs;
    std::vector<GLuint> textures;
    {
      gpu::DeviceScope scope(*device);
      for (const Pair& p : pairs) {
        // Both stages are compiled anew for each pair, even where pairs share a vertex entry: 11
        // pairs make 22 compilations per iteration.
        const GLuint vs = compile(GL_VERTEX_SHADER, *p.module, p.vs);
        const GLuint fs = compile(GL_FRAGMENT_SHADER, *p.module, p.fs);
        const GLuint prog = glCreateProgram();
        glAttachShader(prog, vs);
        glAttachShader(prog, fs);
        glLinkProgram(prog);
        GLint ok = 0;
        // Asking for the status needs the link's result, so a driver that links in the background
        // has to finish inside the timed part.
        glGetProgramiv(prog, GL_LINK_STATUS, &ok);
        if (!ok) state.SkipWithError("link failed");
        // A shader still attached is only marked for deletion; it goes when its program is deleted
        // below.
        glDeleteShader(vs);
        glDeleteShader(fs);
        programs.push_back(prog);
      }
      // Six textures in all: four single-sample colour ones, then a colour and a stencil one with
      // four samples each.
      for (int i = 0; i < 4; ++i) textures.push_back(texture(GL_RGBA8, 1));
      textures.push_back(texture(GL_RGBA8, 4));
      textures.push_back(texture(GL_STENCIL_INDEX8, 4));
      glFinish();
    }
    state.PauseTiming();
    {
      // The names belong to this device's context, so it is made current again for the cleanup.
      // The block closes the scope before the device reference is dropped.
      gpu::DeviceScope scope(*device);
      for (GLuint p : programs) glDeleteProgram(p);
      glDeleteTextures(static_cast<GLsizei>(textures.size()), textures.data());
    }
    device.reset();
    queue.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_BareGl)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
