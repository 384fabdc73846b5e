// The app scanner: turns what is installed into `ParsedBundle` records and starts an
// application from its record. A walk finds desktop entries ("*.desktop", the Linux form of
// an application) and application bundles (folders "*.app" with Contents/Info.plist, read
// through the native helper's property-list bridge) with all their localized names. A
// process-wide parse cache keeps unchanged records from being read again.
//
//   ScanContext cx = ScanContext::from_process();
//   ScanOutput out;
//   for (const auto& root : roots) scan_dir(root, out, cx);   // one cx: shadowing across roots
//   auto pid = open_app(out.bundles[0], AppEnv::from_process());
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "orbgui/localization/lang_tag.h"
#include "orblib/common/error.h"
#include "tarnoli/modules/system_apps/app_scanner/strings_file.h"

namespace tarnoli::system_apps::app_scanner {

// ---- records -------------------------------------------------------------------------

// The display name of an app in several languages.
struct LocalizedNames {
  std::string base;                                         // used when no language matches
  std::map<std::string, std::string, std::less<>> by_lang;  // normalised tag -> non-empty name
  friend bool operator==(const LocalizedNames&, const LocalizedNames&) = default;
};

enum class AppKind : uint8_t { Bundle, DesktopEntry };

// What the scanner produces for one application.
struct ParsedBundle {
  AppKind kind = AppKind::Bundle;
  std::string path;       // the bundle folder or the desktop entry file, as found (links kept)
  std::string bundle_id;  // CFBundleIdentifier, or the desktop-file id; never empty
  int64_t mtime_ms = 0;   // the folder's or file's modification time, whole seconds x 1000
  std::string short_version;
  // The program: Contents/MacOS/<CFBundleExecutable> (empty when that key is absent or not a
  // plain file name), or the first word of Exec through PATH and realpath.
  std::string exec_path;
  // Contents/Resources/<CFBundleIconFile>, or Icon when it is an absolute path.
  std::string icon_path;
  LocalizedNames display_names;
  bool hidden = false;
  bool has_icon = false;
  // Desktop entries only: what launching and window matching need, as the entry gives them
  // (key-file escapes resolved).
  std::string exec;
  std::string try_exec;
  std::string work_dir;  // Path
  bool terminal = false;
  std::string startup_wm_class;
  std::string icon;  // Icon as written: a theme name or a path
  friend bool operator==(const ParsedBundle&, const ParsedBundle&) = default;
};

// The ten Info.plist keys the scanner reads; text members absent from the JSON are empty.
struct ParsedPlist {
  std::string CFBundleName;
  std::string CFBundleIdentifier;
  std::string CFBundleDisplayName;
  std::string CFBundleShortVersionString;
  std::string CFBundleVersion;
  std::string CFBundleExecutable;
  std::string CFBundleIconFile;
  std::string CFBundleIconName;
  std::shared_ptr<const nlohmann::json> LSUIElement;       // null when absent
  std::shared_ptr<const nlohmann::json> LSBackgroundOnly;  // null when absent

  // Refuses a text member of another JSON type with json_record's "invalid type" text.
  static orblib::Result<ParsedPlist> from_json(std::string_view text);
};

// The keys of `ParsedPlist`, in its field order: what the bridge is asked for.
extern const std::vector<std::string_view> kParsedPlistKeys;

struct ScanOutput {
  std::vector<ParsedBundle> bundles;
  std::vector<std::pair<std::string, std::string>> failures;  // (path, message)
};

// ---- environment ---------------------------------------------------------------------

// The environment a scan and a launch read, as "NAME=VALUE" entries, so tests set it by hand.
struct AppEnv {
  std::vector<std::string> env;

  static AppEnv from_process();
  // The value of NAME; an empty value counts as unset.
  std::optional<std::string> get(std::string_view name) const;
  // `env` without the entries of these names.
  std::vector<std::string> without(std::initializer_list<std::string_view> names) const;
};

// A POSIX locale name split as the Desktop Entry rules match it: lang_COUNTRY.ENCODING@MODIFIER
// (the encoding is ignored).
struct PosixLocale {
  std::string lang;
  std::string country;
  std::string modifier;
  // Parses "sr_RS@latin", "zh_CN.UTF-8" and tags such as "zh-CN"; none for "C", "POSIX", "".
  static std::optional<PosixLocale> parse(std::string_view name);
  // The locale names a Name[...] key is looked up under, best first.
  std::vector<std::string> candidates() const;
};

// The user's first preferred locale name: LANGUAGE's first entry, then LC_ALL, LC_MESSAGES,
// LANG; none when all are unset or empty.
std::optional<std::string> preferred_locale_name(const AppEnv& env);

// The user's first preferred language as a tag, through locale_tag_from_posix; none stays none
// (no "en-US" default). Computed once for the process.
std::optional<orbgui::LangTag> system_language();
std::optional<orbgui::LangTag> system_language_from(const AppEnv& env);

// What one scan of several roots shares.
struct ScanContext {
  // The language filter's input: the primary subtag of the system language.
  std::optional<std::string> system_lang;
  // The user's preferred locale (Name[...] choice) and its tag.
  std::optional<PosixLocale> preferred;
  std::string preferred_tag;
  // $XDG_CURRENT_DESKTOP split at ":"; unset: empty.
  std::vector<std::string> desktops;
  // PATH for TryExec and exec_path.
  std::string path;
  // Desktop-file ids met so far in this scan, skipped or not: a later file with one of them is
  // not read (a user's Hidden copy hides the system's).
  std::set<std::string, std::less<>> seen_ids;

