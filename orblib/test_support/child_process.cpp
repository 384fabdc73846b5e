/*
 * Captures standard output by pointing its descriptor elsewhere: into a pipe for a forked child,
 * or into an unlinked temporary file for the current process. Stdio buffers are flushed before
 * each switch or read, so text lands on the right side.
 */
#include "orblib/test_support/child_process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace orblib::test_support {

ChildResult run_in_child(const std::function<void()>& body) {
  // Text still buffered here would be copied by fork and printed twice.
  std::fflush(nullptr);
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    ::close(fds[0]);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
    body();
    std::fflush(nullptr);
    ::_exit(0);
  }
  ::close(fds[1]);
  // Read to the end before waiting: a child that fills the pipe would block and never exit.
  ChildResult r;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    r.out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

StdoutCapture::StdoutCapture() {
  std::fflush(stdout);
  char path[] = "/tmp/orb-stdout-XXXXXX";
  file_ = ::mkstemp(path);
  ::unlink(path);
  saved_ = ::dup(STDOUT_FILENO);
  ::dup2(file_, STDOUT_FILENO);
}

StdoutCapture::~StdoutCapture() {
  if (saved_ >= 0) {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }
  if (file_ >= 0) ::close(file_);
}

// The file and standard output share one offset, so rewinding after the truncation makes new
// output start at 0.
std::string StdoutCapture::take() {
  std::fflush(stdout);
  std::string out;
  ::lseek(file_, 0, SEEK_SET);
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(file_, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::ftruncate(file_, 0);
  ::lseek(file_, 0, SEEK_SET);
  return out;
}

std::string StdoutCapture::peek() {
  std::fflush(stdout);
  std::string out;
  char buf[4096];
  for (off_t at = 0;;) {
    // pread leaves that shared offset alone, so writers keep appending.
    const ssize_t n = ::pread(file_, buf, sizeof buf, at);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return out;
}

}  // namespace orblib::test_support
