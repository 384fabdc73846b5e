/*
 * Breaks a paragraph's text into measured lines of positioned parts. begin_layout repairs its
 * input, derives the bidi levels and returns a pass; layout then shapes one stretch of equal level
 * at a time with shape_next and hands it to break_lines, which cuts it into parts. Parts gather in
 * the pass's open line, ended lines wait in pending_ in logical order, and finish puts them into
 * visual order with aligned positions in flow.lines. The flow keeps pieces and last_text between
 * passes so that unchanged text need not be shaped again. The lookups at the end map byte offsets
 * within a piece to its glyphs.
 */
#include "orbgui/text/layout/text_layout_flow.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "orbgui/text/layout/text_tools.h"
#include "orblib/common/common_tools.h"
#include "orblib/common/debug_text.h"
#include "orblib/common/fatal.h"
#include "orblib/common/utf8.h"

namespace orbgui {

namespace {

// While set, replaces the computed result of loop_budget for passes on this thread only.
thread_local std::optional<uint64_t> g_budget_override;

// The highest level a line may be flattened at; ICU's implicit levels stop at 126.
constexpr uint8_t kMaxFlatLevel = 125;
// Bounds the frames opened in order_line and is also the start value of its minimum. Flattening
// hands out the lowest level m or m + 1, so m may be at most one less than this.
constexpr uint8_t kMaxLevel = 126;

// Replaces the running maximum; a NaN never does.
void raise(float& run, float v) {
  if (v > run) run = v;
}

// Views the levels as raw bytes, which needs Level to be exactly one byte wide. The span points
// into `lv` and dies with any reallocation of it.
std::span<const uint8_t> level_bytes(const std::vector<Level>& lv, size_t from, size_t len) {
  return {reinterpret_cast<const uint8_t*>(lv.data()) + from, len};
}

// A piece's groups and glyphs walked in logical order: reversed at odd levels.
struct Walk {
  // Held by reference: the shaped result must neither move nor change while the walk is in use.
  const TextShapedRes& r;
  bool odd;
  uint32_t piece_len;

  // `gi` and `ki` count in logical order and are not storage indexes. `taken` is the width already
  // consumed from group `gi`, so it has to return to 0 whenever the group changes.
  struct Cursor {
    size_t gi = 0;
    size_t ki = 0;
    double taken = 0;
  };
  // `end` is a byte offset from the piece's start, and `next` is the logical index of the first
  // glyph after the cluster.
  struct Clu {
    double width;
    uint32_t end;
    size_t next;
  };

