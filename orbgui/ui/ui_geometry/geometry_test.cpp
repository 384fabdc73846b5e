/*
 * Checks the geometry records, the rounded-rectangle fills and outlines, and the path stroker
 * against hand-computed values and measured properties. The record tests compare small results
 * exactly. The cache tests depend on call order, because a call's return value reflects what the
 * previous call left in the same cache. The ring test ignores vertex order and judges the mesh by
 * its total area, by each vertex's distance to the two ideal curves and by sampled coverage, using
 * the helper functions defined just before it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "orbgui/ui/ui_geometry/common.h"
#include "orbgui/ui/ui_geometry/path_stroke.h"
#include "orbgui/ui/ui_geometry/rounded_rect.h"

namespace orbgui {
namespace {

TEST(RectTest, ContainsIsHalfOpen) {
  Rect r{0, 0, 10, 10};
  EXPECT_TRUE(r.contains(0, 0));
  EXPECT_FALSE(r.contains(10, 5));
  EXPECT_FALSE(r.contains(5, 10));
}

TEST(RectTest, Overlaps) {
  struct Case {
    Rect a, b;
    bool want;
    const char* why;
  };
  // An empty span is tested as a point under the half-open rule, so zero width at x 5 lies in [0,
  // 10) and zero width at x 10 does not.
  const Case cases[] = {
      {{0, 0, 10, 10}, {10, 0, 20, 10}, false, "touching along an edge"},
      {{0, 0, 10, 10}, {9, 9, 20, 20}, true, "corner overlap"},
      {{5, 0, 5, 10}, {0, 0, 10, 10}, true, "zero width inside [left, right)"},
      {{10, 0, 10, 10}, {0, 0, 10, 10}, false, "zero width on the right edge"},
      {{0, 0, 10, 10}, {3, 3, 3, 3}, true, "other is a point inside"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.a.overlaps(c.b), c.want) << c.why;
}

TEST(RectTest, RoundToPxIsHalfAwayFromZeroAndOrdered) {
  // At scale 2 the edges become 0.6, -0.5, 0.2 and 2.4, which round to 1, -1, 0 and 2 and divide
  // back to 0.5, -0.5, 0 and 1. Left is then greater than right, so the two swap.
  Rect r = Rect{0.3f, -0.25f, 0.1f, 1.2f}.round_to_px(2);
  EXPECT_EQ(r, (Rect{0.0f, -0.5f, 0.5f, 1.0f}));
  EXPECT_EQ(Rect({5, 5, 1, 1}).round_to_px(1), (Rect{1, 1, 5, 5}));
}

TEST(RectTest, Proximity) {
  Rect clip{0, 0, 100, 40};
  // The clip is 100 wide and 40 high, yet on x a gap of 30 must give 1 and a gap of 40 must give
  // 2, so the limit is not the clip's width. A rect that only touches the edge has gap 0 and still
  // counts as near, not overlapping.
  EXPECT_EQ((Rect{130, 0, 140, 10}).proximity(clip), 1);
  EXPECT_EQ((Rect{140, 0, 150, 10}).proximity(clip), 2);
  EXPECT_EQ((Rect{100, 0, 110, 10}).proximity(clip), 1);
  EXPECT_EQ((Rect{50, 10, 60, 20}).proximity(clip), 0);
}

TEST(RectTest, HelpersRepairInvertedAxes) {
  // Insetting by 3 turns the vertical span [0, 4] into [3, 1], which collapses to its midpoint 2,
  // while the horizontal span stays ordered as [3, 7].
  EXPECT_EQ((Rect{0, 0, 10, 4}).inset_by(3), (Rect{3, 2, 7, 2}));
  EXPECT_EQ((Rect{0, 0, 10, 4}).expand(1), (Rect{-1, -1, 11, 5}));
  EXPECT_EQ(Rect::from_xywh(10, 10, -4, 2), (Rect{6, 10, 10, 12}));
  EXPECT_EQ((Rect{0, 0, 10, 10}).centered_in({4, 2}), (Rect{3, 4, 7, 6}));
  // The x spans [0, 10] and [20, 30] do not meet, so the result is the point 10, the end of the
  // clipped rect nearest the clip.
  EXPECT_EQ((Rect{0, 0, 10, 10}).clip_to({20, 0, 30, 5}), (Rect{10, 0, 10, 5}));
  UiLayoutInfo info{{1, 2}, INFINITY, 30};
  EXPECT_EQ(info.resolve_size({5, 6}), (Size{5, 30}));
}

TEST(SizeHintTest, FoldBoxEdits) {
  struct Case {
    float width;
    SizeHint hint;
    float want_width, want_x;
  };
  // An offset takes its amount from the width, stops at 0 and still moves the position in full: 8
  // - 10 gives width 0 and x 10. An unbounded width is neither reduced nor moved by it. A minimum
  // of 70 does not widen a bound of 50.
  const Case cases[] = {
      {15, {9, 10, 0}, 5, 10},
      {8, {9, 10, 0}, 0, 10},
      {INFINITY, {9, 10, 0}, INFINITY, 0},
      {INFINITY, {5, 100, 0}, 100, 0},
      {50, {3, NAN, 0}, 50, 0},
      {50, {SizeHint::Shrink, 7, SizeHint::kShrinkMain}, 50, 0},  // flex layout's: ignored
      {50, {SizeHint::Flex, 3, 0}, 50, 0},
      {50, {4, 70, 0}, 50, 0},
  };
  for (const Case& c : cases) {
    UiLayoutInfo info{{0, 0}, c.width, 10};
    fold_box_edits(info, &c.hint, 1);
    EXPECT_EQ(info.width, c.want_width) << c.hint.kind;
    EXPECT_EQ(info.pos.x, c.want_x) << c.hint.kind;
  }
  // Four calls yield four hints, but not one each: equal bounds collapse to a single fixed hint,
  // an infinite minimum reports nothing even though its maximum is finite, and the height pair
  // gives two.
  std::vector<SizeHint> got;
  width_bound_hints(16, 16, [&](const SizeHint& h) { got.push_back(h); });
  width_bound_hints(10, INFINITY, [&](const SizeHint& h) { got.push_back(h); });
  width_bound_hints(INFINITY, 20, [&](const SizeHint& h) { got.push_back(h); });
  height_bound_hints(1, 2, [&](const SizeHint& h) { got.push_back(h); });
  EXPECT_EQ(got, (std::vector<SizeHint>{{3, 16, 0}, {4, 10, 0}, {7, 1, 0}, {8, 2, 0}}));
}

// ---- Fill --------------------------------------------------------------------------

TEST(RoundedRectFillTest, WorkedExample) {
  std::vector<Offset> v;
  Rect r{100, 200, 110, 210};
  // The vertices come in top and bottom pairs from left to right, so the first pair sits on the
  // left edge where the corner arcs begin, at 200 + 3 and 210 - 3. The count is 8 · ceil(3 / 0.25
  // / √2) = 8 · 9 = 72.
  rounded_rect_fill_vertices(r, 2, v, 3);
  ASSERT_EQ(v.size(), 72u);
  EXPECT_EQ(v[0], (Offset{100, 203}));
  EXPECT_EQ(v[1], (Offset{100, 207}));
  EXPECT_EQ(corner_segment_count(r, 3, 0.25f), 36u);
  // The straight middle quad joins X = l + r and X = R - r.
  EXPECT_EQ(v[35].x, 103);
  EXPECT_EQ(v[36].x, 107);
}

TEST(RoundedRectFillTest, RadiusZeroClampAndNegativeSize) {
  std::vector<Offset> v;
  rounded_rect_fill_vertices({0, 0, 10, 10}, 2, v, 0);
  EXPECT_EQ(v, (std::vector<Offset>{{0, 0}, {0, 10}, {10, 0}, {10, 10}}));
  // The limit is half the shorter side, 8 / 2 = 4.
  EXPECT_EQ(clamp_corner_radius({0, 0, 20, 8}, 10), 4);
  v.clear();
  rounded_rect_fill_vertices({0, 0, 20, 8}, 1, v, 10);
  EXPECT_EQ(v[0], (Offset{0, 4}));
  EXPECT_EQ(v[1], (Offset{0, 4}));  // the corners meet: radius 4 on an 8-high box
  // The vector still holds the previous fill, so the exact comparison below also requires this
  // call to replace the contents instead of appending.
  rounded_rect_fill_at_origin({5, 5, -5, 15}, v, 1, 0);  // width −10
  EXPECT_EQ(v, (std::vector<Offset>{{-10, 0}, {-10, 10}, {0, 0}, {0, 10}}));
}

TEST(RoundedRectCacheTest, KeptAndRebuilt) {
  BoxVertexsCache c;
  // The result is true when the vertices were rebuilt. Each call is judged against the key left by
  // the one before it, so these lines cannot be reordered or removed singly.
  EXPECT_TRUE(tessellate_rounded_rect(c, {0, 0, 10, 10}, false, 2, 3, 0));
  EXPECT_FALSE(tessellate_rounded_rect(c, {0, 0, 10, 10}, false, 2, 3, 0));
  EXPECT_FALSE(tessellate_rounded_rect(c, {50, 60, 60, 70}, false, 2, 3, 0));  // moved only
  EXPECT_TRUE(tessellate_rounded_rect(c, {0, 0, 10, 10}, true, 2, 3, 1));      // to outline
  EXPECT_FALSE(tessellate_rounded_rect(c, {0, 0, 10, 10}, true, 2, 3, 1));
  EXPECT_TRUE(tessellate_rounded_rect(c, {0, 0, 10, 10}, true, 2, 3, 2));  // new width
  EXPECT_TRUE(tessellate_rounded_rect(c, {0, 0, 10, 10}, true, 1, 3, 2));  // new scale
  EXPECT_TRUE(tessellate_rounded_rect(c, {0, 0, 10, 10}, false, 1, 3, 2));
  // 3 / 0.5 / √2 is about 4.24, which rounds up to 5 and gives 40 vertices.
  EXPECT_EQ(c.vertexs.size(), 8u * static_cast<size_t>(std::ceil(3 / 0.5 / 1.4142135)));
}

TEST(RoundedRectCacheTest, BadInputGivesNothingUnderAStableKey) {
  struct Case {
    Rect rect;
    bool stroke;
    float radius, width;
    const char* why;
  };
  const Case cases[] = {
      {{0, 0, NAN, 10}, false, 3, 0, "NaN width"},
      {{0, 0, INFINITY, 10}, false, 3, 0, "infinite width"},
      {{0, 0, 10, 10}, false, -1, 0, "negative radius"},
      {{0, 0, 10, 10}, false, NAN, 0, "NaN radius"},
      {{0, 0, 10, 10}, true, 3, -2, "negative stroke width"},
      {{0, 0, 10, 10}, true, 3, INFINITY, "infinite stroke width"},
      {{0, 0, 1e30f, 1e30f}, false, 1e30f, 0, "a fill past the vertex bound"},
  };
  // The second call must return false although the result is empty; otherwise a widget with bad
  // input would be tessellated again on every call. The capacity check catches an implementation
  // that reserves a huge buffer before refusing.
  for (const Case& c : cases) {
    BoxVertexsCache cache;
    tessellate_rounded_rect(cache, c.rect, c.stroke, 2, c.radius, c.width);
    EXPECT_TRUE(cache.vertexs.empty()) << c.why;
    EXPECT_LE(cache.vertexs.capacity(), kMaxFillVertices) << c.why;
    EXPECT_FALSE(tessellate_rounded_rect(cache, c.rect, c.stroke, 2, c.radius, c.width))
        << c.why << ": rebuilt again";
  }
  BoxVertexsCache big;
  // The vertex count follows the radius and scale, not the box, so this equals the 72 of the 10 by
  // 10 example.
  tessellate_rounded_rect(big, {0, 0, 1e30f, 1e30f}, false, 2, 3, 0);
  EXPECT_EQ(big.vertexs.size(), 72u);  // a huge box with a small radius is fine
}

TEST(RoundedRectOutlineTest, PathRadius) {
  EXPECT_EQ(outline_path_radius({40, 40}, 2, 6), 1);
  EXPECT_EQ(outline_path_radius({10, 4}, 8, 0), 2);  // halved to fit the height
}

TEST(RoundedRectOutlineTest, TooManyVerticesLeavesItEmpty) {
  BoxVertexsCache c;
  tessellate_rounded_rect(c, {0, 0, 1e6f, 1e6f}, true, 1000, 4e5f, 2);
  EXPECT_TRUE(c.vertexs.empty());
}

// ---- Stroker properties -------------------------------------------------------------

float rounded_rect_area(float w, float h, float r) {
  // The four corner squares together cover 4r² and the quarter discs that replace them cover πr²,
  // so the difference is what rounding removes. Radius 0 gives the plain w · h.
  return w * h - (4 - std::numbers::pi_v<float>)*r * r;
}

// Distance from p to the boundary of the rounded rect [l, t, R, b] with corner radius r.
float distance_to_rounded_rect(Offset p, float l, float t, float R, float b, float r) {
  // Clamping finds the nearest point of the core, the box inset by r, and the boundary lies r away
  // from it. The radius must be at most half of each side, because std::clamp needs ordered
  // bounds. The result is unsigned, so it does not tell inside from outside.
  float cx = std::clamp(p.x, l + r, R - r), cy = std::clamp(p.y, t + r, b - r);
  float dx = p.x - cx, dy = p.y - cy;
  float d = std::sqrt(dx * dx + dy * dy);
  if (dx == 0 && dy == 0) {
    // Inside the core: the nearest straight edge.
    return std::min({p.x - l, R - p.x, p.y - t, b - p.y});
  }
  return std::fabs(d - r);
}

bool in_triangle(Offset p, Offset a, Offset b, Offset c) {
  auto s = [](Offset p1, Offset p2, Offset p3) {
    return (p1.x - p3.x) * (p2.y - p3.y) - (p2.x - p3.x) * (p1.y - p3.y);
  };
  float d1 = s(p, a, b), d2 = s(p, b, c), d3 = s(p, c, a);
  // Mixed signs mean p is outside. Zeros count as neither sign, so points on an edge are inside,
  // and the triangle's winding does not matter.
  bool neg = d1 < 0 || d2 < 0 || d3<0, pos = d1> 0 || d2 > 0 || d3 > 0;
  return !(neg && pos);
}

TEST(StrokerTest, RingAreaVerticesAndCoverage) {
  struct Case {
    float w, h, radius, width, scale;
  };
  // Besides ordinary boxes the table holds sharp corners (radius 0), a full circle (24 by 24 with
  // radius 12) and a radius smaller than the stroke width.
  const Case cases[] = {
      {40, 30, 8, 2, 1},  {40, 30, 8, 2, 2},   {100, 20, 6, 1, 3}, {60, 60, 0, 4, 1},
      {24, 24, 12, 2, 2}, {200, 80, 20, 6, 1}, {30, 30, 1, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.w << "x" << c.h << " r" << c.radius << " w" << c.width << " s" << c.scale);
    BoxVertexsCache cache;
    tessellate_rounded_rect(cache, {0, 0, c.w, c.h}, true, c.scale, c.radius, c.width);
    const auto& v = cache.vertexs;
    ASSERT_FALSE(v.empty());
    ASSERT_EQ(v.size() % 3, 0u);
    const float half = c.width / 2, tol = 0.25f / c.scale;
    const float pr = outline_path_radius({c.w, c.h}, c.radius, c.width);
    ASSERT_GE(pr, half * (pr > 0));  // the table keeps the inner curve real
    const float pl = half, pt = half, pR = c.w - half, pb = c.h - half;
    // The path runs along the middle of the stroke, so the outer and inner curves have its radius
    // plus and minus half the width. A sharp path stays sharp on both sides, hence 0 for both.
    const float ro = pr > 0 ? pr + half : 0, ri = pr > 0 ? pr - half : 0;
    float want = rounded_rect_area(c.w, c.h, ro) -
                 rounded_rect_area(pR - pl - c.width, pb - pt - c.width, ri);
    // Unsigned areas make the winding irrelevant and count overlaps twice, so both gaps and
    // overlaps move the sum away from the ideal. For the 60 by 60 box with width 4 the ideal is
    // 3600 - 52² = 896.
    float got = 0;
    for (size_t i = 0; i < v.size(); i += 3) {
      got += std::fabs((v[i + 1].x - v[i].x) * (v[i + 2].y - v[i].y) -
                       (v[i + 2].x - v[i].x) * (v[i + 1].y - v[i].y)) *
             0.5f;
    }
    EXPECT_NEAR(got, want, want * 0.005f);
    // Each vertex must lie on one of the two curves within the tolerance; one in the middle of the
    // ring would fail.
    for (Offset p : v) {
      float d_out = distance_to_rounded_rect(p, 0, 0, c.w, c.h, ro);
      float d_in = distance_to_rounded_rect(p, c.width, c.width, c.w - c.width, c.h - c.width, ri);
      EXPECT_LE(std::min(d_out, d_in), tol) << p.x << "," << p.y;
    }
    // Points well inside the ring (away from both curves by more than the tolerance) are
    // covered by some triangle.
    int holes = 0, samples = 0;
    for (float y = 0.25f; y < c.h; y += 0.5f) {
      for (float x = 0.25f; x < c.w; x += 0.5f) {
        Offset p{x, y};
        float d_out = distance_to_rounded_rect(p, 0, 0, c.w, c.h, ro);
        float d_in =
            distance_to_rounded_rect(p, c.width, c.width, c.w - c.width, c.h - c.width, ri);
        bool inside_outer = Rect{0, 0, c.w, c.h}.contains(x, y) && d_out > 2 * tol;
        bool outside_inner =
            !Rect{c.width, c.width, c.w - c.width, c.h - c.width}.contains(x, y) || d_in > 2 * tol;
        // In the ring: between the curves, both by a margin.
        float ring = std::min(d_out, d_in);
        (void)inside_outer;
        (void)outside_inner;
        // The distances are unsigned, so a large margin alone also holds far inside the hole. The
        // lambda settles which side of each curve the point is on.
        bool in_ring = ring > 2 * tol && [&] {
          // Inside the outer shape and outside the inner one.
          Offset q{std::clamp(x, ro, c.w - ro), std::clamp(y, ro, c.h - ro)};
          float dox = x - q.x, doy = y - q.y;
          bool in_outer = (dox * dox + doy * doy) <= ro * ro || (dox == 0 && doy == 0);
          float il = c.width, it = c.width, iR = c.w - c.width, ib = c.h - c.width;
          Offset qi{std::clamp(x, il + ri, iR - ri), std::clamp(y, it + ri, ib - ri)};
          float dix = x - qi.x, diy = y - qi.y;
          bool in_inner_box = x > il && x < iR && y > it && y < ib;
          bool in_inner =
              in_inner_box && (dix * dix + diy * diy <= ri * ri || (dix == 0 && diy == 0));
          return in_outer && x > 0 && y > 0 && x < c.w && y < c.h && !in_inner;
        }();
        if (!in_ring) continue;
        ++samples;
        bool covered = false;
        for (size_t i = 0; i < v.size() && !covered; i += 3)
          covered = in_triangle(p, v[i], v[i + 1], v[i + 2]);
        holes += covered ? 0 : 1;
      }
    }
    // Without this, a table row whose margin excluded every sample would pass with zero holes.
    EXPECT_GT(samples, 0);
    EXPECT_EQ(holes, 0);
  }
}

TEST(StrokerTest, NonFiniteInputIsRefused) {
  ClosedPath p;
  p.move_to({0, 0});
  p.line_to({NAN, 1});
  p.line_to({1, 1});
  IndexedMesh mesh;
  // The NaN point survives flattening because it never compares as equal to its neighbour, so the
  // stroker's own finiteness check is what reports it.
  EXPECT_EQ(stroke_closed_path(p, {1, 0.25f, 4}, mesh), StrokeError::NonFinite);
  EXPECT_TRUE(mesh.vertices.empty());
}

// ---- Emission ------------------------------------------------------------------------

TEST(EmitTest, VerticesArePlacedWithTheirColour) {
  std::vector<UiVertex> out;
  std::vector<Offset> shape{{0, 0}, {1, 2}};
  // Both shape calls and the mask call append to the same vector, giving 2 + 2 + 1 vertices. The
  // second adds its extra offset to the position, so x is 1 + 10 + 1 = 12 for its last vertex.
  emit_shape_vertices(out, shape, 0xff0000ffu, {10, 20});
  emit_shape_vertices_offset(out, shape, 7, {10, 20}, {1, 1});
  push_mask_vertex(out, 3, 4);
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[1].x, 11);
  EXPECT_EQ(out[1].y, 22);
  EXPECT_EQ(out[3].x, 12);
  EXPECT_EQ(out[3].color, 7u);
  EXPECT_EQ(out[4].color, 0xFFFFFFFFu);
}

}  // namespace
}  // namespace orbgui
