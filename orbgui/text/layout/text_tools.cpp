/*
 * Answers the layout's questions about text through ICU: bidi levels, the last line break within a
 * limit, break spaces, and borders between letters and digits. Positions in and out are UTF-8 byte
 * offsets; the bidi code converts to UTF-16 and maps its results back. The break iterator and its
 * text handle belong to the thread and are set to a new window on each call, so threads do not
 * share them. When ICU fails, the callers get a plain answer instead of an error: level 0 or no
 * break.
 */
#include "orbgui/text/layout/text_tools.h"

#include <unicode/ubidi.h>
#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <limits>
#include <memory>

#include "orblib/utils/grapheme.h"

namespace orbgui {

namespace {

const uint8_t* bytes(std::string_view s) {
  return reinterpret_cast<const uint8_t*>(s.data());
}

struct BidiDeleter {
  void operator()(UBiDi* b) const { ubidi_close(b); }
};

struct BreakIterDeleter {
  void operator()(UBreakIterator* b) const { ubrk_close(b); }
};

// The line iterator of this thread, reset per window.
UBreakIterator* thread_line_iterator() {
  // Opened once per thread on first use. A failed open leaves null for the life of the thread, and
  // callers must check for it.
  thread_local std::unique_ptr<UBreakIterator, BreakIterDeleter> iter = [] {
    UErrorCode err = U_ZERO_ERROR;
    UBreakIterator* b = ubrk_open(UBRK_LINE, "", nullptr, 0, &err);
    return std::unique_ptr<UBreakIterator, BreakIterDeleter>(U_FAILURE(err) ? nullptr : b);
  }();
  return iter.get();
}

// `pos` must be below the size. Ill-formed bytes give a negative value, which callers have to
// handle.
UChar32 char_at(std::string_view s, size_t pos) {
  auto i = static_cast<int32_t>(pos);
  UChar32 c = 0;
  U8_NEXT(bytes(s), i, static_cast<int32_t>(s.size()), c);
  return c;
}

bool is_break_space(UChar32 c) {
  // Goes by line-break class, not by white space in general: U+200B counts, while a tab and a
  // no-break space do not.
  const auto lb = u_getIntPropertyValue(c, UCHAR_LINE_BREAK);
  return lb == U_LB_SPACE || lb == U_LB_ZWSPACE;
}

}  // namespace

std::vector<Level> bidi_levels(std::string_view text) {
  std::vector<Level> out(text.size(), Level(0));
  // Text without bytes above 0x7F holds no right-to-left character and no bidi control.
  if (std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; })) return out;
  // ICU takes 32-bit lengths, so longer text keeps level 0 throughout.
  if (text.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max() / 2)) return out;

  std::u16string u16;
  std::vector<uint32_t> byte_of;  // UTF-8 start of each UTF-16 unit
  u16.reserve(text.size());
  byte_of.reserve(text.size());
  const auto n = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < n;) {
    const int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes(text), i, n, c);
    // An ill-formed sequence still yields one unit, so its bytes keep a place in the mapping and
    // get a level.
    if (c < 0) c = 0xFFFD;
    if (c <= 0xFFFF) {
      u16.push_back(static_cast<char16_t>(c));
      byte_of.push_back(static_cast<uint32_t>(start));
    } else {
      u16.push_back(static_cast<char16_t>(U16_LEAD(c)));
      u16.push_back(static_cast<char16_t>(U16_TRAIL(c)));
      byte_of.push_back(static_cast<uint32_t>(start));
      byte_of.push_back(static_cast<uint32_t>(start));
    }
  }
  UErrorCode err = U_ZERO_ERROR;
  std::unique_ptr<UBiDi, BidiDeleter> bidi(ubidi_open());
  if (!bidi) return out;
  // The paragraph direction comes from the first strong character, left to right if there is none.
  // ICU reads the buffer without copying it, so `u16` has to outlive `bidi`.
  ubidi_setPara(bidi.get(), reinterpret_cast<const UChar*>(u16.data()),
                static_cast<int32_t>(u16.size()), UBIDI_DEFAULT_LTR, nullptr, &err);
  if (U_FAILURE(err)) return out;
  const UBiDiLevel* lv = ubidi_getLevels(bidi.get(), &err);
  if (U_FAILURE(err) || lv == nullptr) return out;
  for (size_t u = 0; u < u16.size(); ++u) {
    // Both halves of a surrogate pair record the same start. For a four-byte character at byte 3
    // the first half covers 3 to 3, nothing, and the second covers 3 to 7. The last unit runs to
    // the end of the text.
    const size_t from = byte_of[u];
    const size_t to = u + 1 < u16.size() ? byte_of[u + 1] : text.size();
    for (size_t b = from; b < to; ++b) out[b] = Level(lv[u]);
  }
  return out;
}

