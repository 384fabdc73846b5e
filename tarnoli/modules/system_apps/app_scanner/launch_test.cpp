// Launching real processes from records: session, working folder, environment, descriptors,
// reaping, the terminal wrapper and the refusals.
#include <fcntl.h>
#include <fmt/ranges.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "orblib/test_support/eventually.h"
#include "tarnoli/modules/system_apps/app_scanner/app_scanner.h"

namespace tarnoli::system_apps::app_scanner {
namespace {

namespace fs = std::filesystem;
using orblib::test_support::eventually;

// A fresh folder under /tmp for one test, deleted with all its contents when the object goes out
// of scope, also when an assertion returns early from the test.
class LaunchDir {
 public:
  LaunchDir() {
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/app_launch_test_XXXXXX";
    root_ = ::mkdtemp(tmpl);
  }
  ~LaunchDir() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }
  // Writes an executable shell script at a path relative to the root, creating the folders above
  // it. The stream is a temporary, so the file is flushed and closed before chmod and before
  // anyone runs it.
  fs::path script(const std::string& rel, std::string_view body) {
    const fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n" << body;
    ::chmod(p.c_str(), 0755);
    return p;
  }

 private:
  fs::path root_;
};

// A file that does not exist or cannot be opened reads as an empty string, which lets the tests
// poll for output that a child has not written yet.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The tests pass an environment of their own to the launcher, so the real search path has to be
// copied in for sh and sleep to be found.
std::string process_path() {
  const char* p = std::getenv("PATH");
  return p != nullptr ? p : "/usr/bin:/bin";
}

// The kind is left at the default of ParsedBundle; the refusals expected from these records come
// from the bundle branch of app_argv.
ParsedBundle bundle_app(std::string path, std::string exec_path) {
  ParsedBundle b;
  b.path = std::move(path);
  b.exec_path = std::move(exec_path);
  return b;
}

ParsedBundle desktop_app(std::string exec) {
  ParsedBundle b;
  b.kind = AppKind::DesktopEntry;
  b.path = "/usr/share/applications/test.desktop";
  b.bundle_id = "test";
  b.display_names.base = "Test";
  b.exec = std::move(exec);
  return b;
}

// The session id, field 6 of /proc/<pid>/stat (after the parenthesised name).
long session_of(pid_t pid) {
  const std::string stat = slurp(fmt::format("/proc/{}/stat", pid));
  // The program name may itself contain spaces and parentheses, so the search is for the last ")".
  // From "12 (a) b) S 1 12 12" the cut leaves "S 1 12 12", and the fourth value read is the
  // session, 12.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string state;
  long ppid = 0, pgrp = 0, session = -1;
  rest >> state >> ppid >> pgrp >> session;
  return session;
}

// A process that has exited but was not waited for still has its /proc folder, so this turns true
// only after the child has been reaped.
bool gone(pid_t pid) {
  return !fs::exists(fmt::format("/proc/{}", pid));
}

TEST(OpenApp, DetachedChildWithItsOwnSessionNullStdioAndACleanEnvironment) {
  LaunchDir d;
  fs::create_directory(d.root() / "work");
  // A descriptor of ours without close-on-exec must not reach the child.
  const int leaky = ::open("/dev/null", O_RDONLY);
  // A number below 3 would be one of the standard streams, which the spawn replaces anyway, and
  // the check for a leaked descriptor would then prove nothing.
  ASSERT_GE(leaky, 3);
  ParsedBundle app = desktop_app("sleep 30");
  app.work_dir = (d.root() / "work").string();
  // MARKER shows that ordinary variables pass through, while the two start-up variables are there
  // to be removed.
  const AppEnv env{{"PATH=" + process_path(), "HOME=/", "MARKER=kept", "DESKTOP_STARTUP_ID=x",
                    "XDG_ACTIVATION_TOKEN=y"}};
  auto pid = open_app(app, env);
  ::close(leaky);
  ASSERT_TRUE(pid) << pid.error().message();
  // The child execs sleep: wait until /proc shows it rather than our forked copy, with the
  // new program's environment in place (exec sets it after the executable).
  ASSERT_TRUE(eventually([&] {
    return fs::read_symlink(fmt::format("/proc/{}/exe", *pid)).filename() == "sleep" &&
           !slurp(fmt::format("/proc/{}/environ", *pid)).empty();
  }));
  // A process that starts a new session leads it, so its session id equals its own process id.
  EXPECT_EQ(session_of(*pid), *pid);
  EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/cwd", *pid)), d.root() / "work");
  // The dynamic loader of the new program opens its libraries for a moment: what counts is
  // what stays open.
  auto fds_of = [&] {
    // Descriptors may close between the listing and the reading of their links; the error code
    // makes read_symlink return an empty path then instead of throwing. Sorting is needed because
    // a directory listing has no fixed order.
    std::vector<std::string> fds;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fmt::format("/proc/{}/fd", *pid), ec)) {
      fds.push_back(e.path().filename().string() + "->" + fs::read_symlink(e.path(), ec).string());
    }
    std::sort(fds.begin(), fds.end());
    return fds;
  };
  // The leaked descriptor also points to /dev/null, so it is the number in front that would give
  // it away, as in an extra "3->/dev/null".
  const std::vector<std::string> null_stdio{"0->/dev/null", "1->/dev/null", "2->/dev/null"};
  EXPECT_TRUE(eventually([&] { return fds_of() == null_stdio; }, std::chrono::seconds(5)))
      << fmt::format("{}", fmt::join(fds_of(), " "));
  std::string environ = slurp(fmt::format("/proc/{}/environ", *pid));
  EXPECT_NE(environ.find("MARKER=kept"), std::string::npos);
  EXPECT_EQ(environ.find("DESKTOP_STARTUP_ID"), std::string::npos);
  EXPECT_EQ(environ.find("XDG_ACTIVATION_TOKEN"), std::string::npos);
  // Nobody waits for it here: the runtime reaps it, so no zombie is left.
  ASSERT_EQ(::kill(*pid, SIGTERM), 0);
  EXPECT_TRUE(eventually([&] { return gone(*pid); }));
}

