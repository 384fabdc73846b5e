// The plain records of the GPU layer: formats, usages, limits and the descriptors that
// create objects. The layer is shaped like WebGPU (device, queue, surface, buffer, texture,
// sampler, bind group, pipeline, encoder, pass) and runs every call at once on one
// OpenGL ES 3.2 context per device (gpu/device.h).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orbgui::gpu {

class Buffer;
class Texture;
class TextureView;
class Sampler;
class BindGroupLayout;
class ShaderModule;

enum class TextureFormat : uint8_t {
  Rgba8Unorm,
  Rgba8UnormSrgb,
  Bgra8Unorm,
  Bgra8UnormSrgb,
  R8Unorm,
  Stencil8,
};
// Whether the format stores sRGB-encoded colours.
bool is_srgb(TextureFormat format);
// Bytes of one texel (the stencil format: 1).
uint32_t texel_bytes(TextureFormat format);
const char* format_name(TextureFormat format);

// The texture's view dimension is fixed when it is created: GL binds a texture name to one
// target for its whole life.
enum class TextureDimension : uint8_t { D2, D2Array };

// WebGPU's bit values.
namespace BufferUsage {
constexpr uint32_t MapRead = 0x1;
constexpr uint32_t MapWrite = 0x2;
constexpr uint32_t CopySrc = 0x4;
constexpr uint32_t CopyDst = 0x8;
constexpr uint32_t Index = 0x10;
constexpr uint32_t Vertex = 0x20;
constexpr uint32_t Uniform = 0x40;
constexpr uint32_t Storage = 0x80;
}  // namespace BufferUsage

namespace TextureUsage {
constexpr uint32_t CopySrc = 0x1;
constexpr uint32_t CopyDst = 0x2;
constexpr uint32_t TextureBinding = 0x4;
constexpr uint32_t StorageBinding = 0x8;
constexpr uint32_t RenderAttachment = 0x10;
}  // namespace TextureUsage

enum class CompositeAlphaMode : uint8_t { Auto, Opaque, PreMultiplied, PostMultiplied, Inherit };
enum class PresentMode : uint8_t { AutoVsync, AutoNoVsync, Fifo, Immediate };

// The device limits the UI relies on and GLES can express; the rest of the downlevel
// baseline has no GL counterpart the layer uses.
struct Limits {
  uint32_t max_texture_dimension_1d = 2048;
  uint32_t max_texture_dimension_2d = 2048;
  uint32_t max_texture_dimension_3d = 256;
  uint32_t max_texture_array_layers = 256;
  uint32_t max_bind_groups = 4;
  uint32_t max_sampled_textures_per_shader_stage = 16;
  uint32_t max_samplers_per_shader_stage = 16;
  uint32_t max_storage_buffers_per_shader_stage = 4;
  uint32_t max_uniform_buffers_per_shader_stage = 12;
  uint32_t max_uniform_buffer_binding_size = 16384;
  uint32_t max_storage_buffer_binding_size = 134217728;
  uint32_t max_vertex_buffers = 8;
  uint32_t max_vertex_attributes = 16;
  uint32_t max_vertex_buffer_array_stride = 2048;
  uint32_t min_uniform_buffer_offset_alignment = 256;
  uint32_t min_storage_buffer_offset_alignment = 256;
  uint32_t max_color_attachments = 4;
  uint32_t max_inter_stage_shader_components = 60;  // 15 vec4 variables
  uint64_t max_buffer_size = 268435456;

  // The baseline a window's device asks for.
  static Limits downlevel_defaults() { return Limits{}; }
};

// Names of the limits an adapter falls short of (empty when it meets every one). The
// alignments are maxima: an adapter meets them when its own alignment is at most the value.
std::vector<std::string> missing_limits(const Limits& required, const Limits& adapter);

struct Extent3d {
  uint32_t width = 1;
  uint32_t height = 1;
  uint32_t depth_or_array_layers = 1;
};

struct Origin3d {
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t z = 0;
};

struct BufferDescriptor {
  std::string label;
  uint64_t size = 0;
  uint32_t usage = 0;
};

