/*
 * Turns render passes and copies into GL calls at the moment they are made, so nothing is queued
 * for a later submit. A pass makes the device's context current in its constructor and keeps it
 * until `end()`. Pipeline state goes to GL as soon as it is set, while bind groups and vertex
 * buffers are only remembered and are bound by the next draw. `end()` leaves framebuffer 0 bound,
 * so passes on one device follow each other and do not overlap. The copy calls open their own
 * scope and check buffer ranges before they touch GL.
 */
#include "orbgui/gpu/encoder.h"

#include <algorithm>

#include "orbgui/gpu/gl_internal.h"
#include "orblib/common/fatal.h"
#include "orblib/macros/logger.h"

namespace orbgui::gpu {

namespace {
constexpr std::string_view kLogTarget = "orbgui::gpu::encoder";
}  // namespace

// ---- render pass ----

RenderPass::RenderPass(std::shared_ptr<Device> device, const RenderPassDescriptor& desc)
    : device_(std::move(device)) {
  // The scope comes before any other GL work and holds the device's lock until `end()`, so another
  // thread using this device waits for the whole pass. It refers to the device, which `device_`
  // keeps alive.
  scope_.emplace(*device_);
  DeviceGl& gl = device_->gl();
  const RenderPassColorAttachment& ca = desc.color_attachment;
  ORB_ASSERT(ca.view != nullptr, "render pass {} without a colour attachment", desc.label);
  const Texture& color = *ca.view->texture();
  const Texture* stencil = nullptr;
  if (desc.depth_stencil_attachment && desc.depth_stencil_attachment->view != nullptr) {
    stencil = desc.depth_stencil_attachment->view->texture().get();
  }
  has_stencil_ = stencil != nullptr;
  // The orientation follows from the colour target alone: -1 for the shader's clip y into a
  // texture, +1 onto a window. Scissor and viewport y use the same flag.
  flip_ = !color.is_default_framebuffer();
  width_ = color.width();
  height_ = color.height();
  fbo_ = gl.framebuffer(&color, stencil);
  if (ca.resolve_target != nullptr) {
    const Texture& resolve = *ca.resolve_target->texture();
    resolve_flip_ = !resolve.is_default_framebuffer();
    // A multisampled blit cannot reverse rows, so both sides share one orientation.
    ORB_ASSERT(resolve_flip_ == flip_, "render pass {}: resolve onto a window surface", desc.label);
    resolve_fbo_ = gl.framebuffer(&resolve, nullptr);
    has_resolve_ = true;
  }
  // GL state outlives a pass, so the viewport and these switches are set afresh here. The scissor
  // must be off before the clear below, because glClear touches only the pixels inside it.
  glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
  glViewport(0, 0, static_cast<GLsizei>(width_), static_cast<GLsizei>(height_));
  glDisable(GL_SCISSOR_TEST);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_CULL_FACE);
  glDisable(GL_SAMPLE_ALPHA_TO_COVERAGE);
  glFrontFace(GL_CCW);
  GLbitfield clear = 0;
  if (ca.load == LoadOp::Clear) {
    // glClear obeys the colour mask, and the last pipeline may have left some channels masked off.
    // The next `set_pipeline` sets the mask again.
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glClearColor(static_cast<float>(ca.clear_value.r), static_cast<float>(ca.clear_value.g),
                 static_cast<float>(ca.clear_value.b), static_cast<float>(ca.clear_value.a));
    clear |= GL_COLOR_BUFFER_BIT;
  }
  if (has_stencil_ && desc.depth_stencil_attachment->stencil_load == LoadOp::Clear) {
    // The stencil clear obeys the write mask too. With a leftover mask of 0x0F, for example, the
    // upper four bits would keep their old values.
    glStencilMask(0xFF);
    glClearStencil(static_cast<GLint>(desc.depth_stencil_attachment->stencil_clear_value));
    clear |= GL_STENCIL_BUFFER_BIT;
  }
  // Both clears go out in one call. With any load other than Clear the attachment keeps its
  // contents.
  if (clear != 0) glClear(clear);
}

RenderPass::~RenderPass() {
  end();
}

