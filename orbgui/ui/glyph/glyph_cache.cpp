/*
 * Draws shaped text as textured triangle strips and keeps rasterised glyphs between frames.
 * prepare() asks lookup() for an entry per visible glyph; a new one is rasterised, stored as
 * pending pixels, then placed in a layered atlas (alpha or RGBA) or, failing that, in a texture of
 * its own. Vertices gather in one batch per format and reach the sink when the binding or pipeline
 * changes. The frame number is the shared clock: an entry last used in the current frame is not
 * evicted, and maintenance runs before the first lookup of a new frame. draw_glyphs() therefore
 * begins the frame before preparing.
 */
#include "orbgui/ui/glyph/glyph_cache.h"

#include <algorithm>
#include <cmath>

#include "orbgui/gpu/device.h"
#include "orbgui/gpu/encoder.h"
#include "orbgui/ui/ui_context/render_ops.h"
#include "orbgui/ui/ui_context/ui_context_data.h"
#include "orblib/macros/logger.h"

namespace orbgui {

namespace {

constexpr std::string_view kLogTarget = "orbgui::ui::glyph_cache";
// Side of an atlas layer in pixels. At one byte per alpha pixel and four per RGBA pixel, both page
// sizes come to 262144 bytes a layer.
constexpr uint32_t kAlphaPage = 512;
constexpr uint32_t kRgbaPage = 256;
// Evacuation empties at most this many sparse layers per atlas per frame.
constexpr int kEvacuationRounds = 4;
// A layer with at most this many glyphs is sparse enough to empty.
constexpr uint32_t kSparseLayer = 8;
// Glyph ids from here up are the missing and invisible markers of shaping.
constexpr uint32_t kFirstMarkerGlyph = 0x7FFFFFFF;
// In device pixels: a glyph reaching into the visible span by no more than this counts as outside
// it.
constexpr float kCullSlack = 0.001f;

// Unsigned 16-bit subtraction survives the counter wrapping: now = 3 and then = 65534 gives 5.
uint16_t frames_since(uint16_t now, uint16_t then) {
  return static_cast<uint16_t>(now - then);
}

}  // namespace

const char* glyph_pipeline_name(GlyphPipeline p) {
  switch (p) {
    case GlyphPipeline::AlphaArray:
      return "glyph_alpha_array_pipeline";
    case GlyphPipeline::AlphaBitmap:
      return "alpha_bitmap_pipeline";
    case GlyphPipeline::RgbaArray:
      return "glyph_rgba_array_pipeline";
    case GlyphPipeline::RgbaBitmap:
      return "bitmap_pipeline_pm";
  }
  return "";
}

// ---- atlas ------------------------------------------------------------------------------

GlyphAtlas::GlyphAtlas(uint8_t format)
    : format_(format), packer_(format == 1 ? kRgbaPage : kAlphaPage) {}

// Returns nothing when the packer finds no room; GlyphCache::place() answers that by evicting,
// then by adding layers.
std::optional<AtlasSlot> GlyphAtlas::place(uint32_t w, uint32_t h, std::span<const uint8_t> pixels,
                                           GlyphGpu& gpu) {
  auto slot = packer_.alloc(w, h);
  if (slot && has_gpu_) gpu.upload(format_, *slot, pixels);
  return slot;
}

// Call it after the packer has its new layer count. The first array has nothing to copy, so it
// passes 0 old layers. The raised generation tells prepare() to ask for the binding again.
void GlyphAtlas::create_gpu(GlyphGpu& gpu, uint32_t layers, uint32_t old_layers) {
  gpu.create_array(format_, packer_.page_size(), layers, has_gpu_ ? old_layers : 0);
  has_gpu_ = true;
  ++gpu_generation_;
}

// ---- cache ------------------------------------------------------------------------------

GlyphCache::GlyphCache(std::unique_ptr<GlyphGpu> gpu) : gpu_(std::move(gpu)) {
  const uint32_t limit = gpu_->max_layers();
  alpha_.packer().set_max_layers(limit);
  rgba_.packer().set_max_layers(limit);
}

// The texture now holds the image, so the pixels are dropped. Such an entry owns no packer slot,
// and eviction frees none for it.
void GlyphCache::own_texture(GlyphEntry& e, const RasterResPiece& bitmap) {
  e.texture = gpu_->own_texture(bitmap);
  e.location = GlyphLocation::Texture;
  e.pixels.reset();
}

RasterResPiece GlyphCache::pending_bitmap(const GlyphEntry& e) const {
  RasterResPiece b;
  b.format = e.format == 1 ? RasterFormat::Rgba : RasterFormat::Alpha8;
  b.width = e.width;
  if (e.pixels) b.pixels = *e.pixels;
  return b;
}

// Overwrites an existing entry in place. Map elements keep their address, so pointers held in the
// recent pairs stay valid.
GlyphEntry& GlyphCache::store_bitmap(const GlyphKey& key, int16_t left, int16_t top,
                                     const RasterResPiece& bitmap) {
  auto [it, fresh] = entries_.try_emplace(key);
  GlyphEntry& e = it->second;
  if (!fresh) {
    // Bytes and slot are given back while the old fields are still there; the reset below wipes
    // them. The min() stops the unsigned total from wrapping below zero.
    total_bytes_ -= std::min(total_bytes_, e.bytes());
    if (e.location == GlyphLocation::Atlas) atlas(e.format).packer().free(e.slot);
    e = GlyphEntry{};
  }
  e.left = left;
  e.top = top;
  e.last_used = frame_;
  e.format = bitmap.format == RasterFormat::Rgba ? 1 : 0;
  const uint32_t h = bitmap.height();
  // A bitmap without area is remembered as empty, so it costs no bytes or slot and is not
  // rasterised again on the next lookup.
  if (bitmap.width == 0 || h == 0) {
    e.location = GlyphLocation::Empty;
    return e;
  }
  // The fields hold 16 bits: clamping avoids a width of 65536 turning into 0.
  e.width = static_cast<uint16_t>(std::min<uint32_t>(bitmap.width, 65535));
  e.height = static_cast<uint16_t>(std::min<uint32_t>(h, 65535));
  total_bytes_ += e.bytes();
  // Only the pixels are kept here; place() does the atlas work later. A bitmap too large for a
  // page skips that and gets its texture at once.
  if (atlas(e.format).fits(bitmap.width, h)) {
    e.location = GlyphLocation::Pending;
    e.pixels = std::make_shared<const std::vector<uint8_t>>(bitmap.pixels);
  } else {
    own_texture(e, bitmap);
  }
  return e;
}

// Recent pairs hold raw pointers, so they are cleared before the erase. Looking in the key's own
// pair is enough, because remember() stores an entry nowhere else.
void GlyphCache::evict(std::unordered_map<GlyphKey, GlyphEntry, GlyphKeyHash>::iterator it) {
  GlyphEntry& e = it->second;
  if (e.location == GlyphLocation::Atlas) atlas(e.format).packer().free(e.slot);
  total_bytes_ -= std::min(total_bytes_, e.bytes());
  RecentEntry* r = recent_pair(it->first);
  for (int i = 0; i < 2; ++i) {
    if (r[i].entry == &e) r[i].entry = nullptr;
  }
  entries_.erase(it);
}

// Tries to free space for a w by h glyph by evicting the longest unused entry that qualifies. True
// means something was evicted, not that the glyph now fits, so place() has to try the allocation
// again.
bool GlyphCache::make_room(GlyphAtlas& a, uint32_t w, uint32_t h) {
  AtlasPacker& p = a.packer();
  uint32_t cls = 0;
  // Takes the first listed class of at least h + 1: a height of 15 needs a class of 16 or more.
  for (uint32_t c : p.size_classes()) {
    if (c >= h + 1) {
      cls = c;
      break;
    }
  }
  // A slot records its y but no shelf index, so the shelf is found by comparing y within the
  // slot's layer.
  auto shelf_of = [&](const AtlasSlot& s) -> const AtlasShelf* {
    const auto& shelves = p.layers()[s.layer].shelves;
    for (const auto& sh : shelves) {
      if (sh.y == s.y) return &sh;
    }
    return nullptr;
  };
  auto best = entries_.end();
  uint16_t best_age = 0;
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    const GlyphEntry& e = it->second;
    // Vertices already queued this frame may point at a glyph's slot, so a glyph drawn this frame
    // must keep it.
    if (e.location != GlyphLocation::Atlas || e.format != a.format() || e.last_used == frame_) {
      continue;
    }
    if (e.slot.layer >= p.layer_count()) continue;
    const AtlasShelf* sh = shelf_of(e.slot);
    if (sh == nullptr) continue;
    const auto& layer = p.layers()[e.slot.layer];
    // A sole glyph on the layer's last shelf qualifies whatever its size, since its removal leaves
    // that shelf without glyphs.
    const bool alone_on_last = sh->glyph_count == 1 && &layer.shelves.back() == sh;
    if (!((e.slot.width >= w && sh->height >= cls) || alone_on_last)) continue;
    // In frame 100, entries last used in frames 90 and 97 have ages 10 and 3, and the first is
    // chosen. On a tie the one met first stays.
    const uint16_t age = frames_since(frame_, e.last_used);
    if (best == entries_.end() || age > best_age) {
      best = it;
      best_age = age;
    }
  }
  if (best != entries_.end()) {
    evict(best);
    return true;
  }
  // No single glyph makes room: empty the sparsest layer of what this frame did not draw.
  std::optional<uint16_t> sparse;
  for (size_t i = 0; i < p.layers().size(); ++i) {
    const uint32_t n = p.layers()[i].glyph_count;
    if (n > 0 && (!sparse || n < p.layers()[*sparse].glyph_count))
      sparse = static_cast<uint16_t>(i);
  }
  if (!sparse) return false;
  bool any = false;
  for (auto it = entries_.begin(); it != entries_.end();) {
    const GlyphEntry& e = it->second;
    if (e.location == GlyphLocation::Atlas && e.format == a.format() && e.slot.layer == *sparse &&
        e.last_used != frame_) {
      // Erasing invalidates the iterator, so the next one is taken beforehand.
      auto next = std::next(it);
      evict(it);
      it = next;
      any = true;
    } else {
      ++it;
    }
  }
  p.reset_layer(*sparse);
  return any;
}

