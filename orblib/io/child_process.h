// Child processes with their exit awaited through a pidfd on the reactor and their
// standard streams as asynchronous pipes.
//
//   io::Command cmd{.program = "sh", .args = {"-c", "make"}};
//   cmd.stdout_mode = io::StdioMode::Piped;
//   auto child = io::Child::spawn(cmd);              // IoResult<Child>
//   auto out = child->take_stdout();                  // an AsyncFd
//   auto wait = child->wait();
//   io::ExitStatus st = *co_await wait;
//
// Started from an argument vector (posix_spawn), never through a shell. A `Child`
// dropped before its exit was awaited is reaped in the background, so no zombie stays.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orblib/io/async_fd.h"
#include "orblib/task/poll.h"

namespace orblib::io {

enum class StdioMode : uint8_t { Inherit, Null, Piped };

struct Command {
  // A path, or a name looked up in the PATH of `env` (of this process when `env` is none).
  std::string program{};
  // The arguments after the program name.
  std::vector<std::string> args{};
  // The whole environment as "KEY=VALUE" entries; none inherits this process's.
  std::optional<std::vector<std::string>> env{};
  std::optional<std::string> cwd{};
  StdioMode stdin_mode = StdioMode::Inherit;
  StdioMode stdout_mode = StdioMode::Inherit;
  StdioMode stderr_mode = StdioMode::Inherit;
  // Starts the child as the leader of a new process group, so that `Child::kill_group`
  // reaches whatever it starts in turn.
  bool new_process_group = false;
  // Starts the child in a session of its own (setsid), with no controlling terminal: what a
  // launched application needs to outlive the launcher's terminal and process group.
  bool new_session = false;
  // Closes every descriptor above standard error in the child, including those a library
  // opened without close-on-exec: a detached program keeps nothing of ours open.
  bool close_other_fds = false;
};

struct ExitStatus {
  std::optional<int> code;    // exited normally
  std::optional<int> signal;  // ended by a signal
  bool success() const { return code == 0; }
  std::string to_string() const;
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

class Child {
 public:
  // The future of `wait`: ready with the exit status once the child has exited (reaped).
  class [[nodiscard]] WaitFuture {
   public:
    explicit WaitFuture(Child& c) : child_(c) {}
    Poll<IoResult<ExitStatus>> poll(Context& cx);

   private:
    Child& child_;
    task::IoWaiter waiter_;
  };

  static IoResult<Child> spawn(const Command& cmd);

  Child(Child&& o) noexcept
      : pid_(o.pid_),
        pidfd_(take(o.pidfd_)),
        status_(o.status_),
        stdin_(take(o.stdin_)),
        stdout_(take(o.stdout_)),
        stderr_(take(o.stderr_)) {}
  Child& operator=(Child&&) = delete;
  ~Child();

  pid_t id() const { return pid_; }
  std::optional<AsyncFd> take_stdin() { return take(stdin_); }
  std::optional<AsyncFd> take_stdout() { return take(stdout_); }
  std::optional<AsyncFd> take_stderr() { return take(stderr_); }

  // The child must outlive the future.
  WaitFuture wait() { return WaitFuture(*this); }
  // The status when the child has exited, none while it runs.
  IoResult<std::optional<ExitStatus>> try_wait();
  // Sends `sig` (through the pidfd, so never to a recycled pid).
  IoResult<void> kill(int sig);
  // Sends `sig` to the child's process group (started with `new_process_group`). Only while
  // the leader is not reaped: until then its pid, and so the group id, cannot be reused.
  // A group whose every member has exited already counts as reached.
  IoResult<void> kill_group(int sig);
  bool reaped() const { return status_.has_value(); }

 private:
  Child(pid_t pid, AsyncFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  static std::optional<AsyncFd> take(std::optional<AsyncFd>& fd) {
    auto out = std::move(fd);
    fd.reset();
    return out;
  }

  pid_t pid_;
  std::optional<AsyncFd> pidfd_;
  std::optional<ExitStatus> status_;
  std::optional<AsyncFd> stdin_, stdout_, stderr_;
};

}  // namespace orblib::io
