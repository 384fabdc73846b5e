// Icon themes: the name, the chain, the size lookup and the decoding of icon files.
#include "tarnoli/modules/system_apps/scan_records/icon_theme.h"

#include <cairo.h>
#include <librsvg/rsvg.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

#include "orblib/macros/logger.h"
#include "orblib/utils/image/more_decoders.h"
#include "tarnoli/modules/system_apps/app_scanner/key_file.h"
#include "tarnoli/modules/system_apps/app_scanner/scanner_internal.h"

namespace tarnoli::system_apps {

// One directory's listing, keyed by stem so a lookup is a single hash probe. A folder holding
// firefox.png and firefox.svg has one entry, "firefox" with bits 1 | 2 = 3. Once dir_index has
// published it, it is shared as const between resolvers and threads, so a changed directory gets a
// new object instead of an edit to this one.
struct IconDirIndex {
  int64_t mtime_ns = 0;
  std::unordered_map<std::string, uint8_t> names;  // name without extension -> IconExt bits
};

namespace {

constexpr std::string_view kLogTarget = "tarnoli::modules::system_apps::state";

namespace fs = std::filesystem;
using app_scanner::KeyFile;
using app_scanner::internal::lossy;
using orblib::image_utils::RgbaImage;

constexpr std::string_view kHicolor = "hicolor";
constexpr std::string_view kFallbackIcon = "application-x-executable";
// A theme chain longer than this is a broken install, not a real theme.
constexpr size_t kMaxThemeChain = 32;
// Names kept per indexed directory: far above any real theme.
constexpr size_t kMaxNamesPerDir = 100000;

struct DesktopTheme {
  std::string_view desktop;
  std::string_view theme;
};
constexpr DesktopTheme kDesktopThemes[] = {
    {"GNOME", "Adwaita"},
    {"KDE", "breeze"},
    {"MATE", "mate"},
};

// Accepts only a value that is digits from end to end. "48px", "-1", an empty value and a number
// above 32 bits all give none, and callers then apply their own default or skip the folder.
std::optional<uint32_t> parse_u32(const app_scanner::KeyFileGroup& g, std::string_view key) {
  auto v = g.string(key);
  if (!v) return std::nullopt;
  uint32_t out = 0;
  const char* b = v->data();
  const char* e = b + v->size();
  auto [p, ec] = std::from_chars(b, e, out);
  if (ec != std::errc() || p != e) return std::nullopt;
  return out;
}

// index.theme lists are comma separated (not the ";" of desktop entries).
std::vector<std::string> comma_list(const app_scanner::KeyFileGroup& g, std::string_view key) {
  std::vector<std::string> out;
  const std::string v = g.string(key).value_or("");
  size_t start = 0;
  // The bound is inclusive so that an empty last piece is still visited; after it, start becomes
  // v.size() + 1 and the loop ends. "a, b,," yields "a" and "b", since pieces left empty after
  // trimming are dropped.
  while (start <= v.size()) {
    size_t end = v.find(',', start);
    if (end == std::string::npos) end = v.size();
    std::string item = v.substr(start, end - start);
    while (!item.empty() && item.back() == ' ') item.pop_back();
    while (!item.empty() && item.front() == ' ') item.erase(0, 1);
    if (!item.empty()) out.push_back(std::move(item));
    start = end + 1;
  }
  return out;
}

// stat follows symbolic links, so a link to a directory counts as one. Any failure, such as a
// missing path or no permission, reads as false.
bool is_dir(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// ---- the directory index ---------------------------------------------------------------

using DirIndex = IconDirIndex;

// mu is held only for map lookups and updates, not while a directory is being read, so one slow
// folder does not block lookups of others.
struct DirIndexCache {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<const DirIndex>> dirs;  // guarded by mu
  uint64_t builds = 0;                                                    // guarded by mu
};

// The cache is heap allocated and not deleted, so no destructor runs at process exit while another
// thread may still be using it.
DirIndexCache& dir_index_cache() {
  static DirIndexCache* c = new DirIndexCache;
  return *c;
}

// Writes *stem only when it returns a nonzero bit, and the stem is a view into `file`, which must
// outlive it. The match is case sensitive, and a file named just ".png" gives 0 because its stem
// would be empty.
uint8_t ext_bit(std::string_view file, std::string_view* stem) {
  static constexpr std::pair<std::string_view, uint8_t> kExts[] = {
      {".png", kExtPng}, {".svg", kExtSvg}, {".xpm", kExtXpm}};
  for (const auto& [ext, bit] : kExts) {
    if (file.size() > ext.size() && file.ends_with(ext)) {
      *stem = file.substr(0, file.size() - ext.size());
      return bit;
    }
  }
  return 0;
}

// The index of one size directory; null when it does not exist. Stats the directory each
// call: the caller keeps the result for the scan.
std::shared_ptr<const DirIndex> dir_index(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
  // The time is taken before the directory is read. If an entry is added during the listing, the
  // index carries the older stamp, and the next check sees a different time and rebuilds.
  const int64_t mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  auto& cache = dir_index_cache();
  const std::string key = dir.native();
  {
    // The lock is dropped before the listing starts, so two threads may build the same index at
    // once. Both results are usable, the later one stays in the map, and each counts in builds.
    std::lock_guard lock(cache.mu);
    auto it = cache.dirs.find(key);
    if (it != cache.dirs.end() && it->second->mtime_ns == mtime_ns) return it->second;
  }
  auto idx = std::make_shared<DirIndex>();
  idx->mtime_ns = mtime_ns;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A directory that exists but can't be opened gives an empty index, not null, and that empty
  // index is cached like any other.
  if (!ec) {
    while (auto e = app_scanner::next_dir_entry(it)) {
      const std::string file = e->path().filename().native();
      std::string_view stem;
      const uint8_t bit = ext_bit(file, &stem);
      if (bit == 0) continue;
      // Tested before the insert, so the map can't pass the cap. At the cap, listing stops at the
      // next icon file, even one that would only add an extension to a name already held.
      if (idx->names.size() >= kMaxNamesPerDir) {
        ORB_WARN("system_apps: icon folder {} has more than {} icons; the rest are ignored",
                 lossy(dir), kMaxNamesPerDir);
        break;
      }
      // A new name starts at 0, so the OR works for the first file of a stem and for later ones in
      // whatever order the directory returns them.
      idx->names[std::string(stem)] |= bit;
    }
  }
  std::lock_guard lock(cache.mu);
  ++cache.builds;
  // Replaces a stale index if there was one. Resolvers that still hold the old index keep it alive
  // through their shared_ptr and go on using it.
  cache.dirs[key] = idx;
  return idx;
}

// `bits` must be an entry's nonzero mask; the last branch assumes XPM without testing for it. PNG
// wins over SVG and SVG over XPM, so bits 6 (SVG and XPM) give ".svg".
fs::path with_first_ext(const fs::path& dir, std::string_view name, uint8_t bits) {
  const char* ext = (bits & kExtPng) ? ".png" : (bits & kExtSvg) ? ".svg" : ".xpm";
  return dir / (std::string(name) + ext);
}

// ---- themes ------------------------------------------------------------------------------

// The theme's folders and its parsed index.theme (from the first folder that has one); none
// when it is not installed or its index.theme is malformed (with a Warn).
std::optional<IconTheme> load_theme(const IconThemeEnv& env, std::string_view name) {
  // The name becomes one path component below each base directory. It can come from XSETTINGS or
  // another theme's Inherits, so a separator or a dot name that would lead elsewhere is refused.
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") {
    return std::nullopt;
  }
  std::vector<fs::path> roots;
  std::optional<fs::path> index;
  // The order of base_dirs carries over to roots, and find_in_theme relies on it for precedence. A
  // root without its own index.theme is still kept: a user folder holding only icons adds to the
  // theme described by a system folder's index.theme.
  for (const auto& base : env.base_dirs) {
    fs::path root = base / std::string(name);
    if (!is_dir(root)) continue;
    roots.push_back(root);
    if (!index && is_regular(root / "index.theme")) index = root / "index.theme";
  }
  if (!index) return std::nullopt;
  bool too_large = false;
  auto bytes = app_scanner::internal::read_capped(*index, kMaxIndexThemeBytes, &too_large);
  if (!bytes) {
    ORB_WARN("system_apps: skip icon theme {}: {}", lossy(*index), bytes.error().message());
    return std::nullopt;
  }
  auto theme = parse_index_theme(
      name, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!theme) {
    ORB_WARN("system_apps: skip icon theme {}: {}", lossy(*index), theme.error().message());
    return std::nullopt;
  }
  // parse_index_theme sees only text and leaves roots empty, so they are filled in here.
  theme->roots = std::move(roots);
  return std::move(*theme);
}

// Tests that an index.theme exists without parsing it. A theme can therefore be chosen by name and
// still be missing from the chain when load_theme rejects its contents; hicolor is searched even
// then.
bool theme_installed(const IconThemeEnv& env, std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return false;
  for (const auto& base : env.base_dirs) {
    if (is_regular(base / std::string(name) / "index.theme")) return true;
  }
  return false;
}

// Depth first through Inherits, each theme once; hicolor is held back for the end.
void collect_chain(const IconThemeEnv& env, std::string_view name, std::set<std::string>& seen,
                   std::vector<IconTheme>& out) {
  // hicolor is skipped wherever it appears in Inherits, so it can't come before a later parent;
  // the constructor appends it. It is therefore not counted in kMaxThemeChain.
  if (name == kHicolor || out.size() >= kMaxThemeChain) return;
  // The name is recorded before loading, so a cycle such as A inherits B inherits A ends here, and
  // a theme that fails to load is not read or warned about again.
  if (!seen.emplace(name).second) return;
  auto theme = load_theme(env, name);
  if (!theme) return;
  // Copied because the theme is moved into `out` next, and the recursion grows `out`, which may
  // reallocate and would invalidate a reference to an element's list.
  std::vector<std::string> parents = theme->inherits;
  out.push_back(std::move(*theme));
  for (const auto& p : parents) collect_chain(env, p, seen, out);
}

// ---- decoding ----------------------------------------------------------------------------

orblib::Result<std::vector<uint8_t>> read_icon_bytes(const fs::path& file, uint64_t cap) {
  bool too_large = false;
  auto bytes = app_scanner::internal::read_capped(file, cap, &too_large);
  if (!bytes) return std::unexpected(bytes.error());
  return bytes;
}

// The sides in a PNG's IHDR, checked before the decoder allocates anything.
orblib::Result<void> check_png_sides(std::span<const uint8_t> b) {
  // A PNG starts with this 8-byte signature, then a 4-byte length, the tag "IHDR" at offset 12,
  // and big-endian width and height at 16 and 20. The 24 bytes required below are just enough to
  // reach the end of the height.
  static constexpr uint8_t kSig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (b.size() < 24 || std::memcmp(b.data(), kSig, 8) != 0 ||
      std::memcmp(b.data() + 12, "IHDR", 4) != 0) {
    return orblib::make_error("not a PNG file");
  }
  auto be32 = [&](size_t o) {
    // The casts keep the shifts unsigned, since a byte would otherwise promote to int. Bytes 00 00
    // 01 00 give 256.
    return uint32_t(b[o]) << 24 | uint32_t(b[o + 1]) << 16 | uint32_t(b[o + 2]) << 8 | b[o + 3];
  };
  const uint32_t w = be32(16), h = be32(20);
  if (w == 0 || h == 0 || w > kMaxPngSide || h > kMaxPngSide) {
    return orblib::make_error("PNG of {} x {} pixels (at most {} a side)", w, h, kMaxPngSide);
  }
  return {};
}

// Lets unique_ptr drop the GObject reference on every return path of render_svg.
struct GObjectUnref {
  void operator()(void* p) const { g_object_unref(p); }
};

// Renders an SVG document into size x size, aspect kept and centred, straight alpha.
orblib::Result<RgbaImage> render_svg(std::span<const uint8_t> bytes, uint32_t size) {
  GError* err = nullptr;
  // Default flags: librsvg's own limits on nesting and element counts stay in force.
  std::unique_ptr<RsvgHandle, GObjectUnref> handle(
      rsvg_handle_new_from_data(bytes.data(), bytes.size(), &err));
  if (!handle) {
    std::string msg = err ? err->message : "unreadable SVG";
    if (err) g_error_free(err);
    return orblib::make_error("SVG: {}", msg);
  }
  const int side = static_cast<int>(size);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, side, side);
  // cairo reports failure through the surface's status instead of a null pointer, so the error
  // surface still has to be destroyed.
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return orblib::make_error("SVG: no surface of {} pixels", size);
  }
  cairo_t* cr = cairo_create(surface);
  // librsvg scales the document to fit this rectangle and centres it. The new surface starts out
  // transparent, so the margins of a non-square icon stay clear.
  const RsvgRectangle viewport{0, 0, double(side), double(side)};
  const gboolean ok = rsvg_handle_render_document(handle.get(), cr, &viewport, &err);
  cairo_destroy(cr);
  if (!ok) {
    std::string msg = err ? err->message : "render failed";
    if (err) g_error_free(err);
    cairo_surface_destroy(surface);
    return orblib::make_error("SVG: {}", msg);
  }
  // Finishes pending drawing; cairo requires it before the pixel memory is read directly.
  cairo_surface_flush(surface);
  RgbaImage out;
  out.width = out.height = size;
  out.pixels.resize(size_t(size) * size * 4);
  const uint8_t* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < side; ++y) {
    // The stride is in bytes and chosen by cairo, so rows are located with it and not with size *
    // 4. The output has no padding between rows.
    const auto* row = reinterpret_cast<const uint32_t*>(data + size_t(y) * stride);
    for (int x = 0; x < side; ++x) {
      const uint32_t px = row[x];  // premultiplied ARGB in native order
      const uint32_t a = px >> 24;
      uint8_t* o = &out.pixels[(size_t(y) * size + x) * 4];
      // Avoids dividing by zero in `un`, as a fully transparent pixel has no colour to recover.
      if (a == 0) {
        o[0] = o[1] = o[2] = o[3] = 0;
        continue;
      }
      // Undoes premultiplication with rounding. With a = 128 and c = 64: (64 * 255 + 64) / 128 =
      // 128. The min keeps a channel larger than its alpha from wrapping in uint8_t.
      const auto un = [a](uint32_t c) {
        return uint8_t(std::min<uint32_t>(255, (c * 255 + a / 2) / a));
      };
      o[0] = un((px >> 16) & 0xff);
      o[1] = un((px >> 8) & 0xff);
      o[2] = un(px & 0xff);
      o[3] = uint8_t(a);
    }
  }
  cairo_surface_destroy(surface);
  return out;
}

}  // namespace

