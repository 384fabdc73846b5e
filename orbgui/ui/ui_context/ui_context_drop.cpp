/*
 * Keeps a token-keyed registry of callbacks behind one lock. A drop notification snapshots the
 * registry under the lock and runs the snapshot as one worker-pool task.
 */
#include "orbgui/ui/ui_context/ui_context_drop.h"

#include <map>
#include <memory>
#include <vector>

#include "orblib/sync/tiny_lock.h"
#include "orblib/taskpool/max_worker_task_pool.h"

namespace orbgui {

namespace {

struct Listeners {
  uint64_t next = 1;
  std::map<uint64_t, std::shared_ptr<UiContextDropListener>> map;
};

orblib::TinyLockRaw<Listeners>& listeners() {
  static auto* l = new orblib::TinyLockRaw<Listeners>();
  return *l;
}

}  // namespace

uint64_t add_ui_context_drop_listener(UiContextDropListener listener) {
  auto shared = std::make_shared<UiContextDropListener>(std::move(listener));
  auto g = listeners().lock();
  const uint64_t token = g->next++;
  g->map.emplace(token, std::move(shared));
  return token;
}

void remove_ui_context_drop_listener(uint64_t token) {
  listeners().lock()->map.erase(token);
}

void notify_ui_context_dropped(const void* identity) {
  // The snapshot shares ownership of the callbacks, so one removed after this point still runs for
  // this drop, and a listener may add or remove listeners without meeting a held lock.
  std::vector<std::shared_ptr<UiContextDropListener>> now;
  {
    auto g = listeners().lock();
    if (g->map.empty()) return;
    for (const auto& [token, l] : g->map) now.push_back(l);
  }
  orblib::taskpool::global_pool().spawn([now = std::move(now), identity] {
    for (const auto& l : now) (*l)(identity);
  });
}

}  // namespace orbgui
