/*
 * Turns a widget tree into a presented frame in two steps. run_frame_passes() takes the tree
 * through update, layout, place, prepare and render, which records vertex arrays and operations in
 * the context and uploads the arrays when a GPU is attached. render_to_gpu() then walks the
 * recorded operations with a Replay, copies the finished picture to the surface and presents it.
 * Operations hold index ranges into the arrays instead of data, so they are meaningful only
 * together with the arrays of the same frame. RenderBufCache outlives single frames and is trimmed
 * by age and total size as each frame is rendered.
 */
#include "orbgui/ui/ui_context/ui_view.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <mutex>

#include "orbgui/app/event_loop.h"
#include "orbgui/gpu/encoder.h"
#include "orbgui/ui/ui_context/layer_cache.h"
#include "orbgui/ui/ui_context/ui_gpu.h"
#include "orbgui/ui/ui_node/ui_node.h"
#include "orbgui/ui/ui_view/view_runtime.h"
#include "orblib/macros/logger.h"
#include "orblib/taskpool/max_worker_task_pool.h"

namespace orbgui {
namespace {

constexpr std::string_view kLogTarget = "orbgui::ui::ui_context";

using gpu::LoadOp;
using gpu::RenderPass;
using gpu::RenderPassDescriptor;

// The span borrows the vector's storage, so it is valid only until the vector grows or dies.
template <class T>
std::span<const uint8_t> bytes_of_vec(const std::vector<T>& v) {
  return {reinterpret_cast<const uint8_t*>(v.data()), v.size() * sizeof(T)};
}

// Uploads one array, recreating the buffer at exactly the data's size when it is too
// small; true when the buffer was recreated.
template <class T>
bool upload(UiContextGpu& g, std::shared_ptr<gpu::Buffer>& buf, const std::vector<T>& data) {
  // With no data the old buffer stays bound and false is returned, so callers keep bind groups
  // that still refer to it.
  if (data.empty() || !buf) return false;
  const auto bytes = bytes_of_vec(data);
  bool recreated = false;
  if (buf->size() < bytes.size()) {
    auto bigger = g.device->create_buffer({buf->label(), bytes.size(), buf->usage()});
    buf = std::move(bigger);
    recreated = true;
  }
  g.queue->write_buffer(*buf, 0, bytes);
  return recreated;
}

// Float to unsigned conversion is undefined outside the target range, so both ends are cut off
// first. 4294967040 is the largest float below 2^32; from there on the result is the maximum.
uint32_t sat_u32(float v) {
  if (!(v > 0)) return 0;  // NaN and negatives
  if (v >= 4294967040.0f) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(v);
}

}  // namespace

// Converts a clip rectangle from logical units to a pixel scissor that lies within the target.
// With scale 1 and a target 100 wide, a clip from 90 to 130 gives x = 90 and an extent of 40,
// which is then cut to 10.
ScissorRect scissor_of(const RenderBufs& bufs, uint64_t clip, float scale, uint32_t width_px,
                       uint32_t height_px) {
  // An index outside the list means no clip is active, so the whole target is open.
  if (clip >= bufs.clips.size()) return {0, 0, width_px, height_px};
  const Rect& c = bufs.clips[clip];
  const float x0 = c.left * scale, y0 = c.top * scale, x1 = c.right * scale, y1 = c.bottom * scale;
  // Written as negated comparisons so that NaN edges also count as empty. An empty clip becomes a
  // single pixel at the origin, never a zero extent.
  if (!(x0 < x1) || !(y0 < y1)) return {0, 0, 1, 1};
  ScissorRect r{sat_u32(x0), sat_u32(y0), sat_u32(x1 - x0), sat_u32(y1 - y0)};
  // Kept inside the target, as GL asks: clamp the origin, then the extent.
  r.x = std::min(r.x, width_px > 0 ? width_px - 1 : 0);
  r.y = std::min(r.y, height_px > 0 ? height_px - 1 : 0);
  r.width = std::max<uint32_t>(1, std::min(r.width, width_px - r.x));
  r.height = std::max<uint32_t>(1, std::min(r.height, height_px - r.y));
  return r;
}

UiView::UiView(UiContext ctx, UiWidgetBox root) : ctx(std::move(ctx)), root(std::move(root)) {
  // The event handler is shared by the whole process, so only the first view constructed installs
  // it, even when views are created on several threads.
  static std::once_flag installed;
  std::call_once(installed, [] { install_view_event_handler(); });
}

UiNodePtr UiView::root_node() const {
  // ui_node() is reached through a non-const box, hence the cast; the node pointer is only copied
  // here.
  return const_cast<UiWidgetBox&>(root).ui_node();
}

bool UiView::wants_ticks() const {
  UiNodePtr r = root_node();
  return r && (r->event_flags() & WidgetEventFlags::TICK) != 0;
}

// ---- passes --------------------------------------------------------------------------

void UiView::clear_root_status(uint16_t a, UiWidget& root, uint16_t b) {
  UiNodePtr& node = root.widget_mut().ui_node();
  if (!node) return;
  if (((node->own_status() | node->subtree_status()) & a) == 0) return;
  {
    UiNodeGuard g(*node);
    auto swap_bits = [&](NodeWord& w) {
      const uint16_t v = w.get();
      // A word with none of the bits of a is left alone, so b is not added to nodes that were not
      // flagged.
      if (v & a) w.set(static_cast<uint16_t>((v & ~a) | b));
    };
    // Read before the swap, which clears the very bits this test needs. When only the node itself
    // was flagged, the children are skipped.
    const bool descend = (g->subtree_status.get() & a) != 0;
    swap_bits(g->own_status);
    swap_bits(g->subtree_status);
    if (!descend) return;
  }
  root.widget_mut().children().for_each_mut([&](UiWidget& c) { clear_root_status(a, c, b); });
}

// Runs the passes in a fixed order under the context lock: each one uses what the previous one
// stored. Deferred work comes last, once the frame's data is complete.
void UiView::run_frame_passes(bool skip) {
  if (skip) return;
  // Declared before the guard, so it is destroyed after it: whatever the entries still own is
  // released once the context is unlocked.
  std::vector<DeferredEntry> work;
  auto guard = ctx.lock();
  UiContextData& d = *guard;
  d.render_generation = static_cast<uint16_t>(d.render_generation + 1);
  // render_to_gpu() refuses to draw while this is set; clearing it says the arrays now being built
  // match the new view size.
  d.render_flags.view_resized = 0;
  d.render.reset();
  d.render.for_each_layer([](RenderLayer& l) { l.reset(); });

  UiWidgetCore& core = root.widget_mut();
  core.update(d);
  const ViewScale& v = d.meta.view_scale;
  UiLayoutInfo info{{0, 0}, v.width, v.height};
  UnitLayoutRes res = core.layout(info, d.meta);
  // Makes the root's size finite and non-negative. In a view 800 wide, an infinite width becomes
  // 800, while NaN or -5 becomes 0.
  auto fix = [](float s, float fallback) {
    if (std::isinf(s)) s = fallback;
    return std::isnan(s) || s < 0 ? 0.0f : s;
  };
  res.size = {fix(res.size.width, v.width), fix(res.size.height, v.height)};
  const UiWidgetRect placed = core.place(res.rect(), d);
  core.prepare_render(placed, d);
  clear_root_status(UiNodeStatus::NEED_LAYOUT, root, UiNodeStatus::NEED_RENDER);
  // Clip stacks used by the prepare pass must be empty before rendering starts, and render_root()
  // does not clear them itself.
  d.render.for_each_layer([](RenderLayer& l) {
    for (auto& [key, index] : l.order) l.bufs[index].clip_stack.clear();
  });
  render_root(root, d, false);
  d.changes = 0;

  // Taking the list by swap leaves the member empty, so an entry added while these run waits for
  // the next call instead of disturbing the loop.
  work.swap(deferred);
  for (DeferredEntry& e : work) {
    if (auto* t = std::get_if<DeferredTask>(&e)) {
      // Bit 0 makes a task run here, on this thread and with the context lock still held; other
      // tasks go to the worker pool.
      if (t->flags & 1) {
        t->fn();
      } else {
        orblib::taskpool::global_pool().spawn(std::move(t->fn));
      }
    } else {
      send_app_event(std::move(std::get<AppEvent>(e)));
    }
  }
}

// Records the tree's drawing into emptied arrays, then uploads them. The caller must hold the
// context, and layout must be finished, because placement is not recomputed here.
void UiView::render_root(UiWidget& root, UiContextData& ctx, bool skip) {
  if (skip) return;
  RenderBufs& r = ctx.render;
  r.reset();
  // Operations point into the arrays just emptied; the hit regions of the prepare pass stay.
  r.for_each_layer([](RenderLayer& l) {
    for (RenderBuf& b : l.bufs) {
      b.ops.clear();
      b.batch_kind = BatchKind::None;
      b.clip_index = kNoClip;
    }
  });
  const ViewScale& v = ctx.meta.view_scale;
  // A quad over the whole view as a four-vertex strip. It has to occupy vertices 0 to 3, because
  // Replay::end_layer() draws exactly that range to restore the frame.
  r.tex_vertexs.push_back({0, 0, 0, 0, 0, 0});
  r.tex_vertexs.push_back({0, 0, 1, 0, v.height, 0});
  r.tex_vertexs.push_back({0, 1, 0, v.width, 0, 0});
  r.tex_vertexs.push_back({0, 1, 1, v.width, v.height, 0});
  ctx.new_frame_token();
  ctx.stencil_level = 0;
  ctx.stencil_shapes.clear();
  Renderers::switch_target(ctx, kLastLayer, 0);

  root.widget_mut().render(ctx);

  UiView::clear_root_status(UiNodeStatus::NEED_RENDER, root, 0);
  if (!ctx.render_buf_cache) ctx.render_buf_cache = std::make_shared<RenderBufCache>();
  ctx.render_buf_cache->compact(static_cast<uint16_t>(ctx.frame_counter));
  ++ctx.frame_counter;
  // Closes the batch left open by the last widget. It must come before the uploads, which send the
  // arrays as they stand.
  RenderOps::flush_batch(Renderers::current(ctx), r);

  if (ctx.gpu) {
    UiContextGpu& g = *ctx.gpu;
    UiRenderTargets& t = g.targets;
    g.sync_ui_meta(v);
    upload(g, g.buffer_vertexs, r.vertexs);
    upload(g, g.bitmap_vertexs, r.tex_vertexs);
    // Bind groups name a particular buffer object, so the result matters for buffers used in one.
    // Plain vertex buffers are bound afresh at each draw and their result is ignored.
    const bool gauss_new = upload(g, g.buf_blur_gauss_list, r.gauss);
    const bool metas_new = upload(g, g.buf_blur_meta_list, r.blur_metas);
    upload(g, g.blur_vertexs, r.blur_vertexs);
    upload(g, t.gradient_vertexs, r.gradient_vertexs);
    const bool uni_new = upload(g, t.gradient_uniform_list, r.gradient_uniforms);
    const bool stops_new = upload(g, t.gradient_stops, r.gradient_stops);
    // The three blur groups share both lists and differ only in the texture they read, so a new
    // buffer for either list means rebuilding all three. Otherwise they would go on reading the
    // old buffer.
    if (gauss_new || metas_new) {
      auto mk = [&](const gpu::TextureView& tex, const char* label) {
        return UiContextGpu::blur_bind_group(*g.device, *t.blur_bind_group_layout, *t.blur_sampler,
                                             tex, *g.buf_blur_gauss_list, *g.buf_blur_meta_list,
                                             label);
      };
      t.blur_x_bindgroup = mk(*t.render_view, "blur_x_bindgroup");
      t.blur_shadow_x_bindgroup = mk(*t.shadow_view, "blur_shadow_x_bindgroup");
      t.blur_y_bindgroup = mk(*t.blur_view, "blur_y_bindgroup");
    }
    if (uni_new || stops_new) {
      t.gradient_bind_group = UiContextGpu::gradient_bind_group(
          *g.device, *t.gradient_bind_group_layout, *t.gradient_uniform_list, *t.gradient_stops);
    }
  }
  ctx.render_buf_cache->compact(static_cast<uint16_t>(ctx.frame_counter));
  // Set last and under the token's lock, so whoever sees it under the same lock also sees the
  // uploads already queued.
  std::lock_guard lk(ctx.frame_token->lock);
  ctx.frame_token->uploaded = 1;
}

// ---- replay --------------------------------------------------------------------------

namespace {

// Replays recorded operations into one command encoder. At most one render pass is open in pass_;
// operations that need another target end it, do their work and open the main pass again. clip_
// and level_ mirror the scissor and stencil state so that restore() can set it in each new pass,
// and layers_ is the stack of composite layers now open.
class Replay {
 public:
  Replay(UiContextData& ctx, UiContextGpu& g)
      : ctx_(ctx), g_(g), t_(g.targets), enc_(g.device->create_command_encoder("render")) {}