// The order of the pushes is the search precedence, so user folders shadow system ones. Without
// HOME the folders derived from it are left out. The xsettings_icon_theme callback is left unset
// for the caller to supply.
IconThemeEnv IconThemeEnv::from_env(const app_scanner::AppEnv& env) {
  IconThemeEnv out;
  const auto home = env.get("HOME");
  if (home) out.base_dirs.push_back(fs::path(*home) / ".icons");
  if (auto d = env.get("XDG_DATA_HOME")) {
    out.base_dirs.push_back(fs::path(*d) / "icons");
  } else if (home) {
    out.base_dirs.push_back(fs::path(*home) / ".local/share/icons");
  }
  const std::string dirs = env.get("XDG_DATA_DIRS").value_or("/usr/local/share:/usr/share");
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    // Empty pieces are skipped, so "/a::/b" gives "/a/icons" and "/b/icons" and not a relative
    // "icons" folder.
    if (end > start) out.base_dirs.push_back(fs::path(dirs.substr(start, end - start)) / "icons");
    start = end + 1;
  }
  if (auto d = env.get("XDG_CURRENT_DESKTOP")) {
    size_t s = 0;
    while (s <= d->size()) {
      size_t e = d->find(':', s);
      if (e == std::string::npos) e = d->size();
      if (e > s) out.desktops.push_back(d->substr(s, e - s));
      s = e + 1;
    }
  }
  return out;
}

