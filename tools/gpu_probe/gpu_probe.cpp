// gpu_probe [OUT_DIR]: prints the adapter and its limits, builds an 800 × 600 ui context on
// EGL's surfaceless platform, draws one quad per pipeline into "ctx render texture" (the
// frame copies into a surface texture) and writes NN_<label>.png per pipeline to OUT_DIR
// (default: the current directory). Exit code 1 when the GPU set-up fails.
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "orbgui/gpu/encoder.h"
#include "orbgui/gpu/readback.h"
#include "orbgui/gpu/surface.h"
#include "orbgui/ui/ui_context/ui_gpu.h"

using namespace orbgui;
using namespace orbgui::gpu;

namespace {

constexpr uint32_t kW = 800;
constexpr uint32_t kH = 600;

// The vector's storage is handed over as raw bytes, so V must have exactly the layout the
// pipeline's vertex attributes describe; nothing here checks that the two agree.
template <class V>
std::shared_ptr<Buffer> buffer_of(Device& device, const std::vector<V>& v) {
  return device.create_buffer_init(
      {"probe vertices", v.size() * sizeof(V), BufferUsage::Vertex},
      {reinterpret_cast<const uint8_t*>(v.data()), v.size() * sizeof(V)});
}

// Holds the inputs that the pipelines sample, one bind group per kind, and the surface that
// receives the frame copy. It keeps only a reference to the context, which must outlive it. quad
// picks the vertices and the group for a label, and draw relies on both.
struct Probe {
  UiContextGpu& g;
  std::shared_ptr<BindGroup> bitmap;
  std::shared_ptr<BindGroup> mask;
  std::shared_ptr<BindGroup> glyphs;
  std::shared_ptr<BindGroup> frame_copy;
  OffscreenSurface surface;
  std::vector<std::shared_ptr<Texture>> keep;

  // The quad (100, 100)-(500, 400) in the pipeline's vertex record, with its group 1.
  std::pair<std::shared_ptr<Buffer>, const BindGroup*> quad(std::string_view label,
                                                            const RenderPipeline* p) {
    Device& d = *g.device;
    // Every vertex list below gives the corners in the order (x0, y0), (x0, y1), (x1, y0), (x1,
    // y1). That zigzag lets four vertices cover the rectangle as a strip of two triangles,
    // matching the draw(4) in draw.
    const float x0 = 100, y0 = 100, x1 = 500, y1 = 400;
    // find(...) == 0 is a prefix test, so all variants of a family take the same branch. The null
    // group tells draw to leave group 1 unbound.
    if (label.find("triangle") == 0 || label.find("clip") == 0) {
      const uint32_t c = 0xC02080F0;
      return {
          buffer_of(d, std::vector<UiVertex>{{c, x0, y0}, {c, x0, y1}, {c, x1, y0}, {c, x1, y1}}),
          nullptr};
    }
    if (label.find("blur") == 0) {
      std::vector<UiBlurVertex> v = {{0, {x0, y0}, {x0, y0}},
                                     {0, {x0, y1}, {x0, y1}},
                                     {0, {x1, y0}, {x1, y0}},
                                     {0, {x1, y1}, {x1, y1}}};
      const bool y = label.find("_y_") != std::string_view::npos;
      const bool shadow = label.find("shadow") != std::string_view::npos;
      // The y test comes first, so a label holding both "shadow" and "_y_" gets the ordinary y
      // group; only the x pass has a separate group for shadows.
      return {buffer_of(d, v), y ? g.targets.blur_y_bindgroup.get()
                                 : (shadow ? g.targets.blur_shadow_x_bindgroup.get()
                                           : g.targets.blur_x_bindgroup.get())};
    }
    if (label == "gradient_pipeline") {
      std::vector<UiGradientVertex> v = {
          {x0, y0, 0, 0}, {x0, y1, 0, 0}, {x1, y0, 0, 0}, {x1, y1, 0, 0}};
      return {buffer_of(d, v), g.targets.gradient_bind_group.get()};
    }
    // The null buffer is deliberate: draw takes the context's own view vertices for the frame copy
    // and never dereferences vb on that path.
    if (label.find("frame_copy") == 0) return {nullptr, frame_copy.get()};
    const uint32_t c = 0xFF40A0FF;
    // Texture coordinates run from 0 to 1 with the corners, so the whole texture is stretched once
    // over the quad.
    std::vector<UiTexVertex> v = {
        {c, 0, 0, x0, y0, 1}, {c, 0, 1, x0, y1, 1}, {c, 1, 0, x1, y0, 1}, {c, 1, 1, x1, y1, 1}};
    // The bitmap is the fallback for any label not matched here; the branches below replace it
    // where a pipeline needs another texture.
    const BindGroup* group = bitmap.get();
    if (label == "opacity_pipeline") {
      // Each vertex is rebuilt from its own coordinates, so the quad stays in place and the fixed
      // colour c gives way to what with_opacity makes of 0.5.
      for (auto& t : v) t = UiTexVertex::with_opacity(0.5f, t.tx, t.ty, t.x, t.y);
      group = g.targets.opacity_bindgroup.get();
    } else if (label == "alpha_bitmap_pipeline") {
      group = mask.get();
    } else if (label.find("glyph") == 0) {
      group = glyphs.get();
    }
    (void)p;
    return {buffer_of(d, v), group};
  }

