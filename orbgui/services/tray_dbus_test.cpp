// The tray on a private session bus: a test watcher owning org.kde.StatusNotifierWatcher on
// its own thread, and a client that plays the tray host and the dock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "orbgui/platform/dbus/sni_tray.h"
#include "orbgui/platform/main_loop.h"
#include "orbgui/platform/shell_event.h"
#include "orbgui/test_support/private_bus.h"

namespace orbgui {
namespace {

// Owns org.kde.StatusNotifierWatcher with a host registered, forgets items whose bus name
// goes away.
class TestWatcher {
 public:
  // Blocks until run() has requested the bus name, so a test holding a TestWatcher does not race
  // its startup. The predicate also covers a notification that arrives before the wait begins.
  TestWatcher() {
    thread_ = std::thread([this] { run(); });
    std::unique_lock l(mu_);
    cv_.wait(l, [this] { return started_; });
  }
  // The loop in run() looks at stop_ between waits of at most 20 ms, so the join is short. After
  // it the connection is closed and the watcher's name has left the bus.
  ~TestWatcher() {
    stop_ = true;
    thread_.join();
  }
  // Returns a copy, because the watcher thread may change the set as soon as the lock is released.
  std::set<std::string> items() {
    std::lock_guard l(mu_);
    return items_;
  }

 private:
  // Runs on the watcher thread. The argument is stored exactly as sent; on_owner later erases by
  // bus name, so an item is forgotten only if it registered under the name it owns.
  static int on_register(sd_bus_message* m, void* ud, sd_bus_error*) {
    auto* self = static_cast<TestWatcher*>(ud);
    const char* service = nullptr;
    if (sd_bus_message_read(m, "s", &service) < 0) return -EINVAL;
    std::lock_guard l(self->mu_);
    self->items_.insert(service);
    return sd_bus_reply_method_return(m, "");
  }
  // One getter serves both properties and tells them apart by the property name in p.
  static int on_property(sd_bus*, const char*, const char*, const char* p, sd_bus_message* r,
                         void* ud, sd_bus_error*) {
    auto* self = static_cast<TestWatcher*>(ud);
    if (std::strcmp(p, "IsStatusNotifierHostRegistered") == 0) {
      return sd_bus_message_append(r, "b", 1);
    }
    std::lock_guard l(self->mu_);
    // The array is opened even when no item is registered, so the reply then carries an empty
    // array and still matches the declared type "as".
    int rc = sd_bus_message_open_container(r, 'a', "s");
    for (const auto& s : self->items_) rc = sd_bus_message_append(r, "s", s.c_str());
    return rc < 0 ? rc : sd_bus_message_close_container(r);
  }
  static int on_owner(sd_bus_message* m, void* ud, sd_bus_error*) {
    auto* self = static_cast<TestWatcher*>(ud);
    const char *name = nullptr, *from = nullptr, *to = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &from, &to) < 0) return 0;
    // The signal carries the name, its old owner and its new owner. An empty new owner means the
    // name is gone: (":1.5", ":1.5", "") erases ":1.5". Erasing a name that was not registered
    // does nothing.
    if (to[0] == '\0') {
      std::lock_guard l(self->mu_);
      self->items_.erase(name);
    }
    return 0;
  }
  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", on_register, 0),
      SD_BUS_PROPERTY("IsStatusNotifierHostRegistered", "b", on_property, 0, 0),
      SD_BUS_PROPERTY("RegisteredStatusNotifierItems", "as", on_property, 0, 0),
      SD_BUS_VTABLE_END,
  };
  // The connection is opened, used and closed on this one thread, since an sd-bus connection must
  // not be shared between threads without locking. The object and the match are in place before
  // the name is requested, so a client that reacts to the name appearing can call the object at
  // once.
  void run() {
    sd_bus* bus = nullptr;
    sd_bus_slot *obj = nullptr, *match = nullptr;
    sd_bus_open_user(&bus);
    sd_bus_add_object_vtable(bus, &obj, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                             kVtable, this);
    sd_bus_match_signal(bus, &match, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                        "org.freedesktop.DBus", "NameOwnerChanged", on_owner, this);
    sd_bus_request_name(bus, "org.kde.StatusNotifierWatcher", 0);
    {
      // Set under the mutex so that the constructor cannot test the flag, miss the notification
      // and then sleep.
      std::lock_guard l(mu_);
      started_ = true;
    }
    cv_.notify_all();
    while (!stop_) {
      // A positive result means something was processed and more may be queued, so the queue is
      // drained before the thread waits.
      while (sd_bus_process(bus, nullptr) > 0) {
      }
      // The timeout is in microseconds: 20 ms, which bounds how late a stop request is noticed.
      sd_bus_wait(bus, 20000);
    }
    // Each slot holds a reference to the bus, so both go before the connection's own reference is
    // dropped.
    sd_bus_slot_unref(match);
    sd_bus_slot_unref(obj);
    sd_bus_flush_close_unref(bus);
  }

  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  // Atomic because the destructor writes it and the loop reads it without taking mu_.
  std::atomic<bool> stop_{false};
  std::set<std::string> items_;
};

