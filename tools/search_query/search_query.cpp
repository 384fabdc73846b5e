// search_query: what the launcher's search makes of a query over a list of items.
//
//   search_query [--no-pinyin] [--all] [--store FILE] [--trace] QUERY < items
//
// Each input line is one item, its names separated by tabs: the first is the title, the
// others are alternatives (localized names) that feed the same match record. Prints the
// items that match (every item with --all), best first and ties in input order, one line
// per item:
//
//   score <TAB> title <TAB> text that won <TAB> byte ranges <TAB> title with [matched] parts
//
// followed by a line "  + ..." in the same form for the alternative the search would show
// beside the title. The text that won is the mixed or mapped text the query matched, or the
// folded name; "-" for a name that did not match. --no-pinyin searches without
// pronunciations, --store reads the pinyin store from FILE instead of the embedded one,
// --trace prints every step of the scoring before each name's result (the full algorithm,
// without the shortcuts that give the same results).
// Control characters in names are printed as escapes. Log output is kept to errors.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "orblib/macros/logger.h"
#include "search_common/gui/pron_matcher.h"
#include "search_common/search_and_methods/pronunciation_mapped_search.h"
#include "search_common/search_and_methods/pronunciation_provider.h"

namespace sc = search_common;

namespace {

struct NameMatch {
  std::string name;
  bool matched = false;
  float score = 0;
  std::string won;
  std::vector<sc::ByteRange> ranges;
};

struct Item {
  size_t order = 0;
  float score = 0;
  NameMatch title;
  std::optional<NameMatch> alternative;
};

// Control characters (and bytes that are not UTF-8 stay as they are) as escapes, so every
// item stays on its line.
std::string printable(std::string_view s) {
  std::string out;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += ch;
    }
  }
  return out;
}

std::string bracketed(std::string_view name, const std::vector<sc::ByteRange>& ranges) {
  std::string out;
  size_t pos = 0;
  for (size_t i = 0; i < ranges.size();) {
    // Touching and overlapping ranges make one bracket.
    uint32_t start = ranges[i].start, end = ranges[i].end;
    for (++i; i < ranges.size() && ranges[i].start <= end; ++i) end = std::max(end, ranges[i].end);
    if (start < pos || end > name.size()) break;
    out += printable(name.substr(pos, start - pos));
    out += '[';
    out += printable(name.substr(start, end - start));
    out += ']';
    pos = end;
  }
  out += printable(name.substr(pos));
  return out;
}

NameMatch match_name(sc::PronunciationMappedSearch& search, std::string_view name) {
  NameMatch out;
  out.name = name;
  // The embedded and the empty provider answer at once: nothing is ever pending here.
  auto m = sc::PronMatcher::mark_matched_now(search, name);
  if (!m || !m->matched) return out;
  out.matched = true;
  out.score = m->score;
  out.ranges.assign(m->ranges.begin(), m->ranges.end());
  out.won = sc::PronMatcher::won_text(search);
  return out;
}

void print_name(const NameMatch& n) {
  std::string ranges;
  for (const auto& r : n.ranges)
    ranges += fmt::format("{}{}..{}", ranges.empty() ? "" : " ", r.start, r.end);
  fmt::print("{}\t{}\t{}\t{}", printable(n.name), n.matched ? printable(n.won) : "-",
             ranges.empty() ? "-" : ranges, bracketed(n.name, n.ranges));
}

std::vector<std::string> split_tabs(std::string_view line) {
  std::vector<std::string> out;
  size_t from = 0;
  for (;;) {
    const size_t tab = line.find('\t', from);
    out.emplace_back(line.substr(from, tab - from));
    if (tab == std::string_view::npos) return out;
    from = tab + 1;
  }
}

int usage() {
  fmt::print(stderr,
             "usage: search_query [--no-pinyin] [--all] [--store FILE] [--trace] QUERY < items\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  orblib::logger::set_level(orblib::logger::Level::Error);
  bool pinyin = true, all = false, trace = false;
  std::optional<std::string> store_path;
  std::optional<std::string> query;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--no-pinyin") {
      pinyin = false;
    } else if (a == "--all") {
      all = true;
    } else if (a == "--trace") {
      trace = true;
    } else if (a == "--store" && i + 1 < argc) {
      store_path = argv[++i];
    } else if (a.starts_with("--") && a != "--") {
      return usage();
    } else {
      if (a == "--" && i + 1 < argc) ++i;
      if (query || i >= argc) return usage();
      query = argv[i];
    }
  }
  if (!query) return usage();

  std::vector<std::unique_ptr<sc::PronunciationProvider>> providers;
  if (pinyin) {
    orblib::Result<sc::ColumnProvider> column = std::unexpected(orblib::Error("no store"));
    if (store_path) {
      std::ifstream in(*store_path, std::ios::binary);
      if (!in) {
        column = std::unexpected(orblib::Error(fmt::format("cannot read {}", *store_path)));
      } else {
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
        column = sc::ColumnProvider::open(bytes);
      }
    } else {
      column = sc::ColumnProvider::open_embedded();
    }
    if (column) {
      providers.push_back(std::make_unique<sc::ColumnProvider>(std::move(*column)));
    } else {
      fmt::print(stderr, "pinyin store unavailable: {}\n", column.error().message());
    }
  }
  auto search =
      sc::PronunciationMappedSearch::prepare(*query, sc::choose_provider(std::move(providers)));
  if (!search) {
    fmt::print(stderr, "search_query: {}\n", search.error().message());
    return 1;
  }

  if (trace) {
    search->set_shortcuts(false);
    search->set_trace([](std::string_view line) { fmt::print("# {}\n", printable(line)); });
  }

  std::vector<Item> items;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::vector<std::string> names = split_tabs(line);
    Item item;
    item.order = items.size();
    item.title = match_name(*search, names[0]);
    for (size_t k = 1; k < names.size(); ++k) {
      if (names[k] == names[0]) continue;
      NameMatch alt = match_name(*search, names[k]);
      if (alt.matched && (!item.alternative || alt.score > item.alternative->score))
        item.alternative = std::move(alt);
    }
    item.score = search->record().finish_score();
    if (item.alternative && item.alternative->score < item.title.score) item.alternative.reset();
    if (item.score > 0.0f || all) items.push_back(std::move(item));
  }
  std::stable_sort(items.begin(), items.end(),
                   [](const Item& a, const Item& b) { return a.score > b.score; });
  for (const Item& item : items) {
    fmt::print("{:.4f}\t", item.score);
    print_name(item.title);
    fmt::print("\n");
    if (item.alternative) {
      fmt::print("  + ");
      print_name(*item.alternative);
      fmt::print("\n");
    }
  }
  return 0;
}
