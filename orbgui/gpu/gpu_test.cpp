/*
 * Drives the GPU layer on a headless device and checks results a caller can observe: chosen
 * formats, limit reports, pixels, buffer bytes, log text and error values. Drawing tests make a
 * texture with target(), draw through solid_pipeline() and fetch the pixels with read(), so these
 * three must work on the same device, the one headless_gpu() returns. Several tests expect that
 * shared device's GL error count to be exactly zero, so a test that raises a GL error on purpose
 * has to build its own device with new_headless_device().
 */
#include <GLES3/gl32.h>
#include <gtest/gtest.h>

#include <thread>

#include "orbgui/gpu/device.h"
#include "orbgui/gpu/encoder.h"
#include "orbgui/gpu/readback.h"
#include "orbgui/gpu/surface.h"
#include "orbgui/gpu/window_gpu.h"
#include "orbgui/test_support/font_fixture.h"
#include "orbgui/test_support/gpu_fixture.h"

namespace orbgui::gpu {
namespace {

using test_support::headless_gpu;

// A module with one solid-colour entry pair: positions in clip space, the colour per vertex.
constexpr const char* kSolidShader = R"(#version 320 es
precision highp float;
#ifdef ENTRY_vs_solid
uniform float orb_clip_y_sign;
layout(location = 0) in vec2 position;
layout(location = 1) in vec4 color;
out vec4 v_color;
void main() {
  v_color = color;
  gl_Position = vec4(position.x, position.y * orb_clip_y_sign, 0.0, 1.0);
}
#endif
#ifdef ENTRY_fs_solid
in vec4 v_color;
layout(location = 0) out vec4 out_color;
void main() { out_color = v_color; }
#endif
)";

// Six packed floats, 24 bytes. solid_pipeline() describes this layout by hand (position at byte 0,
// colour at byte 8), so reordering the fields means changing the offsets there too.
struct SolidVertex {
  float x, y;
  float r, g, b, a;
};

// The format stays at the descriptor's default, Rgba8Unorm, which the colour target in
// solid_pipeline() must match. A multisampled target leaves out TextureBinding; its contents are
// meant to be reached by resolving into a single-sampled one.
std::shared_ptr<Texture> target(uint32_t w, uint32_t h, uint32_t samples = 1) {
  TextureDescriptor desc;
  desc.label = "test target";
  desc.size = {w, h, 1};
  desc.sample_count = samples;
  desc.usage = TextureUsage::RenderAttachment | TextureUsage::CopySrc | TextureUsage::CopyDst |
               (samples == 1 ? TextureUsage::TextureBinding : 0);
  return headless_gpu().device->create_texture(desc);
}

// The module and the empty layout are built once, from the shared device, and live until the
// process ends, so the pipelines returned here belong to that device only. As the module keeps its
// id, the pipelines for 1 and 4 samples have the same program key and share one linked program.
std::shared_ptr<RenderPipeline> solid_pipeline(uint32_t samples) {
  const auto& g = headless_gpu();
  static auto module = g.device->create_shader_module({"solid", kSolidShader});
  static auto layout = g.device->create_pipeline_layout({"solid layout", {}});
  RenderPipelineDescriptor desc;
  desc.label = "solid";
  desc.layout = layout.get();
  desc.vertex = {module.get(), "vs_solid"};
  desc.fragment = {module.get(), "fs_solid"};
  // The stride is 24; location 0 reads two floats at byte 0 and location 1 reads four floats at
  // byte 8, just after them.
  desc.buffers = {
      {sizeof(SolidVertex), {{VertexFormat::Float32x2, 0, 0}, {VertexFormat::Float32x4, 8, 1}}}};
  desc.targets = {{TextureFormat::Rgba8Unorm, BlendState::replace()}};
  // A strip draws a rectangle from four vertices, given as top left, bottom left, top right,
  // bottom right.
  desc.topology = PrimitiveTopology::TriangleStrip;
  desc.sample_count = samples;
  auto p = g.device->create_render_pipeline(desc);
  EXPECT_TRUE(p.has_value()) << p.error().message();
  return *p;
}

// Works only for textures of the shared device. The tests index the result as four bytes per
// texel, rows packed without padding, row 0 at the top.
std::vector<uint8_t> read(const Texture& t) {
  return read_texture_rgba(headless_gpu().device, t);
}

TEST(GpuChoice, SurfaceFormatAndAlphaModeTable) {
  using F = TextureFormat;
  using A = CompositeAlphaMode;
  struct Case {
    const char* why;
    std::vector<F> formats;
    F format;
  };
  // The first case lists the sRGB format ahead of the plain one, so simply taking the first entry
  // would fail it.
  for (const Case& c : std::vector<Case>{
           {"the first non-sRGB one", {F::Bgra8UnormSrgb, F::Bgra8Unorm}, F::Bgra8Unorm},
           {"only sRGB: the first", {F::Bgra8UnormSrgb}, F::Bgra8UnormSrgb},
           {"ours in order", {F::Rgba8Unorm, F::Rgba8UnormSrgb}, F::Rgba8Unorm},
       }) {
    EXPECT_EQ(choose_surface_format(c.formats), c.format) << c.why;
  }
  struct AlphaCase {
    const char* why;
    std::vector<A> modes;
    bool transparent;
    A mode;
  };
  // The flag is a wish, not a demand: with only Opaque on offer, asking for transparency still
  // gives Opaque.
  for (const AlphaCase& c : std::vector<AlphaCase>{
           {"opaque only: opaque", {A::Opaque}, true, A::Opaque},
           {"post-multiplied offered", {A::Opaque, A::PostMultiplied}, true, A::PostMultiplied},
           {"an ARGB window: premultiplied", {A::Opaque, A::PreMultiplied}, true, A::PreMultiplied},
           {"not transparent: the first", {A::Opaque, A::PreMultiplied}, false, A::Opaque},
       }) {
    EXPECT_EQ(choose_alpha_mode(c.modes, c.transparent), c.mode) << c.why;
  }
}

// A default Limits equals the downlevel defaults, so the first check also shows that an exactly
// equal limit counts as met. Three fields are then made worse, and the reports come in the order
// the fields are declared, not the order they are set here.
TEST(GpuChoice, MissingLimitsNameEachShortfall) {
  Limits adapter;
  EXPECT_TRUE(missing_limits(Limits::downlevel_defaults(), adapter).empty());
  adapter.max_uniform_buffer_binding_size = 8192;
  adapter.max_texture_array_layers = 128;
  adapter.min_storage_buffer_offset_alignment = 512;  // an alignment coarser than asked
  const auto missing = missing_limits(Limits::downlevel_defaults(), adapter);
  // Has to stop the test on a mismatch, as the lines below index the vector.
  ASSERT_EQ(missing.size(), 3u);
  EXPECT_EQ(missing[0], "max_texture_array_layers (needs 256, has 128)");
  EXPECT_EQ(missing[1], "max_uniform_buffer_binding_size (needs 16384, has 8192)");
  EXPECT_EQ(missing[2], "min_storage_buffer_offset_alignment (needs 256, has 512)");
}

// Tied to Mesa's software rasteriser: on another driver the name check fails. The multisample test
// in this file relies on the four samples confirmed here.
TEST(GpuDevice, AdapterMeetsTheBaselineOnLlvmpipe) {
  const auto& g = headless_gpu();
  EXPECT_NE(g.adapter->info().name.find("llvmpipe"), std::string::npos) << g.adapter->info().name;
  EXPECT_TRUE(missing_limits(Limits::downlevel_defaults(), g.adapter->limits()).empty());
  EXPECT_EQ(g.adapter->max_multisample_count(), 4u);
}

TEST(GpuDevice, ALimitAboveTheAdaptersFailsAndLogsWhich) {
  auto g = test_support::new_headless_device();
  auto adapter = g.instance->request_adapter(nullptr);
  ASSERT_TRUE(adapter.has_value());
  DeviceDescriptor desc{"too much"};
  // One more than this adapter reports, so the request is out of reach whatever the driver offers.
  desc.required_limits.max_texture_array_layers = (*adapter)->limits().max_texture_array_layers + 1;
  std::string out = test_support::captured_stdout([&] {
    auto device = (*adapter)->request_device(desc);
    // An ASSERT inside a lambda returns from the lambda only; the check on the captured text below
    // still runs.
    ASSERT_FALSE(device.has_value());
    EXPECT_EQ(device.error().message(), "Failed to create device");
  });
  EXPECT_NE(out.find("device limit not met: max_texture_array_layers"), std::string::npos) << out;
}

TEST(GpuDevice, DeviceIdsAreUnique) {
  auto a = test_support::new_headless_device();
  EXPECT_NE(a.device->id(), headless_gpu().device->id());
}

// Shows that clip-space y up and texture row 0 at the top agree. The 4x4 target is cleared to blue
// and its top-left quarter painted red, so columns 0-1 of rows 0-1 must be red. A flipped image
// would put the red in rows 2-3 and leave (0, 0) blue.
TEST(GpuPass, ClearThenTopLeftQuadLandsInRowZero) {
  const auto& g = headless_gpu();
  auto tex = target(4, 4);
  auto pipeline = solid_pipeline(1);
  // The top-left quarter in clip space: x in [-1, 0], y in [0, 1] (y up, as WebGPU's).
  const SolidVertex quad[] = {
      {-1, 1, 1, 0, 0, 1}, {-1, 0, 1, 0, 0, 1}, {0, 1, 1, 0, 0, 1}, {0, 0, 1, 0, 0, 1}};
  auto vb = g.device->create_buffer_init({"quad", sizeof quad, BufferUsage::Vertex},
                                         {reinterpret_cast<const uint8_t*>(quad), sizeof quad});
  auto view = tex->create_view();
  {
    // Nothing is submitted, because the layer runs calls as they are made. The pass is declared
    // after the encoder and so is destroyed first, and both are gone before the pixels are read.
    CommandEncoder enc = g.device->create_command_encoder();
    RenderPassDescriptor pd;
    pd.color_attachment = {view.get(), nullptr, LoadOp::Clear, {0, 0, 1, 1}};
    auto pass = enc.begin_render_pass(pd);
    pass->set_pipeline(*pipeline);
    pass->set_vertex_buffer(0, *vb);
    pass->draw(4);
  }
  const auto px = read(*tex);
  // Copies one texel's four bytes: (2, 0) starts at byte 8 and (0, 2) at byte 32.
  auto at = [&](int x, int y) {
    return std::vector<uint8_t>(&px[(y * 4 + x) * 4], &px[(y * 4 + x) * 4 + 4]);
  };
  EXPECT_EQ(at(0, 0), (std::vector<uint8_t>{255, 0, 0, 255}));
  // The last texel inside the quad; the next two checks look just past its right and bottom edges.
  EXPECT_EQ(at(1, 1), (std::vector<uint8_t>{255, 0, 0, 255}));
  EXPECT_EQ(at(2, 0), (std::vector<uint8_t>{0, 0, 255, 255}));
  EXPECT_EQ(at(0, 2), (std::vector<uint8_t>{0, 0, 255, 255}));
  EXPECT_EQ(g.device->gl_error_count(), 0u);
}

TEST(GpuPass, MultisampledPassResolvesAndScissorCountsFromTheTop) {
  const auto& g = headless_gpu();
  auto msaa = target(8, 8, 4);
  auto resolve = target(8, 8);
  // The sample count has to equal that of the attachment drawn into, here 4.
  auto pipeline = solid_pipeline(4);
  const SolidVertex full[] = {
      {-1, 1, 0, 1, 0, 1}, {-1, -1, 0, 1, 0, 1}, {1, 1, 0, 1, 0, 1}, {1, -1, 0, 1, 0, 1}};
  auto vb = g.device->create_buffer_init({"full", sizeof full, BufferUsage::Vertex},
                                         {reinterpret_cast<const uint8_t*>(full), sizeof full});
  auto mv = msaa->create_view();
  auto rv = resolve->create_view();
  {
    CommandEncoder enc = g.device->create_command_encoder();
    RenderPassDescriptor pd;
    // Drawing goes to the four-sample view and the result is resolved into the single-sampled
    // texture, which is the one read back.
    pd.color_attachment = {mv.get(), rv.get(), LoadOp::Clear, {0, 0, 0, 0}};
    auto pass = enc.begin_render_pass(pd);
    pass->set_pipeline(*pipeline);
    pass->set_vertex_buffer(0, *vb);
    pass->set_scissor_rect(0, 0, 8, 2);  // the top two rows
    pass->draw(4);
  }
  const auto px = read(*resolve);
  // Byte 1 is the green channel of the first texel. The quad covers the whole target, so only the
  // scissor limits the paint; counted from the bottom it would have coloured rows 6-7 and left
  // this byte 0.
  EXPECT_EQ(px[1], 255);                    // row 0 green
  EXPECT_EQ(px[(1 * 8 + 7) * 4 + 1], 255);  // row 1
  EXPECT_EQ(px[(2 * 8) * 4 + 1], 0);        // row 2 untouched
  // The quad's alpha is 1, so a zero here shows the cleared value survived.
  EXPECT_EQ(px[(2 * 8) * 4 + 3], 0);
  EXPECT_EQ(g.device->gl_error_count(), 0u);
}

TEST(GpuQueue, UploadKeepsRowsAndBadWritesAreRefused) {
  const auto& g = headless_gpu();
  auto tex = target(2, 2);
  // All bytes differ, so a swapped row or channel would show up in the comparison.
  const std::vector<uint8_t> rows = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  g.queue->write_texture({tex.get(), 0, {}}, rows, {0, 8, 2}, {2, 2, 1});
  EXPECT_EQ(read(*tex), rows);
  // A short byte count and a region past the texture are refused without a GL error.
  std::string out = test_support::captured_stdout([&] {
    // The 2x2 region needs 2 rows of 8 bytes, 16 in all; this gives 15.
    g.queue->write_texture({tex.get(), 0, {}}, std::vector<uint8_t>(15, 0), {0, 8, 2}, {2, 2, 1});
    // Starting at (1, 1), a 2x2 region would reach 3 in a texture 2 wide and high.
    g.queue->write_texture({tex.get(), 0, {1, 1, 0}}, rows, {0, 8, 2}, {2, 2, 1});
  });
  // Refused writes leave the texture as it was; they are not cut down to the part that fits.
  EXPECT_EQ(read(*tex), rows);
  EXPECT_NE(out.find("texture write to test target rejected"), std::string::npos);
  EXPECT_EQ(g.device->gl_error_count(), 0u);
}

TEST(GpuQueue, BufferWritesCopiesAndWorkDone) {
  const auto& g = headless_gpu();
  auto a = g.device->create_buffer({"a", 16, BufferUsage::CopySrc | BufferUsage::CopyDst});
  auto b = g.device->create_buffer({"b", 16, BufferUsage::MapRead | BufferUsage::CopyDst});
  const std::vector<uint8_t> bytes = {9, 8, 7, 6};
  g.queue->write_buffer(*a, 4, bytes);
  // Bytes 14 to 17 of a 16-byte buffer.
  g.queue->write_buffer(*a, 14, bytes);  // overruns: refused
  CommandEncoder enc = g.device->create_command_encoder();
  enc.copy_buffer_to_buffer(*a, 0, *b, 0, 16);
  g.queue->submit(enc.finish());
  int done = 0;
  g.queue->on_submitted_work_done([&] { ++done; });
  EXPECT_TRUE(g.device->poll(PollMode::Wait));
  EXPECT_EQ(done, 1);
  // The zeros at bytes 14 and 15 show that the overrunning write stored nothing, not even the two
  // bytes that would have fitted.
  EXPECT_EQ(b->read_mapped(),
            (std::vector<uint8_t>{0, 0, 0, 0, 9, 8, 7, 6, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(GpuDevice, ScopesHandTheContextBetweenThreads) {
  const auto& g = headless_gpu();
  auto tex = target(1, 1);
  const std::vector<uint8_t> px = {10, 20, 30, 40};
  std::thread worker([&] {
    for (int i = 0; i < 50; ++i) g.queue->write_texture({tex.get(), 0, {}}, px, {}, {1, 1, 1});
  });
  // These reads race with the writes and may see the texture before the first one, so their
  // results are dropped. Only the read after join() has a known answer.
  for (int i = 0; i < 50; ++i) (void)read(*tex);
  worker.join();
  EXPECT_EQ(read(*tex), px);
  EXPECT_EQ(g.device->gl_error_count(), 0u);
}

// Uses a device of its own because it raises a GL error, which would upset the zero counts
// expected of the shared one.
TEST(GpuDevice, ShaderErrorsAreResultsAndGlErrorsAreCountedNotFatal) {
  auto g = test_support::new_headless_device();
  // Creating the module succeeds; the source is compiled only when a pipeline asks for an entry.
  // The broken line stands outside any ENTRY section, so it fails for every entry name.
  auto bad = g.device->create_shader_module({"bad", "#version 320 es\nvoid main() { nope; }\n"});
  auto layout = g.device->create_pipeline_layout({"l", {}});
  RenderPipelineDescriptor desc;
  desc.label = "bad pipeline";
  desc.layout = layout.get();
  desc.vertex = {bad.get(), "vs"};
  desc.fragment = {bad.get(), "fs"};
  std::string out = test_support::captured_stdout([&] {
    auto p = g.device->create_render_pipeline(desc);
    ASSERT_FALSE(p.has_value());
    // The vertex stage is compiled first, so the error names vs although fs would fail as well.
    EXPECT_NE(p.error().message().find("Failed to compile shader bad entry vs"), std::string::npos);
  });
  EXPECT_NE(out.find("ERROR"), std::string::npos);

  const uint32_t before = g.device->gl_error_count();
  out = test_support::captured_stdout([&] {
    // Raw GL calls need the device's context current on this thread, which the scope provides.
    DeviceScope scope(*g.device);
    glEnable(0x1234);  // not an enable: GL_INVALID_ENUM
  });
  EXPECT_EQ(g.device->gl_error_count(), before + 1);
  EXPECT_NE(out.find("GL debug message"), std::string::npos) << out;
}

TEST(GpuSurface, OffscreenSurfaceAcquireFollowsItsStatus) {
  const auto& g = headless_gpu();
  OffscreenSurface surface;
  auto caps = surface.capabilities(*g.adapter);
  EXPECT_EQ(caps.formats,
            (std::vector<TextureFormat>{TextureFormat::Rgba8Unorm, TextureFormat::Rgba8UnormSrgb}));
  // Before configure() there is no texture to hand out, so the variant holds a status.
  EXPECT_TRUE(std::holds_alternative<SurfaceStatus>(surface.get_current_texture()));
  SurfaceConfiguration config;
  config.width = 0;  // raised to 1
  config.height = 3;
  surface.configure(g.device, config);
  EXPECT_EQ(surface.texture()->width(), 1u);
  auto frame = surface.get_current_texture();
  ASSERT_TRUE(std::holds_alternative<SurfaceTexture>(frame));
  std::get<SurfaceTexture>(frame).present();
  EXPECT_EQ(surface.present_count(), 1u);
  for (SurfaceStatus s : {SurfaceStatus::Outdated, SurfaceStatus::Lost}) {
    surface.set_acquire_status(s);
    auto r = surface.get_current_texture();
    ASSERT_TRUE(std::holds_alternative<SurfaceStatus>(r));
    EXPECT_EQ(std::get<SurfaceStatus>(r), s);
  }
  // Unlike Outdated and Lost, Suboptimal still yields a usable frame, with a flag set on it.
  surface.set_acquire_status(SurfaceStatus::Suboptimal);
  auto r = surface.get_current_texture();
  ASSERT_TRUE(std::holds_alternative<SurfaceTexture>(r));
  EXPECT_TRUE(std::get<SurfaceTexture>(r).suboptimal());
}

TEST(GpuSurface, ConfigureWindowGpuOnAnOffscreenSurface) {
  const auto& g = headless_gpu();
  // The sRGB format comes first and Opaque is the only alpha mode, so the result must skip the
  // first format and report the window as not transparent.
  OffscreenSurface surface({TextureFormat::Rgba8UnormSrgb, TextureFormat::Rgba8Unorm},
                           {CompositeAlphaMode::Opaque});
  auto r = configure_window_gpu(*g.instance, surface, 320, 200, true, MemoryHints::MemoryUsage);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->format, TextureFormat::Rgba8Unorm);
  EXPECT_EQ(r->alpha_mode, CompositeAlphaMode::Opaque);
  EXPECT_FALSE(r->transparent);
  EXPECT_EQ(r->device->label(), "device_for_window");
  ASSERT_TRUE(surface.configuration().has_value());
  // 18 is RenderAttachment (0x10) plus CopyDst (0x2).
  EXPECT_EQ(surface.configuration()->usage, 18u);
  EXPECT_EQ(surface.configuration()->desired_maximum_frame_latency, 2u);
  EXPECT_EQ(surface.texture()->width(), 320u);

  // With no format to choose from, configuration gives an error instead of a result.
  OffscreenSurface none({}, {CompositeAlphaMode::Opaque});
  auto bad = configure_window_gpu(*g.instance, none, 1, 1, false, MemoryHints::Performance);
  EXPECT_FALSE(bad.has_value());
}

}  // namespace
}  // namespace orbgui::gpu
