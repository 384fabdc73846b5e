// The per-window glyph cache: every glyph drawn is rasterised once per (face, glyph, ¼-px size,
// subpixel bin) and kept either in one of two texture-array atlases (8-bit coverage and
// premultiplied RGBA) or, when it does not fit there, in a texture of its own. Drawing a shaped
// line turns its glyphs into quads batched per texture.
//
//   GlyphCache cache(std::make_unique<GlGlyphGpu>(ui_gpu));
//   cache.begin_frame(frame_counter);
//   cache.prepare(draw, 0xFF000000, shaped, 0, width, x, baseline);
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "orbgui/text/atlas_packer.h"
#include "orbgui/text/glyph_raster.h"
#include "orbgui/text/shaped.h"
#include "orbgui/ui/ui_context/ui_gpu.h"
#include "orbgui/ui/ui_context/ui_view.h"
#include "orbgui/ui/ui_geometry/common.h"

namespace orbgui {

// What the atlases and the cache ask of the GPU; tests record it.
class GlyphGpu {
 public:
  virtual ~GlyphGpu() = default;
  // The device's texture-array layer limit and its largest texture side.
  virtual uint32_t max_layers() const = 0;
  virtual uint32_t max_texture_size() const = 0;
  // (Re)creates atlas `format`'s array of `layers` layers of `page` texels square, copying
  // layers 0 .. min(old_layers, layers) - 1 of the array it replaces.
  virtual void create_array(uint8_t format, uint32_t page, uint32_t layers,
                            uint32_t old_layers) = 0;
  // Writes a bitmap into its slot (rows of width × bytes per pixel).
  virtual void upload(uint8_t format, const AtlasSlot& slot, std::span<const uint8_t> pixels) = 0;
  // Copies a slot's texels into another slot of the same array.
  virtual void copy(uint8_t format, const AtlasSlot& from, const AtlasSlot& to) = 0;
  // The binding quads of atlas `format` draw with; null before the array exists.
  virtual std::shared_ptr<void> array_binding(uint8_t format) = 0;
  // A texture of its own for a bitmap, and the binding that draws it.
  virtual std::shared_ptr<void> own_texture(const RasterResPiece& bitmap) = 0;
};

// One atlas: the shelf packer over a texture array that exists from its first growth on.
class GlyphAtlas {
 public:
  // 512-texel pages for alpha glyphs (format 0), 256 for RGBA (format 1).
  explicit GlyphAtlas(uint8_t format);
  uint8_t format() const { return format_; }
  AtlasPacker& packer() { return packer_; }
  const AtlasPacker& packer() const { return packer_; }
  bool fits(uint32_t w, uint32_t h) const { return packer_.fits(w, h); }
  bool has_gpu() const { return has_gpu_; }
  // Counts the arrays made: the binding of the array changes with it.
  uint32_t gpu_generation() const { return gpu_generation_; }
  // A slot with the pixels written to it when the array exists.
  std::optional<AtlasSlot> place(uint32_t w, uint32_t h, std::span<const uint8_t> pixels,
                                 GlyphGpu& gpu);
  // The array for `layers` layers, keeping the first min(old, layers).
  void create_gpu(GlyphGpu& gpu, uint32_t layers, uint32_t old_layers);

 private:
  uint8_t format_;
  AtlasPacker packer_;
  bool has_gpu_ = false;
  uint32_t gpu_generation_ = 0;
};

// The render-buffer cache's view of a packer: releases of its packed slot handles.
class PackerSlotAllocator : public AtlasSlotAllocator {
 public:
  explicit PackerSlotAllocator(AtlasPacker& packer) : packer_(packer) {}
  void release(uint64_t slot) override { packer_.release(slot); }

 private:
  AtlasPacker& packer_;
};

enum class GlyphLocation : uint8_t { Empty, Pending, Texture, Atlas };

struct GlyphEntry {
  GlyphLocation location = GlyphLocation::Empty;
  std::shared_ptr<void> texture;                       // Texture
  std::shared_ptr<const std::vector<uint8_t>> pixels;  // Pending
  AtlasSlot slot;                                      // Atlas
  uint16_t width = 0, height = 0;
  int16_t left = 0;  // the bitmap's left edge is at floor(pen x) - left
  int16_t top = 0;   // its top at round(baseline y + y_offset) - top
  uint16_t last_used = 0;
  uint8_t format = 0;  // 0 alpha, 1 RGBA
  uint64_t bytes() const { return uint64_t{width} * height * (format == 1 ? 4 : 1); }
};

// Which of the four glyph pipelines a batch draws with.
enum class GlyphPipeline : uint8_t { AlphaArray, AlphaBitmap, RgbaArray, RgbaBitmap };
const char* glyph_pipeline_name(GlyphPipeline p);

// Where flushed batches go: the render operations of the context, or a recorder in tests.
class GlyphBatchSink {
 public:
  virtual ~GlyphBatchSink() = default;
  // One operation of `vertices` (a triangle strip: 4 per quad, quads joined by two
  // repeated vertices) drawn with `binding`, which the sink keeps alive
  // until the frame is rendered.
  virtual void push_glyphs(GlyphPipeline pipeline, const std::shared_ptr<void>& binding,
                           std::span<const UiTexVertex> vertices) = 0;
};

// What one drawing call works with: the scale factor, the current clip (logical) and where
// the batches go.
struct GlyphDraw {
  float scale = 1;
  Rect clip{-1e9f, -1e9f, 1e9f, 1e9f};
  GlyphBatchSink* sink = nullptr;
};

class GlyphCache {
 public:
  explicit GlyphCache(std::unique_ptr<GlyphGpu> gpu);

