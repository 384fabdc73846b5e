/*
 * Drives widget transitions and, for widgets whose vertices are already drawn, patches those
 * vertices in place. A show or hide first asks for a duration; if there is one, a fresh controller
 * is started and handed to the layer's stored transition, otherwise the change is applied at once.
 * The rewrite functions share one template that checks the draw's record against the current frame
 * before touching the shared vertex arrays and their GPU buffers.
 */
#include "orbgui/ui/ui_view/view_anim.h"

#include <algorithm>
#include <mutex>

#include "orbgui/app/event_loop.h"
#include "orbgui/ui/ui_context/ui_gpu.h"

namespace orbgui {
namespace {

// The two member pointers pick the CPU array and the GPU buffer that mirrors it, so both must hold
// elements of type V at the same indexes.
template <class V>
VertexRewrite rewrite(UiNode& node, const RenderRecord& rec, std::span<const V> vs, UiContext& ctx,
                      std::vector<V> RenderBufs::*array,
                      std::shared_ptr<gpu::Buffer> UiContextGpu::*gpu_buf) {
  if (node.is_dirty()) return VertexRewrite::Skipped;
  bool valid = false, uploaded = false;
  // The token's flags are copied out and its lock released before the context lock is taken, so
  // the two are not held together. A record without a token stays invalid.
  if (rec.token) {
    std::lock_guard lk(rec.token->lock);
    valid = rec.token->valid != 0;
    uploaded = rec.token->uploaded != 0;
  }
  auto g = ctx.lock();
  // The record's indexes only make sense in the frame that produced them, so a stale record writes
  // nothing and asks for another tick instead.
  if (!valid || rec.token != g->frame_token) {
    node.request_tick();
    return VertexRewrite::TickRequested;
  }
  std::vector<V>& arr = g->render.*array;
  // Clamps to the record, the array and the input. With first 100, end 104 and six vertices, n is
  // 4; if the array holds only 80, end drops below first and room is 0 rather than a wrapped huge
  // number.
  const uint64_t end = std::min<uint64_t>(rec.end, arr.size());
  const uint64_t room = end > rec.first ? end - rec.first : 0;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(room, vs.size()));
  if (n > 0) {
    std::copy_n(vs.begin(), n, arr.begin() + static_cast<std::ptrdiff_t>(rec.first));
    // The CPU array is already updated here; the GPU buffer is patched as well only if this frame
    // was uploaded and the byte range fits.
    if (uploaded && g->gpu) {
      UiContextGpu& gg = *g->gpu;
      const auto& buf = gg.*gpu_buf;
      if (buf && (rec.first + n) * sizeof(V) <= buf->size()) {
        gg.queue->write_buffer(
            *buf, rec.first * sizeof(V),
            {reinterpret_cast<const uint8_t*>(arr.data() + rec.first), n * sizeof(V)});
      }
    }
  }
  node.request_redraw();
  return VertexRewrite::Written;
}

}  // namespace

void begin(AnimationController& c, uint64_t now_us, UiNode& node) {
  // Tick interest is added only on the change to running, while the time base restarts on each
  // call.
  if (!c.running()) {
    node.add_ev_flags(WidgetEventFlags::TICK);
    c.flags |= AnimationController::RUNNING;
  }
  c.last_us = now_us;
  c.flags &= static_cast<uint8_t>(~0x02);
}

void play_forward(AnimationController& c, uint64_t now_us, UiNode& node) {
  c.flags &= static_cast<uint8_t>(~(AnimationController::REPEAT | AnimationController::REVERSE));
  // Must run before begin, which changes the flags tested here. If either low bit is set, value is
  // kept and play continues from it.
  if ((c.flags & 0x03) == 0) c.value = 0.0f;
  begin(c, now_us, node);
}

void play_reverse(AnimationController& c, uint64_t now_us, UiNode& node) {
  c.flags &= static_cast<uint8_t>(~AnimationController::REPEAT);
  c.flags |= AnimationController::REVERSE;
  if ((c.flags & 0x03) == 0) c.value = 1.0f;
  begin(c, now_us, node);
}

uint64_t anim_duration(const UiContextMeta& meta) {
  if (!meta.animations_enabled) return 0;
  const uint64_t interval = meta.display_frame_interval_us;
  if (interval == 0) return kAnimDurationUs;
  double sum = 0;
  for (double v : meta.frame_times_ms) sum += v;
  const double mean = sum / static_cast<double>(meta.frame_times_ms.size());
  // The interval is in microseconds and the frame times in milliseconds. An interval of 16667
  // gives a limit of about 20 ms: a mean of 18 keeps the transition, 25 drops it.
  return mean <= 1.2 * (static_cast<double>(interval) / 1000.0) ? kAnimDurationUs : 0;
}

