// The GPU half of a window's ui context: the vertex and uniform records the shaders read,
// the shader modules, bind group layouts, pipelines and buffers built once per context, and
// the render targets rebuilt with the window's size. Pipelines are found by their labels
// ("triangle_list_pipeline", "ctx render texture", ...), which is also how the GPU layer
// names them in its messages.
//
//   auto gpu = UiContextGpu::create({device, queue, TextureFormat::Rgba8Unorm, 800, 600, 1.0f});
//   (*gpu)->targets.render_view;          // "ctx render texture"
#pragma once

#include <bit>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orbgui/gpu/device.h"
#include "orbgui/gpu/objects.h"
#include "orbgui/ui/ui_context/ui_context_meta.h"
#include "orbgui/ui/ui_context/ui_vertex.h"
#include "orblib/common/error.h"

namespace orbgui {

// ---- records the shaders read (little-endian, tightly packed) ----

// Group 0 of the UI, blur and gradient shaders.
struct UiMeta {
  float r[2];      // (2 scale / width_px, 2 scale / height_px): logical units to clip space
  float r_tex[2];  // (scale / width_px, scale / height_px): to render-texture coordinates
  static UiMeta for_view(const ViewScale& view);
};
static_assert(sizeof(UiMeta) == 16);

// Triangle and clip pipelines, the shadow shape pass: `UiVertex` (ui_vertex.h).

// Bitmap, alpha bitmap, opacity and glyph pipelines.
struct UiTexVertex {
  uint32_t color;  // the opacity pipeline reads an f32 opacity here (`with_opacity`)
  float tx, ty;    // texture coordinate
  float x, y;      // logical units
  uint32_t aux;    // glyph pipelines: the atlas layer; 0 elsewhere
  static UiTexVertex with_opacity(float opacity, float tx, float ty, float x, float y) {
    return {std::bit_cast<uint32_t>(opacity), tx, ty, x, y, 0};
  }
};
static_assert(sizeof(UiTexVertex) == 24);

// Blur pipelines: which blur, and the position in the x pass's and the y pass's frames.
struct UiBlurVertex {
  uint32_t blur_index;
  float x_frame[2];
  float y_frame[2];
};
static_assert(sizeof(UiBlurVertex) == 20);

struct UiGradientVertex {
  float x, y;
  uint32_t stop_offset;  // index of the gradient's first stop
  uint32_t unused;
};
static_assert(sizeof(UiGradientVertex) == 16);

struct FrameCopyVertex {
  float tex[2];
  float pos[2];  // clip space
};
static_assert(sizeof(FrameCopyVertex) == 16);

// One element of "buf_blur_meta_list".
struct BlurMeta {
  float tex_step[2];  // one texel in render-texture coordinates
  uint32_t gauss_start;
  uint32_t bur_r;  // weights, the centre included
  float bright_rectify;
  uint32_t padding;
};
static_assert(sizeof(BlurMeta) == 24);

// The used head of one 256-byte slot of "buf_gradient_uniform_list".
struct GradientUniforms {
  uint32_t gradient_type;  // 0 linear, 1 radial, otherwise conic
  uint32_t stop_count;
  uint32_t padding0[2];
  float linear_start[2];
  float linear_end[2];
  float radial_center[2];
  float radius;
  float padding1;
  float conic_center[2];
  float angle;  // degrees
  float padding2;
};
static_assert(sizeof(GradientUniforms) == 64);
// Slots sit at multiples of the storage offset alignment the device asks for.
inline constexpr uint32_t kGradientSlotSize = 256;

struct GradientStop {
  float pos, r, g, b, a;
};
static_assert(sizeof(GradientStop) == 20);

// Initial sizes of the buffers (bytes); frames recreate them larger when they need room.
namespace UiBufferSize {
constexpr uint64_t kUiMeta = 16;
constexpr uint64_t kViewVertexs = 64;
constexpr uint64_t kVertexs = 12288;
constexpr uint64_t kBitmapVertexs = 3072;
constexpr uint64_t kBlurVertexs = 2560;
constexpr uint64_t kGaussList = 128;
constexpr uint64_t kBlurMetaList = 768;
constexpr uint64_t kGradientVertexs = 16384;
constexpr uint64_t kGradientUniformList = 8192;
constexpr uint64_t kGradientStops = 5120;
}  // namespace UiBufferSize

// The render targets record, replaced whole when the surface size changes.
struct UiRenderTargets {
  uint32_t width = 1;
  uint32_t height = 1;
  std::shared_ptr<gpu::Texture> render_texture;  // "ctx render texture"
  std::shared_ptr<gpu::TextureView> render_view;
  std::shared_ptr<gpu::Texture> shadow_texture;  // "ctx shadow texture"
  std::shared_ptr<gpu::TextureView> shadow_view;
  std::shared_ptr<gpu::Texture> blur_texture;  // "ctx blur texture"
  std::shared_ptr<gpu::TextureView> blur_view;
  std::shared_ptr<gpu::Texture> opacity_texture;  // "opacity texture"
  std::shared_ptr<gpu::TextureView> opacity_view;
  std::shared_ptr<gpu::Texture> msaa_texture;  // null with one sample
  std::shared_ptr<gpu::TextureView> msaa_view;
  std::shared_ptr<gpu::Texture> stencil_texture;
  std::shared_ptr<gpu::TextureView> stencil_view;

