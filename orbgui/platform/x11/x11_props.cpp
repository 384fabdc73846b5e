/*
 * Reads window properties and parses the data other X clients leave in them, along with small
 * related sums. read_property copies a reply into a Property, which property_u32s can then check
 * and unpack; the remaining parsers take plain text or bytes and need no connection. Results often
 * have two layers: the outer one reports malformed input, the inner one tells whether the value
 * was there at all. Callers have to test both before using a value.
 */
#include "orbgui/platform/x11/x11_props.h"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "orblib/common/utf8.h"

namespace orbgui::x11 {

std::expected<std::optional<Property>, std::string> read_property(xcb_connection_t* c,
                                                                  xcb_window_t window,
                                                                  xcb_atom_t property,
                                                                  uint32_t max_bytes) {
  // The protocol counts the length in 32-bit units, so a cap of 5 bytes asks for 2 units and
  // accepts up to 8 bytes.
  const uint32_t long_len = (max_bytes + 3) / 4;
  xcb_generic_error_t* err = nullptr;
  std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> r(
      xcb_get_property_reply(
          c, xcb_get_property(c, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, long_len),
          &err),
      &std::free);
  // xcb allocates the error separately, so it is freed by hand after its code is copied out. A
  // broken connection can leave both error and reply null, which the next check handles.
  if (err != nullptr) {
    const int code = err->error_code;
    std::free(err);
    return std::unexpected(fmt::format("X error {}", code));
  }
  if (!r) return std::unexpected(std::string("no reply"));
  // A reply of type None is how the server says that the window lacks the property; it is not an
  // error.
  if (r->type == XCB_NONE) return std::optional<Property>();
  // Bytes left on the server mean the value exceeds the cap. It is refused whole, so no caller
  // parses a cut-off value.
  if (r->bytes_after != 0) {
    return std::unexpected(fmt::format("longer than {} bytes", max_bytes));
  }
  if (r->format != 8 && r->format != 16 && r->format != 32) {
    return std::unexpected(fmt::format("format {}", r->format));
  }
  const auto len = static_cast<size_t>(xcb_get_property_value_length(r.get()));
  const auto* v = static_cast<const uint8_t*>(xcb_get_property_value(r.get()));
  Property p{r->type, r->format, std::vector<uint8_t>(v, v + len)};
  return std::optional<Property>(std::move(p));
}

std::expected<std::vector<uint32_t>, std::string> property_u32s(const Property& p, xcb_atom_t type,
                                                                size_t min_count) {
  if (p.type != type) return std::unexpected(fmt::format("type {} (want {})", p.type, type));
  if (p.format != 32) return std::unexpected(fmt::format("format {} (want 32)", p.format));
  // xcb packs format 32 items in 4 bytes each, unlike Xlib, which widens them to long. A remainder
  // of fewer than 4 bytes would be dropped.
  const size_t n = p.bytes.size() / 4;
  if (n < min_count) {
    return std::unexpected(fmt::format("{} items (want at least {})", n, min_count));
  }
  std::vector<uint32_t> out(n);
  // Copied rather than cast, since the bytes are not typed as uint32_t; the guard avoids handing
  // memcpy null pointers from empty vectors.
  if (n > 0) std::memcpy(out.data(), p.bytes.data(), n * 4);
  return out;
}

std::expected<std::optional<double>, std::string> scale_from_resources(std::string_view db) {
  constexpr std::string_view kKey = "Xft.dpi:";
  size_t pos = 0;
  while (pos < db.size()) {
    size_t end = db.find('\n', pos);
    if (end == std::string_view::npos) end = db.size();
    std::string_view line = db.substr(pos, end - pos);
    pos = end + 1;
    // The key has to start the line, with no blanks before it. The first match decides, as each
    // path after this one returns.
    if (!line.starts_with(kKey)) continue;
    // strtod needs a terminating NUL, which a view into the database does not have.
    std::string value(line.substr(kKey.size()));
    const char* s = value.c_str();
    while (*s == ' ' || *s == '\t') ++s;
    char* after = nullptr;
    errno = 0;
    const double dpi = std::strtod(s, &after);
    while (after != nullptr && (*after == ' ' || *after == '\t')) ++after;
    // In turn: no digits at all, out of range such as 1e999, trailing text as in "96abc", and the
    // "nan" and "inf" that strtod accepts as numbers.
    if (after == s || errno != 0 || *after != '\0' || !std::isfinite(dpi)) {
      return std::unexpected(fmt::format("Xft.dpi is not a number: {:?}", value));
    }
    double scale = dpi / 96.0;
    // Zero and negative values end up here too and become 0.1.
    if (!(scale >= 0.1)) scale = 0.1;
    if (scale > 10.0) scale = 10.0;
    return std::optional<double>(scale);
  }
  return std::optional<double>();
}

namespace {

// A cursor over the XSETTINGS blob that refuses to read past its end.
class Cursor {
 public:
  Cursor(std::span<const uint8_t> b, bool big_endian) : b_(b), be_(big_endian) {}
  bool take(size_t n, std::span<const uint8_t>* out) {
    // pos_ never exceeds the size, so this subtraction cannot wrap, whereas pos_ + n could with a
    // huge length. A refused take leaves the position where it was.
    if (n > b_.size() - pos_) return false;
    if (out != nullptr) *out = b_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  bool u8(uint8_t* v) {
    std::span<const uint8_t> s;
    if (!take(1, &s)) return false;
    *v = s[0];
    return true;
  }
  bool u16(uint16_t* v) {
    std::span<const uint8_t> s;
    if (!take(2, &s)) return false;
    *v = be_ ? static_cast<uint16_t>(s[0] << 8 | s[1]) : static_cast<uint16_t>(s[1] << 8 | s[0]);
    return true;
  }
  bool u32(uint32_t* v) {
    std::span<const uint8_t> s;
    if (!take(4, &s)) return false;
    *v = be_ ? (uint32_t{s[0]} << 24 | uint32_t{s[1]} << 16 | uint32_t{s[2]} << 8 | s[3])
             : (uint32_t{s[3]} << 24 | uint32_t{s[2]} << 16 | uint32_t{s[1]} << 8 | s[0]);
    return true;
  }
  // `n` bytes and the padding that aligns what follows to 4.
  bool take_padded(size_t n, std::span<const uint8_t>* out) {
    if (!take(n, out)) return false;
    // For n = 13 this skips 16 - 13 = 3 bytes; for a multiple of 4 it skips none. The padding has
    // to be present even at the end of the blob.
    return take(((n + 3) & ~size_t{3}) - n, nullptr);
  }

 private:
  std::span<const uint8_t> b_;
  bool be_;
  size_t pos_ = 0;
};

}  // namespace

std::expected<std::optional<std::string>, std::string> xsettings_theme_name(
    std::span<const uint8_t> blob) {
  return xsettings_string(blob, "Net/ThemeName");
}

std::expected<std::optional<std::string>, std::string> xsettings_string(
    std::span<const uint8_t> blob, std::string_view setting) {
  // The header is the byte order, three unused bytes, a serial and the setting count. Checking its
  // size here is why the results of the three reads below can be ignored.
  if (blob.size() < 12) return std::unexpected(std::string("shorter than its header"));
  Cursor c(blob, blob[0] == 1);  // MSBFirst
  uint32_t serial = 0, count = 0;
  c.take(4, nullptr);
  c.u32(&serial);
  c.u32(&count);
  std::optional<std::string> theme;
  // The count comes from the blob and may be far too large. Each setting takes at least 8 bytes,
  // so the loop stops at the end of the data whatever the count says.
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t type = 0;
    uint16_t name_len = 0;
    std::span<const uint8_t> name;
    uint32_t last_serial = 0;
    // The || chain fixes the field order and stops at the first field that does not fit.
    if (!c.u8(&type) || !c.take(1, nullptr) || !c.u16(&name_len) ||
        !c.take_padded(name_len, &name) || !c.u32(&last_serial)) {
      return std::unexpected(fmt::format("setting {} runs past the end", i));
    }
    const std::string_view name_text(reinterpret_cast<const char*>(name.data()), name.size());
    switch (type) {
      case 0:  // integer
        if (!c.take(4, nullptr))
          return std::unexpected(fmt::format("setting {} runs past the end", i));
        break;
      case 1: {  // string
        uint32_t len = 0;
        std::span<const uint8_t> value;
        if (!c.u32(&len) || !c.take_padded(len, &value)) {
          return std::unexpected(fmt::format("setting {} runs past the end", i));
        }
        // The loop goes on after a match, so later damage still refuses the blob, and the last of
        // several settings with the same name wins.
        if (name_text == setting) {
          std::string v(reinterpret_cast<const char*>(value.data()), value.size());
          if (!orblib::utf8::is_valid(v)) {
            return std::unexpected(fmt::format("{} is not UTF-8", setting));
          }
          theme = std::move(v);
        }
        break;
      }
      case 2:  // colour: four 16-bit channels
        if (!c.take(8, nullptr))
          return std::unexpected(fmt::format("setting {} runs past the end", i));
        break;
      default:
        // The type fixes the length of the value, so after an unknown one the next setting cannot
        // be found.
        return std::unexpected(fmt::format("setting {} has unknown type {}", i, type));
    }
  }
  return theme;
}

namespace {

int hex_value(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// The decoded path of one URI, or none when it is not a local file URI or is malformed.
std::optional<std::string> file_uri_path(std::string_view uri) {
  constexpr std::string_view kScheme = "file://";
  if (uri.size() < kScheme.size()) return std::nullopt;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    const char ch = uri[i];
    const char lower = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
    if (lower != kScheme[i]) return std::nullopt;
  }
  std::string_view rest = uri.substr(kScheme.size());
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view host = rest.substr(0, slash);
  if (!host.empty() && host != "localhost") return std::nullopt;
  // The slash stays, so an accepted path begins with '/'.
  rest = rest.substr(slash);
  std::string out;
  out.reserve(rest.size());
  for (size_t i = 0; i < rest.size(); ++i) {
    const char ch = rest[i];
    if (ch == '%') {
      // Both digits must lie inside the text: in "/short%4" the '%' is at 6 of 8 characters, and 6
      // + 2 >= 8 refuses it.
      if (i + 2 >= rest.size()) return std::nullopt;
      const int hi = hex_value(rest[i + 1]);
      const int lo = hex_value(rest[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      const char decoded = static_cast<char>(hi << 4 | lo);
      // A NUL inside the path would end it early in any call that takes a C string.
      if (decoded == '\0') return std::nullopt;
      out.push_back(decoded);
      // The loop's own ++i steps over the third character. Decoded bytes are not looked at again,
      // so %23 yields a literal '#' and does not start a fragment.
      i += 2;
    } else if (ch == '#' || ch == '?') {
      break;  // a fragment or query is not part of the path
    } else {
      out.push_back(ch);
    }
  }
  // Checked after decoding, because one character may be spread over several escapes, as in
  // %E6%96%87.
  if (!orblib::utf8::is_valid(out)) return std::nullopt;
  return out;
}

}  // namespace

UriList parse_uri_list(std::string_view text, size_t max_entries) {
  UriList list;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Blank and comment lines are not entries, so they do not count as skipped.
    if (line.empty() || line.front() == '#') continue;
    // Past the cap, lines are counted without being decoded, so bad entries are counted there as
    // well.
    if (list.paths.size() >= max_entries) {
      ++list.skipped;
      continue;
    }
    if (auto path = file_uri_path(line)) {
      list.paths.push_back(std::move(*path));
    } else {
      ++list.skipped;
    }
  }
  return list;
}

std::optional<uint32_t> refresh_millihertz(uint64_t dotclock, uint32_t htotal, uint32_t vtotal) {
  const uint64_t frame = uint64_t{htotal} * vtotal;
  if (frame == 0) return std::nullopt;
  // dotclock fits 32 bits in the protocol, so dotclock * 2000 cannot overflow 64 bits.
  const uint64_t mhz = (dotclock * 2000 / frame + 1) / 2;
  if (mhz == 0 || mhz > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(mhz);
}

}  // namespace orbgui::x11
