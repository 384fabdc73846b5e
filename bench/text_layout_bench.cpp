// Text layout beside the bare work it is made of, over the test fonts' fixture, one core:
//   FitWidth        fit_width from scratch of 10,000 generated mixed-script paragraphs
//                   (Latin, Hebrew, Arabic, digits, CJK; 40-300 bytes) at 320 px, warm faces
//   FitWidthFloor   the floor: ubidi_setPara, hb_shape of every group with the face our
//                   fallback chose, one ubrk line pass and a greedy fit (target: FitWidth at
//                   most 1.5x)
//   Relayout        the same paragraphs laid out again at a new width (no shaping)
//   RelayoutFloor   the floor: the ubrk pass and the greedy fit (target: at most 1.5x)
//   MeasureClamped  the size cache at an already-seen width (target: 50 ns)
#include <benchmark/benchmark.h>
#include <hb.h>
#include <unicode/ubidi.h>
#include <unicode/ubrk.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "orbgui/test_support/font_fixture.h"
#include "orbgui/text/layout/lay_res_size_cache.h"
#include "orbgui/text/layout/text_paragraph.h"

namespace {

using namespace orbgui;
using test_support::FixtureShaper;

constexpr float kWidth = 320;
constexpr size_t kParagraphs = 10000;

std::vector<std::string> generate() {
  const std::vector<std::vector<std::string>> pools = {
      {"layout", "quick", "brown", "fox", "jumps", "over", "lazy", "dog", "text"},
      {"שלום", "עולם", "טקסט", "בעברית", "שורה"},
      {"مرحبا", "بالعالم", "نص", "عربي", "سطر"},
      {"123", "2024", "42", "7", "99.5"},
      {"日本語", "中文", "折り返す", "テキスト", "文字"},
  };
  std::mt19937 rng(7);
  std::vector<std::string> out;
  for (size_t i = 0; i < kParagraphs; ++i) {
    const size_t target = 40 + rng() % 261;
    std::string p;
    while (p.size() < target) {
      const auto& pool = pools[rng() % pools.size()];
      if (!p.empty()) p += ' ';
      p += pool[rng() % pool.size()];
    }
    out.push_back(std::move(p));
  }
  return out;
}

struct Env {
  test_support::TestFontSystem ts{test_support::shared_font_fixture()};
  FixtureShaper shaper{ts};
  std::vector<TextParagraph> paras;
  // Per paragraph: each group's text and face as our layout shaped it.
  struct Group {
    size_t para;
    size_t from;
    size_t len;
    hb_face_t* face;
  };
  std::vector<Group> groups;
  std::map<hb_face_t*, hb_font_t*> fonts;

  Env() {
    for (auto& text : generate()) {
      TextParagraph p;
      p.shaper = &shaper;
      p.text = std::move(text);
      paras.push_back(std::move(p));
    }
    // Warm: the fallback worker registers its faces, then the layouts shape with them.
    for (auto& p : paras) p.fit_width(kWidth);
    (void)test_support::captured_stdout([&] { ts.wait_workers_idle(); });
    for (size_t i = 0; i < paras.size(); ++i) {
      paras[i].set_dirty_and_relayout(true);
      paras[i].fit_width(kWidth);
      for (const Piece& piece : paras[i].paras[0].f.pieces) {
        for (const auto& g : piece.shaped.groups) {
          if (!g.font) continue;
          hb_face_t* face = g.font->v->face();
          groups.push_back({i, piece.text_pos + g.cluster, g.str_len, face});
          if (!fonts.count(face)) {
            hb_font_t* f = hb_font_create(face);
            hb_font_set_scale(f, 16 * 64, 16 * 64);
            fonts[face] = f;
          }
        }
      }
    }
  }
};

Env& env() {
  static auto* e = new Env();
  return *e;
}

// One ubrk pass and a greedy fit over per-byte advances; the line count.
size_t break_and_fit(UBreakIterator* it, const std::string& text, const std::vector<float>& adv) {
  UErrorCode err = U_ZERO_ERROR;
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &err);
  ubrk_setUText(it, ut, &err);
  size_t lines = 1;
  float line = 0;
  float since_break = 0;
  int32_t prev = 0;
  for (int32_t b = ubrk_next(it); b != UBRK_DONE; b = ubrk_next(it)) {
    float seg = 0;
    for (int32_t i = prev; i < b; ++i) seg += adv[i];
    if (line + seg > kWidth && line > 0) {
      ++lines;
      line = 0;
    }
    line += seg;
    since_break = seg;
    prev = b;
  }
  benchmark::DoNotOptimize(since_break);
  utext_close(ut);
  return lines;
}

