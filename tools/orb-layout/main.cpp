// orb-layout: lays a UTF-8 text file out as a paragraph at a width and prints, per line, its
// byte range, width, levels and parts in visual order.
//
//   orb-layout --width 120 --max-lines 3 --align center notes.txt
//   orb-layout --shaper fake --width 50 mixed.txt     # fixed advances: 10 px, 20 px wide
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "orbgui/text/layout/text_paragraph.h"

namespace {

constexpr std::string_view kUsage =
    "usage: orb-layout [--width W] [--max-lines N] [--align start|end|center|left|right]\n"
    "                  [--word-break normal|all] [--size PX] [--shaper fonts|fake] FILE\n";

int usage() {
  std::fputs(kUsage.data(), stderr);
  return 2;
}

std::optional<orbgui::TextAlign> parse_align(std::string_view s) {
  using orbgui::TextAlign;
  if (s == "start") return TextAlign::Start;
  if (s == "end") return TextAlign::End;
  if (s == "center") return TextAlign::Center;
  if (s == "left") return TextAlign::Left;
  if (s == "right") return TextAlign::Right;
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orbgui;
  float width = 0;
  uint32_t max_lines = TextParagraph::kUnlimited;
  TextAlign align = TextAlign::Start;
  WordBreak wb = WordBreak::Normal;
  float size = 16;
  bool fake = false;
  std::string file;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto value = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string_view(argv[++i]);
    };
    if (a == "--width" || a == "--max-lines" || a == "--align" || a == "--size" ||
        a == "--shaper" || a == "--word-break") {
      auto v = value();
      if (!v) return usage();
      const std::string s(*v);
      char* end = nullptr;
      if (a == "--width") {
        width = std::strtof(s.c_str(), &end);
      } else if (a == "--size") {
        size = std::strtof(s.c_str(), &end);
      } else if (a == "--max-lines") {
        max_lines = static_cast<uint32_t>(std::strtoul(s.c_str(), &end, 10));
      } else if (a == "--align") {
        auto al = parse_align(s);
        if (!al) return usage();
        align = *al;
        continue;
      } else if (a == "--shaper") {
        if (s != "fake" && s != "fonts") return usage();
        fake = s == "fake";
        continue;
      } else {
        if (s != "normal" && s != "all") return usage();
        wb = s == "all" ? WordBreak::All : WordBreak::Normal;
        continue;
      }
      if (end == s.c_str() || *end != '\0') return usage();
    } else if (!a.empty() && a[0] == '-') {
      return usage();
    } else {
      file = std::string(a);
    }
  }
  if (file.empty()) return usage();
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "orb-layout: cannot read %s\n", file.c_str());
    return 1;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && text.back() == '\n') text.pop_back();

  FakeShaper fake_shaper;
  TextParagraph p;
  if (fake) p.shaper = &fake_shaper;
  p.style.px_em = size;
  p.style.align = align;
  p.max_line = max_lines;
  p.word_break = wb;
  p.text = std::move(text);
  p.fit_width(width);

  fmt::print("width {} natural {} height {} lines-cut {}\n", p.width, p.max_width_px, p.height,
             p.layout_max_line_enough);
  for (size_t i = 0; i < p.paras.size(); ++i) {
    const SinglePara& sp = p.paras[i];
    fmt::print("paragraph {} at byte {} top {}\n", i, sp.cluster, sp.top);
    for (size_t j = 0; j < sp.lines.size() && j < sp.f.lines.size(); ++j) {
      const ParaLine& pl = sp.lines[j];
      const MeasuredLine& ml = sp.f.lines[j];
      fmt::print("  line {}: bytes {}..{} width {} levels {}..{} parts", j, pl.cluster,
                 pl.cluster + pl.str_len, ml.total_width, int(ml.bd_lv), int(ml.bd_lv_max));
      for (const PiecePart& part : ml.parts) {
        fmt::print(" [{}..{} x {} w {} lv {} #{}]", sp.cluster + part.cluster,
                   sp.cluster + part.cluster + part.str_len, part.left, part.width, int(part.bd_lv),
                   part.part_order);
      }
      fmt::print("\n");
    }
  }
  return 0;
}