// Exact, case-sensitive match. The returned view points at a string literal, so it stays valid for
// the life of the program.
std::optional<std::string_view> desktop_default_icon_theme(std::string_view desktop) {
  for (const auto& d : kDesktopThemes) {
    if (d.desktop == desktop) return d.theme;
  }
  return std::nullopt;
}

bool IconSizeDir::matches(uint32_t wanted) const {
  switch (type) {
    case IconDirType::Fixed:
      return wanted == size;
    case IconDirType::Scalable:
      return min_size <= wanted && wanted <= max_size;
    case IconDirType::Threshold:
      // The lower bound is written as an addition because size - threshold would wrap for a size
      // below the threshold, and 64 bits keep both sums from overflowing. Size 48 with threshold 2
      // accepts 46 to 50.
      return uint64_t(wanted) + threshold >= size && wanted <= uint64_t(size) + threshold;
  }
  return false;
}

orblib::Result<IconTheme> parse_index_theme(std::string_view name, std::string_view text) {
  auto kf = KeyFile::parse(text);
  if (!kf) return std::unexpected(kf.error());
  const auto* main = kf->group("Icon Theme");
  if (!main) return orblib::make_error("no [Icon Theme] group");
  // Only the key's presence is required. An empty list parses to a theme without folders, which
  // still contributes its Inherits.
  if (!main->find("Directories")) return orblib::make_error("no Directories key");
  IconTheme t;
  t.name = std::string(name);
  t.inherits = comma_list(*main, "Inherits");
  for (const auto& sub : comma_list(*main, "Directories")) {
    const auto* g = kf->group(sub);
    if (!g) continue;  // a listed folder without a group has no size: unusable
    // The entry is appended to each theme root, so absolute paths and anything containing ".." are
    // dropped to keep lookups below the root. Nested entries such as "48x48/apps" pass.
    if (sub.empty() || sub.starts_with('/') || sub.find("..") != std::string::npos) continue;
    const auto size = parse_u32(*g, "Size");
    if (!size || *size == 0) continue;
    // A missing or unreadable Scale counts as 1. Folders for other scales are left out, so their
    // icons can't be mistaken for ones of the plain size.
    if (parse_u32(*g, "Scale").value_or(1) != 1) continue;
    IconSizeDir d;
    d.subdir = sub;
    d.size = *size;
    const auto type = g->string("Type").value_or("Threshold");
    if (type == "Fixed") {
      d.type = IconDirType::Fixed;
    } else if (type == "Scalable") {
      d.type = IconDirType::Scalable;
    } else {
      d.type = IconDirType::Threshold;
    }
    // Missing bounds collapse to Size, so a Scalable folder of size 48 with neither key matches
    // only 48.
    d.min_size = parse_u32(*g, "MinSize").value_or(d.size);
    d.max_size = parse_u32(*g, "MaxSize").value_or(d.size);
    d.threshold = parse_u32(*g, "Threshold").value_or(2);
    t.dirs.push_back(std::move(d));
  }
  return t;
}