  size_t groups() const { return r.groups.size(); }
  const TextShapedGroup& group(size_t i) const {
    return r.groups[odd ? r.groups.size() - 1 - i : i];
  }
  const FontShapedInfo& info(const TextShapedGroup& g, size_t k) const {
    return g.pos_list[odd ? g.pos_list.size() - 1 - k : k].first;
  }
  float advance(const TextShapedGroup& g, size_t k) const {
    return g.pos_list[odd ? g.pos_list.size() - 1 - k : k].second.x_advance;
  }
  uint32_t group_end(size_t gi) const {
    const auto& g = group(gi);
    return g.cluster + g.str_len;
  }
  // Sums the neighbouring glyphs that share one cluster value. A glyph with a str_len of 0 does
  // not overwrite the length: glyphs of lengths 3 and 0 at cluster 2 of a group starting at 4 end
  // at 4 + 2 + 3 = 9.
  Clu cluster(size_t gi, size_t ki) const {
    const auto& g = group(gi);
    const uint32_t c = info(g, ki).cluster;
    double w = 0;
    uint32_t len = 0;
    size_t k = ki;
    while (k < g.pos_list.size() && info(g, k).cluster == c) {
      w += advance(g, k);
      if (info(g, k).str_len != 0) len = info(g, k).str_len;
      ++k;
    }
    return {w, g.cluster + c + len, k};
  }
  // The first byte not yet consumed, counted from the piece's start. Past the last group it is the
  // piece's length, even if the groups cover fewer bytes.
  uint32_t offset(const Cursor& cu) const {
    if (cu.gi >= groups()) return piece_len;
    const auto& g = group(cu.gi);
    if (cu.ki >= g.pos_list.size()) return g.cluster + g.str_len;
    return g.cluster + info(g, cu.ki).cluster;
  }
  // Uses the group's total and not the sum of its remaining glyphs, so a partly consumed group
  // still adds up to exactly total_width.
  double group_rest(const Cursor& cu) const {
    return static_cast<double>(group(cu.gi).meta.total_width) - cu.taken;
  }
  static void next_group(Cursor& cu) {
    ++cu.gi;
    cu.ki = 0;
    cu.taken = 0;
  }
  // Moves past a group whose clusters were all taken.
  void settle(Cursor& cu) const {
    // The ki > 0 test leaves the cursor on a group without glyphs; such a group is passed as a
    // whole through its rest width.
    if (cu.gi < groups() && cu.ki >= group(cu.gi).pos_list.size() && cu.ki > 0) next_group(cu);
  }
};

// Upper bound of steps for breaking one piece: the lines its width needs, plus slack that grows
// with its bytes. A width of 120 at wrap 50 and 12 bytes gives 3 + 132 + 24 = 159. The divisor is
// at least 1, so a wrap of 0 does not divide by zero.
uint64_t loop_budget(double w, double wrap, uint32_t len) {
  if (g_budget_override) return *g_budget_override;
  double lines = std::ceil(w / std::max(wrap, 1.0));
  uint64_t n = 0;
  if (std::isnan(lines) || lines <= 0) {
    n = 0;
  } else if (lines >= 1.8e19) {
    // Converting a double beyond the range of uint64_t is undefined, so huge and infinite counts
    // are caught before the cast.
    n = std::numeric_limits<uint64_t>::max();
  } else {
    n = static_cast<uint64_t>(lines);
  }
  const uint64_t extra = 132 + 2 * static_cast<uint64_t>(len);
  // Skips the addition where it would wrap around to a small budget.
  return n > std::numeric_limits<uint64_t>::max() - extra ? n : n + extra;
}

}  // namespace

namespace text_layout_test {
// Acts on the calling thread only; nullopt brings the computed budget back.
void set_loop_budget_override(std::optional<uint64_t> budget) {
  g_budget_override = budget;
}
}  // namespace text_layout_test

// ---- debug forms ---------------------------------------------------------------------

void Piece::debug_fmt(std::string& out) const {
  orblib::DebugStruct(out, "Piece")
      .field("id", id)
      .field("bd_lv", bd_lv)
      .field("font", font)
      .field("font_size", font_size)
      .field("padding_start", padding_start)
      .field("padding_end", padding_end)
      .field("str_len", str_len)
      .field("text_pos", text_pos)
      .field("shaped", shaped)
      .field("parts", parts)
      .finish();
}

void PieceIdx::debug_fmt(std::string& out) const {
  out += tag == Tag::Left ? "Left(" : "Right(";
  out += std::to_string(idx);
  out += ')';
}

void PiecePart::debug_fmt(std::string& out) const {
  orblib::DebugStruct(out, "PiecePart")
      .field("piece_idx", piece_idx)
      .field("bd_lv", bd_lv)
      .field("not_em_space", not_em_space)
      .field("part_order", part_order)
      .field("cluster", cluster)
      .field("str_len", str_len)
      .field("left", left)
      .field("width", width)
      .field("shaped_offset", shaped_offset)
      .field("pad_top", pad_top)
      .finish();
}

void MeasuredLine::debug_fmt(std::string& out) const {
  orblib::DebugStruct(out, "MeasuredLine")
      .field("bd_lv", bd_lv)
      .field("bd_lv_max", bd_lv_max)
      .field("has_em_part", has_em_part)
      .field("cluster", cluster)
      .field("str_len", str_len)
      .field("max_em", max_em)
      .field("max_height", max_height)
      .field("pad_top", pad_top)
      .field("total_width", total_width)
      .field("min_width", min_width)
      .field("id", id.raw())
      .field("parts", parts)
      .field("part_ordered", part_ordered)
      .finish();
}

void TextLayoutFlow::debug_fmt(std::string& out) const {
  orblib::DebugStruct(out, "TextLayoutFlow")
      .field("bd_lv", bd_lv)
      .field("bidi", bidi)
      .field("bd_flat_ty", bd_flat_ty)
      .field("id_end", id_end)
      .field("text", text)
      .field("bd_lvs", bd_lvs)
      .field("last_text", last_text)
      .field("pieces", pieces)
      .field("lines", lines)
      .finish();
}

// ---- measured lines ------------------------------------------------------------------

MeasuredLine MeasuredLine::build(std::vector<PiecePart> parts, const std::vector<Piece>& pieces,
                                 float font_size, uint32_t cluster) {
  // The caller passes the parts in visual order with `left` already set; this only aggregates
  // them. max_em starts at the font size, so smaller parts never pull it below that.
  MeasuredLine line;
  line.cluster = cluster;
  line.max_em = font_size;
  if (!parts.empty()) {
    line.bd_lv = parts.front().bd_lv;
    line.bd_lv_max = parts.front().bd_lv;
  }
  for (const PiecePart& p : parts) {
    float em = 0;
    // A Left part takes its em from the piece it indexes. Any other part has no shaped piece
    // behind it.
    if (p.piece_idx.tag == PieceIdx::Tag::Left) {
      ORB_ASSERT(p.piece_idx.idx < pieces.size(), "part of piece {} past the {} pieces",
                 p.piece_idx.idx, pieces.size());
      em = pieces[p.piece_idx.idx].shaped.meta.em;
      // Text can be broken further, so it asks for no more than one em of minimum width. A NaN
      // width is replaced by the em because raise would ignore it.
      raise(line.min_width, std::isnan(p.width) ? em : std::min(p.width, em));
    } else {
      // For these parts shaped_offset carries the em and is not an offset. They count with their
      // full width, since they cannot be split.
      em = p.shaped_offset;
      raise(line.min_width, p.width);
    }
    // Parts flagged not_em_space still raise max_height below, but neither max_em nor has_em_part.
    if (!p.not_em_space) {
      raise(line.max_em, em);
      line.has_em_part = true;
    }
    raise(line.max_height, em);
    raise(line.pad_top, p.pad_top);
    line.total_width += p.width;
    line.str_len += p.str_len;
    line.bd_lv = std::min(line.bd_lv, p.bd_lv);
    line.bd_lv_max = std::max(line.bd_lv_max, p.bd_lv);
  }
  // Lists the visual indexes in logical order: part_order values {2, 0, 1} give {1, 2, 0}.
  line.part_ordered.resize(parts.size());
  for (uint32_t i = 0; i < parts.size(); ++i) line.part_ordered[i] = i;
  std::stable_sort(line.part_ordered.begin(), line.part_ordered.end(), [&](uint32_t a, uint32_t b) {
    return parts[a].part_order < parts[b].part_order;
  });
  // The move has to follow the sort, whose comparison still reads `parts`.
  line.parts = std::move(parts);
  return line;
}

// ---- the pass --------------------------------------------------------------------------

FlowLayouter::FlowLayouter(TextLayoutFlow& flow, Shaper& shaper, FontProperties font,
                           float font_size, float width)
    : flow_(&flow), shaper_(&shaper), font_(std::move(font)), font_size_(font_size), wrap_(width) {}

// The pass keeps pointers to `flow` and `shaper`, so both must outlive it. A negative or NaN width
// becomes 0, which remaining_width treats as no limit for non-empty text.
FlowLayouter TextLayoutFlow::begin_layout(TextLayoutFlow& flow, Shaper& shaper, FontProperties font,
                                          float font_size, float width) {
  // Rewrites the flow's own text, so all offsets of the pass refer to the repaired string, whose
  // length may differ from the input.
  if (!orblib::utf8::is_valid(flow.text)) flow.text = orblib::utf8::to_valid_lossy(flow.text);
  if (!std::isfinite(font_size) || font_size < 0) font_size = 0;
  if (std::isnan(width) || width < 0) width = 0;

  const size_t n = flow.text.size();
  // Levels depend on the text alone: a relayout of the same text keeps them.
  if (flow.bd_lvs.size() != n || flow.text != flow.last_text) flow.bd_lvs = bidi_levels(flow.text);
  if (n == 0) {
    flow.bd_lv = Level(0);
  } else {
    // The first byte sets the base level unless it is nested; then the lowest level of the text
    // counts. Levels {2, 2, 0} give base 0, while {1, 2, 2} keep 1.
    flow.bd_lv = flow.bd_lvs[0];
    if (flow.bd_lv >= 2) flow.bd_lv = *std::min_element(flow.bd_lvs.begin(), flow.bd_lvs.end());
  }
  // Only the lines go. The old pieces stay because shape_next looks for reusable shapes in them.
  flow.lines.clear();

  FlowLayouter pass(flow, shaper, std::move(font), font_size, width);
  pass.run_lens_.resize(n);
  // Filled from the back so that each entry holds the bytes left in its equal-level run: levels
  // {0, 0, 1} give {2, 1, 1}. A pass can therefore resume in the middle of a run.
  for (size_t i = n; i-- > 0;) {
    const bool same = i + 1 < n && flow.bd_lvs[i + 1] == flow.bd_lvs[i];
    pass.run_lens_[i] = same ? pass.run_lens_[i + 1] + 1 : 1;
  }
  // Means more than one level occurs; text that is right to left throughout is not bidi here.
  flow.bidi = n > 0 && pass.run_lens_[0] < n;
  // The stack never becomes empty: end_line and is_blank read stack_[0] without a check.
  pass.stack_.push_back(FlowLayouter::LineRun{{}, 0, flow.bd_lv});
  return pass;
}

uint32_t FlowLayouter::next_run_len() const {
  return pos_ < run_lens_.size() ? run_lens_[pos_] : 0;
}

// Shapes the next `len` bytes without advancing the pass; break_lines does that. A length beyond
// the equal-level run is refused, with the run's length as the error, since one shape has one
// direction.
std::expected<TextShapedRes, uint32_t> FlowLayouter::shape_next(uint32_t len) {
  const uint32_t run = next_run_len();
  if (len > run) return std::unexpected(run);
  TextLayoutFlow& f = *flow_;
  const std::string_view slice = std::string_view(f.text).substr(pos_, len);
  const Level level = f.bd_lvs[pos_];
  // Reuse goes by position: only the old piece in the slot about to be filled is compared. Its
  // offsets belong to the previous text, hence the comparison with last_text, and the bounds test
  // must come before substr.
  if (pieces_made_ < f.pieces.size()) {
    Piece& old = f.pieces[pieces_made_];
    if (old.bd_lv == level && old.text_pos + old.str_len <= f.last_text.size() &&
        std::string_view(f.last_text).substr(old.text_pos, old.str_len) == slice &&
        old.font_size == font_size_ && old.font == font_) {
      // Moves the shape out and leaves the old piece empty. Pass the result to break_lines before
      // calling this again, as a second call would match the same emptied slot.
      return std::exchange(old.shaped, TextShapedRes{});
    }
  }
  return shaper_->shape(font_, slice, level_bytes(f.bd_lvs, pos_, len), font_size_);
}

// Can be negative after a part wider than the line was placed; break_lines then ends the line.
float FlowLayouter::remaining_width() const {
  if (!flow_->text.empty() && wrap_ <= 0) return std::numeric_limits<float>::infinity();
  return wrap_ - used_ltr_ - used_rtl_;
}

// Looks at ended lines as well as the open one, so a part without text anywhere in the pass makes
// it false.
bool FlowLayouter::is_blank() const {
  if (!flow_->text.empty()) return false;
  for (size_t i = 0; i <= depth_; ++i) {
    if (!stack_[i].parts.empty()) return false;
  }
  for (const auto& line : pending_) {
    for (const auto& run : line.runs) {
      if (!run.parts.empty()) return false;
    }
  }
  return true;
}

// Returns true only if no line was left to end; the open runs are then dropped. Using up the last
// line still returns false, so callers test lines_left as well.
bool FlowLayouter::end_line() {
  std::vector<LineRun> runs;
  if (depth_ > 0 || !stack_[0].parts.empty()) {
    runs.reserve(depth_ + 1);
    for (size_t i = 0; i <= depth_; ++i) runs.push_back(std::move(stack_[i]));
  }
  stack_.clear();
  stack_.push_back(LineRun{{}, 0, flow_->bd_lv});
  depth_ = 0;
  if (lines_left == 0) return true;
  --lines_left;
  pending_.push_back(PendingLine{std::move(runs), true});
  // Must be read before the counters are cleared. With 60 of 65 used, 5 is added to both totals,
  // so used_total_ grows by full line widths. Without a wrap width the rest, and with it both
  // totals, is infinite.
  const float rest = remaining_width();
  used_total_ += rest;
  empty_total_ += rest;
  used_ltr_ = 0;
  used_rtl_ = 0;
  return false;
}

// Keeps one level per run by opening a new run when the level changes. If a line starts at another
// level than the base, its first run stays empty.
void FlowLayouter::place_part(PiecePart part) {
  if (last_run().level != part.bd_lv) {
    stack_.push_back(LineRun{{}, 0, part.bd_lv});
    depth_ = stack_.size() - 1;
  }
  LineRun& run = last_run();
  run.width += part.width;
  (part.bd_lv.rtl() ? used_rtl_ : used_ltr_) += part.width;
  used_total_ += part.width;
  run.parts.push_back(part);
}

// Turns the logical runs of one line into visual order with a stack of frames, one per level from
// the base up. A line without parts produces no measured line.
void FlowLayouter::order_line(std::vector<LineRun> runs) {
  const LineRun* first = nullptr;
  const LineRun* last = nullptr;
  uint8_t m = kMaxLevel;
  for (const auto& r : runs) {
    if (r.parts.empty()) continue;
    if (!first) first = &r;
    last = &r;
    m = std::min<uint8_t>(m, r.level);
  }
  if (!first) return;
  BidiFlatType mode = flow_->bd_flat_ty;
  if (mode == BidiFlatType::FlatNecessary) {
    // Compares only the first and last run with parts: levels 0 and 1 stay nested, 0 and 2 are
    // flattened, and a deeper run between them has no influence.
    const int diff = std::abs(int(first->level) - int(last->level));
    mode = diff < 2 ? BidiFlatType::NoFlat : BidiFlatType::FlatAll;
  }
  // A line too deeply nested to flatten is committed as it stands.
  if (mode == BidiFlatType::FlatAll && m > kMaxFlatLevel) mode = BidiFlatType::NoFlat;
  const bool flat = mode == BidiFlatType::FlatAll;
  const bool m_odd = (m & 1) != 0;

  // Nested merging reverses the parts wherever the direction changes. Flat merging never reverses
  // them; the parity of the lowest level decides whether a run goes before or after the others.
  auto merge = [&](LineRun& dst, std::vector<PiecePart>& parts, float width, Level level) {
    if (flat) {
      if (m_odd) {
        dst.parts.insert(dst.parts.begin(), parts.begin(), parts.end());
      } else {
        dst.parts.insert(dst.parts.end(), parts.begin(), parts.end());
      }
    } else if (level.rtl() != dst.level.rtl()) {
      dst.parts.insert(dst.parts.end(), parts.rbegin(), parts.rend());
    } else {
      dst.parts.insert(dst.parts.end(), parts.begin(), parts.end());
    }
    dst.width += width;
  };
  std::vector<LineRun> frames;
  frames.push_back(LineRun{{}, 0, flow_->bd_lv});
  auto pop = [&] {
    LineRun top = std::move(frames.back());
    frames.pop_back();
    merge(frames.back(), top.parts, top.width, top.level);
  };
  for (auto& run : runs) {
    // A level below the base, such as 0 in a base of 1, is merged at depth 0. merge reverses its
    // parts there and commit_line reverses them back.
    const size_t depth = run.level > flow_->bd_lv ? size_t(run.level - flow_->bd_lv) : 0;
    while (frames.size() - 1 < depth) {
      // Frames open one level at a time so that each pop changes direction once. A level 2 run in
      // a base of 0 is thus reversed twice and keeps its order.
      const uint8_t next = frames.back().level + 1;
      ORB_ASSERT(next <= kMaxLevel, "bidi level {} above {}", next, kMaxLevel);
      frames.push_back(LineRun{{}, 0, Level(next)});
    }
    while (frames.size() - 1 > depth) pop();
    merge(frames.back(), run.parts, run.width, run.level);
  }
  while (frames.size() > 1) pop();
  if (flat) {
    // Reduces the line to two levels of matching parity: with m = 0, level 2 becomes 0 and level 3
    // becomes 1. It has to precede commit_line, which derives the line's level range.
    for (auto& p : frames[0].parts) {
      p.bd_lv = ((p.bd_lv & 1) == (m & 1)) ? Level(m) : Level(m + 1);
    }
  }
  commit_line(frames[0]);
}

// Gives the parts their x without gaps, starting at the alignment offset. In a right-to-left frame
// the first part belongs rightmost, hence the reversal before positions are assigned.
void FlowLayouter::commit_line(const LineRun& frame0) {
  if (frame0.parts.empty()) return;
  const bool rtl = frame0.level.rtl();
  float x = line_align_offset(align, rtl, wrap_, frame0.width);
  std::vector<PiecePart> parts = frame0.parts;
  if (rtl) std::reverse(parts.begin(), parts.end());
  for (auto& p : parts) {
    p.left = x;
    x += p.width;
  }
  MeasuredLine line =
      MeasuredLine::build(std::move(parts), flow_->pieces, font_size_, next_line_cluster_);
  // The next line's start is the sum of the bytes placed so far, so lines must be committed in
  // text order.
  next_line_cluster_ += line.str_len;
  flow_->lines.push_back(std::move(line));
  committed_any_ = true;
}

// Ends the open line and commits the waiting ones. Afterwards the flow has at least one line, so
// an empty text still has a position and a height.
void FlowLayouter::finish() {
  end_line();
  for (auto& line : pending_) order_line(std::move(line.runs));
  pending_.clear();
  if (flow_->lines.empty()) {
    finish_empty();
    return;
  }
  end_pass();
}

void FlowLayouter::finish_empty() {
  const Level lv = flow_->bd_lv;
  PiecePart part;
  part.bd_lv = lv;
  part.left = line_align_offset(align, lv.rtl(), wrap_, 0);
  MeasuredLine line;
  line.bd_lv = lv;
  line.bd_lv_max = lv;
  line.max_em = font_size_;
  line.max_height = font_size_;
  line.parts.push_back(part);
  line.part_ordered.push_back(0);
  flow_->lines.push_back(std::move(line));
  end_pass();
}

// Drops pieces left over from a longer earlier layout. Storage is released only when large and
// under half used: a capacity of 100 shrinks for 40 pieces but not for 60.
void FlowLayouter::end_pass() {
  auto& pieces = flow_->pieces;
  if (pieces.size() > pieces_made_) pieces.erase(pieces.begin() + pieces_made_, pieces.end());
  if (pieces.capacity() > 32 && pieces.capacity() > 2 * size_t(pieces_made_))
    pieces.shrink_to_fit();
  // Pairs the kept pieces with the text their offsets refer to, which the next pass needs for
  // reuse.
  flow_->last_text = flow_->text;
}

// Returns the number of bytes that found no line. `chunk` may propose shorter pieces; its answer
// is clamped, so with a run of 12 an answer of 0 becomes 1 and 40 becomes 12.
size_t TextLayoutFlow::layout(FlowLayouter& pass, const ChunkFn* chunk) {
  const size_t n = pass.flow_->text.size();
  while (pass.pos_ < n) {
    const uint32_t run = pass.next_run_len();
    const uint32_t len = chunk ? std::clamp<uint32_t>((*chunk)(pass, run), 1, run) : run;
    auto shaped = pass.shape_next(len);
    ORB_ASSERT(shaped.has_value(), "piece of {} bytes past its run of {}", len, shaped.error());
    const size_t before = pass.pos_;
    if (!break_lines(pass, std::move(*shaped), len)) break;
    if (pass.pos_ == before) {
      // A call that placed nothing would be repeated forever: end the pass here, with the
      // warning unless the breaker's spent budget gave it already.
      if (!pass.budget_spent_) orblib::common_tools::LoopLimit(0).next();
      break;
    }
  }
  const size_t unplaced = n - std::min(pass.pos_, n);
  // Also runs after an early stop, as the lines gathered so far are still waiting in pending_.
  pass.finish();
  return unplaced;
}

// ---- line breaking -----------------------------------------------------------------------

bool TextLayoutFlow::break_lines(FlowLayouter& pass, TextShapedRes shaped, uint32_t len,
                                 float padding_start, float padding_end) {
  // Places one shaped piece greedily, over several lines if needed, and leaves pos_ at the first
  // byte not placed. Returns whether lines are left. Leaving here, before a piece is recorded,
  // lets end_pass discard a slot that shape_next has emptied.
  if (pass.lines_left == 0) return false;
  TextLayoutFlow& flow = *pass.flow_;
  const size_t start = pass.pos_;
  const Level level = flow.bd_lvs[start];
  const uint32_t idx = pass.pieces_made_;
  {
    Piece piece;
    piece.bd_lv = level;
    piece.font = pass.font_;
    piece.font_size = pass.font_size_;
    piece.padding_start = padding_start;
    piece.padding_end = padding_end;
    piece.str_len = len;
    piece.text_pos = start;
    piece.shaped = std::move(shaped);
    if (idx < flow.pieces.size()) {
      flow.pieces[idx] = std::move(piece);
    } else {
      flow.pieces.push_back(std::move(piece));
    }
    ++pass.pieces_made_;
  }
  const Piece& piece = flow.pieces[idx];
  const std::string_view ptext = std::string_view(flow.text).substr(start, len);
  const Walk walk{piece.shaped, level.rtl(), len};

  // Includes both paddings, which the group widths do not; the end of the piece has to make up the
  // difference.
  const double W = double(padding_start) + padding_end + piece.shaped.meta.total_width;
  const double wrap = pass.wrap_;
  // Tolerance for rounding in the shaped widths: 0.2 at a wrap of 65, but 0.05 at a wrap of 0.1,
  // so it stays below the line itself.
  const double t = std::min(wrap * 0.5, 0.2);
  orblib::common_tools::LoopLimit budget(loop_budget(W, wrap, len));

  Walk::Cursor cu;
  // Wr is the width still to place and Wc the width before the next part; together they always
  // make W. `s` is the text offset where the next part begins.
  double Wr = W;
  double Wc = 0;
  size_t s = start;
  bool first = true;
  auto lines_left = [&] { return pass.lines_left > 0; };
  // Ends the line; true when no further line may be started.
  auto end_line_stops = [&] { return pass.end_line() || pass.lines_left == 0; };

  for (;;) {
    if (!budget.next()) {
      pass.budget_spent_ = true;
      pass.pos_ = s;
      return lines_left();
    }
    double R = pass.remaining_width();
    // A line with less room than the tolerance is full. Ending lines here spends budget too, so
    // this inner loop is bounded as well.
    while (R < t) {
      if (t > wrap) {
        pass.pos_ = s;
        return lines_left();
      }
      if (end_line_stops()) {
        pass.pos_ = s;
        return false;
      }
      if (!budget.next()) {
        pass.budget_spent_ = true;
        pass.pos_ = s;
        return lines_left();
      }
      R = pass.remaining_width();
    }
    // Reached by a piece without groups that has only padding: no part is placed, but its bytes
    // count as done.
    if (cu.gi >= walk.groups() && Wr > 0) {
      pass.pos_ = start + len;
      return lines_left();
    }
    // `first` lets a piece of zero width through once, so its bytes still get a part.
    if (Wr <= 0 && !first) {
      pass.pos_ = s;
      return lines_left();
    }
    first = false;

    double w = 0;
    bool placed = false;
    if (R + t >= Wr) {
      w = Wr;
      cu.gi = walk.groups();
      placed = true;
    } else {
      // The furthest fit from the cursor.
      const uint32_t c = walk.offset(cu);
      uint32_t f = c;
      {
        // Scans with a copy, because the break found afterwards may lie before the furthest fit.
        // With 10 px letters, "abc def ghi" at wrap 65 fits 6 bytes, but a break after the space
        // takes only 4, 40 px wide.
        Walk::Cursor sc = cu;
        double A = R;
        while (sc.gi < walk.groups()) {
          const double rest = walk.group_rest(sc);
          if (rest <= A + t) {
            A -= rest;
            f = walk.group_end(sc.gi);
            Walk::next_group(sc);
            continue;
          }
          // Such a group is one symbol for several characters, so it fits whole or not at all.
          if (walk.group(sc.gi).multi_c_symbol) break;
          while (sc.ki < walk.group(sc.gi).pos_list.size()) {
            const auto cl = walk.cluster(sc.gi, sc.ki);
            if (cl.width > A + t) break;
            A -= cl.width;
            f = cl.end;
            sc.ki = cl.next;
          }
          break;
        }
      }
      // The opportunity at the fit end is judged with up to 12 bytes that follow it.
      const size_t win_end = next_char_boundary(ptext, std::min<size_t>(f + 12, len));
      const std::string_view window = ptext.substr(c, win_end - c);
      const size_t b = last_break_at_most(window, f - c, pass.word_break);
      const std::string_view trail = ptext.substr(c + b, f - (c + b));
      size_t e = c + b;
      // Spaces between the break and the fit end move the end past the last of them, so they stay
      // on this line.
      const size_t sp = past_last_break_space(trail);
      if (sp != std::string_view::npos) {
        e = c + b + sp;
      } else if (is_break_space_at(ptext, f)) {
        // The spaces at the fit end hang on this line; ending the line before them would
        // give the next line a lone space of its own.
        e = f;
        while (is_break_space_at(ptext, e)) e = next_char_boundary(ptext, e + 1);
      }
      if (e != c) {
        // Moves the real cursor up to `e`. Recording `taken` here is what lets a later line see
        // only the rest of a split group.
        while (cu.gi < walk.groups()) {
          if (walk.group_end(cu.gi) <= e) {
            w += walk.group_rest(cu);
            Walk::next_group(cu);
            continue;
          }
          if (walk.group(cu.gi).multi_c_symbol) break;
          while (cu.ki < walk.group(cu.gi).pos_list.size()) {
            const auto cl = walk.cluster(cu.gi, cu.ki);
            if (cl.end > e) break;
            w += cl.width;
            cu.taken += cl.width;
            cu.ki = cl.next;
          }
          walk.settle(cu);
          break;
        }
        placed = w != 0;
      }
      if (!placed) {
        // The word did not fit behind what the run already holds, so it is tried again on a fresh
        // line before being split.
        if (pass.last_run().width > 0) {
          if (end_line_stops()) {
            pass.pos_ = s;
            return false;
          }
          continue;
        }
        // An empty line and a word wider than it: fill cluster by cluster, at least one.
        bool any = false;
        while (cu.gi < walk.groups()) {
          const double rest = walk.group_rest(cu);
          if (rest <= R - w + t) {
            w += rest;
            any = true;
            Walk::next_group(cu);
            continue;
          }
          if (walk.group(cu.gi).multi_c_symbol) {
            if (!any) {
              w += rest;
              any = true;
              Walk::next_group(cu);
            }
            break;
          }
          while (cu.ki < walk.group(cu.gi).pos_list.size()) {
            const auto cl = walk.cluster(cu.gi, cu.ki);
            // The first cluster is taken whatever its width, which guarantees progress: 20 px
            // clusters at a wrap of 15 go one to a line and stick out.
            if (any && cl.width > R - w + t) break;
            w += cl.width;
            cu.taken += cl.width;
            cu.ki = cl.next;
            any = true;
          }
          walk.settle(cu);
          break;
        }
      }
    }

    const bool done = cu.gi >= walk.groups();
    const size_t end = done ? start + len : start + walk.offset(cu);
    double width = w;
    // The end of the piece takes up the remaining padding, but only as far as the line has room: w
    // = 30, Wr = 34 and R = 32 give 32.
    if (done) width = w + std::max(0.0, std::min(Wr - w, R - w));
    PiecePart part;
    part.piece_idx = PieceIdx{PieceIdx::Tag::Left, idx};
    part.bd_lv = level;
    part.part_order = pass.part_counter_++;
    // `cluster` is an offset in the whole text, while shaped_offset is a distance within the
    // piece.
    part.cluster = static_cast<uint32_t>(s);
    part.str_len = static_cast<uint32_t>(end - s);
    part.width = static_cast<float>(width);
    part.shaped_offset = static_cast<float>(Wc);
    pass.place_part(part);
    if (done) {
      pass.pos_ = end;
      return lines_left();
    }
    if (end_line_stops()) {
      pass.pos_ = end;
      return false;
    }
    Wr -= width;
    Wc = W - Wr;
    s = end;
  }
}

// ---- position lookups ----------------------------------------------------------------

GlyphPos piece_glyph_at(const Piece& piece, uint32_t offset) {
  // Finds the glyph of a piece-relative byte by two binary searches in logical order, then maps
  // both back to storage indexes. An offset at or past the end gives the group count as group
  // index, which callers must not dereference.
  const auto& groups = piece.shaped.groups;
  if (offset >= piece.str_len) return {groups.size(), 0};
  const bool rtl = piece.bd_lv.rtl();
  const size_t n = groups.size();
  auto logical = [&](size_t i) -> const TextShapedGroup& { return groups[rtl ? n - 1 - i : i]; };
  // The first group in logical order that ends after the offset.
  size_t lo = 0;
  size_t hi = n;
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    const auto& g = logical(mid);
    if (g.cluster + g.str_len <= offset) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo >= n) return {n, 0};
  const size_t gi = rtl ? n - 1 - lo : lo;
  const auto& g = groups[gi];
  // An offset before the group's start counts as 0 instead of wrapping around.
  const uint32_t rel = offset - std::min(offset, g.cluster);
  const size_t m = g.pos_list.size();
  auto cl = [&](size_t k) { return g.pos_list[rtl ? m - 1 - k : k].first.cluster; };
  // The last glyph in logical order whose cluster starts at or before the offset.
  size_t a = 0;
  size_t b = m;
  while (a < b) {
    const size_t mid = (a + b) / 2;
    if (cl(mid) <= rel) {
      a = mid + 1;
    } else {
      b = mid;
    }
  }
  // Clusters {0, 0, 2} and offset 1 give k = 1, and the step back reaches glyph 0. For the same
  // glyphs stored right to left as {2, 0, 0} the answer is storage index 2.
  size_t k = a == 0 ? 0 : a - 1;
  // The first glyph of that cluster.
  while (k > 0 && cl(k - 1) == cl(k)) --k;
  return {gi, m == 0 ? 0 : (rtl ? m - 1 - k : k)};
}