// Maintenance moves glyphs between slots. Doing it once, ahead of the frame's first lookup, means
// no vertices queued in this frame refer to a slot that moves afterwards.
void GlyphCache::maintain_if_due() {
  if (maintained_frame_ != frame_) {
    maintained_frame_ = frame_;
    maintain();
  }
}

// Places a glyph that is already stored. An unknown key is ignored, nothing is rasterised, and
// last_used stays as it was.
void GlyphCache::ensure_placed(const GlyphKey& key) {
  maintain_if_due();
  auto it = entries_.find(key);
  if (it != entries_.end()) place(it->second);
}

// Tries free space, then eviction, then more layers, and finally a separate texture. Whichever
// step ends it, the entry is no longer pending on return; entries that were not pending are left
// alone.
void GlyphCache::place(GlyphEntry& e) {
  if (e.location != GlyphLocation::Pending) return;
  if (!e.pixels) {
    e.location = GlyphLocation::Empty;
    return;
  }
  GlyphAtlas& a = atlas(e.format);
  if (!a.fits(e.width, e.height)) {
    own_texture(e, pending_bitmap(e));
    return;
  }
  auto placed = [&](const AtlasSlot& s) {
    e.slot = s;
    e.location = GlyphLocation::Atlas;
    e.pixels.reset();
  };
  if (auto s = a.place(e.width, e.height, *e.pixels, *gpu_)) return placed(*s);
  // `e` stays valid: eviction erases other entries only (this one was drawn this frame).
  if (make_room(a, e.width, e.height)) {
    if (auto s = a.place(e.width, e.height, *e.pixels, *gpu_)) return placed(*s);
  }
  AtlasPacker& p = a.packer();
  p.set_max_layers(gpu_->max_layers());
  const uint32_t n = p.layer_count();
  // Layers go 0, 2, 4, 8 up to the device limit. With a limit of 6, 4 grows to 6; the next attempt
  // gives 6 again, which is no growth, and the glyph gets its own texture.
  const uint32_t grown = n == 0 ? std::min(p.max_layers(), 2u) : std::min(2 * n, p.max_layers());
  if (grown > n) {
    p.set_layer_count(grown);
    // The n old layers are copied, so existing slots stay valid. This has to precede a.place(),
    // whose upload must reach the new array.
    a.create_gpu(*gpu_, grown, n);
    if (auto s = a.place(e.width, e.height, *e.pixels, *gpu_)) return placed(*s);
  }
  own_texture(e, pending_bitmap(e));
}

