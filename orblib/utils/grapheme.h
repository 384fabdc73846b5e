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

  // The clusters of `text` as views into it.
  std::vector<std::string_view> split(std::string_view text);
  size_t count(std::string_view text);

 private:
  struct Icu;
  explicit GraphemeSplitter(std::unique_ptr<Icu> icu);
  void attach(std::string_view text);
  // The first boundary after `pos`, which must itself be a boundary of the attached text.
  size_t following(size_t pos);

  std::unique_ptr<Icu> icu_;
};

// A splitter of the calling thread, created on first use; for callers without one of their
// own. Fails as `GraphemeSplitter::create` does.
Result<GraphemeSplitter*> thread_splitter();

template <class F>
void GraphemeSplitter::for_each(std::string_view text, F&& f) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  bool attached = false;
  size_t p = 0;
  while (p < n) {
    const uint8_t b = s[p];
    // Between two ASCII characters there is always a boundary except inside CR LF: every
    // rule that joins characters needs one outside ASCII. Only the rest goes to ICU.
    if (b < 0x80 && (p + 1 == n || (s[p + 1] < 0x80 && !(b == '\r' && s[p + 1] == '\n'))))
        [[likely]] {
      f(text.substr(p, 1));
      ++p;
      continue;
    }
    if (!attached) {
      attach(text);
      attached = true;
    }
    const size_t q = following(p);
    f(text.substr(p, q - p));
    p = q;
  }
}

}  // namespace orblib::grapheme
