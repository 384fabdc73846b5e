// What a launch takes from the launcher's process: the environment, the shell, HOME, the
// own PATH and the working directory, in one record that tests build by hand. Then the two
// steps that use it before a child starts: the login shell's PATH and the executable.
//
//   LaunchEnv env = LaunchEnv::from_process();
//   auto probe = probe_login_path(env);
//   std::optional<std::string> path = co_await probe;
//   Result<std::string> exe = resolve_executable("make", path, env);
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orblib/common/error.h"
#include "orblib/task/future.h"

namespace tarnoli::task_runner {

struct LaunchEnv {
  std::vector<std::string> env;      // "NAME=VALUE", one entry per name
  std::optional<std::string> shell;  // SHELL
  std::optional<std::string> home;   // HOME
  std::optional<std::string> path;   // the launcher's own PATH
  std::string cwd = ".";             // "." when it cannot be read
  // The user database's home directory for the current user, for a "~" without HOME.
  std::optional<std::string> user_home;
  // How long the login shell may take to print its PATH.
  std::chrono::milliseconds probe_timeout{3000};

  static LaunchEnv from_process();
  // `env` with each NAME of `set` replaced (or added).
  std::vector<std::string> with(const std::vector<std::pair<std::string, std::string>>& set) const;
};

inline constexpr std::string_view kProbeScript = "source ~/.profile; printf '%s' \"$PATH\"";
inline constexpr size_t kProbeOutputLimit = 65536;

// The PATH the user's login shell sets up, or the launcher's own when the shell fails, times
// out (its process group is killed) or prints nothing.
orblib::Future<std::optional<std::string>> probe_login_path(LaunchEnv env);
// The first non-empty trimmed line of the probe's output.
std::optional<std::string> first_path_line(std::string_view output);

// The executable file a command names, looked up in `path` when it has no directory part.
orblib::Result<std::string> resolve_executable(std::string_view command,
                                               const std::optional<std::string>& path,
                                               const LaunchEnv& env);

}  // namespace tarnoli::task_runner
