// Box shadows and blur weights. A shadow with one corner radius is drawn from a cached 8-bit
// mask of one blurred corner: rendered once per (radius, blur, scale, sigma) on the GPU (a
// rounded square, blurred along x and y, read back, reduced to alpha, uploaded again), then
// drawn as four mirrored corners and four stretched edges plus a solid centre. Other shadows
// blur their shape each frame (operation 8). Keys are quantised to 1/16 physical pixel so
// near-equal shadows share a mask.
//
//   ShadowKey key = ShadowKey::make(radius, blur, scale);
//   auto mask = cache.get(key);      // or ShadowCacheV4::render(ctx, key) on a miss
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "orbgui/ui/ui_context/render_ops.h"
#include "orbgui/ui/ui_context/ui_gpu.h"

namespace orbgui {

class UiContextData;

// Taps of one blur at most; larger blur radii are capped with one Warn.
inline constexpr uint32_t kMaxBlurTaps = 256;
// Mask sides above this draw the shadow as a blurred shape instead.
inline constexpr uint32_t kMaxShadowMaskSide = 2048;

struct ShadowKey {
  float radius = 0;
  float blur = 0;
  float scale = 1;
  float sigma = 0;
  // The four values rounded to 1/16 physical pixel (half away from zero).
  static ShadowKey make(float radius, float blur, float scale);
  friend bool operator==(const ShadowKey&, const ShadowKey&) = default;
};
struct ShadowKeyHash {
  size_t operator()(const ShadowKey& k) const noexcept;
};

// sigma × 0.57735 + 0.5 for a positive blur, else 0.
float blur_sigma(float blur);

struct BlurParams {
  float sigma = 0;
  uint32_t taps = 0;  // weights, the centre included
  float extent = 0;   // taps / scale
  float step = 1;     // one physical pixel in logical units
  float texel[2] = {1, 1};
};
BlurParams blur_params(float sigma, float blur_radius, const ViewScale& view);
// Appends the weights and answers the meta pointing at them.
BlurMeta append_gauss_weights(const BlurParams& p, std::vector<float>& gauss);
// The weights, one BlurMeta and four blur vertices over `rect` (both frames the same);
// the blur vertex range.
std::pair<uint32_t, uint32_t> emit_blur_quad(RenderBufs& bufs, const BlurParams& p,
                                             const Rect& rect);

struct ShadowPiece {
  Rect pos;
  Rect tex;  // u0, v0, u1, v1
};
struct ShadowCacheEntry {
  UiBitmapTexture mask;
  std::shared_ptr<const void> handle;  // what operations keep alive
  uint32_t side = 0;
};

class ShadowCacheV4 {
 public:
  std::optional<ShadowCacheEntry> get(const ShadowKey& key) const;
  void insert(const ShadowKey& key, ShadowCacheEntry entry);
  void clear() { map_.clear(); }
  size_t size() const { return map_.size(); }
  // A failed readback is warned once per key.
  bool warn_once(const ShadowKey& key) { return warned_.insert(key).second; }

  // The piece size L of a key at scale s (logical units) and the mask side N.
  static float piece_size(const ShadowKey& key, float scale);
  static uint32_t mask_side(const ShadowKey& key, float scale);
  // Renders the mask on the GPU; none when the readback cannot be mapped in time.
  static std::optional<ShadowCacheEntry> render(UiContextData& ctx, const ShadowKey& key);
  // The mask's rows: byte k × pitch + 4j + 3 of an RGBA readback.
  static uint32_t row_pitch(uint32_t side) { return (side * 4 + 255) / 256 * 256; }
  static std::vector<uint8_t> extract_alpha(std::span<const uint8_t> rgba, uint32_t side,
                                            uint32_t pitch);
  // Corner and edge pieces of the grown shadow rect.
  static std::vector<ShadowPiece> slice_rect(const Rect& outer, float q, float v);
  // One strip over every piece, joined by repeated vertices.
  static std::vector<UiTexVertex> build_piece_quads(const std::vector<ShadowPiece>& pieces,
                                                    uint32_t color);
  static RenderRecord push_mask_quads(UiContextData& ctx, const ShadowCacheEntry& mask,
                                      std::vector<UiTexVertex> strip);

 private:
  std::unordered_map<ShadowKey, ShadowCacheEntry, ShadowKeyHash> map_;
  std::unordered_set<ShadowKey, ShadowKeyHash> warned_;
};

// Whether a box of that size takes the cached path: width ≥ P, height > P.
bool shadow_uses_cache(const Rect& rect, const BorderRadius& r, float blur, float scale);

}  // namespace orbgui
