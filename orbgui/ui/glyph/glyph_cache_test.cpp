#include "orbgui/ui/glyph/glyph_cache.h"

#include <gtest/gtest.h>

#include <map>

namespace orbgui {
namespace {

// Records what the atlases ask of the GPU and keeps each array's texels, so that copies can
// be checked for what they carry.
class FakeGpu : public GlyphGpu {
 public:
  struct Log {
    int creates = 0, uploads = 0, copies = 0, own = 0;
    std::vector<uint32_t> layer_counts[2];
  };
  explicit FakeGpu(Log* log, uint32_t limit = 256) : log_(log), limit_(limit) {}
  uint32_t max_layers() const override { return limit_; }
  uint32_t max_texture_size() const override { return 4096; }
  void create_array(uint8_t f, uint32_t page, uint32_t layers, uint32_t old) override {
    ++log_->creates;
    log_->layer_counts[f].push_back(layers);
    std::vector<uint8_t> n(size_t{page} * page * layers * bpp(f), 0);
    std::copy_n(
        texels_[f].begin(),
        std::min<size_t>(texels_[f].size(), size_t{page} * page * std::min(old, layers) * bpp(f)),
        n.begin());
    texels_[f] = std::move(n);
    page_[f] = page;
  }
  void upload(uint8_t f, const AtlasSlot& s, std::span<const uint8_t> px) override {
    ++log_->uploads;
    for (uint32_t y = 0; y < s.height; ++y) {
      std::copy_n(px.data() + size_t{y} * s.width * bpp(f), s.width * bpp(f),
                  texels_[f].begin() + static_cast<ptrdiff_t>(at(f, s.layer, s.x, s.y + y)));
    }
  }
  void copy(uint8_t f, const AtlasSlot& from, const AtlasSlot& to) override {
    ++log_->copies;
    for (uint32_t y = 0; y < from.height; ++y) {
      std::copy_n(
          texels_[f].begin() + static_cast<ptrdiff_t>(at(f, from.layer, from.x, from.y + y)),
          from.width * bpp(f),
          texels_[f].begin() + static_cast<ptrdiff_t>(at(f, to.layer, to.x, to.y + y)));
    }
  }
  std::shared_ptr<void> array_binding(uint8_t f) override { return binding_[f]; }
  std::shared_ptr<void> own_texture(const RasterResPiece&) override {
    ++log_->own;
    return std::make_shared<int>(0);
  }
  // The texels of a slot, rows packed.
  std::vector<uint8_t> read(uint8_t f, const AtlasSlot& s) const {
    std::vector<uint8_t> out;
    for (uint32_t y = 0; y < s.height; ++y) {
      auto b = texels_[f].begin() + static_cast<ptrdiff_t>(at(f, s.layer, s.x, s.y + y));
      out.insert(out.end(), b, b + s.width * bpp(f));
    }
    return out;
  }

