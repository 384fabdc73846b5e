/*
 * Builds a frame's draw list: geometry goes into arrays shared by the whole frame, and the ops in
 * each buffer name ranges and indexes in them. Renderers::current supplies the buffer being drawn
 * to, and the drawing functions append through RenderOps, whose open batch gathers colour-list
 * vertices until another kind or op closes it. Regions are recorded beside the ops, and hit_test
 * walks them from the top down. Because ops store array positions, a batch must be opened or
 * closed before vertices of another purpose are appended.
 */
#include "orbgui/ui/ui_context/render_ops.h"

#include <algorithm>
#include <cmath>

#include "orbgui/ui/ui_context/ui_context_data.h"
#include "orbgui/ui/ui_node/ui_node.h"
#include "orblib/common/fatal.h"

namespace orbgui {

RenderOp RenderOp::shadow_blur(bool strips, uint32_t shapes_first, uint32_t shapes_end,
                               uint32_t blur_first, uint32_t blur_end) {
  RenderOp op;
  op.kind = RenderOpKind::BlurredShapes;
  op.flag = strips ? 1 : 0;
  op.c = shapes_first;
  op.d = shapes_end;
  op.a = blur_first;
  op.b = blur_end;
  return op;
}

RenderOp RenderOp::stencil_enter(uint8_t level, uint8_t new_level, uint64_t first, uint64_t end) {
  RenderOp op = range(RenderOpKind::StencilEnter, first, end);
  op.level = level;
  op.new_level = new_level;
  return op;
}

RenderOp RenderOp::stencil_exit(uint8_t level, uint64_t first, uint64_t end) {
  RenderOp op = range(RenderOpKind::StencilExit, first, end);
  op.level = level;
  return op;
}

void RenderBuf::reset() {
  ops.clear();
  batch_kind = BatchKind::None;
  batch_start = 0;
  clip_index = kNoClip;
  regions.clear();
  clip_stack.clear();
  order_key = 0;
}

// Emptied buffers are parked in spares, where push_buf picks them up again. Indexes handed out
// earlier are void after this.
void RenderLayer::reset() {
  for (RenderBuf& b : bufs) {
    b.reset();
    spares.push_back(std::move(b));
  }
  bufs.clear();
  order.clear();
}

// With enter false the buffer gets a key but no place in order, so hit_test does not look at it
// and layer_at cannot find it; it can still be reached by its index.
uint32_t RenderLayer::push_buf(uint64_t key, bool enter) {
  RenderBuf b;
  if (!spares.empty()) {
    b = std::move(spares.back());
    spares.pop_back();
  }
  b.order_key = key;
  bufs.push_back(std::move(b));
  const auto index = static_cast<uint32_t>(bufs.size() - 1);
  if (enter) order.emplace(key, index);
  return index;
}

// The ops held in the layers point into these arrays and are not cleared here, so the layers have
// to be reset in step with this call.
void RenderBufs::reset() {
  vertexs.clear();
  tex_vertexs.clear();
  blur_vertexs.clear();
  gradient_vertexs.clear();
  gauss.clear();
  blur_metas.clear();
  gradient_uniforms.clear();
  gradient_stops.clear();
  textures.clear();
  clips.clear();
  shadow_shapes.clear();
  callbacks.clear();
  composites.clear();
}

RenderLayer& RenderBufs::layer(uint32_t index) {
  if (index == kLastLayer) return last_layer;
  if (index >= layers.size()) {
    ORB_FATAL("internal error: render layer {} of {}", index, layers.size());
  }
  return layers[index];
}

// Goes from the top down: last_layer, then the layers from the back, and in a buffer the newest
// region first. With after set, regions up to and including that node's first one are passed over,
// so repeated calls go deeper: if A, B and C were registered in turn in one buffer under the
// point, null gives C and after C gives B. If after has no region, the result is null.
UiNodePtr RenderBufs::hit_test(float x, float y, const UiNode* after, uint16_t interest) const {
  bool skipping = after != nullptr;
  auto scan = [&](const RenderLayer& l) -> UiNodePtr {
    for (auto it = l.order.rbegin(); it != l.order.rend(); ++it) {
      const RenderBuf& b = l.bufs[it->second];
      for (auto r = b.regions.rbegin(); r != b.regions.rend(); ++r) {
        if (skipping) {
          if (r->node.get() == after) skipping = false;
          continue;
        }
        if (r->rect.contains(x, y) && (r->node->event_flags() & interest) != 0) return r->node;
      }
    }
    return nullptr;
  };
  if (UiNodePtr n = scan(last_layer)) return n;
  for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
    if (UiNodePtr n = scan(*it)) return n;
  }
  return nullptr;
}