struct TextureDescriptor {
  std::string label;
  Extent3d size;
  uint32_t mip_level_count = 1;
  uint32_t sample_count = 1;
  TextureDimension dimension = TextureDimension::D2;
  TextureFormat format = TextureFormat::Rgba8Unorm;
  uint32_t usage = 0;
};

enum class FilterMode : uint8_t { Nearest, Linear };
enum class AddressMode : uint8_t { ClampToEdge, Repeat, MirrorRepeat };

struct SamplerDescriptor {
  std::string label;
  AddressMode address_mode_u = AddressMode::ClampToEdge;
  AddressMode address_mode_v = AddressMode::ClampToEdge;
  AddressMode address_mode_w = AddressMode::ClampToEdge;
  FilterMode mag_filter = FilterMode::Nearest;
  FilterMode min_filter = FilterMode::Nearest;
  FilterMode mipmap_filter = FilterMode::Nearest;
  float lod_min_clamp = 0.0f;
  float lod_max_clamp = 32.0f;
  uint16_t anisotropy_clamp = 1;
};

// ---- bindings ----

namespace ShaderStage {
constexpr uint32_t Vertex = 0x1;
constexpr uint32_t Fragment = 0x2;
}  // namespace ShaderStage

enum class BindingType : uint8_t {
  UniformBuffer,
  StorageBuffer,  // read-only
  Texture,        // float, filterable or not
  Sampler,        // filtering or not
};

struct BindGroupLayoutEntry {
  uint32_t binding = 0;
  uint32_t visibility = ShaderStage::Fragment;
  BindingType type = BindingType::UniformBuffer;
  bool has_dynamic_offset = false;
  uint64_t min_binding_size = 0;
  TextureDimension view_dimension = TextureDimension::D2;  // textures
  bool filtering = true;                                   // textures and samplers
};

struct BindGroupLayoutDescriptor {
  std::string label;
  std::vector<BindGroupLayoutEntry> entries;
};

// One resource of a bind group: a buffer range (size 0: to the end), a texture view or a
// sampler.
struct BindingResource {
  const Buffer* buffer = nullptr;
  uint64_t offset = 0;
  uint64_t size = 0;
  const TextureView* texture_view = nullptr;
  const Sampler* sampler = nullptr;
};

struct BindGroupEntry {
  uint32_t binding = 0;
  BindingResource resource;
};

struct BindGroupDescriptor {
  std::string label;
  const BindGroupLayout* layout = nullptr;
  std::vector<BindGroupEntry> entries;
};

struct PipelineLayoutDescriptor {
  std::string label;
  std::vector<const BindGroupLayout*> bind_group_layouts;
};

// ---- shaders and pipelines ----

enum class ShaderStageKind : uint8_t { Vertex, Fragment };

// A module is GLSL ES 3.20 text holding several entry points, each in a section of its own
// under `#ifdef ENTRY_<name>` (its stage's inputs, outputs and `void main()`); shared helpers
// stand outside the sections. The file starts with `#version 320 es`; the layer adds the
// entry's define after it. Vertex sections write clip positions through
// `orb_clip_y_sign` (a float uniform the layer sets per pass: -1 into textures, 1 onto a
// window) so that row 0 of every texture is the top.
struct ShaderModuleDescriptor {
  std::string label;
  std::string source;
};

enum class VertexFormat : uint8_t { Uint32, Float32, Float32x2, Float32x4 };

struct VertexAttribute {
  VertexFormat format = VertexFormat::Float32x2;
  uint32_t offset = 0;
  uint32_t shader_location = 0;
};

struct VertexBufferLayout {
  uint32_t array_stride = 0;
  std::vector<VertexAttribute> attributes;  // per-vertex stepping
};

enum class PrimitiveTopology : uint8_t { TriangleList, TriangleStrip };

enum class BlendFactor : uint8_t { Zero, One, SrcAlpha, OneMinusSrcAlpha };
enum class BlendOperation : uint8_t { Add };

struct BlendComponent {
  BlendFactor src_factor = BlendFactor::One;
  BlendFactor dst_factor = BlendFactor::Zero;
  BlendOperation operation = BlendOperation::Add;
  friend bool operator==(const BlendComponent&, const BlendComponent&) = default;
};