// The order matters: evacuation empties layers, and only then can shrink() find the upper half of
// the array unused.
void GlyphCache::maintain() {
  for (GlyphAtlas* a : {&alpha_, &rgba_}) {
    AtlasPacker& p = a->packer();
    for (size_t i = 0; i < p.layers().size(); ++i) {
      const auto& l = p.layers()[i];
      if (l.glyph_count == 0 && (l.evacuating || !l.shelves.empty())) {
        p.reset_layer(static_cast<uint16_t>(i));
      }
    }
    evacuate(*a);
    shrink(*a);
  }
}

// Moves glyphs out of sparse layers into other occupied ones, so that whole layers become free.
void GlyphCache::evacuate(GlyphAtlas& a) {
  AtlasPacker& p = a.packer();
  for (int round = 0; round < kEvacuationRounds; ++round) {
    std::optional<uint16_t> pick;
    uint32_t occupied = 0;
    for (size_t i = 0; i < p.layers().size(); ++i) {
      const auto& l = p.layers()[i];
      if (l.glyph_count > 0) ++occupied;
      if (l.evacuating || l.glyph_count == 0 || l.glyph_count > kSparseLayer) continue;
      // With layers of 3, 8 and 40 glyphs the first round picks the one with 3; the one with 40 is
      // over the limit and is never picked.
      if (!pick || l.glyph_count < p.layers()[*pick].glyph_count) pick = static_cast<uint16_t>(i);
    }
    // Glyphs move only into layers that hold glyphs already: moving a lone layer's glyphs
    // into an empty one would copy them back and forth every frame.
    if (!pick || occupied < 2) return;
    // Marked before any allocation, so the layer does not receive its own glyphs back. The mark
    // also makes later rounds choose a different layer.
    p.set_evacuating(*pick, true);
    bool moved = false;
    for (auto& [key, e] : entries_) {
      if (e.location != GlyphLocation::Atlas || e.format != a.format() || e.slot.layer != *pick) {
        continue;
      }
      auto to = p.alloc(e.width, e.height, AtlasPacker::Into::Occupied);
      if (!to) continue;
      // The copy and the free both need the old slot, so e.slot is replaced last.
      if (a.has_gpu()) gpu_->copy(a.format(), e.slot, *to);
      p.free(e.slot);
      e.slot = *to;
      moved = true;
    }
    // If some glyphs moved and others found no room, the layer keeps its mark, and maintain()
    // resets it once the rest are gone.
    if (p.layers()[*pick].glyph_count == 0) p.reset_layer(*pick);
    if (!moved) {
      // Nothing could leave the layer: closing it to new glyphs would only waste it.
      p.set_evacuating(*pick, false);
      return;
    }
  }
}

