/*
 * Reads the text form of property lists, including braceless .strings files and GNUstep's typed
 * values. The bytes are first brought to UTF-8, then a recursive-descent parser runs over them:
 * value looks at the first character and hands over to the dictionary, array, data or string
 * reader, and the two container readers call value again. All of them share one cursor, a line
 * counter and an error text. A reader that fails sets the error and returns false; skipping space
 * returns nothing, so its callers must look at the error text afterwards.
 */
#include "native/plist_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>

#include "native/host_text.h"

namespace orbhost {
namespace {

// UTF-8 text of the input: a UTF-16 byte-order mark selects UTF-16, a UTF-8 one is dropped, and
// anything else must be well-formed UTF-8.
std::expected<std::string, std::string> decode_text(std::span<const uint8_t> b) {
  if (b.size() >= 2 && ((b[0] == 0xFF && b[1] == 0xFE) || (b[0] == 0xFE && b[1] == 0xFF))) {
    const bool little = b[0] == 0xFF;
    // An even length is what lets unit read two bytes at each index the loop below reaches.
    if (b.size() % 2 != 0) return std::unexpected("UTF-16 text of odd length");
    std::string out;
    out.reserve(b.size());
    auto unit = [&](size_t i) -> uint32_t {
      return little ? uint32_t(b[i]) | uint32_t(b[i + 1]) << 8
                    : uint32_t(b[i]) << 8 | uint32_t(b[i + 1]);
    };
    // Starts behind the byte-order mark.
    for (size_t i = 2; i < b.size(); i += 2) {
      uint32_t cp = unit(i);
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        // Must come before the read of the second unit, which would otherwise run past the end
        // after a high surrogate in last place.
        if (i + 4 > b.size()) return std::unexpected("invalid UTF-16: unpaired surrogate");
        const uint32_t lo = unit(i + 2);
        if (lo < 0xDC00 || lo > 0xDFFF)
          return std::unexpected("invalid UTF-16: unpaired surrogate");
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        // Skips the low half; the loop's own step accounts for the high one.
        i += 2;
      } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
        return std::unexpected("invalid UTF-16: unpaired surrogate");
      }
      append_utf8(out, cp);
    }
    return out;
  }
  std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
  if (s.size() >= 3 && s.substr(0, 3) == "\xEF\xBB\xBF") s.remove_prefix(3);
  if (!utf8_valid(s)) return std::unexpected("invalid UTF-8");
  return std::string(s);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The characters a word may contain without quotes. The slash is among them, so a//b is a single
// word; a comment is recognised only where skip_space runs.
bool unquoted_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$' || c == '+' || c == '/' || c == ':' || c == '.' || c == '-';
}

// Days from 1970-01-01 to a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the previous year, which puts the leap day last.
  // 2001-01-01 gives year 2000, era 5, yoe 0 and doy 306, so the result is 730485 + 306 - 719468 =
  // 11323.
  y -= m <= 2;
  // The adjustment by 399 makes the division round down for negative years, which keeps yoe within
  // 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + int64_t(doe) - 719468;
}

// Parses a single text, once. It keeps a view, so the text must outlive the parser.
class TextParser {
 public:
  explicit TextParser(std::string_view s) : s_(s) {}

  std::expected<PlistValue, std::string> parse() {
    skip_space();
    if (!err_.empty()) return std::unexpected(err_);
    // Input with nothing but space and comments is an empty dictionary, as an empty .strings file
    // would be.
    if (at_end()) return PlistValue{PlistDict{}};
    const size_t start = i_;
    const int start_line = line_;
    PlistValue v;
    // The input is first tried as one complete value. For "a" = "b"; this reads just "a", and the
    // sign after it reveals the braceless form.
    if (value(v, 0)) {
      skip_space();
      if (err_.empty() && at_end()) return v;
      // "key" = value; at the top: the braceless dictionary of a .strings file.
      if (err_.empty() && std::holds_alternative<std::string>(v.v) &&
          (peek() == '=' || peek() == ';')) {
        // Goes back to the first key so that dict_body reads it again as part of an entry. The
        // line counter has to go back with the cursor, or errors would name the wrong line.
        i_ = start;
        line_ = start_line;
        PlistDict dict;
        if (dict_body(dict, 0, '\0')) return PlistValue{std::move(dict)};
      } else if (err_.empty()) {
        unexpected();
      }
    }
    return std::unexpected(err_);
  }

