/*
 * Finds the word or line around a position and places the caret rectangle. select_unit_in walks
 * the content tree with a running offset, hands the first run that reaches the index to
 * select_unit_in_text, and shifts the answer back to whole-content offsets. select_unit_in_text
 * chooses which characters belong together and widens from the position in both directions. Within
 * a run, positions are UTF-8 byte offsets, and a unit does not cross from one run into the next.
 */
#include "orbgui/ui/ui_text/ui_selectable.h"

#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utf8.h>

#include <cmath>

namespace orbgui {

namespace {

// A negative c means either no character or ill-formed UTF-8. The run loops stop at both, so a
// unit does not extend over broken bytes.
struct SelChar {
  UChar32 c = -1;
  int32_t start = 0;
  int32_t end = 0;
};

const uint8_t* sel_bytes(std::string_view s) {
  return reinterpret_cast<const uint8_t*>(s.data());
}

SelChar sel_char_at(std::string_view s, int32_t p) {
  const auto n = static_cast<int32_t>(s.size());
  if (p < 0 || p >= n) return {};
  SelChar ch;
  ch.start = p;
  int32_t i = p;
  U8_NEXT(sel_bytes(s), i, n, ch.c);
  ch.end = i;
  return ch;
}

SelChar sel_char_before(std::string_view s, int32_t p) {
  if (p <= 0) return {};
  SelChar ch;
  ch.end = p;
  int32_t i = p;
  U8_PREV(sel_bytes(s), 0, i, ch.c);
  ch.start = i;
  return ch;
}

UScriptCode sel_script(UChar32 c) {
  UErrorCode err = U_ZERO_ERROR;
  // A negative code point is replaced by U+FFFD, so the lookup gets a valid one.
  const UScriptCode sc = uscript_getScript(c < 0 ? 0xFFFD : c, &err);
  return U_FAILURE(err) ? USCRIPT_COMMON : sc;
}

bool sel_numeric(UChar32 c) {
  // Every numeric type counts, not just decimal digits: the fraction U+00BD is accepted too.
  return u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool sel_common_word_char(UChar32 c) {
  // Digits and most punctuation have the Common script, which is why "12+34" is one word.
  return c >= 0 && sel_script(c) == USCRIPT_COMMON && !u_isUWhiteSpace(c);
}

// The maximal run around p of characters that `keep` accepts.
template <class Keep>
std::pair<uint32_t, uint32_t> sel_run_around(std::string_view s, int32_t p, Keep keep) {
  // Both loops start at p, which must be a character boundary. If neither neighbour is accepted,
  // the result is the empty span {p, p}.
  int32_t a = p;
  for (SelChar ch = sel_char_before(s, a); ch.c >= 0 && keep(ch.c); ch = sel_char_before(s, a)) {
    a = ch.start;
  }
  int32_t b = p;
  for (SelChar ch = sel_char_at(s, b); ch.c >= 0 && keep(ch.c); ch = sel_char_at(s, b)) {
    b = ch.end;
  }
  return {static_cast<uint32_t>(a), static_cast<uint32_t>(b)};
}

bool sel_line_break(UChar32 c) {
  return c == 0x0A || c == 0x2028 || c == 0x2029;
}

}  // namespace

std::optional<std::pair<uint32_t, uint32_t>> select_unit_in_text(std::string_view text,
                                                                 uint32_t pos, SelectUnit unit) {
  // The helpers count in int32_t, so a longer text is refused before any cast.
  if (text.size() > static_cast<size_t>(INT32_MAX)) return std::nullopt;
  auto p = static_cast<int32_t>(std::min<size_t>(pos, text.size()));
  // Back to the character boundary at or before pos.
  while (p > 0 && p < static_cast<int32_t>(text.size()) && U8_IS_TRAIL(text[p])) --p;
  std::pair<uint32_t, uint32_t> span;
  if (unit == SelectUnit::Line) {
    span = sel_run_around(text, p, [](UChar32 c) { return !sel_line_break(c); });
  } else {
    const SelChar c = sel_char_at(text, p);
    const UScriptCode cs = c.c >= 0 ? sel_script(c.c) : USCRIPT_COMMON;
    // Combining marks carry the script of the letter they sit on.
    auto same_script = [](UScriptCode s) {
      return [s](UChar32 ch) {
        const UScriptCode x = sel_script(ch);
        return x == s || x == USCRIPT_INHERITED;
      };
    };
    // The character at the position has a script of its own and decides: "abc123" at 2 gives
    // "abc".
    if (c.c >= 0 && cs != USCRIPT_COMMON && cs != USCRIPT_INHERITED) {
      span = sel_run_around(text, p, same_script(cs));
    } else {
      const SelChar before = sel_char_before(text, p);
      const UScriptCode bs = before.c >= 0 ? sel_script(before.c) : USCRIPT_COMMON;
      // Otherwise the word just before is taken, as for the space in "hello world" at 5 or at the
      // end of the text. A digit is exempt, so "abc123" at 3 gives "123" and not "abc".
      if ((c.c < 0 || !sel_numeric(c.c)) && before.c >= 0 && bs != USCRIPT_COMMON &&
          bs != USCRIPT_INHERITED) {
        span = sel_run_around(text, p, same_script(bs));
      } else {
        // With no Common character other than white space on either side there is no word, as
        // between the two spaces of "a  b".
        if (!(c.c >= 0 && sel_common_word_char(c.c)) &&
            !(before.c >= 0 && sel_common_word_char(before.c))) {
          return std::nullopt;
        }
        span = sel_run_around(text, p, sel_common_word_char);
      }
    }
  }
  if (span.first >= span.second) return std::nullopt;
  return span;
}

std::optional<std::pair<uint32_t, uint32_t>> select_unit_in(
    const std::vector<SelContentPiece>& content, uint32_t index, SelectUnit unit) {
  // An explicit stack keeps deep nesting off the call stack. The frames point into the caller's
  // content, which must stay unchanged during the walk.
  struct Frame {
    const std::vector<SelContentPiece>* list;
    size_t next;
  };
  std::vector<Frame> stack{{&content, 0}};
  uint64_t offset = 0;
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next >= f.list->size()) {
      stack.pop_back();
      continue;
    }
    // next is advanced before any push, because push_back may move the frames and leave f
    // dangling. piece refers to the content and stays valid.
    const SelContentPiece& piece = (*f.list)[f.next++];
    switch (piece.kind) {
      case SelContentPiece::Kind::Group:
        stack.push_back({&piece.children, 0});
        break;
      case SelContentPiece::Kind::Item:
        offset += 1;
        break;
      case SelContentPiece::Kind::HiddenItem:
        break;
      case SelContentPiece::Kind::Run: {
        const uint64_t end = offset + piece.text.size();
        // An index on the border of two runs goes to the earlier one. The search ends at this run
        // even when it yields no unit.
        if (end >= index) {
          // When an item precedes the first run, index 0 lies below the run's offset of 1. It then
          // counts as the run's start instead of wrapping.
          const uint64_t rel = index > offset ? index - offset : 0;
          const auto span = select_unit_in_text(piece.text, static_cast<uint32_t>(rel), unit);
          // The sum is made in 64 bits, so a span that does not fit the 32-bit result is noticed
          // rather than wrapped.
          if (!span || offset + span->second > UINT32_MAX) return std::nullopt;
          return std::pair{static_cast<uint32_t>(offset + span->first),
                           static_cast<uint32_t>(offset + span->second)};
        }
        offset = end;
        break;
      }
    }
  }
  return std::nullopt;
}

Rect selectable_caret_rect(float x, float y, float font_size, float half_leading, float scale) {
  // Written as a negation so that NaN is caught along with zero and negative scales.
  if (!(scale > 0) || !std::isfinite(scale)) scale = 1;
  const float w = caret_width_for(font_size, scale);
  // std::round takes halves away from zero.
  const float left = std::round((x - w * 0.5f) * scale) / scale;
  const float top = std::round((y + half_leading) * scale) / scale;
  // Just the left and top edges are snapped; the width and the height keep their exact values.
  return {left, top, left + w, top + font_size};
}

}  // namespace orbgui
