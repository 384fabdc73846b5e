// The scan roots and the user's extra folders. Default roots are the XDG application
// folders: $XDG_DATA_HOME/applications (default ~/.local/share/applications), then each
// $XDG_DATA_DIRS entry + "/applications" in order (default /usr/local/share:/usr/share), all
// recursive; relative entries are ignored and a repeated one is dropped. The extra folders
// follow in their list order, each with its own flag.
//
// A folder's bookmark is the token of orbgui/app_utils/bookmark.h. Resolving one works on any
// thread and there is no sandbox to enter, so "scoped access" only resolves the tokens.
// Tokens never reach a log.
//
//   std::vector<ScanRoot> roots = co_await merge_scan_roots(state);
//   if (auto p = extra_dir_problem(cfg)) show(*p);
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orblib/task/future.h"
#include "tarnoli/modules/system_apps/catalog/records.h"
#include "tarnoli/modules/system_apps/catalog/state.h"

namespace tarnoli::system_apps {

enum class ExtraDirProblem : uint8_t { Missing = 0, NotDirectory = 1, BookmarkStale = 2 };
// The settings' byte for "no problem".
inline constexpr uint8_t kExtraDirNoProblem = 255;

// The default roots from this process's environment.
std::vector<std::string> default_scan_roots();
// The same from given values (null: unset).
std::vector<std::string> default_scan_roots(const char* xdg_data_home, const char* home,
                                            const char* xdg_data_dirs);
// Whether `path` is one of the default roots, compared component by component.
bool is_default_root(std::string_view path, std::span<const std::string> defaults);

// The registry's list, copied; empty when it holds none.
std::vector<ExtraDirCfg> extra_dirs_from_config(const orbdb::PottedTys& registry);
// The same through the state's `cfgs` lock: awaited, or spun on by a thread that cannot await.
orblib::Future<std::vector<ExtraDirCfg>> extra_dirs_from_config(SystemAppsState state);
std::vector<ExtraDirCfg> extra_dirs_from_config_blocking(const SystemAppsState& state);

// The default roots (recursive), then one root per extra folder in list order.
std::vector<ScanRoot> merge_scan_roots(std::span<const std::string> defaults,
                                       std::span<const ExtraDirCfg> extra);
orblib::Future<std::vector<ScanRoot>> merge_scan_roots(SystemAppsState state);

// The path of the first extra folder whose path is not empty.
std::optional<std::string> first_nonempty_dir_path(std::span<const ExtraDirCfg> dirs);

// Resolves every token; a token that does not resolve is skipped without a message.
void start_scoped_access(std::span<const std::vector<uint8_t>> bookmarks);
// The non-empty tokens of the list, resolved on the calling thread.
void start_scoped_access_on_main(std::span<const ExtraDirCfg> dirs);

// True for an empty token, or when the token gives a URL back (a stale one does: the name
// still resolves though the folder was replaced).
bool bookmark_resolves(std::span<const uint8_t> bookmark);
bool bookmark_resolves_here(std::span<const uint8_t> bookmark);

// Missing, then NotDirectory, then BookmarkStale; none when the folder is usable.
std::optional<ExtraDirProblem> extra_dir_problem(const ExtraDirCfg& dir);
// The problem as the settings' byte: 0, 1, 2, or 255 for none.
uint8_t extra_dir_status(const ExtraDirCfg& dir);

}  // namespace tarnoli::system_apps