// ---- batches -------------------------------------------------------------------------

uint64_t RenderOps::batch_array_len(const RenderBufs& bufs, uint8_t kind) {
  switch (kind) {
    case BatchKind::ColorList:
    case BatchKind::ColorStrip:
    case BatchKind::BlurredShape:
      return bufs.vertexs.size();
    case BatchKind::Bitmap:
    case BatchKind::AlphaBitmap:
      return bufs.tex_vertexs.size();
    case BatchKind::Blur:
      return bufs.blur_vertexs.size();
    case BatchKind::Callback:
      return bufs.callbacks.size();
    case BatchKind::Gradient:
      return bufs.gradient_vertexs.size();
    default:
      return 0;
  }
}

// A colour list is the one kind that may be left open with vertices in it; the others need
// end_batch right after their vertices, and finding some here is fatal. An empty batch leaves no
// op. A start of 12 with 18 vertices in the array gives an op for 12 to 18.
void RenderOps::close_batch(RenderBuf& buf, RenderBufs& bufs) {
  const uint64_t end = batch_array_len(bufs, buf.batch_kind);
  if (buf.batch_kind != BatchKind::None && buf.batch_start < end) {
    if (buf.batch_kind != BatchKind::ColorList) {
      ORB_FATAL("internal error: batch kind {} closed with {} vertices", buf.batch_kind,
                end - buf.batch_start);
    }
    buf.ops.push_back(RenderOp::range(RenderOpKind::ColorList, buf.batch_start, end));
  }
  buf.batch_kind = BatchKind::None;
}

void RenderOps::set_batch_kind(RenderBuf& buf, RenderBufs& bufs, uint8_t kind) {
  // Staying on the same kind keeps the batch open, so draw_fill calls in a row can become one op.
  // For a new kind the start is read from the array now, so call this before appending vertices.
  if (kind == buf.batch_kind) return;
  close_batch(buf, bufs);
  buf.batch_kind = kind;
  buf.batch_start = batch_array_len(bufs, kind);
}

void RenderOps::end_batch(RenderBuf& buf, RenderBufs& bufs) {
  const uint64_t end = batch_array_len(bufs, buf.batch_kind);
  // Textured ops take the newest texture, so it has to be pushed before this call with no other
  // texture after it.
  const auto tex = static_cast<uint32_t>(bufs.textures.empty() ? 0 : bufs.textures.size() - 1);
  switch (buf.batch_kind) {
    case BatchKind::ColorList:
      buf.ops.push_back(RenderOp::range(RenderOpKind::ColorList, buf.batch_start, end));
      break;
    case BatchKind::ColorStrip:
      buf.ops.push_back(RenderOp::range(RenderOpKind::ColorStrip, buf.batch_start, end));
      break;
    case BatchKind::Bitmap:
      buf.ops.push_back(RenderOp::range(RenderOpKind::Bitmap, buf.batch_start, end, tex));
      break;
    case BatchKind::AlphaBitmap:
      buf.ops.push_back(RenderOp::range(RenderOpKind::AlphaBitmap, buf.batch_start, end, tex));
      break;
    default:
      ORB_FATAL("internal error: end_batch on batch kind {}", buf.batch_kind);
  }
  buf.batch_kind = BatchKind::None;
}

void RenderOps::push_plain(RenderBuf& buf, RenderBufs& bufs, const RenderOp& op) {
  close_batch(buf, bufs);
  buf.ops.push_back(op);
}

std::pair<uint64_t, uint64_t> RenderOps::push_clip(RenderBuf& buf, RenderBufs& bufs,
                                                   const Rect& rect) {
  close_batch(buf, bufs);
  const uint64_t p = buf.clip_index;
  // When clip_index is no position in clips, the rect is taken whole. Otherwise it is cut to the
  // clip in force, so a nested clip cannot widen the outer one: 50 to 150 inside 0 to 100 leaves
  // 50 to 100.
  const Rect r = p < bufs.clips.size() ? rect.clip_to(bufs.clips[p]) : rect;
  bufs.clips.push_back(r);
  const uint64_t n = bufs.clips.size() - 1;
  buf.clip_index = n;
  RenderOp op;
  op.kind = RenderOpKind::ClipPush;
  op.a = p;
  op.b = n;
  buf.ops.push_back(op);
  return {p, n};
}

// Takes the pair that push_clip returned, in that order. The entry stays in clips, because ops
// already pushed refer to it by index.
void RenderOps::pop_clip(RenderBuf& buf, RenderBufs& bufs, uint64_t prev, uint64_t left) {
  close_batch(buf, bufs);
  buf.clip_index = prev;
  RenderOp op;
  op.kind = RenderOpKind::ClipPop;
  op.a = prev;
  op.b = left;
  buf.ops.push_back(op);
}