  // Draws one pipeline's quad; answers the texture it went to.
  std::shared_ptr<Texture> draw(std::string_view label, const RenderPipeline* p) {
    auto [vb, group] = quad(label, p);
    CommandEncoder enc = g.device->create_command_encoder("probe");
    RenderPassDescriptor pd;
    const gpu::Color clear = {0.95, 0.95, 0.95, 1};
    // The attachments must fit the pipeline: its sample count and its use of depth-stencil have to
    // match the pass. Every case clears the colour on load, so a picture shows one pipeline's quad
    // and nothing left by the one before.
    std::shared_ptr<Texture> target = g.targets.render_texture;
    // Declared outside the branch because the pass descriptor holds only a raw pointer to the
    // view, which must stay alive until the pass has ended.
    std::shared_ptr<TextureView> surface_view;
    if (label.find("frame_copy") == 0) {
      // The frame copy samples the render texture, so it cannot also draw into it; the surface's
      // texture is the target instead.
      target = surface.texture();
      surface_view = target->create_view();
      pd.color_attachment = {surface_view.get(), nullptr, LoadOp::Clear, {0, 0, 0, 1}};
    } else if (p->sample_count() == 1 && !p->depth_stencil()) {
      pd.color_attachment = {g.targets.render_view.get(), nullptr, LoadOp::Clear, clear};
    } else {
      const bool msaa = g.sample_count > 1;
      // With multisampling the quad goes to the multisampled view and is resolved into the render
      // view; without it the render view is drawn to directly. Either way the result ends up in
      // g.targets.render_texture, which is what draw returns.
      pd.color_attachment = {msaa ? g.targets.msaa_view.get() : g.targets.render_view.get(),
                             msaa ? g.targets.render_view.get() : nullptr, LoadOp::Clear, clear};
      pd.depth_stencil_attachment = RenderPassDepthStencilAttachment{g.targets.stencil_view.get()};
    }
    auto pass = enc.begin_render_pass(pd);
    pass->set_pipeline(*p);
    if (label.find("frame_copy") == 0) {
      // The frame copy has its texture and sampler in group 0, where the other pipelines expect
      // the ui meta group, with their own inputs in group 1.
      pass->set_bind_group(0, *group);
      pass->set_vertex_buffer(0, *g.buffer_ui_view_vertexs);
    } else {
      pass->set_bind_group(0, *g.ui_meta_bind_group);
      if (group != nullptr) {
        // The gradient group is bound with one dynamic offset and the others with none; the number
        // of offsets has to match the group's layout. Offset 0 selects the uniforms that main
        // writes at the start of gradient_uniform_list.
        const uint32_t offset = 0;
        pass->set_bind_group(1, *group,
                             label == "gradient_pipeline" ? std::span<const uint32_t>(&offset, 1)
                                                          : std::span<const uint32_t>{});
      }
      pass->set_vertex_buffer(0, *vb);
    }
    pass->draw(4);
    pass->end();
    return target;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path out = argc > 1 ? argv[1] : ".";
  // Creates missing parent directories too, and accepts a directory that already exists.
  std::filesystem::create_directories(out);
  auto instance = gpu::GpuInstance::headless();
  if (!instance) {
    fmt::print(stderr, "gpu_probe: {}\n", instance.error().message());
    return 1;
  }
  auto adapter = (*instance)->request_adapter(nullptr);
  if (!adapter) {
    fmt::print(stderr, "gpu_probe: {}\n", adapter.error().message());
    return 1;
  }
  const AdapterInfo& info = (*adapter)->info();
  const Limits& l = (*adapter)->limits();
  fmt::print("adapter: {} ({}; {})\n", info.name, info.driver, info.vendor);
  fmt::print(
      "limits: texture 2d {} 3d {}, array layers {}, uniform block {} B, storage block {} B, "
      "fragment storage blocks {}, samplers {}, vertex attributes {}, stride {}, "
      "uniform/storage alignment {}/{}, colour attachments {}, multisample {}\n",
      l.max_texture_dimension_2d, l.max_texture_dimension_3d, l.max_texture_array_layers,
      l.max_uniform_buffer_binding_size, l.max_storage_buffer_binding_size,
      l.max_storage_buffers_per_shader_stage, l.max_samplers_per_shader_stage,
      l.max_vertex_attributes, l.max_vertex_buffer_array_stride,
      l.min_uniform_buffer_offset_alignment, l.min_storage_buffer_offset_alignment,
      l.max_color_attachments, (*adapter)->max_multisample_count());
  DeviceDescriptor desc{"device_for_window"};
  // Asks for the adapter's full 2d texture size; the other limits stay at the descriptor's
  // defaults.
  desc.required_limits.max_texture_dimension_2d = l.max_texture_dimension_2d;
  auto device = (*adapter)->request_device(desc);
  if (!device) {
    fmt::print(stderr, "gpu_probe: {}\n", device.error().message());
    return 1;
  }
  auto [dev, queue] = *device;
  auto ctx = UiContextGpu::create({dev, queue, TextureFormat::Rgba8Unorm, kW, kH, 1.0f, 4});
  if (!ctx) {
    fmt::print(stderr, "gpu_probe: {}\n", ctx.error().message());
    return 1;
  }
  UiContextGpu& g = **ctx;
  fmt::print("ui context: {}x{}, {} samples, {} pipelines\n", kW, kH, g.sample_count,
             g.pipelines().size());

  // The empty groups and the surface are filled in below. All of that has to happen before the
  // draw loop, because draw dereferences the group that its label selects.
  Probe probe{g, {}, {}, {}, {}, OffscreenSurface(), {}};
  std::vector<uint8_t> checker;
  // An 8 × 8 checkerboard, four bytes per texel in row order, 256 bytes in all. Texel (0, 0) is
  // 230, 90, 40, 200 and its neighbour (1, 0) is 30, 90, 200, 200; alpha is 200 throughout, so
  // blending shows in the picture.
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      const bool on = (x + y) % 2 == 0;
      for (uint8_t b : {uint8_t(on ? 230 : 30), uint8_t(90), uint8_t(on ? 40 : 200), uint8_t(200)})
        checker.push_back(b);
    }
  }
  probe.bitmap = upload_rgba_bitmap(g, 8, checker).bind_group;
  // One byte per texel for 8 × 8 texels, rising from 0 to 252 in steps of 4, so the mask shows a
  // range of coverage and not just on and off.
  std::vector<uint8_t> ramp(64);
  for (int i = 0; i < 64; ++i) ramp[i] = uint8_t(i * 4);
  probe.mask = create_alpha_bitmap_texture(g, 8, ramp).bind_group;
  TextureDescriptor atlas_desc{"glyph atlas probe",
                               {8, 8, 2},
                               1,
                               1,
                               TextureDimension::D2Array,
                               TextureFormat::Rgba8Unorm,
                               TextureUsage::TextureBinding | TextureUsage::CopyDst};
  auto atlas = dev->create_texture(atlas_desc);
  std::vector<uint8_t> layers = checker;
  // The second layer is the first with its bytes reversed, which also reverses the channels: it
  // starts with 200, 40, 90, 230. The two layers can therefore be told apart.
  layers.insert(layers.end(), checker.rbegin(), checker.rend());
  // A row is 8 texels of 4 bytes, hence 32, and a layer is 8 rows, so the second layer starts at
  // byte 256 of the 512.
  queue->write_texture({atlas.get(), 0, {}}, layers, {0, 32, 8}, {8, 8, 2});
  auto atlas_view = atlas->create_view();
  auto sampler = dev->create_sampler({"probe sampler"});
  BindGroupDescriptor gd{"glyph probe group", g.glyph_array_texture_bind_group_layout.get(), {}};
  gd.entries.push_back({0, {nullptr, 0, 0, atlas_view.get(), nullptr}});
  gd.entries.push_back({1, {nullptr, 0, 0, nullptr, sampler.get()}});
  probe.glyphs = dev->create_bind_group(gd);
  BindGroupDescriptor fd{"frame copy probe group", g.frame_cp_bind_group_layout.get(), {}};
  fd.entries.push_back({0, {nullptr, 0, 0, g.targets.render_view.get(), nullptr}});
  fd.entries.push_back({1, {nullptr, 0, 0, nullptr, sampler.get()}});
  probe.frame_copy = dev->create_bind_group(fd);
  SurfaceConfiguration sc;
  // The surface has the render texture's size because the loop below writes every picture as kW ×
  // kH, whichever texture it came from.
  sc.width = kW;
  sc.height = kH;
  probe.surface.configure(dev, sc);
  // Blur input and weights: a 5-tap kernel over whatever the render texture holds.
  const float gauss[5] = {0.2f, 0.2f, 0.15f, 0.1f, 0.05f};
  queue->write_buffer(*g.buf_blur_gauss_list, 0,
                      {reinterpret_cast<const uint8_t*>(gauss), sizeof gauss});
  // 1/800 and 1/600 are the width and height of one pixel in texture coordinates.
  const BlurMeta meta{{1.0f / kW, 1.0f / kH}, 0, 5, 1.0f, 0};
  queue->write_buffer(*g.buf_blur_meta_list, 0,
                      {reinterpret_cast<const uint8_t*>(&meta), sizeof meta});
  GradientUniforms gu{};
  gu.gradient_type = 2;
  gu.stop_count = 3;
  // The centre of the quad drawn by Probe::quad: (100 + 500) / 2 = 300 and (100 + 400) / 2 = 250.
  // Change the two together.
  gu.conic_center[0] = 300;
  gu.conic_center[1] = 250;
  queue->write_buffer(*g.targets.gradient_uniform_list, 0,
                      {reinterpret_cast<const uint8_t*>(&gu), sizeof gu});
  // The number of stops has to agree with stop_count above.
  const GradientStop stops[3] = {{0, 1, 0, 0, 1}, {0.5f, 0, 1, 0, 1}, {1, 0, 0, 1, 1}};
  queue->write_buffer(*g.targets.gradient_stops, 0,
                      {reinterpret_cast<const uint8_t*>(stops), sizeof stops});

