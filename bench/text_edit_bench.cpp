// Editing beside the bare work it is made of, over the test fonts' fixture, one core:
//   TypeInField          one typed character in a 200-byte field: insert_text, the history,
//                        the reshape, the caret x and the scroll
//   TypeInFieldHbShape   the floor: hb_shape of the new line with the face our shaping chose
//                        (target: TypeInField at most 1.3x)
//   TypeInFieldReshapeOnly  the reshape alone (the font system's part of a keystroke)
//   TypeInLongField      one typed character in a 256 KiB and a 1 MiB field (linear)
//   IndexAt, CaretPoint  queries on a selectable text of 1,000 paragraphs of 3 lines
//                        (target: 0.3 us a query)
//   FitWidthSelectableVsPlain  fit_width from scratch of a selectable mixed-script paragraph
//                        and of the same one not selectable, in turns (target: the hit data
//                        adds at most 50 %)
//   RewrapSelectableVsPlain    the same at a new width, nothing shaped
//   TypeInFieldVsHbShape       a keystroke and raw hb_shape of its line, in turns
#include <benchmark/benchmark.h>
#include <hb.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "orbgui/test_support/font_fixture.h"
#include "orbgui/text/edit/ed_state.h"
#include "orbgui/text/edit/test_support/fake_ed_owner.h"
#include "orbgui/text/layout/text_paragraph.h"

