/*
 * Splits text at line separators and lays out each paragraph in its own flow, stacking them from
 * top to bottom. measure() lays them out unwrapped to find the widest, and fit_width() then wraps
 * them through layout_paras(), which assigns tops and byte offsets and spends the line limit. The
 * measured and layouted flags let unchanged work be skipped, so a change of text or style has to
 * go through set_dirty_and_relayout(). With a line limit only a prefix may be measured at first,
 * and a second round takes in the rest if the prefix was too short.
 */
#include "orbgui/text/layout/text_paragraph.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "orbgui/text/layout/text_tools.h"
#include "orblib/common/debug_text.h"
#include "orblib/common/utf8.h"

namespace orbgui {

namespace {

// A piece with this start ends the list: the cursor walks stop there.
constexpr uint32_t kNoPiece = std::numeric_limits<uint32_t>::max();

// Black has no heavier step and stays as it is.
FontWeight step_up(FontWeight w) {
  return w < FontWeight::Black ? static_cast<FontWeight>(weight_index(w) + 1) : w;
}

}  // namespace

// ---- debug forms -----------------------------------------------------------------------

void TextParaStyle::debug_fmt(std::string& out) const {
  orblib::DebugStruct(out, "TextParaStyle")
      .field("align", align)
      .field("font", font)
      .field("px_em", px_em)
      .field("line_height_ratio", line_height_ratio)
      .field("para_spacing_ratio", para_spacing_ratio)
      .finish();
}

void ParaLine::debug_fmt(std::string& out) const {
  orblib::DebugStruct(out, "ParaLine")
      .field("top", top)
      .field("cluster", cluster)
      .field("str_len", str_len)
      .finish();
}

void SinglePara::debug_fmt(std::string& out) const {
  orblib::DebugStruct(out, "SinglePara")
      .field("top", top)
      .field("height", height)
      .field("cluster", cluster)
      .field("f", f)
      .field("lines", lines)
      .finish();
}

void TextParaStylerColorsMarkerRaw::debug_fmt(std::string& out) const {
  std::vector<std::vector<uint32_t>> ps;
  const bool palette = std::holds_alternative<std::vector<uint32_t>>(color);
  for (const auto& p : pieces) {
    // The color index is printed only with a palette, since a single color does not use it.
    ps.push_back(palette ? std::vector<uint32_t>{p.start, p.end, p.color_idx}
                         : std::vector<uint32_t>{p.start, p.end});
  }
  orblib::DebugStruct d(out, "TextParaStylerColorsMarkerRaw");
  d.field("bolder", bolder).field("pieces", ps);
  if (palette) {
    d.field("color", std::get<std::vector<uint32_t>>(color));
  } else {
    d.field("color", std::get<uint32_t>(color));
  }
  d.finish();
}

void TextParagraph::debug_fmt(std::string& out) const {
  orblib::DebugStruct d(out, "TextParagraph");
  d.field("selectable", selectable)
      .field("rp_uncommon_chars", rp_uncommon_chars)
      .field("measured", measured)
      .field("layouted", layouted)
      .field("tex_refreshed", tex_refreshed)
      .field("ctx_rtl", ctx_rtl)
      .field("measured_not_enough", measured_not_enough)
      .field("layout_max_line_enough", layout_max_line_enough)
      .field("auto_relayout", auto_relayout)
      .field("word_break", word_break)
      .field("bd_flat_ty", bd_flat_ty)
      .field("style", style)
      .field("max_line", max_line)
      .field("max_width_px", max_width_px)
      .field("width", width)
      .field("height", height)
      .field("text", text)
      .field("measured_to", measured_to)
      .field("layouted_to", layouted_to);
  std::visit([&](const auto& s) { d.field("styler", s); }, styler);
  d.field("paras", paras)
      .field("v_caret_move_base", v_caret_move_base)
      .field("v_last_caret_move", v_last_caret_move)
      .field("last_ui_height", last_ui_height)
      .finish();
}

// ---- stylers ---------------------------------------------------------------------------

TextParaStylerColorsMarkerRaw::RunStyle TextParaStylerColorsMarkerRaw::style_at(
    uint32_t pos, uint32_t base_color, FontWeight base_weight) {
  // The cursor only moves forward, so pieces must be in order and positions must not decrease
  // until it is reset. Empty pieces are stepped over.
  while (cursor_ < pieces.size()) {
    const auto& p = pieces[cursor_];
    if (p.start == kNoPiece) break;
    if (p.start >= p.end || p.end <= pos) {
      ++cursor_;
      continue;
    }
    break;
  }
  // For a piece from 3 to 7, position 2 gets the base style, 3 to 6 the marked one, and 7 has
  // already moved the cursor on.
  if (cursor_ < pieces.size() && pieces[cursor_].start != kNoPiece &&
      pieces[cursor_].start <= pos) {
    const auto& p = pieces[cursor_];
    uint32_t c = 0;
    if (const auto* one = std::get_if<uint32_t>(&color)) {
      c = *one;
    } else {
      const auto& palette = std::get<std::vector<uint32_t>>(color);
      // An index outside the palette gives a fixed fallback instead of reading past the end.
      c = p.color_idx < palette.size() ? palette[p.color_idx] : kPastPalette;
    }
    return {c, bolder ? step_up(base_weight) : base_weight};
  }
  return {base_color, base_weight};
}

uint32_t TextParaStylerColorsMarkerRaw::fill_line(FlowLayouter& pass, std::string_view para,
                                                  uint32_t base, uint32_t pos, uint32_t run_len,
                                                  FontWeight base_weight) {
  // 64 bits keep the sum of two 32-bit offsets from wrapping.
  const uint64_t g = uint64_t(base) + pos;
  while (cursor_ < pieces.size()) {
    const auto& p = pieces[cursor_];
    if (p.start == kNoPiece) break;
    if (p.start >= p.end || p.end <= g) {
      ++cursor_;
      continue;
    }
    break;
  }
  uint64_t run_end = uint64_t(base) + para.size();
  bool marked = false;
  if (cursor_ < pieces.size() && pieces[cursor_].start != kNoPiece) {
    const auto& p = pieces[cursor_];
    if (g < p.start) {
      // Before the piece, the plain stretch ends where the piece starts. With base 10 and a piece
      // from 14 to 18, position 0 yields 4 plain bytes and position 4 yields 4 marked ones, if
      // run_len allows.
      run_end = p.start;
    } else {
      run_end = p.end;
      // A piece that began in an earlier paragraph does not carry over into this one.
      marked = p.start >= base;
    }
  }
  // At least one byte past pos, so that the layout always advances, and at most the paragraph's
  // end. This needs pos to be inside the paragraph, or the clamp bounds cross.
  uint64_t rel = std::clamp<uint64_t>(run_end - base, uint64_t(pos) + 1, para.size());
  // A piece may end inside a multi-byte character; the chunk must not.
  rel = next_char_boundary(para, static_cast<size_t>(rel));
  FontProperties font = pass.font();
  font.weight = marked && bolder ? step_up(base_weight) : base_weight;
  if (!(font == pass.font())) pass.set_font(std::move(font));
  return static_cast<uint32_t>(std::min<uint64_t>(run_len, rel - pos));
}

// ---- splitting ---------------------------------------------------------------------------

std::optional<std::pair<size_t, char32_t>> next_line_separator(std::string_view text, size_t pos) {
  for (size_t i = pos; i < text.size(); ++i) {
    const auto c = static_cast<uint8_t>(text[i]);
    if (c == '\n') return std::pair<size_t, char32_t>{i, U'\n'};
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8. The length test comes first so that a
    // truncated sequence at the end is not read past. A '\r' is no separator and stays in the
    // paragraph.
    if (c == 0xE2 && i + 2 < text.size() && static_cast<uint8_t>(text[i + 1]) == 0x80) {
      const auto c3 = static_cast<uint8_t>(text[i + 2]);
      if (c3 == 0xA8) return std::pair<size_t, char32_t>{i, U'\u2028'};
      if (c3 == 0xA9) return std::pair<size_t, char32_t>{i, U'\u2029'};
    }
  }
  return std::nullopt;
}

namespace {

size_t separator_len(char32_t c) {
  return c == U'\n' ? 1 : 3;
}

}  // namespace

// ---- paragraph ---------------------------------------------------------------------------

void SinglePara::realign(TextAlign align, float w) {
  for (MeasuredLine& line : f.lines) {
    if (line.parts.empty()) continue;
    const float off = line_align_offset(align, f.bd_lv.rtl(), w, line.total_width);
    // The first part's left stands for the line's present offset. If that is 30 and the new offset
    // is 60, every part moves by 30 and the line breaks stay.
    const float diff = off - line.parts.front().left;
    if (diff == 0) continue;
    for (PiecePart& p : line.parts) p.left += diff;
    line.renew_id();
  }
}

void TextParagraph::set_dirty_and_relayout(bool drop_paras) {
  // Read before the flag is cleared, so a paragraph that was never laid out is not laid out here.
  const bool was_laid_out = layouted;
  measured = false;
  layouted = false;
  measured_not_enough = false;
  measured_to = 0;
  // Paragraphs that are kept can be reused by measure() where their text is unchanged; drop them
  // when the flows themselves are stale.
  if (drop_paras) paras.clear();
  if (was_laid_out && auto_relayout) {
    measure();
    fit_width(width);
  }
}

void TextParagraph::measure() {
  if (measured && !measured_not_enough) return;
  measured = true;
  max_width_px = 0;
  // The replacement is stored in text, so all byte offsets from here on refer to the repaired
  // string, whose length may differ.
  if (!orblib::utf8::is_valid(text)) text = orblib::utf8::to_valid_lossy(text);

  std::string_view m = text;
  if (max_line != kUnlimited && !text.empty() && text.size() > max_line) {
    // A nonzero value means a prefix was measured before and proved too short, so this time the
    // whole text is taken.
    if (measured_to != 0) {
      measured_not_enough = false;
      measured_to = text.size();
    } else {
      // 128 bytes per allowed line, so a limit of 2 measures up to about 256 bytes. From 2^25
      // lines the product would reach 2^32, too much for a 32-bit size_t.
      const size_t budget = max_line >= (1u << 25) ? kUnlimited : size_t(max_line) * 128;
      if (text.size() > budget) m = m.substr(0, next_char_boundary(text, budget));
      // Keep at most max_line + 1 segments: cut before the separator that ends the next.
      size_t at = 0;
      // With a limit of 2, "a\nb\nc\nd" is cut before its third separator and leaves "a\nb\nc".
      uint32_t skipped = 0;
      while (auto sep = next_line_separator(m, at)) {
        if (skipped == max_line) {
          m = m.substr(0, sep->first);
          break;
        }
        ++skipped;
        at = sep->first + separator_len(sep->second);
      }
      measured_to = m.size();
    }
  }

  size_t idx = 0;
  size_t start = 0;
  // The loop runs once more after the last separator, so "a\n" gives "a" and an empty paragraph,
  // and empty text gives one empty paragraph.
  for (;;) {
    const auto sep = next_line_separator(m, start);
    const size_t end = sep ? sep->first : m.size();
    const std::string_view ptext = m.substr(start, end - start);
    // A paragraph with the same text at the same index keeps its flow. The first mismatch drops it
    // and all that follow.
    if (idx >= paras.size() || paras[idx].f.text != ptext) {
      paras.resize(idx);
      paras.emplace_back();
      paras.back().f.text = std::string(ptext);
    }
    SinglePara& para = paras[idx];
    para.f.bd_flat_ty = bd_flat_ty;
    // Without a width limit nothing wraps, so the first line's width is the paragraph's natural
    // width.
    auto pass = TextLayoutFlow::begin_layout(para.f, *shaper, style.font, style.px_em,
                                             std::numeric_limits<float>::infinity());
    TextLayoutFlow::layout(pass);
    if (!para.f.lines.empty()) max_width_px = std::max(max_width_px, para.f.lines[0].total_width);
    // Set for reused paragraphs too: changing "a\nb" to use U+2028 leaves both texts alike but
    // moves the second from byte 2 to 4.
    para.cluster = static_cast<uint32_t>(start);
    para.lines.clear();
    ++idx;
    if (!sep) break;
    start = end + separator_len(sep->second);
  }
  // Removes leftovers when the text now has fewer paragraphs.
  paras.resize(idx);
}

void TextParagraph::fit_width(float w) {
  if (std::isnan(w)) w = std::numeric_limits<float>::infinity();
  if (w < 0) w = 0;
  if (measured && layouted) {
    if (w == width) return;
    // Both widths hold the widest paragraph unwrapped, so the breaks cannot change and shifting is
    // enough. With a widest of 80, going from 100 to 120 realigns, while 100 to 60 lays out again.
    if (w >= max_width_px && width >= max_width_px) {
      for (SinglePara& p : paras) p.realign(style.align, w);
      width = w;
      build_hits();
      return;
    }
  }
  // The second round measures the whole text, so it never asks for a third.
  for (int round = 0; round < 2; ++round) {
    layout_paras(w);
    if (!measured_not_enough) break;
  }
  layouted = true;
  tex_refreshed = false;
}

void TextParagraph::layout_paras(float w) {
  measure();
  width = w;
  const float lh = style.line_height_ratio * style.px_em;
  const float sp = style.para_spacing_ratio * style.px_em;
  uint32_t r = max_line;
  float y = 0;
  bool cut = false;
  auto* marker = std::get_if<TextParaStylerColorsMarkerRaw>(&styler);
  // The cursor runs across all paragraphs in text order, so it is rewound once per layout, not per
  // paragraph.
  if (marker) marker->reset_cursor();
  for (size_t i = 0; i < paras.size(); ++i) {
    SinglePara& para = paras[i];
    // Once the limit is used up, remaining paragraphs stay in the list with no lines and no
    // height, and y stops growing.
    if (r == 0) {
      para.lines.clear();
      para.top = y;
      para.height = 0;
      cut = true;
      continue;
    }
    if (i > 0) y += sp;
    // At width 0 nothing is shaped; each paragraph takes one line of height and does not count
    // against the limit.
    if (w == 0) {
      para.lines.clear();
      para.top = y;
      para.height = lh;
      y += lh;
      continue;
    }
    auto pass = TextLayoutFlow::begin_layout(para.f, *shaper, style.font, style.px_em, w);
    pass.lines_left = r;
    pass.align = style.align;
    pass.word_break = word_break;
    size_t unplaced = 0;
    if (marker) {
      const uint32_t base = para.cluster;
      const std::string_view ptext = para.f.text;
      const FontWeight weight = style.font.weight;
      TextLayoutFlow::ChunkFn feed = [&](FlowLayouter& p, uint32_t run) {
        return marker->fill_line(p, ptext, base, static_cast<uint32_t>(p.position()), run, weight);
      };
      unplaced = TextLayoutFlow::layout(pass, &feed);
    } else {
      unplaced = TextLayoutFlow::layout(pass);
    }
    const auto& flines = para.f.lines;
    // A flow without lines still uses up one line of the limit.
    const auto n = static_cast<uint32_t>(std::max<size_t>(1, flines.size()));
    if (n >= r) {
      // At the limit, text counts as cut if bytes are left over or if the last line comes within
      // one pixel of the width: 99.5 of 100 does. Later paragraphs also set it above.
      if (unplaced > 0 || (!flines.empty() && flines.back().total_width + 1.0f >= w)) cut = true;
      r = 0;
    } else {
      r -= n;
    }
    layouted_to = para.cluster + para.f.text.size() - unplaced;
    para.top = y;
    para.height = static_cast<float>(flines.size()) * lh;
    para.lines.clear();
    uint32_t off = para.cluster;
    for (const MeasuredLine& line : flines) {
      // Line offsets count from the start of the whole text, not of the paragraph.
      para.lines.push_back(ParaLine{y, off, line.str_len});
      off += line.str_len;
      y += lh;
    }
  }
  if (max_line != kUnlimited) {
    // The measured prefix fitted without being cut although more text follows, so fit_width() runs
    // a second round.
    if (!text.empty() && text.size() > max_line && !cut && measured_to < text.size()) {
      measured_not_enough = true;
    }
    layout_max_line_enough = cut;
  }
  height = y;
  // Comes last, after the line tops and offsets are final.
  build_hits();
}

}  // namespace orbgui