 private:
  bool at_end() const { return i_ >= s_.size(); }
  // Returns NUL at the end of input, but a NUL byte in the text looks the same; at_end tells them
  // apart.
  char peek() const { return at_end() ? '\0' : s_[i_]; }
  // The end of a dictionary: its '}', or the end of input for the braceless top level.
  bool closes(char close) const { return close == '\0' ? at_end() : peek() == close; }

  // Keeps the first error, since later ones are mere consequences. It returns false so that
  // callers can return its result directly.
  bool fail(std::string_view what) {
    if (err_.empty()) err_ = std::string(what) + " at line " + std::to_string(line_);
    return false;
  }

  bool unexpected() {
    if (at_end()) return fail("unexpected end of input");
    const auto c = static_cast<unsigned char>(s_[i_]);
    // Printable ASCII is shown as it is and anything else as hex, so the message does not carry a
    // fragment of a multi-byte character.
    if (c >= 0x20 && c < 0x7F) return fail(std::string("unexpected '") + char(c) + "'");
    char buf[32];
    std::snprintf(buf, sizeof buf, "unexpected byte 0x%02X", c);
    return fail(buf);
  }

  // Whitespace and both kinds of comments; an unterminated block comment is an error.
  void skip_space() {
    while (!at_end()) {
      const char c = s_[i_];
      if (c == '\n') {
        ++line_;
        ++i_;
      } else if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
        ++i_;
      } else if (c == '/' && i_ + 1 < s_.size() && s_[i_ + 1] == '/') {
        while (!at_end() && s_[i_] != '\n') ++i_;
      } else if (c == '/' && i_ + 1 < s_.size() && s_[i_ + 1] == '*') {
        const int start_line = line_;
        i_ += 2;
        while (!at_end() && !(s_[i_] == '*' && i_ + 1 < s_.size() && s_[i_ + 1] == '/')) {
          if (s_[i_] == '\n') ++line_;
          ++i_;
        }
        if (at_end()) {
          // Goes back to the line where the comment opened, which is more use in the message than
          // the last line of the input.
          line_ = start_line;
          fail("unterminated comment");
          return;
        }
        i_ += 2;
      } else {
        return;
      }
    }
  }

  // Reads one value at the cursor. out is assigned only on success.
  bool value(PlistValue& out, int depth) {
    skip_space();
    if (!err_.empty()) return false;
    if (++nodes_ > kPlistMaxNodes) return fail("too many values");
    const char c = peek();
    if (c == '{' || c == '(') {
      // Checked before descending, so hostile nesting cannot exhaust the stack.
      if (depth >= kPlistMaxDepth) return fail("nesting deeper than 256");
      ++i_;
      if (c == '{') {
        PlistDict dict;
        if (!dict_body(dict, depth + 1, '}')) return false;
        out.v = std::move(dict);
        return true;
      }
      PlistArray arr;
      if (!array_body(arr, depth + 1)) return false;
      out.v = std::move(arr);
      return true;
    }
    if (c == '<') return data(out);
    std::string str;
    // The text form has no bare numbers: 42 becomes the string "42". Numbers come from the typed
    // form.
    if (!string(str)) return false;
    out.v = std::move(str);
    return true;
  }

  // Entries up to `close` ('}', or the end of input at the top).
  bool dict_body(PlistDict& dict, int depth, char close) {
    for (;;) {
      skip_space();
      if (!err_.empty()) return false;
      if (closes(close)) {
        if (close != '\0') ++i_;
        dict_finish(dict);
        return true;
      }
      std::string key;
      if (!string(key)) return false;
      skip_space();
      if (!err_.empty()) return false;
      if (peek() == ';') {
        // "key"; in a strings file stands for "key" = "key";
        ++i_;
        // The copy has to be made before key is moved from on the next line.
        PlistValue same{key};
        dict.emplace_back(std::move(key), std::move(same));
        continue;
      }
      if (peek() != '=') return unexpected();
      ++i_;
      PlistValue v;
      if (!value(v, depth)) return false;
      dict.emplace_back(std::move(key), std::move(v));
      skip_space();
      if (!err_.empty()) return false;
      // The semicolon may be missing after the last entry: {a = 1} is accepted, {a = 1 b = 2} is
      // not.
      if (peek() == ';') {
        ++i_;
      } else if (!closes(close)) {
        return unexpected();
      }
    }
  }

  bool array_body(PlistArray& arr, int depth) {
    for (;;) {
      skip_space();
      if (!err_.empty()) return false;
      if (peek() == ')') {
        ++i_;
        return true;
      }
      PlistValue v;
      if (!value(v, depth)) return false;
      arr.push_back(std::move(v));
      skip_space();
      if (!err_.empty()) return false;
      // After a comma the loop looks for ')' again, so (a, b,) is accepted with two elements. (,)
      // fails, because value finds no string at the comma.
      if (peek() == ',') {
        ++i_;
      } else if (peek() != ')') {
        return unexpected();
      }
    }
  }

  bool string(std::string& out) {
    const char c = peek();
    if (c == '"' || c == '\'') return quoted(out, c);
    // The first character is tested here, so an unquoted string has at least one; an empty one
    // needs quotes.
    if (at_end() || !unquoted_char(c)) return unexpected();
    const size_t start = i_;
    while (!at_end() && unquoted_char(s_[i_])) ++i_;
    out.assign(s_.substr(start, i_ - start));
    return true;
  }

  bool quoted(std::string& out, char quote) {
    const int start_line = line_;
    ++i_;
    uint32_t pending_high = 0;  // a \U high surrogate waiting for its low half
    // Called wherever something other than a matching low half follows, so an unpaired high
    // surrogate becomes U+FFFD in its proper place.
    auto flush_high = [&] {
      if (pending_high != 0) append_utf8(out, 0xFFFD);
      pending_high = 0;
    };
    for (;;) {
      if (at_end()) {
        line_ = start_line;
        return fail("unterminated string");
      }
      const char c = s_[i_++];
      if (c == quote) {
        flush_high();
        return true;
      }
      if (c != '\\') {
        flush_high();
        if (c == '\n') ++line_;
        out += c;
        continue;
      }
      if (at_end()) continue;  // reported as unterminated above
      const char e = s_[i_++];
      if (e == 'U') {
        uint32_t cp = 0;
        int digits = 0;
        // Takes up to four digits and stops early at another character: \U41 followed by z gives A
        // and leaves the z in the text.
        while (digits < 4 && !at_end() && hex_digit(s_[i_]) >= 0) {
          cp = cp << 4 | uint32_t(hex_digit(s_[i_++]));
          ++digits;
        }
        if (digits == 0) return fail("\\U without hex digits");
        // \UD83D alone writes nothing; the \UDE00 right after it completes the pair, and the two
        // are appended as the one character U+1F600.
        if (cp >= 0xDC00 && cp <= 0xDFFF && pending_high != 0) {
          append_utf8(out, 0x10000 + ((pending_high - 0xD800) << 10) + (cp - 0xDC00));
          pending_high = 0;
        } else {
          flush_high();
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            pending_high = cp;
          } else {
            append_utf8(out, cp);  // a lone low surrogate becomes U+FFFD
          }
        }
        continue;
      }
      flush_high();
      if (e >= '0' && e <= '7') {
        // Octal: up to three digits, the value taken as a Latin-1 character.
        uint32_t v = uint32_t(e - '0');
        // \101 gives 8 * 8 + 1 = 65, the letter A. Three digits can reach 511, so the mask below
        // cuts \777 to 255.
        for (int k = 0; k < 2 && !at_end() && s_[i_] >= '0' && s_[i_] <= '7'; ++k) {
          v = v * 8 + uint32_t(s_[i_++] - '0');
        }
        append_utf8(out, v & 0xFF);
        continue;
      }
      switch (e) {
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case 'a':
          out += '\a';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'v':
          out += '\v';
          break;
        // A backslash before a line break keeps the break in the string, and the line still has to
        // be counted.
        case '\n':
          ++line_;
          out += '\n';
          break;
        default:
          out += e;
          break;  // \" \\ \' and any other character stand for themselves
      }
    }
  }

  bool data(PlistValue& out) {
    ++i_;  // '<'
    if (peek() == '*') return typed(out);
    std::vector<uint8_t> bytes;
    // The first digit of a byte still waiting for its second, or -1. It survives white space, so
    // <0fb d> gives the bytes 0F BD.
    int high = -1;
    for (;;) {
      if (at_end()) return fail("unterminated data");
      const char c = s_[i_];
      if (c == '>') {
        ++i_;
        break;
      }
      if (c == '\n') {
        ++line_;
      } else if (c == ' ' || c == '\t' || c == '\r') {
      } else if (const int d = hex_digit(c); d >= 0) {
        if (high < 0) {
          high = d;
        } else {
          bytes.push_back(uint8_t(high << 4 | d));
          high = -1;
        }
      } else {
        return unexpected();
      }
      ++i_;
    }
    // A digit left over at '>' is an error; it is not padded to a full byte.
    if (high >= 0) return fail("odd number of hex digits in data");
    out.v = PlistData{std::move(bytes)};
    return true;
  }

  // GNUstep's <*I…>, <*R…>, <*B…>, <*D…>.
  bool typed(PlistValue& out) {
    ++i_;  // '*'
    const char kind = peek();
    const size_t end = s_.find('>', i_);
    if (end == std::string_view::npos) return fail("unterminated typed value");
    const std::string_view body = s_.substr(i_ + 1, end - i_ - 1);
    // The cursor jumps past the whole body at the end, so a line break inside would go uncounted
    // in line_.
    if (body.find('\n') != std::string_view::npos) return fail("typed value across lines");
    bool ok = false;
    switch (kind) {
      case 'I':
        ok = typed_int(body, out);
        break;
      case 'R': {
        double d = 0;
        const auto r = std::from_chars(body.data(), body.data() + body.size(), d);
        // The number has to use up the whole body: 1.5x stops at the x and is refused.
        ok = r.ec == std::errc() && r.ptr == body.data() + body.size() && !body.empty();
        if (ok) out.v = d;
        break;
      }
      case 'B':
        ok = body == "Y" || body == "N";
        if (ok) out.v = body == "Y";
        break;
      case 'D':
        ok = typed_date(body, out);
        break;
      default:
        break;
    }
    if (!ok) return fail("invalid typed value");
    i_ = end + 1;
    return true;
  }

  // A leading minus selects the signed parse and anything else the unsigned one, so together they
  // cover INT64_MIN to UINT64_MAX.
  static bool typed_int(std::string_view body, PlistValue& out) {
    if (body.empty()) return false;
    const char* b = body.data();
    const char* e = b + body.size();
    if (body[0] == '-') {
      int64_t v = 0;
      const auto r = std::from_chars(b, e, v);
      if (r.ec != std::errc() || r.ptr != e) return false;
      out.v = v;
      return true;
    }
    // from_chars does not accept a plus sign, so it is stepped over by hand.
    if (body[0] == '+') ++b;
    uint64_t v = 0;
    const auto r = std::from_chars(b, e, v);
    if (r.ec != std::errc() || r.ptr != e) return false;
    // Numbers that fit are stored as int64_t, the same rule the libplist path follows, so equal
    // values have the same type from either form.
    if (v <= uint64_t(INT64_MAX)) {
      out.v = int64_t(v);
    } else {
      out.v = v;
    }
    return true;
  }

  // "YYYY-MM-DD HH:MM:SS ±HHMM"
  static bool typed_date(std::string_view body, PlistValue& out) {
    int y, mo, d, h, mi, sec, tz;
    char sign;
    if (body.size() != 25) return false;
    const std::string text(body);
    // All eight fields must be read. %d also accepts a sign, which is why negative values are
    // ruled out separately below.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d %c%4d", &y, &mo, &d, &h, &mi, &sec,
                    &sign, &tz) != 8 ||
        (sign != '+' && sign != '-') || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 ||
        sec > 60 || h < 0 || mi < 0 || sec < 0 || tz < 0) {
      return false;
    }
    // The zone is hours and minutes written as one decimal number: +0130 is 130, so 1 * 3600 + 30
    // * 60 = 5400 seconds.
    const int offset = (tz / 100 * 3600 + tz % 100 * 60) * (sign == '-' ? -1 : 1);
    // The offset is subtracted to get UTC. 2001-01-01 01:00:00 +0100 gives 11323 * 86400 + 3600 -
    // 3600 = 978307200, which is stored as 0 seconds since 2001.
    const int64_t unix_seconds =
        days_from_civil(y, unsigned(mo), unsigned(d)) * 86400 + h * 3600 + mi * 60 + sec - offset;
    out.v = PlistDate{double(unix_seconds - 978307200)};
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
  int line_ = 1;
  uint64_t nodes_ = 0;
  // Empty as long as nothing has failed.
  std::string err_;
};

}  // namespace

// text stays alive until parse returns, as the parser's view requires; the resulting tree owns its
// strings.
std::expected<PlistValue, std::string> parse_text_plist(std::span<const uint8_t> bytes) {
  auto text = decode_text(bytes);
  if (!text) return std::unexpected(text.error());
  return TextParser(*text).parse();
}

}  // namespace orbhost
