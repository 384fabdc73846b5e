/*
 * Keeps the one tray manager of the process and turns tray clicks and menu choices into actions.
 * `TrayManager::create` fills the global slot and directs platform events to `deliver_tray_event`,
 * which passes each to an installed handler or else to `on_tray_event`. Shared state sits behind
 * small locks, and actions and handlers are copied out first and run after the lock is released,
 * so they may call back into these functions. Menu changes asked for through `set_menu` are
 * applied by a job on the event loop.
 */
#include "orbgui/services/tray.h"

#include <unordered_map>

#include "orbgui/app/dock_icon.h"
#include "orbgui/app/event_loop.h"
#include "orblib/macros/logger.h"

namespace orbgui {
namespace {

constexpr std::string_view kLogTarget = "orbgui::platform::system_tray_manager";

// `created` stays true after `shut_down` empties `manager`, so `create` can succeed only once in a
// process.
struct Slot {
  std::shared_ptr<TrayManager> manager;
  bool created = false;
};
// Allocated once and never deleted, so it can still be used while other statics are destroyed at
// exit. `actions()` and `handlers()` do the same.
orblib::TinyLockRaw<Slot>& slot() {
  static auto* s = new orblib::TinyLockRaw<Slot>();
  return *s;
}

struct Actions {
  std::unordered_map<std::string, TrayAction> table;
  std::function<void(std::string_view)> fallback;
};
orblib::TinyLockRaw<Actions>& actions() {
  static auto* a = new orblib::TinyLockRaw<Actions>();
  return *a;
}

struct Handlers {
  std::function<void(const TrayEvent&)> icon;
  std::function<void(const TrayEvent&)> menu;
  std::optional<TrayEvent> pending;
};
orblib::TinyLockRaw<Handlers>& handlers() {
  static auto* h = new orblib::TinyLockRaw<Handlers>();
  return *h;
}

std::vector<TrayMenuItem> default_items() {
  return {{"show_window", tray_texts::kShowWindow}, {"quit", tray_texts::kQuit}};
}

}  // namespace

orblib::Result<std::shared_ptr<TrayManager>> TrayManager::create(
    std::shared_ptr<TrayPlatform> platform, StatusIcon icon, LabelTranslator translate,
    TrayAction show_window, TrayAction quit) {
  std::shared_ptr<TrayManager> m(new TrayManager());
  m->platform_ = std::move(platform);
  m->icon_ = std::move(icon);
  m->translate_ = std::move(translate);
  {
    auto f = m->fields_.lock();
    f->show_window = std::move(show_window);
    f->quit = std::move(quit);
  }
  {
    auto s = slot().lock();
    // A second call returns here, before the platform's event handler or the dock state source is
    // replaced.
    if (s->created) return std::unexpected(orblib::Error("TrayManager already initialized"));
    s->created = true;
    s->manager = m;
  }
  m->platform_->set_event_handler(deliver_tray_event);
  // The source looks the manager up on each call instead of holding it, so it does not keep the
  // manager alive and answers nothing after `shut_down`.
  set_tray_dock_state_source([]() -> std::optional<TrayDockState> {
    auto tm = TrayManager::get();
    if (!tm) return std::nullopt;
    const StatusIcon& i = tm->icon();
    return TrayDockState{tm->has_status_item(), ApplicationIcon{i.rgba, i.width, i.height}};
  });
  return m;
}

std::shared_ptr<TrayManager> TrayManager::get() {
  return slot().lock()->manager;
}

void TrayManager::shut_down() {
  std::shared_ptr<TrayManager> gone;
  std::swap(slot().lock()->manager, gone);
  // Other owners may still hold the manager, so the status item is removed explicitly rather than
  // left to the destructor.
  if (gone) gone->remove_item();
}

AnswerReceiver<orblib::Unit> TrayManager::set_menu(std::vector<TrayExtraItem> extra) {
  std::vector<TrayMenuItem> items = default_items();
  for (const auto& e : extra) items.push_back(e.item);
  // The extra items are stored at once, so `extra_action` finds their actions even before the job
  // has rebuilt the menu.
  fields_.lock()->extra = std::move(extra);
  // A weak reference lets the queued job do nothing if the manager is gone by the time it runs.
  std::weak_ptr<TrayManager> weak = slot().lock()->manager;
  return run_with_reply([weak, items = std::move(items)](ActiveEventLoop&, const AppCtxRef&) {
    if (auto m = weak.lock()) m->build_menu(items);
  });
}

void TrayManager::build_menu(const std::vector<TrayMenuItem>& items) {
  std::vector<MenuEntry> menu;
  menu.reserve(items.size());
  for (const auto& i : items) menu.push_back({i.id, translate_ ? translate_(i.label) : i.id});
  std::unique_ptr<StatusItem> item;
  {
    auto f = fields_.lock();
    // Without a status item the menu is only stored, marked as not installed; `set_visible(true)`
    // builds it again from the default and extra items.
    if (!f->item) {
      f->menu = std::move(menu);
      f->menu_installed = false;
      return;
    }
    item = std::move(f->item);
  }
  // The platform call runs without the lock; the item is put back right after.
  auto r = item->set_menu(menu);
  auto f = fields_.lock();
  if (!r) {
    ORB_ERROR("Failed to append tray icon menu item: {}", r.error());
  } else {
    f->menu = std::move(menu);
    f->menu_installed = true;
  }
  // An item stored by someone else during the platform call is kept. The local one is then
  // destroyed after the lock is released, since `item` was declared before `f`.
  if (!f->item) f->item = std::move(item);
}

void TrayManager::set_visible(bool visible) {
  if (!visible) {
    remove_item();
    return;
  }
  // Showing twice keeps the first item and its menu.
  if (fields_.lock()->item) return;
  auto item = platform_->create_status_item(icon_);
  if (!item) return;
  fields_.lock()->item = std::move(item);
  std::vector<TrayMenuItem> items = default_items();
  for (const auto& e : fields_.lock()->extra) items.push_back(e.item);
  build_menu(items);
}

void TrayManager::remove_item() {
  // Declared outside the locked block, so the item is destroyed only once the lock is free.
  std::unique_ptr<StatusItem> gone;
  {
    auto f = fields_.lock();
    gone = std::move(f->item);
    f->menu_installed = false;
  }
}

bool TrayManager::has_status_item() const {
  auto f = fields_.lock();
  return f->item != nullptr && f->item->present();
}

void TrayManager::set_click_action(TrayAction action) {
  fields_.lock()->click = std::move(action);
}

void TrayManager::run_click_action() {
  TrayAction a;
  {
    auto f = fields_.lock();
    // An action from `set_click_action` wins over `default_click`; with neither, the click does
    // nothing.
    a = f->click ? f->click : f->default_click;
  }
  if (a) a();
}

void TrayManager::run_show_window() {
  TrayAction a = fields_.lock()->show_window;
  if (a) a();
}

void TrayManager::run_quit() {
  TrayAction a = fields_.lock()->quit;
  if (a) a();
}

// Empty means an unknown id, while a found item without an action gives an optional holding an
// empty function. `on_tray_event` stops at the latter instead of searching further.
std::optional<TrayAction> TrayManager::extra_action(std::string_view id) const {
  auto f = fields_.lock();
  for (const auto& e : f->extra) {
    if (e.item.id == id) return e.action;
  }
  return std::nullopt;
}

// A menu id is looked up in the built-in items, the extra items, the action table and then the
// fallback, so an extra item named `quit` never gets its own action run. Without a manager the
// search starts at the table.
void on_tray_event(const TrayEvent& ev) {
  auto m = TrayManager::get();
  if (ev.kind == TrayEvent::Kind::Click) {
    // Only the release of the primary button acts, so a press and release pair runs the action
    // once.
    if (m && ev.button == TrayButton::Primary && ev.released) m->run_click_action();
    return;
  }
  const std::string& id = ev.id;
  if (m) {
    if (id == "show_window") return m->run_show_window();
    if (id == "quit") return m->run_quit();
    if (auto a = m->extra_action(id)) {
      if (*a) (*a)();
      return;
    }
  }
  TrayAction action;
  std::function<void(std::string_view)> fallback;
  {
    auto g = actions().lock();
    // A table entry shuts out the fallback even if its action is empty; such an id ends in the
    // warning.
    if (auto it = g->table.find(id); it != g->table.end()) {
      action = it->second;
    } else {
      fallback = g->fallback;
    }
  }
  if (action) return action();
  if (fallback) return fallback(id);
  ORB_WARN("Tray menu: unhandled id '{}'", id);
}

void menu_actions_insert(std::string id, TrayAction action) {
  actions().lock()->table.insert_or_assign(std::move(id), std::move(action));
}

void menu_actions_clear() {
  auto g = actions().lock();
  g->table.clear();
  g->fallback = nullptr;
}

void set_menu_fallback(std::function<void(std::string_view)> fallback) {
  actions().lock()->fallback = std::move(fallback);
}

void set_tray_icon_event_handler(std::function<void(const TrayEvent&)> handler) {
  handlers().lock()->icon = std::move(handler);
}

void set_menu_event_handler(std::function<void(const TrayEvent&)> handler) {
  handlers().lock()->menu = std::move(handler);
}

void deliver_tray_event(const TrayEvent& ev) {
  std::function<void(const TrayEvent&)> h;
  {
    auto g = handlers().lock();
    h = ev.kind == TrayEvent::Kind::Click ? g->icon : g->menu;
  }
  // An installed handler takes the event instead of the default routing, not in addition to it.
  if (h) return h(ev);
  on_tray_event(ev);
}

void set_pending_tray_menu_event(TrayEvent ev) {
  handlers().lock()->pending = std::move(ev);
}

void forward_tray_menu_event() {
  // Taking the event empties the slot, so it is forwarded at most once. The job calls
  // `on_tray_event` directly and so does not enter the menu handler again.
  std::optional<TrayEvent> ev = std::exchange(handlers().lock()->pending, std::nullopt);
  if (!ev) return;
  dispatch_off_event_loop(app_ev::RunWithApp{
      [ev = std::move(*ev)](ActiveEventLoop&, const AppCtxRef&) { on_tray_event(ev); }});
}

void install_dock_menu(TrayPlatform& platform, const LabelTranslator& translate_launcher) {
  const std::string label =
      translate_launcher ? translate_launcher(tray_texts::kCloseWindow) : "Close Window";
  platform.install_dock_menu({MenuEntry{std::string(kDockCloseWindow), label}});
}

}  // namespace orbgui
