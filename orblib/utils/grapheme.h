// Extended grapheme clusters (the Unicode text-segmentation rules), backed by ICU. Every part
// of the system that splits text into user-perceived characters goes through this wrapper.
//
//   auto splitter = ORB_TRY(grapheme::GraphemeSplitter::create());
//   splitter.for_each(text, [](std::string_view cluster) { ... });
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "orblib/common/error.h"

namespace orblib::grapheme {

// A reusable segmenter: it keeps one ICU break iterator, so splitting a text allocates
// nothing once the splitter has seen a text. One thread at a time.
class GraphemeSplitter {
 public:
  // Fails only when ICU cannot build a character break iterator (missing ICU data).
  static Result<GraphemeSplitter> create();

  GraphemeSplitter(GraphemeSplitter&&) noexcept;
  GraphemeSplitter& operator=(GraphemeSplitter&&) noexcept;
  ~GraphemeSplitter();

  // Calls f(std::string_view cluster) for every cluster of `text`, in order; the clusters
  // together are exactly the bytes of `text`. Bytes that are not valid UTF-8 stand for
  // U+FFFD and end up in clusters of their own, never dropped.
  template <class F>
  void for_each(std::string_view text, F&& f);
  // The same, calling f(cluster, scalar) with the cluster's scalar value when it is one
  // valid scalar, otherwise -1.
  template <class F>
  void for_each_scalar(std::string_view text, F&& f);

  // The clusters of `text` as views into it.
  std::vector<std::string_view> split(std::string_view text);
  size_t count(std::string_view text);

  // The cluster boundary after (before) `pos` in `text`: the text's end (0) when there is
  // none. `pos` is first rounded down to a character start; positions past the end count
  // as the end.
  size_t next_boundary(std::string_view text, size_t pos);
  size_t prev_boundary(std::string_view text, size_t pos);

 private:
  struct Icu;
  explicit GraphemeSplitter(std::unique_ptr<Icu> icu);
  void attach(std::string_view text);
  // The first boundary after `pos`, which must itself be a boundary of the attached text.
  size_t following(size_t pos);
  // The last boundary before `pos`, which need not be a boundary itself.
  size_t preceding(size_t pos);

  std::unique_ptr<Icu> icu_;
};

// A splitter of the calling thread, created on first use; for callers without one of their
// own. Fails as `GraphemeSplitter::create` does.
Result<GraphemeSplitter*> thread_splitter();

namespace detail {

// The scalar value of the UTF-8 sequence at s[p..n), or -1 when it is not valid, with its
// length in `len`.
inline int32_t decode_utf8(const uint8_t* s, size_t p, size_t n, size_t& len) {
  const uint8_t b = s[p];
  if (b < 0x80) {
    len = 1;
    return b;
  }
  auto cont = [&](size_t k) { return p + k < n && (s[p + k] & 0xC0) == 0x80; };
  if (b >= 0xC2 && b < 0xE0 && cont(1)) {
    len = 2;
    return ((b & 0x1F) << 6) | (s[p + 1] & 0x3F);
  }
  if (b >= 0xE0 && b < 0xF0 && cont(1) && cont(2)) {
    const int32_t c = ((b & 0x0F) << 12) | ((s[p + 1] & 0x3F) << 6) | (s[p + 2] & 0x3F);
    if (c < 0x800 || (c >= 0xD800 && c < 0xE000)) return -1;
    len = 3;
    return c;
  }
  if (b >= 0xF0 && b < 0xF5 && cont(1) && cont(2) && cont(3)) {
    const int32_t c = ((b & 0x07) << 18) | ((s[p + 1] & 0x3F) << 12) | ((s[p + 2] & 0x3F) << 6) |
                      (s[p + 3] & 0x3F);
    if (c < 0x10000 || c > 0x10FFFF) return -1;
    len = 4;
    return c;
  }
  return -1;
}

// Characters that no segmentation rule joins with a neighbour from their side: they are
// not Extend, ZWJ, SpacingMark, Prepend, Control, regional indicators or conjoining jamo,
// and a precomposed Hangul syllable only joins jamo, which are not in the class. Between
// two of them there is always a boundary.
inline bool is_lone_char(int32_t c) {
  if (c < 0x80) return c >= 0x20 && c < 0x7F;
  return (c >= 0xA0 && c <= 0x24F && c != 0xAD) ||  // Latin-1, Latin Extended-A and -B
         (c >= 0x3041 && c <= 0x3096) ||            // Hiragana, without the sound marks
         (c >= 0x30A1 && c <= 0x30FA) ||            // Katakana
         (c >= 0x3400 && c <= 0x4DBF) ||            // CJK Extension A
         (c >= 0x4E00 && c <= 0x9FFF) ||            // CJK Unified Ideographs
         (c >= 0xAC00 && c <= 0xD7A3) ||            // Hangul syllables
         (c >= 0xFF01 && c <= 0xFF5E);              // fullwidth ASCII
}

// Whether c may be a Prepend character, which joins whatever follows it. They lie in a
// few blocks (Arabic to Arabic Extended-A, one Malayalam sign, the Brahmic scripts of
// plane 1), which are excluded whole.
inline bool may_prepend(int32_t c) {
  return (c >= 0x600 && c <= 0x8FF) || c == 0xD4E || (c >= 0x11000 && c <= 0x11FFF);
}

}  // namespace detail

template <class F>
void GraphemeSplitter::for_each_scalar(std::string_view text, F&& f) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  bool attached = false;
  size_t p = 0;
  while (p < n) {
    const uint8_t b = s[p];
    // Between two ASCII characters there is always a boundary except inside CR LF: every
    // rule that joins characters needs one outside ASCII.
    if (b < 0x80 && (p + 1 == n || (s[p + 1] < 0x80 && !(b == '\r' && s[p + 1] == '\n'))))
        [[likely]] {
      f(text.substr(p, 1), static_cast<int32_t>(b));
      ++p;
      continue;
    }
    // The same for the common scripts without combining rules; the rest goes to ICU.
    size_t len = 0;
    const int32_t c = detail::decode_utf8(s, p, n, len);
    if (c >= 0 && detail::is_lone_char(c)) {
      size_t next_len = 0;
      if (p + len == n || detail::is_lone_char(detail::decode_utf8(s, p + len, n, next_len))) {
        f(text.substr(p, len), c);
        p += len;
        continue;
      }
    }
    // Before an ASCII character (or the end) a cluster always ends unless it began with
    // a Prepend character: no rule joins anything else from ASCII's side. This keeps an
    // emoji followed by a space off the break iterator.
    if (c >= 0x80 && (p + len == n || s[p + len] < 0x80) && !detail::may_prepend(c)) {
      f(text.substr(p, len), c);
      p += len;
      continue;
    }
    if (!attached) {
      attach(text);
      attached = true;
    }
    const size_t q = following(p);
    f(text.substr(p, q - p), c >= 0 && q == p + len ? c : -1);
    p = q;
  }
}

template <class F>
void GraphemeSplitter::for_each(std::string_view text, F&& f) {
  for_each_scalar(text, [&](std::string_view g, int32_t) { f(g); });
}

}  // namespace orblib::grapheme