struct IgnoredShellEvents final : ShellEventSink {
  void on_shell_event(const ShellEvent&) override {}
};

// Runs the main loop until `done` or 10 s.
bool pump(const std::function<bool()>& done) {
  IgnoredShellEvents sink;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The condition is tested first, so one that already holds returns true without running the
  // loop.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // The iteration does not wait for events; the 1 ms sleep after it keeps the polling from using
    // a whole core.
    MainLoop::process_loop()->run_iteration(sink, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A call from a client connection on its own thread while the main loop serves it; the
// reply's error name, empty on success, and `read` applied to the reply.
std::string call(const std::string& dest, const char* path, const char* iface, const char* method,
                 const std::function<int(sd_bus_message*)>& append,
                 const std::function<void(sd_bus_message*)>& read = {}) {
  // The blocking call needs its own thread: the object it calls is served by the main loop, so
  // calling from the test thread would wait for a reply that this same thread has to produce.
  auto f = std::async(std::launch::async, [&]() -> std::string {
    sd_bus* bus = nullptr;
    sd_bus_open_user(&bus);
    sd_bus_message *m = nullptr, *reply = nullptr;
    sd_bus_message_new_method_call(bus, &m, dest.c_str(), path, iface, method);
    if (append) append(m);
    sd_bus_error err = SD_BUS_ERROR_NULL;
    // The timeout is 5 s in microseconds, shorter than the 10 s of pump, so a missing reply
    // normally comes back as an error name while the loop is still running.
    const int rc = sd_bus_call(bus, m, 5000000, &err, &reply);
    std::string out = rc < 0 ? std::string(err.name != nullptr ? err.name : "failed") : "";
    // The reader runs on the client thread and the reply is released right after it, so it must
    // copy what it keeps. The caller may use the results once f.get() has returned.
    if (rc >= 0 && read) read(reply);
    sd_bus_error_free(&err);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(m);
    sd_bus_flush_close_unref(bus);
    return out;
  });
  pump([&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  // Waits for the thread even if pump gave up, so the arguments captured by reference outlive
  // their use.
  return f.get();
}

// The labels of GetLayout's children, in order.
std::vector<std::string> layout_labels(sd_bus_message* r) {
  // Walks a reply of type u(ia{sv}av): the revision, then the root node with its id, its
  // properties and its children. The root's properties are skipped, so a label there would not be
  // listed.
  std::vector<std::string> labels;
  uint32_t rev = 0;
  int32_t id = 0;
  sd_bus_message_read(r, "u", &rev);
  sd_bus_message_enter_container(r, 'r', "ia{sv}av");
  sd_bus_message_read(r, "i", &id);
  sd_bus_message_skip(r, "a{sv}");
  sd_bus_message_enter_container(r, 'a', "v");
  // Each child is a variant wrapping a struct of the root's shape. Entering returns 0 at the end
  // of the array, which ends the loop.
  while (sd_bus_message_enter_container(r, 'v', "(ia{sv}av)") > 0) {
    sd_bus_message_enter_container(r, 'r', "ia{sv}av");
    sd_bus_message_read(r, "i", &id);
    sd_bus_message_enter_container(r, 'a', "{sv}");
    while (sd_bus_message_enter_container(r, 'e', "sv") > 0) {
      const char* key = nullptr;
      sd_bus_message_read(r, "s", &key);
      if (std::strcmp(key, "label") == 0) {
        const char* label = nullptr;
        sd_bus_message_read(r, "v", "s", &label);
        // The label points into the message, so the string is copied here.
        labels.emplace_back(label);
      } else {
        // A value that is not wanted still has to be consumed, because a container can be left
        // only after all of its contents have been read.
        sd_bus_message_skip(r, "v");
      }
      sd_bus_message_exit_container(r);
    }
    sd_bus_message_exit_container(r);
    // The child's own children are skipped, so the list covers one level of the menu.
    sd_bus_message_skip(r, "av");
    sd_bus_message_exit_container(r);
    sd_bus_message_exit_container(r);
  }
  return labels;
}

// Builds the arguments of Event: item id, event type, a variant with the event's data and a
// timestamp. The variant takes its content type "s" before its value; data and timestamp are left
// empty and zero.
int clicked(sd_bus_message* m, int32_t id, const char* type) {
  return sd_bus_message_append(m, "isvu", id, type, "s", "", 0u);
}

TEST(TrayDbus, ItemMenuEventsActivationAndTheDockMenuOverAPrivateBus) {
  // Declared first so that it is destroyed last, after the objects that hold connections to the
  // bus.
  test_support::PrivateBus daemon;
  ASSERT_TRUE(daemon.ok()) << "dbus-daemon did not start";
  auto platform = dbus::SniTrayPlatform::open("tarnoli");
  ASSERT_TRUE(platform.has_value()) << platform.error();
  std::vector<std::string> events;
  (*platform)->set_event_handler([&](const TrayEvent& ev) {
    // Clicks carry no item id, so they are recorded as the word "click"; a menu event is recorded
    // by its string id.
    events.push_back(ev.kind == TrayEvent::Kind::Click ? "click" : ev.id);
  });

  // No watcher yet: no tray. A watcher that comes later gets the item.
  StatusIcon icon{{10, 20, 30, 255, 1, 2, 3, 4}, 2, 1};
  auto item = (*platform)->create_status_item(icon);
  EXPECT_FALSE(item->present());
  // The menu is set while no watcher exists, so the item has to keep it until a host can ask for
  // it. The numeric ids used below follow the position: 1 is "show_window" and 2 is "quit".
  ASSERT_TRUE(item->set_menu({{"show_window", "Show window"}, {"quit", "Quit"}}).has_value());
  auto watcher = std::make_unique<TestWatcher>();
  // The item learns of the new watcher while the main loop runs, so presence has to be pumped for.
  ASSERT_TRUE(pump([&] { return item->present(); }));
  ASSERT_EQ(watcher->items().size(), 1u);
  // What the item registered with the watcher is used as the destination of the calls below.
  const std::string name = *watcher->items().begin();

  std::vector<std::string> labels;
  EXPECT_EQ(call(
                name, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                [](sd_bus_message* m) { return sd_bus_message_append(m, "iias", 0, -1, 0); },
                [&](sd_bus_message* r) { labels = layout_labels(r); }),
            "");
  EXPECT_EQ(labels, (std::vector<std::string>{"Show window", "Quit"}));

  // A successful reply shows that the call was accepted; which event it produced is compared
  // further down, together with the click.
  EXPECT_EQ(call(name, "/MenuBar", "com.canonical.dbusmenu", "Event",
                 [](sd_bus_message* m) { return clicked(m, 2, "clicked"); }),
            "");
  // An id outside the layout, another event type, or a wrong signature run nothing.
  EXPECT_EQ(call(name, "/MenuBar", "com.canonical.dbusmenu", "Event",
                 [](sd_bus_message* m) { return clicked(m, 7, "clicked"); }),
            SD_BUS_ERROR_INVALID_ARGS);
  // Id 1 exists in the layout, so the event type is the one thing that can cause the rejection.
  EXPECT_EQ(call(name, "/MenuBar", "com.canonical.dbusmenu", "Event",
                 [](sd_bus_message* m) { return clicked(m, 1, "hovered"); }),
            SD_BUS_ERROR_INVALID_ARGS);
  EXPECT_EQ(call(name, "/MenuBar", "com.canonical.dbusmenu", "Event",
                 [](sd_bus_message* m) { return sd_bus_message_append(m, "s", "quit"); }),
            SD_BUS_ERROR_INVALID_ARGS);
  EXPECT_EQ(call(name, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                 [](sd_bus_message* m) { return sd_bus_message_append(m, "ii", 0, 0); }),
            "");
  // Properties are read-only.
  EXPECT_NE(call(name, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Set",
                 [](sd_bus_message* m) {
                   // The variant is given as its type "s" followed by the value.
                   return sd_bus_message_append(m, "ssv", "org.kde.StatusNotifierItem", "Status",
                                                "s", "Passive");
                 }),
            "");
  std::vector<uint8_t> pixels;
  EXPECT_EQ(call(
                name, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                [](sd_bus_message* m) {
                  return sd_bus_message_append(m, "ss", "org.kde.StatusNotifierItem", "IconPixmap");
                },
                [&](sd_bus_message* r) {
                  int32_t w = 0, h = 0;
                  const void* data = nullptr;
                  size_t size = 0;
                  // The property is a variant holding an array of (width, height, bytes); the
                  // first picture is read and its bytes are copied before the reply is released.
                  sd_bus_message_enter_container(r, 'v', "a(iiay)");
                  sd_bus_message_enter_container(r, 'a', "(iiay)");
                  sd_bus_message_enter_container(r, 'r', "iiay");
                  sd_bus_message_read(r, "ii", &w, &h);
                  sd_bus_message_read_array(r, 'y', &data, &size);
                  pixels.assign(static_cast<const uint8_t*>(data),
                                static_cast<const uint8_t*>(data) + size);
                }),
            "");
  // The icon is given as RGBA and sent as ARGB, so alpha moves to the front of each pixel: 10, 20,
  // 30, 255 becomes 255, 10, 20, 30, and 1, 2, 3, 4 becomes 4, 1, 2, 3.
  EXPECT_EQ(pixels, (std::vector<uint8_t>{255, 10, 20, 30, 4, 1, 2, 3}));
  ASSERT_TRUE(pump([&] { return events.size() >= 2; }));
  // The exact comparison also covers the three rejected calls: they were sent between these two,
  // so an event from one of them would show up in the list.
  EXPECT_EQ(events, (std::vector<std::string>{"quit", "click"}));

  // The dock menu: a second menu object.
  (*platform)->install_dock_menu({{"dock-close-window", "Close Window"}});
  // Without this the two earlier events would satisfy the wait below at once.
  events.clear();
  // The dock menu numbers its items separately, so 1 is "dock-close-window" here and not the
  // tray's "show_window".
  EXPECT_EQ(call(name, "/DockMenu", "com.canonical.dbusmenu", "Event",
                 [](sd_bus_message* m) { return clicked(m, 1, "clicked"); }),
            "");
  ASSERT_TRUE(pump([&] { return !events.empty(); }));
  EXPECT_EQ(events, std::vector<std::string>{"dock-close-window"});

  // Dropping the item unregisters it.
  item.reset();
  // The watcher erases items in on_owner alone, so an empty set proves that the item's bus name
  // really left the bus.
  EXPECT_TRUE(pump([&] { return watcher->items().empty(); }));
  watcher.reset();
  // The platform's event handler refers to `events`, which is declared later and would be
  // destroyed first, so the platform is released while the vector still exists.
  platform->reset();
}

}  // namespace
}  // namespace orbgui
