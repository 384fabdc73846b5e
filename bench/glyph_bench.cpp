// Shaping and glyph-cache lookups of short labels beside raw hb_shape, cold rasterisation
// beside raw FreeType, and drawing a cached label into quads; fixture fonts, one thread.
#include <benchmark/benchmark.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <string>
#include <vector>

#include "orbgui/test_support/font_fixture.h"
#include "orbgui/text/font_system.h"
#include "orbgui/text/hb_shape.h"
#include "orbgui/ui/glyph/glyph_cache.h"

namespace orbgui {
namespace {

// A GPU that takes everything and keeps nothing.
class NullGpu : public GlyphGpu {
 public:
  uint32_t max_layers() const override { return 256; }
  uint32_t max_texture_size() const override { return 8192; }
  void create_array(uint8_t, uint32_t, uint32_t, uint32_t) override {}
  void upload(uint8_t, const AtlasSlot&, std::span<const uint8_t>) override {}
  void copy(uint8_t, const AtlasSlot&, const AtlasSlot&) override {}
  std::shared_ptr<void> array_binding(uint8_t) override { return binding_; }
  std::shared_ptr<void> own_texture(const RasterResPiece&) override { return binding_; }

 private:
  std::shared_ptr<void> binding_ = std::make_shared<int>(0);
};

class VertexSink : public GlyphBatchSink {
 public:
  void push_glyphs(GlyphPipeline, const std::shared_ptr<void>&,
                   std::span<const UiTexVertex> v) override {
    vertices.insert(vertices.end(), v.begin(), v.end());
  }
  std::vector<UiTexVertex> vertices;
};

std::vector<std::string> latin_labels() {
  static const char* words[] = {"Settings", "Calendar", "Terminal", "Music", "Photos",
                                "Mail",     "Notes",    "Weather",  "Maps",  "Files"};
  std::vector<std::string> out;
  for (int i = 0; i < 1000; ++i) {
    out.push_back(std::string(words[i % 10]) + " " + words[(i * 7 + 3) % 10] + " " +
                  std::to_string(i));
  }
  return out;
}

std::vector<std::string> cjk_labels() {
  std::vector<std::string> out;
  for (int i = 0; i < 1000; ++i) {
    std::string s;
    for (int k = 0; k < 2 + i % 5; ++k) {
      const uint32_t c = 0x4E00 + static_cast<uint32_t>((i * 31 + k * 17) % 2000);
      s += static_cast<char>(0xE0 | (c >> 12));
      s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (c & 0x3F));
    }
    out.push_back(s);
  }
  return out;
}

test_support::TestFontSystem& fonts() {
  static auto* ts = new test_support::TestFontSystem(test_support::shared_font_fixture());
  return *ts;
}

FontProperties props_for(bool cjk) {
  FontProperties p;
  if (cjk) p.family = FontFamily::named("WenQuanYi Micro Hei");
  return p;
}

void BM_ShapeAndLookup(benchmark::State& state) {
  const bool cjk = state.range(0) == 1;
  const auto labels = cjk ? cjk_labels() : latin_labels();
  GlyphCache cache(std::make_unique<NullGpu>());
  std::vector<uint8_t> levels;
  auto run = [&] {
    size_t glyphs = 0;
    for (const auto& l : labels) {
      levels.assign(l.size(), 0);
      TextShapedRes r;
      {
        auto fs = fonts().lock();
        r = Font::resolve_runs(*fs, props_for(cjk), l, levels, 16.0f);
      }
      for (const auto& g : r.groups) {
        const FontItem* f = g.font ? g.font->v.get() : nullptr;
        for (const auto& [info, pos] : g.pos_list) {
          benchmark::DoNotOptimize(
              cache.lookup(GlyphKey{f, info.codepoint, 64, 0, 0}, f, 16.0f, 0));
          ++glyphs;
        }
      }
    }
    return glyphs;
  };
  run();  // faces and glyphs warm
  for (auto _ : state) benchmark::DoNotOptimize(run());
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(labels.size()));
}
BENCHMARK(BM_ShapeAndLookup)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_RawHbShape(benchmark::State& state) {
  const bool cjk = state.range(0) == 1;
  const auto labels = cjk ? cjk_labels() : latin_labels();
  FontItemPtr face;
  {
    auto fs = fonts().lock();
    face = *NativeFont::resolve_primary(*fs, props_for(cjk));
  }
  hb_font_t* font = hb_font_create(face->face());
  HbFont::set_size(font, 16.0f);
  hb_buffer_t* buf = hb_buffer_create();
  for (auto _ : state) {
    for (const auto& l : labels) {
      hb_buffer_clear_contents(buf);
      hb_buffer_add_utf8(buf, l.data(), static_cast<int>(l.size()), 0, static_cast<int>(l.size()));
      hb_buffer_guess_segment_properties(buf);
      hb_shape(font, buf, nullptr, 0);
      benchmark::DoNotOptimize(hb_buffer_get_length(buf));
    }
  }
  hb_buffer_destroy(buf);
  hb_font_destroy(font);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(labels.size()));
}
BENCHMARK(BM_RawHbShape)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

