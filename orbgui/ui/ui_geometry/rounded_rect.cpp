/*
 * Builds rounded rectangles at the origin as vertex lists. The base is a ring of points running
 * clockwise on screen from the left end of the top left corner. The fill reorders that ring into a
 * triangle strip, and the stroke pairs it with an inner ring to make separate triangles. Radii are
 * clamped before any ring is built, and a size that is not finite and positive gives an empty
 * list.
 */
#include "orbgui/ui/ui_geometry/rounded_rect.h"

#include <algorithm>
#include <cmath>

namespace orbgui {
namespace {

constexpr float kPi = 3.14159265f;
constexpr int kMaxArcPoints = 64;

float sane(float v, float hi) {
  if (!(v > 0)) return 0;  // NaN and negatives
  return std::min(v, hi);
}

int arc_points(float r, float scale) {
  if (r <= 0) return 1;
  // Aims at one segment per two pixels of arc. Radius 8 at scale 1 has an arc of about 12.6, so 7
  // segments and 8 points.
  const float len = r * scale * kPi / 2;
  return std::clamp(static_cast<int>(std::ceil(len / 2)) + 1, 2, kMaxArcPoints);
}

// Corners with centre (cx, cy), from angle a0 over a quarter turn (y downwards).
void arc(std::vector<Offset>& out, float cx, float cy, float r, float a0, int n) {
  // A sharp corner has radius 0, so its centre is the corner itself.
  if (n <= 1) {
    out.push_back({cx, cy});
    return;
  }
  for (int i = 0; i < n; ++i) {
    // Dividing by n - 1 includes both ends of the quarter turn: three points fall at 0, 45 and 90
    // degrees.
    const float a = a0 + (kPi / 2) * static_cast<float>(i) / static_cast<float>(n - 1);
    out.push_back({cx + r * std::cos(a), cy + r * std::sin(a)});
  }
}

std::vector<Offset> outline(float x0, float y0, float x1, float y1, BorderRadius r, float scale,
                            int n) {
  std::vector<Offset> out;
  // n: points per corner, fixed so inner and outer outlines pair up.
  auto count = [&](float rad) { return rad > 0 ? n : 1; };
  arc(out, x0 + r.tl, y0 + r.tl, r.tl, kPi, count(r.tl));
  arc(out, x1 - r.tr, y0 + r.tr, r.tr, 1.5f * kPi, count(r.tr));
  arc(out, x1 - r.br, y1 - r.br, r.br, 0, count(r.br));
  arc(out, x0 + r.bl, y1 - r.bl, r.bl, 0.5f * kPi, count(r.bl));
  (void)scale;
  return out;
}

BorderRadius clamp_radius(Size s, const BorderRadius& r) {
  // Half the shorter side keeps two corners on one side from overlapping.
  const float h = std::min(s.width, s.height) / 2;
  return {sane(r.tl, h), sane(r.tr, h), sane(r.bl, h), sane(r.br, h)};
}

bool usable(Size s) {
  return std::isfinite(s.width) && std::isfinite(s.height) && s.width > 0 && s.height > 0;
}

int corner_points(const BorderRadius& r, float scale) {
  // The largest radius sets the point count for every rounded corner.
  const float m = std::max({r.tl, r.tr, r.bl, r.br});
  return arc_points(m, std::isfinite(scale) && scale > 0 ? scale : 1);
}

}  // namespace

std::vector<Offset> rounded_rect_outline(Size size, const BorderRadius& radius, float scale) {
  if (!usable(size)) return {};
  const BorderRadius r = clamp_radius(size, radius);
  return outline(0, 0, size.width, size.height, r, scale, corner_points(r, scale));
}

std::vector<Offset> rounded_rect_fill(Size size, const BorderRadius& radius, float scale) {
  const std::vector<Offset> ring = rounded_rect_outline(size, radius, scale);
  std::vector<Offset> out;
  if (ring.size() < 3) return out;
  out.reserve(ring.size());
  // A convex polygon as a strip: alternate between the two ends of the outline.
  size_t lo = 0;
  size_t hi = ring.size() - 1;
  out.push_back(ring[lo++]);
  bool take_hi = true;
  // Four points 0, 1, 2, 3 come out as 0, 3, 1, 2. The test includes equality so that the last
  // remaining point is emitted, once.
  while (lo <= hi) {
    out.push_back(take_hi ? ring[hi--] : ring[lo++]);
    take_hi = !take_hi;
  }
  return out;
}

std::vector<Offset> rounded_rect_stroke(Size size, const BorderRadius& radius, float width,
                                        float scale) {
  if (!usable(size) || !(width > 0)) return {};
  const BorderRadius r = clamp_radius(size, radius);
  // At this cap the inner outline has closed up to a line or a point; a wider stroke would turn it
  // inside out.
  const float w = std::min(width, std::min(size.width, size.height) / 2);
  const int n = corner_points(r, scale);
  std::vector<Offset> outer = outline(0, 0, size.width, size.height, r, scale, n);
  // Every corner with n points on both outlines, so they pair up: a sharp inner corner
  // repeats its point.
  auto inner_r = [&](float v) { return std::max(v - w, 0.0f); };
  // Subtracting the width keeps the arcs concentric: radius 8 and width 2 give an inner radius of
  // 6, also centred 8 from the edges.
  const BorderRadius ir{inner_r(r.tl), inner_r(r.tr), inner_r(r.bl), inner_r(r.br)};
  std::vector<Offset> inner;
  const float x0 = w, y0 = w, x1 = size.width - w, y1 = size.height - w;
  auto corner = [&](float cx, float cy, float rad, float outer_rad, float a0) {
    const int want = outer_rad > 0 ? n : 1;
    if (rad > 0) {
      arc(inner, cx, cy, rad, a0, want);
    } else {
      for (int i = 0; i < want; ++i) inner.push_back({cx, cy});
    }
  };
  corner(x0 + ir.tl, y0 + ir.tl, ir.tl, r.tl, kPi);
  corner(x1 - ir.tr, y0 + ir.tr, ir.tr, r.tr, 1.5f * kPi);
  corner(x1 - ir.br, y1 - ir.br, ir.br, r.br, 0);
  corner(x0 + ir.bl, y1 - ir.bl, ir.bl, r.bl, 0.5f * kPi);
  std::vector<Offset> out;
  const size_t m = outer.size();
  out.reserve(m * 6);
  // Both rings must have equal length here, as one index reads both. Each step fills the quad to
  // the next pair with two triangles, and the wrap closes the ring.
  for (size_t i = 0; i < m; ++i) {
    const size_t j = (i + 1) % m;
    out.insert(out.end(), {outer[i], inner[i], outer[j], outer[j], inner[i], inner[j]});
  }
  return out;
}

}  // namespace orbgui