  std::shared_ptr<gpu::BindGroupLayout> blur_bind_group_layout;
  std::shared_ptr<gpu::Sampler> blur_sampler;
  std::shared_ptr<gpu::BindGroup> blur_x_bindgroup;         // the render texture
  std::shared_ptr<gpu::BindGroup> blur_shadow_x_bindgroup;  // the shadow texture
  std::shared_ptr<gpu::BindGroup> blur_y_bindgroup;         // the blur texture
  std::shared_ptr<gpu::Sampler> opacity_sampler;
  std::shared_ptr<gpu::BindGroup> opacity_bindgroup;
  std::shared_ptr<gpu::PipelineLayout> blur_pipeline_layout;
  std::shared_ptr<gpu::RenderPipeline> blur_x_pipeline;
  std::shared_ptr<gpu::RenderPipeline> blur_y_pipeline;
  std::shared_ptr<gpu::RenderPipeline> blur_x_no_msaa_pipeline;
  std::shared_ptr<gpu::RenderPipeline> blur_shadow_y_pipeline;
  // The shadow mask's last pass: one sample, replace, no stencil ("shadow_v4_blur_y").
  std::shared_ptr<gpu::RenderPipeline> shadow_v4_blur_y_pipeline;

  std::shared_ptr<gpu::ShaderModule> gradient_shader;  // "shader_gradient"
  std::shared_ptr<gpu::BindGroupLayout> gradient_bind_group_layout;
  std::shared_ptr<gpu::PipelineLayout> gradient_pipeline_layout;
  std::shared_ptr<gpu::Buffer> gradient_vertexs;
  std::shared_ptr<gpu::Buffer> gradient_uniform_list;
  std::shared_ptr<gpu::Buffer> gradient_stops;
  std::shared_ptr<gpu::BindGroup> gradient_bind_group;
  std::shared_ptr<gpu::RenderPipeline> gradient_pipeline;

  std::shared_ptr<gpu::BindGroup> texture_bindgroup_linear;   // the render texture
  std::shared_ptr<gpu::BindGroup> texture_bindgroup_nearest;  // the render texture
};

// What a context's GPU half is built from.
struct UiGpuInit {
  std::shared_ptr<gpu::Device> device;
  std::shared_ptr<gpu::Queue> queue;
  gpu::TextureFormat surface_format = gpu::TextureFormat::Rgba8Unorm;
  uint32_t width_px = 1;
  uint32_t height_px = 1;
  float scale_factor = 1.0f;  // the window's backing scale factor
  // 4 unless the device takes fewer samples; tests ask for 1.
  uint32_t sample_count = 4;
};

class UiContextGpu {
 public:
  // Builds everything in the context's order (modules, the ui meta group, the triangle,
  // clip, bitmap, glyph, opacity and frame copy pipelines, the buffers, then the targets).
  // Fails when the driver does not compile or link a shader.
  static orblib::Result<std::unique_ptr<UiContextGpu>> create(const UiGpuInit& init);

  // The targets record for a physical size (each side at least 1), with the blur and
  // gradient pipelines, samplers, bind groups and gradient buffers.
  orblib::Result<UiRenderTargets> create_targets(uint32_t width_px, uint32_t height_px);
  // Writes `UiMeta` for the view.
  void write_ui_meta(const ViewScale& view);
  // Writes `UiMeta` when the view's differs from the last written: a zoom or a new system
  // factor changes the scale without a new surface size, so no new targets write it.
  void sync_ui_meta(const ViewScale& view);

  static std::shared_ptr<gpu::BindGroup> blur_bind_group(
      gpu::Device& device, const gpu::BindGroupLayout& layout, const gpu::Sampler& sampler,
      const gpu::TextureView& texture, const gpu::Buffer& gauss, const gpu::Buffer& metas,
      std::string label);
  static std::shared_ptr<gpu::BindGroup> gradient_bind_group(gpu::Device& device,
                                                             const gpu::BindGroupLayout& layout,
                                                             const gpu::Buffer& uniform_list,
                                                             const gpu::Buffer& stops);
  // A "texture bindgroup" with a "texture sampler" of its own: linear or nearest
  // magnification, linear minification.
  static std::shared_ptr<gpu::BindGroup> texture_bind_group(gpu::Device& device,
                                                            const gpu::BindGroupLayout& layout,
                                                            const gpu::TextureView& texture,
                                                            bool linear);

