// The bare EGL/GLES floor a bench sets its frames beside: a surfaceless GLES 3.2 context of
// its own drawing instanced quads (plain, or sampling an R8 array atlas) with premultiplied
// blending in one draw into a 4x target, resolved and copied to a surface-sized texture, the
// instances uploaded every frame as ours are. Header only: each bench is one program.
#pragma once

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl32.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace bare_peer {

constexpr const char* kPeerVs = R"(#version 320 es
layout(location = 0) in vec4 rect;   // left, top, right, bottom in pixels
layout(location = 1) in vec4 color;  // straight RGBA
layout(location = 2) in vec2 tex;    // atlas layer, 1 when sampled
uniform vec2 size;
out vec2 v_uv;
out vec4 v_color;
flat out vec2 v_tex;
void main() {
  vec2 c = vec2(float(gl_VertexID & 1), float(gl_VertexID >> 1));
  vec2 p = mix(rect.xy, rect.zw, c);
  v_uv = c;
  v_color = vec4(color.rgb * color.a, color.a);
  v_tex = tex;
  gl_Position = vec4(p.x / size.x * 2.0 - 1.0, 1.0 - p.y / size.y * 2.0, 0.0, 1.0);
}
)";
constexpr const char* kPeerFs = R"(#version 320 es
precision highp float;
uniform highp sampler2DArray atlas;
in vec2 v_uv;
in vec4 v_color;
flat in vec2 v_tex;
out vec4 out_color;
void main() {
  float a = v_tex.y > 0.5 ? texture(atlas, vec3(v_uv, v_tex.x)).r : 1.0;
  out_color = v_color * a;
}
)";

struct PeerInstance {
  float rect[4];
  uint8_t color[4];
  float tex[2];  // atlas layer, 1 when sampled
};

inline GLuint peer_compile(GLenum kind, const char* src) {
  const GLuint s = glCreateShader(kind);
  glShaderSource(s, 1, &src, nullptr);
  glCompileShader(s);
  GLint ok = 0;
  glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
  if (!ok) {
    char log[1024];
    glGetShaderInfoLog(s, sizeof log, nullptr, log);
    std::fprintf(stderr, "peer shader: %s\n", log);
    std::exit(1);
  }
  return s;
}

// The floor in a context of its own, made current for each of its frames. The atlas is
// `layers` R8 layers of 64 × 64.
class BarePeer {
 public:
  BarePeer(uint32_t width, uint32_t height, const std::vector<uint8_t>& atlas_texels, int layers);
  ~BarePeer();
  BarePeer(const BarePeer&) = delete;
  BarePeer& operator=(const BarePeer&) = delete;
  // Upload, clear, one instanced draw, resolve, copy, glFinish: milliseconds.
  double frame(const std::vector<PeerInstance>& inst);

 private:
  uint32_t w_, h_;
  EGLDisplay dpy = EGL_NO_DISPLAY;
  EGLContext ctx = EGL_NO_CONTEXT;
  GLuint prog = 0, atlas = 0, vao = 0, vbo = 0;
  GLuint tex[3] = {}, fbo[2] = {};
  GLsizeiptr capacity = 0;
};

