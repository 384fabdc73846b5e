// A frame over a view: `UiView::run_frame_passes` runs the widget passes over the root with
// the context locked and fills the render data (render_ops.h), `render_root` is its render
// half (reset, render, upload), and `render_to_gpu` replays the operations into passes,
// copies the frame to the surface and presents it, with at most three frames in flight.
// Lock order: AppWindow, UiView, UiContextData (held for the whole frame), LayerCache.
//
//   UiView view(std::move(ctx), make_widget<Root>());
//   view.run_frame_passes(false);
//   auto g = view.ctx.lock();
//   UiView::render_to_gpu(*g, surface);
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <variant>
#include <vector>

#include "orbgui/app/app_event.h"
#include "orbgui/app/app_window.h"
#include "orbgui/gpu/surface.h"
#include "orbgui/ui/ui_context/ui_context_data.h"
#include "orbgui/ui/ui_widget/ui_widget.h"
#include "orblib/sync/tiny_lock.h"

namespace orbgui {

// Work the passes leave for after them: a closure (flag bit 0: run at once on the frame's
// thread, still under the lock; otherwise on the worker pool) or an app event to post.
struct DeferredTask {
  std::function<void()> fn;
  uint32_t flags = 0;
};
using DeferredEntry = std::variant<DeferredTask, AppEvent>;

// What a view knows of its window for drawing: the display's frame interval, whether the
// window is hidden (occluded: only status passes run), its surface with the device and the
// configuration it was given, and its inner size.
struct ViewWindowRecord {
  uint64_t frame_interval_us = 16'666;
  bool occluded = false;
  gpu::Surface* surface = nullptr;
  std::shared_ptr<gpu::Device> device;
  gpu::SurfaceConfiguration config;
  uint32_t inner_width = 0;
  uint32_t inner_height = 0;
  // The largest surface side the device takes (0: no limit known).
  uint32_t max_surface_px = 0;
};

class UiView : public WindowView {
 public:
  // The first view makes the app core hand the view tree's events to it.
  UiView(UiContext ctx, UiWidgetBox root);

  // WindowView
  UiNodePtr root_node() const override;
  bool wants_ticks() const override;

  // One frame under the context lock (nothing with `skip`).
  void run_frame_passes(bool skip);
  // The render half: full-view quad, new frame token, the root's render, the uploads.
  static void render_root(UiWidget& root, UiContextData& ctx, bool skip);
  // Replays the last frame's operations onto the surface (the caller holds the context
  // lock); true when a frame was submitted and presented.
  static bool render_to_gpu(UiContextData& ctx, gpu::Surface& surface);
  // Replaces status bit `a` by `b` (0: clears it) on every node of the tree carrying it.
  static void clear_root_status(uint16_t a, UiWidget& root, uint16_t b);

  orblib::TinyLockByte lock;
  UiContext ctx;
  UiWidgetBox root;
  std::vector<DeferredEntry> deferred;
  // The view's runtime state: hover, input focus, pacing of frames and ticks.
  std::vector<UiNodePtr> hover_path;
  UiNodePtr hovered;
  UiNodePtr input_focus;
  UiNodePtr drag_target;
  float cursor_x = NAN;
  float cursor_y = NAN;
  uint64_t last_change_us = 0;
  uint64_t last_frame_us = 0;
  uint64_t last_tick_us = 0;
  uint32_t render_failures = 0;
  bool redraw_pending = false;
  ViewWindowRecord window;
};

// Where the frame's vertex data went on the GPU: the byte size of each array uploaded.
struct UiUploadSizes {
  uint64_t vertexs = 0;
  uint64_t tex_vertexs = 0;
  uint64_t blur_vertexs = 0;
  uint64_t gauss = 0;
  uint64_t blur_metas = 0;
  uint64_t gradient_vertexs = 0;
};

// The slot allocator of an atlas whose slots cache entries of kind 4 hold.
class AtlasSlotAllocator {
 public:
  virtual ~AtlasSlotAllocator() = default;
  virtual void release(uint64_t slot) = 0;
};

// The id of a cached GPU object.
struct RenderBufId {
  uint64_t a = 0;
  uint32_t b = 0;
  uint16_t c = 0;
  uint8_t d = 0;
  uint8_t e = 0;
  friend bool operator==(const RenderBufId&, const RenderBufId&) = default;
};
struct RenderBufIdHash {
  size_t operator()(const RenderBufId& id) const noexcept;
};

// Cached GPU objects by id, compacted against a byte threshold every frame.
class RenderBufCache {
 public:
  static constexpr uint64_t kMinThreshold = 0x800000;
  struct Entry {
    uint8_t kind = 0;
    uint8_t texel_class = 0;  // 0: one byte per texel, 1: four
    uint32_t width = 0;
    uint32_t height = 0;
    uint16_t last_used = 0;
    uint64_t slot = 0;  // kind 4: the atlas slot
    std::shared_ptr<void> object;
    uint64_t bytes() const { return (uint64_t{width} * height) << (2 * texel_class); }
  };

  void insert(const RenderBufId& id, Entry e);
  Entry* get(const RenderBufId& id, uint16_t frame);
  void compact(uint16_t frame);

  std::unordered_map<RenderBufId, Entry, RenderBufIdHash> entries;
  std::array<AtlasSlotAllocator*, 2> allocators{nullptr, nullptr};
  uint64_t total = 0;
  uint64_t threshold = kMinThreshold;
  uint16_t threshold_frame = 0;
};

// The last 8 frame times (milliseconds).
struct UiPerfStats {
  std::array<double, 8> samples{};
  uint8_t next = 0;
  static double end_frame(uint64_t seconds, uint32_t nanoseconds) {
    return static_cast<double>(seconds) * 1000.0 + static_cast<double>(nanoseconds) / 1e6;
  }
  void record(double ms) {
    samples[next] = ms;
    next = static_cast<uint8_t>((next + 1) % 8);
  }
};

// The pixel rectangle of a clip index (saturating, at least 1 × 1, inside the target).
struct ScissorRect {
  uint32_t x = 0, y = 0, width = 1, height = 1;
  friend bool operator==(const ScissorRect&, const ScissorRect&) = default;
};
ScissorRect scissor_of(const RenderBufs& bufs, uint64_t clip, float scale, uint32_t width_px,
                       uint32_t height_px);

}  // namespace orbgui
