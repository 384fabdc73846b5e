// Literal matches of a folded query in a folded text, reported as positions in the text
// before it was folded (through the offset table of normalize_target_with_offsets).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace search_common::str_match {

// (start, end) byte offsets in the unfolded text, end exclusive.
using Match = std::pair<uint32_t, uint32_t>;

class Searcher {
 public:
  // `offsets` has folded_text.size() + 1 entries; all three must outlive the searcher.
  Searcher(std::string_view folded_text, std::string_view folded_query,
           std::span<const uint32_t> offsets)
      : text_(folded_text), query_(folded_query), offsets_(offsets) {}

  // The next match without consuming it: find returns it next.
  std::optional<Match> peek();

 private:
  friend std::optional<Match> find(Searcher& s);
  std::optional<Match> next();
  uint32_t end_of(size_t folded_end) const;

  std::string_view text_;
  std::string_view query_;
  std::span<const uint32_t> offsets_;
  size_t pos_ = 0;
  std::optional<Match> peeked_;
};

// The next non-overlapping occurrence, widened to whole source characters: a hit that ends
// inside the folded form of one source character takes that whole character. An empty
// query matches nothing.
std::optional<Match> find(Searcher& s);

}  // namespace search_common::str_match
