#include "orblib/common/fatal.h"

#include <unistd.h>

#include <cstdlib>

namespace orblib::detail {

void fatal_message(const char* file, int line, std::string_view message) {
  // One write, so the line stays whole when several threads fail at once.
  std::string text = fmt::format("fatal: {} ({}:{})\n", message, file, line);
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
  std::abort();
}

}  // namespace orblib::detail