// Tries the XSETTINGS theme, then the default of the first desktop name, then hicolor; a name that
// isn't installed falls through to the next. The resolver keeps a reference to `env`, so the
// environment must outlive it.
IconResolver::IconResolver(const IconThemeEnv& env) : env_(env) {
  std::optional<std::string> chosen;
  if (env.xsettings_icon_theme) {
    auto x = env.xsettings_icon_theme();
    if (x && theme_installed(env, *x)) chosen = *x;
  }
  if (!chosen && !env.desktops.empty()) {
    auto t = desktop_default_icon_theme(env.desktops.front());
    if (t && theme_installed(env, *t)) chosen = std::string(*t);
  }
  theme_name_ = chosen.value_or(std::string(kHicolor));
  std::set<std::string> seen;
  // When hicolor itself was chosen this adds nothing, and the next line loads it once. If hicolor
  // isn't installed either, the chain is empty and only the pixmaps folder is left to search.
  collect_chain(env, theme_name_, seen, chain_);
  if (auto h = load_theme(env, kHicolor)) chain_.push_back(std::move(*h));
}

// Absent folders are remembered as null too, so one missing from disk is checked once and not once
// per icon. Changes made to a folder after its first check stay invisible to this resolver.
std::shared_ptr<const IconDirIndex> IconResolver::index_of(const fs::path& dir) const {
  auto it = checked_.find(dir.native());
  if (it != checked_.end()) return it->second;
  auto idx = dir_index(dir);
  checked_.emplace(dir.native(), idx);
  return idx;
}