// Halves the array when under half of its layers are in use, never going below two. Slots store
// layer numbers and nothing is renumbered, so the layers to be cut must hold no glyphs. With 8
// layers, at most 3 may be occupied and layers 4 to 7 must be empty.
void GlyphCache::shrink(GlyphAtlas& a) {
  AtlasPacker& p = a.packer();
  const uint32_t n = p.layer_count();
  if (n < 3) return;
  uint32_t occupied = 0;
  for (const auto& l : p.layers()) occupied += l.glyph_count > 0 ? 1 : 0;
  const uint32_t keep = std::max(n / 2, 2u);
  if (occupied * 2 >= n) return;
  for (uint32_t i = keep; i < n; ++i) {
    if (p.layers()[i].glyph_count > 0) return;
  }
  p.set_layer_count(keep);
  a.create_gpu(*gpu_, keep, n);
}

// Searches the key's recent pair, then the map, and rasterises on a miss. The map owns the
// returned entry, which a later lookup in another frame may evict.
const GlyphEntry* GlyphCache::lookup(const GlyphKey& key, const FontItem* face, float size,
                                     float shift) {
  maintain_if_due();
  RecentEntry* recent = recent_pair(key);
  GlyphEntry* e = nullptr;
  if (recent[0].entry != nullptr && recent[0].key == key) {
    e = recent[0].entry;
  } else if (recent[1].entry != nullptr && recent[1].key == key) {
    e = recent[1].entry;
    // The hit moves to the front, so the next new key pushes out the other one.
    std::swap(recent[0], recent[1]);
  } else if (auto it = entries_.find(key); it != entries_.end()) {
    e = &it->second;
    remember(key, e);
  }
  if (e != nullptr) {
    // Set before place() runs, because make_room() spares only entries carrying the current frame
    // number.
    e->last_used = frame_;
    if (e->location != GlyphLocation::Pending) return e;
  } else if (face == nullptr) {
    const RasterGlyph g = placeholder_glyph(size, shift);
    e = &store_bitmap(key, g.left, g.top, g.bitmap);
  } else if (auto g = rasterise_glyph(*face, key.glyph, size, shift, gpu_->max_texture_size())) {
    e = &store_bitmap(key, g->left, g->top, g->bitmap);
  } else {
    // A failed rasterisation is stored as empty, so the same glyph is not tried again on every
    // draw.
    e = &entries_[key];
    e->location = GlyphLocation::Empty;
    e->last_used = frame_;
  }
  // Placing may evict other entries, never this one (it was drawn this frame).
  place(*e);
  remember(key, e);
  return e;
}

