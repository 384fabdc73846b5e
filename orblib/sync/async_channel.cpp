#include "orblib/sync/async_channel.h"

namespace orblib {

Future<void> forward_changes(CycleListener listener, AsyncSender<Unit> tx) {
  while (co_await listener.changed()) {
    auto sent = co_await tx.send(Unit{});
    if (!sent) co_return;
  }
}

}  // namespace orblib
