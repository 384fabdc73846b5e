#version 320 es
// The UI shader: solid colours, bitmaps, alpha masks, glyph arrays and opacity layers.
// Positions arrive in logical units (origin top-left, y down); colours as packed RGBA8
// words (red in the low byte). One entry point per ENTRY_<name> section.
precision highp float;
precision highp int;

layout(std140, binding = 0) uniform UiMeta {
  vec2 r;      // (2 scale / width_px, 2 scale / height_px)
  vec2 r_tex;  // (scale / width_px, scale / height_px)
} ui_meta;

// -1 into textures (row 0 is the top), 1 onto a window; set by the GPU layer per pass.
uniform float orb_clip_y_sign;

vec4 unpack_color(uint c) {
  return vec4(float(c & 0xFFu), float((c >> 8) & 0xFFu), float((c >> 16) & 0xFFu),
              float((c >> 24) & 0xFFu)) / 255.0;
}

vec2 pos_from_ui(vec2 p) {
  return vec2(p.x * ui_meta.r.x - 1.0, 1.0 - p.y * ui_meta.r.y);
}

vec4 clip_position(vec2 clip) {
  return vec4(clip.x, clip.y * orb_clip_y_sign, 0.0, 1.0);
}

#ifdef ENTRY_vs_main
layout(location = 0) in uint color;
layout(location = 1) in vec2 position;
layout(location = 0) out vec4 v_color;
void main() {
  v_color = unpack_color(color);
  gl_Position = clip_position(pos_from_ui(position));
}
#endif

#ifdef ENTRY_fs_main
layout(location = 0) in vec4 v_color;
layout(location = 0) out vec4 out_color;
void main() {
  out_color = v_color;
}
#endif

#ifdef ENTRY_vs_main_bitmap
layout(location = 0) in uint background;
layout(location = 1) in vec2 tex_coord;
layout(location = 2) in vec2 position;
layout(location = 0) out vec2 v_tex_coord;
layout(location = 1) out vec4 v_background;
void main() {
  v_tex_coord = tex_coord;
  v_background = unpack_color(background);
  gl_Position = clip_position(pos_from_ui(position));
}
#endif

#ifdef ENTRY_fs_main_bitmap
layout(binding = 0) uniform sampler2D tex_bitmap;
layout(location = 0) in vec2 v_tex_coord;
layout(location = 0) out vec4 out_color;
void main() {
  out_color = texture(tex_bitmap, v_tex_coord);
}
#endif

#ifdef ENTRY_fs_main_alpha_bitmap
layout(binding = 0) uniform sampler2D tex_bitmap;
layout(location = 0) in vec2 v_tex_coord;
layout(location = 1) in vec4 v_background;
layout(location = 0) out vec4 out_color;
void main() {
  float mask = texture(tex_bitmap, v_tex_coord).r;
  out_color = vec4(v_background.rgb, mask * v_background.a);
}
#endif

#ifdef ENTRY_vs_main_glyph
layout(location = 0) in uint background;
layout(location = 1) in vec2 tex_coord;
layout(location = 2) in vec2 position;
layout(location = 3) in uint aux;
layout(location = 0) out vec2 v_tex_coord;
layout(location = 1) out vec4 v_background;
layout(location = 2) flat out uint v_layer;
void main() {
  v_tex_coord = tex_coord;
  v_background = unpack_color(background);
  v_layer = aux;
  gl_Position = clip_position(pos_from_ui(position));
}
#endif

#ifdef ENTRY_fs_alpha_glyph_array
layout(binding = 0) uniform highp sampler2DArray tex_glyph_array;
layout(location = 0) in vec2 v_tex_coord;
layout(location = 1) in vec4 v_background;
layout(location = 2) flat in uint v_layer;
layout(location = 0) out vec4 out_color;
void main() {
  float mask = texture(tex_glyph_array, vec3(v_tex_coord, float(v_layer))).r;
  out_color = vec4(v_background.rgb, mask * v_background.a);
}
#endif

#ifdef ENTRY_fs_rgba_glyph_array
layout(binding = 0) uniform highp sampler2DArray tex_glyph_array;
layout(location = 0) in vec2 v_tex_coord;
layout(location = 2) flat in uint v_layer;
layout(location = 0) out vec4 out_color;
void main() {
  out_color = texture(tex_glyph_array, vec3(v_tex_coord, float(v_layer)));
}
#endif

#ifdef ENTRY_vs_main_opacity
layout(location = 0) in float opacity;
layout(location = 1) in vec2 tex_coord;
layout(location = 2) in vec2 position;
layout(location = 0) out vec2 v_tex_coord;
layout(location = 1) out float v_opacity;
void main() {
  v_tex_coord = tex_coord;
  v_opacity = opacity;
  gl_Position = clip_position(pos_from_ui(position));
}
#endif

#ifdef ENTRY_fs_main_opacity
layout(binding = 0) uniform sampler2D tex_bitmap;
layout(location = 0) in vec2 v_tex_coord;
layout(location = 1) in float v_opacity;
layout(location = 0) out vec4 out_color;
void main() {
  // The layer's texture holds premultiplied colours.
  vec4 s = texture(tex_bitmap, v_tex_coord);
  out_color = vec4(s.rgb * v_opacity, s.a * v_opacity);
}
#endif
