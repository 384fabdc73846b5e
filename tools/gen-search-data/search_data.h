// The generator of search_common/data/: the Chinese variant table from OpenCC's character
// dictionaries and the pinyin store from Unihan's readings. Pure functions over the source
// texts, so that the same sources always give the same bytes.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orblib/common/error.h"

namespace gen_search_data {

// OpenCC's single-character dictionaries (its phrase dictionaries are left out), as the
// text dumps `opencc_dict -t text` writes: "key<TAB>value value ...".
inline constexpr std::string_view kDictionaries[] = {
    "STCharacters",  "TSCharacters", "TWVariants",    "TWVariantsRev",        "HKVariants",
    "HKVariantsRev", "JPVariants",   "JPVariantsRev", "JPShinjitaiCharacters"};

// The Unihan fields whose readings are taken together: polyphones need all of them.
inline constexpr std::string_view kReadingFields[] = {"kMandarin", "kHanyuPinyin", "kXHC1983",
                                                      "kTGHZ2013"};

// A reading without its tone: NFD, every combining mark dropped except U+0308 after u,
// recomposed (ǚ becomes ü), lower-cased.
std::string strip_tone(std::string_view reading);

// Toneless syllables per character, from the four fields of Unihan_Readings.txt. A
// syllable that is not [a-z]+ or lü, nü, lüe, nüe fails, naming the line.
using Readings = std::map<char32_t, std::set<std::string>>;
orblib::Result<Readings> parse_readings(std::string_view unihan_readings);

// Groups of two or more characters joined by the single-character pairs of the
// dictionaries (union-find), each ascending, the groups ordered by their first character.
using Groups = std::vector<std::vector<char32_t>>;
Groups variant_groups(const std::vector<std::string_view>& dictionaries);

// One group a line, LF between lines, none after the last.
std::string variant_table(const Groups& groups);

// The store's items: every character with a reading gets its syllables, and a group's
// representative (its first character) the union of its whole group's. Fails when some
// character's readings are not all in its representative's entry.
using Items = std::vector<std::pair<std::string, std::string>>;
orblib::Result<Items> pinyin_items(const Readings& readings, const Groups& groups);

// Figures for the generator's report.
struct TableFigures {
  size_t lines = 0;
  size_t chars = 0;
  size_t bmp_chars = 0;
  size_t bytes = 0;
  char32_t min_char = 0;
  char32_t max_char = 0;
  std::map<size_t, size_t> sizes;  // group size -> lines
};
TableFigures table_figures(const Groups& groups, std::string_view table);

}  // namespace gen_search_data
