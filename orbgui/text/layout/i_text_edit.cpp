/*
 * The step, boundary and word_at queries first snap the byte position to a character start, then
 * ask the grapheme splitter or ICU for boundaries. The word queries share one ICU iterator per
 * thread, pointed at the caller's text on each call. If the splitter is unavailable, steps go by
 * single code points; without the iterator, the whole text counts as one word segment. word_at
 * uses ICU to tell whether the position lies on a segment's edge, where it grows runs of one
 * character class, or inside, where it trims the segment.
 */
#include "orbgui/text/layout/i_text_edit.h"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <limits>
#include <memory>

#include "orbgui/text/layout/text_tools.h"
#include "orblib/macros/logger.h"
#include "orblib/utils/grapheme.h"

namespace orbgui {

namespace {

constexpr std::string_view kLogTarget = "orbgui::text::i_text_edit";

const uint8_t* bytes(std::string_view s) {
  return reinterpret_cast<const uint8_t*>(s.data());
}

// A position at text.size() has no byte to inspect and is returned as is. Elsewhere continuation
// bytes (10xxxxxx) are walked back over: inside a two-byte letter at 0, position 1 becomes 0.
size_t char_start(std::string_view text, size_t pos) {
  while (pos > 0 && pos < text.size() && (static_cast<uint8_t>(text[pos]) & 0xC0) == 0x80) --pos;
  return pos;
}

size_t clamp_back(std::string_view text, size_t pos) {
  if (pos > text.size()) {
    ORB_WARN("m_prev_pos pos exceed, maybe forget to update pos after set text");
    return text.size();
  }
  return char_start(text, pos);
}

// This also snaps backwards, so next_pos from the middle of a character steps from that
// character's start and cannot skip the one after it.
size_t clamp_forward(std::string_view text, size_t pos) {
  if (pos > text.size()) {
    ORB_WARN("m_next_pos pos exceed, maybe forget to update pos after set text");
    return text.size();
  }
  return char_start(text, pos);
}

struct BreakIterDeleter {
  void operator()(UBreakIterator* b) const { ubrk_close(b); }
};

// The word iterator of this thread over `text`; none when ICU has no word rules or the text
// is too long for its 32-bit offsets.
UBreakIterator* word_iterator(std::string_view text) {
  // Opened once per thread and reused. A failed open is kept as null, so later calls on that
  // thread do not retry.
  thread_local std::unique_ptr<UBreakIterator, BreakIterDeleter> iter = [] {
    UErrorCode err = U_ZERO_ERROR;
    UBreakIterator* b = ubrk_open(UBRK_WORD, "", nullptr, 0, &err);
    return std::unique_ptr<UBreakIterator, BreakIterDeleter>(U_FAILURE(err) ? nullptr : b);
  }();
  thread_local UText ut = UTEXT_INITIALIZER;
  if (!iter || text.size() >= static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    return nullptr;
  }
  UErrorCode err = U_ZERO_ERROR;
  // The UText refers to the caller's bytes without copying them, so the returned iterator is
  // usable only while that text lives and until the next call on this thread.
  utext_openUTF8(&ut, text.data(), static_cast<int64_t>(text.size()), &err);
  ubrk_setUText(iter.get(), &ut, &err);
  return U_SUCCESS(err) ? iter.get() : nullptr;
}

// For a position before the end the result is greater than `pos`, which is what lets the loop in
// next_word finish.
size_t following(UBreakIterator* it, std::string_view text, size_t pos) {
  if (it == nullptr) return text.size();
  const int32_t q = ubrk_following(it, static_cast<int32_t>(pos));
  if (q == UBRK_DONE || static_cast<size_t>(q) <= pos) return text.size();
  return static_cast<size_t>(q);
}

// The result is less than `pos` unless `pos` is 0, so the loop in prev_word shrinks its position
// on each pass.
size_t preceding(UBreakIterator* it, size_t pos) {
  if (it == nullptr || pos == 0) return 0;
  const int32_t q = ubrk_preceding(it, static_cast<int32_t>(pos));
  if (q == UBRK_DONE || q < 0 || static_cast<size_t>(q) >= pos) return 0;
  return static_cast<size_t>(q);
}

bool has_alnum(std::string_view seg) {
  int32_t i = 0;
  const auto n = static_cast<int32_t>(seg.size());
  while (i < n) {
    UChar32 c = 0;
    U8_NEXT(bytes(seg), i, n, c);
    // Malformed bytes decode to a negative value and count as no letter; U8_NEXT has already moved
    // `i` past them.
    if (c < 0) continue;
    if (c < 0x80) {
      if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
      continue;
    }
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) ||
        u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE) {
      return true;
    }
  }
  return false;
}

