/*
 * Builds the list of folders to scan from the XDG environment and the configured extra folders,
 * and reports what is wrong with an extra folder. The work sits in overloads that take plain
 * values; thin wrappers fetch those values from the environment or from the registry under the
 * `cfgs` lock. Lists are handed out as copies, so callers use them without holding the lock.
 */
#include "tarnoli/modules/system_apps/catalog/extra_dirs.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "orbgui/app_utils/bookmark.h"

namespace tarnoli::system_apps {

namespace fs = std::filesystem;

namespace {

// Path components, so "/usr/share/applications/" and "/usr//share/applications" are one root.
bool same_components(const fs::path& a, const fs::path& b) {
  auto ia = a.begin(), ib = b.begin();
  while (true) {
    while (ia != a.end() && ia->empty()) ++ia;  // the empty name of a trailing "/"
    while (ib != b.end() && ib->empty()) ++ib;
    // Both must run out together: "/usr" against "/usr/share" is false. Names are compared as
    // text, so "." parts and symbolic links are not resolved.
    if (ia == a.end() || ib == b.end()) return ia == a.end() && ib == b.end();
    if (*ia != *ib) return false;
    ++ia, ++ib;
  }
}

// "/usr/share" becomes "/usr/share/applications". When a root repeats, the first one keeps its
// place, which preserves the order of the entries.
void add_root(std::vector<std::string>& out, const std::string& dir) {
  if (dir.empty() || dir.front() != '/') return;  // relative entries are ignored
  const std::string root = (fs::path(dir) / "applications").string();
  for (const std::string& have : out) {
    if (same_components(have, root)) return;
  }
  out.push_back(root);
}

}  // namespace

std::vector<std::string> default_scan_roots() {
  return default_scan_roots(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"),
                            std::getenv("XDG_DATA_DIRS"));
}

std::vector<std::string> default_scan_roots(const char* xdg_data_home, const char* home,
                                            const char* xdg_data_dirs) {
  std::vector<std::string> out;
  // An empty variable counts as unset. A relative XDG_DATA_HOME still takes this branch, so
  // add_root drops it and HOME is not consulted.
  if (xdg_data_home != nullptr && *xdg_data_home != '\0') {
    add_root(out, xdg_data_home);
  } else if (home != nullptr && *home != '\0') {
    add_root(out, (fs::path(home) / ".local/share").string());
  }
  const std::string_view dirs = xdg_data_dirs != nullptr && *xdg_data_dirs != '\0'
                                    ? std::string_view(xdg_data_dirs)
                                    : std::string_view("/usr/local/share:/usr/share");
  size_t start = 0;
  // For "/a:/b" the entries start at 0 and 3; the last one ends at size 5, and start = 6 stops the
  // loop. A trailing colon gives one empty entry, which add_root ignores.
  while (start <= dirs.size()) {
    const size_t colon = std::min(dirs.find(':', start), dirs.size());
    add_root(out, std::string(dirs.substr(start, colon - start)));
    start = colon + 1;
  }
  return out;
}

bool is_default_root(std::string_view path, std::span<const std::string> defaults) {
  const fs::path p(path);
  return std::ranges::any_of(defaults, [&](const std::string& d) { return same_components(p, d); });
}

std::vector<ExtraDirCfg> extra_dirs_from_config(const orbdb::PottedTys& registry) {
  auto list = registry.find_cfg<ExtraDirList>();
  return list ? list->dirs : std::vector<ExtraDirCfg>{};
}

// `state` is taken by value so that the coroutine owns it while suspended. The guard lives until
// the list has been copied into the result.
orblib::Future<std::vector<ExtraDirCfg>> extra_dirs_from_config(SystemAppsState state) {
  auto lf = state.cfgs->lock();
  auto guard = co_await lf;
  co_return extra_dirs_from_config(*guard->registry);
}

std::vector<ExtraDirCfg> extra_dirs_from_config_blocking(const SystemAppsState& state) {
  auto guard = state.cfgs->lock_blocking();
  return extra_dirs_from_config(*guard->registry);
}

std::vector<ScanRoot> merge_scan_roots(std::span<const std::string> defaults,
                                       std::span<const ExtraDirCfg> extra) {
  std::vector<ScanRoot> out;
  out.reserve(defaults.size() + extra.size());
  for (const std::string& d : defaults) out.push_back(ScanRoot{d, true});
  // Duplicates of a default root and missing folders stay: the scan and the watch deal with
  // them.
  for (const ExtraDirCfg& e : extra) out.push_back(ScanRoot{e.path, e.recursive});
  return out;
}

// The lock is already released when the roots are merged, since the awaited call returns its own
// copy.
orblib::Future<std::vector<ScanRoot>> merge_scan_roots(SystemAppsState state) {
  auto ef = extra_dirs_from_config(std::move(state));
  const std::vector<ExtraDirCfg> extra = co_await ef;
  const std::vector<std::string> defaults = default_scan_roots();
  co_return merge_scan_roots(defaults, extra);
}

std::optional<std::string> first_nonempty_dir_path(std::span<const ExtraDirCfg> dirs) {
  for (const ExtraDirCfg& d : dirs) {
    if (!d.path.empty()) return d.path;
  }
  return std::nullopt;
}

// The results are dropped on purpose: the calls are made for their effect alone, and one failure
// does not stop the rest.
void start_scoped_access(std::span<const std::vector<uint8_t>> bookmarks) {
  for (const auto& b : bookmarks) (void)orbgui::resolve_bookmark_url(b);
}

void start_scoped_access_on_main(std::span<const ExtraDirCfg> dirs) {
  std::vector<std::vector<uint8_t>> tokens;
  for (const ExtraDirCfg& d : dirs) {
    if (!d.bookmark.empty()) tokens.push_back(d.bookmark);
  }
  if (tokens.empty()) return;
  start_scoped_access(tokens);
}

bool bookmark_resolves_here(std::span<const uint8_t> bookmark) {
  return orbgui::resolve_bookmark_url(bookmark).has_value();
}

// A folder stored without a token passes, so extra_dir_problem does not call it stale.
// bookmark_resolves_here has no such shortcut and asks the resolver even for an empty token.
bool bookmark_resolves(std::span<const uint8_t> bookmark) {
  return bookmark.empty() || bookmark_resolves_here(bookmark);
}

std::optional<ExtraDirProblem> extra_dir_problem(const ExtraDirCfg& dir) {
  std::error_code ec;
  // With `ec` a failed query does not throw; a status of none makes exists() false, as not_found
  // does, and counts as Missing. Links are followed, so a link to a folder passes as a folder.
  const fs::file_status st = fs::status(dir.path, ec);
  if (!fs::exists(st)) return ExtraDirProblem::Missing;
  if (!fs::is_directory(st)) return ExtraDirProblem::NotDirectory;
  if (!bookmark_resolves(dir.bookmark)) return ExtraDirProblem::BookmarkStale;
  return std::nullopt;
}

// The cast makes the enum's numbers part of the result: NotDirectory gives 1. Renumbering them
// would change what the settings receive, and 255 must stay unused by the enum.
uint8_t extra_dir_status(const ExtraDirCfg& dir) {
  const auto p = extra_dir_problem(dir);
  return p ? static_cast<uint8_t>(*p) : kExtraDirNoProblem;
}

}  // namespace tarnoli::system_apps
