// The per-frame render data widgets fill during the render pass: shared vertex arrays, and
// render layers of render buffers (ordered by an order key) holding fixed-size operations
// that point into those arrays by absolute index. Nothing here talks to the GPU; the frame
// half (ui_view.h) uploads each array once and replays the operations in order: layers
// 0, 1, ..., then the last layer (index kLastLayer); inside a layer the buffers by key.
//
//   Renderers::switch_target(ctx, 0, 0);
//   Renderer::fill_rect(ctx, {0, 0, 10, 10}, 0xFF0000FF);   // one operation 0
//   auto [p, n] = RenderOps::push_clip(buf, bufs, clip);    // operation 10
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "orbgui/ui/theme/theme.h"
#include "orbgui/ui/ui_context/ui_gpu.h"
#include "orbgui/ui/ui_geometry/common.h"
#include "orbgui/ui/ui_node/ui_node_ptr.h"

namespace orbgui {

class UiContextData;
class LayerCache;
struct UiFrameToken;

inline constexpr uint32_t kLastLayer = 0xFFFFFFFF;  // the layer drawn after all others
inline constexpr uint64_t kNoClip = ~uint64_t{0};   // any index past the clip list

// Operation kinds (the u8 tag of `RenderOp`).
namespace RenderOpKind {
constexpr uint8_t ColorStrip = 0;
constexpr uint8_t ColorList = 1;
constexpr uint8_t Bitmap = 2;
constexpr uint8_t Opacity = 3;
constexpr uint8_t AlphaBitmap = 4;
constexpr uint8_t GlyphAlpha = 5;
constexpr uint8_t GlyphRgba = 6;
constexpr uint8_t BackdropBlur = 7;
constexpr uint8_t BlurredShapes = 8;
constexpr uint8_t Gradient = 9;
constexpr uint8_t ClipPush = 10;
constexpr uint8_t ClipPop = 11;
constexpr uint8_t StencilEnter = 12;
constexpr uint8_t StencilExit = 13;
constexpr uint8_t Callback = 14;
constexpr uint8_t BeginLayer = 15;
constexpr uint8_t EndLayer = 16;
constexpr uint8_t BitmapPm = 17;  // a bitmap of premultiplied texels (colour glyphs)
}  // namespace RenderOpKind

// Batch kinds of a render buffer; each counts in one vertex array.
namespace BatchKind {
constexpr uint8_t None = 0;
constexpr uint8_t ColorList = 1;     // colour array
constexpr uint8_t ColorStrip = 2;    // colour array
constexpr uint8_t Bitmap = 3;        // textured array
constexpr uint8_t AlphaBitmap = 4;   // textured array
constexpr uint8_t Blur = 5;          // blur array
constexpr uint8_t BlurredShape = 6;  // colour array
constexpr uint8_t Callback = 7;      // callback list
constexpr uint8_t Gradient = 8;      // gradient array
}  // namespace BatchKind

// One operation: the kind and its arguments (which fields mean what depends on the kind).
//   0, 1: [a, b) colour range.  2–6: texture `index`, [a, b) textured range.
//   7: [a, b) blur range.  8: `flag` strip, shape ranges [c, d), blur range [a, b).
//   9: gradient slot `index`, [a, b) gradient range.  10: a = previous clip, b = new clip.
//   11: a = clip restored, b = clip left.  12: `level` current, `new_level`, [a, b) colour.
//   13: `level` to return to, [a, b) colour.  14: a = callback index.
//   15: `index` into the composite record list.  16: nothing.  17: as 2.
struct RenderOp {
  uint8_t kind = 0;
  uint8_t flag = 0;
  uint8_t level = 0;
  uint8_t new_level = 0;
  uint32_t index = 0;
  uint64_t a = 0;
  uint64_t b = 0;
  uint32_t c = 0;
  uint32_t d = 0;

