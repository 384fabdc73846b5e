// Command encoders and render passes, executed at once. A pass into a texture flips clip y
// (row 0 of every texture is its top, as WebGPU's) and counts scissor y from the top; a
// pass onto a window surface does neither. Ending a pass resolves multisampling with a blit
// into the resolve target. Every call holds a device scope; a pass holds one from begin to
// end, so a frame's GL calls run under one make-current.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orbgui/gpu/device.h"
#include "orbgui/gpu/gpu_types.h"
#include "orbgui/gpu/objects.h"

namespace orbgui::gpu {

class RenderPass {
 public:
  RenderPass(std::shared_ptr<Device> device, const RenderPassDescriptor& desc);
  ~RenderPass();  // ends the pass
  RenderPass(RenderPass&&) = delete;
  RenderPass& operator=(RenderPass&&) = delete;

  void set_pipeline(const RenderPipeline& pipeline);
  // Dynamic offsets (bytes) of the group's dynamic bindings, in binding order.
  void set_bind_group(uint32_t index, const BindGroup& group,
                      std::span<const uint32_t> dynamic_offsets = {});
  void set_vertex_buffer(uint32_t slot, const Buffer& buffer, uint64_t offset = 0);
  // In pixels from the top-left of the attachment.
  void set_scissor_rect(uint32_t x, uint32_t y, uint32_t width, uint32_t height);
  void set_viewport(float x, float y, float width, float height);
  void set_stencil_reference(uint32_t reference);
  // No base instance in GLES: first_instance must be 0.
  void draw(uint32_t vertex_count, uint32_t instance_count = 1, uint32_t first_vertex = 0,
            uint32_t first_instance = 0);
  // Ends the pass early (the destructor then does nothing).
  void end();

 private:
  struct BoundGroup {
    const BindGroup* group = nullptr;
    std::vector<uint32_t> offsets;
  };
  struct BoundVertex {
    const Buffer* buffer = nullptr;
    uint64_t offset = 0;
  };
  void apply_pipeline_state();
  void bind_resources();

  std::shared_ptr<Device> device_;
  std::optional<DeviceScope> scope_;
  uint32_t fbo_ = 0;
  uint32_t resolve_fbo_ = 0;
  uint32_t width_ = 1;
  uint32_t height_ = 1;
  bool flip_ = true;  // into a texture
  bool resolve_flip_ = true;
  bool has_resolve_ = false;
  bool has_stencil_ = false;
  uint32_t stencil_reference_ = 0;
  const RenderPipeline* pipeline_ = nullptr;
  std::vector<BoundGroup> groups_;
  std::vector<BoundVertex> vertex_buffers_;
  bool dirty_bindings_ = true;
  bool ended_ = false;
};

class CommandEncoder {
 public:
  CommandEncoder(std::shared_ptr<Device> device, std::string label)
      : device_(std::move(device)), label_(std::move(label)) {}

  // The pass runs its calls as they are made; keep it in a scope and let it end.
  std::unique_ptr<RenderPass> begin_render_pass(const RenderPassDescriptor& desc);
  void copy_buffer_to_buffer(const Buffer& src, uint64_t src_offset, const Buffer& dst,
                             uint64_t dst_offset, uint64_t size);
  // glCopyImageSubData between textures; onto a window surface (the default framebuffer) a
  // blit with the rows reversed, since the window's rows run bottom-up in GL.
  void copy_texture_to_texture(const ImageCopyTexture& src, const ImageCopyTexture& dst,
                               const Extent3d& size);
  // Reads texels into the buffer (glReadPixels into a pixel-pack buffer), keeping the row
  // pitch the caller gives (a multiple of the texel size; 256-aligned for WebGPU callers).
  void copy_texture_to_buffer(const ImageCopyTexture& src, const ImageCopyBuffer& dst,
                              const Extent3d& size);
  CommandBuffer finish() { return CommandBuffer{}; }

 private:
  std::shared_ptr<Device> device_;
  std::string label_;
};

}  // namespace orbgui::gpu
