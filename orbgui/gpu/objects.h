// The GPU objects a device creates: buffers, textures and their views, samplers, shader
// modules, bind group layouts and bind groups, pipeline layouts and render pipelines. Each
// holds its device, so the context outlives every object; dropping one deletes its GL name
// inside a device scope (GL deletion never blocks).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "orbgui/gpu/gpu_types.h"

namespace orbgui::gpu {

class Device;

class Buffer : public std::enable_shared_from_this<Buffer> {
 public:
  Buffer(std::shared_ptr<Device> device, const BufferDescriptor& desc, uint32_t name);
  ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  const std::string& label() const { return label_; }
  uint64_t size() const { return size_; }
  uint32_t usage() const { return usage_; }
  uint32_t gl_name() const { return name_; }
  const std::shared_ptr<Device>& device() const { return device_; }
  // The bytes of [offset, offset + size) (size 0: to the end), read through a mapping; waits
  // for the work that writes them. The buffer needs MapRead usage.
  std::vector<uint8_t> read_mapped(uint64_t offset = 0, uint64_t size = 0) const;

 private:
  std::shared_ptr<Device> device_;
  std::string label_;
  uint64_t size_;
  uint32_t usage_;
  uint32_t name_;
};

class TextureView;

class Texture : public std::enable_shared_from_this<Texture> {
 public:
  // `name` 0 stands for the default framebuffer of the device's window surface.
  Texture(std::shared_ptr<Device> device, const TextureDescriptor& desc, uint32_t name);
  ~Texture();
  Texture(const Texture&) = delete;
  Texture& operator=(const Texture&) = delete;

  const std::string& label() const { return desc_.label; }
  const TextureDescriptor& descriptor() const { return desc_; }
  uint32_t width() const { return desc_.size.width; }
  uint32_t height() const { return desc_.size.height; }
  uint32_t array_layers() const { return desc_.size.depth_or_array_layers; }
  uint32_t sample_count() const { return desc_.sample_count; }
  TextureFormat format() const { return desc_.format; }
  uint32_t usage() const { return desc_.usage; }
  uint32_t gl_name() const { return name_; }
  // The GL target: 2D, 2D array or 2D multisample.
  uint32_t gl_target() const;
  bool is_default_framebuffer() const { return name_ == 0; }
  // Process-unique, for framebuffer caches.
  uint64_t id() const { return id_; }
  const std::shared_ptr<Device>& device() const { return device_; }

  std::shared_ptr<TextureView> create_view();

 private:
  std::shared_ptr<Device> device_;
  TextureDescriptor desc_;
  uint32_t name_;
  uint64_t id_;
};

// The whole texture: every mip level and layer.
class TextureView {
 public:
  explicit TextureView(std::shared_ptr<Texture> texture) : texture_(std::move(texture)) {}
  const std::shared_ptr<Texture>& texture() const { return texture_; }

 private:
  std::shared_ptr<Texture> texture_;
};

class Sampler : public std::enable_shared_from_this<Sampler> {
 public:
  Sampler(std::shared_ptr<Device> device, const SamplerDescriptor& desc, uint32_t name);
  ~Sampler();
  Sampler(const Sampler&) = delete;
  Sampler& operator=(const Sampler&) = delete;
  const SamplerDescriptor& descriptor() const { return desc_; }
  uint32_t gl_name() const { return name_; }

 private:
  std::shared_ptr<Device> device_;
  SamplerDescriptor desc_;
  uint32_t name_;
};

// GLSL text with its entry points; each stage is compiled when a pipeline first names it,
// then kept for the module's life.
class ShaderModule {
 public:
  ShaderModule(std::shared_ptr<Device> device, const ShaderModuleDescriptor& desc);
  ~ShaderModule();
  ShaderModule(const ShaderModule&) = delete;
  ShaderModule& operator=(const ShaderModule&) = delete;
  const std::string& label() const { return desc_.label; }
  const std::string& source() const { return desc_.source; }
  // The process-unique identity of the module, for the device's program cache.
  uint64_t id() const { return id_; }
  // The source of one entry point: the define `ENTRY_<entry>` inserted after `#version`.
  std::string entry_source(const std::string& entry) const;