void RenderPass::end() {
  // A second call must do nothing: the scope is gone after the first one, and the destructor calls
  // this even when the caller has already ended the pass.
  if (ended_) return;
  ended_ = true;
  if (has_resolve_) {
    glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo_);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, resolve_fbo_);
    // A blit is clipped by the scissor, so a rectangle left over from the last draws would resolve
    // only part of the image.
    glDisable(GL_SCISSOR_TEST);
    const auto w = static_cast<GLint>(width_);
    const auto h = static_cast<GLint>(height_);
    // Both rectangles are the same because GL refuses a multisampled blit that scales or mirrors.
    // Only colour is resolved.
    glBlitFramebuffer(0, 0, w, h, 0, 0, w, h, GL_COLOR_BUFFER_BIT, GL_NEAREST);
  }
  // Unbinding the vertex array keeps later buffer calls from altering the last pipeline's vertex
  // state.
  glBindVertexArray(0);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  // This comes last, since the GL calls above need the context to be current.
  scope_.reset();
}

void RenderPass::set_pipeline(const RenderPipeline& pipeline) {
  // Only the address is kept, so the pipeline must outlive its use in this pass; the same goes for
  // bound groups and vertex buffers.
  pipeline_ = &pipeline;
  apply_pipeline_state();
  // Binding indices come from the pipeline's layout and strides from its vertex buffers, so
  // everything remembered must be bound again for the new pipeline.
  dirty_bindings_ = true;
}

void RenderPass::apply_pipeline_state() {
  const RenderPipeline& p = *pipeline_;
  // The cast is needed because the last sign written is cached in the program.
  GlProgram& prog = const_cast<GlProgram&>(p.program());
  glUseProgram(prog.program);
  const float sign = flip_ ? -1.0f : 1.0f;
  // A uniform's value stays with its program across passes, so it is written only when the
  // orientation changes. The cache starts at 0, which equals neither sign, so the first use always
  // writes.
  if (prog.clip_y_sign >= 0 && prog.last_clip_y_sign != sign) {
    glUniform1f(prog.clip_y_sign, sign);
    prog.last_clip_y_sign = sign;
  }
  const ColorTargetState& t = p.target();
  if (t.blend) {
    glEnable(GL_BLEND);
    glBlendFuncSeparate(
        gl_blend_factor(t.blend->color.src_factor), gl_blend_factor(t.blend->color.dst_factor),
        gl_blend_factor(t.blend->alpha.src_factor), gl_blend_factor(t.blend->alpha.dst_factor));
    // Only the factors come from the pipeline; the blend equation is add for both colour and
    // alpha.
    glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
  } else {
    glDisable(GL_BLEND);
  }
  glColorMask((t.write_mask & ColorWrites::Red) != 0, (t.write_mask & ColorWrites::Green) != 0,
              (t.write_mask & ColorWrites::Blue) != 0, (t.write_mask & ColorWrites::Alpha) != 0);
  // Stencil testing needs both a pipeline that asks for it and a pass that has the attachment.
  // Otherwise it is switched off, so the previous pipeline's test does not linger.
  if (p.depth_stencil() && has_stencil_) {
    const DepthStencilState& ds = *p.depth_stencil();
    glEnable(GL_STENCIL_TEST);
    glStencilFunc(gl_compare(ds.stencil.compare), static_cast<GLint>(stencil_reference_),
                  ds.read_mask);
    glStencilOp(gl_stencil_op(ds.stencil.fail_op), gl_stencil_op(ds.stencil.depth_fail_op),
                gl_stencil_op(ds.stencil.pass_op));
    glStencilMask(ds.write_mask);
  } else {
    glDisable(GL_STENCIL_TEST);
  }
  glBindVertexArray(p.vao());
}

void RenderPass::set_bind_group(uint32_t index, const BindGroup& group,
                                std::span<const uint32_t> dynamic_offsets) {
  // Groups may be set in any order and before the pipeline. Indices skipped by the resize hold a
  // null group, which `bind_resources` passes over.
  if (groups_.size() <= index) groups_.resize(index + 1);
  groups_[index] = {&group, {dynamic_offsets.begin(), dynamic_offsets.end()}};
  dirty_bindings_ = true;
}

void RenderPass::set_vertex_buffer(uint32_t slot, const Buffer& buffer, uint64_t offset) {
  if (vertex_buffers_.size() <= slot) vertex_buffers_.resize(slot + 1);
  vertex_buffers_[slot] = {&buffer, offset};
  dirty_bindings_ = true;
}

