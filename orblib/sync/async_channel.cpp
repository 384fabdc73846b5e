#include "orblib/sync/async_channel.h"

namespace orblib {

Future<void> forward_changes(CycleListener listener, AsyncSender<Unit> tx) {
  for (;;) {
    auto changed = listener.changed();
    const bool open = co_await changed;
    if (!open) co_return;
    auto send = tx.send(Unit{});
    auto sent = co_await send;
    if (!sent) co_return;
  }
}

}  // namespace orblib