std::optional<uint64_t> anim_duration_for(const UiContextMeta& meta, bool shorter) {
  const uint64_t d = anim_duration(meta);
  if (d == 0) return std::nullopt;
  // Divides first in integers, so 250000 becomes 83333 and then 166666.
  return shorter ? d / 3 * 2 : d;
}

bool rendered_within(UiNode& node, uint16_t n, const UiContextMeta& meta) {
  std::optional<uint16_t> frame;
  uint32_t layer;
  {
    UiNodeGuard g(node);
    frame = g->registered_frame;
    layer = g->render_layer;
  }
  if (!frame) return false;
  std::optional<uint16_t> stamp =
      layer == 0xFFFFFFFF
          ? meta.base_stamp
          : (layer < meta.layer_stamps.size() ? std::optional<uint16_t>(meta.layer_stamps[layer])
                                              : std::nullopt);
  const uint16_t s = stamp.value_or(0);
  // The 16-bit difference survives counter wraparound: stamp 2 and frame 65535 give 3. A frame
  // ahead of the stamp gives a negative age and also passes.
  return static_cast<int16_t>(static_cast<uint16_t>(s - *frame)) <= static_cast<int16_t>(n);
}

std::optional<Rect> last_visible_rect(UiNode& node, const UiContextMeta& meta) {
  if (!rendered_within(node, 1, meta)) return std::nullopt;
  return node.lock()->visible_rect;
}

void request_layer_removal(UiNode& node) {
  send_app_event(app_ev::RemoveTopLayer{node.root(), node.self()});
}

void LayerAnimation::start(LayerProps p, UiNode& node, AnimationController c,
                           std::optional<Rect> source, SnapshotTransition k) {
  props = std::move(p);
  // A source rect overrides the mode and rect that came in with the props.
  if (source) {
    props.mode = 1;
    props.source_rect = *source;
  }
  controller = c;
  source_rect = source;
  kind = k;
  node.mark_need_update();
}

void animate_layer_visibility(UiNode& node, LayerAnimation* anim, bool hide,
                              const UiContextMeta& meta, uint64_t now_us, void (*remove)(UiNode&)) {
  // Hiding uses the shorter duration.
  const std::optional<uint64_t> d = anim_duration_for(meta, hide);
  if (d && anim) {
    AnimationController c;
    c.duration_us = *d;
    if (hide) {
      play_reverse(c, now_us, node);
    } else {
      play_forward(c, now_us, node);
    }
    // The controller is copied, so it has to be started before this call. The remove callback is
    // not called on this path.
    anim->start(LayerProps{}, node, c, last_visible_rect(node, meta), anim->kind);
    node.mark(true);
    return;
  }
  if (hide) {
    remove(node);
  } else {
    node.mark(true);
  }
}

VertexRewrite rewrite_colored_quad(UiNode& node, const RenderRecord& rec,
                                   std::span<const Offset> pos, uint32_t color, UiContext& ctx) {
  UiVertex vs[4];
  // Positions past the fourth are ignored, and with fewer only the filled part of the array is
  // passed on.
  const size_t n = std::min<size_t>(pos.size(), 4);
  for (size_t i = 0; i < n; ++i) vs[i] = {color, pos[i].x, pos[i].y};
  return rewrite<UiVertex>(node, rec, std::span<const UiVertex>(vs, n), ctx, &RenderBufs::vertexs,
                           &UiContextGpu::buffer_vertexs);
}

VertexRewrite rewrite_colored_strip(UiNode& node, const RenderRecord& rec,
                                    std::span<const UiVertex> vertices, UiContext& ctx) {
  return rewrite<UiVertex>(node, rec, vertices, ctx, &RenderBufs::vertexs,
                           &UiContextGpu::buffer_vertexs);
}

VertexRewrite rewrite_textured_strip(UiNode& node, const RenderRecord& rec,
                                     std::span<const UiTexVertex> vertices, UiContext& ctx) {
  return rewrite<UiTexVertex>(node, rec, vertices, ctx, &RenderBufs::tex_vertexs,
                              &UiContextGpu::bitmap_vertexs);
}

}  // namespace orbgui