std::pair<GlyphPos, GlyphPos> piece_glyph_range(const Piece& piece, uint32_t from, uint32_t to) {
  // `to` is exclusive, so the second lookup uses the byte before it. The ends are swapped for
  // right-to-left pieces to stay in storage order; each names only the logically first glyph of
  // its cluster.
  const GlyphPos a = piece_glyph_at(piece, from);
  const GlyphPos b = piece_glyph_at(piece, to == 0 ? 0 : to - 1);
  if (piece.bd_lv.rtl()) return {b, a};
  return {a, b};
}

ClusterAdvance cluster_advance(const TextShapedGroup& g, size_t glyph, bool rtl) {
  // `glyph` must be the cluster's first in logical order, as piece_glyph_at returns it. Right to
  // left the walk therefore runs down the storage indexes. An index past the list gives an empty
  // result.
  ClusterAdvance out;
  if (glyph >= g.pos_list.size()) return out;
  const uint32_t c = g.pos_list[glyph].first.cluster;
  for (size_t k = glyph; k < g.pos_list.size() && g.pos_list[k].first.cluster == c;) {
    out.advance += g.pos_list[k].second.x_advance;
    if (g.pos_list[k].first.str_len != 0) out.str_len = g.pos_list[k].first.str_len;
    ++out.glyphs;
    if (rtl) {
      // Index 0 has to stop the walk, since decrementing the unsigned index would wrap.
      if (k == 0) break;
      --k;
    } else {
      ++k;
    }
  }
  return out;
}

}  // namespace orbgui