std::vector<std::string> IconResolver::chain() const {
  std::vector<std::string> out;
  for (const auto& t : chain_) out.push_back(t.name);
  return out;
}

std::optional<fs::path> IconResolver::find_in_theme(const IconTheme& t, std::string_view name,
                                                    uint32_t size) const {
  std::optional<fs::path> best;
  const IconSizeDir* best_dir = nullptr;
  bool best_bigger = false;
  // The first folder in index order that matches the size and holds the name wins at once; the
  // rest only compete as fallbacks. Wanting 64 with fixed folders 48, 128 and 256, 48 is taken
  // first, 128 replaces it as large enough, and 256 loses as larger than needed. Wanting 512, the
  // same folders end at 256.
  for (const auto& d : t.dirs) {
    for (const auto& root : t.roots) {
      const fs::path dir = root / d.subdir;
      auto idx = index_of(dir);
      if (!idx) continue;
      auto it = idx->names.find(std::string(name));
      if (it == idx->names.end()) continue;
      if (d.matches(size)) return with_first_ext(dir, name, it->second);
      // Else the smallest that is at least the wanted size, else the largest.
      const bool bigger = d.largest() >= size;
      bool take = false;
      if (!best_dir) {
        take = true;
      } else if (bigger != best_bigger) {
        // A folder that is large enough replaces one that is too small, and never the reverse,
        // whatever the distances.
        take = bigger;
      } else if (bigger) {
        // Strict comparisons here and below mean that on a tie the folder listed first stays.
        take = d.largest() < best_dir->largest();
      } else {
        take = d.largest() > best_dir->largest();
      }
      if (take) {
        best = with_first_ext(dir, name, it->second);
        best_dir = &d;
        best_bigger = bigger;
      }
      break;  // the first root holding it stands for this size dir
    }
  }
  return best;
}

