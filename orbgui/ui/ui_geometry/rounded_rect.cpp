#include "orbgui/ui/ui_geometry/rounded_rect.h"

#include <algorithm>
#include <cmath>

#include "orbgui/ui/ui_geometry/path_stroke.h"
#include "orblib/macros/logger.h"

namespace orbgui {

namespace {

constexpr std::string_view kLogTarget = "orbgui::ui::ui_geometry::rounded_rect";
constexpr float kSqrt2 = 1.4142135f;

// ceil(v) as u32: negative or NaN 0, above 4294967040 saturated.
uint32_t sat_ceil_u32(float v) {
  float c = std::ceil(v);
  if (!(c > 0)) return 0;
  if (c > 4294967040.0f) return 4294967295u;
  return static_cast<uint32_t>(c);
}

bool finite_size(Size s) {
  return std::isfinite(s.width) && std::isfinite(s.height);
}

bool good_length(float v) {
  return std::isfinite(v) && v >= 0;
}

}  // namespace

float clamp_corner_radius(const Rect& rect, float radius) {
  float term = std::min(rect.width(), rect.height()) * 0.5f;
  if (std::isnan(term)) return radius;
  if (std::isnan(radius)) return term;
  return std::min(radius, term);
}

uint32_t corner_segment_count(const Rect& rect, float radius, float step) {
  float r = clamp_corner_radius(rect, radius);
  return 4u * sat_ceil_u32(r / step / kSqrt2);
}

void rounded_rect_fill_vertices(const Rect& rect, float scale, std::vector<Offset>& out,
                                float radius) {
  const float l = rect.left, t = rect.top, R = rect.right, b = rect.bottom;
  const float step = (1.0f / scale) * 0.5f;
  const float r = clamp_corner_radius(rect, radius);
  if (r == 0) {
    out.insert(out.end(), {{l, t}, {l, b}, {R, t}, {R, b}});
    return;
  }
  if (!std::isfinite(r) || r < 0 || !std::isfinite(l + t + R + b) || !(step > 0)) return;
  const uint32_t n = sat_ceil_u32(r / step / kSqrt2);
  if (n == 0) return;
  if (static_cast<uint64_t>(n) * 8 > kMaxFillVertices) {
    ORB_WARN("rounded rect fill needs {} vertices, more than {}: left empty",
             static_cast<uint64_t>(n) * 8, kMaxFillVertices);
    return;
  }
  std::vector<float> xs(n), ys(n);
  xs[0] = 0;
  ys[0] = r;
  for (uint32_t k = 1; k < n; ++k) {
    xs[k] = xs[k - 1] + step;
    ys[k] = std::sqrt(std::max(r * r - xs[k] * xs[k], 0.0f));
  }
  out.reserve(out.size() + size_t{n} * 8);
  auto pair = [&out](float x, float top, float bottom) {
    out.push_back({x, top});
    out.push_back({x, bottom});
  };
  for (uint32_t k = 0; k < n; ++k) pair((l + r) - ys[k], (t + r) - xs[k], (b - r) + xs[k]);
  for (uint32_t k = n; k-- > 0;) pair((l + r) - xs[k], (t + r) - ys[k], (b - r) + ys[k]);
  for (uint32_t k = 0; k < n; ++k) pair((R - r) + xs[k], (t + r) - ys[k], (b - r) + ys[k]);
  for (uint32_t k = n; k-- > 0;) pair((R - r) + ys[k], (t + r) - xs[k], (b - r) + xs[k]);
}

void rounded_rect_fill_at_origin(const Rect& rect, std::vector<Offset>& out, float scale,
                                 float radius) {
  out.clear();
  float w = rect.width(), h = rect.height();
  Rect at{std::min(w, 0.0f), std::min(h, 0.0f), std::max(w, 0.0f), std::max(h, 0.0f)};
  rounded_rect_fill_vertices(at, scale, out, radius);
}

float outline_path_radius(Size size, float radius, float stroke_width) {
  float half = stroke_width * 0.5f;
  float left = std::min(size.width, 0.0f) + half, right = std::max(size.width, 0.0f) - half;
  float top = std::min(size.height, 0.0f) + half, bottom = std::max(size.height, 0.0f) - half;
  float w = right - left, h = bottom - top;
  float pr = std::min(std::fabs(radius - half), std::min(w, h));
  if (2 * pr > w) pr -= (2 * pr - w) * 0.5f;
  if (2 * pr > h) pr -= (2 * pr - h) * 0.5f;
  return pr;
}

void tessellate_rounded_rect_stroke(const Rect& rect, BoxVertexsCache& cache, float radius,
                                    float stroke_width, float scale) {
  cache.vertexs.clear();
  const float w0 = rect.width(), h0 = rect.height();
  const float half = stroke_width * 0.5f;
  const float left = std::min(w0, 0.0f) + half, right = std::max(w0, 0.0f) - half;
  const float top = std::min(h0, 0.0f) + half, bottom = std::max(h0, 0.0f) - half;
  const float pr = outline_path_radius({w0, h0}, radius, stroke_width);
  ClosedPath path;
  if (pr > 0) {
    const float k = pr * 0.55191505f;
    path.move_to({left, top + pr});
    path.cubic_to({left, top + pr - k}, {left + pr - k, top}, {left + pr, top});
    path.line_to({right - pr, top});
    path.cubic_to({right - pr + k, top}, {right, top + pr - k}, {right, top + pr});
    path.line_to({right, bottom - pr});
    path.cubic_to({right, bottom - pr + k}, {right - pr + k, bottom}, {right - pr, bottom});
    path.line_to({left + pr, bottom});
    path.cubic_to({left + pr - k, bottom}, {left, bottom - pr + k}, {left, bottom - pr});
  } else {
    path.move_to({left, top});
    path.line_to({right, top});
    path.line_to({right, bottom});
    path.line_to({left, bottom});
  }
  IndexedMesh mesh;
  mesh.vertices.reserve(512);
  mesh.indices.reserve(1024);
  StrokeOptions opts{stroke_width, (1.0f / scale) * 0.25f, 4.0f};
  if (auto err = stroke_closed_path(path, opts, mesh)) {
    if (*err == StrokeError::TooManyVertices) {
      ORB_WARN("rounded rect outline needs more than {} vertices: left empty", kMaxOutlineVertices);
    }
    return;
  }
  cache.vertexs.reserve(mesh.indices.size());
  for (uint16_t i : mesh.indices) cache.vertexs.push_back(mesh.vertices[i]);
}

bool tessellate_rounded_rect(BoxVertexsCache& cache, const Rect& rect, bool stroke, float scale,
                             float radius, float stroke_width) {
  const float precision = (1.0f / scale) * (stroke ? 0.25f : 0.5f);
  const Size size = rect.size();
  const bool bad = !finite_size(size) || !good_length(radius) || !(precision > 0) ||
                   !std::isfinite(precision) || (stroke && !good_length(stroke_width));
  const ShapeVertexKey& k = cache.key;
  if (bad) {
    if (k.invalid && k.stroke_width.has_value() == stroke) return false;
    cache.vertexs.clear();
    cache.key = ShapeVertexKey{{0, 0}, 0, stroke ? std::optional<float>(0) : std::nullopt, 0, true};
    return true;
  }
  if (!k.invalid && k.size.width == size.width && k.size.height == size.height &&
      k.radius == radius && k.stroke_width.has_value() == stroke &&
      (!stroke || *k.stroke_width == stroke_width) && k.precision == precision) {
    return false;
  }
  if (stroke) {
    tessellate_rounded_rect_stroke(rect, cache, radius, stroke_width, scale);
  } else {
    rounded_rect_fill_at_origin(rect, cache.vertexs, scale, radius);
  }
  cache.key = ShapeVertexKey{
      size, radius, stroke ? std::optional<float>(stroke_width) : std::nullopt, precision, false};
  return true;
}

void emit_shape_vertices(std::vector<UiVertex>& out, const std::vector<Offset>& vertices,
                         uint32_t color, Offset origin) {
  out.reserve(out.size() + vertices.size());
  for (Offset v : vertices) out.push_back({color, v.x + origin.x, v.y + origin.y});
}

void emit_shape_vertices_offset(std::vector<UiVertex>& out, const std::vector<Offset>& vertices,
                                uint32_t color, Offset origin, Offset extra) {
  emit_shape_vertices(out, vertices, color, {origin.x + extra.x, origin.y + extra.y});
}

void push_mask_vertex(std::vector<UiVertex>& out, float x, float y) {
  out.push_back({0xFFFFFFFFu, x, y});
}

}  // namespace orbgui
