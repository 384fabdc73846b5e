// Desktop-entry icons through the freedesktop icon themes: the theme the desktop uses, its
// Inherits chain, the size-matching directory lookup over an index per theme directory, and
// the decoding of the file found (PNG, SVG through librsvg, XPM) fitted into size x size.
//
//   IconThemeEnv env = IconThemeEnv::from_env(AppEnv::from_process());
//   IconResolver r(env);                       // once per scan: the theme and its chain
//   auto file = r.find("firefox", 128);        // the file the desktop's menus show
//   auto icon = theme_icon_rgba(app, 128, r);  // 8-byte header + straight RGBA, or empty
//
// Everything read is untrusted: files are opened non-blocking and must be regular, and each
// format has a cap on bytes and sides.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "orblib/common/error.h"
#include "orblib/utils/image/still_image.h"
#include "tarnoli/modules/system_apps/app_scanner/app_scanner.h"

namespace tarnoli::system_apps {

// Where the icon lookup looks, so tests build a tree of their own.
struct IconThemeEnv {
  // ~/.icons, $XDG_DATA_HOME/icons, each $XDG_DATA_DIRS + "/icons", in that order.
  std::vector<std::filesystem::path> base_dirs;
  // Unthemed icons, searched after the whole chain.
  std::filesystem::path pixmaps = "/usr/share/pixmaps";
  // $XDG_CURRENT_DESKTOP split at ":".
  std::vector<std::string> desktops;
  // The XSETTINGS `Net/IconThemeName`; the shell hands it in. Unset or none: no display.
  std::function<std::optional<std::string>()> xsettings_icon_theme;

  static IconThemeEnv from_env(const app_scanner::AppEnv& env);
};

// The theme a desktop installs as its default, by the first desktop name (GNOME, KDE, MATE).
std::optional<std::string_view> desktop_default_icon_theme(std::string_view desktop);

enum class IconDirType : uint8_t { Fixed, Scalable, Threshold };

// One size directory of a theme, from its index.theme group.
struct IconSizeDir {
  std::string subdir;
  uint32_t size = 0;
  uint32_t min_size = 0;
  uint32_t max_size = 0;
  uint32_t threshold = 2;
  IconDirType type = IconDirType::Threshold;

  bool matches(uint32_t wanted) const;
  // What "bigger than wanted" compares: the largest size the dir serves.
  uint32_t largest() const { return type == IconDirType::Scalable ? max_size : size; }
};

struct IconTheme {
  std::string name;
  std::vector<std::filesystem::path> roots;  // the theme's folder in each base dir holding it
  std::vector<IconSizeDir> dirs;             // Scale 1 only
  std::vector<std::string> inherits;
};

// Parses the text of an index.theme. Refuses one without [Icon Theme] or Directories.
orblib::Result<IconTheme> parse_index_theme(std::string_view name, std::string_view text);

// The names of one size folder, as the process-wide cache holds them.
struct IconDirIndex;

// Extensions of an icon file in lookup order; bits of an index entry.
enum IconExt : uint8_t { kExtPng = 1, kExtSvg = 2, kExtXpm = 4 };

// One scan's view of the icon themes: the chosen theme and its chain are read when it is
// made; the per-directory indexes come from a process-wide cache rebuilt when a directory's
// modification time changes, each folder checked once per resolver. One thread at a time.
class IconResolver {
 public:
  explicit IconResolver(const IconThemeEnv& env);

  const std::string& theme_name() const { return theme_name_; }
  // The themes searched, in order, "hicolor" last.
  std::vector<std::string> chain() const;

  // The file for an icon name (an ".png", ".svg" or ".xpm" ending is dropped first) at
  // `size`; none when no theme, nor the pixmaps folder, has it.
  std::optional<std::filesystem::path> find_name(std::string_view name, uint32_t size) const;
  // `Icon=` as written: an absolute path is that file (when regular), a name goes through
  // find_name, then "application-x-executable" the same way.
  std::optional<std::filesystem::path> resolve(std::string_view icon, uint32_t size) const;

 private:
  std::optional<std::filesystem::path> find_in_theme(const IconTheme& t, std::string_view name,
                                                     uint32_t size) const;
  std::optional<std::filesystem::path> find_unthemed(std::string_view name) const;

  std::shared_ptr<const IconDirIndex> index_of(const std::filesystem::path& dir) const;

  const IconThemeEnv& env_;
  std::string theme_name_;
  std::vector<IconTheme> chain_;
  // The folders this resolver has checked (null: absent).
  mutable std::unordered_map<std::string, std::shared_ptr<const IconDirIndex>> checked_;
};

// What theme_icon_rgba produced besides the pixels.
struct ThemeIcon {
  // The buffer of the native file-icon call: width, height (u32 little-endian), then RGBA
  // rows, here in straight alpha. Empty: no icon.
  std::vector<uint8_t> rgba;
  std::optional<std::filesystem::path> file;  // the resolved file, even when it did not decode
};

// Reads and decodes one icon file by its extension and fits it, aspect kept and centred, into
// size x size. Errors name what is wrong (cap, damaged data, not a regular file).
orblib::Result<orblib::image_utils::RgbaImage> load_icon_file(const std::filesystem::path& file,
                                                              uint32_t size);

// The icon of a desktop entry at `size`: its Icon resolved and decoded. A damaged file gives
// an empty buffer and a Warn naming it.
ThemeIcon theme_icon_rgba(const app_scanner::ParsedBundle& app, uint32_t size,
                          const IconResolver& resolver);

// Fits `img` into size x size: scaled with its aspect kept, centred on transparent pixels.
orblib::Result<orblib::image_utils::RgbaImage> fit_icon(const orblib::image_utils::RgbaImage& img,
                                                        uint32_t size);

// Caps of icon files.
inline constexpr uint64_t kMaxSvgBytes = 4 * 1024 * 1024;
inline constexpr uint64_t kMaxXpmBytes = 1024 * 1024;
inline constexpr uint32_t kMaxXpmSide = 1024;
inline constexpr uint64_t kMaxPngBytes = 16 * 1024 * 1024;
inline constexpr uint32_t kMaxPngSide = 4096;
inline constexpr uint64_t kMaxIndexThemeBytes = 1024 * 1024;

// How many directory indexes were built (not answered from the cache), for tests.
uint64_t icon_dir_index_builds();

}  // namespace tarnoli::system_apps
