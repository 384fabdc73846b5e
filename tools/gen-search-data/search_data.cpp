#include "tools/gen-search-data/search_data.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <unordered_map>

#include "search_common/normalize/utf8_chars.h"
#include "search_common/search_and_methods/pinyin_store.h"

namespace gen_search_data {

namespace utf8 = search_common::utf8;

namespace {

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos <= s.size()) {
    size_t end = s.find(sep, pos);
    if (end == std::string_view::npos) end = s.size();
    if (end > pos) out.push_back(s.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

// "U+884C" -> 0x884C, or 0.
char32_t parse_code_point(std::string_view s) {
  if (!s.starts_with("U+") || s.size() < 6 || s.size() > 8) return 0;
  char32_t c = 0;
  for (const char ch : s.substr(2)) {
    c <<= 4;
    if (ch >= '0' && ch <= '9') {
      c |= static_cast<char32_t>(ch - '0');
    } else if (ch >= 'A' && ch <= 'F') {
      c |= static_cast<char32_t>(ch - 'A' + 10);
    } else {
      return 0;
    }
  }
  return c;
}

std::string encode(char32_t c) {
  std::string s;
  utf8::append(s, c);
  return s;
}

}  // namespace

std::string strip_tone(std::string_view reading) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return std::string(reading);
  const icu::UnicodeString decomposed =
      nfd->normalize(icu::UnicodeString::fromUTF8(
                         icu::StringPiece(reading.data(), static_cast<int32_t>(reading.size()))),
                     status);
  icu::UnicodeString kept;
  UChar32 prev = 0;
  for (int32_t i = 0; i < decomposed.length();) {
    const UChar32 c = decomposed.char32At(i);
    i += U16_LENGTH(c);
    const bool mark = u_getCombiningClass(c) != 0 || u_charType(c) == U_NON_SPACING_MARK;
    if (!mark || (c == 0x0308 && (prev == 'u' || prev == 'U'))) kept.append(c);
    if (!mark) prev = c;
  }
  icu::UnicodeString composed = nfc->normalize(kept, status);
  composed.toLower(icu::Locale::getRoot());
  std::string out;
  composed.toUTF8String(out);
  return out;
}

orblib::Result<Readings> parse_readings(std::string_view text) {
  Readings out;
  size_t line_no = 0;
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++line_no;
    if (line.empty() || line.front() == '#') continue;
    const auto fields = split(line, '\t');
    if (fields.size() != 3) continue;
    if (std::find(std::begin(kReadingFields), std::end(kReadingFields), fields[1]) ==
        std::end(kReadingFields)) {
      continue;
    }
    const char32_t c = parse_code_point(fields[0]);
    if (c == 0) {
      return orblib::make_error("Unihan_Readings.txt line {}: bad code point: {}", line_no, line);
    }
    for (const std::string_view entry : split(fields[2], ' ')) {
      // kHanyuPinyin, kXHC1983 and kTGHZ2013 put locations before a colon.
      const size_t colon = entry.rfind(':');
      const std::string_view readings =
          colon == std::string_view::npos ? entry : entry.substr(colon + 1);
      for (const std::string_view r : split(readings, ',')) {
        std::string syllable = strip_tone(r);
        if (!search_common::is_pinyin_syllable(syllable)) {
          return orblib::make_error("Unihan_Readings.txt line {}: {:?} is not a syllable: {}",
                                    line_no, syllable, line);
        }
        out[c].insert(std::move(syllable));
      }
    }
  }
  return out;
}

Groups variant_groups(const std::vector<std::string_view>& dictionaries) {
  std::unordered_map<char32_t, char32_t> parent;
  const auto root = [&](char32_t c) {
    char32_t r = c;
    for (auto it = parent.find(r); it != parent.end() && it->second != r; it = parent.find(r)) {
      r = it->second;
    }
    // Compressing the path keeps later finds short.
    for (char32_t x = c; x != r;) {
      const char32_t next = parent[x];
      parent[x] = r;
      x = next;
    }
    return r;
  };
  const auto join = [&](char32_t a, char32_t b) {
    parent.try_emplace(a, a);
    parent.try_emplace(b, b);
    const char32_t ra = root(a), rb = root(b);
    if (ra != rb) parent[std::max(ra, rb)] = std::min(ra, rb);
  };
  for (const std::string_view dict : dictionaries) {
    for (const std::string_view line : split(dict, '\n')) {
      const auto fields = split(line, '\t');
      if (fields.size() != 2) continue;
      char32_t key = 0;
      if (!utf8::single_char(fields[0], key)) continue;
      for (const std::string_view value : split(fields[1], ' ')) {
        char32_t v = 0;
        if (utf8::single_char(value, v) && v != key) join(key, v);
      }
    }
  }
  std::map<char32_t, std::vector<char32_t>> by_root;
  for (const auto& [c, p] : parent) by_root[root(c)].push_back(c);
  Groups groups;
  for (auto& [r, members] : by_root) {
    if (members.size() < 2) continue;
    std::sort(members.begin(), members.end());
    groups.push_back(std::move(members));
  }
  std::sort(groups.begin(), groups.end());
  return groups;
}

std::string variant_table(const Groups& groups) {
  std::string out;
  for (size_t i = 0; i < groups.size(); ++i) {
    if (i > 0) out += '\n';
    for (const char32_t c : groups[i]) utf8::append(out, c);
  }
  return out;
}

orblib::Result<Items> pinyin_items(const Readings& readings, const Groups& groups) {
  Readings entries = readings;
  std::unordered_map<char32_t, char32_t> rep_of;
  for (const auto& group : groups) {
    std::set<std::string> all;
    for (const char32_t c : group) {
      rep_of[c] = group.front();
      if (const auto it = readings.find(c); it != readings.end()) {
        all.insert(it->second.begin(), it->second.end());
      }
    }
    if (!all.empty()) entries[group.front()] = std::move(all);
  }
  for (const auto& [c, syllables] : readings) {
    const auto rep = rep_of.find(c);
    if (rep == rep_of.end()) continue;
    const auto& held = entries[rep->second];
    for (const auto& s : syllables) {
      if (!held.contains(s)) {
        return orblib::make_error("U+{:04X}: reading {} missing from its representative U+{:04X}",
                                  static_cast<uint32_t>(c), s, static_cast<uint32_t>(rep->second));
      }
    }
  }
  Items items;
  for (const auto& [c, syllables] : entries) {
    for (const auto& s : syllables) items.emplace_back(encode(c), s);
  }
  return items;
}

TableFigures table_figures(const Groups& groups, std::string_view table) {
  TableFigures f;
  f.lines = groups.size();
  f.bytes = table.size();
  f.min_char = groups.empty() ? 0 : groups.front().front();
  for (const auto& g : groups) {
    f.chars += g.size();
    ++f.sizes[g.size()];
    for (const char32_t c : g) {
      if (c <= 0xFFFF) ++f.bmp_chars;
      f.min_char = std::min(f.min_char, c);
      f.max_char = std::max(f.max_char, c);
    }
  }
  return f;
}

}  // namespace gen_search_data
