#include "native/icns.h"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "native/plist_value.h"

namespace orbhost {
namespace {

constexpr uint8_t kPngSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// No element of the format is larger; a PNG claiming more is refused before decoding.
constexpr uint32_t kIcnsMaxSide = 2048;

uint32_t icns_be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

enum class ElementKind { kPng, kRle, kArgb, kMask };

struct ElementType {
  char code[5];
  uint32_t side;  // 0: read from the PNG itself
  ElementKind kind;
};

constexpr ElementType kElementTypes[] = {
    {"icp4", 16, ElementKind::kPng},   {"icp5", 32, ElementKind::kPng},
    {"icp6", 64, ElementKind::kPng},   {"ic07", 128, ElementKind::kPng},
    {"ic08", 256, ElementKind::kPng},  {"ic09", 512, ElementKind::kPng},
    {"ic10", 1024, ElementKind::kPng}, {"ic11", 32, ElementKind::kPng},
    {"ic12", 64, ElementKind::kPng},   {"ic13", 256, ElementKind::kPng},
    {"ic14", 512, ElementKind::kPng},  {"ic04", 16, ElementKind::kArgb},
    {"ic05", 32, ElementKind::kArgb},  {"is32", 16, ElementKind::kRle},
    {"il32", 32, ElementKind::kRle},   {"ih32", 48, ElementKind::kRle},
    {"it32", 128, ElementKind::kRle},  {"s8mk", 16, ElementKind::kMask},
    {"l8mk", 32, ElementKind::kMask},  {"h8mk", 48, ElementKind::kMask},
    {"t8mk", 128, ElementKind::kMask},
};

struct Element {
  const ElementType* type;
  std::span<const uint8_t> data;
  uint32_t width = 0, height = 0;
};

// A decoded candidate: straight-alpha RGBA.
struct Image {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgba;
};

bool starts_with(std::span<const uint8_t> d, std::string_view s) {
  return d.size() >= s.size() && std::memcmp(d.data(), s.data(), s.size()) == 0;
}

bool is_png(std::span<const uint8_t> d) {
  return d.size() >= sizeof kPngSignature &&
         std::memcmp(d.data(), kPngSignature, sizeof kPngSignature) == 0;
}

// The PNG's dimensions from its header, without decoding pixels.
bool png_size(std::span<const uint8_t> d, uint32_t& w, uint32_t& h) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, d.data(), d.size())) return false;
  w = img.width;
  h = img.height;
  png_image_free(&img);
  return w > 0 && h > 0 && w <= kIcnsMaxSide && h <= kIcnsMaxSide;
}

std::optional<Image> decode_png(std::span<const uint8_t> d) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, d.data(), d.size())) return std::nullopt;
  if (img.width == 0 || img.height == 0 || img.width > kIcnsMaxSide || img.height > kIcnsMaxSide) {
    png_image_free(&img);
    return std::nullopt;
  }
  img.format = PNG_FORMAT_RGBA;
  Image out{img.width, img.height, std::vector<uint8_t>(PNG_IMAGE_SIZE(img))};
  if (!png_image_finish_read(&img, nullptr, out.rgba.data(), 0, nullptr)) {
    png_image_free(&img);
    return std::nullopt;
  }
  return out;
}

// The icns run-length coding of `channels` planes of n bytes each, written to every fourth byte
// of out starting at first_channel. False when the data does not fill the planes exactly.
bool unpack_rle(std::span<const uint8_t> d, size_t n, int channels, int first_channel,
                std::vector<uint8_t>& out) {
  size_t pos = 0;
  for (int c = 0; c < channels; ++c) {
    size_t filled = 0;
    uint8_t* plane = out.data() + first_channel + c;
    while (filled < n) {
      if (pos >= d.size()) return false;
      const uint8_t head = d[pos++];
      if (head < 0x80) {
        const size_t run = size_t(head) + 1;
        if (run > n - filled || run > d.size() - pos) return false;
        for (size_t k = 0; k < run; ++k) plane[(filled + k) * 4] = d[pos + k];
        pos += run;
        filled += run;
      } else {
        const size_t run = size_t(head) - 0x80 + 3;
        if (run > n - filled || pos >= d.size()) return false;
        for (size_t k = 0; k < run; ++k) plane[(filled + k) * 4] = d[pos];
        ++pos;
        filled += run;
      }
    }
  }
  return true;
}

