/*
 * Turns the bytes of a strings file into a small table of bundle names. The bytes first become
 * UTF-8 text, block comments are cut out of that whole text, and what remains is read one line at
 * a time. The tokenizer finds closing quotes without decoding anything; escapes are resolved just
 * for a value that is kept. A line that does not fit is skipped, so one bad entry does not lose
 * the others.
 */
#include "tarnoli/modules/system_apps/app_scanner/strings_file.h"

#include <vector>

#include "orblib/common/utf8.h"

namespace tarnoli::system_apps::app_scanner {
namespace {

// The length follows from the code point: 0xE9 is below 0x800 and becomes C3 A9. Surrogate values
// are not rejected here and would come out as invalid UTF-8, so the caller has to replace them
// first.
void sf_append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Units of an even-sized buffer; unpaired surrogates become U+FFFD.
std::string sf_utf16_to_utf8(std::span<const uint8_t> b, bool little) {
  std::string out;
  out.reserve(b.size());
  const size_t n = b.size() / 2;
  auto unit = [&](size_t i) -> uint32_t {
    return little ? (b[2 * i] | (b[2 * i + 1] << 8)) : ((b[2 * i] << 8) | b[2 * i + 1]);
  };
  for (size_t i = 0; i < n; ++i) {
    const uint32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n) {
      const uint32_t lo = unit(i + 1);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra ++i keeps the low
        // half from being read again as an unpaired one.
        sf_append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        ++i;
        continue;
      }
    }
    sf_append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? 0xFFFD : u);
  }
  return out;
}

bool sf_is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}
std::string_view sf_trim_start(std::string_view s) {
  while (!s.empty() && sf_is_space(s.front())) s.remove_prefix(1);
  return s;
}
std::string_view sf_trim(std::string_view s) {
  s = sf_trim_start(s);
  while (!s.empty() && sf_is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string sf_strip_block_comments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const size_t open = text.find("/*");
    if (open == std::string_view::npos) {
      out += text;
      break;
    }
    out += text.substr(0, open);
    const size_t close = text.find("*/", open + 2);
    if (close == std::string_view::npos) break;
    text = text.substr(close + 2);
  }
  return out;
}

// Unknown escapes keep their backslash, so \q stays two characters, and a lone backslash at the
// end stays too. An unescaped line break becomes a space.
std::string sf_unescape(std::string_view raw) {
  if (raw.find_first_of("\\\n\r") == std::string_view::npos) return std::string(raw);
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '\n' || c == '\r') {
      out += ' ';
    } else if (c != '\\') {
      out += c;
    } else if (i + 1 == raw.size()) {
      out += '\\';
    } else {
      const char n = raw[++i];
      switch (n) {
        case '\n':
          break;
        case '"':
        case '/':
        case '\\':
          out += n;
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        default:
          out += '\\';
          out += n;
      }
    }
  }
  return out;
}

}  // namespace

// Only the parity of the backslash run before a quote matters: in "a\"b" one backslash keeps the
// quote inside, in "a\\" two let it close. The result is a view into `text` with its escapes still
// in place.
std::optional<std::string_view> strings_quoted_token(std::string_view text) {
  if (text.empty() || text.front() != '"') return std::nullopt;
  size_t backslashes = 0;
  for (size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      ++backslashes;
    } else if (c == '"') {
      if (backslashes % 2 == 0) return text.substr(1, i - 1);
      backslashes = 0;
    } else {
      backslashes = 0;
    }
  }
  return std::nullopt;
}

orblib::Result<NameTable> parse_strings_text(std::span<const uint8_t> bytes,
                                             std::string_view path) {
  std::string text;
  if (bytes.size() >= 2 &&
      ((bytes[0] == 0xFF && bytes[1] == 0xFE) || (bytes[0] == 0xFE && bytes[1] == 0xFF))) {
    const bool little = bytes[0] == 0xFF;
    const auto body = bytes.subspan(2);
    if (body.size() % 2 != 0) return orblib::make_error("Invalid UTF-16 content in {}", path);
    text = sf_utf16_to_utf8(body, little);
  } else {
    text = orblib::utf8::to_valid_lossy(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  const std::string stripped = sf_strip_block_comments(text);

  NameTable table;
  // Keys and values below are views into `stripped`, which must stay unchanged until the loop
  // ends.
  std::string_view rest_all = stripped;
  while (!rest_all.empty()) {
    const size_t nl = rest_all.find('\n');
    std::string_view line = rest_all.substr(0, nl);
    rest_all = nl == std::string_view::npos ? std::string_view() : rest_all.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = sf_trim(line);
    if (line.empty() || line.starts_with("//")) continue;

    std::string_view key;
    std::string_view rest;
    if (line.front() == '"') {
      auto tok = strings_quoted_token(line);
      if (!tok) continue;
      key = *tok;
      // The 2 covers the quotes the token leaves out: after "CFBundleName", 12 characters long,
      // `rest` starts at offset 14.
      rest = line.substr(tok->size() + 2);
    } else {
      const size_t eq = line.find('=');
      if (eq == std::string_view::npos) continue;
      key = sf_trim(line.substr(0, eq));
      if (key.empty()) continue;
      rest = line.substr(eq + 1);
    }
    rest = sf_trim_start(rest);
    if (rest.starts_with('=')) rest = sf_trim_start(rest.substr(1));
    if (!rest.starts_with('"')) continue;
    auto value = strings_quoted_token(rest);
    if (!value) continue;
    if (key != kCFBundleName && key != kCFBundleDisplayName) continue;
    // A repeated key overwrites, so the last line wins. Text after the value's closing quote, such
    // as a semicolon, is not looked at.
    table.insert_or_assign(std::string(key), sf_unescape(*value));
  }
  return table;
}

}  // namespace tarnoli::system_apps::app_scanner