  bool msaa() const { return t_.msaa_view != nullptr; }

  // Opens the pass on the frame's own texture. Clear starts a frame and Load resumes one, and the
  // same choice applies to the stencil, so clips entered before an interruption still hold. With
  // multisampling the drawing goes to the multisample texture and is resolved into the render
  // texture.
  void begin_main(LoadOp load, const gpu::Color& clear) {
    RenderPassDescriptor pd;
    pd.label = "main";
    pd.color_attachment = {msaa() ? t_.msaa_view.get() : t_.render_view.get(),
                           msaa() ? t_.render_view.get() : nullptr, load, clear};
    pd.depth_stencil_attachment =
        gpu::RenderPassDepthStencilAttachment{t_.stencil_view.get(), load, 0};
    // Kept for the Callback operation, which hands both views to user code after this pass has
    // ended.
    color_view_ = pd.color_attachment.view;
    resolve_view_ = pd.color_attachment.resolve_target;
    pass_ = enc_.begin_render_pass(pd);
    restore();
  }
  // A pass on the opacity texture (through the multisample texture).
  void begin_opacity(LoadOp stencil_load) {
    RenderPassDescriptor pd;
    pd.label = "composite layer";
    pd.color_attachment = {msaa() ? t_.msaa_view.get() : t_.opacity_view.get(),
                           msaa() ? t_.opacity_view.get() : nullptr,
                           LoadOp::Clear,
                           {}};
    pd.depth_stencil_attachment =
        gpu::RenderPassDepthStencilAttachment{t_.stencil_view.get(), stencil_load, 0};
    pass_ = enc_.begin_render_pass(pd);
    restore();
  }
  // Destroying the pass object ends the pass. The encoder accepts no copies and no other pass
  // until then.
  void end_pass() { pass_.reset(); }

