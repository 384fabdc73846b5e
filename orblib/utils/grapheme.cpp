#include "orblib/utils/grapheme.h"

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <limits>

#include "orblib/common/fatal.h"

namespace orblib::grapheme {

// Kept behind a pointer: a UText owns a buffer that points back into the UText itself.
struct GraphemeSplitter::Icu {
  UBreakIterator* iter = nullptr;
  UText text = UTEXT_INITIALIZER;

  ~Icu() {
    utext_close(&text);
    if (iter != nullptr) ubrk_close(iter);
  }
};

Result<GraphemeSplitter> GraphemeSplitter::create() {
  auto icu = std::make_unique<Icu>();
  UErrorCode status = U_ZERO_ERROR;
  icu->iter = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
  if (U_FAILURE(status) || icu->iter == nullptr)
    return make_error("Grapheme segmentation unavailable: {}", u_errorName(status));
  return GraphemeSplitter(std::move(icu));
}

GraphemeSplitter::GraphemeSplitter(std::unique_ptr<Icu> icu) : icu_(std::move(icu)) {}
GraphemeSplitter::GraphemeSplitter(GraphemeSplitter&&) noexcept = default;
GraphemeSplitter& GraphemeSplitter::operator=(GraphemeSplitter&&) noexcept = default;
GraphemeSplitter::~GraphemeSplitter() = default;

void GraphemeSplitter::attach(std::string_view text) {
  ORB_ASSERT(text.size() <= static_cast<size_t>(std::numeric_limits<int64_t>::max()),
             "text too long for segmentation: {}", text.size());
  UErrorCode status = U_ZERO_ERROR;
  utext_openUTF8(&icu_->text, text.data(), static_cast<int64_t>(text.size()), &status);
  ubrk_setUText(icu_->iter, &icu_->text, &status);
  // Both only fail on arguments that are wrong by construction here.
  ORB_ASSERT(U_SUCCESS(status), "grapheme iterator set-up failed: {}", u_errorName(status));
}

size_t GraphemeSplitter::following(size_t pos) {
  // UText positions of a UTF-8 text are byte offsets, which the break iterator addresses
  // with 32 bits; the rest of a longer text (or a failure) becomes one last cluster
  // rather than a loop.
  const int64_t end = utext_nativeLength(&icu_->text);
  if (pos >= static_cast<size_t>(std::numeric_limits<int32_t>::max())) return end;
  const int32_t q = ubrk_following(icu_->iter, static_cast<int32_t>(pos));
  if (q == UBRK_DONE || q <= static_cast<int64_t>(pos) || q > end) return static_cast<size_t>(end);
  return static_cast<size_t>(q);
}

size_t GraphemeSplitter::preceding(size_t pos) {
  if (pos == 0) return 0;
  if (pos > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return 0;
  const int32_t q = ubrk_preceding(icu_->iter, static_cast<int32_t>(pos));
  if (q == UBRK_DONE || q < 0 || static_cast<size_t>(q) >= pos) return 0;
  return static_cast<size_t>(q);
}

namespace {
size_t char_start(std::string_view text, size_t pos) {
  if (pos >= text.size()) return text.size();
  while (pos > 0 && (static_cast<uint8_t>(text[pos]) & 0xC0) == 0x80) --pos;
  return pos;
}
bool is_ascii(std::string_view text, size_t i) {
  return static_cast<uint8_t>(text[i]) < 0x80;
}
}  // namespace

size_t GraphemeSplitter::next_boundary(std::string_view text, size_t pos) {
  pos = char_start(text, pos);
  const size_t n = text.size();
  if (pos >= n) return n;
  // Two ASCII characters always have a boundary between them except CR LF.
  if (is_ascii(text, pos) && (pos + 1 == n || (is_ascii(text, pos + 1) &&
                                               !(text[pos] == '\r' && text[pos + 1] == '\n')))) {
    return pos + 1;
  }
  attach(text);
  return following(pos);
}

size_t GraphemeSplitter::prev_boundary(std::string_view text, size_t pos) {
  pos = char_start(text, pos);
  if (pos == 0) return 0;
  // An ASCII character before an ASCII one (or the end), itself after ASCII or the start,
  // starts a cluster: only a Prepend character or CR joins an ASCII character to its left.
  const size_t p = pos - 1;
  if (is_ascii(text, p) && (pos == text.size() || is_ascii(text, pos)) &&
      (p == 0 || (is_ascii(text, p - 1) && !(text[p - 1] == '\r' && text[p] == '\n')))) {
    return p;
  }
  attach(text);
  return preceding(pos);
}

std::vector<std::string_view> GraphemeSplitter::split(std::string_view text) {
  std::vector<std::string_view> out;
  for_each(text, [&](std::string_view g) { out.push_back(g); });
  return out;
}

size_t GraphemeSplitter::count(std::string_view text) {
  size_t n = 0;
  for_each(text, [&](std::string_view) { ++n; });
  return n;
}

Result<GraphemeSplitter*> thread_splitter() {
  thread_local std::unique_ptr<GraphemeSplitter> splitter;
  if (!splitter) {
    auto s = GraphemeSplitter::create();
    if (!s) return std::unexpected(s.error());
    splitter = std::make_unique<GraphemeSplitter>(std::move(*s));
  }
  return splitter.get();
}

}  // namespace orblib::grapheme
