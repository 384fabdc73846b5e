// The application context: one per process, shared by every callback, window operation and
// app-event handler. It keeps the application object, the open windows by id, the locale
// and the translations, and the application-level listeners, under one spin lock that is
// held only for short sections: never while the application is called, never while a
// window's lock is held for more than a field read, never while anything waits.
//
// Lock order: context, then window, then view, then ui context data.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orbgui/app/app_ctx_ref.h"
#include "orbgui/app/app_types.h"
#include "orbgui/app/app_window.h"
#include "orbgui/app/ui_app.h"
#include "orbgui/utils/answer_slot.h"
#include "orblib/event/task_event.h"
#include "orblib/sync/tiny_lock.h"
#include "orblib/utils/fx_hash.h"

namespace orbgui {

using WindowMap = std::unordered_map<WindowId, std::shared_ptr<AppWindow>, orblib::FxHash>;

// What application-level listeners are told. Its kinds arrive with their senders.
struct AppNotice {};

// The application-level listener registry: listeners by token.
struct ListenerRegistry {
  orblib::TinyLockRaw<orblib::ListenerMap<AppNotice>> listeners;
};

// An owner of an application-level listener. The registry keeps only a weak reference to
// it; the owner keeps the registration, so dropping the owner removes its listener.
class AppListener : public std::enable_shared_from_this<AppListener> {
 public:
  virtual ~AppListener();
  virtual void on_app_notice(const AppNotice& notice) = 0;

 private:
  friend AnswerReceiver<bool> add_listener(const AppCtxRef& ctx,
                                           std::shared_ptr<AppListener> owner);
  struct Registration {
    std::weak_ptr<ListenerRegistry> registry;
    orblib::ListenerToken token;
  };
  orblib::TinyLockRaw<std::optional<Registration>> registration_;
};

class AppCtx {
 public:
  struct State {
    std::string locale;                               // the system's, or "en-US"
    std::vector<std::string> locales;                 // the translation chain
    std::vector<std::span<const uint8_t>> resources;  // registered translation resources
    WindowMap windows;
    std::shared_ptr<gpu::GpuInstance> gpu_instance;
    std::shared_ptr<UiApp> app;                       // callers copy it out and call it unlocked
    std::shared_ptr<const TrTemplates> tr_templates;  // null: no resource merged yet
    std::shared_ptr<ListenerRegistry> listeners;
  };

  AppCtx(const AppCtx&) = delete;
  AppCtx& operator=(const AppCtx&) = delete;

  orblib::TinyLockRaw<State>& lock() { return state_; }
  // Translation rebuilds started; the latest wins.
  std::atomic<uint32_t> rebuild_generation{0};

  // The application object, to call with no lock held.
  std::shared_ptr<UiApp> app();
  std::shared_ptr<AppWindow> get_window(WindowId id);
  // The map's keys in map order.
  std::vector<WindowId> window_ids();
  // Windows that are not panels, and the main window whatever its style.
  size_t count_regular_windows();
  // Whether some window's native window is the key window.
  bool any_window_focused();
  // The window whose view's root is `root` (windows without a view are skipped).
  std::shared_ptr<AppWindow> find_window_by_root(const UiNode* root);
  // Window creation's entry into the map.
  void insert_window(std::shared_ptr<AppWindow> window);

  // Holders of the context (AppCtxRef copies) now.
  uint32_t holder_count() const { return refs_.load(std::memory_order_acquire); }

 private:
  friend class AppCtxRef;
  explicit AppCtx(State state) : state_(std::move(state)) {}

  std::atomic<uint32_t> refs_{1};
  orblib::TinyLockRaw<State> state_;
};

// What the context is built from.
struct AppCtxInit {
  std::unique_ptr<UiApp> app;
  std::string locale;  // empty: from the environment (system_locale)
  std::shared_ptr<gpu::GpuInstance> gpu_instance;
  std::shared_ptr<const TrTemplates> tr_templates;
};

// The translation chain a context starts with: ["en-US"].
std::vector<std::string> default_locales();

// ---- showing and closing ----

// Main thread: maps, raises and focuses every window that is not a panel, and the main
// window whatever its style. True when there was one.
bool show_hidden_windows(const AppCtxRef& ctx);

// Asks the application, removes the window, releases it and, when the map is empty after the
// removal, runs the last-window rule. Runs on a close thread or on the main thread.
void close_window(const AppCtxRef& ctx, WindowId id);

// Takes the native window and surface out of a closed window, drops the surface here and the
// native window on the main thread.
void release_window(bool on_main, std::shared_ptr<AppWindow> window);

// Asks the application whether to quit; if so sends Exit (a failed send is ignored).
void on_last_window_closed(const AppCtxRef& ctx);

// A short-lived thread closing one window; one closing every window in id order.
void close_windows_async(const AppCtxRef& ctx, WindowId id);
void close_all_windows_async(const AppCtxRef& ctx);

// On the main thread: closes every window, or runs the last-window rule when none is open;
// answers true.
AnswerReceiver<bool> close_windows_on_main(const AppCtxRef& ctx);
// The same, not waiting.
void close_all_or_exit(const AppCtxRef& ctx);

// The thread that runs `UiApp::on_resumed` (started by the resumed shell event) and the one
// that closes a window whose close was requested.
void start_hook_thread(const AppCtxRef& ctx);
void close_request_thread(const AppCtxRef& ctx, WindowId id);

// Main thread: stops the frame ticks when no window's view root wants them.
void update_tick_schedule(const AppCtxRef& ctx);

// On the main thread: registers a listener for the owner under a fresh token and records
// the registration in the owner; answers true.
AnswerReceiver<bool> add_listener(const AppCtxRef& ctx, std::shared_ptr<AppListener> owner);

}  // namespace orbgui
