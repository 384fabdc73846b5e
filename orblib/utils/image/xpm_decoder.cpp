// XPM 3 through libXpm. The header line is read here first, and the file's strings counted,
// so that libXpm never sizes a buffer from a width, height or colour count the file cannot
// back. Colours are resolved here too: libXpm's own lookup needs an X display.
#include <X11/xpm.h>

#include <array>
#include <cstring>
#include <fstream>
#include <string>
#include <unordered_map>

#include "orblib/common/try.h"
#include "orblib/macros/logger.h"
#include "orblib/utils/image/more_decoders.h"

namespace orblib::image_utils {

namespace {

constexpr std::string_view kLogTarget = "orblib::utils::image::xpm_decoder";

using XpmRgb = std::array<uint8_t, 3>;

std::string xpm_colour_key(std::string_view name) {
  std::string key;
  for (char c : name) {
    if (c == ' ' || c == '\t') continue;
    key += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return key;
}

// X11's colour names, read once; empty when rgb.txt is not installed.
const std::unordered_map<std::string, XpmRgb>& xpm_named_colours() {
  static const auto table = [] {
    std::unordered_map<std::string, XpmRgb> t;
    for (const char* path : {"/usr/share/X11/rgb.txt", "/etc/X11/rgb.txt"}) {
      std::ifstream in(path);
      if (!in) continue;
      std::string line;
      while (std::getline(in, line)) {
        unsigned r = 0, g = 0, b = 0;
        int used = 0;
        if (line.empty() || line[0] == '!') continue;
        if (std::sscanf(line.c_str(), " %u %u %u %n", &r, &g, &b, &used) != 3 || r > 255 ||
            g > 255 || b > 255)
          continue;
        t.emplace(
            xpm_colour_key(std::string_view(line).substr(static_cast<size_t>(used))),
            XpmRgb{static_cast<uint8_t>(r), static_cast<uint8_t>(g), static_cast<uint8_t>(b)});
      }
      break;
    }
    return t;
  }();
  return table;
}

int xpm_hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "#rgb", "#rrggbb", "#rrrgggbbb" or "#rrrrggggbbbb": the top 8 bits of each component.
std::optional<XpmRgb> xpm_parse_hex(std::string_view s) {
  const size_t n = (s.size() - 1) / 3;
  if (s.size() < 4 || (s.size() - 1) % 3 != 0 || n > 4) return std::nullopt;
  XpmRgb out{};
  for (size_t k = 0; k < 3; ++k) {
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) {
      const int d = xpm_hex_digit(s[1 + k * n + i]);
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<uint32_t>(d);
    }
    out[k] = static_cast<uint8_t>(n == 1 ? v * 17 : v >> (4 * (n - 2)));
  }
  return out;
}

struct XpmHeader {
  uint64_t width = 0, height = 0, colours = 0, cpp = 0;
};

// One pass over the C text: every comment and string closed, the first string the values
// line, and enough strings for the colours and rows it declares.
Result<XpmHeader> xpm_check_text(std::string_view text) {
  std::optional<std::string_view> values;
  std::vector<std::string_view> colour_lines;  // the strings after the values line, a few
  uint64_t strings = 0;
  for (size_t i = 0; i < text.size();) {
    if (text.compare(i, 2, "/*") == 0) {
      const size_t end = text.find("*/", i + 2);
      if (end == std::string_view::npos) return make_error("XPM: unterminated comment");
      i = end + 2;
    } else if (text[i] == '"') {
      const size_t end = text.find('"', i + 1);
      if (end == std::string_view::npos) return make_error("XPM: unterminated string");
      // Each string is one line of the C text.
      if (text.substr(i, end - i).find_first_of("\r\n") != std::string_view::npos)
        return make_error("XPM: unterminated string");
      if (!values) {
        values = text.substr(i + 1, end - i - 1);
      } else if (colour_lines.size() < 1024) {
        colour_lines.push_back(text.substr(i + 1, end - i - 1));
      }
      ++strings;
      i = end + 1;
    } else {
      ++i;
    }
  }
  if (!values) return make_error("XPM: no values line");
  XpmHeader h;
  // Digits only: sscanf would wrap a number too long for its type.
  uint64_t* fields[] = {&h.width, &h.height, &h.colours, &h.cpp};
  size_t pos = 0;
  for (uint64_t* f : fields) {
    while (pos < values->size() && ((*values)[pos] == ' ' || (*values)[pos] == '\t')) ++pos;
    const size_t start = pos;
    while (pos < values->size() && (*values)[pos] >= '0' && (*values)[pos] <= '9' &&
           pos - start < 10)
      *f = *f * 10 + static_cast<uint64_t>((*values)[pos++] - '0');
    if (pos == start || (pos < values->size() && (*values)[pos] >= '0' && (*values)[pos] <= '9'))
      return make_error("XPM: bad values line \"{}\"", *values);
  }
  ORB_TRY(checked_rgba_len(h.width, h.height));
  if (h.cpp < 1 || h.cpp > 8) return make_error("XPM: {} characters a pixel", h.cpp);
  if (h.colours < 1) return make_error("XPM: no colours");
  if (strings < 1 + h.colours + h.height || h.width * h.cpp * h.height > text.size() ||
      h.colours * h.cpp > text.size())
    return make_error("XPM: truncated file ({}x{}, {} colours)", h.width, h.height, h.colours);
  // libXpm leaks on colour lines it cannot parse, so only well-formed ones reach it: after
  // the pixel's characters, keys (m, s, g4, g, c), each once and each followed by a value of
  // one or more words.
  for (size_t i = 0; i < colour_lines.size() && i < h.colours; ++i) {
    const std::string_view line = colour_lines[i];
    if (line.size() < h.cpp) return make_error("XPM: short colour line \"{}\"", line);
    std::string_view rest = line.substr(h.cpp);
    unsigned seen = 0;
    int last_key = -1;
    bool value_after_key = true;
    while (!rest.empty()) {
      const size_t start = rest.find_first_not_of(" \t");
      if (start == std::string_view::npos) break;
      rest.remove_prefix(start);
      const std::string_view word = rest.substr(0, rest.find_first_of(" \t"));
      rest.remove_prefix(word.size());
      static constexpr std::string_view kKeys[] = {"m", "s", "g4", "g", "c"};
      int key = -1;
      for (int k = 0; k < 5; ++k) {
        if (word == kKeys[k]) key = k;
      }
      if (key < 0) {
        if (last_key < 0) return make_error("XPM: colour line \"{}\" has no key", line);
        value_after_key = true;
        continue;
      }
      if (!value_after_key || (seen & (1u << key)))
        return make_error("XPM: bad colour line \"{}\"", line);
      seen |= 1u << key;
      last_key = key;
      value_after_key = false;
    }
    if (last_key < 0 || !value_after_key) return make_error("XPM: bad colour line \"{}\"", line);
  }
  return h;
}

}  // namespace

Result<RgbaImage> decode_xpm(std::span<const uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!text.starts_with("/* XPM */")) return make_error("XPM: not an XPM 3 file");
  const XpmHeader header = ORB_TRY(xpm_check_text(text));
  // libXpm reads a NUL-terminated buffer; an embedded NUL would end it early.
  if (text.find('\0') != std::string_view::npos) return make_error("XPM: NUL byte in the file");
  std::string buffer(text);
  XpmImage image{};
  const int status = XpmCreateXpmImageFromBuffer(buffer.data(), &image, nullptr);
  if (status != XpmSuccess) {
    return make_error("XPM: {}", status == XpmNoMemory ? "out of memory" : "invalid file");
  }
  struct Freer {
    XpmImage* img;
    ~Freer() { XpmFreeXpmImage(img); }
  } freer{&image};
  if (image.width != header.width || image.height != header.height || image.ncolors == 0)
    return make_error("XPM: invalid file");
  const size_t len = ORB_TRY(checked_rgba_len(image.width, image.height));

