// search_fold: how the search folds a query and texts, for trying out the folding.
//
//   search_fold QUERY [TEXT...]
//
// Prints the folded query and its character map (every folding option on, as the search
// and the log filter fold), then for each text its folded form under that map and the byte
// ranges where the folded query occurs, each with the text it covers.
#include <fmt/format.h>

#include <string>
#include <string_view>

#include "orblib/common/debug_text.h"
#include "search_common/normalize/char_map.h"
#include "search_common/utils/range_tools.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    fmt::print(stderr, "usage: search_fold QUERY [TEXT...]\n");
    return 2;
  }
  using search_common::CharMap;
  const auto query = search_common::normalize_query(CharMap::all_options(), argv[1]);
  fmt::print("query: \"{}\"\n", query.text);
  fmt::print("char map: {}\n", orblib::to_debug(query.char_map));
  const auto marker = search_common::highlight_ranges(query.text, query.char_map);
  std::string buf;
  for (int i = 2; i < argc; ++i) {
    const std::string_view text = argv[i];
    fmt::print("text: \"{}\"\n", text);
    fmt::print("  folded: \"{}\"\n", search_common::normalize_target(query.char_map, text, buf));
    std::string ranges;
    for (const auto& r : marker(text)) {
      ranges +=
          fmt::format(" {}..{} \"{}\"", r.start, r.end, text.substr(r.start, r.end - r.start));
    }
    fmt::print("  ranges:{}\n", ranges.empty() ? " none" : ranges);
  }
  return 0;
}