namespace {

using namespace orbgui;
using test_support::FixtureShaper;

struct Env {
  test_support::TestFontSystem ts{test_support::shared_font_fixture()};
  FixtureShaper shaper{ts};
};

Env& env() {
  static auto* e = new Env();
  return *e;
}

std::string latin(size_t n) {
  static const char* words[] = {"quick", "brown", "fox", "jumps", "over", "the", "lazy", "dog"};
  std::mt19937 rng(3);
  std::string s;
  while (s.size() < n) {
    if (!s.empty()) s += ' ';
    s += words[rng() % 8];
  }
  s.resize(n);
  return s;
}

struct FieldRig {
  test::FakeEdOwner owner;
  test::FakeClipboard clip;
  EdState<TextLine> ed{owner, clip, 100};
  std::string base;
  FieldRig(size_t n) : base(latin(n)) {
    ed.ed.shaper = &env().shaper;
    ed.ed.px_em = 16;
    ed.font_size = 16;
    ed.rect = {0, 0, 400, 30};
    reset();
  }
  void reset() {
    ed.ed.text = base;
    text_reshape_after_edit(ed.ed);
    ed.history.clear();
    ed.caret_to(static_cast<uint32_t>(base.size() / 2));
  }
};

void type_in(benchmark::State& state, size_t n, int reset_every) {
  FieldRig rig(n);
  int k = 0;
  for (auto _ : state) {
    rig.ed.insert_text("e");
    if (++k == reset_every) {
      state.PauseTiming();
      rig.reset();
      k = 0;
      state.ResumeTiming();
    }
  }
}

void BM_TypeInField(benchmark::State& state) {
  type_in(state, 200, 64);
}
BENCHMARK(BM_TypeInField)->Unit(benchmark::kMicrosecond);

// Without the focus: no caret blink, input-method context or area.
void BM_TypeInFieldUnfocused(benchmark::State& state) {
  FieldRig rig(200);
  rig.owner.focus = false;
  int k = 0;
  for (auto _ : state) {
    rig.ed.insert_text("e");
    if (++k == 64) {
      state.PauseTiming();
      rig.reset();
      k = 0;
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_TypeInFieldUnfocused)->Unit(benchmark::kMicrosecond);

// The share of the font system's shaping in a keystroke: the reshape alone.
void BM_TypeInFieldReshapeOnly(benchmark::State& state) {
  FieldRig rig(200);
  rig.ed.ed.text.insert(100, 1, 'e');
  for (auto _ : state) {
    text_reshape_after_edit(rig.ed.ed);
    benchmark::DoNotOptimize(rig.ed.ed.shape_res.meta.total_width);
  }
}
BENCHMARK(BM_TypeInFieldReshapeOnly)->Unit(benchmark::kMicrosecond);

void BM_TypeInFieldHbShape(benchmark::State& state) {
  FieldRig rig(200);
  const auto& g = rig.ed.ed.shape_res.groups.front();
  hb_face_t* face = g.font->v->face();
  hb_font_t* font = hb_font_create(face);
  hb_font_set_scale(font, 16 * 64, 16 * 64);
  hb_buffer_t* buf = hb_buffer_create();
  const std::string text = rig.base.substr(0, 100) + "e" + rig.base.substr(100);
  for (auto _ : state) {
    hb_buffer_clear_contents(buf);
    hb_buffer_add_utf8(buf, text.data(), static_cast<int>(text.size()), 0,
                       static_cast<int>(text.size()));
    hb_buffer_guess_segment_properties(buf);
    hb_shape(font, buf, nullptr, 0);
    benchmark::DoNotOptimize(hb_buffer_get_length(buf));
  }
  hb_buffer_destroy(buf);
  hb_font_destroy(font);
}
BENCHMARK(BM_TypeInFieldHbShape)->Unit(benchmark::kMicrosecond);

void BM_TypeInLongField(benchmark::State& state) {
  type_in(state, static_cast<size_t>(state.range(0)), 4);
}
BENCHMARK(BM_TypeInLongField)
    ->Arg(1 << 18)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(8);

// 1,000 paragraphs that wrap into 3 lines each at 300 px.
TextParagraph& big_text() {
  static TextParagraph* p = [] {
    auto* t = new TextParagraph();
    t->shaper = &env().shaper;
    t->selectable = true;
    t->style.px_em = 16;
    std::string s;
    std::mt19937 rng(5);
    for (int i = 0; i < 1000; ++i) {
      if (i > 0) s += '\n';
      s += latin(90 + rng() % 10);
    }
    t->text = std::move(s);
    t->fit_width(300);
    return t;
  }();
  return *p;
}

void BM_IndexAt(benchmark::State& state) {
  TextParagraph& t = big_text();
  std::mt19937 rng(9);
  std::vector<std::pair<float, float>> pts(4096);
  for (auto& p : pts) {
    p = {static_cast<float>(rng() % 300),
         static_cast<float>(rng() % static_cast<uint32_t>(t.height))};
  }
  size_t i = 0;
  for (auto _ : state) {
    const auto& p = pts[i++ & 4095];
    benchmark::DoNotOptimize(t.index_at(p.first, p.second));
  }
  size_t lines = 0;
  for (const auto& para : t.paras) lines += para.lines.size();
  state.counters["lines"] = static_cast<double>(lines);
}
BENCHMARK(BM_IndexAt);

void BM_CaretPoint(benchmark::State& state) {
  TextParagraph& t = big_text();
  std::mt19937 rng(11);
  std::vector<uint32_t> idx(4096);
  for (auto& v : idx) v = rng() % static_cast<uint32_t>(t.text.size());
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(t.caret_point(idx[i++ & 4095]));
}
BENCHMARK(BM_CaretPoint);

const std::string kMixed =
    "The layout of abc \u05e9\u05dc\u05d5\u05dd \u05e2\u05d5\u05dc\u05dd 123 and "
    "\u0645\u0631\u062d\u0628\u0627 \u0628\u0627\u0644\u0639\u0627\u0644\u0645 with "
    "\u65e5\u672c\u8a9e text wraps over several lines of a selectable paragraph, 2024.";

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The selectable paragraph and the plain one laid out in turns within one run, so that the
// machine's load weighs on both alike; the counters give each one's time and the hit data's
// share.
void fit_pair(benchmark::State& state, bool reshape) {
  TextParagraph ps[2];
  for (int i = 0; i < 2; ++i) {
    ps[i].shaper = &env().shaper;
    ps[i].selectable = i == 1;
    ps[i].style.px_em = 16;
    ps[i].text = kMixed + " " + kMixed;
    ps[i].fit_width(240);
  }
  double t[2] = {0, 0};
  float w = 240;
  for (auto _ : state) {
    w = w == 240 ? 250 : 240;
    for (int i = 0; i < 2; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      if (reshape) {
        ps[i].set_dirty_and_relayout(true);
        ps[i].fit_width(240);
      } else {
        ps[i].fit_width(w);
      }
      benchmark::DoNotOptimize(ps[i].height);
      t[i] += seconds_since(t0);
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["plain_us"] = t[0] / n * 1e6;
  state.counters["selectable_us"] = t[1] / n * 1e6;
  state.counters["hit_added_pct"] = (t[1] / t[0] - 1) * 100;
}

void BM_FitWidthSelectableVsPlain(benchmark::State& s) {
  fit_pair(s, true);
}
void BM_RewrapSelectableVsPlain(benchmark::State& s) {
  fit_pair(s, false);
}
BENCHMARK(BM_FitWidthSelectableVsPlain)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RewrapSelectableVsPlain)->Unit(benchmark::kMicrosecond);

// A keystroke and raw hb_shape of the line it makes, in turns within one run.
void BM_TypeInFieldVsHbShape(benchmark::State& state) {
  FieldRig rig(200);
  const auto& g = rig.ed.ed.shape_res.groups.front();
  hb_font_t* font = hb_font_create(g.font->v->face());
  hb_font_set_scale(font, 16 * 64, 16 * 64);
  hb_buffer_t* buf = hb_buffer_create();
  double t_edit = 0;
  double t_hb = 0;
  int k = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    rig.ed.insert_text("e");
    t_edit += seconds_since(t0);
    const std::string& text = rig.ed.text();
    t0 = std::chrono::steady_clock::now();
    hb_buffer_clear_contents(buf);
    hb_buffer_add_utf8(buf, text.data(), static_cast<int>(text.size()), 0,
                       static_cast<int>(text.size()));
    hb_buffer_guess_segment_properties(buf);
    hb_shape(font, buf, nullptr, 0);
    benchmark::DoNotOptimize(hb_buffer_get_length(buf));
    t_hb += seconds_since(t0);
    if (++k == 64) {
      rig.reset();
      k = 0;
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["keystroke_us"] = t_edit / n * 1e6;
  state.counters["hb_shape_us"] = t_hb / n * 1e6;
  state.counters["ratio"] = t_edit / t_hb;
  hb_buffer_destroy(buf);
  hb_font_destroy(font);
}
BENCHMARK(BM_TypeInFieldVsHbShape)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
