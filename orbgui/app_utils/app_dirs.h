// Where the application keeps its files: the cache directory (the font cache) and the data
// directory (preference files, the database), each the XDG base directory joined with the
// application's directory name.
//
//   set_app_dir_name("tarnoli");               // once, at start-up, before any window or font
//   auto dir = app_cache_dir();                // ~/.cache/tarnoli, created 0700
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "orblib/common/error.h"

namespace orbgui {

// The application's directory name, "tarnoli" until start-up sets another. Setting it after
// it was first read is refused with a Warn line (paths already handed out would disagree).
bool set_app_dir_name(std::string name);
std::string app_dir_name();

// Looks up an environment variable; null when unset. Tests inject their own.
using EnvLookup = std::function<const char*(const char*)>;
const char* process_env(const char* name);

// The home directory: HOME when set and not empty, else the user database's entry.
std::optional<std::filesystem::path> home_dir(const EnvLookup& env = process_env);
// $XDG_CACHE_HOME when it is an absolute path, else <home>/.cache.
std::optional<std::filesystem::path> cache_base_dir(const EnvLookup& env = process_env);
// $XDG_DATA_HOME when it is an absolute path, else <home>/.local/share.
std::optional<std::filesystem::path> data_base_dir(const EnvLookup& env = process_env);

// The application's directory under `base`: base / app_dir_name() when not sandboxed, the
// base itself when sandboxed. Missing directories are created with mode 0700; the error is
// the creation's.
std::expected<std::filesystem::path, std::error_code> app_dir_under(
    const std::filesystem::path& base, bool sandboxed);
// The same with the process's sandbox answer (never sandboxed on Linux).
std::expected<std::filesystem::path, std::error_code> app_dir_under(
    const std::filesystem::path& base);

// Creates `dir` and its missing parents with mode 0700; an existing directory is fine.
std::error_code create_dirs_0700(const std::filesystem::path& dir);

// The application's cache directory, created; nullopt without a home directory or when it
// cannot be created.
std::optional<std::filesystem::path> app_cache_dir();
// The application's data directory, created; "Failed to get app data dir" without a home
// directory, the creation error otherwise.
orblib::Result<std::filesystem::path> app_data_dir();

}  // namespace orbgui