// `pos` must be below text.size(), since U8_NEXT reads the first byte unchecked. Malformed input
// gives U+FFFD with a length of at least 1, so scans that advance by `len` still progress.
char32_t decode_at(std::string_view text, size_t pos, size_t& len) {
  auto i = static_cast<int32_t>(pos);
  UChar32 c = 0;
  U8_NEXT(bytes(text), i, static_cast<int32_t>(text.size()), c);
  len = static_cast<size_t>(i) - pos;
  return c < 0 ? 0xFFFD : static_cast<char32_t>(c);
}

char32_t decode_before(std::string_view text, size_t pos, size_t& len) {
  auto i = static_cast<int32_t>(pos);
  UChar32 c = 0;
  U8_PREV(bytes(text), 0, i, c);
  len = pos - static_cast<size_t>(i);
  return c < 0 ? 0xFFFD : static_cast<char32_t>(c);
}

// Fine classes are compared for Common characters only: class_of gives other scripts 2 as well, so
// a Latin letter would otherwise match a control character.
bool same_class(ITextEdit::CharClass c, int32_t cls, bool by_script) {
  if (by_script) return c.script == cls;
  return c.script == USCRIPT_COMMON && c.fine == cls;
}

}  // namespace

size_t ITextEdit::prev_pos(std::string_view text, size_t pos) {
  pos = clamp_back(text, pos);
  auto splitter = orblib::grapheme::thread_splitter();
  if (!splitter) {
    size_t len = 0;
    // The comma operator runs decode_before first, so `len` is set before it is subtracted. In
    // this fallback "e" plus a combining accent takes two steps.
    return pos == 0 ? 0 : pos - (decode_before(text, pos, len), len);
  }
  return (*splitter)->prev_boundary(text, pos);
}

size_t ITextEdit::next_pos(std::string_view text, size_t pos) {
  pos = clamp_forward(text, pos);
  auto splitter = orblib::grapheme::thread_splitter();
  if (!splitter) {
    size_t len = 0;
    return pos >= text.size() ? text.size() : pos + (decode_at(text, pos, len), len);
  }
  return (*splitter)->next_boundary(text, pos);
}

size_t ITextEdit::prev_word(std::string_view text, size_t pos) {
  pos = clamp_back(text, pos);
  UBreakIterator* it = word_iterator(text);
  size_t e = pos;
  while (e > 0) {
    const size_t b = preceding(it, e);
    // `e` may lie inside a segment, so its end is looked up again and the whole segment is tested.
    // In "foo, bar", 7 answers 5, while 5 passes the space and the comma and answers 0.
    const size_t seg_end = following(it, text, b);
    if (has_alnum(text.substr(b, seg_end - b))) return b;
    if (b == 0) break;
    e = b;
  }
  return 0;
}

size_t ITextEdit::next_word(std::string_view text, size_t pos) {
  pos = clamp_forward(text, pos);
  UBreakIterator* it = word_iterator(text);
  size_t b = pos;
  while (b < text.size()) {
    const size_t e = following(it, text, b);
    // In "foo, bar" from 3, the comma and the space are passed over and the answer is 8, the end
    // of "bar".
    if (has_alnum(text.substr(b, e - b))) return e;
    b = e;
  }
  return text.size();
}

size_t ITextEdit::word_boundary_at_or_before(std::string_view text, size_t pos) {
  pos = clamp_back(text, pos);
  UBreakIterator* it = word_iterator(text);
  if (it == nullptr) return 0;
  // preceding answers strictly before `pos`, so a position that is itself a boundary has to be
  // caught first.
  if (ubrk_isBoundary(it, static_cast<int32_t>(pos))) return pos;
  return preceding(it, pos);
}

size_t ITextEdit::word_boundary_after(std::string_view text, size_t pos) {
  pos = clamp_forward(text, pos);
  return following(word_iterator(text), text, pos);
}

ITextEdit::CharClass ITextEdit::class_of(char32_t c) {
  UErrorCode err = U_ZERO_ERROR;
  const UScriptCode s = uscript_getScript(static_cast<UChar32>(c), &err);
  CharClass out;
  out.script = U_FAILURE(err) ? USCRIPT_COMMON : s;
  if (out.script != USCRIPT_COMMON) {
    out.fine = 2;
  } else if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE)) {
    // White space is tested before the control range, so tab and newline get 1 although they lie
    // below 0x20.
    out.fine = 1;
  } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
    out.fine = 2;
  } else {
    out.fine = 0;
  }
  return out;
}