  static RenderOp range(uint8_t kind, uint64_t first, uint64_t end, uint32_t index = 0) {
    RenderOp op;
    op.kind = kind;
    op.index = index;
    op.a = first;
    op.b = end;
    return op;
  }
  static RenderOp shadow_blur(bool strips, uint32_t shapes_first, uint32_t shapes_end,
                              uint32_t blur_first, uint32_t blur_end);
  static RenderOp stencil_enter(uint8_t level, uint8_t new_level, uint64_t first, uint64_t end);
  static RenderOp stencil_exit(uint8_t level, uint64_t first, uint64_t end);
  friend bool operator==(const RenderOp&, const RenderOp&) = default;
};
static_assert(std::is_trivially_copyable_v<RenderOp>);
static_assert(sizeof(RenderOp) == 32);

// A node drawn into a buffer, for hit testing.
struct RenderRegion {
  Rect rect;  // clipped
  UiNodePtr node;
};

struct RenderBuf {
  std::vector<RenderOp> ops;
  uint8_t batch_kind = BatchKind::None;
  uint64_t batch_start = 0;
  uint64_t clip_index = kNoClip;
  std::vector<RenderRegion> regions;
  std::vector<Rect> clip_stack;  // prepare code's region clips; the top clips registration
  uint64_t order_key = 0;

  // Empties the lists, keeping their storage.
  void reset();
};

class RenderLayer {
 public:
  std::vector<RenderBuf> bufs;
  std::map<uint64_t, uint32_t> order;  // order key → buffer index
  std::vector<RenderBuf> spares;       // reset buffers whose storage new ones reuse

  // Moves every buffer to the spares and empties the map.
  void reset();
  // A new buffer with `key`, entered in the map.
  uint32_t push_buf(uint64_t key, bool enter = true);
  // The largest order key (0 when the map is empty).
  uint64_t max_key() const { return order.empty() ? 0 : order.rbegin()->first; }

  // A coloured shape as one strip (kind 2, one operation 0); its (first, end), or none for
  // an empty shape.
  static std::optional<std::pair<uint64_t, uint64_t>> push_colored_ops(
      UiContextData& ctx, std::span<const Offset> points, uint32_t color);
  // A prepared strip (consumed); an empty list is only released.
  static void push_ops(UiContextData& ctx, std::vector<UiVertex> vertices);
};

// A texture an operation refers to by index: its bind group and what keeps it alive.
struct RenderTexture {
  std::shared_ptr<gpu::BindGroup> bind_group;
  std::shared_ptr<const void> keep;
};

// What a custom GPU callback is handed mid-frame.
struct GpuCallbackArgs {
  gpu::CommandEncoder& encoder;
  const gpu::TextureView* color_view;
  const gpu::TextureView* resolve_view;
  Rect clip;
};

// The payload of operation 15.
struct CompositeRecord {
  std::pair<uint64_t, uint64_t> range0;  // the untransformed quad
  std::pair<uint64_t, uint64_t> range1;  // the transformed quad
  std::shared_ptr<LayerCache> cache;
};

// A strip's place in one frame's textured or colour array, for its owner to find again.
struct RenderRecord {
  std::shared_ptr<UiFrameToken> token;
  uint64_t first = 0;
  uint64_t end = 0;
};

class RenderBufs {
 public:
  std::vector<UiVertex> vertexs;
  std::vector<UiTexVertex> tex_vertexs;
  std::vector<UiBlurVertex> blur_vertexs;
  std::vector<UiGradientVertex> gradient_vertexs;
  std::vector<float> gauss;
  std::vector<BlurMeta> blur_metas;
  std::vector<std::array<uint8_t, kGradientSlotSize>> gradient_uniforms;
  std::vector<GradientStop> gradient_stops;
  std::vector<RenderTexture> textures;
  std::vector<Rect> clips;
  std::vector<std::pair<uint32_t, uint32_t>> shadow_shapes;
  std::vector<std::function<void(GpuCallbackArgs&)>> callbacks;
  std::vector<CompositeRecord> composites;
  std::vector<RenderLayer> layers;
  RenderLayer last_layer;