  std::vector<std::array<uint8_t, 4>> palette(image.ncolors);
  std::string unknown;
  for (size_t i = 0; i < image.ncolors; ++i) {
    const XpmColor& c = image.colorTable[i];
    const char* value = c.c_color    ? c.c_color
                        : c.g_color  ? c.g_color
                        : c.g4_color ? c.g4_color
                                     : c.m_color;
    if (!value) return make_error("XPM: colour {} has no value", i);
    const std::string_view v(value);
    if (xpm_colour_key(v) == "none") {
      palette[i] = {0, 0, 0, 0};
      continue;
    }
    std::optional<XpmRgb> rgb;
    if (v.starts_with('#')) {
      rgb = xpm_parse_hex(v);
    } else {
      const auto& names = xpm_named_colours();
      if (auto it = names.find(xpm_colour_key(v)); it != names.end()) rgb = it->second;
    }
    if (!rgb && unknown.empty()) unknown = v;
    const XpmRgb px = rgb.value_or(XpmRgb{0, 0, 0});
    palette[i] = {px[0], px[1], px[2], 255};
  }
  if (!unknown.empty()) ORB_WARN("XPM colour \"{}\" is unknown, drawn black", unknown);

  RgbaImage out{image.width, image.height, std::vector<uint8_t>(len)};
  for (size_t i = 0; i < size_t{image.width} * image.height; ++i) {
    const unsigned index = image.data[i];
    if (index >= image.ncolors) return make_error("XPM: pixel of no colour");
    std::memcpy(out.pixels.data() + i * 4, palette[index].data(), 4);
  }
  return out;
}

}  // namespace orblib::image_utils
