// Helpers the scanner's files share; not for other modules.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orblib/common/error.h"

namespace tarnoli::system_apps::app_scanner::internal {

inline constexpr std::string_view kLogTargetScanner = "tarnoli::modules::app_scanner::scanner";

// Caps of what one file may make us read: far above any real file of its kind.
inline constexpr uint64_t kMaxPlistBytes = 8 * 1024 * 1024;     // Info.plist, loctable, strings
inline constexpr uint64_t kMaxDesktopEntryBytes = 1024 * 1024;  // one desktop entry

// The path as UTF-8, invalid sequences replaced.
std::string lossy(const std::filesystem::path& p);

// The executable regular file `word` names: as a path when it has a "/", else the first
// match in the ":" list `path`.
std::optional<std::string> find_executable(std::string_view word, std::string_view path);

// Reads a whole file of at most `cap` bytes. `too_large` is set (and an error returned) when
// it is bigger; other errors carry the system's text.
orblib::Result<std::vector<uint8_t>> read_capped(const std::filesystem::path& p, uint64_t cap,
                                                 bool* too_large);

// The language filter: with the system language zh only zh, en, ja and ko are kept.
bool lang_kept(std::string_view tag, const std::optional<std::string>& system_lang);

}  // namespace tarnoli::system_apps::app_scanner::internal