  // Empties the arrays and lists (keeping their storage); the layers stay.
  void reset();
  // The layer for an index (kLastLayer: the last-drawn one); past the count ends the program.
  RenderLayer& layer(uint32_t index);
  // Layers 0.. in order, then the last one.
  template <class F>
  void for_each_layer(F&& f) {
    for (RenderLayer& l : layers) f(l);
    f(last_layer);
  }
  // The topmost node region containing the point whose node wants one of `interest`;
  // with `after`, every region up to and including that node's is skipped first.
  UiNodePtr hit_test(float x, float y, const UiNode* after = nullptr,
                     uint16_t interest = 0x1) const;
};

struct RenderOps {
  static void set_batch_kind(RenderBuf& buf, RenderBufs& bufs, uint8_t kind);
  // Closes the open batch implicitly: only a colour list may have vertices here.
  static void close_batch(RenderBuf& buf, RenderBufs& bufs);
  // Closes the open batch with its operation (kinds 1 to 4).
  static void end_batch(RenderBuf& buf, RenderBufs& bufs);
  static void flush_batch(RenderBuf& buf, RenderBufs& bufs) { set_batch_kind(buf, bufs, 0); }
  static void push_plain(RenderBuf& buf, RenderBufs& bufs, const RenderOp& op);
  // (previous clip index, new clip index).
  static std::pair<uint64_t, uint64_t> push_clip(RenderBuf& buf, RenderBufs& bufs,
                                                 const Rect& rect);
  static void pop_clip(RenderBuf& buf, RenderBufs& bufs, uint64_t prev, uint64_t left);
  // The length of the array a batch kind counts in.
  static uint64_t batch_array_len(const RenderBufs& bufs, uint8_t kind);
};

struct RenderLayers {
  // The buffer index for an order key inside `layer` (see the .cpp).
  static uint32_t layer_at(RenderLayer& layer, uint32_t index, bool at_least, uint64_t min_order);
};

struct Renderers {
  // Closes the current batch, makes (layer, buffer) current, creating the layer (only the
  // next index) and buffers as needed.
  static RenderBuf& switch_target(UiContextData& ctx, uint32_t layer, uint32_t buffer);
  static RenderLayer& layer(UiContextData& ctx, uint32_t index);
  static RenderBuf& current(UiContextData& ctx);
  // The view rect within the top of the current buffer's clip stack.
  static Rect current_clip(UiContextData& ctx);
  // Pushes and pops a region clip of the current buffer (prepare code).
  static void push_region_clip(UiContextData& ctx, const Rect& rect);
  static void pop_region_clip(UiContextData& ctx);
  // The border ring (triangle list points) of a styled box; consecutive fills share a draw.
  static void draw_fill(const BoxStyle& style, std::span<const Offset> points, Offset offset,
                        UiContextData& ctx);
  // A styled box: shadow, then background; the background's record.
  static std::optional<RenderRecord> draw_box(const BoxStyle& style, const Rect& rect,
                                              std::span<const Offset> shape, UiContextData& ctx);
  // The shadow of a box whose shape points are relative to `rect`'s origin.
  static void draw_shadow(const Shadow& shadow, uint32_t color, const Rect& rect,
                          const BorderRadius& radius, std::span<const Offset> shape,
                          UiContextData& ctx);
  // Enters and leaves a stencil clip shaped by a strip (consumed); the levels nest.
  static void push_stencil_clip(UiContextData& ctx, std::span<const UiVertex> strip);
  static void pop_stencil_clip(UiContextData& ctx);
  // Records a custom GPU callback (operation 14).
  static void push_callback(UiContextData& ctx, std::function<void(GpuCallbackArgs&)> cb);
  // An alpha mask quad (kind 4) tinted `color` from a texture (bind group + keep-alive).
  static RenderRecord push_alpha_quad(UiContextData& ctx, RenderTexture texture, const Rect& rect,
                                      uint32_t color);
  // The same from four corners in strip order (top-left, bottom-left, top-right,
  // bottom-right), which need not form an axis-aligned rectangle.
  static RenderRecord push_alpha_quad_corners(UiContextData& ctx, RenderTexture texture,
                                              const std::array<Offset, 4>& corners, uint32_t color);
  // An RGBA bitmap quad (operation 2).
  static RenderRecord push_bitmap_quad(UiContextData& ctx, RenderTexture texture, const Rect& rect);
};

struct Renderer {
  static void fill_rect(UiContextData& ctx, const Rect& rect, uint32_t color);
};

// A node's registration with the current render target (what `register_node_rect` runs).
struct RenderNodeSlot {
  // Stores the render position and rects on the node; adds a hit region when the node
  // wants pointer, hover, gesture or file-drop events. The clipped rect, when one was added.
  static std::optional<Rect> register_rect(UiNode& node, const Rect& reactive, const Rect& visible,
                                           UiContextData& ctx);
};

// An image mask drawn opaque white at `pos` (one operation 4).
void render_op_with_defaults(const UiBitmapTexture& image, uint32_t width, uint32_t height,
                             Offset pos, UiContextData& ctx);

// The view rect less a bottom-anchored occluding area and the safe-area insets.
Rect viewport_rect(const Rect& view, std::optional<Rect> bottom_area, const BoxInsets& safe);

// NaN counts as empty.
inline bool rect_is_empty(const Rect& r) {
  return !(r.left < r.right) || !(r.top < r.bottom);
}

}  // namespace orbgui