 private:
  friend class Device;
  std::shared_ptr<Device> device_;
  ShaderModuleDescriptor desc_;
  uint64_t id_;
};

class BindGroupLayout {
 public:
  explicit BindGroupLayout(const BindGroupLayoutDescriptor& desc) : desc_(desc) {}
  const BindGroupLayoutDescriptor& descriptor() const { return desc_; }
  const BindGroupLayoutEntry* entry(uint32_t binding) const;

 private:
  BindGroupLayoutDescriptor desc_;
};

// Where each binding of each group lands in GL: textures take texture units, uniform buffers
// uniform binding points, storage buffers storage binding points, each counted up over the
// groups in order and the entries in binding order. Shaders declare those numbers with
// `layout(binding = N)`. A group's sampler samples the textures of the group that stand
// before it, down to the previous sampler.
class PipelineLayout {
 public:
  struct Slot {
    BindingType type;
    uint32_t gl_index;  // texture unit or buffer binding point
  };
  explicit PipelineLayout(const PipelineLayoutDescriptor& desc);
  const std::string& label() const { return label_; }
  size_t group_count() const { return groups_.size(); }
  // The GL slot of (group, binding); null when the layout has none.
  const Slot* slot(uint32_t group, uint32_t binding) const;
  // Texture units a sampler binding applies to.
  const std::vector<uint32_t>& sampler_units(uint32_t group, uint32_t binding) const;

 private:
  std::string label_;
  std::vector<std::map<uint32_t, Slot>> groups_;
  std::vector<std::map<uint32_t, std::vector<uint32_t>>> sampler_units_;
};

class BindGroup {
 public:
  struct Bound {
    uint32_t binding;
    BindingType type;
    bool dynamic;
    std::shared_ptr<const Buffer> buffer;
    uint64_t offset;
    uint64_t size;
    std::shared_ptr<Texture> texture;
    std::shared_ptr<const Sampler> sampler;
  };
  BindGroup(std::string label, std::vector<Bound> entries)
      : label_(std::move(label)), entries_(std::move(entries)) {}
  const std::string& label() const { return label_; }
  const std::vector<Bound>& entries() const { return entries_; }
  // How many dynamic offsets `set_bind_group` takes.
  size_t dynamic_count() const;

 private:
  std::string label_;
  std::vector<Bound> entries_;
};

struct GlProgram;

class RenderPipeline {
 public:
  RenderPipeline(std::shared_ptr<Device> device, const RenderPipelineDescriptor& desc,
                 std::shared_ptr<GlProgram> program, uint32_t vao);
  ~RenderPipeline();
  RenderPipeline(const RenderPipeline&) = delete;
  RenderPipeline& operator=(const RenderPipeline&) = delete;

  const std::string& label() const { return label_; }
  uint32_t sample_count() const { return sample_count_; }
  const std::optional<DepthStencilState>& depth_stencil() const { return depth_stencil_; }
  const ColorTargetState& target() const { return target_; }
  PrimitiveTopology topology() const { return topology_; }
  const PipelineLayout& layout() const { return layout_; }
  const std::vector<VertexBufferLayout>& buffers() const { return buffers_; }
  const GlProgram& program() const { return *program_; }
  uint32_t vao() const { return vao_; }

 private:
  std::shared_ptr<Device> device_;
  std::string label_;
  uint32_t sample_count_;
  std::optional<DepthStencilState> depth_stencil_;
  ColorTargetState target_;
  PrimitiveTopology topology_;
  PipelineLayout layout_;
  std::vector<VertexBufferLayout> buffers_;
  std::shared_ptr<GlProgram> program_;
  uint32_t vao_;
};

}  // namespace orbgui::gpu
