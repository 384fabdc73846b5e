/*
 * Turns a closed path into a triangle mesh in three passes: the path is flattened to distinct
 * points, each point gets a join with its vertices, and each edge between neighbouring joins
 * becomes two triangles. The join records carry vertex indices from the second pass to the third,
 * which needs the joins at both ends of an edge. The output mesh is cleared first and again on a
 * late failure, so an error leaves it empty.
 */
#include "orbgui/ui/ui_geometry/path_stroke.h"

#include <algorithm>
#include <cmath>

namespace orbgui {

namespace {

constexpr size_t kMaxVertices = 65535;
// Cubic flattening never splits a segment into more pieces than this.
constexpr uint32_t kMaxCubicPieces = 65536;

Offset sub(Offset a, Offset b) {
  return {a.x - b.x, a.y - b.y};
}
Offset add(Offset a, Offset b) {
  return {a.x + b.x, a.y + b.y};
}
Offset mul(Offset a, float k) {
  return {a.x * k, a.y * k};
}
float dot(Offset a, Offset b) {
  return a.x * b.x + a.y * b.y;
}
float cross(Offset a, Offset b) {
  return a.x * b.y - a.y * b.x;
}
float len(Offset a) {
  return std::sqrt(dot(a, a));
}
bool finite(Offset a) {
  return std::isfinite(a.x) && std::isfinite(a.y);
}

// Compares with the last point kept, so tiny steps add up until they count. NaN fails the
// comparison and is kept, which lets the stroker detect it later. Dropping repeats also keeps edge
// lengths above zero for the division there.
void push_point(std::vector<Offset>& pts, Offset p) {
  constexpr float kMerge = 1e-6f;
  if (!pts.empty() && std::fabs(pts.back().x - p.x) <= kMerge &&
      std::fabs(pts.back().y - p.y) <= kMerge) {
    return;
  }
  pts.push_back(p);
}

}  // namespace

// Drops all earlier segments, so a path holds one contour.
void ClosedPath::move_to(Offset p) {
  start_ = p;
  segs_.clear();
}

void ClosedPath::line_to(Offset p) {
  segs_.push_back({false, {}, {}, p});
}

void ClosedPath::cubic_to(Offset c1, Offset c2, Offset p) {
  segs_.push_back({true, c1, c2, p});
}

std::vector<Offset> ClosedPath::flatten(float tolerance) const {
  std::vector<Offset> pts;
  push_point(pts, start_);
  Offset cur = start_;
  for (const Seg& s : segs_) {
    if (!s.cubic) {
      push_point(pts, s.p);
    } else {
      // The chord of a piece of parameter length h deviates at most h²/8 · max|B''|, and
      // |B''| ≤ 6 · the larger second difference of the control points.
      Offset d1 = add(sub(cur, mul(s.c1, 2)), s.c2);
      Offset d2 = add(sub(s.c1, mul(s.c2, 2)), s.p);
      float m = std::max(len(d1), len(d2));
      // With h = 1/n the bound becomes n ≥ sqrt(0.75 · m / tolerance). For m = 3 and tolerance
      // 0.25 that is sqrt(9) = 3 pieces.
      float pieces = std::ceil(std::sqrt(0.75f * m / tolerance));
      // A zero or NaN estimate fails the test and takes one piece. The cap comes before the cast
      // because converting an infinite float to an integer is undefined.
      uint32_t n =
          pieces >= 1 ? static_cast<uint32_t>(std::min<float>(pieces, kMaxCubicPieces)) : 1;
      for (uint32_t k = 1; k <= n; ++k) {
        float t = static_cast<float>(k) / static_cast<float>(n), u = 1 - t;
        Offset p = add(add(mul(cur, u * u * u), mul(s.c1, 3 * u * u * t)),
                       add(mul(s.c2, 3 * u * t * t), mul(s.p, t * t * t)));
        push_point(pts, p);
      }
    }
    cur = s.p;
  }
  // The stroker wraps from the last point to the first, so a repeated start would make an edge of
  // length zero.
  while (pts.size() > 1 && std::fabs(pts.back().x - pts.front().x) <= 1e-6f &&
         std::fabs(pts.back().y - pts.front().y) <= 1e-6f) {
    pts.pop_back();
  }
  return pts;
}

std::optional<StrokeError> stroke_closed_path(const ClosedPath& path, const StrokeOptions& opts,
                                              IndexedMesh& out) {
  out.vertices.clear();
  out.indices.clear();
  // A negative width and a tolerance of zero or less report the same error. The tolerance must be
  // positive because flattening divides by it.
  if (!std::isfinite(opts.line_width) || !std::isfinite(opts.tolerance) || opts.tolerance <= 0 ||
      opts.line_width < 0) {
    return StrokeError::NonFinite;
  }
  std::vector<Offset> pts = path.flatten(opts.tolerance);
  for (Offset p : pts) {
    if (!finite(p)) return StrokeError::NonFinite;
  }
  const size_t m = pts.size();
  // Nothing to draw is a success with an empty mesh.
  if (m < 2 || opts.line_width == 0) return std::nullopt;
  // Up to three vertices per point (a bevel's two outer ones and the inner one).
  if (m * 2 > kMaxVertices) return StrokeError::TooManyVertices;
  const float half = opts.line_width * 0.5f;

  // Side a lies along the edge normal and side b opposite. The edge arriving at the point uses the
  // first indices and the leaving edge the last; they differ only on the outer side of a bevel.
  struct Join {
    uint16_t a_first, a_last, b_first, b_last;
  };
  std::vector<Join> joins(m);
  auto add_vertex = [&out](Offset p) {
    out.vertices.push_back(p);
    return static_cast<uint16_t>(out.vertices.size() - 1);
  };
  for (size_t i = 0; i < m; ++i) {
    // Checked before adding, with room for a bevel's three vertices, so the 16-bit index cannot
    // wrap.
    if (out.vertices.size() + 3 > kMaxVertices) {
      out.vertices.clear();
      out.indices.clear();
      return StrokeError::TooManyVertices;
    }
    Offset p = pts[i], prev = pts[(i + m - 1) % m], next = pts[(i + 1) % m];
    Offset d0 = sub(p, prev), d1 = sub(next, p);
    float l0 = len(d0), l1 = len(d1);
    d0 = mul(d0, 1 / l0);
    d1 = mul(d1, 1 / l1);
    Offset n0{-d0.y, d0.x}, n1{-d1.y, d1.x};
    Offset mid = add(n0, n1);
    float ml = len(mid);
    // The cosine of half the turn. For a right angle it is 0.707, so the miter is 1.414
    // half-widths long and within a limit of 4. A full reversal cancels the normals and gives 0,
    // which leads to the bevel.
    float cos_half = ml > 1e-6f ? dot(mul(mid, 1 / ml), n1) : 0;
    Join& j = joins[i];
    if (cos_half > 1e-6f && 1 / cos_half <= opts.miter_limit) {
      Offset miter = mul(mid, half / (ml * cos_half));
      j.a_first = j.a_last = add_vertex(add(p, miter));
      j.b_first = j.b_last = add_vertex(sub(p, miter));
      continue;
    }
    // Bevel on the outer side; the inner side meets at the miter point when it exists.
    bool a_inner = cross(d0, d1) > 0;
    Offset inner_pt = cos_half > 1e-6f ? mul(mid, half / (ml * cos_half)) : mul(n0, half);
    if (a_inner) {
      uint16_t in = add_vertex(add(p, inner_pt));
      uint16_t o0 = add_vertex(sub(p, mul(n0, half)));
      uint16_t o1 = add_vertex(sub(p, mul(n1, half)));
      j = {in, in, o0, o1};
      out.indices.insert(out.indices.end(), {o0, o1, in});
    } else {
      uint16_t in = add_vertex(sub(p, inner_pt));
      uint16_t o0 = add_vertex(add(p, mul(n0, half)));
      uint16_t o1 = add_vertex(add(p, mul(n1, half)));
      j = {o0, o1, in, in};
      out.indices.insert(out.indices.end(), {o0, o1, in});
    }
  }
  // The wrap to join 0 strokes the closing edge.
  for (size_t i = 0; i < m; ++i) {
    const Join& s = joins[i];
    const Join& e = joins[(i + 1) % m];
    out.indices.insert(out.indices.end(), {s.a_last, s.b_last, e.a_first});
    out.indices.insert(out.indices.end(), {s.b_last, e.b_first, e.a_first});
  }
  return std::nullopt;
}

}  // namespace orbgui