std::optional<Image> decode_rle(const Element& e, std::span<const uint8_t> mask) {
  const uint32_t side = e.type->side;
  const size_t n = size_t(side) * side;
  Image out{side, side, std::vector<uint8_t>(n * 4, 0xFF)};
  std::span<const uint8_t> d = e.data;
  if (std::string_view(e.type->code, 4) == "it32") {
    if (d.size() < 4) return std::nullopt;
    d = d.subspan(4);  // four bytes of zero before the planes
  }
  if (d.size() == n * 4) {
    // Uncompressed: each pixel a padding byte then R, G, B.
    for (size_t i = 0; i < n; ++i) std::memcpy(&out.rgba[i * 4], &d[i * 4 + 1], 3);
  } else if (!unpack_rle(d, n, 3, 0, out.rgba)) {
    return std::nullopt;
  }
  if (mask.size() == n) {
    for (size_t i = 0; i < n; ++i) out.rgba[i * 4 + 3] = mask[i];
  }
  return out;
}

std::optional<Image> decode_argb(const Element& e) {
  const uint32_t side = e.type->side;
  const size_t n = size_t(side) * side;
  if (!starts_with(e.data, "ARGB")) return std::nullopt;
  Image out{side, side, std::vector<uint8_t>(n * 4)};
  // The planes come as A, R, G, B; the output is R, G, B, A.
  std::vector<uint8_t> argb(n * 4);
  if (!unpack_rle(e.data.subspan(4), n, 4, 0, argb)) return std::nullopt;
  for (size_t i = 0; i < n; ++i) {
    out.rgba[i * 4 + 0] = argb[i * 4 + 1];
    out.rgba[i * 4 + 1] = argb[i * 4 + 2];
    out.rgba[i * 4 + 2] = argb[i * 4 + 3];
    out.rgba[i * 4 + 3] = argb[i * 4 + 0];
  }
  return out;
}

std::vector<Element> icns_elements(std::span<const uint8_t> f) {
  std::vector<Element> out;
  if (f.size() < 8 || !starts_with(f, "icns") || f.size() > kIcnsMaxBytes) return out;
  // The declared length may not exceed the file; the elements are read within it.
  const size_t total = std::min<size_t>(icns_be32(f.data() + 4), f.size());
  size_t pos = 8;
  while (pos + 8 <= total) {
    const uint32_t len = icns_be32(f.data() + pos + 4);
    if (len < 8 || len > total - pos) break;  // a lying length ends the walk
    const auto data = f.subspan(pos + 8, len - 8);
    for (const auto& t : kElementTypes) {
      if (std::memcmp(f.data() + pos, t.code, 4) == 0) {
        out.push_back(Element{&t, data, t.side, t.side});
        break;
      }
    }
    pos += len;
  }
  return out;
}

std::optional<Image> decode_element(const Element& e, const std::vector<Element>& all) {
  if (is_png(e.data)) return decode_png(e.data);
  if (e.type->kind == ElementKind::kArgb || starts_with(e.data, "ARGB")) {
    return e.type->side <= 32 ? decode_argb(e) : std::nullopt;
  }
  if (e.type->kind == ElementKind::kRle) {
    std::span<const uint8_t> mask;
    for (const auto& m : all) {
      if (m.type->kind == ElementKind::kMask && m.type->side == e.type->side) mask = m.data;
    }
    return decode_rle(e, mask);
  }
  return std::nullopt;  // JPEG 2000 and anything else
}

// Weights of the source pixels that cover each destination pixel (area filter), for a scale of
// src pixels onto dst.
struct Tap {
  uint32_t first;
  std::vector<double> weights;
};

std::vector<Tap> area_taps(uint32_t src, uint32_t dst) {
  std::vector<Tap> taps(dst);
  const double ratio = double(src) / dst;
  for (uint32_t i = 0; i < dst; ++i) {
    const double lo = i * ratio, hi = (i + 1) * ratio;
    const auto first = uint32_t(lo);
    const auto last = std::min(src - 1, uint32_t(std::max(lo, hi - 1e-9)));
    taps[i].first = first;
    double sum = 0;
    for (uint32_t s = first; s <= last; ++s) {
      const double w = std::min(hi, double(s + 1)) - std::max(lo, double(s));
      taps[i].weights.push_back(std::max(w, 0.0));
      sum += std::max(w, 0.0);
    }
    for (auto& w : taps[i].weights) w /= sum;
  }
  return taps;
}

}  // namespace

