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