inline BarePeer::BarePeer(uint32_t width, uint32_t height, const std::vector<uint8_t>& atlas_texels,
                          int layers)
    : w_(width), h_(height) {
  auto get_display = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
      eglGetProcAddress("eglGetPlatformDisplayEXT"));
  dpy = get_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  if (dpy == EGL_NO_DISPLAY || !eglInitialize(dpy, nullptr, nullptr)) {
    std::fprintf(stderr, "peer: no surfaceless display\n");
    std::exit(1);
  }
  eglBindAPI(EGL_OPENGL_ES_API);
  const EGLint attribs[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 2, EGL_NONE};
  ctx = eglCreateContext(dpy, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attribs);
  if (ctx == EGL_NO_CONTEXT || !eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, ctx)) {
    std::fprintf(stderr, "peer: no GLES 3.2 context\n");
    std::exit(1);
  }

  prog = glCreateProgram();
  glAttachShader(prog, peer_compile(GL_VERTEX_SHADER, kPeerVs));
  glAttachShader(prog, peer_compile(GL_FRAGMENT_SHADER, kPeerFs));
  glLinkProgram(prog);
  glUseProgram(prog);
  glUniform2f(glGetUniformLocation(prog, "size"), float(w_), float(h_));
  glUniform1i(glGetUniformLocation(prog, "atlas"), 0);

  glGenTextures(1, &atlas);
  glBindTexture(GL_TEXTURE_2D_ARRAY, atlas);
  glTexStorage3D(GL_TEXTURE_2D_ARRAY, 1, GL_R8, 64, 64, layers);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexSubImage3D(GL_TEXTURE_2D_ARRAY, 0, 0, 0, 0, 64, 64, layers, GL_RED, GL_UNSIGNED_BYTE,
                  atlas_texels.data());
  glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);

  glGenTextures(3, tex);
  glGenFramebuffers(2, fbo);
  glBindTexture(GL_TEXTURE_2D_MULTISAMPLE, tex[0]);
  glTexStorage2DMultisample(GL_TEXTURE_2D_MULTISAMPLE, 4, GL_RGBA8, GLsizei(w_), GLsizei(h_),
                            GL_TRUE);
  for (int i : {1, 2}) {
    glBindTexture(GL_TEXTURE_2D, tex[i]);
    glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA8, GLsizei(w_), GLsizei(h_));
  }
  glBindFramebuffer(GL_FRAMEBUFFER, fbo[0]);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D_MULTISAMPLE, tex[0],
                         0);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo[1]);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex[1], 0);

  glGenVertexArrays(1, &vao);
  glBindVertexArray(vao);
  glGenBuffers(1, &vbo);
  glBindBuffer(GL_ARRAY_BUFFER, vbo);
  constexpr GLsizei kStride = sizeof(PeerInstance);
  glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, kStride, nullptr);
  glVertexAttribPointer(1, 4, GL_UNSIGNED_BYTE, GL_TRUE, kStride,
                        reinterpret_cast<void*>(offsetof(PeerInstance, color)));
  glVertexAttribPointer(2, 2, GL_FLOAT, GL_FALSE, kStride,
                        reinterpret_cast<void*>(offsetof(PeerInstance, tex)));
  for (GLuint a : {0u, 1u, 2u}) {
    glEnableVertexAttribArray(a);
    glVertexAttribDivisor(a, 1);
  }
  glEnable(GL_BLEND);
  glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D_ARRAY, atlas);

  eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
}

inline double BarePeer::frame(const std::vector<PeerInstance>& inst) {
  using Ms = std::chrono::duration<double, std::milli>;
  eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, ctx);
  const auto t0 = std::chrono::steady_clock::now();
  const auto bytes = GLsizeiptr(inst.size() * sizeof(PeerInstance));
  // Grown, never shrunk: a steady scene uploads into the same store each frame.
  if (bytes > capacity) {
    capacity = bytes;
    glBufferData(GL_ARRAY_BUFFER, capacity, nullptr, GL_DYNAMIC_DRAW);
  }
  glBufferSubData(GL_ARRAY_BUFFER, 0, bytes, inst.data());
  glBindFramebuffer(GL_FRAMEBUFFER, fbo[0]);
  glViewport(0, 0, GLsizei(w_), GLsizei(h_));
  glClearColor(0.9f, 0.9f, 0.9f, 220.0f / 255);
  glClear(GL_COLOR_BUFFER_BIT);
  glDrawArraysInstanced(GL_TRIANGLE_STRIP, 0, 4, GLsizei(inst.size()));
  glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo[0]);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, fbo[1]);
  glBlitFramebuffer(0, 0, GLint(w_), GLint(h_), 0, 0, GLint(w_), GLint(h_), GL_COLOR_BUFFER_BIT,
                    GL_NEAREST);
  glCopyImageSubData(tex[1], GL_TEXTURE_2D, 0, 0, 0, 0, tex[2], GL_TEXTURE_2D, 0, 0, 0, 0,
                     GLsizei(w_), GLsizei(h_), 1);
  glFinish();
  const double ms = Ms(std::chrono::steady_clock::now() - t0).count();
  if (glGetError() != GL_NO_ERROR) std::fprintf(stderr, "peer: GL error\n");
  eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  return ms;
}

inline BarePeer::~BarePeer() {
  eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, ctx);
  glDeleteBuffers(1, &vbo);
  glDeleteVertexArrays(1, &vao);
  glDeleteFramebuffers(2, fbo);
  glDeleteTextures(3, tex);
  glDeleteTextures(1, &atlas);
  glDeleteProgram(prog);
  eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  eglDestroyContext(dpy, ctx);
}

}  // namespace bare_peer