 private:
  static uint32_t bpp(uint8_t f) { return f == 1 ? 4 : 1; }
  size_t at(uint8_t f, uint32_t layer, uint32_t x, uint32_t y) const {
    return ((size_t{layer} * page_[f] + y) * page_[f] + x) * bpp(f);
  }
  Log* log_;
  uint32_t limit_;
  std::vector<uint8_t> texels_[2];
  uint32_t page_[2] = {512, 256};
  std::shared_ptr<void> binding_[2] = {std::make_shared<int>(1), std::make_shared<int>(2)};
};

RasterResPiece bitmap(uint32_t w, uint32_t h, uint8_t fill, RasterFormat f = RasterFormat::Alpha8) {
  RasterResPiece b;
  b.format = f;
  b.width = w;
  b.pixels.assign(size_t{w} * h * (f == RasterFormat::Rgba ? 4 : 1), fill);
  return b;
}

GlyphKey key(uint32_t glyph) {
  return GlyphKey{nullptr, glyph, 64, 0, 0};
}

TEST(AtlasPacker, ShelvesByHeightClassAndSlotsOfWidthPlusOne) {
  AtlasPacker p(512);
  p.set_layer_count(2);
  auto a = p.alloc(10, 20);
  ASSERT_TRUE(a);
  EXPECT_EQ(p.layers()[0].shelves[0].height, 32u);  // class >= 21
  EXPECT_EQ(p.layers()[0].shelves[0].cursor, 11u);
  auto b = p.alloc(10, 7);  // 8 >= 7 + 1: a shelf of its own class
  EXPECT_EQ(b->y, 32u);
  EXPECT_EQ(p.free_layers(), std::vector<uint16_t>{1});
  // Too wide or too tall for the page.
  EXPECT_FALSE(p.fits(512, 4));
  EXPECT_TRUE(p.fits(511, 4));
  EXPECT_FALSE(p.fits(4, 512));
  EXPECT_FALSE(AtlasPacker(256).fits(300, 4));
  // Handles survive packing; a stale generation is ignored.
  EXPECT_EQ(AtlasSlot::unpack(a->pack()), *a);
  AtlasSlot stale = *a;
  stale.generation += 1;
  p.free(stale);
  EXPECT_EQ(p.layers()[0].glyph_count, 2u);
  // Use counts: the second holder's release frees it.
  p.retain(*a);
  p.release(a->pack());
  EXPECT_EQ(p.layers()[0].glyph_count, 2u);
  p.release(a->pack());
  EXPECT_EQ(p.layers()[0].glyph_count, 1u);
  p.release(a->pack());  // no longer live
  EXPECT_EQ(p.layers()[0].glyph_count, 1u);
}

TEST(AtlasPacker, TheRenderBufferCacheReleasesThroughTheAllocatorInterface) {
  AtlasPacker p(256);
  p.set_layer_count(2);
  auto s = p.alloc(30, 30);
  PackerSlotAllocator alloc(p);
  AtlasSlotAllocator& iface = alloc;
  p.clear();
  p.set_layer_count(2);
  auto fresh = p.alloc(30, 30);
  ASSERT_EQ(fresh->x, s->x);
  iface.release(s->pack());  // a handle of the cleared generation: ignored
  EXPECT_EQ(p.live_slots(), 1u);
  iface.release(fresh->pack());
  EXPECT_EQ(p.live_slots(), 0u);
}

TEST(AtlasPacker, NarrowFreedSpansWaitForTheShelfToEmpty) {
  AtlasPacker p(512);
  p.set_layer_count(1);
  auto left = p.alloc(5, 10);
  auto mid = p.alloc(5, 10);
  auto right = p.alloc(5, 10);
  p.free(*mid);
  // A 5-wide slot's 6 texels are not recorded; the next glyph goes to the cursor.
  auto again = p.alloc(5, 10);
  EXPECT_EQ(again->x, 18u);
  EXPECT_TRUE(p.layers()[0].shelves[0].free_spans.empty());
  // A wide slot's span is reused, its rest kept when 9 texels or more.
  auto wide = p.alloc(30, 10);
  p.free(*wide);
  EXPECT_EQ(p.layers()[0].shelves[0].free_spans.size(), 1u);
  EXPECT_EQ(p.layers()[0].shelves[0].free_spans,
            (std::vector<std::pair<uint32_t, uint32_t>>{{wide->x, 31}}));
  // Once the cursor has no room, the span is used.
  auto filler = p.alloc(512 - 56, 10);
  ASSERT_TRUE(filler);
  EXPECT_EQ(filler->y, 0u);
  auto reuse = p.alloc(10, 10);
  EXPECT_EQ(reuse->x, wide->x);
  EXPECT_EQ(p.layers()[0].shelves[0].free_spans,
            (std::vector<std::pair<uint32_t, uint32_t>>{{wide->x + 11, 20}}));
  p.free(*filler);
  p.free(*left);
  p.free(*right);
  p.free(*again);
  p.free(*reuse);
  // The shelf emptied: it was the last one, so the layer's height is back to 0.
  EXPECT_EQ(p.layers()[0].used_height, 0u);
  EXPECT_TRUE(p.layers()[0].shelves.empty());
}

TEST(AtlasPacker, TruncationKeepsOccupiedLayersOffTheFreeList) {
  AtlasPacker p(512);
  p.set_layer_count(8);
  for (int i = 0; i < 8; ++i) p.set_evacuating(static_cast<uint16_t>(i), i != 1);
  auto s = p.alloc(4, 4);  // only layer 1 takes glyphs
  ASSERT_EQ(s->layer, 1u);
  p.set_layer_count(4);
  EXPECT_EQ(p.free_layers(), (std::vector<uint16_t>{0, 2, 3}));
  EXPECT_FALSE(p.layers()[0].evacuating);
  p.set_max_layers(1);
  EXPECT_EQ(p.max_layers(), 2u);
  p.set_max_layers(1u << 20);
  EXPECT_EQ(p.max_layers(), 65535u);
}

TEST(GlyphAtlas, OversizedBitmapsTakeTexturesOfTheirOwn) {
  FakeGpu::Log log;
  GlyphCache c(std::make_unique<FakeGpu>(&log));
  c.store_bitmap(key(1), 0, 0, bitmap(600, 10, 1));
  c.store_bitmap(key(2), 0, 0, bitmap(300, 10, 1, RasterFormat::Rgba));
  c.store_bitmap(key(3), 0, 0, bitmap(10, 20, 1));
  c.ensure_placed(key(3));
  EXPECT_EQ(c.entries().at(key(1)).location, GlyphLocation::Texture);
  EXPECT_EQ(c.entries().at(key(2)).location, GlyphLocation::Texture);
  EXPECT_EQ(c.entries().at(key(3)).location, GlyphLocation::Atlas);
  EXPECT_EQ(log.own, 2);
  EXPECT_EQ(c.total_bytes(), 6000u + 12000u + 200u);
  EXPECT_EQ(c.atlas(0).packer().layer_count(), 2u);
}

// Fills a 2-layer atlas (the device limit) with 511-wide glyphs of two shelves each layer.
TEST(GlyphAtlas, GlyphsOfThisFrameAreNeverEvictedAndTheRestFallBackToOwnTextures) {
  FakeGpu::Log log;
  GlyphCache c(std::make_unique<FakeGpu>(&log, 2));
  c.begin_frame(1);
  for (uint32_t g = 0; g < 4; ++g) {
    c.store_bitmap(key(g), 0, 0, bitmap(510, 200, static_cast<uint8_t>(g)));
    c.ensure_placed(key(g));
    ASSERT_EQ(c.entries().at(key(g)).location, GlyphLocation::Atlas) << g;
    c.lookup(key(g), nullptr, 16, 0);  // remembered as a recent lookup
  }
  c.store_bitmap(key(9), 0, 0, bitmap(510, 200, 9));
  c.ensure_placed(key(9));
  EXPECT_EQ(c.entries().at(key(9)).location, GlyphLocation::Texture);
  EXPECT_EQ(c.entries().size(), 5u);
  // Next frame glyph 2 is drawn again; the oldest of the others makes room.
  c.begin_frame(2);
  c.lookup(key(2), nullptr, 16, 0);
  c.store_bitmap(key(10), 0, 0, bitmap(510, 200, 10));
  c.ensure_placed(key(10));
  EXPECT_EQ(c.entries().at(key(10)).location, GlyphLocation::Atlas);
  EXPECT_TRUE(c.entries().contains(key(2)));
  EXPECT_EQ(c.entries().size(), 5u);
  // The evicted glyph, asked again, is a new entry, not what the recent lookups remembered.
  std::optional<uint32_t> evicted;
  for (uint32_t g : {0u, 1u, 3u}) {
    if (!c.entries().contains(key(g))) evicted = g;
  }
  ASSERT_TRUE(evicted);
  c.begin_frame(3);
  const GlyphEntry* again = c.lookup(key(*evicted), nullptr, 16, 0);
  ASSERT_TRUE(c.entries().contains(key(*evicted)));
  EXPECT_EQ(again, &c.entries().at(key(*evicted)));
}

TEST(GlyphAtlas, GrowthAndCompactionKeepEveryGlyphsTexels) {
  FakeGpu::Log log;
  auto gpu = std::make_unique<FakeGpu>(&log);
  FakeGpu* fake = gpu.get();
  GlyphCache c(std::move(gpu));
  AtlasPacker& p = c.atlas(0).packer();
  c.begin_frame(1);
  // 250 × 250 glyphs: four a layer. Layer 0 keeps room for one; layer 1 fills; the next one
  // grows the array from 2 to 4 layers and lands on layer 2.
  auto place = [&](uint32_t g) {
    c.store_bitmap(key(g), 0, 0, bitmap(250, 250, static_cast<uint8_t>(g + 1)));
    c.ensure_placed(key(g));
  };
  for (uint32_t g = 0; g < 3; ++g) place(g);
  p.set_evacuating(0, true);
  for (uint32_t g = 3; g < 8; ++g) place(g);
  p.set_evacuating(0, false);
  EXPECT_EQ(log.layer_counts[0], (std::vector<uint32_t>{2, 4}));
  EXPECT_EQ(c.entries().at(key(7)).slot.layer, 2u);
  auto all_intact = [&] {
    for (uint32_t g = 0; g < 8; ++g) {
      const GlyphEntry& e = c.entries().at(key(g));
      if (e.location != GlyphLocation::Atlas) return false;
      if (fake->read(0, e.slot) != std::vector<uint8_t>(250 * 250, static_cast<uint8_t>(g + 1))) {
        return false;
      }
    }
    return true;
  };
  EXPECT_TRUE(all_intact());
  // The next frame empties the sparsest layer into layer 0's room: one copy.
  c.begin_frame(2);
  c.lookup(key(0), nullptr, 16, 0);
  EXPECT_EQ(c.entries().at(key(7)).slot.layer, 0u);
  EXPECT_EQ(log.copies, 1);
  EXPECT_EQ(p.layers()[2].glyph_count, 0u);
  EXPECT_TRUE(all_intact());
}

TEST(GlyphAtlas, SparseLayersShrinkByHalvesAndSteadyFramesCopyNothing) {
  FakeGpu::Log log;
  GlyphCache c(std::make_unique<FakeGpu>(&log));
  c.begin_frame(1);
  for (uint32_t g = 0; g < 5; ++g) {
    c.store_bitmap(key(g), 0, 0, bitmap(8, 12, 3));
    c.ensure_placed(key(g));
  }
  const int copies = log.copies;
  for (uint16_t f = 2; f < 102; ++f) {
    c.begin_frame(f);
    for (uint32_t g = 0; g < 5; ++g) c.lookup(key(g), nullptr, 16, 0);
  }
  EXPECT_EQ(log.copies, copies);
  EXPECT_EQ(log.creates, 1);

  // 8 layers, glyphs on 0..2 only: the next frame halves the array to 4.
  GlyphAtlas& a = c.atlas(1);
  a.packer().set_layer_count(8);
  a.create_gpu(c.gpu(), 8, 0);
  for (uint16_t l = 0; l < 3; ++l) {
    for (uint16_t o = 0; o < 8; ++o) a.packer().set_evacuating(o, o != l);
    for (int k = 0; k < 9; ++k) ASSERT_EQ(a.packer().alloc(20, 20)->layer, l);
  }
  for (uint16_t o = 0; o < 8; ++o) a.packer().set_evacuating(o, false);
  c.begin_frame(200);
  c.lookup(key(0), nullptr, 16, 0);
  EXPECT_EQ(a.packer().layer_count(), 4u);
}

}  // namespace
}  // namespace orbgui

