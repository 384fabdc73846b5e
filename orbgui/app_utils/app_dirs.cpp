#include "orbgui/app_utils/app_dirs.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "orbgui/platform/platform_queries.h"
#include "orblib/macros/logger.h"

namespace orbgui {

namespace {

constexpr std::string_view kLogTarget = "orbgui::app_utils::app_dirs";

struct DirName {
  std::mutex m;
  std::string name = "tarnoli";
  bool read = false;
};
DirName& dir_name() {
  static auto* d = new DirName();
  return *d;
}

std::optional<std::filesystem::path> absolute_env(const EnvLookup& env, const char* name) {
  const char* v = env(name);
  if (v == nullptr || v[0] != '/') return std::nullopt;
  return std::filesystem::path(v);
}

}  // namespace

bool set_app_dir_name(std::string name) {
  auto& d = dir_name();
  std::lock_guard l(d.m);
  if (d.read && name != d.name) {
    ORB_WARN("The application directory name is in use ({}); {} refused", d.name, name);
    return false;
  }
  d.name = std::move(name);
  return true;
}

std::string app_dir_name() {
  auto& d = dir_name();
  std::lock_guard l(d.m);
  d.read = true;
  return d.name;
}

const char* process_env(const char* name) {
  return std::getenv(name);
}

std::optional<std::filesystem::path> home_dir(const EnvLookup& env) {
  if (const char* h = env("HOME"); h != nullptr && *h != '\0') return std::filesystem::path(h);
  if (const passwd* pw = ::getpwuid(::getuid());
      pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] != '\0') {
    return std::filesystem::path(pw->pw_dir);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> cache_base_dir(const EnvLookup& env) {
  if (auto p = absolute_env(env, "XDG_CACHE_HOME")) return p;
  auto home = home_dir(env);
  if (!home) return std::nullopt;
  return *home / ".cache";
}

std::optional<std::filesystem::path> data_base_dir(const EnvLookup& env) {
  if (auto p = absolute_env(env, "XDG_DATA_HOME")) return p;
  auto home = home_dir(env);
  if (!home) return std::nullopt;
  return *home / ".local" / "share";
}

std::error_code create_dirs_0700(const std::filesystem::path& dir) {
  std::filesystem::path cur;
  for (const auto& part : dir) {
    cur /= part;
    if (part == "/" || part.empty()) continue;
    if (::mkdir(cur.c_str(), 0700) == 0) continue;
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(cur.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return std::error_code(err == EEXIST ? ENOTDIR : err, std::generic_category());
  }
  return {};
}

std::expected<std::filesystem::path, std::error_code> app_dir_under(
    const std::filesystem::path& base, bool sandboxed) {
  std::filesystem::path dir = sandboxed ? base : base / app_dir_name();
  if (auto ec = create_dirs_0700(dir)) return std::unexpected(ec);
  return dir;
}

std::expected<std::filesystem::path, std::error_code> app_dir_under(
    const std::filesystem::path& base) {
  return app_dir_under(base, is_sandboxed());
}

std::optional<std::filesystem::path> app_cache_dir() {
  auto base = cache_base_dir();
  if (!base) return std::nullopt;
  auto dir = app_dir_under(*base);
  if (!dir) return std::nullopt;
  return *dir;
}

orblib::Result<std::filesystem::path> app_data_dir() {
  auto base = data_base_dir();
  if (!base) return orblib::make_error("Failed to get app data dir");
  auto dir = app_dir_under(*base);
  if (!dir) return orblib::make_error("{}", dir.error().message());
  return *dir;
}

}  // namespace orbgui
