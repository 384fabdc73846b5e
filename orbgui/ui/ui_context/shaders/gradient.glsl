#version 320 es
// The gradient shader: linear, radial and conic gradients over a list of colour stops. The
// gradient's uniforms are one 256-byte slot of a storage buffer, chosen per draw by the
// binding's dynamic offset; each vertex names its first stop.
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

#ifdef ENTRY_vs_gradient
layout(location = 0) in vec2 position;
layout(location = 1) in uint stop_offset;
layout(location = 0) out vec2 v_position;
layout(location = 1) flat out uint v_stop_offset;
void main() {
  v_position = position;
  v_stop_offset = stop_offset;
  vec2 clip = pos_from_ui(position);
  gl_Position = vec4(clip.x, clip.y * orb_clip_y_sign, 0.0, 1.0);
}
#endif

#ifdef ENTRY_fs_gradient
const float PI = 3.141592653589793;
const float TAU = 6.283185307179586;

struct GradientLinearParams {
  vec2 start;
  vec2 end;
};
struct GradientRadialParams {
  vec2 center;
  float radius;
  float _padding;
};
struct GradientConicParams {
  vec2 center;
  float angle;  // degrees
  float _padding;
};
struct GradientStop {
  float pos;
  float r;
  float g;
  float b;
  float a;
};

layout(std430, binding = 0) readonly buffer Uniforms {
  uint gradient_type;  // 0 linear, 1 radial, otherwise conic
  uint stop_count;
  uvec2 _padding;
  GradientLinearParams linear;
  GradientRadialParams radial;
  GradientConicParams conic;
} uniforms;
layout(std430, binding = 1) readonly buffer Stops {
  GradientStop stops[];
};

layout(location = 0) in vec2 v_position;
layout(location = 1) flat in uint v_stop_offset;
layout(location = 0) out vec4 out_color;

float calc_linear_t(vec2 q) {
  vec2 d = uniforms.linear.end - uniforms.linear.start;
  float dd = dot(d, d);
  if (dd < 0.000001) return 0.0;
  return clamp(dot(q - uniforms.linear.start, d) / dd, 0.0, 1.0);
}

float calc_radial_t(vec2 q) {
  if (uniforms.radial.radius < 0.000001) return 0.0;
  return clamp(length(q - uniforms.radial.center) / uniforms.radial.radius, 0.0, 1.0);
}

float calc_conic_t(vec2 q) {
  vec2 c = uniforms.conic.center;
  float a = atan(q.y - c.y, q.x - c.x) - radians(uniforms.conic.angle);
  // The remainder keeps the sign of the dividend (not GLSL's mod, which floors).
  float x = a + PI;
  float n = (x - TAU * trunc(x / TAU)) - PI;
  return (n / TAU + 1.0) / 2.0;
}

vec4 stop_color(uint i) {
  return vec4(stops[i].r, stops[i].g, stops[i].b, stops[i].a);
}

vec4 sample_gradient(float t, uint o) {
  uint count = uniforms.stop_count;
  if (count < 2u) return stop_color(o);
  t = clamp(t, 0.0, 1.0);
  uint last = o + count - 1u;
  if (t <= stops[o].pos) return stop_color(o);
  if (t >= stops[last].pos) return stop_color(last);
  for (uint i = o; i < last; ++i) {
    float a = stops[i].pos;
    float b = stops[i + 1u].pos;
    if (a <= t && t <= b) return mix(stop_color(i), stop_color(i + 1u), (t - a) / (b - a));
  }
  return stop_color(last);
}

void main() {
  float t;
  if (uniforms.gradient_type == 0u) {
    t = calc_linear_t(v_position);
  } else if (uniforms.gradient_type == 1u) {
    t = calc_radial_t(v_position);
  } else {
    t = calc_conic_t(v_position);
  }
  out_color = sample_gradient(t, v_stop_offset);
}
#endif