void RenderPass::set_scissor_rect(uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
  glEnable(GL_SCISSOR_TEST);
  // GL counts window rows from the bottom. In a window 600 high, y 10 with height 100 gives 600 -
  // 110 = 490; into a texture y stays 10. The subtraction is signed, so a rectangle reaching below
  // the window gives a negative y instead of wrapping.
  const auto gy =
      flip_ ? static_cast<GLint>(y) : static_cast<GLint>(height_) - static_cast<GLint>(y + height);
  glScissor(static_cast<GLint>(x), gy, static_cast<GLsizei>(width), static_cast<GLsizei>(height));
}

void RenderPass::set_viewport(float x, float y, float width, float height) {
  // The same conversion as for the scissor, done in floats; the casts below then drop the
  // fractions.
  const float gy = flip_ ? y : static_cast<float>(height_) - y - height;
  glViewport(static_cast<GLint>(x), static_cast<GLint>(gy), static_cast<GLsizei>(width),
             static_cast<GLsizei>(height));
}

void RenderPass::set_stencil_reference(uint32_t reference) {
  // Kept for pipelines set later in the pass. GL takes the reference together with the compare
  // function and read mask, so a current stencil pipeline needs the whole call repeated.
  stencil_reference_ = reference;
  if (pipeline_ != nullptr && pipeline_->depth_stencil() && has_stencil_) {
    const DepthStencilState& ds = *pipeline_->depth_stencil();
    glStencilFunc(gl_compare(ds.stencil.compare), static_cast<GLint>(reference), ds.read_mask);
  }
}

void RenderPass::bind_resources() {
  const RenderPipeline& p = *pipeline_;
  const PipelineLayout& layout = p.layout();
  for (uint32_t g = 0; g < groups_.size(); ++g) {
    const BindGroup* group = groups_[g].group;
    if (group == nullptr) continue;
    size_t next_dynamic = 0;
    for (const BindGroup::Bound& b : group->entries()) {
      const PipelineLayout::Slot* slot = layout.slot(g, b.binding);
      uint64_t dyn = 0;
      // An offset is consumed even when the pipeline has no slot for the binding, so later dynamic
      // bindings still get their own. If the first of two is unused, the second still reads offset
      // 1. A missing offset counts as 0.
      if (b.dynamic) {
        if (next_dynamic < groups_[g].offsets.size()) dyn = groups_[g].offsets[next_dynamic];
        ++next_dynamic;
      }
      if (slot == nullptr) continue;
      switch (b.type) {
        case BindingType::UniformBuffer:
        case BindingType::StorageBuffer: {
          const GLenum target =
              b.type == BindingType::UniformBuffer ? GL_UNIFORM_BUFFER : GL_SHADER_STORAGE_BUFFER;
          const uint64_t offset = b.offset + dyn;
          const uint64_t total = b.buffer->size();
          // This also protects the unsigned `total - offset` below from wrapping. The skipped
          // binding point keeps whatever was bound before.
          if (offset >= total) {
            ORB_ERROR("bind group {}: offset {} past buffer {}", group->label(), offset,
                      b.buffer->label());
            continue;
          }
          // Size 0 means the rest of the buffer, and a larger size is cut to fit: 1024 bytes with
          // offset 768 and size 512 binds 256.
          const uint64_t size = b.size ? std::min(b.size, total - offset) : total - offset;
          glBindBufferRange(target, slot->gl_index, b.buffer->gl_name(),
                            static_cast<GLintptr>(offset), static_cast<GLsizeiptr>(size));
          break;
        }
        case BindingType::Texture:
          glActiveTexture(GL_TEXTURE0 + slot->gl_index);
          glBindTexture(b.texture->gl_target(), b.texture->gl_name());
          break;
        case BindingType::Sampler:
          // GL attaches samplers to texture units, so one sampler is bound to each unit the layout
          // lists for it.
          for (uint32_t unit : layout.sampler_units(g, b.binding)) {
            glBindSampler(unit, b.sampler->gl_name());
          }
          break;
      }
    }
  }
  // Slots the pipeline does not describe have no stride and are left out. These calls write into
  // the bound vertex array, which `apply_pipeline_state` has made the pipeline's own.
  for (uint32_t slot = 0; slot < vertex_buffers_.size() && slot < p.buffers().size(); ++slot) {
    const BoundVertex& v = vertex_buffers_[slot];
    if (v.buffer == nullptr) continue;
    glBindVertexBuffer(slot, v.buffer->gl_name(), static_cast<GLintptr>(v.offset),
                       static_cast<GLsizei>(p.buffers()[slot].array_stride));
  }
  dirty_bindings_ = false;
}