// Keeps the two latest keys of a pair, newest first: with A, B held, remembering C leaves C, A.
void GlyphCache::remember(const GlyphKey& key, GlyphEntry* e) {
  RecentEntry* r = recent_pair(key);
  if (r[0].entry != nullptr && r[0].key == key) {
    r[0].entry = e;
    return;
  }
  r[1] = r[0];  // also drops the key's own older slot
  r[0] = RecentEntry{key, e};
}

// ---- drawing ----------------------------------------------------------------------------

namespace {

// A run of glyphs sharing pipeline and binding. The vertices live in a buffer owned by the cache,
// which keeps its capacity between calls; the shared binding keeps the texture alive until the
// flush.
struct Batch {
  GlyphPipeline pipeline = GlyphPipeline::AlphaArray;
  std::shared_ptr<void> binding;
  std::vector<UiTexVertex>* vertices = nullptr;

  // The vertices are cleared even when nothing is sent. Flushing an empty batch does nothing, so
  // the first glyph needs no special case.
  void flush(GlyphBatchSink* sink) {
    if (!vertices->empty() && sink != nullptr && binding) {
      sink->push_glyphs(pipeline, binding, *vertices);
    }
    vertices->clear();
  }
};

}  // namespace

// Origin, baseline and clip are logical and are multiplied by the scale; advances, left_trim and
// visible_width are used as device pixels. Quads are divided back: at scale 2, origin_x 10 is laid
// out at 20 and emitted at 10.
void GlyphCache::prepare(const GlyphDraw& draw, uint32_t color, const TextShapedRes& res,
                         float left_trim, float visible_width, float origin_x, float baseline_y) {
  // Zero, negative, infinite or NaN scales become 1, as quads are later divided by this value.
  const float scale = draw.scale > 0 && std::isfinite(draw.scale) ? draw.scale : 1.0f;
  // Dividing by 1 is exact: skipping it changes no result.
  const bool unit_scale = scale == 1.0f;
  const float ox = origin_x * scale;
  const float by = baseline_y * scale;
  const float lb = std::max(ox, draw.clip.left * scale);
  const float rb = std::min(lb + visible_width, draw.clip.right * scale);
  const Rect& c = draw.clip;
  // One batch per format, so alternating alpha and colour glyphs do not break each other's runs.
  Batch batches[2];
  for (int i = 0; i < 2; ++i) {
    batches[i].vertices = &batch_vertices_[i];
    batch_vertices_[i].clear();
  }
  // The arrays' bindings, asked again only when an array was remade during the call.
  std::shared_ptr<void> arrays[2];
  uint32_t array_gen[2] = {0, 0};
  float pen = 0;
  for (const auto& group : res.groups) {
    const FontItem* face = group.font ? group.font->v.get() : nullptr;
    const float size = group.meta.em;
    const int16_t size_key = glyph_size_key(size);
    // subpixel_bin with the group's steps worked out once.
    const bool binned = size < 32;
    const uint32_t steps = binned ? subpixel_steps(size) : 1;
    float shift_of[4] = {};
    for (uint32_t i = 0; i < steps && i < 4; ++i) {
      shift_of[i] = static_cast<float>(i) / static_cast<float>(steps);
    }
    for (const auto& [info, pos] : group.pos_list) {
      const float x = pen + pos.x_offset - left_trim + ox;
      // Advanced before the tests below, because a skipped glyph still takes up its width.
      pen += pos.x_advance;
      if (x + pos.x_advance <= lb + kCullSlack || x >= rb - kCullSlack) continue;
      if (info.codepoint >= kFirstMarkerGlyph) continue;
      // Invisible characters travel as glyph 0 in fontless groups: nothing to draw.
      if (face == nullptr && info.codepoint == 0) continue;
      SubpixelBin bin;
      if (binned && std::isfinite(x)) {
        // With 4 steps, x = 10.6 has fraction 0.6, bin 2 and shift 0.5. Double matters for tiny
        // negatives: for x = -1e-9 a float fraction would round to 1, while here it stays below 1
        // and lands in bin 3.
        const double fx = static_cast<double>(x) - std::floor(static_cast<double>(x));
        // fx < 1, so the bin is below `steps` (at most 4).
        bin.bin = static_cast<uint8_t>(std::clamp(std::floor(steps * fx), 0.0, steps - 1.0));
        bin.shift = shift_of[bin.bin & 3];
      }
      // Without a face the glyph id is 0, so all missing characters of one size and bin share a
      // placeholder.
      const GlyphKey key{face, face == nullptr ? 0 : info.codepoint, size_key, bin.bin, 0};
      const GlyphEntry* e = lookup(key, face, size, bin.shift);
      if (e == nullptr || e->location == GlyphLocation::Empty ||
          e->location == GlyphLocation::Pending) {
        continue;
      }
      auto logical = [&](float v) { return unit_scale ? v : v / scale; };
      // The fraction of x is already in the bitmap through the bin's shift, so the quad starts on
      // a whole pixel. No vertical shift is rasterised, so y is rounded to the nearest pixel.
      const float qx0 = logical(std::floor(x) - static_cast<float>(e->left));
      const float qy0 = logical(std::round(by + pos.y_offset) - static_cast<float>(e->top));
      const float qx1 = qx0 + logical(static_cast<float>(e->width));
      const float qy1 = qy0 + logical(static_cast<float>(e->height));
      // The earlier test used advances, but a bitmap can be wider or narrower than its advance, so
      // the real quad is tested too, in logical units.
      if (qx1 <= c.left || qx0 >= c.right || qy1 <= c.top || qy0 >= c.bottom) continue;
      const uint8_t f = e->format == 1 ? 1 : 0;
      float u0 = 0, v0 = 0, u1 = 1, v1 = 1;
      uint32_t layer = 0;
      const std::shared_ptr<void>* binding;
      GlyphPipeline pipe;
      if (e->location == GlyphLocation::Atlas) {
        const GlyphAtlas& a = atlas(f);
        const auto page = static_cast<float>(a.packer().page_size());
        // On a 512 page, a glyph 16 wide at x = 128 spans u from 0.25 to 0.28125.
        u0 = e->slot.x / page;
        v0 = e->slot.y / page;
        u1 = (e->slot.x + e->width) / page;
        v1 = (e->slot.y + e->height) / page;
        layer = e->slot.layer;
        // Checked after lookup(), which may just have grown the array.
        if (array_gen[f] != a.gpu_generation() || !arrays[f]) {
          arrays[f] = gpu_->array_binding(f);
          array_gen[f] = a.gpu_generation();
        }
        binding = &arrays[f];
        pipe = f == 1 ? GlyphPipeline::RgbaArray : GlyphPipeline::AlphaArray;
      } else {
        binding = &e->texture;
        pipe = f == 1 ? GlyphPipeline::RgbaBitmap : GlyphPipeline::AlphaBitmap;
      }
      Batch& b = batches[f];
      // A remade array has a new binding, so glyphs queued for the old one are flushed with the
      // old one first.
      if (b.binding != *binding || b.pipeline != pipe) {
        b.flush(draw.sink);
        b.binding = *binding;
        b.pipeline = pipe;
      }
      // Clipped to the clip rectangle, texture coordinates following.
      const float cx0 = std::max(qx0, c.left), cy0 = std::max(qy0, c.top);
      const float cx1 = std::min(qx1, c.right), cy1 = std::min(qy1, c.bottom);
      // Linear along the quad: for a quad from 10 to 20 with u from 0.25 to 0.5, an edge clipped
      // to 15 gets 0.375.
      auto tu = [&](float vx) { return u0 + (u1 - u0) * (vx - qx0) / (qx1 - qx0); };
      auto tv = [&](float vy) { return v0 + (v1 - v0) * (vy - qy0) / (qy1 - qy0); };
      // Unclipped edges (the common case) take the slot's coordinates as they are.
      const float tu0 = cx0 == qx0 ? u0 : tu(cx0), tu1 = cx1 == qx1 ? u1 : tu(cx1);
      const float tv0 = cy0 == qy0 ? v0 : tv(cy0), tv1 = cy1 == qy1 ? v1 : tv(cy1);
      const UiTexVertex tl{color, tu0, tv0, cx0, cy0, layer};
      std::vector<UiTexVertex>& out = *b.vertices;
      // Repeating the last vertex and the new first one joins two quads in a single strip through
      // triangles of zero area. Two glyphs make 4 + 2 + 4 = 10 vertices, and the even count keeps
      // the winding the same.
      if (!out.empty()) {
        const UiTexVertex last = out.back();
        out.push_back(last);
        out.push_back(tl);
      }
      out.insert(out.end(), {tl, UiTexVertex{color, tu0, tv1, cx0, cy1, layer},
                             UiTexVertex{color, tu1, tv0, cx1, cy0, layer},
                             UiTexVertex{color, tu1, tv1, cx1, cy1, layer}});
    }
  }
  // Sends what is still gathered; without this the last run of each format would be lost.
  batches[0].flush(draw.sink);
  batches[1].flush(draw.sink);
}

