/*
 * Exercises the CPU side of rendering without a GPU: draw calls append vertices to shared arrays
 * and leave a batch open, closing the batch writes an operation, and the tests read back operation
 * kinds, ranges and clip indices. Tests on the fixture share one context whose target must be
 * selected before anything is drawn, and they flush an open colour list before looking at the
 * operations. The other tests call the bitmap cache, shadow, blur, animation and rounded-rectangle
 * code directly with small values worked out by hand. Several cases feed NaN, infinite or
 * oversized input, and misuse of batches or layers is expected to end the program.
 */
#include "orbgui/ui/ui_context/render_ops.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "orbgui/test_support/font_fixture.h"
#include "orbgui/ui/ui_context/layer_cache.h"
#include "orbgui/ui/ui_context/shadow_cache.h"
#include "orbgui/ui/ui_context/ui_context_data.h"
#include "orbgui/ui/ui_context/ui_view.h"
#include "orbgui/ui/ui_geometry/rounded_rect.h"
#include "orbgui/ui/ui_node/ui_node.h"

namespace orbgui {
namespace {

namespace K = RenderOpKind;

// A context without a GPU, 200 × 100 logical units at scale 1, drawing into (0, 0).
class RenderOpsTest : public testing::Test {
 protected:
  void SetUp() override {
    // 220 × 1/1.1 = 200 and 110 × 1/1.1 = 100 give the logical size.
    d.set_view_size(220, 110, 1.0f / 1.1f);
    Renderers::switch_target(d, 0, 0);
  }
  // Looked up afresh on each call: a buffer lives in a vector inside a layer that may itself sit
  // in a vector, so a held reference would dangle once either one reallocates.
  RenderBuf& buf() { return Renderers::current(d); }
  // Sees closed operations only; vertices of a batch that is still open do not show here until
  // `flush_batch` or another kind of draw closes it.
  std::vector<uint8_t> kinds() {
    std::vector<uint8_t> k;
    for (const RenderOp& op : buf().ops) k.push_back(op.kind);
    return k;
  }
  UiContextData d;
};

TEST_F(RenderOpsTest, FillsShareOneListUntilAStripOrClipClosesIt) {
  BoxStyle style;
  style.border = {2, UiColor::val(Color::rgba(1, 2, 3, 255))};
  const std::vector<Offset> ring = rounded_rect_stroke({20, 10}, BorderRadius::all(3), 2, 1);
  ASSERT_FALSE(ring.empty());
  Renderers::draw_fill(style, ring, {0, 0}, d);
  Renderers::draw_fill(style, ring, {30, 0}, d);
  RenderOps::flush_batch(buf(), d.render);
  ASSERT_EQ(kinds(), (std::vector<uint8_t>{K::ColorList}));
  EXPECT_EQ(buf().ops[0].a, 0u);
  // Both fills land in one range, [0, 2 × ring size). The second fill's points start at index ring
  // size, shifted by its offset of 30.
  EXPECT_EQ(buf().ops[0].b, 2 * ring.size());
  EXPECT_EQ(d.render.vertexs[ring.size()].x, ring[0].x + 30);

  // Drops the operations but not the vertices, so later ranges no longer start at 0. That is why
  // the strip below is checked by its length, b - a, and not by absolute indices.
  buf().ops.clear();
  Renderers::draw_fill(style, ring, {0, 0}, d);
  Renderer::fill_rect(d, {0, 0, 5, 5}, 0xFF0000FF);
  Renderer::fill_rect(d, {0, 0, 0, 5}, 0xFF0000FF);  // empty: nothing
  // NaN makes `left < right` false, the same outcome as a zero width. Had either empty rectangle
  // drawn something, a further strip would stand between the strip and the last list.
  Renderer::fill_rect(d, {0, 0, NAN, 5}, 0xFF0000FF);
  Renderers::draw_fill(style, ring, {0, 0}, d);
  RenderOps::flush_batch(buf(), d.render);
  EXPECT_EQ(kinds(), (std::vector<uint8_t>{K::ColorList, K::ColorStrip, K::ColorList}));
  EXPECT_EQ(buf().ops[1].b - buf().ops[1].a, 4u);

  // No border width, no points: nothing at all.
  buf().ops.clear();
  BoxStyle none;
  Renderers::draw_fill(none, ring, {0, 0}, d);
  Renderers::draw_fill(style, {}, {0, 0}, d);
  RenderOps::flush_batch(buf(), d.render);
  EXPECT_TRUE(buf().ops.empty());
}

TEST_F(RenderOpsTest, ClipsNestByIntersectionAndPopRestores) {
  auto [p0, n0] = RenderOps::push_clip(buf(), d.render, {10, 10, 100, 50});
  EXPECT_EQ(p0, kNoClip);
  EXPECT_EQ(d.render.clips[n0], (Rect{10, 10, 100, 50}));
  auto [p1, n1] = RenderOps::push_clip(buf(), d.render, {50, 0, 200, 30});
  EXPECT_EQ(p1, n0);
  // Left max(10, 50) = 50, top max(10, 0) = 10, right min(100, 200) = 100, bottom min(50, 30) =
  // 30.
  EXPECT_EQ(d.render.clips[n1], (Rect{50, 10, 100, 30}));
  // Pops run in reverse order and hand back the pair their push returned; the index restored
  // becomes the operation's `a` and the one left its `b`.
  RenderOps::pop_clip(buf(), d.render, p1, n1);
  EXPECT_EQ(buf().clip_index, n0);
  RenderOps::pop_clip(buf(), d.render, p0, n0);
  EXPECT_EQ(buf().clip_index, kNoClip);
  EXPECT_EQ(kinds(), (std::vector<uint8_t>{K::ClipPush, K::ClipPush, K::ClipPop, K::ClipPop}));
  EXPECT_EQ(buf().ops[2].a, n0);
  EXPECT_EQ(buf().ops[2].b, n1);

  // Scissors: no clip is the target; empty, NaN and inverted clips 1 × 1; huge ones clamp.
  d.render.clips.push_back({5, 5, 5, 9});
  d.render.clips.push_back({NAN, 0, 10, 10});
  d.render.clips.push_back({-1e30f, -5, 1e30f, INFINITY});
  d.render.clips.push_back({10.6f, 2.2f, 20.9f, 4.5f});
  // Index of the first of the four clips just appended. They go straight into the list, since
  // `push_clip` would intersect them with the current clip first.
  const uint64_t e = d.render.clips.size() - 4;
  struct Case {
    uint64_t clip;
    float scale;
    ScissorRect want;
  } cases[] = {{kNoClip, 2, {0, 0, 400, 200}},
               {e, 1, {0, 0, 1, 1}},
               {e + 1, 1, {0, 0, 1, 1}},
               {e + 2, 1, {0, 0, 400, 200}},
               {e + 3, 2, {21, 4, 20, 4}}};
  // The last case shows the rounding: at scale 2 the left edge 21.2 becomes 21 and the top 4.4
  // becomes 4, while the size is cut from the scaled extent, 41.8 - 21.2 = 20.6 to 20 and 9 - 4.4
  // = 4.6 to 4. Subtracting truncated edges would give a height of 5.
  for (const Case& c : cases) {
    EXPECT_EQ(scissor_of(d.render, c.clip, c.scale, 400, 200), c.want) << c.clip;
  }
}

TEST_F(RenderOpsTest, AnOrderKeyBetweenTwoIsDrawnBetweenThem) {
  RenderLayer& l = Renderers::layer(d, 0);
  // Index 99 names no buffer, so the key alone decides, and a buffer is made for it.
  const uint32_t b10 = RenderLayers::layer_at(l, 99, false, 10);
  const uint32_t b30 = RenderLayers::layer_at(l, 99, false, 30);
  const uint32_t b20 = RenderLayers::layer_at(l, b10, true, 20);  // 10 < 20: the minimum
  EXPECT_EQ(RenderLayers::layer_at(l, b30, true, 20), b30);       // 30 ≥ 20: its own key
  EXPECT_EQ(RenderLayers::layer_at(l, 99, false, 20), b20);       // the existing buffer
  std::vector<uint32_t> drawn;
  for (auto& [key, index] : l.order) drawn.push_back(index);
  // The map iterates by ascending key, so b20 is drawn before b30 although it was created after
  // it. The leading 0 is the buffer made in `SetUp`.
  EXPECT_EQ(drawn, (std::vector<uint32_t>{0, b10, b20, b30}));
  EXPECT_EQ(l.bufs[b20].order_key, 20u);

  // switch_target appends buffers with the largest key, entered once.
  Renderers::switch_target(d, 1, 2);
  EXPECT_EQ(d.render.layers.size(), 2u);
  EXPECT_EQ(d.render.layers[1].bufs.size(), 3u);
  EXPECT_EQ(d.render.layers[1].order.size(), 1u);
  // With two layers only index 2 could be created next. The death test runs its statement in a
  // child process, so this context is unchanged afterwards.
  EXPECT_DEATH(Renderers::switch_target(d, 5, 0), "render layer 5");

  // Reset layers keep their buffers as spares (the layer list may have moved).
  RenderLayer& l0 = Renderers::layer(d, 0);
  l0.reset();
  EXPECT_TRUE(l0.bufs.empty());
  // Buffer 0 plus the three made for keys 10, 20 and 30.
  EXPECT_EQ(l0.spares.size(), 4u);
}

TEST_F(RenderOpsTest, OnlyAColourListClosesImplicitly) {
  RenderOps::set_batch_kind(buf(), d.render, BatchKind::AlphaBitmap);
  // One vertex makes the open batch non-empty. Closing it needs a texture index, which only an
  // explicit `end_batch` records.
  d.render.tex_vertexs.push_back({});
  EXPECT_DEATH(RenderOps::set_batch_kind(buf(), d.render, BatchKind::ColorList),
               "batch kind 4 closed with 1");
  // The texture must be in the list before `end_batch`, whose operation refers to it by index,
  // here 0. Ending the batch resets the kind to none, so a second call dies.
  d.render.textures.push_back({});
  RenderOps::end_batch(buf(), d.render);
  EXPECT_EQ(kinds(), (std::vector<uint8_t>{K::AlphaBitmap}));
  EXPECT_EQ(buf().ops[0].index, 0u);
  EXPECT_DEATH(RenderOps::end_batch(buf(), d.render), "end_batch on batch kind 0");
}

TEST_F(RenderOpsTest, HitTestScansTopmostFirstWithTheInterestMask) {
  UiNodePtr a = UiNode::new_node(), b = UiNode::new_node(), c = UiNode::new_node();
  a->add_ev_flags(WidgetEventFlags::POINTER);
  b->add_ev_flags(WidgetEventFlags::POINTER);
  c->add_ev_flags(WidgetEventFlags::FILE_DROP);
  EXPECT_EQ(RenderNodeSlot::register_rect(*a, {0, 0, 100, 100}, {0, 0, 100, 100}, d),
            (Rect{0, 0, 100, 100}));
  Renderers::push_region_clip(d, {0, 0, 50, 50});
  // The region clip cuts the right and bottom edges from 80 to 50; the hit test at (60, 60)
  // therefore falls through to `a`.
  EXPECT_EQ(RenderNodeSlot::register_rect(*b, {20, 20, 80, 80}, {}, d), (Rect{20, 20, 50, 50}));
  EXPECT_FALSE(RenderNodeSlot::register_rect(*c, {60, 60, 80, 80}, {}, d));  // clipped away
  Renderers::pop_region_clip(d);
  RenderNodeSlot::register_rect(*c, {0, 0, 10, 10}, {}, d);
  Renderers::switch_target(d, kLastLayer, 0);
  UiNodePtr top = UiNode::new_node();
  top->add_ev_flags(WidgetEventFlags::POINTER);
  RenderNodeSlot::register_rect(*top, {90, 90, 95, 95}, {}, d);

  const RenderBufs& r = d.render;
  EXPECT_EQ(r.hit_test(30, 30).get(), b.get());
  // Regions are scanned from the latest registered back, so skipping everything up to and
  // including `b` leaves `a`, which was registered before it.
  EXPECT_EQ(r.hit_test(30, 30, b.get()).get(), a.get());  // resumed after b
  EXPECT_EQ(r.hit_test(60, 60).get(), a.get());           // b's region stops at the clip
  EXPECT_EQ(r.hit_test(92, 92).get(), top.get());         // the last layer first
  EXPECT_EQ(r.hit_test(5, 5).get(), a.get());             // c wants no pointer events
  EXPECT_EQ(r.hit_test(5, 5, nullptr, WidgetEventFlags::FILE_DROP).get(), c.get());
  // The right edge, x = 100, is outside the region of `a`, so abutting regions never both claim a
  // point.
  EXPECT_EQ(r.hit_test(100, 50).get(), nullptr);  // half-open
  // `a` still wants pointer events, so the frozen context alone accounts for the missing region.
  d.frozen = true;
  EXPECT_FALSE(RenderNodeSlot::register_rect(*a, {0, 0, 1, 1}, {}, d));
}

TEST(RenderBufCache, CompactionEvictsOldEntriesAndMovesTheThreshold) {
  struct Slots : AtlasSlotAllocator {
    void release(uint64_t s) override { released.push_back(s); }
    std::vector<uint64_t> released;
  } slots;
  // 0x900000 bytes over the 0x800000 threshold: the entries 31 frames old go.
  for (uint16_t wrap : {uint16_t{100}, uint16_t{65530}}) {
    RenderBufCache c;
    c.allocators[0] = &slots;
    slots.released.clear();
    c.threshold_frame = wrap;
    auto add = [&](uint64_t id, uint32_t side, uint16_t used, uint8_t kind) {
      // The frame stamp is 16 bits and wraps. From a start of 65530, entry 3 is stamped 4 and
      // `now` is 34, so its age is still 30; ages have to be taken modulo 65536.
      c.insert({id}, {kind, 0, side, side, static_cast<uint16_t>(wrap + used), id, nullptr});
    };
    add(1, 2048, 0, 4);   // 4 MiB, 40 frames old at `now`
    add(2, 1024, 9, 0);   // 1 MiB, 31 old
    add(3, 2048, 10, 0);  // 4 MiB, 30 old: stays
    EXPECT_EQ(c.total, 0x900000u);
    const auto now = static_cast<uint16_t>(wrap + 40);
    c.compact(now);
    EXPECT_EQ(c.entries.size(), 1u) << wrap;
    EXPECT_EQ(c.total, 0x400000u);
    // Both entry 1 and entry 2 are evicted, but only entry 1, added with kind 4, gives its slot
    // back to the allocator.
    EXPECT_EQ(slots.released, (std::vector<uint64_t>{1}));
    EXPECT_EQ(c.threshold, RenderBufCache::kMinThreshold);

    // Still over: the threshold rises to the total.
    add(4, 4096, 40, 0);  // 16 MiB, fresh
    c.compact(now);
    // Neither entry is old enough to go (ages 30 and 0), so the total stays at 4 + 16 = 20 MiB and
    // becomes the new threshold.
    EXPECT_EQ(c.threshold, c.total);
    EXPECT_EQ(c.threshold_frame, now);
    // Low use for more than 32 frames: back down by quarters, never below 8 MiB.
    c.entries.clear();
    // `total` is kept apart from the entries, so clearing the map by hand means zeroing it too. 33
    // frames is the first gap past the limit of 32.
    c.total = 0;
    c.compact(static_cast<uint16_t>(now + 33));
    EXPECT_EQ(c.threshold, RenderBufCache::kMinThreshold);
  }
}

TEST(ShadowKeys, QuantisedRadiiAndTheCacheThreshold) {
  EXPECT_EQ(ShadowKey::make(8.0f, 6, 2), ShadowKey::make(8.0f + 1.0f / 80, 6, 2));  // < 1/32 px
  // Steps are 1/16 wide, so an offset must pass 1/32 = 0.03125 to change the key: 1/80 = 0.0125
  // does not, 1/24 ≈ 0.0417 does.
  EXPECT_NE(ShadowKey::make(8.0f, 6, 2), ShadowKey::make(8.0f + 1.0f / 24, 6, 2));
  // No blur gives a sigma of exactly 0, without the 0.5 that the formula below adds. There, 6 ×
  // 0.57735 + 0.5 ≈ 3.964, which rounds to 63/16 = 3.9375.
  EXPECT_EQ(ShadowKey::make(4, 0, 1).sigma, 0);
  EXPECT_FLOAT_EQ(ShadowKey::make(4, 6, 1).sigma, std::round((6 * 0.57735f + 0.5f) * 16) / 16);

  // P = 2 (radius + blur + 1 px) = 2 (4 + 6 + 1) = 22.
  const BorderRadius r = BorderRadius::all(4);
  struct Case {
    float w, h;
    bool cached;
  } cases[] = {{22, 23, true}, {21.9f, 23, false}, {22, 22, false}, {100, 100, true}};
  // 21.9 falls short of 22, and 22 × 22 is refused as well: reaching P on both sides is not enough
  // when neither side exceeds it.
  for (const Case& c : cases) {
    EXPECT_EQ(shadow_uses_cache(Rect::from_xywh(0, 0, c.w, c.h), r, 6, 1), c.cached) << c.w;
  }
  // Unequal corner radii rule out the cache, and so does a blur of 0 on the next line.
  EXPECT_FALSE(shadow_uses_cache({0, 0, 100, 100}, {4, 4, 4, 5}, 6, 1));
  EXPECT_FALSE(shadow_uses_cache({0, 0, 100, 100}, r, 0, 1));

  // Four bytes a texel, rounded up to a multiple of 256: 64 texels fill 256 exactly, while 65 need
  // 260 and so take 512.
  EXPECT_EQ(ShadowCacheV4::row_pitch(64), 256u);
  EXPECT_EQ(ShadowCacheV4::row_pitch(65), 512u);
  // Alpha bytes from padded rows.
  std::vector<uint8_t> rgba(512 * 2, 0);
  rgba[3] = 7;
  // Row 1, column 64 of the padded rows. The extracted mask is packed at 65 bytes a row, so the
  // same texel is found at 65 + 64.
  rgba[512 + 64 * 4 + 3] = 9;
  const auto mask = ShadowCacheV4::extract_alpha(rgba, 65, 512);
  EXPECT_EQ(mask[0], 7);
  EXPECT_EQ(mask[65 + 64], 9);
}

TEST(BlurWeights, NormalisedAndCapped) {
  ViewScale v = ViewScale::make(200, 100, 1 / 1.1f);
  BlurParams p = blur_params(blur_sigma(4), 4, v);
  EXPECT_EQ(p.taps, 4u);
  // The existing entry stands for another blur's weights: new ones are appended, and `gauss_start`
  // is 1, not 0.
  std::vector<float> g{0.5f};
  BlurMeta m = append_gauss_weights(p, g);
  EXPECT_EQ(m.gauss_start, 1u);
  EXPECT_EQ(m.bur_r, 4u);
  double sum = g[1];
  // Only one side of the symmetric kernel is stored, so each weight after the centre counts twice;
  // `bright_rectify` scales that sum to 1.
  for (size_t i = 2; i < g.size(); ++i) sum += 2 * g[i];
  EXPECT_NEAR(sum * m.bright_rectify, 1.0, 1e-5);
  EXPECT_FLOAT_EQ(m.tex_step[0], 1.0f / 200);

  std::string out = test_support::captured_stdout([&] {
    p = blur_params(blur_sigma(1e6f), 1e6f, v);
    blur_params(10, 1e9f, v);
  });
  EXPECT_EQ(p.taps, kMaxBlurTaps);
  size_t warns = 0;
  for (size_t at = out.find("WARN"); at != std::string::npos; at = out.find("WARN", at + 1)) {
    ++warns;
  }
  // Two oversized requests may log at most one warning between them; none at all also passes.
  EXPECT_LE(warns, 1u) << out;
  EXPECT_EQ(blur_params(1, NAN, v).taps, 0u);
}

TEST(ShadowPieces, CornersMirrorAndEdgesStretch) {
  const auto pieces = ShadowCacheV4::slice_rect({0, 0, 100, 50}, 20, 0.8f);
  ASSERT_EQ(pieces.size(), 8u);
  EXPECT_EQ(pieces[0].tex, (Rect{0, 0, 0.8f, 0.8f}));
  EXPECT_EQ(pieces[1].tex, (Rect{0.8f, 0, 0, 0.8f}));  // top-right flips u
  EXPECT_EQ(pieces[3].pos, (Rect{80, 30, 100, 50}));
  // The top edge runs between the two 20-wide corners, from x = 20 to 100 - 20 = 80. A 40 × 40 box
  // leaves 40 - 2 × 20 = 0 for it.
  EXPECT_EQ(pieces[4].pos, (Rect{20, 0, 80, 20}));
  EXPECT_EQ(pieces[4].tex.left, pieces[4].tex.right);  // the last column, stretched
  // No room for edges: corners only.
  EXPECT_EQ(ShadowCacheV4::slice_rect({0, 0, 40, 40}, 20, 1).size(), 4u);
  const auto strip = ShadowCacheV4::build_piece_quads(pieces, 0x80000000);
  // Eight quads of four vertices and two extra vertices at each of the seven joins: 32 + 14 = 46.
  // The repeats form triangles without area, so nothing is drawn between pieces.
  EXPECT_EQ(strip.size(), 8 * 4 + 7 * 2u);
  EXPECT_EQ(strip[4].x, strip[3].x);  // joined by a repeated vertex
}

TEST(LayerAnimation, EaseAndControllers) {
  EXPECT_FLOAT_EQ(ease(0.3f), 0.09f);
  // The step just past 0.3 checks that the curve does not jump there.
  EXPECT_NEAR(ease(std::nextafter(0.3f, 1.0f)), 0.09f, 1e-6);
  EXPECT_FLOAT_EQ(ease(1), 1);
  struct Case {
    uint8_t flags;
    float value;
    uint64_t dt;
    float want;
    bool running;
  } cases[] = {
      {AnimationController::RUNNING, 0.5f, 800, 1, false},
      {AnimationController::RUNNING | AnimationController::REVERSE, 0.5f, 800, 0, false},
      {AnimationController::RUNNING, 0.2f, 300, 0.5f, true},
      {AnimationController::RUNNING | AnimationController::REPEAT, 0.8f, 400, 0.2f, true},
      {AnimationController::RUNNING | AnimationController::REPEAT | AnimationController::ALTERNATE,
       0.8f, 400, 0.8f, true},
      {0, 0.3f, 400, 0.3f, false},
  };
  for (const Case& c : cases) {
    // Progress adds dt / 1000 to the value: 0.5 + 0.8 clamps to 1 and stops, and in reverse 0.5 -
    // 0.8 clamps to 0. Repeating wraps 0.8 + 0.4 = 1.2 to 0.2, while alternating reflects it to 2
    // - 1.2 = 0.8. Without the running flag the value stays put.
    AnimationController a{1000, 1000, c.value, c.flags};
    a.progress(1000 + c.dt, nullptr);
    EXPECT_NEAR(a.value, c.want, 1e-5) << int(c.flags);
    EXPECT_EQ(a.running(), c.running) << int(c.flags);
  }
}

TEST_F(RenderOpsTest, IdentityLayersDrawDirectlyAndAFadeToZeroSkipsTheChild) {
  LayerProps props;
  int drawn = 0;
  auto child = [&] {
    ++drawn;
    Renderer::fill_rect(d, {0, 0, 10, 10}, 0xFFFFFFFF);
  };
  AnimatedLayer::render(props, true, d, child);
  EXPECT_EQ(drawn, 1);
  // No begin or end layer operation surrounds the strip, so an identity layer adds nothing to the
  // buffer.
  EXPECT_EQ(kinds(), (std::vector<uint8_t>{K::ColorStrip}));

  props.transition = SnapshotTransition::Fade;
  AnimatedLayer::apply(props, 0);
  EXPECT_EQ(props.opacity, 0);
  AnimatedLayer::render(props, true, d, child);
  // The count is still 1: at opacity 0 the child callback is not run at all.
  EXPECT_EQ(drawn, 1);

  // Four renders without compositing release the cache texture.
  props.cache->texture = std::shared_ptr<gpu::Texture>();
  // Starting at 2 leaves two steps to take: the first counts to 3, the second reaches the limit
  // and resets the counter to 0.
  props.idle_frames = 2;
  LayerAnim::step_frame(props);
  EXPECT_EQ(props.idle_frames, 3);
  LayerAnim::step_frame(props);
  EXPECT_EQ(props.idle_frames, 0);
}

TEST(RoundedRect, FillAndStrokeStayBoundedForBadInput) {
  EXPECT_TRUE(rounded_rect_fill({NAN, 10}, BorderRadius::all(3), 1).empty());
  EXPECT_TRUE(rounded_rect_fill({10, INFINITY}, BorderRadius::all(3), 1).empty());
  const auto huge = rounded_rect_fill({1e6f, 1e6f}, BorderRadius::all(1e9f), 2);
  // The point count stays within 4 × 64 = 256 however large the box and radius are.
  EXPECT_LE(huge.size(), 4u * 64);
  const auto nan_r = rounded_rect_fill({10, 10}, BorderRadius::all(NAN), 1);
  // A NaN radius yields the plain four-point rectangle, whereas a NaN or infinite size yields
  // nothing.
  EXPECT_EQ(nan_r.size(), 4u);
  EXPECT_TRUE(rounded_rect_stroke({10, 10}, {}, NAN, 1).empty());
  // A radius of 50 exceeds half the short side, 10, so arcs drawn at full size would leave the
  // box. The 1e-4 margin allows for float rounding.
  for (const Offset& p : rounded_rect_fill({30, 20}, BorderRadius::all(50), 1)) {
    EXPECT_GE(p.x, -1e-4f);
    EXPECT_LE(p.x, 30 + 1e-4f);
    EXPECT_LE(p.y, 20 + 1e-4f);
  }
}

}  // namespace
}  // namespace orbgui
