// Rounded rectangles as triangles: a fill as one triangle strip (n square roots serve all
// four corners), an outline as a triangle list from our path stroker. Vertices are relative
// to the box's own top-left corner and cached per box, keyed by size, radius, kind and
// precision, so moving or scrolling a box costs no tessellation.
//
//   BoxVertexsCache cache;
//   tessellate_rounded_rect(cache, rect, /*stroke=*/false, scale, 3.0f, 0);
//   emit_shape_vertices(out, cache.vertexs, color, rect.pos());
//
// Bad input (NaN or infinite sizes, negative or non-finite radii and widths, a fill or an
// outline past the vertex bounds) leaves an empty list under a key that stays equal, so the
// box does not rebuild every frame; the bounds also keep a huge rect from reserving memory.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "orbgui/ui/ui_context/ui_vertex.h"
#include "orbgui/ui/ui_geometry/common.h"

namespace orbgui {

struct ShapeVertexKey {
  Size size;
  float radius = 0;
  std::optional<float> stroke_width;  // present for an outline
  float precision = 0;
  bool invalid = false;  // built from bad input: the list is empty
};

struct BoxVertexsCache {
  std::vector<Offset> vertexs;
  ShapeVertexKey key;
};

// The most vertices of a fill strip and of an outline mesh.
inline constexpr size_t kMaxFillVertices = 1u << 20;
inline constexpr size_t kMaxOutlineVertices = 65535;

// min(radius, min(w, h) × 0.5); the other term when one is NaN.
float clamp_corner_radius(const Rect& rect, float radius);
// 4 × ceil(r / step / √2), saturating, wrapping on the multiply.
uint32_t corner_segment_count(const Rect& rect, float radius, float step);

// Makes the cache hold the rect's fill or outline; true when it was rebuilt.
bool tessellate_rounded_rect(BoxVertexsCache& cache, const Rect& rect, bool stroke, float scale,
                             float radius, float stroke_width);
// Clears `out` and writes the fill strip of the rect's size at the origin.
void rounded_rect_fill_at_origin(const Rect& rect, std::vector<Offset>& out, float scale,
                                 float radius);
// Appends the fill strip of the rect at its own position (8n vertices, or 4 for radius 0).
void rounded_rect_fill_vertices(const Rect& rect, float scale, std::vector<Offset>& out,
                                float radius);
// Rebuilds the outline triangles of the rect's size at the origin into the cache.
void tessellate_rounded_rect_stroke(const Rect& rect, BoxVertexsCache& cache, float radius,
                                    float stroke_width, float scale);
// The path corner radius of an outline (the stroke lies inside the box).
float outline_path_radius(Size size, float radius, float stroke_width);

// The cached vertices placed at `origin` (plus `extra`) in one colour.
void emit_shape_vertices(std::vector<UiVertex>& out, const std::vector<Offset>& vertices,
                         uint32_t color, Offset origin);
void emit_shape_vertices_offset(std::vector<UiVertex>& out, const std::vector<Offset>& vertices,
                                uint32_t color, Offset origin, Offset extra);
// An opaque white vertex of a shadow mask.
void push_mask_vertex(std::vector<UiVertex>& out, float x, float y);

}  // namespace orbgui
