// Shaping and glyph-cache lookups of short labels beside raw hb_shape, cold rasterisation
// beside raw FreeType, drawing a cached label into quads, and a long mixed emoji, CJK and
// Latin label (fallback, shaping and rasterisation) beside a Latin one and raw hb_shape of
// its runs; fixture fonts, one thread.
#include <benchmark/benchmark.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <memory>
#include <string>
#include <vector>

#include "bench/null_glyph_gpu.h"
#include "orbgui/test_support/font_fixture.h"
#include "orbgui/text/font_system.h"
#include "orbgui/text/hb_shape.h"
#include "orbgui/ui/glyph/glyph_cache.h"

namespace orbgui {
namespace {

// Keeps a copy of each pushed vertex in one vector and ignores the pipeline and the shared
// pointer, so a draw can be measured up to its quads with no GPU behind it.
class VertexSink : public GlyphBatchSink {
 public:
  void push_glyphs(GlyphPipeline, const std::shared_ptr<void>&,
                   std::span<const UiTexVertex> v) override {
    vertices.insert(vertices.end(), v.begin(), v.end());
  }
  std::vector<UiTexVertex> vertices;
};

// Pairs word i % 10 with word (7i + 3) % 10 and appends i: label 0 is "Settings Music 0". The two
// indices never meet, as 6i + 3 is odd and so no multiple of 10, and the number keeps all 1000
// labels distinct.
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

// Label i has 2 + i % 5 characters, so 2 to 6; label 1 takes offsets 31, 48 and 65 from 0x4E00.
// The modulo keeps code points within 0x4E00 to 0x55CF.
std::vector<std::string> cjk_labels() {
  std::vector<std::string> out;
  for (int i = 0; i < 1000; ++i) {
    std::string s;
    for (int k = 0; k < 2 + i % 5; ++k) {
      const uint32_t c = 0x4E00 + static_cast<uint32_t>((i * 31 + k * 17) % 2000);
      // Each code point here lies between 0x0800 and 0xFFFF, so the three-byte UTF-8 form fits
      // without a length check: 0x4E00 becomes E4 B8 80.
      s += static_cast<char>(0xE0 | (c >> 12));
      s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (c & 0x3F));
    }
    out.push_back(s);
  }
  return out;
}

// Built on the first call and not deleted, so no destructor runs at exit. The benchmarks that call
// this share one font system, and what one of them loads is there for the next.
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
  GlyphCache cache(std::make_unique<bench::NullGlyphGpu>());
  std::vector<uint8_t> levels;
  auto run = [&] {
    size_t glyphs = 0;
    for (const auto& l : labels) {
      // One level per UTF-8 byte, not per character; assign resets them to zero and reuses the
      // vector's storage from label to label.
      levels.assign(l.size(), 0);
      TextShapedRes r;
      {
        // The guard ends with this block, so the font system is held for resolving only and the
        // glyph lookups below run without it.
        auto fs = fonts().lock();
        r = Font::resolve_runs(*fs, props_for(cjk), l, levels, 16.0f);
      }
      for (const auto& g : r.groups) {
        // A raw pointer is enough because r holds the group's font until the lookups are done. A
        // group without a font passes null on, both in the key and as the face.
        const FontItem* f = g.font ? g.font->v.get() : nullptr;
        for (const auto& [info, pos] : g.pos_list) {
          // After shaping, codepoint holds a glyph index of this face rather than a Unicode value,
          // which is why the face is part of the key. The other key fields are constant, so each
          // pass asks for the same keys.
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
  // One iteration handles all 1000 labels, so counting labels as items gives a rate per label that
  // compares directly with BM_RawHbShape.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(labels.size()));
}
BENCHMARK(BM_ShapeAndLookup)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_RawHbShape(benchmark::State& state) {
  const bool cjk = state.range(0) == 1;
  const auto labels = cjk ? cjk_labels() : latin_labels();
  // Resolved once before timing and kept until the function ends, so the loop has neither font
  // lookup nor lock in it. One face serves all labels: there is no fallback here.
  FontItemPtr face;
  {
    auto fs = fonts().lock();
    face = *NativeFont::resolve_primary(*fs, props_for(cjk));
  }
  // A separate hb_font over the shared face, so the size set on it does not touch other fonts made
  // from that face.
  hb_font_t* font = hb_font_create(face->face());
  HbFont::set_size(font, 16.0f);
  hb_buffer_t* buf = hb_buffer_create();
  for (auto _ : state) {
    for (const auto& l : labels) {
      // Clearing keeps the buffer object for reuse but drops its segment properties, so script,
      // direction and language must be guessed again for each label before shaping.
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

// The lock is released on return; the returned pointer keeps the face alive, so callers rasterise
// without holding the font system.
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
    // Walks 2500 code points, 0x4E00 to 0x57C3, then starts over. If the font lacks one, gid is 0
    // and the font's missing-glyph shape is rasterised instead.
    hb_font_get_nominal_glyph(face->unit_font(), 0x4E00 + next++ % 2500, &gid);
    // Called directly rather than through a GlyphCache, so a glyph that comes round again after
    // 2500 iterations is still rasterised.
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
  // FreeType reads the font from this memory without copying it, so face has to outlive ft; it is
  // declared first and lives to the end of the function.
  FT_New_Memory_Face(lib, b.data(), static_cast<FT_Long>(b.size()),
                     static_cast<FT_Long>(face->face_index()), &ft);
  // Sizes are in 1/64 point, and at 72 dpi a point is a pixel: argument 16 gives 1024, that is 16
  // pixels. A width of 0 means the same as the height.
  FT_Set_Char_Size(ft, 0, state.range(0) * 64, 72, 72);
  uint32_t next = 0;
  for (auto _ : state) {
    // The same code points in the same order as BM_ColdRaster, so both figures cover the same
    // characters.
    const FT_UInt gid = FT_Get_Char_Index(ft, 0x4E00 + next++ % 2500);
    // Loading without a render flag leaves the outline in the glyph slot; the next call turns it
    // into an 8-bit coverage bitmap. Both steps are timed.
    FT_Load_Glyph(ft, gid, FT_LOAD_NO_HINTING);
    FT_Render_Glyph(ft->glyph, FT_RENDER_MODE_NORMAL);
    benchmark::DoNotOptimize(ft->glyph->bitmap.buffer);
  }
  // The face goes first, since closing the library also destroys the faces still open in it.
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
  GlyphCache cache(std::make_unique<bench::NullGlyphGpu>());
  VertexSink sink;
  GlyphDraw d;
  d.sink = &sink;
  // Untimed first draw: it puts the label's glyphs in the cache and grows the sink's vector. The
  // loop then repeats the identical call, and clear() keeps the capacity, so neither cost returns.
  cache.prepare(d, 0xFFFFFFFF, r, 0, 1000, 10, 20);
  for (auto _ : state) {
    sink.vertices.clear();
    cache.prepare(d, 0xFFFFFFFF, r, 0, 1000, 10, 20);
    benchmark::DoNotOptimize(sink.vertices.data());
  }
}
BENCHMARK(BM_PrepareCachedLabel);

// A 200-character label of Latin words, CJK and emoji (sequences among them), and one of
// Latin alone of the same length.
std::string mixed_label() {
  static const char* parts[] = {"Launch ",
                                "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E ",
                                "\xF0\x9F\x98\x80",
                                "task ",
                                "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD ",
                                "\xE4\xB8\xAD\xE6\x96\x87",
                                "\xE2\x9D\xA4\xEF\xB8\x8F ",
                                "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D"
                                "\xF0\x9F\x91\xA7 ",
                                "note ",
                                "\xF0\x9F\x9A\x80"};
  std::string s;
  size_t chars = 0;
  // The count is tested before a whole part is added, so the label can overshoot: one round of the
  // ten parts is 37 code points, five rounds make 185, and four more parts end it at 202.
  for (size_t i = 0; chars < 200; ++i) {
    const std::string_view p = parts[i % std::size(parts)];
    s += p;
    // UTF-8 continuation bytes have the form 10xxxxxx; counting the others counts code points, so
    // a joined emoji sequence counts as several.
    for (unsigned char c : p) chars += (c & 0xC0) != 0x80;
  }
  return s;
}

std::string latin_label_200() {
  std::string s;
  // These labels are ASCII, so bytes equal characters and the cut at 200 cannot split one, though
  // it may split a word. Rebuilding the list each pass costs setup time only.
  for (int i = 0; s.size() < 200; ++i) s += latin_labels()[static_cast<size_t>(i)] + " ";
  return s.substr(0, 200);
}

// Fallback, shaping and rasterisation of one label. Cold: a new font system (its table from
// its cache file, no fallback faces registered yet) and an empty glyph cache each time, the
// font system's making untimed; warm: both kept.
void label_round(benchmark::State& state, const std::string& label) {
  const bool cold = state.range(0) == 0;
  const std::vector<uint8_t> levels(label.size(), 0);
  std::unique_ptr<test_support::TestFontSystem> own;
  auto cache = std::make_unique<GlyphCache>(std::make_unique<bench::NullGlyphGpu>());
  // Captures cache by reference, so after the cold path replaces the cache the same lambda fills
  // the new one.
  auto once = [&](test_support::TestFontSystem& ts) {
    TextShapedRes r;
    {
      auto fs = ts.lock();
      r = Font::resolve_runs(*fs, FontProperties{}, label, levels, 16.0f);
    }
    size_t n = 0;
    for (const auto& g : r.groups) {
      const FontItem* f = g.font ? g.font->v.get() : nullptr;
      for (const auto& [info, pos] : g.pos_list) {
        benchmark::DoNotOptimize(cache->lookup(GlyphKey{f, info.codepoint, 64, 0, 0}, f, 16, 0));
        ++n;
      }
    }
    return n;
  };
  // The warm case runs once untimed, so faces, fallback and glyphs are in place before the first
  // measured iteration.
  if (!cold) once(fonts());
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      // Destroys the previous font system before the next is made, with the clock stopped, so its
      // teardown stays out of the figure and the two do not exist together.
      own.reset();
      own = std::make_unique<test_support::TestFontSystem>(test_support::shared_font_fixture());
      // Replaced along with the font system because cache keys hold raw face pointers, and a new
      // face could land at an old address.
      cache = std::make_unique<GlyphCache>(std::make_unique<bench::NullGlyphGpu>());
      state.ResumeTiming();
      benchmark::DoNotOptimize(once(*own));
    } else {
      benchmark::DoNotOptimize(once(fonts()));
    }
  }
  if (own) own->wait_workers_idle();
}

void BM_MixedLabel200(benchmark::State& state) {
  label_round(state, mixed_label());
}
BENCHMARK(BM_MixedLabel200)->ArgName("warm")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_LatinLabel200(benchmark::State& state) {
  label_round(state, latin_label_200());
}
BENCHMARK(BM_LatinLabel200)->ArgName("warm")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Raw hb_shape of the mixed label's runs, each with the face the fallback gave it.
void BM_MixedLabelRawHbShape(benchmark::State& state) {
  const std::string label = mixed_label();
  const std::vector<uint8_t> levels(label.size(), 0);
  TextShapedRes r;
  {
    auto fs = fonts().lock();
    r = Font::resolve_runs(*fs, FontProperties{}, label, levels, 16.0f);
  }
  struct Run {
    hb_font_t* font;
    uint32_t start, len;
  };
  std::vector<Run> runs;
  // Holds the faces for as long as the hb_fonts made from them are in use.
  std::vector<FontItemPtr> keep;
  for (const auto& g : r.groups) {
    // A group without a font has no face to shape with, so its text is left out of the raw figure
    // and of the run count.
    if (!g.font) continue;
    keep.push_back(g.font->v);
    hb_font_t* font = hb_font_create(g.font->v->face());
    HbFont::set_size(font, 16.0f);
    runs.push_back({font, g.cluster, g.str_len});
  }
  hb_buffer_t* buf = hb_buffer_create();
  for (auto _ : state) {
    for (const auto& run : runs) {
      hb_buffer_clear_contents(buf);
      // Passes the whole label with the run's byte offset and length: HarfBuzz shapes only the run
      // but can see the neighbouring text as context, and clusters stay relative to the label.
      hb_buffer_add_utf8(buf, label.data(), static_cast<int>(label.size()),
                         static_cast<unsigned>(run.start), static_cast<int>(run.len));
      hb_buffer_guess_segment_properties(buf);
      hb_shape(run.font, buf, nullptr, 0);
      benchmark::DoNotOptimize(hb_buffer_get_length(buf));
    }
  }
  hb_buffer_destroy(buf);
  for (const auto& run : runs) hb_font_destroy(run.font);
  state.counters["runs"] = static_cast<double>(runs.size());
}
BENCHMARK(BM_MixedLabelRawHbShape)->Unit(benchmark::kMicrosecond);

// Hostile texts through fallback and shaping: 10,000 emoji, a lone U+FE0F, a ZWJ at the end,
// 100 combining marks on one base, U+FFFD, three regional indicators. Bounded work: the
// figure grows with the text, not beyond.
void BM_HostileTexts(benchmark::State& state) {
  std::string many;
  // Each emoji is four bytes, so this text is 40,000 bytes long; every third one, 3334 in all,
  // differs from the rest.
  for (int i = 0; i < 10'000; ++i) many += i % 3 == 0 ? "\xF0\x9F\x98\x80" : "\xF0\x9F\x9A\x80";
  std::string marks = "a";
  for (int i = 0; i < 100; ++i) marks += "\xCC\x81";
  const std::vector<std::string> texts = {
      many,  "\xEF\xB8\x8F", "\xF0\x9F\x91\xA8\xE2\x80\x8D",
      marks, "\xEF\xBF\xBD", "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA\xF0\x9F\x87\xAB"};
  // The benchmark argument is an index into texts, so the DenseRange below, which includes both
  // ends, must match the six entries.
  const size_t pick = static_cast<size_t>(state.range(0));
  const std::string& t = texts[pick];
  const std::vector<uint8_t> levels(t.size(), 0);
  for (auto _ : state) {
    auto fs = fonts().lock();
    benchmark::DoNotOptimize(Font::resolve_runs(*fs, FontProperties{}, t, levels, 16.0f));
  }
  // Reported per byte so that texts of very different length compare: 40,000 bytes for the first,
  // 201 for the base with its marks.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(t.size()));
}
BENCHMARK(BM_HostileTexts)->DenseRange(0, 5)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orbgui

BENCHMARK_MAIN();
