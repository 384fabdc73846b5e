/*
 * Builds the GPU objects a ui context draws with and uploads bitmaps for them.
 * UiContextGpu::create makes the parts that outlive a resize, then calls create_targets for the
 * view-sized textures and the blur and gradient objects, which form one record that can be rebuilt
 * alone. That record refers to the layouts, blur lists and sample count made earlier, so the order
 * matters. The view uniform is written at creation and later through sync_ui_meta, which skips
 * unchanged values. The bitmap functions use the context's bitmap bind group layout, so their
 * groups fit the bitmap pipelines.
 */
#include "orbgui/ui/ui_context/ui_gpu.h"

#include <algorithm>
#include <cstring>

#include "orbgui/ui/ui_context/shader_sources.h"
#include "orblib/macros/logger.h"

namespace orbgui {

namespace {
constexpr std::string_view kLogTarget = "orbgui::ui::ui_context";

using namespace gpu;

std::string text_of(const unsigned char* bytes, size_t size) {
  return std::string(reinterpret_cast<const char*>(bytes), size);
}

template <class T>
std::span<const uint8_t> bytes_of(const T& v) {
  return {reinterpret_cast<const uint8_t*>(&v), sizeof v};
}

// In these layouts each attribute is a format, a byte offset and a shader location. The offsets
// are written by hand, so a change to a vertex struct or to the shader's inputs must be repeated
// here.
VertexBufferLayout ui_vertex_layout() {
  return {sizeof(UiVertex), {{VertexFormat::Uint32, 0, 0}, {VertexFormat::Float32x2, 4, 1}}};
}
// One vertex struct serves bitmaps, glyphs and opacity draws, so the stride is the same for each.
// With `opacity` the first four bytes are read as a float instead of an integer. The auxiliary
// integer starts at 20, right after the second pair of floats (12 + 8), and is declared only for
// pipelines whose shader takes it.
VertexBufferLayout tex_vertex_layout(bool with_aux, bool opacity) {
  VertexBufferLayout l{sizeof(UiTexVertex),
                       {{opacity ? VertexFormat::Float32 : VertexFormat::Uint32, 0, 0},
                        {VertexFormat::Float32x2, 4, 1},
                        {VertexFormat::Float32x2, 12, 2}}};
  if (with_aux) l.attributes.push_back({VertexFormat::Uint32, 20, 3});
  return l;
}
VertexBufferLayout blur_vertex_layout() {
  return {sizeof(UiBlurVertex),
          {{VertexFormat::Uint32, 0, 0},
           {VertexFormat::Float32x2, 4, 1},
           {VertexFormat::Float32x2, 12, 2}}};
}
VertexBufferLayout gradient_vertex_layout() {
  return {sizeof(UiGradientVertex),
          {{VertexFormat::Float32x2, 0, 0}, {VertexFormat::Uint32, 8, 1}}};
}
VertexBufferLayout frame_copy_vertex_layout() {
  return {sizeof(FrameCopyVertex),
          {{VertexFormat::Float32x2, 0, 0}, {VertexFormat::Float32x2, 8, 1}}};
}

// Stencil states; the compare tests the draw's reference against the stored value.
DepthStencilState stencil_state(CompareFunction compare, StencilOperation pass, uint32_t write) {
  DepthStencilState s;
  s.stencil.compare = compare;
  s.stencil.pass_op = pass;
  s.read_mask = 0xFF;
  s.write_mask = write;
  return s;
}
// Draws inside a clip without changing the stencil. With reference 2, pixels storing 2 or 3 pass
// and pixels storing 1 fail.
DepthStencilState clip_test() {
  return stencil_state(CompareFunction::LessEqual, StencilOperation::Keep, 0x00);
}
// Opens a nested clip. With reference 1, pixels storing 1 become 2 and others stay as they are, so
// a child clip cannot reach outside its parent. The increment stops at 255 instead of wrapping to
// 0.
DepthStencilState clip_enter() {
  return stencil_state(CompareFunction::Equal, StencilOperation::IncrementClamp, 0xFF);
}
// Closes clips by lowering the stored depth to the reference. With reference 1, pixels storing 2
// or 3 become 1, while 0 and 1 stay, so one draw can undo several nested levels.
DepthStencilState clip_exit() {
  return stencil_state(CompareFunction::Less, StencilOperation::Replace, 0xFF);
}

// Filled positionally by ORB_UI_PIPE, so the field order is part of every call there. The fields
// with defaults come last, which lets a call stop after the blend state. The pointers are borrowed
// and need to live only until make_pipeline returns.
struct PipeSpec {
  const char* label;
  const PipelineLayout* layout;
  const ShaderModule* module;
  const char* vs;
  const char* fs;
  VertexBufferLayout buffer;
  uint32_t samples;
  std::optional<DepthStencilState> stencil;
  std::optional<BlendState> blend;
  uint32_t write_mask = ColorWrites::All;
  TextureFormat format = TextureFormat::Rgba8Unorm;
  PrimitiveTopology topology = PrimitiveTopology::TriangleStrip;
};

// Every pipeline here has one vertex buffer and one colour target, and takes both shader stages
// from the same module. A creation error goes back to the caller unchanged.
orblib::Result<std::shared_ptr<RenderPipeline>> make_pipeline(Device& device, const PipeSpec& s) {
  RenderPipelineDescriptor d;
  d.label = s.label;
  d.layout = s.layout;
  d.vertex = {s.module, s.vs};
  d.fragment = {s.module, s.fs};
  d.buffers = {s.buffer};
  d.targets = {{s.format, s.blend, s.write_mask}};
  d.topology = s.topology;
  d.depth_stencil = s.stencil;
  d.sample_count = s.samples;
  return device.create_render_pipeline(d);
}

BindGroupLayoutEntry uniform_entry(uint32_t binding, uint32_t visibility) {
  BindGroupLayoutEntry e;
  e.binding = binding;
  e.visibility = visibility;
  e.type = BindingType::UniformBuffer;
  return e;
}
// Visibility keeps the descriptor's default here, unlike in uniform_entry. `filtering` must agree
// between a texture entry and the sampler entry beside it, since a filtering sampler needs a
// filterable texture.
BindGroupLayoutEntry texture_entry(uint32_t binding, TextureDimension dim, bool filtering) {
  BindGroupLayoutEntry e;
  e.binding = binding;
  e.type = BindingType::Texture;
  e.view_dimension = dim;
  e.filtering = filtering;
  return e;
}
BindGroupLayoutEntry sampler_entry(uint32_t binding, bool filtering) {
  BindGroupLayoutEntry e;
  e.binding = binding;
  e.type = BindingType::Sampler;
  e.filtering = filtering;
  return e;
}
// A dynamic offset lets one bind group serve many slots of the same buffer, with the slot chosen
// when the group is set. `min_size` is the smallest range that may be bound.
BindGroupLayoutEntry storage_entry(uint32_t binding, bool dynamic, uint64_t min_size) {
  BindGroupLayoutEntry e;
  e.binding = binding;
  e.type = BindingType::StorageBuffer;
  e.has_dynamic_offset = dynamic;
  e.min_binding_size = min_size;
  return e;
}

std::shared_ptr<Texture> make_texture(Device& device, const char* label, uint32_t w, uint32_t h,
                                      TextureFormat format, uint32_t samples, uint32_t usage) {
  TextureDescriptor d;
  d.label = label;
  d.size = {w, h, 1};
  d.sample_count = samples;
  d.format = format;
  d.usage = usage;
  return device.create_texture(d);
}

// CopyDst is added to every buffer made here, because they start without data and are filled by
// later writes.
std::shared_ptr<Buffer> make_buffer(Device& device, const char* label, uint64_t size,
                                    uint32_t usage) {
  return device.create_buffer({label, size, usage | BufferUsage::CopyDst});
}

SamplerDescriptor sampler_desc(const char* label, FilterMode mag, FilterMode min) {
  SamplerDescriptor s;
  s.label = label;
  s.mag_filter = mag;
  s.min_filter = min;
  s.mipmap_filter = FilterMode::Nearest;
  s.lod_min_clamp = 0.0f;
  s.lod_max_clamp = 32.0f;
  s.anisotropy_clamp = 1;
  return s;
}

// The whole view as the frame copy's strip: (-1, 1) at texture (0, 0), (-1, -1) at (0, 1),
// (1, 1) at (1, 0), (1, -1) at (1, 1).
constexpr FrameCopyVertex kViewQuad[4] = {
    {{0, 0}, {-1, 1}}, {{0, 1}, {-1, -1}}, {{1, 0}, {1, 1}}, {{1, 1}, {1, -1}}};

}  // namespace

// Turns logical units into fractions of the view. At 800 pixels and scale 2.2, r[0] is 4.4 / 800 =
// 0.0055 and r_tex[0] is 0.00275, so the full logical width of 363.6 maps to 2 (the span of clip
// space) and to 1 (the span of a texture). A zero size counts as 1 to avoid dividing by zero.
UiMeta UiMeta::for_view(const ViewScale& view) {
  const float w = static_cast<float>(std::max<uint32_t>(view.width_px, 1));
  const float h = static_cast<float>(std::max<uint32_t>(view.height_px, 1));
  return {{2.0f * view.scale / w, 2.0f * view.scale / h}, {view.scale / w, view.scale / h}};
}

// Builds one pipeline into `g->field`, or returns the error from the enclosing function, which
// also releases the partly built `g`. It expects `device` and `g` in scope. The arguments after
// the field become a PipeSpec in order, starting with the label.
#define ORB_UI_PIPE(field, ...)                               \
  do {                                                        \
    auto made = make_pipeline(device, PipeSpec{__VA_ARGS__}); \
    if (!made) return std::unexpected(made.error());          \
    g->field = std::move(*made);                              \
  } while (0)

orblib::Result<std::unique_ptr<UiContextGpu>> UiContextGpu::create(const UiGpuInit& init) {
  auto g = std::make_unique<UiContextGpu>();
  g->device = init.device;
  g->queue = init.queue;
  g->surface_format = init.surface_format;
  // Fewer than 4 samples: the single-sample path throughout.
  g->sample_count = (init.sample_count >= 4 && init.device->max_multisample_count() >= 4) ? 4 : 1;
  Device& device = *init.device;
  // From here on n is 1 or 4: a request for 8 is lowered to 4, and a request for 4 on a device
  // that supports less falls to 1.
  const uint32_t n = g->sample_count;
  gpu::DeviceScope scope(device);

  // 2. Shader modules.
  g->ui_shader = device.create_shader_module(
      {"ui_shader", text_of(shaders::kUiShader, shaders::kUiShaderSize)});
  g->blur_shader = device.create_shader_module(
      {"blur_shader", text_of(shaders::kBlurShader, shaders::kBlurShaderSize)});
  g->frame_cp_shader = device.create_shader_module(
      {"frame_cp_shader", text_of(shaders::kFrameCopyShader, shaders::kFrameCopyShaderSize)});

  // 3. The ui meta group.
  g->ui_meta_bind_group_layout = device.create_bind_group_layout(
      {"ui_meta_bind_group_layout",
       {uniform_entry(0, ShaderStage::Vertex | ShaderStage::Fragment)}});
  // ViewScale::make keeps the default zoom, so a system factor of 2 gives a starting scale of 2.2,
  // not 2.
  const UiMeta meta =
      UiMeta::for_view(ViewScale::make(init.width_px, init.height_px, init.scale_factor));
  g->buffer_ui_meta = device.create_buffer_init(
      {"buffer_ui_meta", UiBufferSize::kUiMeta, BufferUsage::Uniform | BufferUsage::CopyDst},
      bytes_of(meta));
  // Records what the buffer holds, so that the first sync_ui_meta with the same view does not
  // upload again.
  g->ui_meta_written = meta;
  {
    BindGroupDescriptor d{"ui_meta_bind_group", g->ui_meta_bind_group_layout.get(), {}};
    d.entries.push_back({0, {g->buffer_ui_meta.get(), 0, UiBufferSize::kUiMeta}});
    g->ui_meta_bind_group = device.create_bind_group(d);
  }

  // 4. The triangle layout and the full-view quad.
  g->triangle_pipeline_layout = device.create_pipeline_layout(
      {"triangle_pipeline_layout", {g->ui_meta_bind_group_layout.get()}});
  g->buffer_ui_view_vertexs =
      device.create_buffer_init({"buffer_ui_view_vertexs", UiBufferSize::kViewVertexs,
                                 BufferUsage::Vertex | BufferUsage::CopyDst},
                                {reinterpret_cast<const uint8_t*>(kViewQuad), sizeof kViewQuad});

  // 5. Triangle and clip pipelines.
  const BlendState alpha = BlendState::alpha_blending();
  // For sources whose colour is already multiplied by alpha. Using `alpha` on those would multiply
  // by alpha twice.
  const BlendState pm = BlendState::premultiplied_alpha_blending();
  const BlendState replace = BlendState::replace();
  const PipelineLayout* tri = g->triangle_pipeline_layout.get();
  const ShaderModule* ui = g->ui_shader.get();
  const TextureFormat rgba = TextureFormat::Rgba8Unorm;
  const PrimitiveTopology list = PrimitiveTopology::TriangleList;
  // The pipelines with n samples and a clip test draw into the main target together with its
  // stencil texture. Their sample count must equal that of both attachments.
  ORB_UI_PIPE(triangle_list_pipeline, "triangle_list_pipeline", tri, ui, "vs_main", "fs_main",
              ui_vertex_layout(), n, clip_test(), alpha, ColorWrites::All, rgba, list);
  ORB_UI_PIPE(triangle_strip_pipeline, "triangle_strip_pipeline", tri, ui, "vs_main", "fs_main",
              ui_vertex_layout(), n, clip_test(), alpha);
  // The variants without multisampling carry no stencil state, so clips do not apply to them, and
  // they suit passes with a single-sample target and no stencil attachment.
  ORB_UI_PIPE(triangle_list_no_msaa_pipeline, "triangle_list_no_msaa_pipeline", tri, ui, "vs_main",
              "fs_main", ui_vertex_layout(), 1, std::nullopt, alpha, ColorWrites::All, rgba, list);
  ORB_UI_PIPE(triangle_strip_no_msaa_pipeline, "triangle_strip_no_msaa_pipeline", tri, ui,
              "vs_main", "fs_main", ui_vertex_layout(), 1, std::nullopt, alpha);
  // The write mask of 0 keeps clip shapes out of the colour target, so the draw changes the
  // stencil alone. The ordinary ui vertices and shader can therefore describe a clip shape.
  ORB_UI_PIPE(clip_enter_pipeline, "clip_enter_pipeline", tri, ui, "vs_main", "fs_main",
              ui_vertex_layout(), n, clip_enter(), std::nullopt, 0);
  ORB_UI_PIPE(clip_exit_pipeline, "clip_exit_pipeline", tri, ui, "vs_main", "fs_main",
              ui_vertex_layout(), n, clip_exit(), std::nullopt, 0);

  // 6. Bitmap and glyph layouts and pipelines.
  g->bitmap_texture_bind_group_layout = device.create_bind_group_layout(
      {"bitmap_texture_bind_group_layout",
       {texture_entry(0, TextureDimension::D2, true), sampler_entry(1, true)}});
  g->glyph_array_texture_bind_group_layout = device.create_bind_group_layout(
      {"glyph_array_texture_bind_group_layout",
       {texture_entry(0, TextureDimension::D2Array, true), sampler_entry(1, true)}});
  // Group 0 is the ui meta and group 1 the texture in both the bitmap and the glyph layout. Both
  // start with the same group 0 layout as the triangle pipelines, so the meta group can stay bound
  // when a pass switches between them.
  g->bitmap_pipeline_layout = device.create_pipeline_layout(
      {"bitmap_pipeline_layout",
       {g->ui_meta_bind_group_layout.get(), g->bitmap_texture_bind_group_layout.get()}});
  g->glyph_array_pipeline_layout = device.create_pipeline_layout(
      {"glyph_array_pipeline_layout",
       {g->ui_meta_bind_group_layout.get(), g->glyph_array_texture_bind_group_layout.get()}});
  const PipelineLayout* bmp = g->bitmap_pipeline_layout.get();
  const PipelineLayout* glyph = g->glyph_array_pipeline_layout.get();
  ORB_UI_PIPE(bitmap_pipeline, "bitmap_pipeline", bmp, ui, "vs_main_bitmap", "fs_main_bitmap",
              tex_vertex_layout(false, false), n, clip_test(), alpha);
  ORB_UI_PIPE(bitmap_pipeline_pm, "bitmap_pipeline_pm", bmp, ui, "vs_main_bitmap", "fs_main_bitmap",
              tex_vertex_layout(false, false), n, clip_test(), pm);
  // Overwrites the target, alpha included, instead of blending. It carries the same label as
  // bitmap_pipeline, so pipelines() reports that name for both, and the pointers tell them apart.
  ORB_UI_PIPE(bitmap_pipeline_replace, "bitmap_pipeline", bmp, ui, "vs_main_bitmap",
              "fs_main_bitmap", tex_vertex_layout(false, false), n, clip_test(), replace);
  // Takes the same vertices and bind group layout as the other bitmap pipelines and differs in the
  // fragment entry point.
  ORB_UI_PIPE(alpha_bitmap_pipeline, "alpha_bitmap_pipeline", bmp, ui, "vs_main_bitmap",
              "fs_main_alpha_bitmap", tex_vertex_layout(false, false), n, clip_test(), alpha);
  ORB_UI_PIPE(glyph_alpha_array_pipeline, "glyph_alpha_array_pipeline", glyph, ui, "vs_main_glyph",
              "fs_alpha_glyph_array", tex_vertex_layout(true, false), n, clip_test(), alpha);
  // Colour glyphs are rasterised premultiplied; alpha blending would darken their edges.
  ORB_UI_PIPE(glyph_rgba_array_pipeline, "glyph_rgba_array_pipeline", glyph, ui, "vs_main_glyph",
              "fs_rgba_glyph_array", tex_vertex_layout(true, false), n, clip_test(), pm);
  // Uses the bitmap layout, which is why create_targets builds the opacity group against the
  // bitmap texture layout. The leading vertex attribute is read as a float here.
  ORB_UI_PIPE(opacity_pipeline, "opacity_pipeline", bmp, ui, "vs_main_opacity", "fs_main_opacity",
              tex_vertex_layout(false, true), n, clip_test(), pm);

  // 7. Frame copy.
  g->frame_cp_bind_group_layout = device.create_bind_group_layout(
      {"frame_cp_bind_group_layout",
       {texture_entry(0, TextureDimension::D2, false), sampler_entry(1, false)}});
  // There is no ui meta group in this layout: the quad is already in clip coordinates, so a copy
  // does not depend on the scale. Both entries are non-filtering, so they need a nearest sampler.
  g->frame_cp_pipeline_layout = device.create_pipeline_layout(
      {"frame_cp_pipeline_layout", {g->frame_cp_bind_group_layout.get()}});
  const PipelineLayout* cp = g->frame_cp_pipeline_layout.get();
  const ShaderModule* cps = g->frame_cp_shader.get();
  // The colour format is that of the surface, not the Rgba8Unorm used elsewhere, and it is fixed
  // at creation. Drawing to a surface of another format needs new copy pipelines.
  ORB_UI_PIPE(frame_copy_pipeline, "frame_copy_pipeline", cp, cps, "vs_main_frame_cp",
              "fs_main_frame_cp", frame_copy_vertex_layout(), 1, std::nullopt, alpha,
              ColorWrites::All, init.surface_format);
  // Differs from the pipeline above only in its fragment entry point; the target format and
  // blending are the same.
  ORB_UI_PIPE(frame_copy_srgb_pipeline, "frame_copy_srgb_pipeline", cp, cps, "vs_main_frame_cp",
              "fs_main_frame_cp_srgb", frame_copy_vertex_layout(), 1, std::nullopt, alpha,
              ColorWrites::All, init.surface_format);

  // 8. Storage and vertex buffers.
  g->buf_blur_gauss_list =
      make_buffer(device, "buf_blur_gauss_list", UiBufferSize::kGaussList, BufferUsage::Storage);
  // Both blur lists must exist before create_targets runs, because its blur bind groups refer to
  // them.
  g->buf_blur_meta_list =
      make_buffer(device, "buf_blur_meta_list", UiBufferSize::kBlurMetaList, BufferUsage::Storage);
  g->buffer_vertexs =
      make_buffer(device, "buffer_vertexs", UiBufferSize::kVertexs, BufferUsage::Vertex);
  g->bitmap_vertexs =
      make_buffer(device, "bitmap_vertexs", UiBufferSize::kBitmapVertexs, BufferUsage::Vertex);
  g->blur_vertexs =
      make_buffer(device, "blur_vertexs", UiBufferSize::kBlurVertexs, BufferUsage::Vertex);

  // 9. The targets.
  auto targets = g->create_targets(init.width_px, init.height_px);
  // On failure the unique_ptr releases everything made so far, so a caller gets a complete context
  // or an error.
  if (!targets) return std::unexpected(targets.error());
  g->targets = std::move(*targets);
  return g;
}

#undef ORB_UI_PIPE
// Works like the earlier macro but fills the local record `t` and uses `dev`, as create_targets
// has no `g`.
#define ORB_UI_PIPE(field, ...)                            \
  do {                                                     \
    auto made = make_pipeline(dev, PipeSpec{__VA_ARGS__}); \
    if (!made) return std::unexpected(made.error());       \
    t.field = std::move(*made);                            \
  } while (0)

// Returns a new record and leaves the member `targets` alone, so after an error the current
// targets are still usable and the caller decides when to swap. Apart from the cached gradient
// module, everything in the record is made anew, so bind groups and views taken from an older
// record do not refer to the new textures.
orblib::Result<UiRenderTargets> UiContextGpu::create_targets(uint32_t width_px,
                                                             uint32_t height_px) {
  Device& dev = *device;
  gpu::DeviceScope scope(dev);
  UiRenderTargets t;
  // Textures cannot have a zero extent, so a view of 0 × 0, such as a minimised window, gets 1 × 1
  // targets.
  t.width = std::max<uint32_t>(width_px, 1);
  t.height = std::max<uint32_t>(height_px, 1);
  const uint32_t n = sample_count;
  const TextureFormat rgba = TextureFormat::Rgba8Unorm;

  // 1. Colour targets.
  t.render_texture = make_texture(
      dev, "ctx render texture", t.width, t.height, rgba, 1,
      TextureUsage::TextureBinding | TextureUsage::RenderAttachment | TextureUsage::CopySrc);
  t.shadow_texture = make_texture(dev, "ctx shadow texture", t.width, t.height, rgba, 1,
                                  TextureUsage::TextureBinding | TextureUsage::RenderAttachment);
  t.blur_texture = make_texture(dev, "ctx blur texture", t.width, t.height, rgba, 1,
                                TextureUsage::TextureBinding | TextureUsage::RenderAttachment);
  t.opacity_texture = make_texture(
      dev, "opacity texture", t.width, t.height, rgba, 1,
      TextureUsage::TextureBinding | TextureUsage::RenderAttachment | TextureUsage::CopySrc);
  t.render_view = t.render_texture->create_view();
  t.shadow_view = t.shadow_texture->create_view();
  t.blur_view = t.blur_texture->create_view();
  t.opacity_view = t.opacity_texture->create_view();

  // 2. Multisample and stencil.
  if (n != 1) {
    // Exists only when multisampling is on; otherwise msaa_view stays null and drawing has to go
    // to the single-sample texture directly. It is just a render attachment, so its content must
    // be resolved into another texture before it can be sampled.
    t.msaa_texture = make_texture(dev, "msaa_texture", t.width, t.height, rgba, n,
                                  TextureUsage::RenderAttachment);
    t.msaa_view = t.msaa_texture->create_view();
  }
  // Made with n samples even when n is 1, since a stencil attachment must match the colour
  // attachment's sample count.
  t.stencil_texture = make_texture(dev, "stencil_texture", t.width, t.height,
                                   TextureFormat::Stencil8, n, TextureUsage::RenderAttachment);
  t.stencil_view = t.stencil_texture->create_view();

  // 3. Blur and opacity groups.
  t.blur_bind_group_layout = dev.create_bind_group_layout(
      {"blur_bind_group_layout",
       {texture_entry(0, TextureDimension::D2, true), sampler_entry(1, true),
        storage_entry(2, false, 0), storage_entry(3, false, 0)}});
  t.blur_sampler =
      dev.create_sampler(sampler_desc("blur sampler", FilterMode::Linear, FilterMode::Linear));
  // The three blur groups differ only in the texture they sample. The horizontal ones read the
  // render or the shadow texture, and the vertical one reads the blur texture, so the horizontal
  // result has to be there before the vertical pass. A pass may not sample the texture it draws
  // into, which is why the blur needs this separate texture.
  t.blur_x_bindgroup =
      blur_bind_group(dev, *t.blur_bind_group_layout, *t.blur_sampler, *t.render_view,
                      *buf_blur_gauss_list, *buf_blur_meta_list, "blur_x_bindgroup");
  t.blur_shadow_x_bindgroup =
      blur_bind_group(dev, *t.blur_bind_group_layout, *t.blur_sampler, *t.shadow_view,
                      *buf_blur_gauss_list, *buf_blur_meta_list, "blur_shadow_x_bindgroup");
  t.blur_y_bindgroup =
      blur_bind_group(dev, *t.blur_bind_group_layout, *t.blur_sampler, *t.blur_view,
                      *buf_blur_gauss_list, *buf_blur_meta_list, "blur_y_bindgroup");
  t.opacity_sampler =
      dev.create_sampler(sampler_desc("opacity sampler", FilterMode::Nearest, FilterMode::Nearest));
  {
    // Built against the bitmap layout so that it fits group 1 of opacity_pipeline. A nearest
    // sampler is allowed in a filtering slot, and the opacity texture has the size of the view, so
    // its texels can map one to one.
    BindGroupDescriptor d{"opacity bindgroup", bitmap_texture_bind_group_layout.get(), {}};
    d.entries.push_back({0, {nullptr, 0, 0, t.opacity_view.get(), nullptr}});
    d.entries.push_back({1, {nullptr, 0, 0, nullptr, t.opacity_sampler.get()}});
    t.opacity_bindgroup = dev.create_bind_group(d);
  }

  // 4. Blur pipelines.
  t.blur_pipeline_layout = dev.create_pipeline_layout(
      {"blur_pipeline_layout", {ui_meta_bind_group_layout.get(), t.blur_bind_group_layout.get()}});
  const PipelineLayout* bl = t.blur_pipeline_layout.get();
  const ShaderModule* bs = blur_shader.get();
  const BlendState replace = BlendState::replace();
  // The blur pipelines replace the target instead of blending, except for blur_shadow_y_pipeline.
  // The horizontal step has no clip test, as its output is only an input for the vertical step.
  ORB_UI_PIPE(blur_x_pipeline, "blur_x_pipeline", bl, bs, "vs_main_blur_x", "fs_main_blur_x",
              blur_vertex_layout(), n, std::nullopt, replace);
  // The clip applies in this second step, where the finished blur reaches the visible target.
  ORB_UI_PIPE(blur_y_pipeline, "blur_y_pipeline", bl, bs, "vs_main_blur_y", "fs_main_blur_y",
              blur_vertex_layout(), n, clip_test(), replace);
  ORB_UI_PIPE(blur_x_no_msaa_pipeline, "blur_x_no_msaa_pipeline", bl, bs, "vs_main_blur_x",
              "fs_main_blur_x", blur_vertex_layout(), 1, std::nullopt, replace);
  // The blurred shadow is laid over what is already drawn, so it blends, and its colour counts as
  // premultiplied.
  ORB_UI_PIPE(blur_shadow_y_pipeline, "blur_shadow_y_pipeline", bl, bs, "vs_main_blur_y",
              "fs_main_blur_y", blur_vertex_layout(), n, clip_test(),
              BlendState::premultiplied_alpha_blending());
  // A single-sample vertical step without clip or blending, for writing a blurred shadow into a
  // plain texture.
  ORB_UI_PIPE(shadow_v4_blur_y_pipeline, "shadow_v4_blur_y", bl, bs, "vs_main_blur_y",
              "fs_main_blur_y", blur_vertex_layout(), 1, std::nullopt, replace);

  // 5. Gradients.
  if (!gradient_module_) {
    // The module does not depend on the view size, so it is compiled on the first call and shared
    // by later records. A resize then skips the shader compilation.
    gradient_module_ = dev.create_shader_module(
        {"shader_gradient", text_of(shaders::kGradientShader, shaders::kGradientShaderSize)});
  }
  t.gradient_shader = gradient_module_;
  // Entry 0 takes a dynamic offset, so one bind group serves every gradient and each draw selects
  // its slot. Entry 1, the colour stops, is shared by the draws and has a fixed offset.
  t.gradient_bind_group_layout = dev.create_bind_group_layout(
      {"gradient_uniform_list_bind_group_layout",
       {storage_entry(0, true, kGradientSlotSize), storage_entry(1, false, 0)}});
  t.gradient_pipeline_layout = dev.create_pipeline_layout(
      {"gradient_pipeline_layout",
       {ui_meta_bind_group_layout.get(), t.gradient_bind_group_layout.get()}});
  // The gradient buffers belong to the record, so a rebuild starts with new ones. Gradient data
  // uploaded to the old buffers does not carry over and has to be written again.
  t.gradient_vertexs =
      make_buffer(dev, "gradient_vertexs", UiBufferSize::kGradientVertexs, BufferUsage::Vertex);
  t.gradient_uniform_list = make_buffer(dev, "buf_gradient_uniform_list",
                                        UiBufferSize::kGradientUniformList, BufferUsage::Storage);
  t.gradient_stops =
      make_buffer(dev, "buf_gradient_stops", UiBufferSize::kGradientStops, BufferUsage::Storage);
  t.gradient_bind_group = gradient_bind_group(dev, *t.gradient_bind_group_layout,
                                              *t.gradient_uniform_list, *t.gradient_stops);
  ORB_UI_PIPE(gradient_pipeline, "gradient_pipeline", t.gradient_pipeline_layout.get(),
              t.gradient_shader.get(), "vs_gradient", "fs_gradient", gradient_vertex_layout(), n,
              clip_test(), BlendState::alpha_blending());

  // 6. The render texture as a bitmap.
  t.texture_bindgroup_linear =
      texture_bind_group(dev, *bitmap_texture_bind_group_layout, *t.render_view, true);
  // Differs from the linear group only in the filter for enlarging: nearest keeps hard pixel
  // edges.
  t.texture_bindgroup_nearest =
      texture_bind_group(dev, *bitmap_texture_bind_group_layout, *t.render_view, false);
  return t;
}

#undef ORB_UI_PIPE

// Uploads without comparing, and updates the remembered copy in the same step. Writing the buffer
// any other way would make sync_ui_meta compare against a stale value.
void UiContextGpu::write_ui_meta(const ViewScale& view) {
  const UiMeta meta = UiMeta::for_view(view);
  queue->write_buffer(*buffer_ui_meta, 0, bytes_of(meta));
  ui_meta_written = meta;
}

void UiContextGpu::sync_ui_meta(const ViewScale& view) {
  const UiMeta meta = UiMeta::for_view(view);
  // Comparing bytes works because UiMeta is just four floats without padding. The comparison
  // covers the derived factors, so a call with an unchanged view costs no upload.
  if (std::memcmp(&meta, &ui_meta_written, sizeof meta) != 0) write_ui_meta(view);
}

// The binding numbers 0 to 3 must follow blur_bind_group_layout: texture, sampler, Gauss list,
// meta list. Each entry fills only the buffer, the view or the sampler part of its resource and
// leaves the others null.
std::shared_ptr<BindGroup> UiContextGpu::blur_bind_group(
    Device& device, const BindGroupLayout& layout, const Sampler& sampler,
    const TextureView& texture, const Buffer& gauss, const Buffer& metas, std::string label) {
  BindGroupDescriptor d{std::move(label), &layout, {}};
  d.entries.push_back({0, {nullptr, 0, 0, &texture, nullptr}});
  d.entries.push_back({1, {nullptr, 0, 0, nullptr, &sampler}});
  d.entries.push_back({2, {&gauss, 0, 0, nullptr, nullptr}});
  d.entries.push_back({3, {&metas, 0, 0, nullptr, nullptr}});
  return device.create_bind_group(d);
}

std::shared_ptr<BindGroup> UiContextGpu::gradient_bind_group(Device& device,
                                                             const BindGroupLayout& layout,
                                                             const Buffer& uniform_list,
                                                             const Buffer& stops) {
  BindGroupDescriptor d{"gradient_uniform_list_bind_group", &layout, {}};
  // The bound range is one slot, not the whole list, because the dynamic offset is added to it at
  // draw time. Slot 3 is reached with an offset of 3 × kGradientSlotSize.
  d.entries.push_back({0, {&uniform_list, 0, kGradientSlotSize, nullptr, nullptr}});
  d.entries.push_back({1, {&stops, 0, 0, nullptr, nullptr}});
  return device.create_bind_group(d);
}

std::shared_ptr<BindGroup> UiContextGpu::texture_bind_group(Device& device,
                                                            const BindGroupLayout& layout,
                                                            const TextureView& texture,
                                                            bool linear) {
  // `linear` changes only the filter for enlarging. Shrinking is linear in both cases, since
  // nearest would skip texels there.
  auto sampler = device.create_sampler(sampler_desc(
      "texture sampler", linear ? FilterMode::Linear : FilterMode::Nearest, FilterMode::Linear));
  BindGroupDescriptor d{"texture bindgroup", &layout, {}};
  d.entries.push_back({0, {nullptr, 0, 0, &texture, nullptr}});
  d.entries.push_back({1, {nullptr, 0, 0, nullptr, sampler.get()}});
  return device.create_bind_group(d);
}

// Pairs each pipeline with its label, skipping those not built. The pointers are borrowed: the
// ones taken from `targets` go stale as soon as that record is replaced, so the list should be
// fetched again after a resize.
std::vector<std::pair<std::string_view, const RenderPipeline*>> UiContextGpu::pipelines() const {
  std::vector<std::pair<std::string_view, const RenderPipeline*>> out;
  for (const auto* p : {triangle_list_pipeline.get(),
                        triangle_strip_pipeline.get(),
                        triangle_list_no_msaa_pipeline.get(),
                        triangle_strip_no_msaa_pipeline.get(),
                        clip_enter_pipeline.get(),
                        clip_exit_pipeline.get(),
                        bitmap_pipeline.get(),
                        bitmap_pipeline_pm.get(),
                        bitmap_pipeline_replace.get(),
                        alpha_bitmap_pipeline.get(),
                        opacity_pipeline.get(),
                        glyph_alpha_array_pipeline.get(),
                        glyph_rgba_array_pipeline.get(),
                        frame_copy_pipeline.get(),
                        frame_copy_srgb_pipeline.get(),
                        targets.blur_x_pipeline.get(),
                        targets.blur_y_pipeline.get(),
                        targets.blur_x_no_msaa_pipeline.get(),
                        targets.blur_shadow_y_pipeline.get(),
                        targets.gradient_pipeline.get()}) {
    if (p != nullptr) out.emplace_back(p->label(), p);
  }
  return out;
}

// ---- bitmaps ----

namespace {

// The defaults describe the placeholder, so returning an untouched value is how bitmap_size
// rejects its input.
struct BitmapSize {
  uint32_t width = 1;
  uint32_t height = 1;
  bool empty = true;  // a 1 × 1 texture of zeros stands in
};

// Whole rows of `row_bytes` within the device's limits.
BitmapSize bitmap_size(const Device& device, const char* what, uint32_t width, size_t row_bytes,
                       size_t byte_count) {
  BitmapSize s;
  // Guards the division below. A zero width without bytes is an ordinary empty bitmap and passes
  // without a warning.
  if (width == 0 || row_bytes == 0) {
    if (byte_count != 0) ORB_WARN("{} of {} bytes has width 0", what, byte_count);
    return s;
  }
  // For an rgba bitmap of width 4 a row has 16 bytes, so 40 bytes give 2 rows and the last 8 bytes
  // are dropped.
  const size_t rows = byte_count / row_bytes;
  if (byte_count % row_bytes != 0) {
    ORB_WARN("{} of {} bytes is not whole rows of {} bytes; the partial row is dropped", what,
             byte_count, row_bytes);
  }
  // Reached when there are no bytes or less than one full row, for example 10 bytes at 16 per row.
  if (rows == 0) return s;
  const uint32_t max = device.limits().max_texture_dimension_2d;
  // The row count is compared as size_t, before it is narrowed to 32 bits, so a huge input cannot
  // wrap into an acceptable height.
  if (width > max || rows > max) {
    ORB_WARN("{} of {}x{} exceeds the device's texture size {}", what, width, rows, max);
    return s;
  }
  return {width, static_cast<uint32_t>(rows), false};
}

}  // namespace

// One byte per pixel, so the width is also the row size. Bad input still produces a complete
// texture and bind group, and callers can draw the result without a special case.
UiBitmapTexture create_alpha_bitmap_texture(UiContextGpu& gpu, uint32_t width,
                                            std::span<const uint8_t> bytes) {
  Device& device = *gpu.device;
  const BitmapSize s = bitmap_size(device, "alpha bitmap", width, width, bytes.size());
  UiBitmapTexture out;
  out.texture =
      make_texture(device, "alpha bitmap texture", s.width, s.height, TextureFormat::R8Unorm, 1,
                   TextureUsage::CopyDst | TextureUsage::TextureBinding);
  // Only the first byte is used, as an R8Unorm texel is one byte; the result has alpha zero.
  const uint8_t zero[4] = {0, 0, 0, 0};
  const std::span<const uint8_t> data = s.empty
                                            ? std::span<const uint8_t>(zero, 1)
                                            : bytes.first(static_cast<size_t>(s.width) * s.height);
  // The rows are tightly packed. A queue write accepts any row size, whereas a copy from a buffer
  // needs rows aligned to 256 bytes, so no padding is added here.
  gpu.queue->write_texture({out.texture.get(), 0, {}}, data, {0, s.width, s.height},
                           {s.width, s.height, 1});
  out.view = out.texture->create_view();
  out.sampler = device.create_sampler(
      sampler_desc("alpha bitmap sampler", FilterMode::Linear, FilterMode::Linear));
  BindGroupDescriptor d{"alpha bitmap bindgroup", gpu.bitmap_texture_bind_group_layout.get(), {}};
  d.entries.push_back({0, {nullptr, 0, 0, out.view.get(), nullptr}});
  d.entries.push_back({1, {nullptr, 0, 0, nullptr, out.sampler.get()}});
  out.bind_group = device.create_bind_group(d);
  return out;
}

// Four bytes per pixel, with the width widened to size_t before the multiplication so that a large
// width cannot overflow 32 bits. Otherwise it follows the alpha version, placeholder included.
UiBitmapTexture upload_rgba_bitmap(UiContextGpu& gpu, uint32_t width,
                                   std::span<const uint8_t> bytes) {
  Device& device = *gpu.device;
  const BitmapSize s =
      bitmap_size(device, "rgba bitmap", width, static_cast<size_t>(width) * 4, bytes.size());
  UiBitmapTexture out;
  out.texture =
      make_texture(device, "rgba bitmap texture", s.width, s.height, TextureFormat::Rgba8Unorm, 1,
                   TextureUsage::TextureBinding | TextureUsage::CopyDst);
  const uint8_t zero[4] = {0, 0, 0, 0};
  // `first` cuts off a trailing partial row, so the data matches the texture size exactly. The
  // placeholder needs four bytes for its one texel.
  const std::span<const uint8_t> data =
      s.empty ? std::span<const uint8_t>(zero, 4)
              : bytes.first(static_cast<size_t>(s.width) * s.height * 4);
  gpu.queue->write_texture({out.texture.get(), 0, {}}, data, {0, s.width * 4, s.height},
                           {s.width, s.height, 1});
  out.view = out.texture->create_view();
  // The sampler is created inside texture_bind_group, so `out.sampler` stays unset here, unlike in
  // the alpha version.
  out.bind_group = UiContextGpu::texture_bind_group(device, *gpu.bitmap_texture_bind_group_layout,
                                                    *out.view, true);
  return out;
}

}  // namespace orbgui