TEST(OpenApp, ShellWordsRunInPathOrHomeAndBundlesRunTheirExecutable) {
  LaunchDir d;
  fs::create_directory(d.root() / "home");
  const AppEnv env{{"PATH=" + process_path(), "HOME=" + (d.root() / "home").string()}};
  // $$ reaches sh as written: there is no shell between the launcher and the program.
  ParsedBundle app = desktop_app("sh -c \"echo \\$$ > pid_out\"");
  app.work_dir = d.root().string();
  auto pid = open_app(app, env);
  ASSERT_TRUE(pid) << pid.error().message();
  // Waiting for the line end and not just for the file avoids reading it between its creation by
  // the redirection and the write.
  ASSERT_TRUE(eventually([&] { return slurp(d.root() / "pid_out").ends_with('\n'); }));
  // The id printed by sh equals the one open_app returned, so the child is the program itself and
  // no process stands in between. Finding the file under the root also proves the working folder.
  EXPECT_EQ(slurp(d.root() / "pid_out"), fmt::format("{}\n", *pid));
  EXPECT_TRUE(eventually([&] { return gone(*pid); }));

  // A Path that is no folder: HOME.
  app = desktop_app("sh -c \"pwd > cwd_out\"");
  app.work_dir = (d.root() / "missing").string();
  ASSERT_TRUE(open_app(app, env));
  // The relative output path lands in HOME only if the missing working folder was passed over.
  ASSERT_TRUE(eventually([&] { return slurp(d.root() / "home/cwd_out").ends_with('\n'); }));
  EXPECT_EQ(slurp(d.root() / "home/cwd_out"), (d.root() / "home").string() + "\n");

  ParsedBundle bundle;
  bundle.kind = AppKind::Bundle;
  bundle.path = (d.root() / "B.app").string();
  bundle.exec_path =
      d.script("B.app/Contents/MacOS/run", "echo \"$# $(pwd)\" > bundle_out\n").string();
  auto bpid = open_app(bundle, env);
  ASSERT_TRUE(bpid) << bpid.error().message();
  ASSERT_TRUE(eventually([&] { return slurp(d.root() / "home/bundle_out").ends_with('\n'); }));
  // "$#" prints 0 because a bundle's executable gets no arguments, and pwd prints HOME because
  // bundles have no working folder of their own.
  EXPECT_EQ(slurp(d.root() / "home/bundle_out"), "0 " + (d.root() / "home").string() + "\n");
  EXPECT_TRUE(eventually([&] { return gone(*bpid); }));
}

TEST(OpenApp, TerminalWrapperAndRefusals) {
  LaunchDir d;
  // These scripts have empty bodies because they are never run: app_argv only checks that they
  // exist and can be executed.
  const fs::path tool = d.script("bin/tool", "");
  const fs::path fallback = d.script("bin/x-terminal-emulator", "");
  const fs::path mine = d.script("other/myterm", "");
  // The search path holds bin but not other, so myterm can be reached only through the absolute
  // path in TERMINAL.
  const std::string path = "PATH=" + (d.root() / "bin").string();
  ParsedBundle app = desktop_app("tool --x %f");
  app.terminal = true;

  auto argv = app_argv(app, AppEnv{{path, "TERMINAL=" + mine.string()}});
  ASSERT_TRUE(argv);
  // With no file to open, %f leaves no argument behind, not even an empty one.
  EXPECT_EQ(*argv, (std::vector<std::string>{mine.string(), "-e", tool.string(), "--x"}));
  argv = app_argv(app, AppEnv{{path, "TERMINAL=not-a-terminal"}});
  ASSERT_TRUE(argv);
  EXPECT_EQ(argv->front(), fallback.string());
  // With the fallback script gone and TERMINAL unset, no candidate is left, although the tool
  // itself is still found.
  fs::remove(fallback);
  EXPECT_EQ(app_argv(app, AppEnv{{path}}).error().message(), "no terminal emulator");

  // One record for each way of refusing: a program missing from the search path, an open quote, an
  // unknown field code, an Exec that expands to nothing, a bundle without an executable and a
  // bundle whose executable does not exist.
  const struct {
    ParsedBundle app;
    std::string error;
  } refused[] = {
      {desktop_app("nosuch-program-here %u"), "program not found: nosuch-program-here"},
      {desktop_app("tool \"open"), "malformed Exec: unterminated quote"},
      {desktop_app("tool %z"), "malformed Exec: unknown field code %z"},
      {desktop_app("%f"), "malformed Exec: no program"},
      {bundle_app("/Apps/NoExe.app", ""), "program not found: /Apps/NoExe.app"},
      {bundle_app("/Apps/X.app", "/Apps/X.app/Contents/MacOS/x"),
       "program not found: /Apps/X.app/Contents/MacOS/x"},
  };
  for (const auto& c : refused) {
    // This goes through open_app to show that it hands on the message of app_argv unchanged,
    // before any spawn.
    auto r = open_app(c.app, AppEnv{{path}});
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

}  // namespace
}  // namespace tarnoli::system_apps::app_scanner