namespace orbgui {
namespace {

class RecordingSink : public GlyphBatchSink {
 public:
  struct Op {
    GlyphPipeline pipeline;
    std::shared_ptr<void> binding;
    std::vector<UiTexVertex> vertices;
  };
  void push_glyphs(GlyphPipeline p, const std::shared_ptr<void>& b,
                   std::span<const UiTexVertex> v) override {
    ops.push_back({p, b, {v.begin(), v.end()}});
  }
  std::vector<Op> ops;
};

// A fontless group of `n` placeholder characters at 12 px.
TextShapedRes placeholders(int n, float size = 12) {
  TextShapedRes r;
  TextShapedGroup g;
  g.meta.em = size;
  for (int i = 0; i < n; ++i) {
    g.pos_list.push_back(
        {FontShapedInfo{1, static_cast<uint32_t>('a' + i), static_cast<uint32_t>(i)},
         FontShapedPos{0.66f * size, 0, 0, 0}});
  }
  r.groups.push_back(g);
  return r;
}

TEST(GlyphDrawing, PlaceholderQuadsBatchPerTextureAndCullBeforeTheLookup) {
  FakeGpu::Log log;
  GlyphCache c(std::make_unique<FakeGpu>(&log));
  RecordingSink sink;
  GlyphDraw d;
  d.scale = 2;
  d.sink = &sink;
  c.begin_frame(1);
  // Pen positions 0, 7.92, 15.84 … physical: at 12 px every one a subpixel bin of its own
  // or shared; all in the alpha atlas, so one operation.
  c.prepare(d, 0xFF0000FF, placeholders(4), 0, 1000, 10, 20);
  ASSERT_EQ(sink.ops.size(), 1u);
  EXPECT_EQ(sink.ops[0].pipeline, GlyphPipeline::AlphaArray);
  EXPECT_EQ(sink.ops[0].vertices.size(), 4u * 4 + 3 * 2);
  const UiTexVertex& v0 = sink.ops[0].vertices[0];
  // The first box: left = floor(20) - 0, top = round(40) - 10, in logical units again.
  EXPECT_FLOAT_EQ(v0.x, 10.0f);
  EXPECT_FLOAT_EQ(v0.y, 15.0f);
  EXPECT_EQ(v0.color, 0xFF0000FFu);
  EXPECT_FLOAT_EQ(sink.ops[0].vertices[1].y, 15.0f + 6.0f);  // 12 rows / scale 2

  // 20,000 placeholders in a 40-px window: only the visible ones become quads, and every box
  // shares one of the four bins' entries.
  sink.ops.clear();
  c.prepare(d, 0xFFFFFFFF, placeholders(20000), 0, 40, 0, 20);
  EXPECT_LE(c.entries().size(), 4u);
  ASSERT_EQ(sink.ops.size(), 1u);
  EXPECT_LE(sink.ops[0].vertices.size(), 7u * 6);

  // The clip drops quads wholly outside it and cuts the rest.
  sink.ops.clear();
  d.clip = Rect{0, 0, 12, 100};
  c.prepare(d, 0xFFFFFFFF, placeholders(4), 0, 1000, 10, 20);
  ASSERT_EQ(sink.ops.size(), 1u);
  for (const auto& v : sink.ops[0].vertices) EXPECT_LE(v.x, 12.0f);
}

}  // namespace
}  // namespace orbgui
