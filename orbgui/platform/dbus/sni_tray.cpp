#include "orbgui/platform/dbus/sni_tray.h"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "orbgui/platform/main_queue.h"
#include "orblib/macros/logger.h"

namespace orbgui::dbus {
namespace {

constexpr std::string_view kLogTarget = "orbgui::platform::system_tray_manager";

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemIface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuIface = "com.canonical.dbusmenu";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kDockPath = "/DockMenu";
constexpr const char* kLauncherIface = "com.canonical.Unity.LauncherEntry";
constexpr const char* kLauncherPath = "/com/canonical/unity/launcherentry/tarnoli";

std::atomic<uint32_t> g_item_serial{0};

}  // namespace

struct SniTrayPlatform::Impl {
  sd_bus* bus = nullptr;
  std::string app_id;
  std::function<void(const TrayEvent&)> handler;
  std::shared_ptr<void> dock;  // the dock menu's objects, once installed

  // Runs the handler from the main queue, after the bus's dispatch has returned.
  static void deliver(const std::weak_ptr<Impl>& weak, TrayEvent ev) {
    MainQueue::post([weak, ev = std::move(ev)] {
      auto self = weak.lock();
      if (self && self->handler) self->handler(ev);
    });
  }
};

namespace {

// One dbusmenu object: item ids 1..n are the entries in order, 0 the root.
struct DbusMenu {
  std::weak_ptr<SniTrayPlatform::Impl> owner;
  sd_bus* bus = nullptr;
  std::string path;
  std::vector<MenuEntry> entries;
  uint32_t revision = 1;
  sd_bus_slot* slot = nullptr;