  // A new pass starts with default scissor, bindings and stencil reference, so these are set again
  // each time. Group 1 is left out because the operations that need it bind it themselves.
  void restore() {
    const ScissorRect s =
        scissor_of(ctx_.render, clip_, ctx_.meta.view_scale.scale, t_.width, t_.height);
    pass_->set_scissor_rect(s.x, s.y, s.width, s.height);
    pass_->set_bind_group(0, *g_.ui_meta_bind_group);
    pass_->set_stencil_reference(level_);
  }

  // Draws vertices first to end - 1, skipping empty ranges. The start is applied as a byte offset:
  // for 12-byte colour vertices, 100 to 104 binds at byte 1200 and draws 4.
  void draw(const gpu::RenderPipeline& p, const gpu::Buffer& vb, uint64_t stride, uint64_t first,
            uint64_t end) {
    if (end <= first) return;
    pass_->set_pipeline(p);
    pass_->set_vertex_buffer(0, vb, first * stride);
    pass_->draw(static_cast<uint32_t>(end - first));
  }
  void draw_colour(const gpu::RenderPipeline& p, uint64_t a, uint64_t b) {
    draw(p, *g_.buffer_vertexs, sizeof(UiVertex), a, b);
  }
  void draw_tex(const gpu::RenderPipeline& p, uint64_t a, uint64_t b) {
    draw(p, *g_.bitmap_vertexs, sizeof(UiTexVertex), a, b);
  }
  void bind_texture(uint32_t index) {
    if (index >= ctx_.render.textures.size()) {
      ORB_FATAL("internal error: texture index {} of {}", index, ctx_.render.textures.size());
    }
    pass_->set_bind_group(1, *ctx_.render.textures[index].bind_group);
  }

