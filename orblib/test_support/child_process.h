// Runs a piece of a test in a forked child with its standard output captured, for tests of
// process-wide state (the logger's one-time start) that must begin from a fresh process.
#pragma once

#include <functional>
#include <string>

namespace orblib::test_support {

struct ChildResult {
  int exit_code = -1;  // -1 when the child did not exit normally
  int signal = 0;      // the signal that ended it, or 0
  std::string out;     // everything it wrote to standard output
};

// The child runs `body` and exits 0 (or with the code body passes to _exit).
ChildResult run_in_child(const std::function<void()>& body);

// Captures what the current process writes to standard output between construction and
// take(); used after the logger has started in this process.
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  std::string take();
  // What was written so far, left in place (for waiting on a line another thread writes).
  std::string peek();

 private:
  int saved_ = -1;
  int file_ = -1;
};

}  // namespace orblib::test_support