std::vector<uint8_t> fit_square_premultiplied(std::span<const uint8_t> rgba, uint32_t w, uint32_t h,
                                              uint32_t size) {
  std::vector<uint8_t> out(size_t(size) * size * 4, 0);
  if (w == 0 || h == 0 || size == 0 || rgba.size() < size_t(w) * h * 4) return out;
  // Premultiplied first, so the filter does not bleed the colour of transparent pixels.
  std::vector<double> pre(size_t(w) * h * 4);
  for (size_t i = 0; i < size_t(w) * h; ++i) {
    const double a = rgba[i * 4 + 3];
    for (int c = 0; c < 3; ++c) pre[i * 4 + c] = rgba[i * 4 + c] * a / 255.0;
    pre[i * 4 + 3] = a;
  }
  const uint32_t dw = std::max<uint32_t>(1, uint32_t(double(size) * w / std::max(w, h) + 0.5));
  const uint32_t dh = std::max<uint32_t>(1, uint32_t(double(size) * h / std::max(w, h) + 0.5));
  const uint32_t ox = (size - dw) / 2, oy = (size - dh) / 2;
  const auto xt = area_taps(w, dw), yt = area_taps(h, dh);
  std::vector<double> rows(size_t(dw) * h * 4);  // horizontal pass
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < dw; ++x) {
      for (size_t k = 0; k < xt[x].weights.size(); ++k) {
        const double wgt = xt[x].weights[k];
        const double* s = &pre[(size_t(y) * w + xt[x].first + k) * 4];
        double* d = &rows[(size_t(y) * dw + x) * 4];
        for (int c = 0; c < 4; ++c) d[c] += s[c] * wgt;
      }
    }
  }
  for (uint32_t y = 0; y < dh; ++y) {
    for (uint32_t x = 0; x < dw; ++x) {
      double acc[4] = {0, 0, 0, 0};
      for (size_t k = 0; k < yt[y].weights.size(); ++k) {
        const double* s = &rows[(size_t(yt[y].first + k) * dw + x) * 4];
        for (int c = 0; c < 4; ++c) acc[c] += s[c] * yt[y].weights[k];
      }
      uint8_t* d = &out[(size_t(oy + y) * size + ox + x) * 4];
      const double a = std::clamp(acc[3], 0.0, 255.0);
      d[3] = uint8_t(a + 0.5);
      for (int c = 0; c < 3; ++c) d[c] = uint8_t(std::clamp(acc[c], 0.0, a) + 0.5);
    }
  }
  return out;
}

std::optional<std::vector<uint8_t>> icns_to_rgba(std::span<const uint8_t> icns, uint32_t size) {
  if (size == 0 || size > kIconMaxSize) return std::nullopt;
  std::vector<Element> elements = icns_elements(icns);
  // PNG elements report their own dimensions; those that claim too much are dropped unread.
  std::erase_if(elements, [](Element& e) {
    if (e.type->kind == ElementKind::kMask) return true;
    if (!is_png(e.data)) return false;
    return !png_size(e.data, e.width, e.height);
  });
  auto side = [](const Element& e) { return std::max(e.width, e.height); };
  // Preference: the smallest side at least `size`, then from the largest down.
  std::stable_sort(elements.begin(), elements.end(), [&](const Element& a, const Element& b) {
    const bool ab = side(a) >= size, bb = side(b) >= size;
    if (ab != bb) return ab;
    return ab ? side(a) < side(b) : side(a) > side(b);
  });
  const std::vector<Element> all = icns_elements(icns);
  for (const auto& e : elements) {
    auto img = decode_element(e, all);
    if (!img) continue;
    return fit_square_premultiplied(img->rgba, img->width, img->height, size);
  }
  return std::nullopt;
}

namespace {

// A file descriptor that closes itself.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

int open_dir_at(int dir, const char* name) {
  return ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// A regular file of at most max bytes directly in dir, not through a symbolic link.
std::optional<std::vector<uint8_t>> read_file_at(int dir, const std::string& name, size_t max) {
  Fd f(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (f.fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      size_t(st.st_size) > max) {
    return std::nullopt;
  }
  std::vector<uint8_t> out(size_t(st.st_size));
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t r = ::read(f.fd, out.data() + got, out.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += size_t(r);
  }
  out.resize(got);
  return out;
}

// One path component: no separator, not "." or "..", no NUL.
bool single_component(const std::string& s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos &&
         s.find('\0') == std::string::npos;
}

std::optional<std::string> icon_name(const PlistDict& info) {
  for (const char* key : {"CFBundleIconFile", "CFBundleIconName"}) {
    const PlistValue* v = dict_find(info, key);
    const auto* s = v ? std::get_if<std::string>(&v->v) : nullptr;
    if (s == nullptr || !single_component(*s)) continue;
    std::string name = *s;
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) name += ".icns";
    return name;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<uint8_t>> read_bundle_icns(const std::string& bundle) {
  Fd root(::open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.fd < 0) return std::nullopt;
  Fd contents(open_dir_at(root.fd, "Contents"));
  if (contents.fd < 0) return std::nullopt;
  const auto info_bytes = read_file_at(contents.fd, "Info.plist", kPlistMaxBytes);
  if (!info_bytes || info_bytes->empty()) return std::nullopt;
  const auto info = parse_plist(*info_bytes);
  const auto* dict = info ? std::get_if<PlistDict>(&info->v) : nullptr;
  if (dict == nullptr) return std::nullopt;
  const auto name = icon_name(*dict);
  if (!name) return std::nullopt;
  Fd resources(open_dir_at(contents.fd, "Resources"));
  if (resources.fd < 0) return std::nullopt;
  return read_file_at(resources.fd, *name, kIcnsMaxBytes);
}

}  // namespace orbhost
