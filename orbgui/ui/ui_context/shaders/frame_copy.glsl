#version 320 es
// The frame copy shader: the render texture drawn onto the surface by the full-view quad,
// as it is or converted from gamma-encoded to linear colours for an sRGB surface.
precision highp float;
precision highp int;

uniform float orb_clip_y_sign;

vec3 linear_from_gamma_rgb(vec3 c) {
  vec3 lo = c / 12.92;
  vec3 hi = pow((c + 0.055) / 1.055, vec3(2.4));
  return mix(hi, lo, vec3(lessThan(c, vec3(0.04045))));
}

#ifdef ENTRY_vs_main_frame_cp
layout(location = 0) in vec2 tex_coord;
layout(location = 1) in vec2 position;  // already in clip space
layout(location = 0) out vec2 v_tex_coord;
void main() {
  v_tex_coord = tex_coord;
  gl_Position = vec4(position.x, position.y * orb_clip_y_sign, 0.0, 1.0);
}
#endif

#if defined(ENTRY_fs_main_frame_cp) || defined(ENTRY_fs_main_frame_cp_srgb)
layout(binding = 0) uniform sampler2D tex_frame_cp;
layout(location = 0) in vec2 v_tex_coord;
layout(location = 0) out vec4 out_color;
void main() {
  vec4 s = texture(tex_frame_cp, v_tex_coord);
#ifdef ENTRY_fs_main_frame_cp_srgb
  out_color = vec4(linear_from_gamma_rgb(s.rgb), s.a);
#else
  out_color = s;
#endif
}
#endif