// ---- render operations ------------------------------------------------------------------

void RenderOpsGlyphSink::push_glyphs(GlyphPipeline pipeline, const std::shared_ptr<void>& binding,
                                     std::span<const UiTexVertex> vertices) {
  // The binding has no type of its own: it must hold a UiBitmapTexture, as those from GlGlyphGpu
  // do.
  const auto* tex = static_cast<const UiBitmapTexture*>(binding.get());
  if (tex == nullptr || !tex->bind_group || vertices.empty()) return;
  RenderBuf& b = Renderers::current(ctx_);
  RenderOps::close_batch(b, ctx_.render);
  // Storing the binding beside its bind group keeps the texture alive even if the glyph is evicted
  // or the atlas remade before rendering.
  ctx_.render.textures.push_back({tex->bind_group, binding});
  // The range is half open: with 40 vertices present and 10 added, it runs from 40 to 50.
  const uint64_t first = ctx_.render.tex_vertexs.size();
  ctx_.render.tex_vertexs.insert(ctx_.render.tex_vertexs.end(), vertices.begin(), vertices.end());
  uint8_t kind = RenderOpKind::GlyphAlpha;
  switch (pipeline) {
    case GlyphPipeline::AlphaArray:
      kind = RenderOpKind::GlyphAlpha;
      break;
    case GlyphPipeline::AlphaBitmap:
      kind = RenderOpKind::AlphaBitmap;
      break;
    case GlyphPipeline::RgbaArray:
      kind = RenderOpKind::GlyphRgba;
      break;
    case GlyphPipeline::RgbaBitmap:
      // Colour glyphs are premultiplied; the plain bitmap pipeline would darken their edges.
      kind = RenderOpKind::BitmapPm;
      break;
  }
  b.ops.push_back(RenderOp::range(kind, first, ctx_.render.tex_vertexs.size(),
                                  static_cast<uint32_t>(ctx_.render.textures.size() - 1)));
}