FontItemPtr cjk_face() {
  auto fs = fonts().lock();
  return *NativeFont::resolve_primary(*fs, props_for(true));
}

void BM_ColdRaster(benchmark::State& state) {
  const auto size = static_cast<float>(state.range(0));
  const FontItemPtr face = cjk_face();
  uint32_t next = 0;
  for (auto _ : state) {
    hb_codepoint_t gid = 0;
    hb_font_get_nominal_glyph(face->unit_font(), 0x4E00 + next++ % 2500, &gid);
    benchmark::DoNotOptimize(rasterise_glyph(*face, gid, size, 0, 8192));
  }
}
BENCHMARK(BM_ColdRaster)->Arg(16)->Arg(32)->Arg(64);

void BM_RawFreeType(benchmark::State& state) {
  const FontItemPtr face = cjk_face();
  FT_Library lib;
  FT_Init_FreeType(&lib);
  FT_Face ft;
  const auto b = face->data().bytes();
  FT_New_Memory_Face(lib, b.data(), static_cast<FT_Long>(b.size()),
                     static_cast<FT_Long>(face->face_index()), &ft);
  FT_Set_Char_Size(ft, 0, state.range(0) * 64, 72, 72);
  uint32_t next = 0;
  for (auto _ : state) {
    const FT_UInt gid = FT_Get_Char_Index(ft, 0x4E00 + next++ % 2500);
    FT_Load_Glyph(ft, gid, FT_LOAD_NO_HINTING);
    FT_Render_Glyph(ft->glyph, FT_RENDER_MODE_NORMAL);
    benchmark::DoNotOptimize(ft->glyph->bitmap.buffer);
  }
  FT_Done_Face(ft);
  FT_Done_FreeType(lib);
}
BENCHMARK(BM_RawFreeType)->Arg(16)->Arg(32)->Arg(64);

void BM_PrepareCachedLabel(benchmark::State& state) {
  std::string label = "Calendar Settings 42";
  TextShapedRes r;
  {
    auto fs = fonts().lock();
    std::vector<uint8_t> levels(label.size(), 0);
    r = Font::resolve_runs(*fs, FontProperties{}, label, levels, 16.0f);
  }
  GlyphCache cache(std::make_unique<NullGpu>());
  VertexSink sink;
  GlyphDraw d;
  d.sink = &sink;
  cache.prepare(d, 0xFFFFFFFF, r, 0, 1000, 10, 20);
  for (auto _ : state) {
    sink.vertices.clear();
    cache.prepare(d, 0xFFFFFFFF, r, 0, 1000, 10, 20);
    benchmark::DoNotOptimize(sink.vertices.data());
  }
}
BENCHMARK(BM_PrepareCachedLabel);

}  // namespace
}  // namespace orbgui

BENCHMARK_MAIN();
