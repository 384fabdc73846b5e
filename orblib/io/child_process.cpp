/*
 * Starts children with posix_spawn and follows each one through a pidfd, which becomes readable
 * when the child exits. Child::spawn resolves the program, prepares pipes and attributes in a
 * SpawnResources, and returns a Child owning the pidfd and the parent's pipe ends. From then on
 * status_ is the gate: while it is empty the child may be signalled or waited for, and once
 * try_wait fills it the pid is no longer used. A Child destroyed with status_ empty hands its
 * pidfd to a background task.
 */
#include "orblib/io/child_process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "orblib/task/future.h"
#include "orblib/task/task.h"

extern char** environ;

namespace orblib::io {
namespace {

int pidfd_open(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// The program's path: as given when it names a path, else the first executable match in
// the PATH entries.
std::optional<std::string> resolve_program(const Command& cmd) {
  if (cmd.program.find('/') != std::string::npos) return cmd.program;
  std::string_view path;
  if (cmd.env) {
    // The last PATH entry wins when the vector holds several.
    for (const auto& e : *cmd.env)
      if (e.starts_with("PATH=")) path = std::string_view(e).substr(5);
  } else if (const char* p = ::getenv("PATH")) {
    path = p;
  }
  while (!path.empty()) {
    const size_t colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    path = colon == std::string_view::npos ? std::string_view() : path.substr(colon + 1);
    // An empty entry stands for the current directory, so "PATH=/bin::/usr/bin" tries /bin, then
    // ".", then /usr/bin.
    std::string candidate = fmt::format("{}/{}", dir.empty() ? "." : dir, cmd.program);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

std::optional<ExitStatus> status_of(const siginfo_t& info) {
  // waitid with WNOHANG succeeds even when nothing has exited and leaves si_pid at 0, which is why
  // callers zero the struct first.
  if (info.si_pid == 0) return std::nullopt;
  ExitStatus st;
  if (info.si_code == CLD_EXITED) {
    st.code = info.si_status;
  } else {
    st.signal = info.si_status;
  }
  return st;
}

// Ready once a descriptor reports readable.
class Readable {
 public:
  explicit Readable(AsyncFd& fd) : fd_(fd) {}
  Poll<uint64_t> poll(Context& cx) { return fd_.poll_readable(cx, waiter_); }

 private:
  AsyncFd& fd_;
  task::IoWaiter waiter_;
};

// Reaps a child nobody waits for any more.
Future<void> reap_in_background(AsyncFd pidfd) {
  // The pidfd parameter lives in the coroutine frame, so the reference held here stays valid
  // across every suspension.
  Readable readable(pidfd);
  for (;;) {
    const uint64_t tick = co_await readable;
    siginfo_t info{};
    // A failed waitid ends the task too, since waiting again would not help.
    if (::waitid(P_PIDFD, static_cast<id_t>(pidfd.fd()), &info, WEXITED | WNOHANG) != 0 ||
        info.si_pid != 0)
      co_return;
    pidfd.clear_readable(tick);
  }
}

// Owns what a spawn needs only until it returns. Closing the child's pipe ends in the parent
// matters on success as well: a write end left open here would keep a reader of the child's output
// from ever seeing end of file.
struct SpawnResources {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  std::vector<int> child_ends;
  SpawnResources() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnResources() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    for (int fd : child_ends) ::close(fd);
  }
};

}  // namespace

std::string ExitStatus::to_string() const {
  if (code) return fmt::format("exit status: {}", *code);
  if (signal) return fmt::format("signal: {}", *signal);
  return "unknown status";
}

IoResult<Child> Child::spawn(const Command& cmd) {
  auto path = resolve_program(cmd);
  if (!path) return std::unexpected(os_error(ENOENT));

  SpawnResources res;
  std::optional<AsyncFd> parent_ends[3];
  const StdioMode modes[3] = {cmd.stdin_mode, cmd.stdout_mode, cmd.stderr_mode};
  for (int target = 0; target < 3; ++target) {
    if (modes[target] == StdioMode::Null) {
      posix_spawn_file_actions_addopen(&res.actions, target, "/dev/null",
                                       target == 0 ? O_RDONLY : O_WRONLY, 0);
    } else if (modes[target] == StdioMode::Piped) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
      // The child reads from its stdin pipe and writes to the other two, so the ends swap for
      // target 0.
      const int child_end = target == 0 ? fds[0] : fds[1];
      const int parent_end = target == 0 ? fds[1] : fds[0];
      // Recorded before adopt can fail, so the early return below still closes it.
      res.child_ends.push_back(child_end);
      auto fd = AsyncFd::adopt(parent_end);
      if (!fd) return std::unexpected(fd.error());
      parent_ends[target].emplace(std::move(*fd));
      // dup2 clears close-on-exec on the target descriptor only.
      posix_spawn_file_actions_adddup2(&res.actions, child_end, target);
    }
  }
  // File actions run in the order they were added: closing from 3 up has to follow the dup2 calls,
  // which still need the pipe ends.
  if (cmd.close_other_fds) posix_spawn_file_actions_addclosefrom_np(&res.actions, 3);
  if (cmd.cwd) posix_spawn_file_actions_addchdir_np(&res.actions, cmd.cwd->c_str());

  // A blocked mask and ignored signals survive exec. The child therefore starts with nothing
  // blocked and with SIGPIPE back at its default.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&res.attr, &none);
  posix_spawnattr_setsigdefault(&res.attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (cmd.new_process_group) {
    // Group 0 means a new group whose id is the child's own pid, which kill_group relies on when
    // it signals -pid_.
    posix_spawnattr_setpgroup(&res.attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  if (cmd.new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&res.attr, flags);

  // The pointers refer into cmd's strings, which must stay unchanged until posix_spawn returns.
  // The child sees the program name as given, not the resolved path.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(cmd.program.c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (cmd.env) {
    for (const auto& e : *cmd.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }

  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, path->c_str(), &res.actions, &res.attr, argv.data(),
                               cmd.env ? envp.data() : environ);
  // posix_spawn returns the error number itself and does not report through errno.
  if (rc != 0) return std::unexpected(os_error(rc));

  const int pfd = pidfd_open(pid);
  if (pfd < 0) {
    // Saved first, because kill and waitpid may overwrite errno. Without a pidfd the child could
    // not be awaited, so it is ended and reaped here.
    const int err = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return std::unexpected(os_error(err));
  }
  auto pidfd = AsyncFd::adopt(pfd);
  if (!pidfd) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return std::unexpected(pidfd.error());
  }
  Child child(pid, std::move(*pidfd));
  child.stdin_ = std::move(parent_ends[0]);
  child.stdout_ = std::move(parent_ends[1]);
  child.stderr_ = std::move(parent_ends[2]);
  return child;
}

Child::~Child() {
  // A moved-from Child has no pidfd_ and does nothing here. The child process is not killed, only
  // reaped once it exits.
  if (pidfd_ && !status_) task::spawn(reap_in_background(std::move(*pidfd_))).detach();
}

IoResult<std::optional<ExitStatus>> Child::try_wait() {
  // waitid reaps the child, so a second call would fail; later callers get the stored status.
  if (status_) return status_;
  siginfo_t info{};
  if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_->fd()), &info, WEXITED | WNOHANG) != 0)
    return std::unexpected(os_error(errno));
  status_ = status_of(info);
  return status_;
}

Poll<IoResult<ExitStatus>> Child::WaitFuture::poll(Context& cx) {
  using Out = IoResult<ExitStatus>;
  for (;;) {
    if (child_.status_) return Out(*child_.status_);
    auto r = child_.pidfd_->poll_readable(cx, waiter_);
    if (r.is_pending()) return kPending;
    auto st = child_.try_wait();
    if (!st) return Out(std::unexpected(st.error()));
    if (*st) return Out(**st);
    // Readable but not exited: the readiness of this tick is dropped and the loop polls again, so
    // that the waiter is registered before pending is returned.
    child_.pidfd_->clear_readable(r.value());
  }
}

IoResult<void> Child::kill(int sig) {
  // After reaping, the pid may belong to another process, so nothing is sent.
  if (status_) return std::unexpected(os_error(ESRCH));
  if (::syscall(SYS_pidfd_send_signal, pidfd_->fd(), sig, nullptr, 0) != 0)
    return std::unexpected(os_error(errno));
  return {};
}

IoResult<void> Child::kill_group(int sig) {
  if (status_) return std::unexpected(os_error(ESRCH));
  if (::kill(-pid_, sig) != 0 && errno != ESRCH) return std::unexpected(os_error(errno));
  return {};
}

}  // namespace orblib::io