// Finds or creates the buffer for an order key. An index in range supplies its buffer's key,
// raised to min_order when at_least is set: key 5 with min_order 8 becomes 8, and without at_least
// it stays 5. An index past the end uses min_order. The result may differ from index.
uint32_t RenderLayers::layer_at(RenderLayer& layer, uint32_t index, bool at_least,
                                uint64_t min_order) {
  uint64_t key = min_order;
  if (index < layer.bufs.size()) {
    const uint64_t have = layer.bufs[index].order_key;
    key = (at_least && have < min_order) ? min_order : have;
  }
  if (auto it = layer.order.find(key); it != layer.order.end()) return it->second;
  return layer.push_buf(key);
}

// ---- targets -------------------------------------------------------------------------

RenderLayer& Renderers::layer(UiContextData& ctx, uint32_t index) {
  return ctx.render.layer(index);
}

RenderBuf& Renderers::current(UiContextData& ctx) {
  RenderLayer& l = ctx.render.layer(ctx.current_render_layer);
  // A layer without buffers gets its first one here, so drawing code need not prepare it.
  if (l.bufs.empty()) return switch_target(ctx, ctx.current_render_layer, 0);
  if (ctx.current_render_buffer >= l.bufs.size()) {
    ORB_FATAL("internal error: render buffer {} of {}", ctx.current_render_buffer, l.bufs.size());
  }
  return l.bufs[ctx.current_render_buffer];
}

RenderBuf& Renderers::switch_target(UiContextData& ctx, uint32_t layer, uint32_t buffer) {
  RenderBufs& bufs = ctx.render;
  {
    RenderLayer& cur = bufs.layer(ctx.current_render_layer);
    if (ctx.current_render_buffer < cur.bufs.size()) {
      // An open batch is a range in arrays that the buffers share, so it must end before another
      // buffer appends to them.
      RenderOps::flush_batch(cur.bufs[ctx.current_render_buffer], bufs);
    }
  }
  // Layers grow by one at a time: with 3 layers, index 3 adds one and index 4 is fatal in the
  // lookup below.
  if (layer != kLastLayer && layer == bufs.layers.size()) bufs.layers.emplace_back();
  RenderLayer& l = bufs.layer(layer);
  // Missing buffers are created up to the wanted index. A key already in order is not entered
  // again, so such a buffer is reachable by index alone.
  while (l.bufs.size() <= buffer) {
    const uint64_t key = l.max_key();
    l.push_buf(key, !l.order.contains(key));
  }
  ctx.current_render_layer = layer;
  ctx.current_render_buffer = buffer;
  return l.bufs[buffer];
}

Rect Renderers::current_clip(UiContextData& ctx) {
  const ViewScale& v = ctx.meta.view_scale;
  const Rect view{0, 0, v.width, v.height};
  const RenderBuf& b = current(ctx);
  return b.clip_stack.empty() ? view : view.clip_to(b.clip_stack.back());
}

// This clip limits registered regions and current_clip and emits no op, unlike push_clip. The
// stack belongs to the buffer, so push and pop must happen on the same target.
void Renderers::push_region_clip(UiContextData& ctx, const Rect& rect) {
  RenderBuf& b = current(ctx);
  b.clip_stack.push_back(b.clip_stack.empty() ? rect : rect.clip_to(b.clip_stack.back()));
}

void Renderers::pop_region_clip(UiContextData& ctx) {
  RenderBuf& b = current(ctx);
  if (!b.clip_stack.empty()) b.clip_stack.pop_back();
}

// ---- drawing -------------------------------------------------------------------------

void Renderers::draw_fill(const BoxStyle& style, std::span<const Offset> points, Offset offset,
                          UiContextData& ctx) {
  // The border's width and colour control this fill: a width that is zero, negative or NaN draws
  // nothing. The batch stays open afterwards.
  if (points.empty() || !(style.border.width > 0)) return;
  const uint32_t color = style.border.color.resolve(ctx.meta);
  RenderBuf& b = current(ctx);
  RenderOps::set_batch_kind(b, ctx.render, BatchKind::ColorList);
  for (const Offset& p : points)
    ctx.render.vertexs.push_back({color, p.x + offset.x, p.y + offset.y});
}

