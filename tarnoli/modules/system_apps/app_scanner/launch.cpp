// Starting an application from its record: an argument vector, never a shell.
#include <sys/stat.h>

#include "orblib/io/child_process.h"
#include "tarnoli/modules/system_apps/app_scanner/app_scanner.h"
#include "tarnoli/modules/system_apps/app_scanner/desktop_exec.h"
#include "tarnoli/modules/system_apps/app_scanner/scanner_internal.h"

namespace tarnoli::system_apps::app_scanner {
namespace {

// Tried when TERMINAL is unset, empty or names no program that can be found.
constexpr std::string_view kFallbackTerminal = "x-terminal-emulator";

// True for a link to a folder as well, because stat follows links. An empty path is answered
// without a system call, so a record with no working folder falls through to HOME.
bool launch_is_dir(const std::string& p) {
  struct stat st {};
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// %c: the name in the user's language when the entry has one.
std::string_view launch_name(const ParsedBundle& app, const AppEnv& env) {
  // The lookup is by the exact tag text, with no fallback from a regional tag to its plain
  // language; a miss gives the base name.
  if (const auto lang = system_language_from(env)) {
    const auto it = app.display_names.by_lang.find(lang->to_string());
    if (it != app.display_names.by_lang.end()) return it->second;
  }
  return app.display_names.base;
}

}  // namespace

// Builds the full argument vector without starting anything, so every refusal is known before a
// process exists. On success the vector holds at least the program, already resolved to a file
// that can be executed.
orblib::Result<std::vector<std::string>> app_argv(const ParsedBundle& app, const AppEnv& env) {
  const std::string path = env.get("PATH").value_or("");
  if (app.kind == AppKind::Bundle) {
    // The path is only checked here and passed on unchanged; when the record has no executable at
    // all, the error names the bundle itself.
    if (app.exec_path.empty() || !internal::find_executable(app.exec_path, path)) {
      return orblib::make_error("program not found: {}",
                                app.exec_path.empty() ? app.path : app.exec_path);
    }
    return std::vector<std::string>{app.exec_path};
  }
  auto argv = split_exec(app.exec, {launch_name(app, env), app.icon, app.path});
  if (!argv) return orblib::make_error("malformed Exec: {}", argv.error().message());
  if (argv->empty()) return orblib::make_error("malformed Exec: no program");
  auto program = internal::find_executable(argv->front(), path);
  if (!program) return orblib::make_error("program not found: {}", argv->front());
  // The resolved file replaces the word from Exec: with PATH=/usr/bin, "htop" becomes
  // "/usr/bin/htop", so the terminal or the spawn below gets a definite file.
  argv->front() = std::move(*program);
  if (!app.terminal) return std::move(*argv);

  std::optional<std::string> terminal;
  // The whole value is taken as one program name, so options inside it are not split off, and a
  // value that resolves to nothing leads to the fallback instead of an error.
  if (auto t = env.get("TERMINAL")) terminal = internal::find_executable(*t, path);
  if (!terminal) terminal = internal::find_executable(kFallbackTerminal, path);
  if (!terminal) return orblib::make_error("no terminal emulator");
  // The command follows "-e" as separate arguments, for example {"/usr/bin/x-terminal-emulator",
  // "-e", "/usr/bin/htop"}, so no quoting is needed.
  std::vector<std::string> out{std::move(*terminal), "-e"};
  for (auto& a : *argv) out.push_back(std::move(a));
  return out;
}

orblib::Result<pid_t> open_app(const ParsedBundle& app, const AppEnv& env) {
  auto argv = app_argv(app, env);
  if (!argv) return std::unexpected(argv.error());
  orblib::io::Command cmd;
  cmd.program = argv->front();
  // Skipping the first element is valid because app_argv never succeeds with an empty vector.
  cmd.args.assign(argv->begin() + 1, argv->end());
  // The launcher's own start-up notification belongs to it, not to what it starts.
  cmd.env = env.without({"DESKTOP_STARTUP_ID", "XDG_ACTIVATION_TOKEN"});
  // Only desktop entries use their own working folder; bundles, and entries whose folder is
  // missing, start in HOME, or in "/" when HOME is no folder either.
  if (app.kind == AppKind::DesktopEntry && launch_is_dir(app.work_dir)) {
    cmd.cwd = app.work_dir;
  } else {
    const auto home = env.get("HOME");
    cmd.cwd = home && launch_is_dir(*home) ? *home : std::string("/");
  }
  cmd.stdin_mode = cmd.stdout_mode = cmd.stderr_mode = orblib::io::StdioMode::Null;
  cmd.new_session = true;
  cmd.close_other_fds = true;
  auto child = orblib::io::Child::spawn(cmd);
  if (!child) return orblib::make_error("{}", child.error().message);
  // Dropping the child hands it to the runtime, which reaps it when it exits.
  return child->id();
}

}  // namespace tarnoli::system_apps::app_scanner
