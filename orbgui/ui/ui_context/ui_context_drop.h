// The process-wide listeners of dropped ui contexts: caches keyed by a context (icon and
// image textures) register once and forget the context's entries when it goes. Listeners
// run on a worker-pool thread, each with the context's identity (`UiContext::identity`).
#pragma once

#include <cstdint>
#include <functional>

namespace orbgui {

using UiContextDropListener = std::function<void(const void* identity)>;

// The token removes the listener again.
uint64_t add_ui_context_drop_listener(UiContextDropListener listener);
void remove_ui_context_drop_listener(uint64_t token);
// Hands the identity to every listener registered now, on a worker thread.
void notify_ui_context_dropped(const void* identity);

}  // namespace orbgui
