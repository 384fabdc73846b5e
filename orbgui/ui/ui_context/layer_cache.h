// Composited layers: a subtree rendered once into a cache texture and then drawn as one
// textured quad with a 2 × 2 transform, a translation and an opacity, so fades and scale
// transitions cost one quad per frame. Operations 15 and 16 bracket the subtree's render;
// the frame replays them into the opacity texture (ui_view.cpp). `AnimatedLayer::tick`
// moves the quad of the last uploaded frame without running the frame passes.
//
//   LayerProps props;                         // per layer widget
//   AnimatedLayer::render(props, node, ctx, draw_child);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "orbgui/gpu/objects.h"
#include "orbgui/ui/ui_context/render_ops.h"
#include "orblib/sync/tiny_lock.h"

namespace orbgui {

class UiContextData;
class UiNode;
struct LayerProps;

// The shared record of one layer's cache texture (its lock comes after the context's).
class LayerCache {
 public:
  orblib::TinyLockByte lock;
  std::shared_ptr<gpu::Texture> texture;  // "composite cache tex"
  std::shared_ptr<gpu::TextureView> view;
  std::shared_ptr<gpu::BindGroup> bind_group;
  int32_t px_x = 0;
  int32_t px_y = 0;
  uint32_t px_width = 0;
  uint32_t px_height = 0;
  uint8_t px_flag = 0;
  std::shared_ptr<UiFrameToken> token;  // the frame whose textured array holds the quads
  std::pair<uint64_t, uint64_t> range0{0, 0};
  std::pair<uint64_t, uint64_t> range1{0, 0};
  uint8_t retain = 1;
  uint8_t valid = 0;

  void release_texture() {
    bind_group.reset();
    view.reset();
    texture.reset();
  }
  // Aligns the layer to physical pixels and stores its pixel rect; a new size drops the
  // texture; `needs_render` invalidates the cache (prepare pass).
  static void update_rect(LayerCache& layer, LayerProps& props, bool needs_render,
                          const Rect& node_rect, UiContextData& ctx);
};

// The pixel rect of an aligned layer rect at scale s (halves away from zero); x and y are
// clamped at 0 when the rect overlaps the view.
struct LayerPixelRect {
  int32_t x = 0, y = 0;
  uint32_t width = 0, height = 0;
  friend bool operator==(const LayerPixelRect&, const LayerPixelRect&) = default;
};
LayerPixelRect layer_pixel_rect(const Rect& aligned, float scale, const Rect& view);

// The transition kinds of a snapshot layer.
enum class SnapshotTransition : uint8_t {
  Scale = 0,
  ScaleFade = 1,
  AxisScale = 2,
  AxisScaleFade = 3,
  Fade = 4
};

struct LayerProps {
  float matrix[4] = {1, 0, 0, 1};  // a, b, c, d
  float translation[2] = {0, 0};
  float aligned_size[2] = {0, 0};
  float centre_offset[2] = {0, 0};
  float physical_seen[2] = {-1, -1};
  float origin[2] = {0, 0};
  std::shared_ptr<LayerCache> cache = std::make_shared<LayerCache>();
  float opacity = 1;
  uint8_t idle_frames = 0;
  bool always_composite = false;
  std::function<float(float, uint32_t)> curve;  // controller value → transition value
  uint32_t curve_param = 0;
  uint32_t mode = 0;  // 1: scale about the source rect; 2: no layer
  SnapshotTransition transition = SnapshotTransition::Fade;
  uint8_t axis = 0;  // 0 horizontal, 1 vertical
  Rect source_rect;
  Size snapshot_size;

  bool is_identity() const {
    return opacity == 1 && matrix[0] == 1 && matrix[1] == 0 && matrix[2] == 0 && matrix[3] == 1 &&
           translation[0] == 0 && translation[1] == 0;
  }
  Rect aligned_rect() const {
    return {origin[0], origin[1], origin[0] + aligned_size[0], origin[1] + aligned_size[1]};
  }
};

// Four textured vertices in strip order over the aligned rect.
struct LayerQuad {
  UiTexVertex v[4];
  static LayerQuad of(const Rect& r, float opacity);
};

struct LayerAnim {
  // After a render without compositing: the fourth releases the texture.
  static void step_frame(LayerProps& props);
};

struct AnimationController {
  uint64_t last_us = 0;
  uint64_t duration_us = 1;
  float value = 0;
  uint8_t flags = 0;  // bit 0 running, bit 2 repeat, bit 3 alternate, bit 4 reverse
  static constexpr uint8_t RUNNING = 0x01;
  static constexpr uint8_t REPEAT = 0x04;
  static constexpr uint8_t ALTERNATE = 0x08;
  static constexpr uint8_t REVERSE = 0x10;

  // Advances to `now`; stopping removes the node's tick request (when a node is given).
  void progress(uint64_t now_us, UiNode* node);
  bool running() const { return (flags & RUNNING) != 0; }
};

// v² up to 0.3, then linear to 1.
float ease(float v);

struct Renderers;

struct LayerRenderers {
  static std::pair<uint64_t, uint64_t> copy_layer_range(UiContextData& ctx, const LayerQuad& q);
  // The quad transformed by the props, opacity in the colour word.
  static std::pair<uint64_t, uint64_t> layer_uniforms(UiContextData& ctx, const LayerQuad& q,
                                                      const LayerProps& props);
  // Draws a valid cache as one operation 3.
  static std::pair<uint64_t, uint64_t> push_layer(UiContextData& ctx, LayerCache& cache,
                                                  const LayerQuad& q, const LayerProps& props);
  static void begin_layer(UiContextData& ctx, CompositeRecord rec);
  static void end_layer(UiContextData& ctx);
};

// The cache texture, created when absent (null for a zero size).
const gpu::BindGroup* composite_cache_texture(LayerCache& cache, UiContextData& ctx);

struct AnimatedLayer {
  // The transition value applied to the props.
  static void apply(LayerProps& props, float v);
  // Renders a layer widget: `draw_child` draws the subtree into the current target;
  // `child_dirty` says the subtree needs rendering.
  static void render(LayerProps& props, bool child_dirty, UiContextData& ctx,
                     const std::function<void()>& draw_child);
  // 2 running, 0 finished forward, 1 finished reversed.
  static uint8_t tick(LayerProps& props, AnimationController& ctl, uint64_t now_us, UiNode& node,
                      UiContextData& ctx);
};

}  // namespace orbgui
