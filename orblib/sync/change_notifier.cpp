#include "orblib/sync/change_notifier.h"

#include <atomic>

namespace orblib {

uint64_t next_listener_id() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace orblib