  ~DbusMenu() { sd_bus_slot_unref(slot); }
};

int append_item(sd_bus_message* r, int32_t id, const MenuEntry* e) {
  int rc = sd_bus_message_open_container(r, 'r', "ia{sv}av");
  if (rc < 0) return rc;
  if ((rc = sd_bus_message_append(r, "i", id)) < 0) return rc;
  if ((rc = sd_bus_message_open_container(r, 'a', "{sv}")) < 0) return rc;
  if (e == nullptr) {
    rc = sd_bus_message_append(r, "{sv}", "children-display", "s", "submenu");
  } else {
    rc = sd_bus_message_append(r, "{sv}{sv}", "label", "s", e->label.c_str(), "enabled", "b", 1);
  }
  if (rc < 0) return rc;
  if ((rc = sd_bus_message_close_container(r)) < 0) return rc;
  return 0;
}

int menu_get_layout(sd_bus_message* m, void* ud, sd_bus_error* err) {
  auto* menu = static_cast<DbusMenu*>(ud);
  int32_t parent = 0, depth = 0;
  int rc = sd_bus_message_read(m, "ii", &parent, &depth);
  if (rc < 0) return rc;
  if ((rc = sd_bus_message_skip(m, "as")) < 0) return rc;
  if (parent < 0 || static_cast<size_t>(parent) > menu->entries.size()) {
    return sd_bus_error_set(err, SD_BUS_ERROR_INVALID_ARGS, "no such menu item");
  }
  sd_bus_message* r = nullptr;
  if ((rc = sd_bus_message_new_method_return(m, &r)) < 0) return rc;
  rc = sd_bus_message_append(r, "u", menu->revision);
  const MenuEntry* self = parent == 0 ? nullptr : &menu->entries[static_cast<size_t>(parent - 1)];
  if (rc >= 0) rc = append_item(r, parent, self);
  if (rc >= 0) rc = sd_bus_message_open_container(r, 'a', "v");
  if (rc >= 0 && parent == 0 && depth != 0) {
    for (size_t i = 0; i < menu->entries.size() && rc >= 0; ++i) {
      rc = sd_bus_message_open_container(r, 'v', "(ia{sv}av)");
      if (rc >= 0) rc = append_item(r, static_cast<int32_t>(i + 1), &menu->entries[i]);
      if (rc >= 0) rc = sd_bus_message_open_container(r, 'a', "v");
      if (rc >= 0) rc = sd_bus_message_close_container(r);  // av
      if (rc >= 0) rc = sd_bus_message_close_container(r);  // r
      if (rc >= 0) rc = sd_bus_message_close_container(r);  // v
    }
  }
  if (rc >= 0) rc = sd_bus_message_close_container(r);  // av
  if (rc >= 0) rc = sd_bus_message_close_container(r);  // r
  if (rc >= 0) rc = sd_bus_send(nullptr, r, nullptr);
  sd_bus_message_unref(r);
  return rc < 0 ? rc : 1;
}

int menu_group_properties(sd_bus_message* m, void* ud, sd_bus_error* /*err*/) {
  auto* menu = static_cast<DbusMenu*>(ud);
  std::vector<int32_t> ids;
  int rc = sd_bus_message_enter_container(m, 'a', "i");
  if (rc < 0) return rc;
  int32_t id = 0;
  while ((rc = sd_bus_message_read(m, "i", &id)) > 0) ids.push_back(id);
  if (rc < 0) return rc;
  sd_bus_message_exit_container(m);
  if (ids.empty()) {
    for (size_t i = 0; i < menu->entries.size(); ++i) ids.push_back(static_cast<int32_t>(i + 1));
  }
  sd_bus_message* r = nullptr;
  if ((rc = sd_bus_message_new_method_return(m, &r)) < 0) return rc;
  rc = sd_bus_message_open_container(r, 'a', "(ia{sv})");
  for (int32_t i : ids) {
    if (rc < 0) break;
    if (i < 1 || static_cast<size_t>(i) > menu->entries.size()) continue;
    rc = sd_bus_message_append(r, "(ia{sv})", i, 2, "label", "s",
                               menu->entries[static_cast<size_t>(i - 1)].label.c_str(), "enabled",
                               "b", 1);
  }
  if (rc >= 0) rc = sd_bus_message_close_container(r);
  if (rc >= 0) rc = sd_bus_send(nullptr, r, nullptr);
  sd_bus_message_unref(r);
  return rc < 0 ? rc : 1;
}

// Checks one event; the chosen entry's index, or an error set on `err`.
int check_event(DbusMenu* menu, int32_t id, const char* event_id, sd_bus_error* err) {
  if (id < 1 || static_cast<size_t>(id) > menu->entries.size()) {
    return sd_bus_error_set(err, SD_BUS_ERROR_INVALID_ARGS, "no such menu item");
  }
  if (std::strcmp(event_id, "clicked") != 0) {
    return sd_bus_error_set(err, SD_BUS_ERROR_INVALID_ARGS, "only clicked events are handled");
  }
  return id - 1;
}

void deliver_item(DbusMenu* menu, size_t index) {
  TrayEvent ev;
  ev.kind = TrayEvent::Kind::MenuItem;
  ev.id = menu->entries[index].id;
  SniTrayPlatform::Impl::deliver(menu->owner, std::move(ev));
}

int menu_event(sd_bus_message* m, void* ud, sd_bus_error* err) {
  auto* menu = static_cast<DbusMenu*>(ud);
  int32_t id = 0;
  const char* event_id = nullptr;
  int rc = sd_bus_message_read(m, "is", &id, &event_id);
  if (rc < 0) return rc;
  const int index = check_event(menu, id, event_id, err);
  if (index < 0) return index;
  deliver_item(menu, static_cast<size_t>(index));
  return sd_bus_reply_method_return(m, "");
}

int menu_event_group(sd_bus_message* m, void* ud, sd_bus_error* err) {
  auto* menu = static_cast<DbusMenu*>(ud);
  std::vector<size_t> chosen;
  std::vector<int32_t> unknown;
  int rc = sd_bus_message_enter_container(m, 'a', "(isvu)");
  if (rc < 0) return rc;
  while ((rc = sd_bus_message_enter_container(m, 'r', "isvu")) > 0) {
    int32_t id = 0;
    const char* event_id = nullptr;
    if ((rc = sd_bus_message_read(m, "is", &id, &event_id)) < 0) return rc;
    sd_bus_error probe = SD_BUS_ERROR_NULL;
    const int index = check_event(menu, id, event_id, &probe);
    sd_bus_error_free(&probe);
    if (index >= 0) {
      chosen.push_back(static_cast<size_t>(index));
    } else {
      unknown.push_back(id);
    }
    if ((rc = sd_bus_message_skip(m, "vu")) < 0) return rc;
    sd_bus_message_exit_container(m);
  }
  if (rc < 0) return rc;
  if (chosen.empty() && !unknown.empty()) {
    return sd_bus_error_set(err, SD_BUS_ERROR_INVALID_ARGS, "no such menu item");
  }
  for (size_t i : chosen) deliver_item(menu, i);
  sd_bus_message* r = nullptr;
  if ((rc = sd_bus_message_new_method_return(m, &r)) < 0) return rc;
  rc = sd_bus_message_append_array(r, 'i', unknown.data(), unknown.size() * sizeof(int32_t));
  if (rc >= 0) rc = sd_bus_send(nullptr, r, nullptr);
  sd_bus_message_unref(r);
  return rc < 0 ? rc : 1;
}

int menu_about_to_show(sd_bus_message* m, void*, sd_bus_error*) {
  return sd_bus_reply_method_return(m, "b", 0);
}

int menu_about_to_show_group(sd_bus_message* m, void*, sd_bus_error*) {
  return sd_bus_reply_method_return(m, "aiai", 0, 0);
}

int menu_property(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                  void*, sd_bus_error*) {
  if (std::strcmp(property, "Version") == 0) return sd_bus_message_append(reply, "u", 3u);
  if (std::strcmp(property, "TextDirection") == 0) return sd_bus_message_append(reply, "s", "ltr");
  if (std::strcmp(property, "Status") == 0) return sd_bus_message_append(reply, "s", "normal");
  return sd_bus_message_append(reply, "as", 0);  // IconThemePath
}

const sd_bus_vtable kMenuVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", menu_get_layout, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", menu_group_properties,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Event", "isvu", "", menu_event, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", menu_event_group, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShow", "i", "b", menu_about_to_show, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", menu_about_to_show_group,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("Version", "u", menu_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("TextDirection", "s", menu_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", menu_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "as", menu_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
    SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
    SD_BUS_VTABLE_END,
};

std::unique_ptr<DbusMenu> make_menu(const std::shared_ptr<SniTrayPlatform::Impl>& impl,
                                    const char* path) {
  auto menu = std::make_unique<DbusMenu>();
  menu->owner = impl;
  menu->bus = impl->bus;
  menu->path = path;
  const int rc =
      sd_bus_add_object_vtable(impl->bus, &menu->slot, path, kMenuIface, kMenuVtable, menu.get());
  if (rc < 0) ORB_ERROR("cannot export the menu {}: {}", path, strerror(-rc));
  return menu;
}

void set_entries(DbusMenu& menu, std::vector<MenuEntry> entries) {
  menu.entries = std::move(entries);
  ++menu.revision;
  sd_bus_emit_signal(menu.bus, menu.path.c_str(), kMenuIface, "LayoutUpdated", "ui", menu.revision,
                     0);
}

class SniItem final : public StatusItem {
 public:
  SniItem(std::shared_ptr<SniTrayPlatform::Impl> impl, const StatusIcon& icon)
      : impl_(std::move(impl)), pixels_(argb32_network_order(icon)), icon_(icon) {
    name_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" +
            std::to_string(++g_item_serial);
    sd_bus* bus = impl_->bus;
    menu_ = make_menu(impl_, kMenuPath);
    sd_bus_add_object_vtable(bus, &slot_, kItemPath, kItemIface, kItemVtable, this);
    sd_bus_match_signal(bus, &match_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                        "org.freedesktop.DBus", "NameOwnerChanged", on_owner_changed, this);
    const int rc = sd_bus_request_name(bus, name_.c_str(), 0);
    if (rc < 0) ORB_ERROR("cannot own {} on the session bus: {}", name_, strerror(-rc));
    register_with_watcher(true);
  }
  ~SniItem() override {
    *alive_ = false;
    sd_bus_release_name(impl_->bus, name_.c_str());
    sd_bus_slot_unref(match_);
    sd_bus_slot_unref(slot_);
    sd_bus_flush(impl_->bus);
  }

  std::expected<void, std::string> set_menu(std::vector<MenuEntry> entries) override {
    set_entries(*menu_, std::move(entries));
    sd_bus_flush(impl_->bus);
    return {};
  }
  bool present() const override { return registered_ && host_; }

 private:
  void register_with_watcher(bool log_absence) {
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int rc = sd_bus_call_method(impl_->bus, kWatcher, kWatcherPath, kWatcher,
                                "RegisterStatusNotifierItem", &err, &reply, "s", name_.c_str());
    sd_bus_message_unref(reply);
    registered_ = rc >= 0;
    int host = 0;
    if (registered_) {
      sd_bus_error_free(&err);
      rc = sd_bus_get_property_trivial(impl_->bus, kWatcher, kWatcherPath, kWatcher,
                                       "IsStatusNotifierHostRegistered", &err, 'b', &host);
    }
    host_ = registered_ && rc >= 0 && host != 0;
    if (!present() && log_absence) {
      ORB_INFO("no tray: {}", registered_ ? "no tray host shows status items"
                                          : "no StatusNotifierWatcher on the session bus");
    }
    sd_bus_error_free(&err);
  }

  static int on_owner_changed(sd_bus_message* m, void* ud, sd_bus_error*) {
    auto* self = static_cast<SniItem*>(ud);
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
    if (std::strcmp(name, kWatcher) != 0) return 0;
    if (new_owner[0] == '\0') {
      self->registered_ = false;
      self->host_ = false;
      return 0;
    }
    // A watcher that came later: register from the main queue, outside this dispatch.
    self->pending_register_ = true;
    MainQueue::post([self, alive = self->alive_] {
      if (*alive && self->pending_register_) {
        self->pending_register_ = false;
        self->register_with_watcher(false);
      }
    });
    return 0;
  }

  static int property(sd_bus*, const char*, const char*, const char* p, sd_bus_message* reply,
                      void* ud, sd_bus_error*) {
    auto* self = static_cast<SniItem*>(ud);
    if (std::strcmp(p, "Category") == 0)
      return sd_bus_message_append(reply, "s", "ApplicationStatus");
    if (std::strcmp(p, "Id") == 0)
      return sd_bus_message_append(reply, "s", self->impl_->app_id.c_str());
    if (std::strcmp(p, "Title") == 0)
      return sd_bus_message_append(reply, "s", self->impl_->app_id.c_str());
    if (std::strcmp(p, "Status") == 0) return sd_bus_message_append(reply, "s", "Active");
    if (std::strcmp(p, "IconName") == 0) return sd_bus_message_append(reply, "s", "");
    if (std::strcmp(p, "Menu") == 0) return sd_bus_message_append(reply, "o", kMenuPath);
    if (std::strcmp(p, "ItemIsMenu") == 0) return sd_bus_message_append(reply, "b", 0);
    if (std::strcmp(p, "IconPixmap") == 0) {
      int rc = sd_bus_message_open_container(reply, 'a', "(iiay)");
      if (rc >= 0 && !self->pixels_.empty()) {
        rc = sd_bus_message_open_container(reply, 'r', "iiay");
        if (rc >= 0) {
          rc = sd_bus_message_append(reply, "ii", static_cast<int32_t>(self->icon_.width),
                                     static_cast<int32_t>(self->icon_.height));
        }
        if (rc >= 0) {
          rc = sd_bus_message_append_array(reply, 'y', self->pixels_.data(), self->pixels_.size());
        }
        if (rc >= 0) rc = sd_bus_message_close_container(reply);
      }
      if (rc >= 0) rc = sd_bus_message_close_container(reply);
      return rc;
    }
    return -ENOENT;
  }

  // The item protocol's single activation is the click.
  static int activate(sd_bus_message* m, void* ud, sd_bus_error*) {
    auto* self = static_cast<SniItem*>(ud);
    TrayEvent ev;
    ev.kind = TrayEvent::Kind::Click;
    ev.button = TrayButton::Primary;
    ev.released = true;
    SniTrayPlatform::Impl::deliver(self->impl_, ev);
    return sd_bus_reply_method_return(m, "");
  }
  static int secondary(sd_bus_message* m, void* ud, sd_bus_error*) {
    auto* self = static_cast<SniItem*>(ud);
    TrayEvent ev;
    ev.button = TrayButton::Middle;
    SniTrayPlatform::Impl::deliver(self->impl_, ev);
    return sd_bus_reply_method_return(m, "");
  }
  static int ignore(sd_bus_message* m, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(m, "");
  }

  static constexpr sd_bus_vtable kItemVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("Activate", "ii", "", activate, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("SecondaryActivate", "ii", "", secondary, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("ContextMenu", "ii", "", ignore, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("Scroll", "is", "", ignore, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_PROPERTY("Category", "s", property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("Id", "s", property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("Title", "s", property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("Status", "s", property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("IconName", "s", property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("IconPixmap", "a(iiay)", property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("Menu", "o", property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("ItemIsMenu", "b", property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_SIGNAL("NewIcon", "", 0),
      SD_BUS_SIGNAL("NewStatus", "s", 0),
      SD_BUS_VTABLE_END,
  };

  std::shared_ptr<SniTrayPlatform::Impl> impl_;
  std::vector<uint8_t> pixels_;
  StatusIcon icon_;
  std::string name_;
  std::unique_ptr<DbusMenu> menu_;
  sd_bus_slot* slot_ = nullptr;
  sd_bus_slot* match_ = nullptr;
  bool registered_ = false;
  bool host_ = false;
  bool pending_register_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The dock's view of the application: Query answers the quicklist too.
int launcher_query(sd_bus_message* m, void* ud, sd_bus_error*) {
  auto* impl = static_cast<SniTrayPlatform::Impl*>(ud);
  const std::string uri = "application://" + impl->app_id + ".desktop";
  return sd_bus_reply_method_return(m, "sa{sv}", uri.c_str(), 1, "quicklist", "s", kDockPath);
}

const sd_bus_vtable kLauncherVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Query", "", "sa{sv}", launcher_query, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("Update", "sa{sv}", 0),
    SD_BUS_VTABLE_END,
};

struct DockState {
  std::unique_ptr<DbusMenu> menu;
  sd_bus_slot* launcher = nullptr;
  ~DockState() { sd_bus_slot_unref(launcher); }
};

}  // namespace

std::vector<uint8_t> argb32_network_order(const StatusIcon& icon) {
  const size_t n = size_t{icon.width} * icon.height;
  if (icon.rgba.size() != n * 4) return {};
  std::vector<uint8_t> out(n * 4);
  for (size_t i = 0; i < n; ++i) {
    out[i * 4 + 0] = icon.rgba[i * 4 + 3];
    out[i * 4 + 1] = icon.rgba[i * 4 + 0];
    out[i * 4 + 2] = icon.rgba[i * 4 + 1];
    out[i * 4 + 3] = icon.rgba[i * 4 + 2];
  }
  return out;
}

std::expected<std::shared_ptr<SniTrayPlatform>, std::string> SniTrayPlatform::open(
    std::string app_id) {
  auto bus = SessionBus::open();
  if (!bus) return std::unexpected(bus.error());
  std::shared_ptr<SniTrayPlatform> p(new SniTrayPlatform());
  p->bus_ = std::move(*bus);
  p->impl_ = std::make_shared<Impl>();
  p->impl_->bus = p->bus_->bus();
  p->impl_->app_id = std::move(app_id);
  p->bus_->attach_to_main_loop();
  return p;
}

SniTrayPlatform::~SniTrayPlatform() {
  impl_->dock.reset();
}

std::unique_ptr<StatusItem> SniTrayPlatform::create_status_item(const StatusIcon& icon) {
  return std::make_unique<SniItem>(impl_, icon);
}

void SniTrayPlatform::install_dock_menu(std::vector<MenuEntry> entries) {
  auto dock = std::make_shared<DockState>();
  dock->menu = make_menu(impl_, kDockPath);
  set_entries(*dock->menu, std::move(entries));
  sd_bus_add_object_vtable(impl_->bus, &dock->launcher, kLauncherPath, kLauncherIface,
                           kLauncherVtable, impl_.get());
  const std::string uri = "application://" + impl_->app_id + ".desktop";
  sd_bus_emit_signal(impl_->bus, kLauncherPath, kLauncherIface, "Update", "sa{sv}", uri.c_str(), 1,
                     "quicklist", "s", kDockPath);
  sd_bus_flush(impl_->bus);
  impl_->dock = std::move(dock);
}

void SniTrayPlatform::set_event_handler(std::function<void(const TrayEvent&)> handler) {
  impl_->handler = std::move(handler);
}

}  // namespace orbgui::dbus