// Returns 0 when no break lies within the limit, so a caller must treat 0 as "none" and not as a
// place to cut.
size_t last_break_at_most(std::string_view window, size_t limit, WordBreak wb) {
  if (window.empty()) return 0;
  limit = std::min(limit, window.size());
  // Any grapheme cluster border will do here. For "e", a two-byte combining accent and "x", limit
  // 2 gives 0 and limit 3 gives 3, so the accent stays with its letter.
  if (wb == WordBreak::All) {
    size_t best = 0;
    auto splitter = orblib::grapheme::thread_splitter();
    if (!splitter) return limit;
    (*splitter)->for_each(window, [&](std::string_view c) {
      const auto at = static_cast<size_t>(c.data() - window.data());
      if (at <= limit) best = at;
    });
    // The loop sees only cluster starts, so the end of the window is added as a border here.
    if (window.size() <= limit) best = window.size();
    return best;
  }
  UBreakIterator* it = thread_line_iterator();
  if (it == nullptr) return 0;
  UErrorCode err = U_ZERO_ERROR;
  // One UText per thread, reopened over each window without allocating.
  thread_local UText text_of_thread = UTEXT_INITIALIZER;
  UText* ut =
      utext_openUTF8(&text_of_thread, window.data(), static_cast<int64_t>(window.size()), &err);
  if (U_FAILURE(err)) return 0;
  ubrk_setUText(it, ut, &err);
  size_t best = 0;
  if (U_SUCCESS(err)) {
    // `ubrk_preceding` looks strictly before its offset, hence the + 1 to include the limit
    // itself. "ab cd" has breaks at 0, 3 and 5: limit 4 gives 3 and limit 5 gives 5.
    const int32_t b = ubrk_preceding(it, static_cast<int32_t>(limit) + 1);
    if (b != UBRK_DONE && b > 0) best = static_cast<size_t>(b);
  }
  // The iterator keeps a shallow clone of the UText; both are reset before their next use.
  return best;
}

bool is_break_space_at(std::string_view text, size_t pos) {
  if (pos >= text.size()) return false;
  return is_break_space(char_at(text, pos));
}

// Walks back one character at a time and returns the byte after the last break space: 3 for both
// "ab cd" and "ab ". `npos` means there is none, since 0 cannot result from a found space.
size_t past_last_break_space(std::string_view s) {
  auto i = static_cast<int32_t>(s.size());
  while (i > 0) {
    const int32_t end = i;
    UChar32 c = 0;
    U8_PREV(bytes(s), 0, i, c);
    if (c >= 0 && is_break_space(c)) return static_cast<size_t>(end);
  }
  return std::string_view::npos;
}

// True between a digit and a letter in either order, as at 1 in "a1". Both neighbours must exist
// and be well formed, so the two ends of the text give false.
bool char_pair_break_check(std::string_view text, size_t pos) {
  if (pos == 0 || pos >= text.size()) return false;
  auto i = static_cast<int32_t>(pos);
  UChar32 before = 0;
  U8_PREV(bytes(text), 0, i, before);
  const UChar32 after = char_at(text, pos);
  if (before < 0 || after < 0) return false;
  auto numeric = [](UChar32 c) {
    if (c < 0x80) return c >= '0' && c <= '9';
    // This covers more than decimal digits, for example fractions and Roman numeral characters.
    // Some characters are both numeric and alphabetic.
    return u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
  };
  auto alpha = [](UChar32 c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) != 0;
  };
  return (numeric(before) && alpha(after)) || (alpha(before) && numeric(after));
}

// Skips UTF-8 continuation bytes, so position 1 inside a two-byte character at 0 becomes 2. A
// position already on a border stays, and one past the end becomes the size.
size_t next_char_boundary(std::string_view text, size_t pos) {
  while (pos < text.size() && (static_cast<uint8_t>(text[pos]) & 0xC0) == 0x80) ++pos;
  return std::min(pos, text.size());
}

}  // namespace orbgui