  int index = 0;
  int failures = 0;
  // The order of the pipelines matters: one that samples the render texture, such as the frame
  // copy, sees what the pipeline before it left there.
  for (const auto& [label, pipeline] : g.pipelines()) {
    auto target = probe.draw(label, pipeline);
    // Read back at once, since the next draw clears the same texture.
    const auto rgba = read_texture_rgba(dev, *target);
    std::string name = std::string(label);
    // Told apart by identity and not by label; only the file name changes, and draw still gets the
    // original label.
    if (pipeline == g.bitmap_pipeline_replace.get()) name = "bitmap_pipeline_replace";
    // The index advances before the write is known to have worked, so a failed file leaves a gap
    // and the later numbers still match the pipeline order.
    const auto path = out / fmt::format("{:02}_{}.png", index++, name);
    auto written = write_png(path.string(), kW, kH, rgba);
    if (!written) {
      fmt::print(stderr, "gpu_probe: {}\n", written.error().message());
      ++failures;
    } else {
      fmt::print("{}\n", path.string());
    }
  }
  fmt::print("GL errors: {}\n", dev->gl_error_count());
  // A picture that could not be written or any recorded GL error also makes the exit code 1,
  // although the loop runs to its end first.
  return failures == 0 && dev->gl_error_count() == 0 ? 0 : 1;
}