// A strip gets an op of its own, because two strips in one range would be joined by extra
// triangles. The points are final positions; no offset is added.
std::optional<std::pair<uint64_t, uint64_t>> RenderLayer::push_colored_ops(
    UiContextData& ctx, std::span<const Offset> points, uint32_t color) {
  if (points.empty()) return std::nullopt;
  RenderBuf& b = Renderers::current(ctx);
  RenderOps::set_batch_kind(b, ctx.render, BatchKind::ColorStrip);
  const uint64_t first = ctx.render.vertexs.size();
  for (const Offset& p : points) ctx.render.vertexs.push_back({color, p.x, p.y});
  RenderOps::end_batch(b, ctx.render);
  return std::pair{first, static_cast<uint64_t>(ctx.render.vertexs.size())};
}

void RenderLayer::push_ops(UiContextData& ctx, std::vector<UiVertex> vertices) {
  if (vertices.empty()) return;
  RenderBuf& b = Renderers::current(ctx);
  RenderOps::set_batch_kind(b, ctx.render, BatchKind::ColorStrip);
  ctx.render.vertexs.insert(ctx.render.vertexs.end(), vertices.begin(), vertices.end());
  RenderOps::end_batch(b, ctx.render);
}

void Renderer::fill_rect(UiContextData& ctx, const Rect& rect, uint32_t color) {
  if (rect_is_empty(rect)) return;
  const Offset pts[4] = {{rect.left, rect.top},
                         {rect.left, rect.bottom},
                         {rect.right, rect.top},
                         {rect.right, rect.bottom}};
  RenderLayer::push_colored_ops(ctx, pts, color);
}

std::optional<RenderRecord> Renderers::draw_box(const BoxStyle& style, const Rect& rect,
                                                std::span<const Offset> shape, UiContextData& ctx) {
  if (shape.empty()) return std::nullopt;
  const BoxShadow& bs = style.shadow;
  const Shadow& sh = bs.shadow;
  // The shadow goes in before the box so that the box covers it. With neither offset nor blur it
  // is skipped.
  if (sh.offset.x != 0 || sh.offset.y != 0 || sh.blur_radius != 0) {
    const uint32_t color =
        bs.ty == BoxShadowTy::ThemeColor ? ctx.meta.theme().shadow.to_u32() : sh.color.to_u32();
    draw_shadow(sh, color, rect, style.radius, shape, ctx);
  }
  // Shape points are relative to the rect's corner: (4, 0) in a rect at (100, 50) is drawn at
  // (104, 50). The returned range covers the fill, not the shadow.
  std::vector<Offset> moved(shape.begin(), shape.end());
  for (Offset& p : moved) {
    p.x += rect.left;
    p.y += rect.top;
  }
  const uint32_t bg = style.bg.resolve(ctx.meta);
  auto range = RenderLayer::push_colored_ops(ctx, moved, bg);
  if (!range) return std::nullopt;
  return RenderRecord{ctx.frame_token, range->first, range->second};
}

void Renderers::push_stencil_clip(UiContextData& ctx, std::span<const UiVertex> strip) {
  RenderBuf& b = current(ctx);
  // An open colour list runs to the end of vertexs, so without this close it would take in the
  // strip's vertices as well.
  RenderOps::close_batch(b, ctx.render);
  const uint64_t first = ctx.render.vertexs.size();
  ctx.render.vertexs.insert(ctx.render.vertexs.end(), strip.begin(), strip.end());
  const uint8_t level = ctx.stencil_level;
  const uint8_t next = level == 0xFF ? level : static_cast<uint8_t>(level + 1);
  b.ops.push_back(RenderOp::stencil_enter(level, next, first, ctx.render.vertexs.size()));
  ctx.stencil_shapes.push_back({first, ctx.render.vertexs.size()});
  ctx.stencil_level = next;
}

void Renderers::pop_stencil_clip(UiContextData& ctx) {
  if (ctx.stencil_shapes.empty()) return;
  RenderBuf& b = current(ctx);
  RenderOps::close_batch(b, ctx.render);
  const auto [first, end] = ctx.stencil_shapes.back();
  ctx.stencil_shapes.pop_back();
  // The exit op carries the level after the step down and reuses the strip range saved on entry:
  // leaving level 2 pushes an op with level 1.
  ctx.stencil_level = ctx.stencil_level == 0 ? 0 : static_cast<uint8_t>(ctx.stencil_level - 1);
  b.ops.push_back(RenderOp::stencil_exit(ctx.stencil_level, first, end));
}

void Renderers::push_callback(UiContextData& ctx, std::function<void(GpuCallbackArgs&)> cb) {
  RenderBuf& b = current(ctx);
  ctx.render.callbacks.push_back(std::move(cb));
  RenderOp op;
  op.kind = RenderOpKind::Callback;
  op.a = ctx.render.callbacks.size() - 1;
  RenderOps::push_plain(b, ctx.render, op);
}

