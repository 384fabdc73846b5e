// Hit testing, caret geometry and caret movement of a laid-out `TextParagraph`.
#include <algorithm>
#include <cmath>

#include "orbgui/text/layout/i_text_edit.h"
#include "orbgui/text/layout/text_paragraph.h"
#include "orblib/common/fatal.h"

namespace orbgui {

namespace {

// The last element whose key is <= v, or 0 when v is below all of them.
template <class V, class Key>
size_t last_at_most(const V& v, size_t n, float y, Key key) {
  // The keys must not decrease, since this is a binary search. At the end `lo` counts the keys
  // that are at most `y`.
  size_t lo = 0;
  size_t hi = n;
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (key(v[mid]) <= y) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // Tops 0, 15 and 32.5 with y = 20 give lo = 2 and so index 1. With n = 0 the answer is also 0,
  // so callers rule out an empty range before they index with it.
  return lo == 0 ? 0 : lo - 1;
}

// Into the kept text of a cut line, which starts at its alignment offset, not at 0.
float clamp_x(float x, float left, float width) {
  // An infinite or NaN offset counts as 0, and a NaN x lands on the left edge. A negative width is
  // raised to 0 because `std::clamp` needs its low bound not above its high one.
  if (!std::isfinite(left)) left = 0;
  if (std::isnan(x)) return left;
  return std::clamp(x, left, left + std::max(width, 0.0f));
}

}  // namespace

// Fills `hits` and `c_xs` in parallel with `lines`, so one line index serves all three. It has to
// run again after a change of lines or width, because the lookups below read these vectors and not
// the flow. Text that is not selectable, or has width 0, ends with empty vectors and a count of 0.
void TextParagraph::build_hits() {
  hit_paras_ = 0;
  for (SinglePara& p : paras) {
    p.hits.clear();
    p.c_xs.clear();
    if (!selectable || width == 0) continue;
    // The smaller count keeps `f.lines[i]` in range. If the flow has fewer lines than the
    // paragraph, `hits` stays shorter than `lines` and the paragraph ends the usable prefix below.
    const size_t n = std::min(p.lines.size(), p.f.lines.size());
    p.hits.reserve(n);
    p.c_xs.resize(n);
    for (size_t i = 0; i < n; ++i) {
      p.hits.push_back(TextHitTestLine::build(p.f, p.f.lines[i], p.cluster, width, p.c_xs[i]));
    }
  }
  hit_paras_ = 0;
  while (hit_paras_ < paras.size() && !paras[hit_paras_].lines.empty() &&
         paras[hit_paras_].hits.size() == paras[hit_paras_].lines.size()) {
    ++hit_paras_;
  }
}

// Paragraphs below the returned count have at least one line and hit data for each of their lines.
// The other methods rely on this when they index `hits[li]` or take `lines.size() - 1`.
size_t TextParagraph::laid_out_paras() const {
  // The count the last hit build left, while the paragraphs still agree with it.
  const size_t c = hit_paras_;
  // Only the two paragraphs at the border are checked, which avoids a scan per query. With three
  // paragraphs and the third cut off, c = 2 holds while paragraph 2 has no lines and paragraph 1
  // has matching hits; otherwise the prefix is counted again.
  if (c <= paras.size() &&
      (c == paras.size() || paras[c].lines.empty() ||
       paras[c].hits.size() != paras[c].lines.size()) &&
      (c == 0 ||
       (!paras[c - 1].lines.empty() && paras[c - 1].hits.size() == paras[c - 1].lines.size()))) {
    return c;
  }
  size_t n = 0;
  // Lines are laid out for a prefix of the paragraphs: the line limit cuts the rest.
  while (n < paras.size() && !paras[n].lines.empty() &&
         paras[n].hits.size() == paras[n].lines.size()) {
    ++n;
  }
  return n;
}

TextParagraph::IndexAt TextParagraph::index_at(float x, float y) const {
  const size_t n = laid_out_paras();
  if (n == 0) return {0, false};
  if (std::isnan(y)) y = 0;
  const size_t pi = last_at_most(paras, n, y, [](const SinglePara& p) { return p.top; });
  const SinglePara& para = paras[pi];
  // An empty paragraph has no byte to hit, so its own start is the answer and its hit data is not
  // asked.
  if (para.f.text.empty()) return {para.cluster, false};
  const size_t li =
      last_at_most(para.lines, para.lines.size(), y, [](const ParaLine& l) { return l.top; });
  const TextHitTestLine& hit = para.hits[li];
  const auto r = hit.index_at_x(clamp_x(x, 0, width));
  ORB_ASSERT(r.has_value(), "hit data of line {} of paragraph {} answers nothing", li, pi);
  const MeasuredLine& mline = para.f.lines[li];
  // The line end is answered as a position after the last byte. For a line at byte 0 holding the 4
  // bytes "abc " this is 4, with `start` false, although 4 is also where the next line starts.
  if (is_at_line_end(mline, r->caret_x)) {
    return {para.lines[li].cluster + para.lines[li].str_len, false};
  }
  return {hit.pos_of(*r), r->start};
}

// Gives 0 when nothing is laid out, so a caller must know that `paras` is not empty before
// indexing with the result.
size_t TextParagraph::para_of(uint32_t index) const {
  const auto loc = locate(index);
  return loc ? loc->first : 0;
}

std::optional<std::pair<size_t, size_t>> TextParagraph::locate(uint32_t index) const {
  const size_t n = laid_out_paras();
  if (n == 0) return std::nullopt;
  size_t lo = 0;
  size_t hi = n;
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (paras[mid].cluster <= index) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  const size_t pi = lo == 0 ? 0 : lo - 1;
  const auto& lines = paras[pi].lines;
  size_t a = 0;
  size_t b = lines.size();
  while (a < b) {
    const size_t mid = (a + b) / 2;
    if (lines[mid].cluster <= index) {
      a = mid + 1;
    } else {
      b = mid;
    }
  }
  return std::pair{pi, a == 0 ? size_t{0} : a - 1};
}

CaretPos TextParagraph::caret_point(uint32_t index) const {
  if (text.empty()) {
    // Empty text takes its caret from the alignment and width alone, before any line data is
    // needed.
    switch (style.align) {
      case TextAlign::End:
      case TextAlign::Right:
        return {width, 0};
      case TextAlign::Center:
        return {width / 2, 0};
      default:
        return {0, 0};
    }
  }
  const size_t n = laid_out_paras();
  if (n == 0) return {0, 0};
  const SinglePara& last = paras[n - 1];
  const auto at_end = [&] {
    // The index into `f.lines` is in range because a counted paragraph has as many hits as lines,
    // and `build_hits` makes no more hits than the flow has lines.
    return CaretPos{line_end_x(last.f.lines[last.lines.size() - 1]), last.lines.back().top};
  };
  if (index >= text.size()) return at_end();
  const auto loc = locate(index);
  const SinglePara& para = paras[loc->first];
  const size_t li = loc->second;
  const std::vector<float>& xs = para.c_xs[li];
  // The `min` keeps the unsigned subtraction from wrapping when the index lies before the line.
  // For "ab\ncd", index 2 is the separator: its offset 2 reads the third entry of `c_xs`, the x
  // after "b".
  const uint32_t off = index - std::min(index, para.lines[li].cluster);
  // A byte the laid-out lines do not reach (past a line-limit cut) is drawn at their end.
  if (off >= xs.size()) return at_end();
  return {xs[off], para.lines[li].top};
}

std::vector<SelRect> TextParagraph::selection_rects(uint32_t lo, uint32_t hi,
                                                    const TruncatedLineHit* truncated) const {
  std::vector<SelRect> out;
  if (lo >= hi) return out;
  // Adds the rectangles of one line. An item counts when its position lies in [a, b), and edge
  // items are left out. `open` starts false for each line, so a rectangle is not joined to one
  // from the line above. With mixed directions one byte range can give several rectangles on a
  // line.
  auto walk = [&](const TextHitTestLine& hit, float top, uint32_t a, uint32_t b) {
    bool open = false;
    for (const HitTestSeg& s : hit.line) {
      if (s.meta.is_ext) continue;
      const HitItem& it = hit.items[s.meta.item_idx];
      if (it.edge || it.pos < a || it.pos >= b) continue;
      // The tolerance absorbs float rounding between neighbours. Segments 0 to 10 and 10 to 20
      // become one rectangle 0 to 20, while 0 to 10 and 30 to 40 stay two.
      if (open && std::abs(s.left - out.back().right) < 0.01f) {
        out.back().right = s.right();
        continue;
      }
      out.push_back({s.left, top, s.right()});
      open = true;
    }
  };
  // The cut line is walked with its own hit data and only up to `shown_end`, so bytes behind the
  // ellipsis add no rectangle.
  if (truncated != nullptr && truncated->hit != nullptr) {
    const uint32_t b = std::min(hi, truncated->shown_end);
    if (lo < b) walk(*truncated->hit, truncated->top, lo, b);
  }
  const auto loc = locate(lo);
  if (!loc) return out;
  const size_t n = laid_out_paras();
  for (size_t pi = loc->first; pi < n; ++pi) {
    const SinglePara& para = paras[pi];
    if (para.cluster >= hi && pi != loc->first) break;
    for (size_t li = pi == loc->first ? loc->second : 0; li < para.lines.size(); ++li) {
      const ParaLine& l = para.lines[li];
      if (l.cluster >= hi) break;
      // The truncated line already covers this band. Walking the wrapped line there too would
      // select it twice.
      if (truncated != nullptr && l.top >= truncated->top && l.top < truncated->bottom) continue;
      walk(para.hits[li], l.top, lo, hi);
    }
  }
  return out;
}

std::optional<std::pair<uint32_t, uint32_t>> TextParagraph::word_at_point(
    float x, float y, const TruncatedLineHit* truncated) const {
  IndexAt at;
  uint32_t limit = static_cast<uint32_t>(text.size());
  if (truncated != nullptr && truncated->hit != nullptr && y >= truncated->top &&
      y < truncated->bottom) {
    const auto r = truncated->hit->index_at_x(clamp_x(x, truncated->left, truncated->width));
    if (!r) return std::nullopt;
    at = {truncated->hit->pos_of(*r), r->start};
    limit = std::min(limit, truncated->shown_end);
  } else {
    at = index_at(x, y);
  }
  const auto w = ITextEdit::word_at(text, at.pos, at.start);
  if (!w) return std::nullopt;
  // Both ends are held to the visible text. With limit 7, a word 4 to 10 becomes 4 to 7, and a
  // word 8 to 10 becomes 7 to 7, which the check below turns into no word.
  const auto a = static_cast<uint32_t>(std::min<size_t>(w->first, limit));
  const auto b = static_cast<uint32_t>(std::min<size_t>(w->second, limit));
  if (a >= b) return std::nullopt;
  return std::pair{a, b};
}

std::pair<bool, uint32_t> TextParagraph::move_caret(uint32_t pos, uint8_t kind, bool flag) {
  if (text.empty()) return {false, 0};
  // The remembered base counts only while the caret is still where the last vertical move left it.
  // After a move or click elsewhere, the next vertical move starts from the new position.
  if (!v_last_caret_move || *v_last_caret_move != pos) {
    v_last_caret_move.reset();
    v_caret_move_base.reset();
  }
  const auto n_text = static_cast<uint32_t>(text.size());
  uint32_t out = std::min(pos, n_text);
  const auto loc = locate(out);
  switch (kind) {
    case 0:
    case 1: {
      bool forward = kind == 0;
      // Kinds 0 and 1 swap their text direction in a right-to-left paragraph, so kind 0 goes
      // forward in left-to-right text and backward in right-to-left text.
      if (!paras.empty() && paras[para_of(out)].f.bd_lv.rtl()) forward = !forward;
      out = static_cast<uint32_t>(ITextEdit::step(text, pos, forward, flag));
      break;
    }
    case 2:
    case 3:
    case 6:
    case 7: {
      if (!loc) return {false, pos};
      const size_t n = laid_out_paras();
      auto [pi, li] = *loc;
      const bool down = kind == 3 || kind == 7;
      // Steps one line up or down across paragraph borders and returns false, changing nothing, at
      // the first or last laid-out line. Staying below `n` ensures that the line reached has hit
      // data.
      auto neighbour = [&](size_t& p, size_t& l) {
        if (down) {
          if (l + 1 < paras[p].lines.size()) {
            ++l;
          } else if (p + 1 < n) {
            ++p;
            l = 0;
          } else {
            return false;
          }
        } else if (l > 0) {
          --l;
        } else if (p > 0) {
          --p;
          l = paras[p].lines.size() - 1;
        } else {
          return false;
        }
        return true;
      };
      if (kind == 2 || kind == 3) {
        if (!neighbour(pi, li)) return {false, pos};
      } else {
        const float lh = style.line_height_ratio * style.px_em;
        const float para_step = style.para_spacing_ratio * style.px_em + lh;
        // At 10 px per em with the default ratios a line is 15 and a paragraph step 17.5. A UI
        // height of 100 gives d = 70, enough for four lines of one paragraph, with 10 left over.
        // The lower bound of one paragraph step lets a page move pass at least one line when there
        // is one.
        float d = std::max(last_ui_height - 2 * lh, para_step);
        for (;;) {
          // The step is tried on copies and kept only if the remaining distance pays for it.
          size_t p = pi;
          size_t l = li;
          if (!neighbour(p, l)) break;
          const float cost = p == pi ? lh : para_step;
          if (cost > d) break;
          d -= cost;
          pi = p;
          li = l;
        }
      }
      out = vertical_target(pos, pi, li);
      break;
    }
    case 4:
      out = flag && !paras.empty() ? paras[para_of(out)].cluster : 0;
      break;
    case 5:
      if (flag && !paras.empty()) {
        // The paragraph is looked up from the clamped position, so a `pos` past the text uses the
        // last laid-out paragraph.
        const SinglePara& p = paras[para_of(out)];
        out = p.cluster + static_cast<uint32_t>(p.f.text.size());
      } else {
        out = n_text;
      }
      break;
    default:
      return {false, pos};
  }
  return {out != pos, out};
}

// Needs a line with hit data. The base is kept as a byte position and its x is worked out on each
// call, so it follows a new layout. Going from x 50 over a line only 20 wide to a longer one aims
// at 50 again, not at 20.
uint32_t TextParagraph::vertical_target(uint32_t pos, size_t pi, size_t li) {
  if (!v_caret_move_base) v_caret_move_base = pos;
  const float target = caret_point(*v_caret_move_base).x;
  const SinglePara& para = paras[pi];
  const TextHitTestLine& hit = para.hits[li];
  float x = hit.nearest_caret_x(target).value_or(target);
  const MeasuredLine& mline = para.f.lines[li];
  // The end of a wrapped line is the next line's start: stay before its last character.
  if (li + 1 < para.lines.size() && is_at_line_end(mline, x) && hit.items.size() > 2) {
    // Items 0 and size - 1 are the edges. With six items the end edge is 5 left to right and 0
    // right to left, and the loop searches 1 to 4 for the item whose `after` is that edge.
    const uint32_t end_edge = mline.bd_lv.rtl() ? 0 : static_cast<uint32_t>(hit.items.size() - 1);
    for (size_t i = 1; i + 1 < hit.items.size(); ++i) {
      if (hit.items[i].after == end_edge) x = hit.items[i].start_x();
    }
  }
  const auto r = hit.index_at_x(clamp_x(x, 0, width));
  uint32_t out = r ? hit.pos_of(*r) : para.lines[li].cluster;
  if (r && is_at_line_end(mline, r->caret_x)) {
    out = para.lines[li].cluster + para.lines[li].str_len;
  }
  // Recorded so that the next `move_caret` from this position keeps the base.
  v_last_caret_move = out;
  return out;
}

}  // namespace orbgui