struct BlendState {
  BlendComponent color;
  BlendComponent alpha;
  friend bool operator==(const BlendState&, const BlendState&) = default;

  // colour (src alpha, 1 - src alpha), alpha (1, 1 - src alpha)
  static BlendState alpha_blending();
  // (1, 1 - src alpha) for both
  static BlendState premultiplied_alpha_blending();
  // (1, 0) for both
  static BlendState replace();
};

namespace ColorWrites {
constexpr uint32_t Red = 0x1;
constexpr uint32_t Green = 0x2;
constexpr uint32_t Blue = 0x4;
constexpr uint32_t Alpha = 0x8;
constexpr uint32_t All = 0xF;
}  // namespace ColorWrites

struct ColorTargetState {
  TextureFormat format = TextureFormat::Rgba8Unorm;
  std::optional<BlendState> blend;
  uint32_t write_mask = ColorWrites::All;
};

// Compare functions test `reference <op> stored`, as WebGPU's and GL's do.
enum class CompareFunction : uint8_t {
  Never,
  Less,
  Equal,
  LessEqual,
  Greater,
  NotEqual,
  GreaterEqual,
  Always
};
enum class StencilOperation : uint8_t {
  Keep,
  Zero,
  Replace,
  Invert,
  IncrementClamp,
  DecrementClamp,
  IncrementWrap,
  DecrementWrap
};

struct StencilFaceState {
  CompareFunction compare = CompareFunction::Always;
  StencilOperation fail_op = StencilOperation::Keep;
  StencilOperation depth_fail_op = StencilOperation::Keep;
  StencilOperation pass_op = StencilOperation::Keep;
};

// Stencil8 only: no depth test or write, no bias, one state for both faces.
struct DepthStencilState {
  TextureFormat format = TextureFormat::Stencil8;
  StencilFaceState stencil;
  uint32_t read_mask = 0xFF;
  uint32_t write_mask = 0xFF;
};

struct ProgrammableStage {
  const ShaderModule* module = nullptr;
  std::string entry_point;
};

// Front face counter-clockwise, no culling, filled polygons, sample mask all ones and
// alpha-to-coverage off: the only settings the UI uses, so they are not fields.
struct RenderPipelineDescriptor {
  std::string label;
  const class PipelineLayout* layout = nullptr;
  ProgrammableStage vertex;
  std::vector<VertexBufferLayout> buffers;
  ProgrammableStage fragment;
  std::vector<ColorTargetState> targets;
  PrimitiveTopology topology = PrimitiveTopology::TriangleList;
  std::optional<DepthStencilState> depth_stencil;
  uint32_t sample_count = 1;
};

// ---- passes ----

struct Color {
  double r = 0, g = 0, b = 0, a = 0;
};

enum class LoadOp : uint8_t { Clear, Load };
enum class StoreOp : uint8_t { Store, Discard };

struct RenderPassColorAttachment {
  const TextureView* view = nullptr;
  const TextureView* resolve_target = nullptr;
  LoadOp load = LoadOp::Clear;
  Color clear_value;
  StoreOp store = StoreOp::Store;
};

struct RenderPassDepthStencilAttachment {
  const TextureView* view = nullptr;
  LoadOp stencil_load = LoadOp::Clear;
  uint32_t stencil_clear_value = 0;
  StoreOp stencil_store = StoreOp::Store;
};

struct RenderPassDescriptor {
  std::string label;
  RenderPassColorAttachment color_attachment;
  std::optional<RenderPassDepthStencilAttachment> depth_stencil_attachment;
};

struct ImageCopyTexture {
  const Texture* texture = nullptr;
  uint32_t mip_level = 0;
  Origin3d origin;
};

struct ImageDataLayout {
  uint64_t offset = 0;
  uint32_t bytes_per_row = 0;   // 0: tightly packed
  uint32_t rows_per_image = 0;  // 0: the extent's height
};

struct ImageCopyBuffer {
  const Buffer* buffer = nullptr;
  ImageDataLayout layout;
};

}  // namespace orbgui::gpu
