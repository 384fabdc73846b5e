#include "orblib/event/task_event.h"

#include "orblib/macros/logger.h"

namespace orblib {

namespace {
constexpr std::string_view kLogTarget = "orblib::event::task_event";
}  // namespace

ListenerToken make_listener_token() {
  // One byte of its own gives the token a unique address for as long as it lives.
  return std::make_shared<const char>('\0');
}

namespace task_event_detail {

void warn_if_stuck(size_t cached) {
  if (cached != 0 && cached % 64 == 0)
    ORB_WARN("Task event may stucked, already cached {}", cached);
}

}  // namespace task_event_detail
}  // namespace orblib