void BM_FitWidth(benchmark::State& state) {
  Env& e = env();
  for (auto _ : state) {
    for (auto& p : e.paras) {
      p.set_dirty_and_relayout(true);
      p.fit_width(kWidth);
    }
  }
  state.SetItemsProcessed(state.iterations() * kParagraphs);
}
BENCHMARK(BM_FitWidth)->Unit(benchmark::kMillisecond);

void BM_FitWidthFloor(benchmark::State& state) {
  Env& e = env();
  UErrorCode err = U_ZERO_ERROR;
  UBreakIterator* it = ubrk_open(UBRK_LINE, "", nullptr, 0, &err);
  UBiDi* bidi = ubidi_open();
  hb_buffer_t* buf = hb_buffer_create();
  std::vector<std::vector<float>> adv(e.paras.size());
  std::vector<char16_t> u16;
  for (auto _ : state) {
    size_t gi = 0;
    for (size_t i = 0; i < e.paras.size(); ++i) {
      const std::string& text = e.paras[i].text;
      u16.resize(text.size() + 1);
      int32_t n16 = 0;
      err = U_ZERO_ERROR;
      u_strFromUTF8(reinterpret_cast<UChar*>(u16.data()), static_cast<int32_t>(u16.size()), &n16,
                    text.data(), static_cast<int32_t>(text.size()), &err);
      ubidi_setPara(bidi, reinterpret_cast<UChar*>(u16.data()), n16, UBIDI_DEFAULT_LTR, nullptr,
                    &err);
      benchmark::DoNotOptimize(ubidi_getLevels(bidi, &err));
      auto& a = adv[i];
      a.assign(text.size(), 0);
      for (; gi < e.groups.size() && e.groups[gi].para == i; ++gi) {
        const auto& g = e.groups[gi];
        hb_buffer_clear_contents(buf);
        hb_buffer_add_utf8(buf, text.data(), static_cast<int>(text.size()),
                           static_cast<unsigned>(g.from), static_cast<int>(g.len));
        hb_buffer_guess_segment_properties(buf);
        hb_shape(e.fonts[g.face], buf, nullptr, 0);
        unsigned count = 0;
        const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf, &count);
        const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buf, &count);
        for (unsigned k = 0; k < count; ++k) a[info[k].cluster] += pos[k].x_advance / 64.0f;
      }
      benchmark::DoNotOptimize(break_and_fit(it, text, a));
    }
  }
  state.SetItemsProcessed(state.iterations() * kParagraphs);
  hb_buffer_destroy(buf);
  ubidi_close(bidi);
  ubrk_close(it);
}
BENCHMARK(BM_FitWidthFloor)->Unit(benchmark::kMillisecond);

void BM_Relayout(benchmark::State& state) {
  Env& e = env();
  for (auto& p : e.paras) p.fit_width(kWidth);
  bool narrow = false;
  for (auto _ : state) {
    narrow = !narrow;
    for (auto& p : e.paras) p.fit_width(narrow ? kWidth - 37 : kWidth);
  }
  state.SetItemsProcessed(state.iterations() * kParagraphs);
}
BENCHMARK(BM_Relayout)->Unit(benchmark::kMillisecond);

void BM_RelayoutFloor(benchmark::State& state) {
  Env& e = env();
  UErrorCode err = U_ZERO_ERROR;
  UBreakIterator* it = ubrk_open(UBRK_LINE, "", nullptr, 0, &err);
  std::vector<std::vector<float>> adv(e.paras.size());
  for (size_t i = 0; i < e.paras.size(); ++i) adv[i].assign(e.paras[i].text.size(), 7.0f);
  for (auto _ : state) {
    for (size_t i = 0; i < e.paras.size(); ++i) {
      benchmark::DoNotOptimize(break_and_fit(it, e.paras[i].text, adv[i]));
    }
  }
  state.SetItemsProcessed(state.iterations() * kParagraphs);
  ubrk_close(it);
}
BENCHMARK(BM_RelayoutFloor)->Unit(benchmark::kMillisecond);

void BM_MeasureClamped(benchmark::State& state) {
  LayResSizeCacheWrappable c;
  for (int w = 100; w < 120; ++w) LayResSizeCacheWrappable::store(c, true, float(w), 90, 40);
  float w = 100.2f;
  for (auto _ : state) {
    auto r = LayoutFlow::measure_clamped(c, w);
    benchmark::DoNotOptimize(r);
    w = w < 118 ? w + 1 : 100.2f;
  }
}
BENCHMARK(BM_MeasureClamped);

}  // namespace

BENCHMARK_MAIN();