ITextEdit::CharClass ITextEdit::class_at(std::string_view text, size_t pos) {
  // The outside of the text is classed like a control character, so word_at needs no separate case
  // for the text's end.
  if (pos >= text.size()) return CharClass{USCRIPT_COMMON, 2};
  size_t len = 0;
  return class_of(decode_at(text, pos, len));
}

ITextEdit::CharClass ITextEdit::class_before(std::string_view text, size_t pos) {
  if (pos == 0 || pos > text.size()) return CharClass{USCRIPT_COMMON, 2};
  size_t len = 0;
  return class_of(decode_before(text, pos, len));
}

size_t ITextEdit::scan_word_back(std::string_view text, size_t pos, int32_t cls, bool by_script) {
  while (pos > 0) {
    size_t len = 0;
    const char32_t c = decode_before(text, pos, len);
    if (!same_class(class_of(c), cls, by_script)) break;
    pos -= len;
  }
  return pos;
}

size_t ITextEdit::scan_word_forward(std::string_view text, size_t pos, int32_t cls,
                                    bool by_script) {
  while (pos < text.size()) {
    size_t len = 0;
    const char32_t c = decode_at(text, pos, len);
    if (!same_class(class_of(c), cls, by_script)) break;
    pos += len;
  }
  return pos;
}

std::optional<std::pair<size_t, size_t>> ITextEdit::word_at(std::string_view text, size_t i,
                                                            bool start) {
  if (text.empty()) return std::nullopt;
  i = clamp_back(text, i);
  UBreakIterator* it = word_iterator(text);
  // preceding is strict, so when `i` is on a boundary, `s` starts the segment to its left and `e`
  // equals `i`. At 0 there is no left segment, and the first one is handled as if `i` were inside
  // it.
  const size_t s = i == 0 ? 0 : preceding(it, i);
  const size_t e = following(it, text, s);
  auto some = [](size_t a, size_t b) -> std::optional<std::pair<size_t, size_t>> {
    if (a >= b) return std::nullopt;
    return std::pair{a, b};
  };
  if (e < i) return std::nullopt;
  if (e == i || i == text.size()) {
    const CharClass l = class_before(text, i);
    const CharClass r = class_at(text, i);
    if (l.script == USCRIPT_COMMON && r.script == USCRIPT_COMMON) {
      // With a control character on the left only the right run can be chosen, and there is none
      // when the right side is a control character or the text's end.
      if (l.fine == 2) {
        if (r.fine == 2) return std::nullopt;
        return some(i, scan_word_forward(text, i, r.fine, false));
      }
      if (l.fine != r.fine) {
        // In "a, b" at 2, between comma and space, `start` selects the space [2, 3); otherwise the
        // comma [1, 2) is selected.
        if (r.fine != 2 && start) return some(i, scan_word_forward(text, i, r.fine, false));
        return some(scan_word_back(text, i, l.fine, false), i);
      }
      return some(scan_word_back(text, i, l.fine, false),
                  scan_word_forward(text, i, r.fine, false));
    }
    if (l.script == USCRIPT_COMMON) return some(i, scan_word_forward(text, i, r.script, true));
    // One script on both sides joins across the ICU boundary, so a position between two Han words
    // selects the whole Han run.
    if (l.script == r.script) {
      return some(scan_word_back(text, i, l.script, true),
                  scan_word_forward(text, i, r.script, true));
    }
    if (r.script != USCRIPT_COMMON && start) {
      return some(i, scan_word_forward(text, i, r.script, true));
    }
    // Also taken when a Common character or the text's end follows, whatever `start` says. In
    // "foo1bar" at 7 the scan stops at the digit, giving [4, 7).
    return some(scan_word_back(text, i, l.script, true), i);
  }
  // Inside a segment: a digit meeting a letter splits it.
  size_t a = s;
  // `a` ends as the last split before `i`, and the loop below stops at the first one after it. A
  // split exactly at `i` is left to the final check.
  for (size_t p = next_char_boundary(text, s + 1); p < i; p = next_char_boundary(text, p + 1)) {
    if (char_pair_break_check(text, p)) a = p;
  }
  size_t b = e;
  for (size_t p = next_char_boundary(text, i + 1); p < e; p = next_char_boundary(text, p + 1)) {
    if (char_pair_break_check(text, p)) {
      b = p;
      break;
    }
  }
  // In "abc123" at 3 the split falls on `i`: `start` gives [3, 6), otherwise [0, 3).
  if (i > s && char_pair_break_check(text, i)) return start ? some(i, b) : some(a, i);
  return some(a, b);
}

}  // namespace orbgui