// Takes no size, because the pixmaps folder has no size information. An empty path in the
// environment turns this step off.
std::optional<fs::path> IconResolver::find_unthemed(std::string_view name) const {
  if (env_.pixmaps.empty()) return std::nullopt;
  auto idx = index_of(env_.pixmaps);
  if (!idx) return std::nullopt;
  auto it = idx->names.find(std::string(name));
  if (it == idx->names.end()) return std::nullopt;
  return with_first_ext(env_.pixmaps, name, it->second);
}

std::optional<fs::path> IconResolver::find_name(std::string_view name, uint32_t size) const {
  // At most one ending is removed, to match the stems in the index: "foo.png.svg" is looked up as
  // "foo.png".
  for (std::string_view ext : {".png", ".svg", ".xpm"}) {
    if (name.size() > ext.size() && name.ends_with(ext)) {
      name.remove_suffix(ext.size());
      break;
    }
  }
  if (name.empty() || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  // Theme order outranks size: any size found in an earlier theme is returned before an exact
  // match in a parent is considered.
  for (const auto& t : chain_) {
    if (auto f = find_in_theme(t, name, size)) return f;
  }
  return find_unthemed(name);
}

std::optional<fs::path> IconResolver::resolve(std::string_view icon, uint32_t size) const {
  // An absolute path is used whatever its size. If it isn't a regular file, its base name is not
  // searched for in the themes; the fallback icon is used directly, as for an empty string.
  if (icon.starts_with('/')) {
    if (is_regular(fs::path(icon))) return fs::path(icon);
  } else if (!icon.empty()) {
    if (auto f = find_name(icon, size)) return f;
  }
  return find_name(kFallbackIcon, size);
}

orblib::Result<RgbaImage> fit_icon(const RgbaImage& img, uint32_t size) {
  if (img.width == 0 || img.height == 0) return orblib::make_error("empty image");
  if (img.width == size && img.height == size) return img;
  const bool wide = img.width >= img.height;
  const uint64_t long_side = wide ? img.width : img.height;
  const uint64_t short_side = wide ? img.height : img.width;
  // Scales the short side with rounding, in 64 bits so the product can't overflow. 200 x 50 into
  // 128 gives (50 * 128 + 100) / 200 = 32. A 1000 x 1 strip would round to 0, so the max keeps one
  // row. The result never exceeds `size`, which keeps the offsets below from going negative.
  const uint32_t fitted_short =
      uint32_t(std::max<uint64_t>(1, (short_side * size + long_side / 2) / long_side));
  const uint32_t w = wide ? size : fitted_short;
  const uint32_t h = wide ? fitted_short : size;
  auto scaled = orblib::image_utils::scale_image(img, {w, h});
  if (!scaled) return std::unexpected(scaled.error());
  // Nothing to centre: the scaled image already fills the square.
  if (w == size && h == size) return scaled;
  RgbaImage out;
  out.width = out.height = size;
  out.pixels.assign(size_t(size) * size * 4, 0);
  // For the 128 x 32 example x0 is 0 and y0 is 48, leaving 48 clear rows above and below. An odd
  // remainder puts the extra row or column at the bottom or right.
  const uint32_t x0 = (size - w) / 2, y0 = (size - h) / 2;
  for (uint32_t y = 0; y < h; ++y) {
    std::memcpy(&out.pixels[((size_t(y0) + y) * size + x0) * 4], &scaled->pixels[size_t(y) * w * 4],
                size_t(w) * 4);
  }
  return out;
}

orblib::Result<RgbaImage> load_icon_file(const fs::path& file, uint32_t size) {
  // The comparison is case sensitive, so "icon.SVG" takes the PNG branch and is refused there for
  // its signature.
  const std::string ext = file.extension().native();
  if (ext == ".svg") {
    auto bytes = read_icon_bytes(file, kMaxSvgBytes);
    if (!bytes) return std::unexpected(bytes.error());
    // An SVG is drawn straight at the target size, so it skips fit_icon and loses no detail to
    // rescaling.
    return render_svg(*bytes, size);
  }
  if (ext == ".xpm") {
    auto bytes = read_icon_bytes(file, kMaxXpmBytes);
    if (!bytes) return std::unexpected(bytes.error());
    auto img = orblib::image_utils::decode_xpm(*bytes);
    if (!img) return std::unexpected(img.error());
    if (img->width > kMaxXpmSide || img->height > kMaxXpmSide) {
      return orblib::make_error("XPM of {} x {} pixels (at most {} a side)", img->width,
                                img->height, kMaxXpmSide);
    }
    return fit_icon(*img, size);
  }
  // PNG, and anything else a path names, is read as PNG.
  auto bytes = read_icon_bytes(file, kMaxPngBytes);
  if (!bytes) return std::unexpected(bytes.error());
  // Must come before the decode: a small compressed file can declare huge sides, and the byte cap
  // alone doesn't limit the memory the pixels need.
  if (auto ok = check_png_sides(*bytes); !ok) return std::unexpected(ok.error());
  auto img = orblib::image_utils::decode_still_image(*bytes, orblib::image_utils::ImageFormat::Png);
  if (!img) return std::unexpected(img.error());
  return fit_icon(*img, size);
}

ThemeIcon theme_icon_rgba(const app_scanner::ParsedBundle& app, uint32_t size,
                          const IconResolver& resolver) {
  ThemeIcon out;
  // icon_path is used only when the entry has no icon value. Either one goes through resolve, so
  // an unknown name ends at the fallback icon.
  out.file = resolver.resolve(app.icon.empty() ? app.icon_path : app.icon, size);
  if (!out.file) return out;
  auto img = load_icon_file(*out.file, size);
  if (!img) {
    ORB_WARN("system_apps: no icon from {}: {}", lossy(*out.file), img.error().message());
    return out;
  }
  // Eight header bytes, then the pixels. For a 128 x 128 icon that is 8 + 65536 bytes.
  out.rgba.resize(8 + img->pixels.size());
  for (int i = 0; i < 4; ++i) {
    // Shifting the bytes out gives little-endian order on any host: 128 becomes 80 00 00 00 in
    // hex.
    out.rgba[i] = uint8_t(img->width >> (8 * i));
    out.rgba[4 + i] = uint8_t(img->height >> (8 * i));
  }
  std::memcpy(out.rgba.data() + 8, img->pixels.data(), img->pixels.size());
  return out;
}

// Process-wide and never reset, so a meaningful reading is the difference between two calls.
uint64_t icon_dir_index_builds() {
  auto& cache = dir_index_cache();
  std::lock_guard lock(cache.mu);
  return cache.builds;
}

}  // namespace tarnoli::system_apps