namespace {

RenderRecord push_tex_quad(UiContextData& ctx, RenderTexture texture,
                           const std::array<Offset, 4>& c, uint32_t color, uint8_t kind) {
  RenderBuf& b = Renderers::current(ctx);
  // The kind is set before the vertices go in so that the batch starts at this quad. It is ended
  // at once because the quad brings its own texture.
  RenderOps::set_batch_kind(b, ctx.render, kind);
  ctx.render.textures.push_back(std::move(texture));
  const uint64_t first = ctx.render.tex_vertexs.size();
  auto& v = ctx.render.tex_vertexs;
  v.push_back({color, 0, 0, c[0].x, c[0].y, 0});
  v.push_back({color, 0, 1, c[1].x, c[1].y, 0});
  v.push_back({color, 1, 0, c[2].x, c[2].y, 0});
  v.push_back({color, 1, 1, c[3].x, c[3].y, 0});
  RenderOps::end_batch(b, ctx.render);
  return {ctx.frame_token, first, v.size()};
}

RenderRecord push_tex_quad(UiContextData& ctx, RenderTexture texture, const Rect& r, uint32_t color,
                           uint8_t kind) {
  return push_tex_quad(ctx, std::move(texture),
                       {Offset{r.left, r.top}, Offset{r.left, r.bottom}, Offset{r.right, r.top},
                        Offset{r.right, r.bottom}},
                       color, kind);
}

}  // namespace

RenderRecord Renderers::push_alpha_quad(UiContextData& ctx, RenderTexture texture, const Rect& rect,
                                        uint32_t color) {
  return push_tex_quad(ctx, std::move(texture), rect, color, BatchKind::AlphaBitmap);
}

RenderRecord Renderers::push_alpha_quad_corners(UiContextData& ctx, RenderTexture texture,
                                                const std::array<Offset, 4>& corners,
                                                uint32_t color) {
  return push_tex_quad(ctx, std::move(texture), corners, color, BatchKind::AlphaBitmap);
}

RenderRecord Renderers::push_bitmap_quad(UiContextData& ctx, RenderTexture texture,
                                         const Rect& rect) {
  return push_tex_quad(ctx, std::move(texture), rect, 0xFFFFFFFF, BatchKind::Bitmap);
}

void render_op_with_defaults(const UiBitmapTexture& image, uint32_t width, uint32_t height,
                             Offset pos, UiContextData& ctx) {
  const float s = ctx.meta.view_scale.scale;
  // Width and height are in pixels, so they are divided by the scale: 64 pixels at scale 2 cover
  // 32 units.
  const Rect r{pos.x, pos.y, pos.x + static_cast<float>(width) / s,
               pos.y + static_cast<float>(height) / s};
  RenderRecord rec =
      Renderers::push_alpha_quad(ctx, {image.bind_group, image.texture}, r, 0xFFFFFFFF);
  rec.token.reset();
}

std::optional<Rect> RenderNodeSlot::register_rect(UiNode& node, const Rect& reactive,
                                                  const Rect& visible, UiContextData& ctx) {
  {
    UiNodeGuard g(node);
    g->visible_rect = visible;
    g->reactive_rect = reactive;
    g->render_layer = ctx.current_render_layer;
    g->render_buffer = ctx.current_render_buffer;
    g->registered_frame = ctx.render_generation;
  }
  // The node has its rects and target stored by now even if no region follows. Without a region
  // hit_test cannot find it, which is the result for flags sharing no bit with 0x207, a frozen
  // context or a fully clipped rect.
  if ((node.event_flags() & 0x207) == 0 || ctx.frozen) return std::nullopt;
  RenderBuf& b = Renderers::current(ctx);
  const Rect clipped = b.clip_stack.empty() ? reactive : reactive.clip_to(b.clip_stack.back());
  if (rect_is_empty(clipped)) return std::nullopt;
  b.regions.push_back({clipped, UiNodePtr::from_ref(node)});
  return clipped;
}

Rect viewport_rect(const Rect& view, std::optional<Rect> bottom_area, const BoxInsets& safe) {
  Rect r = view;
  // The area counts when its bottom is within 5 units of the view's; one floating higher is
  // ignored. With a view from 0 to 800 and an area from 500 to 798, the bottom becomes 500. The
  // safe inset is intersected, not added, so a bottom inset of 34 still leaves 500.
  if (bottom_area && std::fabs(view.bottom - bottom_area->bottom) <= 5) {
    r.bottom = std::min(r.bottom, bottom_area->top);
  }
  return r.clip_to(view.inset(safe));
}

}  // namespace orbgui
