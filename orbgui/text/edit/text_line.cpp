/*
 * Shapes a single line into glyph groups in visual order and converts between byte indexes and x
 * positions on it. `text_reshape_after_edit` must run after a change of text, font or size,
 * because the queries combine `text` with the stored `shape_res`. They walk the groups from the
 * left, adding up widths. At a direction change one index could be drawn at two places, so
 * `group_at` picks one, and hit testing and caret movement work around that choice.
 */
#include "orbgui/text/edit/text_line.h"

#include <algorithm>
#include <cmath>

#include "orbgui/text/layout/i_text_edit.h"
#include "orbgui/text/layout/text_tools.h"
#include "orblib/common/debug_text.h"
#include "orblib/common/utf8.h"

namespace orbgui {

void text_reshape_after_edit(TextLine& line) {
  // Repair comes before anything is measured, as clusters refer to the repaired bytes. It can
  // change the length, so byte indexes taken earlier may no longer fit.
  if (!orblib::utf8::is_valid(line.text)) line.text = orblib::utf8::to_valid_lossy(line.text);
  TextShapedRes res;
  res.meta.em = line.px_em;
  const std::string_view t = line.text;
  // The levels are indexed by byte, which lets a run's bounds cut both the levels and the text.
  const std::vector<Level> lv = bidi_levels(t);
  struct Run {
    size_t start;
    size_t end;
    uint8_t level;
  };
  std::vector<Run> runs;
  uint8_t lo = 255;
  uint8_t hi = 0;
  for (size_t i = 0; i < lv.size();) {
    size_t j = i;
    while (j < lv.size() && lv[j] == lv[i]) ++j;
    runs.push_back({i, j, lv[i]});
    lo = std::min<uint8_t>(lo, lv[i]);
    hi = std::max<uint8_t>(hi, lv[i]);
    i = j;
  }
  // Without runs `lo` would still be 255, which is odd and would mark an empty line as
  // right-to-left.
  if (runs.empty()) lo = hi = 0;
  // Visual order of the runs: reverse every stretch at or above each level down to the
  // lowest odd one.
  const uint8_t lowest_odd = (lo & 1) ? lo : static_cast<uint8_t>(lo + 1);
  // With run levels 0, 1, 2, 1, 0 the pass for level 2 moves nothing, and the pass for level 1
  // reverses the middle three, so the second and fourth runs change places.
  for (int l = hi; l >= lowest_odd; --l) {
    for (size_t i = 0; i < runs.size();) {
      if (runs[i].level < l) {
        ++i;
        continue;
      }
      size_t j = i;
      while (j < runs.size() && runs[j].level >= l) ++j;
      std::reverse(runs.begin() + static_cast<ptrdiff_t>(i),
                   runs.begin() + static_cast<ptrdiff_t>(j));
      i = j;
    }
  }
  // The line's direction is that of its lowest level: levels 1 and 2 together make a right-to-left
  // line that is also bidi.
  res.rtl = (lo & 1) != 0;
  res.bidi = lo != hi;
  std::vector<uint8_t> levels;
  for (const Run& r : runs) {
    levels.assign(lv.begin() + static_cast<ptrdiff_t>(r.start),
                  lv.begin() + static_cast<ptrdiff_t>(r.end));
    TextShapedRes part =
        line.shaper->shape(line.font, t.substr(r.start, r.end - r.start), levels, line.px_em);
    for (TextShapedGroup& g : part.groups) {
      // The shaper saw only the run's substring, so its clusters are shifted to count from the
      // start of the line.
      g.cluster += static_cast<uint32_t>(r.start);
      res.meta.total_width += g.meta.total_width;
      res.groups.push_back(std::move(g));
    }
    res.meta.y_min = std::min(res.meta.y_min, part.meta.y_min);
    res.meta.y_max = std::max(res.meta.y_max, part.meta.y_max);
  }
  line.shape_res = std::move(res);
  // These belong to the old shape.
  line.textures.clear();
}

void TextLine::debug_fmt(std::string& out) const {
  orblib::DebugStruct(out, "TextLine")
      .field("text", text)
      .field("px_em", px_em)
      .field("shape_res", shape_res)
      .finish();
}

// Tells whether byte `b` is an end of group `g` that the group must give up, which happens only
// for groups running against the line. Where two groups of such a run meet, the test is one-sided
// on purpose of uniqueness: the group on the right keeps the shared index and the left one gives
// it up. The text's own ends are never given up.
bool TextLine::is_direction_edge(size_t g, size_t b) const {
  const auto& gs = shape_res.groups;
  if (gs[g].reversed == shape_res.rtl || b == 0 || b >= text.size()) return false;
  auto continues = [&](size_t k) {
    const auto& n = gs[k];
    if (n.reversed != gs[g].reversed) return false;
    return n.reversed ? n.cluster == b : n.cluster + n.str_len == b;
  };
  if (g > 0 && continues(g - 1)) return false;
  if (g + 1 < gs.size() && continues(g + 1)) return false;
  return true;
}

// Both ends of a group count as inside unless they are direction edges. In a left-to-right line
// with groups [0, 4) forward and [4, 10) reversed, index 4 belongs to the first group, so its
// caret is drawn after the left-to-right text.
std::optional<TextLine::GroupAt> TextLine::group_at(size_t i) const {
  float left = 0;
  const auto& gs = shape_res.groups;
  for (size_t g = 0; g < gs.size(); ++g) {
    const size_t a = gs[g].cluster;
    const size_t b = a + gs[g].str_len;
    const bool lo_ok = is_direction_edge(g, a) ? i > a : i >= a;
    const bool hi_ok = is_direction_edge(g, b) ? i < b : i <= b;
    if (lo_ok && hi_ok) return GroupAt{g, left};
    left += gs[g].meta.total_width;
  }
  return std::nullopt;
}

float TextLine::x_of_index(size_t i) const {
  if (text.empty()) return 0;
  if (i >= text.size()) return shape_res.rtl ? 0 : width();
  const auto at = group_at(i);
  if (!at) return shape_res.rtl ? 0 : width();
  const TextShapedGroup& g = shape_res.groups[at->group];
  // Adds the advances of glyphs whose cluster starts before `i`, so an index inside a cluster is
  // placed at that cluster's far side. A reversed group is measured from its right edge: with left
  // 40, width 30 and 10 already passed, x is 60.
  float sum = 0;
  for (const auto& [info, pos] : g.pos_list) {
    if (g.cluster + info.cluster < i) sum += pos.x_advance;
  }
  return g.reversed ? at->left + g.meta.total_width - sum : at->left + sum;
}

// Extends over neighbours of the same direction, not of the same level. `first` and `end` are
// group indexes, `start` and `stop` are bytes; minimum and maximum are needed because reversed
// groups stand in falling byte order.
TextLine::RunBounds TextLine::run_bounds(size_t g) const {
  const auto& gs = shape_res.groups;
  RunBounds r;
  r.first = g;
  r.end = g + 1;
  while (r.first > 0 && gs[r.first - 1].reversed == gs[g].reversed) --r.first;
  while (r.end < gs.size() && gs[r.end].reversed == gs[g].reversed) ++r.end;
  r.start = gs[r.first].cluster;
  r.stop = 0;
  for (size_t k = r.first; k < r.end; ++k) {
    r.start = std::min<size_t>(r.start, gs[k].cluster);
    r.stop = std::max<size_t>(r.stop, gs[k].cluster + gs[k].str_len);
  }
  return r;
}

// True when the carets of the run's two ends are drawn at each other's places. For a reversed run
// [4, 10) inside left-to-right text, 4 is drawn at its left, after the text before it, and 10 at
// its right, although the run reads from right to left.
bool TextLine::run_ends_swapped(size_t g) const {
  const auto& gs = shape_res.groups;
  if (g >= gs.size() || text.empty() || gs[g].str_len == 0) return false;
  const RunBounds r = run_bounds(g);
  if (r.stop <= r.start) return false;
  float left = 0;
  for (size_t k = 0; k < r.first; ++k) left += gs[k].meta.total_width;
  float right = left;
  for (size_t k = r.first; k < r.end; ++k) right += gs[k].meta.total_width;
  auto near = [](float a, float b) { return std::abs(a - b) <= 0.01f; };
  const float xs = x_of_index(r.start);
  const float xe = x_of_index(r.stop);
  if (!gs[g].reversed) return near(xs, right) && near(xe, left);
  return near(xs, left) && near(xe, right);
}

TextLine::IndexAtX TextLine::index_at_x(float x) const {
  if (text.empty()) return {0, false};
  // NaN would fail the comparisons below, so it is treated as the left end, like a negative x.
  if (std::isnan(x) || x < 0) x = 0;
  const bool rtl = shape_res.rtl;
  const float w = width();
  const auto& gs = shape_res.groups;
  if (x == 0 || x >= w || gs.empty()) {
    // The left end is byte 0 in a left-to-right line and the text's end in a right-to-left one.
    // The flag is true for a position at the start of what follows and false for one behind it.
    const bool zero = x == 0;
    return {zero == rtl ? text.size() : 0, zero != rtl};
  }
  size_t gi = 0;
  float left = 0;
  // The last group is never passed, so rounding in the summed widths cannot run off the list.
  while (gi + 1 < gs.size() && x >= left + gs[gi].meta.total_width) {
    left += gs[gi].meta.total_width;
    ++gi;
  }
  // On a direction change the edge belongs to the line's direction.
  if (x == left && gi > 0 && gs[gi].reversed != rtl && gs[gi - 1].reversed == rtl) {
    --gi;
    left -= gs[gi].meta.total_width;
  }
  const TextShapedGroup& g = gs[gi];
  const size_t m = g.pos_list.size();
  float cx = left;
  size_t k = 0;
  size_t index = g.cluster;
  bool after = false;
  while (k < m) {
    const uint32_t c = g.pos_list[k].first.cluster;
    uint32_t len = 0;
    float cw = 0;
    size_t j = k;
    // Glyphs sharing a cluster form one target, so a base letter and its mark are hit together.
    while (j < m && g.pos_list[j].first.cluster == c) {
      cw += g.pos_list[j].second.x_advance;
      len = std::max(len, g.pos_list[j].first.str_len);
      ++j;
    }
    if (j < m && x >= cx + cw) {
      cx += cw;
      k = j;
      continue;
    }
    index = g.cluster + c;
    // The nearer half decides. For a forward cluster from 10 to 18, x = 13 gives its start and x =
    // 15 its end; in a reversed group it is the other way round.
    after = (x < cx + cw / 2) == g.reversed;
    if (after) index += len;
    break;
  }
  const RunBounds r = run_bounds(gi);
  if (after) {
    // With swapped ends the caret of `r.stop` would be drawn at the run's opposite side. Pressing
    // the left edge of a reversed run [4, 10) finds 10, but 4 is the index drawn there, so 4 is
    // returned.
    if (index == r.stop && run_ends_swapped(gi)) return {r.start, true};
    return {index, false};
  }
  if (index == r.start && run_ends_swapped(gi)) return {r.stop, false};
  return {index, true};
}

// Handles left, right, start and end; the other kinds report no move. The left and right keys
// follow what is seen, not byte order, and the returned flag is true only if the index changed.
std::pair<bool, size_t> TextLine::move_caret(size_t caret, uint8_t kind, bool by_word) const {
  const size_t n = text.size();
  caret = std::min(caret, n);
  size_t out = caret;
  switch (kind) {
    case 4:
      out = 0;
      break;
    case 5:
      out = n;
      break;
    case 0:
    case 1: {
      const bool right = kind == 0;
      const bool rtl = shape_res.rtl;
      const auto& gs = shape_res.groups;
      if (!shape_res.bidi || gs.empty()) {
        // In a line of one direction a text step is enough: right means forward, or backward when
        // the line is right-to-left.
        out = ITextEdit::step(text, caret, right != rtl, by_word);
        break;
      }
      const size_t vis_right_end = rtl ? 0 : n;
      const size_t vis_left_end = rtl ? n : 0;
      if (caret == (right ? vis_right_end : vis_left_end)) break;
      // The near edge of group k for a step in this direction.
      auto near_edge = [&](size_t k) -> size_t {
        const auto& g = gs[k];
        const bool at_start = right != g.reversed;
        return at_start ? g.cluster : g.cluster + g.str_len;
      };
      size_t gi = 0;
      size_t c = caret;
      // At the line's outer end the walk enters the outermost group by its near edge, which may be
      // another index. If a left-to-right line opens with a reversed group [0, 6), a right step
      // from 0 starts at 6.
      if (caret == (right ? vis_left_end : vis_right_end)) {
        gi = right ? 0 : gs.size() - 1;
        c = near_edge(gi);
      } else if (auto at = group_at(caret)) {
        gi = at->group;
      } else {
        break;
      }
      // Two rounds suffice: the first may only cross into the neighbouring run, the second then
      // steps inside it.
      for (int guard = 0; guard < 2; ++guard) {
        const RunBounds r = run_bounds(gi);
        const bool forward = right != gs[gi].reversed;
        const size_t edge = forward ? r.stop : r.start;
        if (c == edge) {
          // Already at the run's edge: the step belongs to the next run that way.
          const bool has_next = right ? r.end < gs.size() : r.first > 0;
          if (!has_next) {
            c = right ? vis_right_end : vis_left_end;
            break;
          }
          gi = right ? r.end : r.first - 1;
          c = near_edge(gi);
          continue;
        }
        size_t next = ITextEdit::step(text, c, forward, by_word);
        // A word step may overshoot, and bytes past the edge belong to a run placed elsewhere on
        // the line.
        next = forward ? std::min(next, edge) : std::max(next, edge);
        c = next;
        // The far edge of a run against the line is drawn back where the run was entered. Stepping
        // right through reversed [4, 10) reaches 4, drawn at the left, so the next run's near
        // edge, 10, is taken instead.
        if (c == edge && gs[gi].reversed != rtl) {
          const bool has_next = right ? r.end < gs.size() : r.first > 0;
          c = has_next ? near_edge(right ? r.end : r.first - 1)
                       : (right ? vis_right_end : vis_left_end);
        }
        break;
      }
      out = c;
      // Nested levels can group runs so that the rules above step sideways or back; then
      // the press takes the nearest caret position beyond the caret in its direction.
      const float from_x = x_of_index(caret);
      const float to_x = x_of_index(out);
      if (out != caret && (right ? to_x > from_x : to_x < from_x)) break;
      std::optional<std::pair<float, size_t>> best;
      // Tries every caret position including the end, whether or not the press was by word. Among
      // equal distances the lowest index wins, and if nothing lies beyond, the caret stays.
      for (size_t p = 0;; p = ITextEdit::next_pos(text, p)) {
        const float x = x_of_index(p);
        const bool beyond = right ? x > from_x : x < from_x;
        const float d = std::abs(x - from_x);
        if (beyond && (!best || d < best->first)) best = std::pair{d, p};
        if (p >= n) break;
      }
      out = best ? best->second : caret;
      break;
    }
    default:
      return {false, caret};
  }
  return {out != caret, out};
}

// Gives the x spans covering bytes [lo, hi), one per group touched, so a selection across a
// direction change can come out in separate pieces.
std::vector<std::pair<float, float>> TextLine::range_xs(size_t lo, size_t hi) const {
  std::vector<std::pair<float, float>> out;
  if (lo >= hi) return out;
  float left = 0;
  for (const TextShapedGroup& g : shape_res.groups) {
    const size_t a = g.cluster;
    const size_t b = a + g.str_len;
    const float gw = g.meta.total_width;
    if (b > lo && a < hi) {
      // Walk the clusters from the group's reading-order start: forward for a left-to-right
      // group, backward from its far end for a reversed one.
      const size_t m = g.pos_list.size();
      float x = g.reversed ? left + gw : left;
      std::optional<float> enter;
      float exit = x;
      for (size_t k = 0; k < m; ++k) {
        const auto& [info, pos] = g.pos_list[g.reversed ? m - 1 - k : k];
        const size_t cpos = a + info.cluster;
        const float next = g.reversed ? x - pos.x_advance : x + pos.x_advance;
        // A cluster counts whole, by where it starts; a range beginning inside one leaves it out.
        if (cpos >= lo && cpos < hi) {
          if (!enter) enter = x;
          exit = next;
        }
        x = next;
      }
      // A reversed group is walked leftwards, so the ends need sorting. With three clusters of
      // width 10 at bytes 0, 1, 2 and the range [1, 3), a forward group from 0 gives 10 to 30 and
      // a reversed one 0 to 20.
      if (enter) out.emplace_back(std::min(*enter, exit), std::max(*enter, exit));
    }
    left += gw;
  }
  return out;
}

}  // namespace orbgui
