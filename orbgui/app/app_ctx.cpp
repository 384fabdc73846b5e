#include "orbgui/app/app_ctx.h"

#include <algorithm>
#include <thread>

#include "orbgui/app/event_loop.h"
#include "orbgui/platform/main_queue.h"
#include "orbgui/platform/platform_queries.h"
#include "orbgui/platform/system_locale.h"
#include "orbgui/timer/timer_service.h"
#include "orblib/common/fatal.h"

namespace orbgui {

namespace {

// Removes a listener's entry from its registry, if the registry is still there.
void unregister(const std::weak_ptr<ListenerRegistry>& registry,
                const orblib::ListenerToken& token) {
  auto reg = registry.lock();
  if (!reg || !token) return;
  orblib::TaskEventListenerBox<AppNotice> removed;
  {
    auto g = reg->listeners.lock();
    removed = g->remove(token);
  }
}

}  // namespace

AppListener::~AppListener() {
  std::optional<Registration> reg = std::exchange(*registration_.lock(), std::nullopt);
  if (reg) unregister(reg->registry, reg->token);
}

AppCtxRef AppCtxRef::create(AppCtxInit init) {
  ORB_ASSERT(init.app != nullptr, "an application context needs its application");
  AppCtx::State s;
  s.locale = init.locale.empty() ? system_locale() : std::move(init.locale);
  s.locales = default_locales();
  s.gpu_instance = std::move(init.gpu_instance);
  s.app = std::shared_ptr<UiApp>(std::move(init.app));
  s.tr_templates = std::move(init.tr_templates);
  s.listeners = std::make_shared<ListenerRegistry>();
  return AppCtxRef(new AppCtx(std::move(s)));
}

AppCtxRef::AppCtxRef(const AppCtxRef& o) noexcept : p_(o.p_) {
  if (p_) p_->refs_.fetch_add(1, std::memory_order_relaxed);
}

AppCtxRef::~AppCtxRef() {
  if (p_ && p_->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete p_;
}

std::vector<std::string> default_locales() {
  return {std::string(kDefaultLocale)};
}

std::shared_ptr<UiApp> AppCtx::app() {
  return state_.lock()->app;
}

std::shared_ptr<AppWindow> AppCtx::get_window(WindowId id) {
  auto g = state_.lock();
  auto it = g->windows.find(id);
  return it == g->windows.end() ? nullptr : it->second;
}

std::vector<WindowId> AppCtx::window_ids() {
  auto g = state_.lock();
  std::vector<WindowId> ids;
  ids.reserve(std::max<size_t>(4, g->windows.size()));
  for (const auto& [id, w] : g->windows) ids.push_back(id);
  return ids;
}

size_t AppCtx::count_regular_windows() {
  auto g = state_.lock();
  return static_cast<size_t>(std::count_if(
      g->windows.begin(), g->windows.end(),
      [](const auto& kv) { return !kv.second->panel() || kv.second->main_window(); }));
}

bool AppCtx::any_window_focused() {
  auto g = state_.lock();
  for (const auto& [id, w] : g->windows) {
    auto ws = w->state().lock();
    if (ws->native_window && ws->native_window->is_key()) return true;
  }
  return false;
}

std::shared_ptr<AppWindow> AppCtx::find_window_by_root(const UiNode* root) {
  if (root == nullptr) return nullptr;
  auto g = state_.lock();
  for (const auto& [id, w] : g->windows) {
    if (w->view_root().get() == root) return w;
  }
  return nullptr;
}

void AppCtx::insert_window(std::shared_ptr<AppWindow> window) {
  ORB_ASSERT(window != nullptr, "inserting no window");
  std::shared_ptr<AppWindow> replaced;
  {
    auto g = state_.lock();
    replaced = std::exchange(g->windows[window->id()], std::move(window));
  }
}

bool show_hidden_windows(const AppCtxRef& ctx) {
  std::vector<std::shared_ptr<NativeWindow>> natives;
  {
    auto g = ctx->lock().lock();
    for (const auto& [id, w] : g->windows) {
      if (w->panel() && !w->main_window()) continue;
      if (auto n = w->state().lock()->native_window) natives.push_back(std::move(n));
    }
  }
  const bool any = !natives.empty();
  auto show = [natives = std::move(natives)] {
    for (const auto& n : natives) {
      n->order_front();
      if (n->is_visible() && !n->is_minimized()) n->focus();
    }
  };
  if (is_main_thread()) {
    show();
  } else {
    (void)MainQueue::run_sync(std::move(show));
  }
  return any;
}

void close_window(const AppCtxRef& ctx, WindowId id) {
  {
    auto g = ctx->lock().lock();
    auto it = g->windows.find(id);
    if (it == g->windows.end()) return;
    if (!it->second->state().lock()->native_window) return;
  }
  if (!ctx->app()->can_close_window(ctx, id)) return;

  std::shared_ptr<AppWindow> window;
  bool last = false;
  {
    auto g = ctx->lock().lock();
    auto it = g->windows.find(id);
    if (it == g->windows.end()) return;  // another thread closed it meanwhile
    window = std::move(it->second);
    g->windows.erase(it);
    // "Last" is decided here, under the lock of the removal: of two threads closing the
    // last two windows exactly one sees the map empty.
    last = g->windows.empty();
  }
  release_window(false, std::move(window));
  if (last) on_last_window_closed(ctx);
  post_closure_event([](ActiveEventLoop&, const AppCtxRef& c) { update_tick_schedule(c); });
}

void release_window(bool on_main, std::shared_ptr<AppWindow> window) {
  std::shared_ptr<NativeWindow> native;
  std::optional<Boxed<SurfaceState>> surface;
  {
    auto g = window->state().lock();
    ORB_ASSERT(g->native_window != nullptr, "release_window: window {} has no native window",
               window->id());
    native = std::move(g->native_window);
    surface = std::move(g->surface_state);
  }
  surface.reset();  // the GPU objects, with no lock held
  if (on_main) {
    native.reset();
  } else {
    post_closure_event([native = std::move(native)](ActiveEventLoop&, const AppCtxRef&) mutable {
      native.reset();
    });
  }
  window.reset();
}

void on_last_window_closed(const AppCtxRef& ctx) {
  if (!ctx->app()->quit_on_last_window_closed(ctx)) return;
  // Sent directly: a loop that has gone needs no Exit, and says nothing about it.
  (void)event_loop_proxy().send_event(app_ev::Exit{});
}

void close_windows_async(const AppCtxRef& ctx, WindowId id) {
  std::thread([ctx, id] { close_window(ctx, id); }).detach();
}

void close_all_windows_async(const AppCtxRef& ctx) {
  std::thread([ctx, ids = ctx->window_ids()] {
    for (WindowId id : ids) close_window(ctx, id);
  }).detach();
}

// The closure gets the context on the main thread.
AnswerReceiver<bool> close_windows_on_main(const AppCtxRef&) {
  return run_with_reply([](ActiveEventLoop&, const AppCtxRef& c) {
    const std::vector<WindowId> ids = c->window_ids();
    if (ids.empty()) {
      on_last_window_closed(c);
    } else {
      for (WindowId id : ids) close_window(c, id);
    }
    return true;
  });
}

void close_all_or_exit(const AppCtxRef& ctx) {
  (void)close_windows_on_main(ctx);
}

void start_hook_thread(const AppCtxRef& ctx) {
  // The application is taken here, not on the new thread: a teardown that replaces it
  // before the thread runs must not leave the thread the inert stand-in.
  std::thread([ctx, app = ctx->app()] {
    const bool has_windows = !ctx->lock().lock()->windows.empty();
    app->on_resumed(ctx, has_windows);
  }).detach();
}

void close_request_thread(const AppCtxRef& ctx, WindowId id) {
  close_windows_async(ctx, id);
}

void update_tick_schedule(const AppCtxRef& ctx) {
  std::vector<std::shared_ptr<WindowView>> views;
  {
    auto g = ctx->lock().lock();
    for (const auto& [id, w] : g->windows) {
      if (auto v = w->state().lock()->view) views.push_back(std::move(v));
    }
  }
  const bool wanted =
      std::any_of(views.begin(), views.end(), [](const auto& v) { return v->wants_ticks(); });
  if (!wanted) timer_service().set_next_tick(std::nullopt);
}

AnswerReceiver<bool> add_listener(const AppCtxRef&, std::shared_ptr<AppListener> owner) {
  return run_with_reply([owner = std::move(owner)](ActiveEventLoop&, const AppCtxRef& c) {
    std::shared_ptr<ListenerRegistry> registry = c->lock().lock()->listeners;
    orblib::ListenerToken token = orblib::make_listener_token();
    std::weak_ptr<AppListener> weak = owner;
    orblib::TaskEventListenerBox<AppNotice> replaced;
    {
      auto g = registry->listeners.lock();
      replaced =
          g->insert(token, orblib::task_event_listener<AppNotice>([weak](const AppNotice& n) {
                      if (auto o = weak.lock()) o->on_app_notice(n);
                    }));
    }
    std::optional<AppListener::Registration> previous = std::exchange(
        *owner->registration_.lock(), AppListener::Registration{registry, std::move(token)});
    if (previous) unregister(previous->registry, previous->token);
    return true;
  });
}

}  // namespace orbgui
