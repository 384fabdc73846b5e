/*
 * Decides how a layer reaches the screen: drawn directly, rendered again into its cache texture,
 * or shown as one quad from that texture. update_rect fixes the pixel size first; render then
 * picks the path and leaves the frame token and the vertex ranges it wrote in LayerCache. Between
 * frames, tick advances the controller, lets apply turn the value into matrix, translation and
 * opacity, and uses that token and range to patch the quad in place. These steps share the
 * LayerCache fields under its lock.
 */
#include "orbgui/ui/ui_context/layer_cache.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <mutex>

#include "orbgui/ui/ui_context/ui_context_data.h"
#include "orbgui/ui/ui_node/ui_node.h"
#include "orblib/macros/logger.h"

namespace orbgui {

namespace {
constexpr std::string_view kLogTarget = "orbgui::ui::ui_context";
// The transition-layer procedure belongs to the renderers module.
constexpr std::string_view kRenderersTarget = "orbgui::ui::ui_context::renderers";
}  // namespace

namespace {

// NaN and infinities become 0, and the clamp keeps the value inside int32_t, since casting a float
// out of range is undefined.
int32_t round_i(float v) {
  if (!std::isfinite(v)) return 0;
  return static_cast<int32_t>(std::clamp(std::round(v), -2.0e9f, 2.0e9f));
}

}  // namespace

LayerPixelRect layer_pixel_rect(const Rect& a, float s, const Rect& view) {
  LayerPixelRect p;
  p.x = round_i(a.left * s);
  p.y = round_i(a.top * s);
  // The size is the rounded difference of the scaled edges, not the difference of rounded edges:
  // 10.4 and 20.6 at scale 1 give 10, not 21 - 10 = 11. An inverted rect gives 0 and cannot wrap
  // to a huge unsigned value.
  p.width = static_cast<uint32_t>(std::max(0, round_i(a.right * s - a.left * s)));
  p.height = static_cast<uint32_t>(std::max(0, round_i(a.bottom * s - a.top * s)));
  if (a.overlaps(view)) {
    p.x = std::max(p.x, 0);
    p.y = std::max(p.y, 0);
  }
  return p;
}

void LayerCache::update_rect(LayerCache& layer, LayerProps& props, bool needs_render,
                             const Rect& node_rect, UiContextData& ctx) {
  const ViewScale& v = ctx.meta.view_scale;
  const float s = v.scale;
  const float pw = node_rect.width() * s, ph = node_rect.height() * s;
  // physical_seen starts at -1, so the first call with an ordinary rect computes the size. The
  // negated comparison also takes this path for NaN. A pure move skips it, which keeps the aligned
  // size and with it the texture.
  if (!(std::fabs(pw - props.physical_seen[0]) < 0.01f) ||
      !(std::fabs(ph - props.physical_seen[1]) < 0.01f)) {
    // Edges go outward to whole pixels: left 10.3 and right 20.6 at scale 2 are 20.6 and 41.2
    // pixels, widened to 20 and 42, so x0 is 10, x1 is 21 and the aligned width is 11.
    const float x0 = std::floor(node_rect.left * s) / s, x1 = std::ceil(node_rect.right * s) / s;
    const float y0 = std::floor(node_rect.top * s) / s, y1 = std::ceil(node_rect.bottom * s) / s;
    props.aligned_size[0] = x1 - x0;
    props.aligned_size[1] = y1 - y0;
    props.centre_offset[0] = (x0 + x1) / 2 - x0;
    props.centre_offset[1] = (y0 + y1) / 2 - y0;
    props.physical_seen[0] = pw;
    props.physical_seen[1] = ph;
  }
  props.origin[0] = std::floor(node_rect.left * s) / s;
  props.origin[1] = std::floor(node_rect.top * s) / s;
  const LayerPixelRect p = layer_pixel_rect(props.aligned_rect(), s, {0, 0, v.width, v.height});
  std::lock_guard lk(layer.lock);
  // The old texture must go here, since composite_cache_texture hands back an existing bind group
  // without checking its size.
  if (p.width != layer.px_width || p.height != layer.px_height || layer.px_flag != 0) {
    layer.release_texture();
    layer.px_width = p.width;
    layer.px_height = p.height;
    layer.px_flag = 0;
  }
  layer.px_x = p.x;
  layer.px_y = p.y;
  if (needs_render) layer.valid = 0;
}

LayerQuad LayerQuad::of(const Rect& r, float opacity) {
  LayerQuad q;
  q.v[0] = UiTexVertex::with_opacity(opacity, 0, 0, r.left, r.top);
  q.v[1] = UiTexVertex::with_opacity(opacity, 0, 1, r.left, r.bottom);
  q.v[2] = UiTexVertex::with_opacity(opacity, 1, 0, r.right, r.top);
  q.v[3] = UiTexVertex::with_opacity(opacity, 1, 1, r.right, r.bottom);
  return q;
}

// The count grows over renders that did not composite and returns to 0 when render composites, so
// a short pause keeps the texture. The cache lock is taken here, so the caller must have released
// it.
void LayerAnim::step_frame(LayerProps& props) {
  if (props.idle_frames < 255) ++props.idle_frames;
  if (props.idle_frames >= 4) {
    props.idle_frames = 0;
    std::lock_guard lk(props.cache->lock);
    props.cache->release_texture();
  }
}

void AnimationController::progress(uint64_t now_us, UiNode* node) {
  // A time earlier than last_us is ignored, because the unsigned subtraction below would wrap to a
  // huge step.
  if (!running() || now_us < last_us) return;
  float d =
      static_cast<float>(now_us - last_us) / static_cast<float>(std::max<uint64_t>(duration_us, 1));
  const bool reverse = (flags & REVERSE) != 0;
  const bool repeat = (flags & REPEAT) != 0;
  if (reverse) d = -d;
  // Whole pairs of periods drop out, so a long gap between ticks leaves a step between -2 and 2:
  // 5.25 becomes 5.25 - 2 * 2 = 1.25.
  if (repeat) d = d - 2 * std::trunc(d / 2);
  float v = value + d;
  bool stop = false;
  if (!repeat) {
    if (!reverse && v >= 1) {
      v = 1;
      stop = true;
    } else if (reverse && v <= 0) {
      v = 0;
      stop = true;
    }
  } else if (!reverse) {
    if (v >= 1) v = (flags & ALTERNATE) ? 2 - v : v - 1;
  } else {
    if (v < -1) {
      v += 2;
    } else if (v < 0) {
      v = -v;
    }
  }
  value = v;
  last_us = now_us;
  if (stop) {
    // REVERSE is cleared together with RUNNING, so after this stop tick recognises a finished
    // reverse run by the value, which was set to exactly 0 above.
    flags &= static_cast<uint8_t>(~(RUNNING | 0x02 | REVERSE));
    if (node) node->remove_ev_flags(WidgetEventFlags::TICK);
  }
}

// The two parts meet at 0.09, which is 0.3 * 0.3 on one side and the added constant on the other.
// At 1 the line gives 0.91 + 0.09 = 1.
float ease(float v) {
  return v <= 0.3f ? v * v : (v - 0.3f) * 0.91f / 0.7f + 0.09f;
}

void AnimatedLayer::apply(LayerProps& props, float v) {
  auto scale_about = [&](float sx, float sy, Offset c) {
    props.matrix[0] = sx;
    props.matrix[1] = 0;
    props.matrix[2] = 0;
    props.matrix[3] = sy;
    // This translation keeps c in place: with sx 0.5 and c.x 100 it is 50, and 0.5 * 100 + 50 is
    // 100 again.
    props.translation[0] = c.x - sx * c.x;
    props.translation[1] = c.y - sy * c.y;
  };
  const float e = ease(v);
  switch (props.transition) {
    case SnapshotTransition::Scale:
    case SnapshotTransition::ScaleFade:
      props.opacity = props.transition == SnapshotTransition::Scale ? 1 : v;
      if (props.mode == 1) {
        // From the source rect's size to the layer's own, about the source's centre.
        const Rect r = props.aligned_rect();
        // The ratio is the start scale, blended towards 1 by e. A source 50 wide and a layer 200
        // wide start at 0.25; at v 0.3, e is 0.09 and the scale is 0.91 * 0.25 + 0.09 = 0.3175.
        const float sx = r.width() > 0 ? props.source_rect.width() / r.width() : 1;
        const float sy = r.height() > 0 ? props.source_rect.height() / r.height() : 1;
        scale_about((1 - e) * sx + e, (1 - e) * sy + e, props.source_rect.center());
      }
      break;
    case SnapshotTransition::AxisScale:
    case SnapshotTransition::AxisScaleFade: {
      props.opacity = props.transition == SnapshotTransition::AxisScale
                          ? 1
                          : std::sqrt(std::clamp(v, 0.f, 1.f));
      if (props.mode == 1) {
        const Rect r = props.aligned_rect();
        const float h = props.axis == 0 ? r.width() : r.height();
        const float l = props.axis == 0 ? props.snapshot_size.width : props.snapshot_size.height;
        // The chosen axis starts at the share of the snapshot's length that the layer covers, at
        // most 1: 50 against 200 starts at 0.25. A snapshot of length 0 starts at 0 and avoids the
        // division.
        const float b = l > 0 ? std::clamp(h / l, 0.0f, 1.0f) : 0;
        const float k = (1 - e) * b + e;
        scale_about(props.axis == 0 ? k : 1, props.axis == 0 ? 1 : k, r.center());
      }
      break;
    }
    case SnapshotTransition::Fade:
      props.opacity = v;
      // With the matrix and translation reset, is_identity becomes true at opacity 1, so render
      // can go back to drawing the child directly.
      props.matrix[0] = 1;
      props.matrix[1] = 0;
      props.matrix[2] = 0;
      props.matrix[3] = 1;
      props.translation[0] = props.translation[1] = 0;
      break;
  }
}

std::pair<uint64_t, uint64_t> LayerRenderers::copy_layer_range(UiContextData& ctx,
                                                               const LayerQuad& q) {
  auto& tv = ctx.render.tex_vertexs;
  const uint64_t first = tv.size();
  tv.insert(tv.end(), q.v, q.v + 4);
  return {first, tv.size()};
}

namespace {

void transform_into(UiTexVertex* out, const LayerQuad& q, const LayerProps& p) {
  for (int i = 0; i < 4; ++i) {
    UiTexVertex v = q.v[i];
    const float x = v.x, y = v.y;
    // The matrix is stored by columns, so x takes elements 0 and 2.
    v.x = p.matrix[0] * x + p.matrix[2] * y + p.translation[0];
    v.y = p.matrix[1] * x + p.matrix[3] * y + p.translation[1];
    v.color = std::bit_cast<uint32_t>(p.opacity);
    out[i] = v;
  }
}

}  // namespace

std::pair<uint64_t, uint64_t> LayerRenderers::layer_uniforms(UiContextData& ctx, const LayerQuad& q,
                                                             const LayerProps& props) {
  auto& tv = ctx.render.tex_vertexs;
  const uint64_t first = tv.size();
  tv.resize(first + 4);
  transform_into(tv.data() + first, q, props);
  return {first, tv.size()};
}

const gpu::BindGroup* composite_cache_texture(LayerCache& cache, UiContextData& ctx) {
  // Call this with the cache lock held, as render does on both its paths, since it fills shared
  // fields.
  if (cache.bind_group) return cache.bind_group.get();
  if (cache.px_width == 0 || cache.px_height == 0 || !ctx.gpu) return nullptr;
  UiContextGpu& g = *ctx.gpu;
  const uint32_t max = g.device->limits().max_texture_dimension_2d;
  namespace TU = gpu::TextureUsage;
  cache.texture =
      g.device->create_texture({"composite cache tex",
                                {std::min(cache.px_width, max), std::min(cache.px_height, max), 1},
                                1,
                                1,
                                gpu::TextureDimension::D2,
                                gpu::TextureFormat::Rgba8Unorm,
                                TU::CopySrc | TU::CopyDst | TU::TextureBinding});
  cache.view = cache.texture->create_view();
  cache.bind_group = UiContextGpu::texture_bind_group(
      *g.device, *g.bitmap_texture_bind_group_layout, *cache.view, true);
  return cache.bind_group.get();
}

std::pair<uint64_t, uint64_t> LayerRenderers::push_layer(UiContextData& ctx, LayerCache& cache,
                                                         const LayerQuad& q,
                                                         const LayerProps& props) {
  RenderBuf& b = Renderers::current(ctx);
  // The open batch must become an operation first, or the layer's quad would be drawn before
  // shapes that were added earlier.
  RenderOps::close_batch(b, ctx.render);
  const gpu::BindGroup* bg = composite_cache_texture(cache, ctx);
  ctx.render.textures.push_back({bg ? cache.bind_group : nullptr, cache.texture});
  const auto range = layer_uniforms(ctx, q, props);
  if (bg) {
    b.ops.push_back(RenderOp::range(RenderOpKind::Opacity, range.first, range.second,
                                    static_cast<uint32_t>(ctx.render.textures.size() - 1)));
  }
  return range;
}

void LayerRenderers::begin_layer(UiContextData& ctx, CompositeRecord rec) {
  ctx.render.composites.push_back(std::move(rec));
  RenderOp op;
  op.kind = RenderOpKind::BeginLayer;
  op.index = static_cast<uint32_t>(ctx.render.composites.size() - 1);
  RenderOps::push_plain(Renderers::current(ctx), ctx.render, op);
}

void LayerRenderers::end_layer(UiContextData& ctx) {
  RenderOp op;
  op.kind = RenderOpKind::EndLayer;
  RenderOps::push_plain(Renderers::current(ctx), ctx.render, op);
}

void AnimatedLayer::render(LayerProps& props, bool child_dirty, UiContextData& ctx,
                           const std::function<void()>& draw_child) {
  if (props.mode == 2) {
    draw_child();
    return;
  }
  if (props.opacity <= 0 && !props.always_composite) {
    LayerAnim::step_frame(props);
    return;
  }
  if (!props.always_composite && props.is_identity()) {
    draw_child();
    LayerAnim::step_frame(props);
    return;
  }
  LayerCache& cache = *props.cache;
  const LayerQuad quad = LayerQuad::of(props.aligned_rect(), props.opacity);
  std::unique_lock lk(cache.lock);
  const bool must_render =
      child_dirty || ctx_changes_any(ctx.changes) || !cache.valid || !cache.texture;
  if (must_render) {
    // An empty pixel rect has no texture to render into, so the child is drawn directly. The lock
    // is released first because step_frame takes it.
    if (cache.px_width == 0 || cache.px_height == 0) {
      lk.unlock();
      draw_child();
      LayerAnim::step_frame(props);
      return;
    }
    // valid is not set back in this function; a later call that still finds 0 renders the subtree
    // again.
    cache.valid = 0;
    // Two quads go in back to back, ahead of the child's vertices: r0 untransformed at opacity 1,
    // r1 with the props' transform and opacity. With 40 vertices present they take 40 to 44 and 44
    // to 48.
    const auto r0 = LayerRenderers::copy_layer_range(ctx, LayerQuad::of(props.aligned_rect(), 1));
    const auto r1 = LayerRenderers::layer_uniforms(ctx, quad, props);
    cache.token = ctx.frame_token;
    cache.range0 = r0;
    cache.range1 = r1;
    // The cache texture must exist before the replay copies into it.
    composite_cache_texture(cache, ctx);
    lk.unlock();
    const uint32_t layer = ctx.current_render_layer, buffer = ctx.current_render_buffer;
    LayerRenderers::begin_layer(ctx, {r0, r1, props.cache});
    const bool was = ctx.composite;
    ctx.composite = true;
    draw_child();
    ctx.composite = was;
    // The replay pairs 15 with the next 16 of the same buffer, whatever the child did.
    if (ctx.current_render_layer != layer || ctx.current_render_buffer != buffer) {
      ORB_WARN_T(kRenderersTarget, "Unexpected unmatched layere idx after push pop opacity");
      Renderers::switch_target(ctx, layer, buffer);
    }
    LayerRenderers::end_layer(ctx);
    props.idle_frames = 0;
    return;
  }
  const auto r1 = LayerRenderers::push_layer(ctx, cache, quad, props);
  cache.token = ctx.frame_token;
  // An empty range0 records that this frame just drew the cached quad; tick takes a filled one as
  // a reason not to patch.
  cache.range0 = {0, 0};
  cache.range1 = r1;
  props.idle_frames = 0;
}

uint8_t AnimatedLayer::tick(LayerProps& props, AnimationController& ctl, uint64_t now_us,
                            UiNode& node, UiContextData& ctx) {
  ctl.progress(now_us, &node);
  // On the finishing tick the props stay as the step before left them; the end value 0 or 1 is in
  // ctl.value.
  if (!ctl.running()) return (ctl.flags & AnimationController::REVERSE) || ctl.value <= 0 ? 1 : 0;
  const float v = props.curve ? props.curve(ctl.value, props.curve_param) : ctl.value;
  apply(props, v);
  LayerCache& cache = *props.cache;
  std::lock_guard lk(cache.lock);
  const ViewScale& vs = ctx.meta.view_scale;
  const LayerPixelRect p =
      layer_pixel_rect(props.aligned_rect(), vs.scale, {0, 0, vs.width, vs.height});
  bool need_frame = !cache.valid || p.width != cache.px_width || p.height != cache.px_height ||
                    !cache.token || cache.range0.second > cache.range0.first;
  if (!need_frame) {
    UiFrameToken& tok = *cache.token;
    std::lock_guard tl(tok.lock);
    auto& tv = ctx.render.tex_vertexs;
    // The token is checked under its own lock, taken after the cache's. The recorded range must
    // still fit the vertex array and hold one quad of four vertices.
    if (tok.valid && cache.range1.second <= tv.size() &&
        cache.range1.second - cache.range1.first == 4) {
      const LayerQuad quad = LayerQuad::of(props.aligned_rect(), props.opacity);
      transform_into(tv.data() + cache.range1.first, quad, props);
      // Once uploaded, the vertices also exist in the GPU buffer, so the same four are written
      // there at their byte offset.
      if (tok.uploaded && ctx.gpu) {
        ctx.gpu->queue->write_buffer(
            *ctx.gpu->bitmap_vertexs, cache.range1.first * sizeof(UiTexVertex),
            {reinterpret_cast<const uint8_t*>(tv.data() + cache.range1.first),
             4 * sizeof(UiTexVertex)});
      }
      node.request_redraw();
      return 2;
    }
    need_frame = true;
  }
  node.request_tick();
  return 2;
}

}  // namespace orbgui
