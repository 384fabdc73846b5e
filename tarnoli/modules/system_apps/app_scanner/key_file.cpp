/*
 * Reads key-file text, the format of desktop entries, into groups of entries and answers lookups
 * on them. Parsing goes line by line and stops with a numbered error at the first malformed line,
 * except that a value which is not valid UTF-8 is only noted and left out. Values are stored raw;
 * escapes are resolved when a lookup asks for a string or a list, because a list must be split
 * while its escaped semicolons can still be told apart.
 */
#include "tarnoli/modules/system_apps/app_scanner/key_file.h"

#include <fmt/format.h>

#include "orblib/common/utf8.h"

namespace tarnoli::system_apps::app_scanner {
namespace {

bool kf_is_space(char c) {
  return c == ' ' || c == '\t';
}

// A carriage return goes only from the end, so files with CRLF line ends parse like others.
std::string_view kf_trim(std::string_view s) {
  while (!s.empty() && kf_is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && (kf_is_space(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool kf_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

bool kf_valid_group_name(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    // Where char is signed, bytes above 0x7f would be negative and fail the control-character
    // test. The cast lets UTF-8 group names through.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == '[' || c == ']') return false;
  }
  return true;
}

// Locales are lang_COUNTRY.ENCODING@MODIFIER; anything printable without brackets passes, the
// tag conversion decides what it means.
bool kf_valid_locale(std::string_view s) {
  // An empty locale marks an entry without one, so "Name[]=x" is refused instead of passing for
  // the plain "Name".
  if (s.empty()) return false;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || c == '[' || c == ']' || c == '=') return false;
  }
  return true;
}

}  // namespace

// Searches from the end, so the last of several duplicates wins. The locale must match exactly,
// with no fallback from "de_AT" to "de". The pointer lasts only while entries is unchanged.
const KeyFileEntry* KeyFileGroup::find(std::string_view key, std::string_view locale) const {
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->key == key && it->locale == locale) return &*it;
  }
  return nullptr;
}

std::optional<std::string> KeyFileGroup::string(std::string_view key) const {
  const KeyFileEntry* e = find(key);
  if (e == nullptr) return std::nullopt;
  return key_file_unescape(e->raw);
}

// Only the exact words count. "True" or "1" gives the same empty result as a missing key, so the
// caller's default applies to both.
std::optional<bool> KeyFileGroup::boolean(std::string_view key) const {
  const KeyFileEntry* e = find(key);
  if (e == nullptr) return std::nullopt;
  if (e->raw == "true") return true;
  if (e->raw == "false") return false;
  return std::nullopt;
}

std::vector<std::string> KeyFileGroup::list(std::string_view key) const {
  const KeyFileEntry* e = find(key);
  if (e == nullptr) return {};
  return key_file_list(e->raw);
}

orblib::Result<KeyFile> KeyFile::parse(std::string_view text) {
  KeyFile kf;
  size_t line_no = 0;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The rest becomes empty after a last line without a newline, which ends the loop once that
    // line is handled.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // Counted before blank lines and comments are skipped, so the numbers in messages match the
    // file.
    ++line_no;
    line = kf_trim(line);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // The test for the closing bracket comes first: for a lone "[" it fails, and the length
      // minus two is never computed. "[]" passes it and is refused for its empty name.
      if (line.back() != ']' || !kf_valid_group_name(line.substr(1, line.size() - 2))) {
        return orblib::make_error("line {}: not a group header", line_no);
      }
      kf.groups_.push_back({std::string(line.substr(1, line.size() - 2)), {}});
      continue;
    }
    // Splits at the first equals sign, so a value may contain more of them.
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      return orblib::make_error("line {}: not a group, key or comment", line_no);
    }
    std::string_view name = kf_trim(line.substr(0, eq));
    std::string_view locale;
    if (const size_t open = name.find('['); open != std::string_view::npos) {
      if (name.back() != ']') return orblib::make_error("line {}: not a key", line_no);
      // For "Name[de]" the bracket is at 4 and the length is 8, so the locale is the 2 characters
      // from position 5.
      locale = name.substr(open + 1, name.size() - open - 2);
      name = name.substr(0, open);
      if (!kf_valid_locale(locale)) return orblib::make_error("line {}: bad locale", line_no);
    }
    if (name.empty()) return orblib::make_error("line {}: empty key", line_no);
    for (char c : name) {
      if (!kf_key_char(c)) return orblib::make_error("line {}: not a key", line_no);
    }
    // Without this check, back() below would be called on an empty vector.
    if (kf.groups_.empty())
      return orblib::make_error("line {}: key before the first group", line_no);
    std::string_view value = line.substr(eq + 1);
    while (!value.empty() && kf_is_space(value.front())) value.remove_prefix(1);
    if (!orblib::utf8::is_valid(value)) {
      kf.dropped_.push_back(fmt::format("line {}: {}", line_no, name));
      continue;
    }
    kf.groups_.back().entries.push_back(
        {std::string(name), std::string(locale), std::string(value)});
  }
  return kf;
}

const KeyFileGroup* KeyFile::group(std::string_view name) const {
  for (const auto& g : groups_) {
    if (g.name == name) return &g;
  }
  return nullptr;
}

// An unknown escape keeps its backslash, so "\q" stays as two characters, and so does a lone
// backslash at the end. The result is never longer than the input, which makes the reservation
// enough.
std::string key_file_unescape(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\' || i + 1 == raw.size()) {
      out += raw[i];
      continue;
    }
    const char c = raw[++i];
    switch (c) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      default:
        out += '\\';
        out += c;
    }
  }
  return out;
}

// Semicolons end items, so "a;b" and "a;b;" both give two, ";" gives one empty item and an empty
// value gives none.
std::vector<std::string> key_file_list(std::string_view raw) {
  std::vector<std::string> out;
  std::string cur;
  bool pending = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\' && i + 1 < raw.size() && raw[i + 1] == ';') {
      cur += ';';
      ++i;
      pending = true;
    } else if (raw[i] == '\\' && i + 1 < raw.size()) {
      // Copies the pair whole, so its second character is not looked at again. In "a\\;b" the two
      // backslashes go together and the semicolon still separates, giving "a\" and "b".
      cur += raw[i];
      cur += raw[++i];
      pending = true;
    } else if (raw[i] == ';') {
      out.push_back(key_file_unescape(cur));
      cur.clear();
      pending = false;
    } else {
      cur += raw[i];
      pending = true;
    }
  }
  // Picks up a last item that no semicolon closed; `pending` is false right after a separator, so
  // a final one adds no empty item.
  if (pending) out.push_back(key_file_unescape(cur));
  return out;
}

}  // namespace tarnoli::system_apps::app_scanner