void draw_glyphs(UiContextData& ctx, uint32_t color, const TextShapedRes& res, float left_trim,
                 float visible_width, float origin_x, float baseline_y) {
  if (!ctx.glyph_cache) return;
  RenderOpsGlyphSink sink(ctx);
  GlyphDraw d;
  d.scale = ctx.meta.view_scale.scale;
  d.clip = Renderers::current_clip(ctx);
  d.sink = &sink;
  // The counter is cut to 16 bits, which frames_since() allows for. Further calls in one frame
  // pass the same number, so maintenance is not repeated.
  ctx.glyph_cache->begin_frame(static_cast<uint16_t>(ctx.frame_counter));
  ctx.glyph_cache->prepare(d, color, res, left_trim, visible_width, origin_x, baseline_y);
}

// ---- the GL device ----------------------------------------------------------------------

uint32_t GlGlyphGpu::max_layers() const {
  return gpu_.device->limits().max_texture_array_layers;
}

uint32_t GlGlyphGpu::max_texture_size() const {
  return gpu_.device->limits().max_texture_dimension_2d;
}

// Builds a new array texture, carries over the layers both sizes share, and replaces the old one.
// Going from 4 to 8 layers or from 8 to 4 copies 4.
void GlGlyphGpu::create_array(uint8_t format, uint32_t page, uint32_t layers, uint32_t old_layers) {
  gpu::Device& device = *gpu_.device;
  UiBitmapTexture& a = arrays_[format & 1];
  gpu::TextureDescriptor d;
  d.label = "glyph atlas array";
  d.size = {page, page, std::max(layers, 1u)};
  d.dimension = gpu::TextureDimension::D2Array;
  d.format = format == 1 ? gpu::TextureFormat::Rgba8Unorm : gpu::TextureFormat::R8Unorm;
  // Rebuilds and compaction read from the array as well as write to it, hence both copy usages.
  d.usage =
      gpu::TextureUsage::CopySrc | gpu::TextureUsage::CopyDst | gpu::TextureUsage::TextureBinding;
  auto tex = device.create_texture(d);
  const uint32_t keep = std::min(old_layers, layers);
  if (a.texture && keep > 0) {
    auto enc = device.create_command_encoder("glyph atlas rebuild");
    enc.copy_texture_to_texture({a.texture.get(), 0, {0, 0, 0}}, {tex.get(), 0, {0, 0, 0}},
                                {page, page, keep});
    // Submitted before the old texture is replaced below, while this object still holds it.
    gpu_.queue->submit(enc.finish());
  }
  UiBitmapTexture n;
  n.texture = tex;
  n.view = tex->create_view();
  gpu::SamplerDescriptor s;
  s.label = "glyph atlas array sampler";
  s.mag_filter = gpu::FilterMode::Linear;
  s.min_filter = gpu::FilterMode::Linear;
  s.lod_min_clamp = 0;
  s.lod_max_clamp = 32;
  n.sampler = device.create_sampler(s);
  gpu::BindGroupDescriptor bd{
      "glyph atlas array bindgroup", gpu_.glyph_array_texture_bind_group_layout.get(), {}};
  bd.entries.push_back({0, {nullptr, 0, 0, n.view.get(), nullptr}});
  bd.entries.push_back({1, {nullptr, 0, 0, nullptr, n.sampler.get()}});
  n.bind_group = device.create_bind_group(bd);
  a = std::move(n);
  // One binding per array for its whole life: batches break where the binding changes.
  bindings_[format & 1] = std::make_shared<UiBitmapTexture>(a);
}

