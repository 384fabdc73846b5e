#include "search_common/normalize/str_match.h"

namespace search_common::str_match {

std::optional<Match> Searcher::peek() {
  if (!peeked_) peeked_ = next();
  return peeked_;
}

uint32_t Searcher::end_of(size_t folded_end) const {
  // The bytes one source character folded to share its offset; the next different entry
  // (the last entry is the text's end) is where that character ends.
  const uint32_t last = offsets_[folded_end - 1];
  size_t k = folded_end;
  while (k + 1 < offsets_.size() && offsets_[k] == last) ++k;
  return offsets_[k];
}

std::optional<Match> Searcher::next() {
  if (query_.empty() || pos_ > text_.size() || offsets_.size() != text_.size() + 1) {
    return std::nullopt;
  }
  const size_t at = text_.find(query_, pos_);
  if (at == std::string_view::npos) {
    pos_ = text_.size() + 1;
    return std::nullopt;
  }
  pos_ = at + query_.size();
  return Match{offsets_[at], end_of(pos_)};
}

std::optional<Match> find(Searcher& s) {
  if (s.peeked_) {
    const auto m = s.peeked_;
    s.peeked_.reset();
    return m;
  }
  return s.next();
}

}  // namespace search_common::str_match