  // Every pipeline with its label, in creation order (the bitmap replace pipeline is
  // labelled "bitmap_pipeline" as well).
  std::vector<std::pair<std::string_view, const gpu::RenderPipeline*>> pipelines() const;

  std::shared_ptr<gpu::Device> device;
  std::shared_ptr<gpu::Queue> queue;
  gpu::TextureFormat surface_format = gpu::TextureFormat::Rgba8Unorm;
  uint32_t sample_count = 4;

  std::shared_ptr<gpu::ShaderModule> ui_shader;
  std::shared_ptr<gpu::ShaderModule> blur_shader;
  std::shared_ptr<gpu::ShaderModule> frame_cp_shader;

  std::shared_ptr<gpu::BindGroupLayout> ui_meta_bind_group_layout;
  std::shared_ptr<gpu::Buffer> buffer_ui_meta;
  UiMeta ui_meta_written{};  // what buffer_ui_meta holds
  std::shared_ptr<gpu::BindGroup> ui_meta_bind_group;
  std::shared_ptr<gpu::PipelineLayout> triangle_pipeline_layout;
  std::shared_ptr<gpu::Buffer> buffer_ui_view_vertexs;

  std::shared_ptr<gpu::RenderPipeline> triangle_list_pipeline;
  std::shared_ptr<gpu::RenderPipeline> triangle_strip_pipeline;
  std::shared_ptr<gpu::RenderPipeline> triangle_list_no_msaa_pipeline;
  std::shared_ptr<gpu::RenderPipeline> triangle_strip_no_msaa_pipeline;
  std::shared_ptr<gpu::RenderPipeline> clip_enter_pipeline;
  std::shared_ptr<gpu::RenderPipeline> clip_exit_pipeline;

  std::shared_ptr<gpu::BindGroupLayout> bitmap_texture_bind_group_layout;
  std::shared_ptr<gpu::BindGroupLayout> glyph_array_texture_bind_group_layout;
  std::shared_ptr<gpu::PipelineLayout> bitmap_pipeline_layout;
  std::shared_ptr<gpu::PipelineLayout> glyph_array_pipeline_layout;
  std::shared_ptr<gpu::RenderPipeline> bitmap_pipeline;
  std::shared_ptr<gpu::RenderPipeline> bitmap_pipeline_pm;
  std::shared_ptr<gpu::RenderPipeline> bitmap_pipeline_replace;
  std::shared_ptr<gpu::RenderPipeline> alpha_bitmap_pipeline;
  std::shared_ptr<gpu::RenderPipeline> glyph_alpha_array_pipeline;
  std::shared_ptr<gpu::RenderPipeline> glyph_rgba_array_pipeline;
  std::shared_ptr<gpu::RenderPipeline> opacity_pipeline;

  std::shared_ptr<gpu::BindGroupLayout> frame_cp_bind_group_layout;
  std::shared_ptr<gpu::PipelineLayout> frame_cp_pipeline_layout;
  std::shared_ptr<gpu::RenderPipeline> frame_copy_pipeline;
  std::shared_ptr<gpu::RenderPipeline> frame_copy_srgb_pipeline;

  std::shared_ptr<gpu::Buffer> buf_blur_gauss_list;
  std::shared_ptr<gpu::Buffer> buf_blur_meta_list;
  std::shared_ptr<gpu::Buffer> buffer_vertexs;
  std::shared_ptr<gpu::Buffer> bitmap_vertexs;
  std::shared_ptr<gpu::Buffer> blur_vertexs;

  UiRenderTargets targets;

 private:
  // The gradient module is compiled once and reused by every targets record, so a resize
  // relinks nothing (the GL program cache keys on the module).
  std::shared_ptr<gpu::ShaderModule> gradient_module_;
};

// A bitmap texture with what draws it.
struct UiBitmapTexture {
  std::shared_ptr<gpu::Texture> texture;
  std::shared_ptr<gpu::TextureView> view;
  std::shared_ptr<gpu::Sampler> sampler;  // alpha bitmaps only
  std::shared_ptr<gpu::BindGroup> bind_group;
};

// An 8-bit mask of `width` × (bytes / width) texels ("alpha bitmap texture", sampled
// linearly, bitmap layout). A zero width or no whole row gives 1 × 1 holding 0; a size
// above the device's maximum gives 1 × 1 and a Warn; a partial last row is dropped with a
// Warn.
UiBitmapTexture create_alpha_bitmap_texture(UiContextGpu& gpu, uint32_t width,
                                            std::span<const uint8_t> bytes);
// An RGBA8 bitmap of `width` × (bytes / 4 / width) texels ("rgba bitmap texture") with a
// linear "texture bindgroup"; bad sizes as for alpha bitmaps (1 × 1 of four zero bytes).
UiBitmapTexture upload_rgba_bitmap(UiContextGpu& gpu, uint32_t width,
                                   std::span<const uint8_t> bytes);

}  // namespace orbgui