void RenderPass::draw(uint32_t vertex_count, uint32_t instance_count, uint32_t first_vertex,
                      uint32_t first_instance) {
  ORB_ASSERT(pipeline_ != nullptr, "draw without a pipeline");
  ORB_ASSERT(first_instance == 0, "GLES has no base instance");
  // Binding waits until here so that several set calls before a draw cost one pass over the
  // groups, and repeated draws cost none.
  if (dirty_bindings_) bind_resources();
  const GLenum mode =
      pipeline_->topology() == PrimitiveTopology::TriangleStrip ? GL_TRIANGLE_STRIP : GL_TRIANGLES;
  // An instance count of 0 takes the instanced call, which then draws nothing.
  if (instance_count == 1) {
    glDrawArrays(mode, static_cast<GLint>(first_vertex), static_cast<GLsizei>(vertex_count));
  } else {
    glDrawArraysInstanced(mode, static_cast<GLint>(first_vertex),
                          static_cast<GLsizei>(vertex_count), static_cast<GLsizei>(instance_count));
  }
}

// ---- encoder ----

std::unique_ptr<RenderPass> CommandEncoder::begin_render_pass(const RenderPassDescriptor& desc) {
  // By the time this returns, the target is bound and cleared and the context is current on the
  // calling thread.
  return std::make_unique<RenderPass>(device_, desc);
}

void CommandEncoder::copy_buffer_to_buffer(const Buffer& src, uint64_t src_offset,
                                           const Buffer& dst, uint64_t dst_offset, uint64_t size) {
  // Comparing the size with the space left avoids `offset + size`, which could wrap around. With
  // 100 bytes and offset 80, 20 are left, so a copy of 30 is refused.
  if (src_offset > src.size() || size > src.size() - src_offset || dst_offset > dst.size() ||
      size > dst.size() - dst_offset) {
    ORB_ERROR("buffer copy of {} bytes from {} to {} out of range", size, src.label(), dst.label());
    return;
  }
  DeviceScope scope(*device_);
  // The copy targets exist for this purpose, so vertex, uniform and storage bindings stay as they
  // were.
  glBindBuffer(GL_COPY_READ_BUFFER, src.gl_name());
  glBindBuffer(GL_COPY_WRITE_BUFFER, dst.gl_name());
  glCopyBufferSubData(GL_COPY_READ_BUFFER, GL_COPY_WRITE_BUFFER, static_cast<GLintptr>(src_offset),
                      static_cast<GLintptr>(dst_offset), static_cast<GLsizeiptr>(size));
  glBindBuffer(GL_COPY_READ_BUFFER, 0);
  glBindBuffer(GL_COPY_WRITE_BUFFER, 0);
}

