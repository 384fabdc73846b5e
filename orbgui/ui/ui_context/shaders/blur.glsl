#version 320 es
// The blur shader: one separable Gaussian pass along x or y. Each vertex names its blur
// (an index into the BlurMeta list) and carries its position in the x pass's frame and in
// the y pass's frame.
precision highp float;
precision highp int;

layout(std140, binding = 0) uniform UiMeta {
  vec2 r;
  vec2 r_tex;
} ui_meta;

uniform float orb_clip_y_sign;

vec2 pos_from_ui(vec2 p) {
  return vec2(p.x * ui_meta.r.x - 1.0, 1.0 - p.y * ui_meta.r.y);
}

vec2 pos_tex_from_ui(vec2 p) {
  return vec2(p.x * ui_meta.r_tex.x, p.y * ui_meta.r_tex.y);
}

vec4 clip_position(vec2 clip) {
  return vec4(clip.x, clip.y * orb_clip_y_sign, 0.0, 1.0);
}

#if defined(ENTRY_vs_main_blur_x) || defined(ENTRY_vs_main_blur_y)
layout(location = 0) in uint blur_index;
layout(location = 1) in vec2 position_x;
layout(location = 2) in vec2 position_y;
layout(location = 0) flat out uint v_blur_index;
layout(location = 1) out vec2 v_position;
void main() {
  v_blur_index = blur_index;
#ifdef ENTRY_vs_main_blur_x
  v_position = position_x;
#else
  v_position = position_y;
#endif
  gl_Position = clip_position(pos_from_ui(v_position));
}
#endif

#if defined(ENTRY_fs_main_blur_x) || defined(ENTRY_fs_main_blur_y)
struct BlurMeta {
  vec2 tex_step;  // one texel in render-texture coordinates
  uint gauss_start;
  uint bur_r;  // weights, the centre included
  float bright_rectify;
  uint _padding;
};

layout(binding = 0) uniform sampler2D tex_blur;
layout(std430, binding = 0) readonly buffer GaussList {
  float gauss_list[];
};
layout(std430, binding = 1) readonly buffer BlurMetas {
  BlurMeta blur_metas[];
};

layout(location = 0) flat in uint v_blur_index;
layout(location = 1) in vec2 v_position;
layout(location = 0) out vec4 out_color;

void main() {
  BlurMeta meta = blur_metas[v_blur_index];
  vec2 p = pos_tex_from_ui(v_position);
#ifdef ENTRY_fs_main_blur_x
  vec2 step_dir = vec2(meta.tex_step.x, 0.0);
#else
  vec2 step_dir = vec2(0.0, meta.tex_step.y);
#endif
  vec4 color = texture(tex_blur, p) * gauss_list[meta.gauss_start];
  for (uint i = 1u; i < meta.bur_r; ++i) {
    vec2 offset = float(i) * step_dir;
    color += (texture(tex_blur, p - offset) + texture(tex_blur, p + offset)) *
             gauss_list[meta.gauss_start + i];
  }
  out_color = color * meta.bright_rectify;
}
#endif