  // The frame counter of the frame being drawn (the maintenance runs on the first placement
  // of every new frame).
  void begin_frame(uint16_t frame) { frame_ = frame; }
  uint16_t frame() const { return frame_; }

  // Draws the glyphs of `res` with their left end of the baseline at (origin_x, baseline_y)
  // (logical), skipping the first `left_trim` physical pixels and what lies past
  // `visible_width` or outside the clip.
  void prepare(const GlyphDraw& draw, uint32_t color, const TextShapedRes& res, float left_trim,
               float visible_width, float origin_x, float baseline_y);

  // The entry of a key after lookup or rasterisation, placed in the atlas.
  const GlyphEntry* lookup(const GlyphKey& key, const FontItem* face, float size, float shift);
  // A new entry for a bitmap: Empty, Pending (it fits the atlas) or a texture of its own.
  GlyphEntry& store_bitmap(const GlyphKey& key, int16_t left, int16_t top,
                           const RasterResPiece& bitmap);
  // Runs the per-frame maintenance when due, then places the glyph if it is Pending.
  void ensure_placed(const GlyphKey& key);

  GlyphAtlas& atlas(uint8_t format) { return format == 1 ? rgba_ : alpha_; }
  const std::unordered_map<GlyphKey, GlyphEntry, GlyphKeyHash>& entries() const { return entries_; }
  uint64_t total_bytes() const { return total_bytes_; }
  GlyphGpu& gpu() { return *gpu_; }

 private:
  void maintain_if_due();
  void maintain();
  void place(GlyphEntry& e);
  void evacuate(GlyphAtlas& a);
  void shrink(GlyphAtlas& a);
  bool make_room(GlyphAtlas& a, uint32_t w, uint32_t h);
  void evict(std::unordered_map<GlyphKey, GlyphEntry, GlyphKeyHash>::iterator it);
  void own_texture(GlyphEntry& e, const RasterResPiece& bitmap);
  RasterResPiece pending_bitmap(const GlyphEntry& e) const;

  std::unique_ptr<GlyphGpu> gpu_;
  GlyphAtlas alpha_{0};
  GlyphAtlas rgba_{1};
  std::unordered_map<GlyphKey, GlyphEntry, GlyphKeyHash> entries_;
  uint16_t frame_ = 0;
  std::optional<uint16_t> maintained_frame_;
  uint64_t total_bytes_ = 0;
  // A two-way memo of recent lookups in front of `entries_` (whose nodes stay put until
  // erased): most glyphs drawn were drawn in the frames before. 4,096 slots (96 KiB) hold a
  // screen of CJK labels' glyphs, which overran 512 direct-mapped ones.
  struct RecentEntry {
    GlyphKey key;
    GlyphEntry* entry = nullptr;
  };
  static constexpr int kRecentBits = 12;
  static constexpr size_t kRecentSlots = size_t{1} << kRecentBits;
  // The two slots of a key, the more recent first.
  RecentEntry* recent_pair(const GlyphKey& key) {
    // The key hash's low bits ignore the size; a multiply brings every bit into the top ones.
    const uint64_t h = uint64_t{GlyphKeyHash{}(key)} * 0x9E3779B97F4A7C15ull;
    return &recent_[(h >> (64 - kRecentBits)) & ~size_t{1}];
  }
  void remember(const GlyphKey& key, GlyphEntry* e);
  std::vector<RecentEntry> recent_ = std::vector<RecentEntry>(kRecentSlots);
  // The open batches' vertices, kept between calls for their capacity.
  std::vector<UiTexVertex> batch_vertices_[2];
};

class UiContextData;

// Batches into the context's render operations: the current buffer, its clip, its textures
// kept alive until the frame is rendered.
class RenderOpsGlyphSink : public GlyphBatchSink {
 public:
  explicit RenderOpsGlyphSink(UiContextData& ctx) : ctx_(ctx) {}
  void push_glyphs(GlyphPipeline pipeline, const std::shared_ptr<void>& binding,
                   std::span<const UiTexVertex> vertices) override;

 private:
  UiContextData& ctx_;
};

// `GlyphCache::prepare` with the context's glyph cache, scale, frame counter and current clip;
// nothing without a glyph cache.
void draw_glyphs(UiContextData& ctx, uint32_t color, const TextShapedRes& res, float left_trim,
                 float visible_width, float origin_x, float baseline_y);

// The GPU of a ui context: texture arrays "glyph atlas array" with their sampler and bind
// group, copies through the device queue, own textures through the bitmap texture makers.
class GlGlyphGpu : public GlyphGpu {
 public:
  explicit GlGlyphGpu(UiContextGpu& gpu) : gpu_(gpu) {}
  uint32_t max_layers() const override;
  uint32_t max_texture_size() const override;
  void create_array(uint8_t format, uint32_t page, uint32_t layers, uint32_t old_layers) override;
  void upload(uint8_t format, const AtlasSlot& slot, std::span<const uint8_t> pixels) override;
  void copy(uint8_t format, const AtlasSlot& from, const AtlasSlot& to) override;
  std::shared_ptr<void> array_binding(uint8_t format) override;
  std::shared_ptr<void> own_texture(const RasterResPiece& bitmap) override;
  // The array texture of an atlas (for read-backs).
  const std::shared_ptr<gpu::Texture>& array(uint8_t format) const {
    return arrays_[format & 1].texture;
  }

 private:
  UiContextGpu& gpu_;
  std::array<UiBitmapTexture, 2> arrays_;
  std::array<std::shared_ptr<void>, 2> bindings_;
};

}  // namespace orbgui
