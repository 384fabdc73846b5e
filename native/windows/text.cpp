/*
 * Turns text bytes into checked UTF-8 and escapes it for JSON. sequence_length is the one judge of
 * UTF-8: validation, trimming of cut text and the UTF-8 segments of COMPOUND_TEXT all go through
 * it. The COMPOUND_TEXT decoder walks the bytes once, tracking which character sets are in force,
 * and drops what it cannot map instead of failing.
 */
#include "native/windows/text.h"

#include <cstdint>

namespace hostwin::text {
namespace {

// Length of the valid UTF-8 sequence at s[i], 0 when none starts there.
size_t sequence_length(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n = 0;
  uint32_t min = 0;
  uint32_t cp = 0;
  // C0 and C1 could only begin overlong forms, and F5 upwards would exceed U+10FFFF, so no branch
  // accepts them.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, min = 0x80, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, min = 0x800, cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, min = 0x10000, cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // E0 80 80 has the right shape but decodes to 0, below the 0x800 minimum, so it is overlong. ED
  // A0 80 decodes to D800, a surrogate.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

void append_latin1(std::string& out, unsigned char c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else {
    // E9 becomes C3 A9: the top two bits go into the lead byte, the low six into the continuation
    // byte.
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = sequence_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string_view cut_to_whole_chars(std::string_view s) {
  // A sequence is at most 4 bytes: only the last three can belong to a cut one.
  size_t start = s.size();
  // Looks backwards for the last byte that is not a continuation byte, which is where the final
  // character starts.
  for (size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    const auto c = static_cast<unsigned char>(s[s.size() - back]);
    if ((c & 0xC0) != 0x80) {
      start = s.size() - back;
      break;
    }
  }
  if (start == s.size()) return s;
  // E2 82 AC cut after 82 loses both remaining bytes, while a complete final character stays.
  // Damage further forward is not looked at; valid_utf8 has to find that.
  return sequence_length(s, start) == 0 ? s.substr(0, start) : s;
}

std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) append_latin1(out, static_cast<unsigned char>(c));
  return out;
}

std::string compound_text_to_utf8(std::string_view s, size_t& dropped) {
  std::string out;
  bool gl_known = true;  // G0 starts as ASCII
  bool gr_known = true;  // G1 starts as the Latin-1 right half
  bool utf8 = false;
  const auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = at(i);
    if (c == 0x1B) {
      // ESC, intermediates 0x20-0x2F, one final byte 0x30-0x7E.
      size_t j = i + 1;
      while (j < s.size() && at(j) >= 0x20 && at(j) <= 0x2F) ++j;
      if (j >= s.size()) {
        ++dropped;
        break;
      }
      // seq leaves out ESC but includes the final byte, so ESC ( B gives "(B".
      const std::string_view seq = s.substr(i + 1, j - i);
      i = j + 1;
      if (seq == "%G") {
        utf8 = true;
      } else if (seq == "%@") {
        // The gl_known and gr_known flags do not change inside a UTF-8 segment, so the sets chosen
        // before it apply again here.
        utf8 = false;
      } else if (!utf8 && !seq.empty() && seq.front() == '(') {
        gl_known = seq == "(B";
      } else if (!utf8 && !seq.empty() && (seq.front() == '-' || seq.front() == ')')) {
        gr_known = seq == "-A";
      } else if (!utf8 && seq.size() >= 2 && seq.front() == '$') {
        // A multi-byte set, into GL or GR by its second byte.
        if (seq[1] == ')' || seq[1] == '-') {
          gr_known = false;
        } else {
          // After ESC $ ( A, printable ASCII-range bytes are dropped one at a time until ESC ( B
          // makes the left half known again.
          gl_known = false;
        }
      } else {
        ++dropped;
      }
      continue;
    }
    if (utf8) {
      const size_t n = sequence_length(s, i);
      if (n == 0) {
        ++dropped;
        // Moving on by a single byte lets decoding resume at the next valid sequence.
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    // Tested after the UTF-8 branch because 0x9B can be a continuation byte there. The sequence
    // carries no text, so it is skipped without being counted as dropped.
    if (c == 0x9B) {
      // A control sequence (direction changes): parameters, intermediates, a final byte.
      ++i;
      while (i < s.size() && at(i) >= 0x20 && at(i) <= 0x3F) ++i;
      if (i < s.size()) ++i;
      continue;
    }
    ++i;
    if (c == '\t' || c == '\n') {
      out.push_back(static_cast<char>(c));
    } else if (c >= 0x20 && c < 0x7F) {
      if (gl_known) {
        out.push_back(static_cast<char>(c));
      } else {
        ++dropped;
      }
    } else if (c >= 0xA0) {
      if (gr_known) {
        append_latin1(out, c);
      } else {
        ++dropped;
      }
    } else {
      ++dropped;
    }
  }
  return out;
}

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    // The unsigned cast matters: with a signed char, bytes from 0x80 up would be negative and fall
    // into the control-character branch.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

}  // namespace hostwin::text