  static ScanContext from_env(const AppEnv& env);
  static ScanContext from_process();
};

// ---- the walk ------------------------------------------------------------------------

// A directory (links followed) named "*.app" with a regular file Contents/Info.plist.
bool is_app_bundle(const std::filesystem::path& path);

// Walks `dir`: desktop entries and bundles into `out.bundles`, failures into `out.failures`.
// Skips "." names and ".bundle" folders, never enters an app bundle, follows links once per
// (device, inode) and to a depth of kMaxWalkDepth.
void scan_dir(const std::filesystem::path& dir, ScanOutput& out, ScanContext& cx);

inline constexpr int kMaxWalkDepth = 32;

// The listing step: the next entry that could be read, skipping those whose reading failed;
// none at the end.
std::optional<std::filesystem::directory_entry> next_dir_entry(
    std::filesystem::directory_iterator& it);

// ---- bundles -------------------------------------------------------------------------

orblib::Result<ParsedBundle> parse_app_bundle(const std::filesystem::path& path,
                                              const ScanContext& cx);

bool plist_truthy(const nlohmann::json& v);

// Per-language name tables by normalised tag.
using NameTables = std::map<std::string, NameTable, std::less<>>;

// `base`, plus for each table the first non-empty value among `keys`; with the system
// language zh only zh, en, ja and ko are kept.
LocalizedNames merge_localized_names(std::string_view base, const NameTables& tables,
                                     const std::vector<std::string_view>& keys,
                                     const std::optional<std::string>& system_lang);

// "zh_CN" -> "zh-CN"; nothing else changes.
std::string normalize_lang_tag(std::string_view name);

// The path with its extension set to "icns".
std::filesystem::path icon_file_with_icns_ext(const std::filesystem::path& path);

// Reads an InfoPlist.strings file, text or binary; the error is the message to log.
orblib::Result<NameTable> read_strings_file(const std::filesystem::path& path);

// ---- desktop entries -----------------------------------------------------------------

// The outcome of reading one desktop entry.
struct DesktopSkip {};  // NoDisplay, Hidden, not an application, not for this desktop, TryExec
using DesktopResult = std::variant<ParsedBundle, DesktopSkip>;

// Reads the entry at `file` whose desktop-file id is `id`. The error is the reason it is
// malformed (the caller logs it); a skip is no failure.
orblib::Result<DesktopResult> parse_desktop_entry(const std::filesystem::path& file,
                                                  std::string_view id, const ScanContext& cx);

// The desktop-file id of `file` below `root`: "/" replaced by "-", ".desktop" removed.
std::string desktop_file_id(const std::filesystem::path& root, const std::filesystem::path& file);

// ---- the parse cache -----------------------------------------------------------------

// Records by path. Bundles are valid while the folder's whole-second time is unchanged;
// desktop entries while mtime (nanoseconds), size and inode are, since packages rewrite an
// entry within a second. Failures are never stored. `mu` is held for a lookup or a store
// only, never while files are read.
struct ParseCache {
  struct BundleSlot {
    int64_t mtime_ms;
    std::shared_ptr<const ParsedBundle> bundle;
  };
  struct EntrySlot {
    int64_t mtime_ns;
    uint64_t size;
    uint64_t inode;
    std::string lang_key;                        // the language inputs the names came from
    std::shared_ptr<const ParsedBundle> bundle;  // null: skipped for good (NoDisplay, ...)
    // Checked at every scan, never answered from the cache.
    std::string try_exec;
    std::vector<std::string> only_show_in, not_show_in;
  };
  std::mutex mu;
  std::map<std::string, BundleSlot, std::less<>> bundles;  // guarded by mu
  std::map<std::string, EntrySlot, std::less<>> entries;   // guarded by mu
  size_t bundle_hits = 0;                                  // guarded by mu
  size_t entry_hits = 0;                                   // guarded by mu
};

// The process-wide cache, created on first use; entries are added and replaced, never removed.
ParseCache& parse_cache();

// ---- launching -----------------------------------------------------------------------

// The argument vector a launch of `app` runs: a desktop entry's Exec split (Terminal through
// $TERMINAL or x-terminal-emulator), or a bundle's executable. Errors: "malformed Exec: {}",
// "program not found: {}", "no terminal emulator".
orblib::Result<std::vector<std::string>> app_argv(const ParsedBundle& app, const AppEnv& env);

// Starts `app` detached: a new session, stdio on /dev/null, no descriptor of ours, the
// environment without DESKTOP_STARTUP_ID and XDG_ACTIVATION_TOKEN, in Path (when a folder) or
// HOME; reaped in the background. Gives the pid, or the error text (the spawn's errno text).
orblib::Result<pid_t> open_app(const ParsedBundle& app, const AppEnv& env);

}  // namespace tarnoli::system_apps::app_scanner