void CommandEncoder::copy_texture_to_texture(const ImageCopyTexture& src,
                                             const ImageCopyTexture& dst, const Extent3d& size) {
  const Texture& s = *src.texture;
  const Texture& d = *dst.texture;
  DeviceScope scope(*device_);
  if (d.is_default_framebuffer()) {
    DeviceGl& gl = device_->gl();
    // The default framebuffer has no texture name for glCopyImageSubData, so the source is
    // attached to a framebuffer and blitted.
    glBindFramebuffer(GL_READ_FRAMEBUFFER, gl.copy_read_fbo);
    glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, s.gl_target(), s.gl_name(),
                           static_cast<GLint>(src.mip_level));
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    glDisable(GL_SCISSOR_TEST);
    const auto sx = static_cast<GLint>(src.origin.x);
    const auto sy = static_cast<GLint>(src.origin.y);
    const auto w = static_cast<GLint>(size.width);
    const auto h = static_cast<GLint>(size.height);
    const auto dx = static_cast<GLint>(dst.origin.x);
    // The destination's top edge in GL's bottom-up rows. With height 600, y 10 and a copy 100
    // high, rows run from 590 down to 490, and this reversed range is what turns the image
    // upright.
    const GLint top = static_cast<GLint>(d.height()) - static_cast<GLint>(dst.origin.y);
    glBlitFramebuffer(sx, sy, sx + w, sy + h, dx, top, dx + w, top - h, GL_COLOR_BUFFER_BIT,
                      GL_NEAREST);
    // Detached so that the shared framebuffer does not keep the texture's storage alive after it
    // is deleted.
    glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    return;
  }
  // Both textures store their top row first, so no reversal is needed. Here z and depth select
  // array layers.
  glCopyImageSubData(s.gl_name(), s.gl_target(), static_cast<GLint>(src.mip_level),
                     static_cast<GLint>(src.origin.x), static_cast<GLint>(src.origin.y),
                     static_cast<GLint>(src.origin.z), d.gl_name(), d.gl_target(),
                     static_cast<GLint>(dst.mip_level), static_cast<GLint>(dst.origin.x),
                     static_cast<GLint>(dst.origin.y), static_cast<GLint>(dst.origin.z),
                     static_cast<GLsizei>(size.width), static_cast<GLsizei>(size.height),
                     static_cast<GLsizei>(size.depth_or_array_layers));
}

void CommandEncoder::copy_texture_to_buffer(const ImageCopyTexture& src, const ImageCopyBuffer& dst,
                                            const Extent3d& size) {
  const Texture& s = *src.texture;
  ORB_ASSERT(!s.is_default_framebuffer() && s.sample_count() == 1, "texture {} cannot be read back",
             s.label());
  // glReadPixels takes RGBA bytes from any colour format; single-channel textures are read
  // as RGBA too, so every row holds 4 bytes a texel.
  const uint32_t texel = 4;
  const uint32_t pitch = dst.layout.bytes_per_row ? dst.layout.bytes_per_row : size.width * texel;
  // The last row needs only its texels, not a full pitch. For 100 by 3 texels at pitch 512 and
  // offset 0 that is 2 * 512 + 400 = 1424 bytes. A height of 0 makes this value meaningless, but
  // the next line returns before it is used.
  const uint64_t need = dst.layout.offset + static_cast<uint64_t>(pitch) * (size.height - 1) +
                        static_cast<uint64_t>(size.width) * texel;
  if (size.width == 0 || size.height == 0) return;
  if (pitch % texel != 0 || pitch < size.width * texel || need > dst.buffer->size()) {
    ORB_ERROR("readback of {} into {} out of range", s.label(), dst.buffer->label());
    return;
  }
  DeviceScope scope(*device_);
  DeviceGl& gl = device_->gl();
  glBindFramebuffer(GL_READ_FRAMEBUFFER, gl.copy_read_fbo);
  // One layer is read per call, the one `origin.z` names; the depth in `size` is not looked at.
  if (s.gl_target() == GL_TEXTURE_2D_ARRAY) {
    glFramebufferTextureLayer(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, s.gl_name(),
                              static_cast<GLint>(src.mip_level), static_cast<GLint>(src.origin.z));
  } else {
    glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, s.gl_name(),
                           static_cast<GLint>(src.mip_level));
  }
  glBindBuffer(GL_PIXEL_PACK_BUFFER, dst.buffer->gl_name());
  // GL counts the row length in texels, hence the check above that the pitch divides by 4: 512
  // bytes become 128.
  glPixelStorei(GL_PACK_ROW_LENGTH, static_cast<GLint>(pitch / texel));
  // With a pack buffer bound, the last argument is a byte offset into that buffer, not an address.
  glReadPixels(static_cast<GLint>(src.origin.x), static_cast<GLint>(src.origin.y),
               static_cast<GLsizei>(size.width), static_cast<GLsizei>(size.height), GL_RGBA,
               GL_UNSIGNED_BYTE,
               reinterpret_cast<void*>(static_cast<uintptr_t>(dst.layout.offset)));
  // The row length belongs to the context and would change the layout of any later readback.
  glPixelStorei(GL_PACK_ROW_LENGTH, 0);
  glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
}

}  // namespace orbgui::gpu
