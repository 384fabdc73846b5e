// Scan roots, filtering, de-duplication and the published snapshot.
#include "tarnoli/modules/system_apps/scan_records/scanned_app.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "orbgui/localization/lang_tag.h"
#include "orblib/sync/tiny_lock.h"
#include "tarnoli/modules/system_apps/scan_records/icon_theme.h"

namespace tarnoli::system_apps {
namespace {

namespace fs = std::filesystem;
using app_scanner::AppKind;
using app_scanner::ParsedBundle;

// Walks the application folders, keeps the applications worth listing, settles duplicates by
// bundle id and holds the result for readers. For each root, scan_one_root gathers parsed bundles
// and failures, keep_bundle filters them and to_scanned makes the records, resolving a desktop
// entry's icon when a resolver is given. build_published_map then indexes the records by path and
// executable, and publish_scanned_apps swaps that map into one locked cell. Readers copy the
// shared pointer, so a map they hold survives later publications.
std::optional<int64_t> file_mtime_ms(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  // Fractions of a second are dropped, so two files changed within the same second compare as
  // equally old.
  return int64_t(st.st_mtim.tv_sec) * 1000;
}

// stat follows symbolic links, so a link to a regular file counts, while a broken link gives
// false.
bool regular_file_at(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<std::string> split_colon(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  // Empty parts are skipped, so "a::b:" gives a and b. When no colon is left, end becomes the
  // length and start moves one past it, which ends the loop.
  while (start <= s.size()) {
    size_t end = s.find(':', start);
    if (end == std::string_view::npos) end = s.size();
    if (end > start) out.emplace_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Looks at the direct entries only, ignoring case, and judges by name without opening anything. A
// missing or unreadable folder counts as having no icon.
bool has_icon_file_in_resources(const fs::path& bundle) {
  std::error_code ec;
  fs::directory_iterator it(bundle / "Contents/Resources", ec);
  if (ec) return false;
  while (auto e = app_scanner::next_dir_entry(it)) {
    std::string name = e->path().native();
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    if (name.ends_with(".icns") || name.ends_with(".png") || name.ends_with(".tiff")) return true;
  }
  return false;
}

ScannedApp to_scanned(const ParsedBundle& b, bool from_extra, const IconResolver* resolver,
                      uint32_t icon_size) {
  ScannedApp a;
  a.mtime_ms = b.mtime_ms;
  a.bundle_id = b.bundle_id;
  a.path = b.path;
  a.exec_path = b.exec_path;
  a.short_version = b.short_version;
  a.display_names = b.display_names;
  a.from_extra_dir = from_extra;
  a.kind = b.kind;
  a.exec = b.exec;
  a.work_dir = b.work_dir;
  a.terminal = b.terminal;
  a.startup_wm_class = b.startup_wm_class;
  a.icon = b.icon;
  a.icon_mtime_ms = b.mtime_ms;
  if (b.kind == AppKind::Bundle) {
    if (!b.icon_path.empty())
      a.icon_path = app_scanner::icon_file_with_icns_ext(b.icon_path).native();
    return a;
  }
  // Without a resolver, the path the scanner supplied stays.
  a.icon_path = b.icon_path;
  if (resolver) {
    if (auto f = resolver->resolve(b.icon, icon_size)) {
      a.icon_path = f->native();
      // An entry changed at 9000 whose icon file dates from 4000 keeps 9000. If the file's time
      // cannot be read, the entry's own time stays.
      if (auto t = file_mtime_ms(*f)) a.icon_mtime_ms = std::max(a.mtime_ms, *t);
    } else {
      // An icon that resolves to nothing must not leave the scanner's path in the record.
      a.icon_path.clear();
    }
  }
  return a;
}

// Compares paths alone, so an extra folder that repeats a default root is treated as a default
// one.
bool is_default_root(const fs::path& p, const std::vector<ScanRoot>& defaults) {
  return std::ranges::any_of(defaults, [&](const ScanRoot& d) { return same_path(d.path, p); });
}

void scan_one_root(const ScanRoot& root, app_scanner::ScanContext& cx,
                   app_scanner::ScanOutput& out) {
  std::error_code ec;
  const auto st = fs::status(root.path, ec);
  // Any error while reading the status is reported this way too. The failure is recorded and the
  // function returns, so the remaining roots are still scanned.
  if (ec || !fs::exists(st)) {
    out.failures.emplace_back(root.path, "Directory does not exist");
    return;
  }
  if (!fs::is_directory(st)) {
    out.failures.emplace_back(root.path, "Path is not a directory");
    return;
  }
  // A root can itself be a bundle. It is parsed as one, and its contents are still searched below.
  if (app_scanner::is_app_bundle(root.path)) {
    if (auto b = app_scanner::parse_app_bundle(root.path, cx)) {
      out.bundles.push_back(std::move(*b));
    } else {
      out.failures.emplace_back(root.path, b.error().message());
    }
  }
  if (root.recursive) {
    app_scanner::scan_dir(root.path, out, cx);
    return;
  }
  fs::directory_iterator it(root.path, ec);
  if (ec) {
    out.failures.emplace_back(root.path, "Failed to read directory");
    return;
  }
  while (auto e = app_scanner::next_dir_entry(it)) {
    if (!app_scanner::is_app_bundle(e->path())) continue;
    if (auto b = app_scanner::parse_app_bundle(e->path(), cx)) {
      out.bundles.push_back(std::move(*b));
    } else {
      out.failures.emplace_back(e->path().native(), b.error().message());
    }
  }
}

struct SnapshotCell {
  // Starts with an empty map rather than a null pointer, so a reader that comes before the first
  // scan can use the snapshot directly.
  orblib::TinyLockRaw<std::shared_ptr<const ScannedAppMap>> ptr{
      std::make_shared<const ScannedAppMap>()};
};

SnapshotCell& snapshot_cell() {
  // Never deleted, so threads still reading while the process exits do not meet a destroyed cell.
  static SnapshotCell* c = new SnapshotCell;
  return *c;
}

}  // namespace

const std::vector<std::string_view> excluded_bundle_ids = {
    "com.apple.controlcenter", "com.apple.notificationcenterui", "com.apple.systemuiserver",
    "com.apple.dock",          "com.apple.loginwindow",          "com.apple.screencaptureui",
};

std::vector<std::pair<std::optional<std::string>, std::string>> ScannedApp::all_display_names(
    const std::vector<std::string>& langs) const {
  std::vector<std::pair<std::optional<std::string>, std::string>> out;
  out.emplace_back(std::nullopt, display_names.base);
  for (const auto& [tag, name] : display_names.by_lang) {
    auto parsed = orbgui::LangTag::parse(tag);
    if (!parsed) continue;
    const std::string& lang = parsed->language();
    // Cuts the language at its first hyphen, and without one the whole string stays. The match is
    // against this primary part, so `langs` should hold entries such as "zh"; the full tag is what
    // gets returned.
    const std::string primary = lang.substr(0, lang.find('-'));
    if (std::ranges::find(langs, primary) == langs.end()) continue;
    out.emplace_back(tag, name);
  }
  return out;
}

// The scanner's hidden and has_icon flags are not kept in the record, so they have their defaults
// here. icon_path is the resolved file, not what the scanner first supplied.
app_scanner::ParsedBundle ScannedApp::to_parsed() const {
  ParsedBundle b;
  b.kind = kind;
  b.path = path;
  b.bundle_id = bundle_id;
  b.mtime_ms = mtime_ms;
  b.short_version = short_version;
  b.exec_path = exec_path;
  b.icon_path = icon_path;
  b.display_names = display_names;
  b.exec = exec;
  b.work_dir = work_dir;
  b.terminal = terminal;
  b.startup_wm_class = startup_wm_class;
  b.icon = icon;
  return b;
}

std::vector<ScanRoot> default_scan_roots(const app_scanner::AppEnv& env) {
  std::vector<ScanRoot> out;
  // The order sets precedence: the user's folder comes before the system ones, so a user's desktop
  // entry wins over a system entry with the same id. With neither variable set, there is no user
  // folder.
  if (auto d = env.get("XDG_DATA_HOME")) {
    out.push_back({(fs::path(*d) / "applications").native(), true});
  } else if (auto h = env.get("HOME")) {
    out.push_back({(fs::path(*h) / ".local/share/applications").native(), true});
  }
  for (const auto& d :
       split_colon(env.get("XDG_DATA_DIRS").value_or("/usr/local/share:/usr/share"))) {
    out.push_back({(fs::path(d) / "applications").native(), true});
  }
  return out;
}

std::vector<ScanRoot> scan_roots(const std::vector<ScanRoot>& defaults,
                                 const std::vector<ScanRoot>& extra) {
  std::vector<ScanRoot> out = defaults;
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

// Compares the text of the paths without touching the disk, so links and ".." are not resolved.
bool same_path(const fs::path& a, const fs::path& b) {
  auto ia = a.begin(), ib = b.begin();
  // Empty components (a trailing "/") do not count.
  for (;;) {
    while (ia != a.end() && ia->empty()) ++ia;
    while (ib != b.end() && ib->empty()) ++ib;
    // Both must run out together, otherwise "/a" would equal "/a/b".
    if (ia == a.end() || ib == b.end()) return ia == a.end() && ib == b.end();
    if (*ia != *ib) return false;
    ++ia;
    ++ib;
  }
}

bool keep_bundle(const ParsedBundle& b, std::string_view system_library) {
  // Comes first, so an excluded id is dropped whatever its kind or location.
  if (std::ranges::find(excluded_bundle_ids, b.bundle_id) != excluded_bundle_ids.end())
    return false;
  if (b.kind != AppKind::Bundle || !b.path.starts_with(system_library)) return true;
  const fs::path p(b.path);
  // Compares whole components, so a folder named "MyApplications" does not count. This comes
  // before the hidden test, so a hidden bundle below such a folder is kept.
  if (std::ranges::any_of(p, [](const fs::path& c) { return c == "Applications"; })) return true;
  if (b.hidden) return false;
  if (b.has_icon) return true;
  if (!b.icon_path.empty() &&
      (regular_file_at(b.icon_path) ||
       regular_file_at(app_scanner::icon_file_with_icns_ext(b.icon_path)))) {
    return true;
  }
  // The folder listing comes last because the tests above are cheaper and often settle the matter.
  return has_icon_file_in_resources(p);
}

ScanResult scan_all_roots(const std::vector<ScanRoot>& roots, const std::vector<ScanRoot>& defaults,
                          app_scanner::ScanContext& cx, const IconResolver* resolver,
                          uint32_t icon_size, std::string_view system_library) {
  ScanResult r;
  for (const auto& root : roots) {
    app_scanner::ScanOutput out;
    scan_one_root(root, cx, out);
    const bool from_extra = !is_default_root(root.path, defaults);
    for (auto& f : out.failures) r.failures.push_back(std::move(f));
    for (const auto& b : out.bundles) {
      // Filtering before the duplicate check means a dropped bundle cannot push out one that is
      // kept.
      if (!keep_bundle(b, system_library)) continue;
      auto it = r.by_bundle_id.find(b.bundle_id);
      if (it != r.by_bundle_id.end()) {
        const bool both_entries =
            b.kind == AppKind::DesktopEntry && it->second.kind == AppKind::DesktopEntry;
        // Between two desktop entries the later root loses even if its file is newer. Otherwise,
        // against a record at 5000, a bundle at 5000 is skipped and one at 6000 replaces it.
        if (both_entries || b.mtime_ms <= it->second.mtime_ms) continue;
      }
      // Conversion happens only after the duplicate check, so no icon is looked up for a record
      // that loses here.
      r.by_bundle_id.insert_or_assign(b.bundle_id, to_scanned(b, from_extra, resolver, icon_size));
    }
  }
  r.list.reserve(r.by_bundle_id.size());
  for (const auto& [id, app] : r.by_bundle_id) r.list.push_back(app);
  return r;
}

std::shared_ptr<const ScannedAppMap> build_published_map(const std::vector<ScannedApp>& list) {
  // The claims must be counted over the whole list first, because while filling the map a first
  // claimant could not know that a second one follows.
  std::unordered_map<std::string, size_t> exec_claims;
  for (const auto& a : list) {
    if (!a.exec_path.empty()) ++exec_claims[a.exec_path];
  }
  auto map = std::make_shared<ScannedAppMap>();
  for (const auto& a : list) {
    if (!a.exec_path.empty() && exec_claims[a.exec_path] == 1)
      map->insert_or_assign(a.exec_path, a);
    // Paths and executables share one key space, and on equal keys the later write wins.
    map->insert_or_assign(a.path, a);
  }
  return map;
}

std::shared_ptr<const ScannedAppMap> scanned_apps_snapshot() {
  // The lock lasts only while the pointer is copied, so a reader can keep the map for long without
  // holding up a publication.
  return *snapshot_cell().ptr.lock();
}

void publish_scanned_apps(std::shared_ptr<const ScannedAppMap> map) {
  std::shared_ptr<const ScannedAppMap> old;
  {
    auto g = snapshot_cell().ptr.lock();
    old = std::exchange(*g, std::move(map));
  }
  // `old` is released here, outside the lock, when this was its last reader.
}

}  // namespace tarnoli::system_apps
