/*
 * Gathers what a launch needs from this process and turns it into a search path and an executable
 * file. from_process takes the snapshot, probe_login_path runs the user's shell with it to learn
 * PATH, and resolve_executable tries the command against the path it is given. The later steps
 * take variables from the record and not from the live environment, though the file checks still
 * ask the file system.
 */
#include "tarnoli/modules/task_runner/launch_env.h"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <set>

#include "orblib/common/utf8.h"
#include "orblib/io/child_process.h"
#include "orblib/task/combinators.h"
#include "orblib/task/timer.h"

extern char** environ;

namespace tarnoli::task_runner {

using orblib::make_error;
using orblib::Result;

namespace {

// Unset, empty and non-UTF-8 values all count as absent.
std::optional<std::string> usable(const char* v) {
  if (!v || !*v || !orblib::utf8::is_valid(v)) return std::nullopt;
  return std::string(v);
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Path components: the root, a leading ".", then the names; empty and inner "." ones are
// left out.
std::vector<std::string_view> components(std::string_view p) {
  // "./bin//tool" gives ".", "bin", "tool". Keeping the leading "." is what makes "./tool" two
  // parts, and so a path rather than a name to search for.
  std::vector<std::string_view> out;
  if (p.starts_with('/')) {
    out.push_back("/");
  } else if (p == "." || p.starts_with("./")) {
    out.push_back(".");
  }
  while (!p.empty()) {
    const size_t slash = p.find('/');
    auto c = p.substr(0, slash);
    if (!c.empty() && c != ".") out.push_back(c);
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  return out;
}

std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

bool is_executable_file(const std::string& p) {
  // c_str() would end at an embedded NUL, and a shorter path than the one returned would be
  // checked.
  if (p.find('\0') != std::string::npos) return false;
  struct stat st {};
  // Directories often carry the x bit too, so access alone would let them pass. stat follows
  // links, so a link to a program is accepted.
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(p.c_str(), X_OK) == 0;
}

// Reads the probe's output to its end, at most `limit` bytes kept.
orblib::Future<std::string> read_capped(orblib::io::AsyncFd fd, size_t limit) {
  std::string out;
  std::vector<uint8_t> buf(8192);
  for (;;) {
    auto read = fd.read(buf);
    auto n = co_await read;
    if (!n || *n == 0) break;
    // Bytes past the limit are read but not kept, so a full pipe does not hold up the shell. With
    // 65000 of 65536 bytes held, a read of 8192 keeps 536.
    const size_t keep = std::min(*n, limit - std::min(limit, out.size()));
    out.append(reinterpret_cast<const char*>(buf.data()), keep);
  }
  co_return out;
}

orblib::Future<std::optional<std::string>> run_probe(orblib::io::Child* child,
                                                     orblib::io::AsyncFd out) {
  // The output is drained before the wait: a shell with more to print than the pipe holds could
  // not exit while nobody reads.
  auto read = read_capped(std::move(out), kProbeOutputLimit);
  auto text = co_await read;
  auto wait = child->wait();
  auto st = co_await wait;
  if (!st || !st->success()) co_return std::nullopt;
  co_return first_path_line(orblib::utf8::to_valid_lossy(text));
}

}  // namespace

LaunchEnv LaunchEnv::from_process() {
  LaunchEnv e;
  // One entry per name: the first, as getenv sees it.
  std::set<std::string_view> names;
  for (char** p = environ; p && *p; ++p) {
    const std::string_view entry(*p);
    // An entry without "=" is its own name, since find gives npos and substr then takes it all.
    if (names.insert(entry.substr(0, entry.find('='))).second) e.env.emplace_back(entry);
  }
  e.shell = usable(::getenv("SHELL"));
  if (const char* h = ::getenv("HOME"); h && *h) e.home = h;
  e.path = usable(::getenv("PATH"));
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf)) e.cwd = buf;
  struct passwd pw {
  }, *found = nullptr;
  std::vector<char> pbuf(16384);
  // getpwuid_r also returns 0 when the user has no entry, leaving found null. The strings lie in
  // pbuf, so the directory is copied out.
  if (::getpwuid_r(::getuid(), &pw, pbuf.data(), pbuf.size(), &found) == 0 && found &&
      found->pw_dir)
    e.user_home = found->pw_dir;
  return e;
}

std::vector<std::string> LaunchEnv::with(
    const std::vector<std::pair<std::string, std::string>>& set) const {
  // Replaced names move to the end: A=1, B=2 with A set to 3 gives B=2, A=3. The names in set must
  // differ to keep one entry per name.
  std::vector<std::string> out;
  for (const auto& e : env) {
    const auto name = std::string_view(e).substr(0, e.find('='));
    bool replaced = false;
    for (const auto& [k, v] : set) replaced = replaced || k == name;
    if (!replaced) out.push_back(e);
  }
  for (const auto& [k, v] : set) out.push_back(k + "=" + v);
  return out;
}

std::optional<std::string> first_path_line(std::string_view output) {
  while (!output.empty()) {
    const size_t lf = output.find('\n');
    const auto line = trim(output.substr(0, lf));
    if (!line.empty()) return std::string(line);
    if (lf == std::string_view::npos) break;
    output.remove_prefix(lf + 1);
  }
  return std::nullopt;
}

orblib::Future<std::optional<std::string>> probe_login_path(LaunchEnv env) {
  // from_process leaves no empty shell, but a record built by hand may hold one.
  const bool shell_ok = env.shell && !env.shell->empty();
  orblib::io::Command cmd{.program = shell_ok ? *env.shell : std::string("/bin/bash"),
                          .args = {"-lc", std::string(kProbeScript)}};
  std::vector<std::pair<std::string, std::string>> set;
  // Overrides a differing HOME entry in env, so the script's ~ follows the record.
  if (env.home) set.emplace_back("HOME", *env.home);
  cmd.env = env.with(set);
  // A profile that asks for input gets end of file instead of waiting.
  cmd.stdin_mode = orblib::io::StdioMode::Null;
  cmd.stdout_mode = orblib::io::StdioMode::Piped;
  cmd.stderr_mode = orblib::io::StdioMode::Null;
  // With a group of its own, the shell and what its profile starts can be killed without touching
  // the launcher.
  cmd.new_process_group = true;
  std::optional<std::string> found;
  {
    auto child = orblib::io::Child::spawn(cmd);
    if (child) {
      auto out = child->take_stdout();
      // The future keeps a bare pointer to child, which is declared before it and so outlives it.
      auto probe = run_probe(&*child, std::move(*out));
      auto limit = orblib::task::sleep_for(env.probe_timeout);
      auto sel = orblib::select(std::move(probe), std::move(limit));
      auto got = co_await sel;
      // Index 0 means the probe ended before the timer; found is still empty if the shell failed
      // or printed only blanks.
      if (got->index() == 0) {
        found = std::move(std::get<0>(*got));
      } else if (!child->reaped()) {
        // A profile that never ends must not hold the launch: its whole group goes.
        (void)child->kill_group(SIGKILL);
      }
    }
  }
  if (found) co_return found;
  co_return env.path;
}

Result<std::string> resolve_executable(std::string_view command,
                                       const std::optional<std::string>& path,
                                       const LaunchEnv& env) {
  const auto parts = components(command);
  std::vector<std::string> candidates;
  // A command with a directory part has one candidate, and path is not consulted.
  if (parts.size() >= 2) {
    if (command.starts_with('/')) {
      candidates.emplace_back(command);
    } else {
      // ".." is kept for the file system to resolve: "../tool" in /a/b becomes /a/b/../tool.
      std::string p = env.cwd;
      for (auto c : parts)
        if (c != ".") p = join(p, c);
      candidates.push_back(std::move(p));
    }
  } else {
    if (!path) return make_error("no path to search and provided name is not an absolute path");
    std::string_view rest = *path;
    for (;;) {
      const size_t colon = rest.find(':');
      std::string dir(rest.substr(0, colon));
      if (dir == "~" || dir.starts_with("~/")) {
        // With home /h, "~/bin" becomes /h/bin. With neither home known the "~" stays as it is.
        const auto& home = env.home ? env.home : env.user_home;
        if (home) dir = *home + dir.substr(1);
      }
      candidates.push_back(join(dir, command));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  // The first match wins, so earlier directories in path shadow later ones.
  for (const auto& c : candidates)
    if (is_executable_file(c)) return c;
  return make_error("cannot find binary path");
}

}  // namespace tarnoli::task_runner
