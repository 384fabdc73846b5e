// Folding of queries and targets before they are matched: case, katakana to hiragana, kana
// and ideographic iteration marks, Kangxi radicals and compatibility ideographs, and the
// simplified, traditional and Japanese forms of Chinese characters.
//
// Folding is decided per query: `normalize_query` gives the folded query and a `CharMap`
// that says which foldings targets need (and which variant characters map to which); the
// search merges it into its own and folds every target with the merged map.
//
//   auto q = normalize_query(CharMap::all_options(), "發");   // q.text == "发"
//   std::string buf;
//   normalize_target(q.char_map, "發展", buf);                  // "发展"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace search_common {

// The folding options and custom character map of one query. As options (the first argument
// of `normalize_query`) only the flags count.
struct CharMap {
  // Replacements, consulted before the variant table.
  std::unordered_map<char32_t, char32_t> map;
  // Full Unicode lower-case mapping (root locale), per character.
  bool lowercase = false;
  // Expand ゝゞヽヾ and 々 to the character they repeat.
  bool iteration_marks = false;
  // Every Chinese character to the representative of its variant group.
  bool chinese_variants = false;
  // Katakana to hiragana.
  bool kana_fold = false;
  // Kangxi radicals and CJK compatibility ideographs to their NFKC character.
  bool han_compat = false;

  // Every option on, as the search and the log filter fold their queries.
  static CharMap all_options();

  // ORs the flags and takes every entry of `other`'s map, replacing equal keys.
  void merge(const CharMap& other);
  // Whether folding a target under this map can change it.
  bool folds_anything() const {
    // Bitwise, so everything is tested with one branch.
    return lowercase | iteration_marks | chinese_variants | kana_fold | han_compat |
           (map.size() != 0);
  }

  void debug_fmt(std::string& out) const;
  friend bool operator==(const CharMap&, const CharMap&) = default;
};

// The character the iteration-mark step saw last in the current text.
struct IterationState {
  static constexpr char32_t kNone = 0xFFFFFFFF;
  char32_t prev = kNone;
};

// ゝ repeats a previous hiragana that has a voiced pair, ゞ gives its voiced form; ヽ and ヾ
// the same for katakana; 々 repeats a previous Han character. Anything else, and a mark
// that has nothing to repeat, stays. The state keeps the character given (a mark itself,
// not its expansion).
char32_t expand_kana_iteration_mark(IterationState& state, char32_t c);

// One character under explicit options; variant characters of its group are recorded into
// `map` with the representative as their value.
char32_t normalize_char(const CharMap& options, std::unordered_map<char32_t, char32_t>& map,
                        IterationState& state, char32_t c);
// One character under a merged map.
char32_t normalize_char_with_cfg(const CharMap& cfg, IterationState& state, char32_t c);

// Appends the full lower-case mapping of `c` (one to three characters).
void append_lowercase(std::string& out, char32_t c);

struct NormalizedQuery {
  std::string text;
  CharMap char_map;  // what targets need
};
NormalizedQuery normalize_query(const CharMap& options, std::string_view query);

namespace detail {
std::string_view fold_target(const CharMap& cfg, std::string_view text, std::string& buf);
}  // namespace detail

// The folded target: a view of `text` itself when `cfg` asks for nothing, else of `buf`,
// which is cleared first and reused from target to target. Inline, so that a loop over
// targets under a map that asks for nothing costs no more than reading them.
inline std::string_view normalize_target(const CharMap& cfg, std::string_view text,
                                         std::string& buf) {
  if (!cfg.folds_anything()) return text;
  return detail::fold_target(cfg, text, buf);
}

// Folds `text` into `folded` as normalize_target does (always rebuilt, so bytes that are not
// UTF-8 become U+FFFD), with `offsets` giving for every byte of `folded` the offset in `text`
// of the character that produced it, and one more entry, text.size(), for its end.
void normalize_target_with_offsets(const CharMap& cfg, std::string_view text, std::string& folded,
                                   std::vector<uint32_t>& offsets);

}  // namespace search_common
