/*
 * Cuts a chunk's bytes into text and colour escapes and builds from them the line a viewer shows.
 * The same bytes are walked twice through AnsiPieceIter: from_chunk stores a cleaned copy of the
 * text when the raw bytes cannot be shown as they are, and log_line_content goes over the pieces
 * again to place the colours. Run offsets count bytes of the cleaned text, so both walks must
 * split and repair the bytes in the same way.
 */
#include "tarnoli/modules/task_runner/ansi_escape.h"

#include <algorithm>

#include "orblib/common/utf8.h"

namespace tarnoli::task_runner {

namespace {

constexpr uint8_t kEsc = 0x1B;

bool starts_csi(std::span<const uint8_t> s, size_t at) {
  return at + 1 < s.size() && s[at] == kEsc && s[at + 1] == '[';
}

std::string_view as_text(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Base colour d (0-7) to its colour id.
constexpr uint32_t kBaseColorId[8] = {1, 3, 4, 5, 6, 2, 6, 7};

}  // namespace

std::optional<AnsiPiece> AnsiPieceIter::next() {
  const auto rest = text_.subspan(pos_);
  if (rest.empty()) return std::nullopt;
  AnsiPiece p{.bytes = {}, .start = pos_, .kind = AnsiKind::Text};
  size_t len = 0;
  if (starts_csi(rest, 0)) {
    size_t i = 2;
    while (i < rest.size() && ((rest[i] >= '0' && rest[i] <= '9') || rest[i] == ';')) ++i;
    // Only digits and semicolons may stand before the m: ESC[31m is an Sgr piece of 5 bytes, while
    // ESC[2K stays text.
    if (i < rest.size() && rest[i] == 'm') {
      p.kind = AnsiKind::Sgr;
      len = i + 1;
    }
  }
  if (p.kind == AnsiKind::Text) {
    // Steps over the ESC [ of an escape that is not SGR; from 0 the piece would have length 0 and
    // next() would never advance.
    size_t i = starts_csi(rest, 0) ? 2 : 0;
    while (i < rest.size() && !starts_csi(rest, i)) ++i;
    len = i;
  }
  p.bytes = rest.first(len);
  pos_ += len;
  return p;
}

std::optional<uint32_t> sgr_color_id(std::string_view params) {
  if (params == "0") return 0;
  if (params.size() == 2 && (params[0] == '3' || params[0] == '9') && params[1] >= '0' &&
      params[1] <= '7')
    return kBaseColorId[params[1] - '0'];
  if (params.starts_with("38;5;")) {
    const auto n = params.substr(5);
    // Three digits at most keep stoi from overflowing. 38;5;12 passes with v = 12 and takes
    // kBaseColorId[4], which is 6.
    if (!is_digits(n) || n.size() > 3) return std::nullopt;
    const int v = std::stoi(std::string(n));
    if (v < 8) return kBaseColorId[v];
    if (v < 16) return kBaseColorId[v - 8];
  }
  return std::nullopt;
}

ViewerLogItem ViewerLogItem::from_chunk(std::shared_ptr<const LogChunk> chunk, StdIoKind ty) {
  ViewerLogItem item{.ansi_escaped = std::nullopt, .data = std::move(chunk), .ty = ty};
  // Read through item.data, because chunk has been moved from.
  const auto& bytes = item.data->bytes;
  bool any_sgr = false;
  {
    AnsiPieceIter it(bytes);
    while (auto p = it.next()) any_sgr = any_sgr || p->kind == AnsiKind::Sgr;
  }
  if (!any_sgr && orblib::utf8::is_valid(as_text(bytes))) return item;
  std::string out;
  out.reserve(bytes.size());
  AnsiPieceIter it(bytes);
  // Repaired piece by piece, not as one joined text, so that the lengths agree with those
  // log_line_content counts.
  while (auto p = it.next())
    if (p->kind == AnsiKind::Text) out += orblib::utf8::to_valid_lossy(as_text(p->bytes));
  item.ansi_escaped = std::move(out);
  return item;
}

std::string_view ViewerLogItem::display_text() const {
  // The view points into this item or its chunk, so it must not outlive the item.
  if (ansi_escaped) return *ansi_escaped;
  return as_text(data->bytes);
}

LogLineContent log_line_content(LogHighlighter* highlighter, const ViewerLogItem& item) {
  LogLineContent out;
  const std::string_view full = item.display_text();
  std::string_view text = full;
  while (text.ends_with('\n')) text.remove_suffix(1);
  while (text.ends_with('\r')) text.remove_suffix(1);
  out.text = std::string(text);

  if (highlighter) {
    std::vector<TextRange> ranges;
    {
      auto g = highlighter->lock();
      // An empty pointer under the lock means that no filter is set.
      if (*g) ranges = (*g)->ranges(full);
    }
    if (!ranges.empty()) {
      // Takes slot 0 of colors, which the 0 in the highlight runs refers to; without a match the
      // first SGR colour gets that slot.
      out.colors.push_back(kHighlightColorId);
      for (const auto& r : ranges) out.runs.push_back({r.start, r.end, 0});
    }
  }

  if (item.ansi_escaped) {
    bool active = false;
    uint32_t active_index = 0;
    std::vector<std::pair<uint32_t, uint32_t>> index_of;  // colour id -> index in colors
    uint32_t p = 0;
    AnsiPieceIter it(item.data->bytes);
    while (auto piece = it.next()) {
      if (piece->kind == AnsiKind::Text) {
        // The length after repair, since an invalid byte can grow into the three bytes of U+FFFD.
        const auto n =
            static_cast<uint32_t>(orblib::utf8::to_valid_lossy(as_text(piece->bytes)).size());
        if (active) out.runs.push_back({p, p + n, active_index});
        p += n;
        continue;
      }
      const auto params = as_text(piece->bytes.subspan(2, piece->bytes.size() - 3));
      const auto id = sgr_color_id(params);
      if (!id) continue;
      if (*id == 0) {
        active = false;
        continue;
      }
      auto found = std::find_if(index_of.begin(), index_of.end(),
                                [&](const auto& e) { return e.first == *id; });
      if (found == index_of.end()) {
        index_of.emplace_back(*id, static_cast<uint32_t>(out.colors.size()));
        out.colors.push_back(*id);
        // emplace_back may have moved the elements, so the iterator is taken anew.
        found = index_of.end() - 1;
      }
      active = true;
      active_index = found->second;
    }
  }

  // Runs were found on the untrimmed text: keep them within the shown text.
  const auto len = static_cast<uint32_t>(out.text.size());
  for (auto& r : out.runs) {
    r.start = std::min(r.start, len);
    r.end = std::min(r.end, len);
  }
  // With "ab\n" trimmed to length 2, a run 2-3 has become 2-2 and goes here.
  std::erase_if(out.runs, [](const ColorRun& r) { return r.start >= r.end; });
  // Stable, so at equal starts the highlight runs, pushed first, stay ahead of the SGR runs.
  std::stable_sort(out.runs.begin(), out.runs.end(),
                   [](const ColorRun& a, const ColorRun& b) { return a.start < b.start; });
  return out;
}

}  // namespace tarnoli::task_runner
