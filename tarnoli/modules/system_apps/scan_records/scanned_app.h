// The published record of one application and the scan that builds the records: the scan
// roots, the filter, the de-duplication and the snapshot that search and window switching
// read. The icon work of a scan lives in the driver above this.
//
//   auto roots = scan_roots(default_scan_roots(env), extra_dirs);
//   ScanResult r = scan_all_roots(roots, cx, &resolver, 128);
//   publish_scanned_apps(build_published_map(r.list));
//   auto snap = scanned_apps_snapshot();   // keep it as long as you like
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tarnoli/modules/system_apps/app_scanner/app_scanner.h"

namespace tarnoli::system_apps {

class IconResolver;

struct ScanRoot {
  std::string path;
  bool recursive = true;
  friend bool operator==(const ScanRoot&, const ScanRoot&) = default;
};

// One application as a scan publishes it.
struct ScannedApp {
  int64_t mtime_ms = 0;
  std::string bundle_id;
  std::string path;       // the bundle folder or the desktop entry file
  std::string icon_path;  // a bundle's icon file with ".icns"; a desktop entry's resolved file
  std::string exec_path;
  std::string short_version;
  app_scanner::LocalizedNames display_names;
  bool from_extra_dir = false;
  // Desktop entries: what launching and window matching read.
  app_scanner::AppKind kind = app_scanner::AppKind::Bundle;
  std::string exec;
  std::string work_dir;
  bool terminal = false;
  std::string startup_wm_class;
  std::string icon;  // Icon as written
  // What the icon plan compares: bundles mtime_ms; desktop entries the later of the entry's
  // and its resolved icon file's time (an edited Icon= may name an older file).
  int64_t icon_mtime_ms = 0;

  ScannedApp clone() const { return *this; }
  // (none, base name), then each (tag, name) of by_lang whose tag parses and whose primary
  // language subtag is one of `langs`, in map order.
  std::vector<std::pair<std::optional<std::string>, std::string>> all_display_names(
      const std::vector<std::string>& langs) const;
  // The scanner's record as a launch needs it.
  app_scanner::ParsedBundle to_parsed() const;

  friend bool operator==(const ScannedApp&, const ScannedApp&) = default;
};

// Bundle identifiers never listed (the system's own agents).
extern const std::vector<std::string_view> excluded_bundle_ids;

// $XDG_DATA_HOME/applications (else ~/.local/share/applications), then each
// $XDG_DATA_DIRS + "/applications" (else /usr/local/share, /usr/share), all recursive.
std::vector<ScanRoot> default_scan_roots(const app_scanner::AppEnv& env);
// The default roots followed by the extra folders, in their order.
std::vector<ScanRoot> scan_roots(const std::vector<ScanRoot>& defaults,
                                 const std::vector<ScanRoot>& extra);

// Path equality component by component ("a//b/" is "a/b").
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// A system component (under /System/Library/, no "Applications" component) must have an icon
// to be listed; everything else is kept.
inline constexpr std::string_view kSystemLibrary = "/System/Library/";
bool keep_bundle(const app_scanner::ParsedBundle& b,
                 std::string_view system_library = kSystemLibrary);

struct ScanResult {
  std::map<std::string, ScannedApp> by_bundle_id;
  std::vector<ScannedApp> list;                               // by_bundle_id's records in its order
  std::vector<std::pair<std::string, std::string>> failures;  // dropped by the driver
};

// Scans every root in order. `defaults` tells which roots are default ones. Desktop entries:
// the first root wins (the scanner's seen ids); a bundle, or a bundle against a desktop entry:
// the newer mtime_ms wins, ties keep the first. With a resolver, a desktop entry's icon_path
// and icon_mtime_ms come from the file its Icon resolves to at `icon_size`.
ScanResult scan_all_roots(const std::vector<ScanRoot>& roots, const std::vector<ScanRoot>& defaults,
                          app_scanner::ScanContext& cx, const IconResolver* resolver,
                          uint32_t icon_size, std::string_view system_library = kSystemLibrary);

using ScannedAppMap = std::unordered_map<std::string, ScannedApp>;

// Every record under its path, and under its exec_path unless two or more records claim that
// one (a wrapper such as /usr/bin/flatpak or env names no single app).
std::shared_ptr<const ScannedAppMap> build_published_map(const std::vector<ScannedApp>& list);

// The process-wide snapshot: empty until the first publication; a published map never changes.
std::shared_ptr<const ScannedAppMap> scanned_apps_snapshot();
void publish_scanned_apps(std::shared_ptr<const ScannedAppMap> map);

}  // namespace tarnoli::system_apps