void GlGlyphGpu::upload(uint8_t format, const AtlasSlot& slot, std::span<const uint8_t> pixels) {
  const UiBitmapTexture& a = arrays_[format & 1];
  if (!a.texture) return;
  // Rows are packed without padding: a slot 10 wide has rows of 40 bytes in RGBA and 10 in alpha.
  const uint32_t bpp = format == 1 ? 4 : 1;
  gpu_.queue->write_texture({a.texture.get(), 0, {slot.x, slot.y, slot.layer}}, pixels,
                            {0, slot.width * bpp, slot.height}, {slot.width, slot.height, 1});
}

// Source and target lie in one texture, but evacuate() picks a different layer as target, so they
// do not overlap. Each glyph is its own submission, at most 4 rounds of 8 glyphs, or 32, per atlas
// and frame.
void GlGlyphGpu::copy(uint8_t format, const AtlasSlot& from, const AtlasSlot& to) {
  const UiBitmapTexture& a = arrays_[format & 1];
  if (!a.texture) return;
  auto enc = gpu_.device->create_command_encoder("glyph atlas compaction");
  enc.copy_texture_to_texture({a.texture.get(), 0, {from.x, from.y, from.layer}},
                              {a.texture.get(), 0, {to.x, to.y, to.layer}},
                              {from.width, from.height, 1});
  gpu_.queue->submit(enc.finish());
}

// Returns the same pointer until create_array() runs again; prepare() compares these pointers to
// decide where a batch ends.
std::shared_ptr<void> GlGlyphGpu::array_binding(uint8_t format) {
  return bindings_[format & 1];
}

// Each call makes a new binding, so a glyph with its own texture starts a new batch.
std::shared_ptr<void> GlGlyphGpu::own_texture(const RasterResPiece& bitmap) {
  UiBitmapTexture t = bitmap.format == RasterFormat::Rgba
                          ? upload_rgba_bitmap(gpu_, bitmap.width, bitmap.pixels)
                          : create_alpha_bitmap_texture(gpu_, bitmap.width, bitmap.pixels);
  return std::make_shared<UiBitmapTexture>(std::move(t));
}

}  // namespace orbgui
