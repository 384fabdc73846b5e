// What the layer's sources share about GL: the device's caches of framebuffers, compiled
// stages and linked programs, and the enum mappings. Only orbgui/gpu includes it.
#pragma once

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl32.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "orbgui/gpu/gpu_types.h"

namespace orbgui::gpu {

class Texture;

struct GlProgram {
  GLuint program = 0;
  GLint clip_y_sign = -1;  // location of orb_clip_y_sign, -1 when the stage has none
  float last_clip_y_sign = 0.0f;
};

struct GlFormat {
  GLenum internal_format;
  GLenum format;
  GLenum type;
};

GlFormat gl_format(TextureFormat format);
GLenum gl_compare(CompareFunction f);
GLenum gl_stencil_op(StencilOperation op);
GLenum gl_blend_factor(BlendFactor f);
GLenum gl_filter(FilterMode f);
GLenum gl_address(AddressMode m);

// Per-device GL state; used inside a scope of its device only.
struct DeviceGl {
  // Framebuffers by (colour texture id, stencil texture id); 0 for none.
  std::map<std::pair<uint64_t, uint64_t>, GLuint> fbos;
  // Compiled stages by (module id, entry point).
  std::map<std::pair<uint64_t, std::string>, GLuint> stages;
  // Linked programs by (vertex module, entry, fragment module, entry).
  std::map<std::tuple<uint64_t, std::string, uint64_t, std::string>, std::shared_ptr<GlProgram>>
      programs;
  GLuint copy_read_fbo = 0;
  GLuint copy_draw_fbo = 0;

  // The framebuffer with these attachments (either may be null; both null: the default
  // framebuffer 0).
  GLuint framebuffer(const Texture* color, const Texture* stencil);
  // Drops the framebuffers that name a texture about to be deleted.
  void forget_texture(uint64_t id);
  void release_all();
};

}  // namespace orbgui::gpu