  // Each buffer starts without a clip and at stencil level 0, so nothing left over from the
  // previous buffer affects it.
  void buffer(const RenderBuf& b) {
    level_ = 0;
    clip_ = kNoClip;
    restore();
    for (const RenderOp& op : b.ops) this->op(op);
  }

  void op(const RenderOp& op);
  void copy_to_cache(LayerCache& cache);
  void draw_cache(LayerCache& cache, const std::pair<uint64_t, uint64_t>& range, bool pm);
  void begin_layer(const RenderOp& op);
  void end_layer();
  void frame_copy(gpu::Texture& surface);
  gpu::CommandEncoder& encoder() { return enc_; }

 private:
  UiContextData& ctx_;
  UiContextGpu& g_;
  UiRenderTargets& t_;
  gpu::CommandEncoder enc_;
  std::unique_ptr<RenderPass> pass_;
  const gpu::TextureView* color_view_ = nullptr;
  const gpu::TextureView* resolve_view_ = nullptr;
  uint64_t clip_ = kNoClip;
  uint8_t level_ = 0;
  // Points into the context's composites array, which must therefore not grow or move during the
  // replay.
  std::vector<const CompositeRecord*> layers_;
};

// Carries out one operation. The meaning of a and b depends on the kind: for most draws a vertex
// range, for clips an index, for callbacks a slot.
void Replay::op(const RenderOp& op) {
  namespace K = RenderOpKind;
  switch (op.kind) {
    case K::ColorStrip:
      draw_colour(*g_.triangle_strip_pipeline, op.a, op.b);
      break;
    case K::ColorList:
      draw_colour(*g_.triangle_list_pipeline, op.a, op.b);
      break;
    case K::Bitmap:
    case K::BitmapPm:
    case K::Opacity:
    case K::AlphaBitmap:
    case K::GlyphAlpha:
    case K::GlyphRgba: {
      bind_texture(op.index);
      const gpu::RenderPipeline* p = op.kind == K::Bitmap        ? g_.bitmap_pipeline.get()
                                     : op.kind == K::BitmapPm    ? g_.bitmap_pipeline_pm.get()
                                     : op.kind == K::Opacity     ? g_.opacity_pipeline.get()
                                     : op.kind == K::AlphaBitmap ? g_.alpha_bitmap_pipeline.get()
                                     : op.kind == K::GlyphAlpha
                                         ? g_.glyph_alpha_array_pipeline.get()
                                         : g_.glyph_rgba_array_pipeline.get();
      draw_tex(*p, op.a, op.b);
      break;
    }
    case K::BackdropBlur: {
      // A texture cannot be sampled while it is being drawn to, so the main pass stops here. The
      // first pass reads the frame and blurs along x; the resumed main pass reads that result and
      // blurs along y, over the same vertices.
      end_pass();
      {
        RenderPassDescriptor pd;
        pd.label = "backdrop blur x";
        pd.color_attachment = {msaa() ? t_.msaa_view.get() : t_.blur_view.get(),
                               msaa() ? t_.blur_view.get() : nullptr,
                               LoadOp::Load,
                               {}};
        auto p = enc_.begin_render_pass(pd);
        p->set_bind_group(0, *g_.ui_meta_bind_group);
        p->set_bind_group(1, *t_.blur_x_bindgroup);
        p->set_pipeline(*t_.blur_x_pipeline);
        p->set_vertex_buffer(0, *g_.blur_vertexs, op.a * sizeof(UiBlurVertex));
        p->draw(static_cast<uint32_t>(op.b - op.a));
      }
      begin_main(LoadOp::Load, {});
      pass_->set_bind_group(1, *t_.blur_y_bindgroup);
      draw(*t_.blur_y_pipeline, *g_.blur_vertexs, sizeof(UiBlurVertex), op.a, op.b);
      break;
    }
    // Three steps: the shapes are drawn into the shadow texture, blurred along x into the blur
    // texture, then blurred along y straight into the frame. The first two attachments have one
    // sample per pixel, and a pipeline's sample count must match its target, hence the pipelines
    // without multisampling.
    case K::BlurredShapes: {
      end_pass();
      {
        RenderPassDescriptor pd;
        pd.label = "shadow shapes";
        pd.color_attachment = {t_.shadow_view.get(), nullptr, LoadOp::Clear, {}};
        auto p = enc_.begin_render_pass(pd);
        p->set_bind_group(0, *g_.ui_meta_bind_group);
        p->set_pipeline(op.flag ? *g_.triangle_strip_no_msaa_pipeline
                                : *g_.triangle_list_no_msaa_pipeline);
        // c and d delimit entries of shadow_shapes, each itself a vertex range, so one shadow can
        // be made of several separate shapes.
        for (uint32_t i = op.c; i < op.d && i < ctx_.render.shadow_shapes.size(); ++i) {
          const auto [first, end] = ctx_.render.shadow_shapes[i];
          if (end <= first) continue;
          p->set_vertex_buffer(0, *g_.buffer_vertexs, uint64_t{first} * sizeof(UiVertex));
          p->draw(end - first);
        }
      }
      {
        RenderPassDescriptor pd;
        pd.label = "shadow blur x";
        pd.color_attachment = {t_.blur_view.get(), nullptr, LoadOp::Clear, {}};
        auto p = enc_.begin_render_pass(pd);
        p->set_bind_group(0, *g_.ui_meta_bind_group);
        p->set_bind_group(1, *t_.blur_shadow_x_bindgroup);
        p->set_pipeline(*t_.blur_x_no_msaa_pipeline);
        p->set_vertex_buffer(0, *g_.blur_vertexs, op.a * sizeof(UiBlurVertex));
        p->draw(static_cast<uint32_t>(op.b - op.a));
      }
      begin_main(LoadOp::Load, {});
      pass_->set_bind_group(1, *t_.blur_y_bindgroup);
      draw(*t_.blur_shadow_y_pipeline, *g_.blur_vertexs, sizeof(UiBlurVertex), op.a, op.b);
      break;
    }
    case K::Gradient: {
      // All gradients share one bind group; the dynamic offset picks the slot. Index 3 reads the
      // uniforms starting at 3 * kGradientSlotSize.
      const uint32_t off = op.index * kGradientSlotSize;
      pass_->set_bind_group(1, *t_.gradient_bind_group, std::span<const uint32_t>(&off, 1));
      pass_->set_pipeline(*t_.gradient_pipeline);
      pass_->set_vertex_buffer(0, *t_.gradient_vertexs);
      pass_->draw(static_cast<uint32_t>(op.b - op.a), 1, static_cast<uint32_t>(op.a));
      break;
    }
    // The recorded operations carry the clip to enter in b and the one to return to in a, so no
    // clip stack is needed during replay.
    case K::ClipPush:
      clip_ = op.b;
      restore();
      break;
    case K::ClipPop:
      clip_ = op.a;
      restore();
      break;
    // The enter shape is drawn against the level outside the clip, and what follows against
    // new_level. Updating level_ matters as well as the pass, since restore() uses it when a later
    // operation interrupts the pass.
    case K::StencilEnter:
      pass_->set_stencil_reference(op.level);
      draw_colour(*g_.clip_enter_pipeline, op.a, op.b);
      level_ = op.new_level;
      pass_->set_stencil_reference(level_);
      break;
    case K::StencilExit:
      // The exit shape is drawn with op.level as the reference, and that level stays current for
      // the drawing after it.
      level_ = op.level;
      pass_->set_stencil_reference(level_);
      draw_colour(*g_.clip_exit_pipeline, op.a, op.b);
      pass_->set_stencil_reference(level_);
      break;
    // User code receives the encoder and may open passes of its own, so ours must be closed. The
    // clip is passed in logical units, the full view when there is none. An empty callback is
    // skipped, but the main pass is still reopened.
    case K::Callback: {
      end_pass();
      const ViewScale& v = ctx_.meta.view_scale;
      GpuCallbackArgs args{enc_, color_view_, resolve_view_,
                           clip_ < ctx_.render.clips.size() ? ctx_.render.clips[clip_]
                                                            : Rect{0, 0, v.width, v.height}};
      if (op.a < ctx_.render.callbacks.size() && ctx_.render.callbacks[op.a]) {
        ctx_.render.callbacks[op.a](args);
      }
      begin_main(LoadOp::Load, {});
      break;
    }
    case K::BeginLayer:
      begin_layer(op);
      break;
    case K::EndLayer:
      end_layer();
      break;
    default:
      ORB_FATAL("internal error: render operation kind {}", op.kind);
  }
}

// Saves the layer's region of the opacity texture at the cache texture's origin. It must run
// between passes. The extent is the smallest of the wanted size, what is left of the source and
// the cache texture: from x = 700 in a source 800 wide, a wanted width of 200 copies at most 100.
void Replay::copy_to_cache(LayerCache& cache) {
  const gpu::BindGroup* bg = composite_cache_texture(cache, ctx_);
  if (!bg || !cache.texture) return;
  const gpu::Texture& src = *t_.opacity_texture;
  if (cache.px_x < 0 || cache.px_y < 0 || static_cast<uint32_t>(cache.px_x) >= src.width() ||
      static_cast<uint32_t>(cache.px_y) >= src.height()) {
    return;
  }
  const auto x = static_cast<uint32_t>(cache.px_x), y = static_cast<uint32_t>(cache.px_y);
  const uint32_t w = std::min({cache.px_width, src.width() - x, cache.texture->width()});
  const uint32_t h = std::min({cache.px_height, src.height() - y, cache.texture->height()});
  if (w == 0 || h == 0) return;
  enc_.copy_texture_to_texture({&src, 0, {x, y, 0}}, {cache.texture.get(), 0, {}}, {w, h, 1});
}

// Draws a saved layer into the open pass. pm selects the premultiplied bitmap pipeline, used to
// put an outer layer's content back; otherwise the opacity pipeline composites a finished layer.
void Replay::draw_cache(LayerCache& cache, const std::pair<uint64_t, uint64_t>& range, bool pm) {
  const gpu::BindGroup* bg = composite_cache_texture(cache, ctx_);
  if (!bg) return;
  pass_->set_bind_group(1, *bg);
  draw_tex(pm ? *g_.bitmap_pipeline_pm : *g_.opacity_pipeline, range.first, range.second);
}

void Replay::begin_layer(const RenderOp& op) {
  end_pass();
  // All layers share one opacity texture and begin_opacity() clears it, so the enclosing layer's
  // content has to be saved first.
  if (!layers_.empty()) copy_to_cache(*layers_.back()->cache);
  if (op.index < ctx_.render.composites.size())
    layers_.push_back(&ctx_.render.composites[op.index]);
  begin_opacity(LoadOp::Load);
}

// Finishes the innermost layer: its pixels go to its cache, then are drawn over either the
// enclosing layer or the frame. Saving comes first because the next opacity pass clears the
// texture.
void Replay::end_layer() {
  end_pass();
  if (layers_.empty()) {
    begin_main(LoadOp::Load, {});
    return;
  }
  const CompositeRecord* rec = layers_.back();
  layers_.pop_back();
  LayerCache& cache = *rec->cache;
  std::lock_guard lk(cache.lock);
  // The record is already popped, so a non-empty stack means this layer was nested in another.
  if (cache.retain || !layers_.empty()) cache.valid = 1;
  copy_to_cache(cache);
  begin_opacity(LoadOp::Load);
  if (!layers_.empty()) {
    LayerCache& outer = *layers_.back()->cache;
    // The outer layer's content so far, then this layer over it; the outer goes on.
    draw_cache(outer, layers_.back()->range0, true);
    draw_cache(cache, rec->range1, false);
    return;
  }
  // Put the frame so far back into the shared target, then composite onto it.
  pass_->set_stencil_reference(0);
  pass_->set_scissor_rect(0, 0, t_.width, t_.height);
  pass_->set_bind_group(1, *t_.texture_bindgroup_nearest);
  draw_tex(*g_.bitmap_pipeline_replace, 0, 4);
  end_pass();
  begin_main(LoadOp::Load, {});
  draw_cache(cache, rec->range1, false);
}

// Brings the finished frame to the surface. A texture copy does no conversion, so it serves only
// equal formats; otherwise a quad is drawn, with a separate pipeline for sRGB surfaces.
void Replay::frame_copy(gpu::Texture& surface) {
  const uint32_t w = std::min(t_.width, surface.width());
  const uint32_t h = std::min(t_.height, surface.height());
  if (surface.format() == t_.render_texture->format()) {
    enc_.copy_texture_to_texture({t_.render_texture.get(), 0, {}}, {&surface, 0, {}}, {w, h, 1});
    return;
  }
  auto sampler = g_.device->create_sampler({"frame cp sampler"});
  gpu::BindGroupDescriptor bd{"frame cp bindgroup", g_.frame_cp_bind_group_layout.get(), {}};
  bd.entries.push_back({0, {nullptr, 0, 0, t_.render_view.get(), nullptr}});
  bd.entries.push_back({1, {nullptr, 0, 0, nullptr, sampler.get()}});
  auto group = g_.device->create_bind_group(bd);
  auto view = surface.create_view();
  RenderPassDescriptor pd;
  pd.label = "frame copy";
  pd.color_attachment = {view.get(), nullptr, LoadOp::Clear, {}};
  auto p = enc_.begin_render_pass(pd);
  p->set_pipeline(gpu::is_srgb(surface.format()) ? *g_.frame_copy_srgb_pipeline
                                                 : *g_.frame_copy_pipeline);
  p->set_bind_group(0, *group);
  p->set_vertex_buffer(0, *g_.buffer_ui_view_vertexs);
  p->draw(4);
}

}  // namespace

// Draws and presents the last recorded frame. Returns false without submitting anything if the
// arrays predate a resize, too many frames are pending, or the surface gives no usable texture.
bool UiView::render_to_gpu(UiContextData& ctx, gpu::Surface& surface) {
  if (ctx.render_flags.view_resized) return false;
  if (!ctx.gpu) return false;
  UiContextGpu& g = *ctx.gpu;
  // Polling lets completion callbacks run, which lowers the in-flight count read next; without it
  // finished frames could still count as pending.
  g.device->poll(gpu::PollMode::Poll);
  const uint32_t in_flight = ctx.in_flight->load();
  if (in_flight >= 3) {
    ORB_ERROR("Delay render queue full: {}", in_flight);
    return false;
  }
  auto acquired = surface.get_current_texture();
  if (auto* st = std::get_if<gpu::SurfaceStatus>(&acquired)) {
    switch (*st) {
      case gpu::SurfaceStatus::Suboptimal:
      case gpu::SurfaceStatus::Outdated:
        ctx.render_flags.surface_outdated = 1;
        return false;
      case gpu::SurfaceStatus::Lost:
        ORB_ERROR("Surface lost");
        return false;
      default:
        return false;
    }
  }
  gpu::SurfaceTexture& frame = std::get<gpu::SurfaceTexture>(acquired);
  if (frame.suboptimal()) {
    ctx.render_flags.surface_outdated = 1;
    return false;
  }
  if (!frame.texture()) {
    ORB_ERROR("Surface validation error");
    return false;
  }

  gpu::Color clear{};
  // A transparent background clears to zero. Otherwise the theme's base colour is used at alpha
  // 220/255, about 0.86, so the window is still slightly see-through.
  if (!ctx.render_flags.transparent_bg) {
    const Color bg = ctx.meta.theme().base_color.bg;
    clear = {bg.r / 255.0, bg.g / 255.0, bg.b / 255.0, 220.0 / 255.0};
  }
  {
    Replay replay(ctx, g);
    replay.begin_main(LoadOp::Clear, clear);
    ctx.render.for_each_layer([&](RenderLayer& l) {
      // order, not the position in bufs, decides what is painted on top.
      for (auto& [key, index] : l.order) replay.buffer(l.bufs[index]);
    });
    replay.end_pass();
    replay.frame_copy(*frame.texture());
    g.queue->submit(replay.encoder().finish());
  }
  // Counted before the callback is registered, so its decrement cannot come first and wrap the
  // unsigned count. The callback holds its own copy of the counter's pointer and does not refer to
  // ctx.
  ctx.in_flight->fetch_add(1);
  g.queue->on_submitted_work_done([counter = ctx.in_flight] { counter->fetch_sub(1); });
  frame.present();
  return true;
}

// ---- the render buffer cache ---------------------------------------------------------

size_t RenderBufIdHash::operator()(const RenderBufId& id) const noexcept {
  uint32_t h = 0;
  auto add = [&](uint32_t v) { h = (std::rotl(h, 5) ^ v) * 656542357u; };
  add(static_cast<uint32_t>(id.a));
  add(static_cast<uint32_t>(id.a >> 32));
  add(id.b);
  add(id.c);
  add(id.d);
  add(id.e);
  return h;
}

void RenderBufCache::insert(const RenderBufId& id, Entry e) {
  total += e.bytes();
  // try_emplace leaves e untouched when the key exists, so e can still be moved in below. total
  // then loses the old entry's bytes: replacing 40 bytes with 60 adds 60, then subtracts 40.
  auto [it, fresh] = entries.try_emplace(id, std::move(e));
  if (!fresh) {
    total -= it->second.bytes();
    it->second = std::move(e);
  }
}

// A hit also renews the entry's age, which keeps compact() from evicting it. The pointer holds
// only until the entry is erased.
RenderBufCache::Entry* RenderBufCache::get(const RenderBufId& id, uint16_t frame) {
  auto it = entries.find(id);
  if (it == entries.end()) return nullptr;
  it->second.last_used = frame;
  return &it->second;
}

// Keeps total near an adaptive threshold. Old entries are swept when total exceeds it, or when it
// has stood for more than 511 frames and is at least an eighth used; it rises if the sweep frees
// too little and falls when mostly unused. With threshold 80 and total 100, a sweep down to 70
// leaves it at 80, but one down to 90 raises it to 90.
void RenderBufCache::compact(uint16_t frame) {
  // The subtraction wraps in 16 bits, so ages stay right when the counter overflows: frame 5 and
  // since 65530 give 11.
  auto age = [&](uint16_t since) { return static_cast<uint16_t>(frame - since); };
  if (threshold < total || threshold <= kMinThreshold || total < threshold / 8 ||
      age(threshold_frame) > 511) {
    if (threshold < total || (threshold > kMinThreshold && total >= threshold / 8)) {
      for (auto it = entries.begin(); it != entries.end();) {
        if (age(it->second.last_used) >= 31) {
          total -= it->second.bytes();
          // Entries of kind 4 occupy an atlas slot, which must go back to its allocator before the
          // erase destroys the record of it.
          if (it->second.kind == 4) {
            if (AtlasSlotAllocator* a = allocators[it->second.texel_class & 1]) {
              a->release(it->second.slot);
            }
          }
          it = entries.erase(it);
        } else {
          ++it;
        }
      }
      // Erasing does not shrink the bucket array. It is rebuilt only when more than eight times
      // too large, so ordinary sweeps do not pay for a rehash.
      if (entries.bucket_count() > 8 * std::max<size_t>(entries.size(), 1)) entries.rehash(0);
      if (threshold < total) {
        threshold = total;
        threshold_frame = frame;
      }
    }
    if (threshold <= kMinThreshold) return;
  }
  // Lowers the threshold to a quarter at a time, and not within 32 frames of its last rise, so a
  // brief dip does not undo it.
  if (total * 8 < threshold && age(threshold_frame) > 32) {
    threshold = threshold > 0x2000003 ? threshold / 4 : kMinThreshold;
  }
}

}  // namespace orbgui
