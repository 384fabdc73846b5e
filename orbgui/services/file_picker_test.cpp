// The file chooser against a fake portal on a private session bus.
#include "orbgui/services/file_picker.h"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "orbgui/platform/dbus/file_portal.h"
#include "orbgui/platform/main_loop.h"
#include "orbgui/platform/shell_event.h"
#include "orbgui/test_support/private_bus.h"

namespace orbgui {
namespace {

// Percent escapes are decoded to bytes and the result has to be UTF-8 without NUL: %E6%BC%A2 is
// the three-byte form of one character, while %FF alone and %00 are refused. An incomplete or
// non-hex escape, a query, a foreign host or another scheme also gives no path.
TEST(FileUri, OnlyWellFormedLocalFileUrisArePaths) {
  struct Case {
    std::string_view uri;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"file:///home/u/a%20b.txt", "/home/u/a b.txt"},
      {"file://localhost/tmp/x", "/tmp/x"},
      {"file:///tmp/%E6%BC%A2", "/tmp/漢"},
      {"file://otherhost/tmp/x", std::nullopt},
      {"http://example.com/x", std::nullopt},
      {"file:///tmp/%zz", std::nullopt},
      {"file:///tmp/%4", std::nullopt},
      {"file:///tmp/%00x", std::nullopt},
      {"file:///tmp/%FF", std::nullopt},
      {"file:///tmp/x?y", std::nullopt},
      {"/tmp/x", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(dbus::path_of_file_uri(c.uri), c.path) << c.uri;
}

// org.freedesktop.portal.Desktop's FileChooser: the title says what the user does.
class FakePortal {
 public:
  // Returns only after run has claimed the portal's bus name, so a call made after construction
  // finds the portal present.
  FakePortal() {
    thread_ = std::thread([this] { run(); });
    while (!started_) std::this_thread::yield();
  }
  ~FakePortal() {
    stop_ = true;
    thread_.join();
  }
  // The last_ fields hold what the latest call carried. on_choose writes them on the fake's thread
  // before it replies, so a test reads them after choose has returned.
  std::string last_parent;
  std::string last_title;
  std::string last_options;  // "key=value;" for the options besides the handle token

 private:
  // Turns one option into "key=value;" text. Each branch has to consume the whole variant, since
  // the caller then leaves the dictionary entry and moves on to the next one.
  static std::string read_option(sd_bus_message* m, const char* key) {
    std::string out = std::string(key) + "=";
    if (std::strcmp(key, "current_name") == 0) {
      const char* v = nullptr;
      sd_bus_message_read(m, "v", "s", &v);
      out += v;
    } else if (std::strcmp(key, "current_folder") == 0) {
      const void* bytes = nullptr;
      size_t n = 0;
      sd_bus_message_enter_container(m, 'v', "ay");
      sd_bus_message_read_array(m, 'y', &bytes, &n);
      sd_bus_message_exit_container(m);
      const auto* b = static_cast<const char*>(bytes);
      // A NUL is written as '$' so that the terminator can be compared: the bytes of "/tmp/dir"
      // plus NUL read "/tmp/dir$".
      for (size_t i = 0; i < n; ++i) out.push_back(b[i] == '\0' ? '$' : b[i]);  // NUL shown
    } else if (std::strcmp(key, "filters") == 0) {
      sd_bus_message_enter_container(m, 'v', "a(sa(us))");
      sd_bus_message_enter_container(m, 'a', "(sa(us))");
      // One struct per filter: its name, then its array of kind and glob pairs. Images with png
      // and jpg comes out as "Images 0:*.png 0:*.jpg,".
      while (sd_bus_message_enter_container(m, 'r', "sa(us)") > 0) {
        const char* name = nullptr;
        sd_bus_message_read(m, "s", &name);
        out += name;
        sd_bus_message_enter_container(m, 'a', "(us)");
        uint32_t kind = 9;
        const char* glob = nullptr;
        while (sd_bus_message_read(m, "(us)", &kind, &glob) > 0) {
          out += ' ';
          out += std::to_string(kind);
          out += ':';
          out += glob;
        }
        // Leaves the pattern array, then the filter's struct; the loop can only enter the next
        // struct from the outer array.
        sd_bus_message_exit_container(m);
        sd_bus_message_exit_container(m);
        out += ",";
      }
      sd_bus_message_exit_container(m);
      sd_bus_message_exit_container(m);
    } else {
      sd_bus_message_skip(m, "v");
      out += "?";
    }
    return out + ";";
  }

  // Serves both methods: records the arguments, returns the request handle, then sends the
  // Response signal on that handle. The title picks the answer: "cancel" cancels, "bad" gives a
  // URI that is not a local file, and other titles choose /tmp/a b.txt.
  static int on_choose(sd_bus_message* m, void* ud, sd_bus_error*) {
    auto* self = static_cast<FakePortal*>(ud);
    const char *parent = nullptr, *title = nullptr;
    if (sd_bus_message_read(m, "ss", &parent, &title) < 0) return -EINVAL;
    self->last_parent = parent;
    self->last_title = title;
    self->last_options.clear();
    std::string token;
    sd_bus_message_enter_container(m, 'a', "{sv}");
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
      const char* key = nullptr;
      sd_bus_message_read(m, "s", &key);
      // The token is kept out of last_options because it is needed for the handle and is not part
      // of what the tests compare.
      if (std::strcmp(key, "handle_token") == 0) {
        const char* t = nullptr;
        sd_bus_message_read(m, "v", "s", &t);
        token = t;
      } else {
        self->last_options += read_option(m, key);
      }
      sd_bus_message_exit_container(m);
    }
    // The portal builds the handle path from the caller's unique name without its leading colon
    // and with dots made underscores: ":1.42" becomes "1_42".
    std::string sender(sd_bus_message_get_sender(m) + 1);
    for (char& c : sender) {
      if (c == '.') c = '_';
    }
    const std::string handle = "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;
    // The method reply goes out before the signal, so the caller gets the handle first and the
    // user's answer second.
    sd_bus_reply_method_return(m, "o", handle.c_str());
    sd_bus* bus = sd_bus_message_get_bus(m);
    if (std::strcmp(title, "cancel") == 0) {
      // Response code 1 is the portal's cancel, and the 0 after it is the count of entries in an
      // empty result dictionary.
      sd_bus_emit_signal(bus, handle.c_str(), "org.freedesktop.portal.Request", "Response",
                         "ua{sv}", 1u, 0);
    } else {
      const char* uri = std::strcmp(title, "bad") == 0 ? "http://host/x" : "file:///tmp/a%20b.txt";
      // Code 0 means success, with one result entry: "uris", a variant holding an array of one
      // string.
      sd_bus_emit_signal(bus, handle.c_str(), "org.freedesktop.portal.Request", "Response",
                         "ua{sv}", 0u, 1, "uris", "as", 1, uri);
    }
    // A positive return tells sd-bus that the message has been handled.
    return 1;
  }
  // OpenFile and SaveFile share on_choose, so the fake does not record which of the two was
  // called.
  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("OpenFile", "ssa{sv}", "o", on_choose, 0),
      SD_BUS_METHOD("SaveFile", "ssa{sv}", "o", on_choose, 0),
      SD_BUS_VTABLE_END,
  };
  // Opens, serves and closes the connection on this one thread. The object is added before the
  // name is requested, so a client that sees the name can already call the method.
  void run() {
    sd_bus* bus = nullptr;
    sd_bus_slot* obj = nullptr;
    sd_bus_open_user(&bus);
    sd_bus_add_object_vtable(bus, &obj, "/org/freedesktop/portal/desktop",
                             "org.freedesktop.portal.FileChooser", kVtable, this);
    sd_bus_request_name(bus, "org.freedesktop.portal.Desktop", 0);
    started_ = true;
    while (!stop_) {
      while (sd_bus_process(bus, nullptr) > 0) {
      }
      // The wait is limited to 20000 microseconds, so stop_ is looked at again within about 20 ms
      // even on a quiet bus.
      sd_bus_wait(bus, 20000);
    }
    sd_bus_slot_unref(obj);
    sd_bus_flush_close_unref(bus);
  }
  // Started in the constructor's body and not in an initializer, because the two flags that run
  // uses are declared after it and are initialized later.
  std::thread thread_;
  std::atomic<bool> started_{false};
  std::atomic<bool> stop_{false};
};

// done tells an answer that carries no path from no answer at all before the deadline.
struct Outcome {
  bool done = false;
  dbus::PortalOutcome outcome{};
  std::optional<std::string> path;
};

// Makes one chooser call and pumps the bus by hand until the callback has run, as no main loop
// does it here. After ten seconds it gives up and returns with done still false.
Outcome choose(const std::shared_ptr<dbus::SessionBus>& bus, dbus::PortalRequest req) {
  Outcome out;
  dbus::portal_file_chooser(bus, std::move(req),
                            [&](dbus::PortalOutcome o, std::optional<std::string> p) {
                              out = Outcome{true, o, std::move(p)};
                            });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!out.done && std::chrono::steady_clock::now() < deadline) {
    bus->process();
    sd_bus_wait(bus->bus(), 20000);
  }
  return out;
}

TEST(FilePortal, TheChoiceGivesItsPathACancelNothingAndNoPortalSaysSo) {
  // The private bus has to be up before SessionBus::open connects.
  test_support::PrivateBus daemon;
  ASSERT_TRUE(daemon.ok());
  auto bus = dbus::SessionBus::open();
  ASSERT_TRUE(bus.has_value());
  // No portal on the bus yet.
  Outcome none = choose(*bus, {false, "pick", std::nullopt, "", {}, std::nullopt});
  ASSERT_TRUE(none.done);
  EXPECT_EQ(none.outcome, dbus::PortalOutcome::NoPortal);

  // Created only now, because the check above needs a bus on which nobody owns the portal's name.
  FakePortal portal;
  Outcome picked = choose(*bus, {false, "pick", std::nullopt, "x11:1a00003", {}, std::nullopt});
  ASSERT_TRUE(picked.done);
  EXPECT_EQ(picked.outcome, dbus::PortalOutcome::Chosen);
  EXPECT_EQ(picked.path, "/tmp/a b.txt");
  EXPECT_EQ(portal.last_parent, "x11:1a00003");
  Outcome saved = choose(*bus, {true, "pick", "settings.json", "", {}, std::nullopt});
  EXPECT_EQ(saved.path, "/tmp/a b.txt");
  Outcome cancelled = choose(*bus, {false, "cancel", std::nullopt, "", {}, std::nullopt});
  ASSERT_TRUE(cancelled.done);
  EXPECT_EQ(cancelled.outcome, dbus::PortalOutcome::Nothing);
  EXPECT_EQ(cancelled.path, std::nullopt);
  // The portal reports success here, but with an http URI, which path_of_file_uri refuses, so no
  // path may come out.
  Outcome bad = choose(*bus, {false, "bad", std::nullopt, "", {}, std::nullopt});
  ASSERT_TRUE(bad.done);
  EXPECT_EQ(bad.path, std::nullopt);

  // A panel request: its filters as globs of kind 0, the folder as NUL-terminated bytes,
  // the name of a save panel; a name that is not UTF-8 and an absent title are left out.
  FilePanelRequest req;
  req.filters = {{"Images", {"png", "jpg"}}, {"Text", {"txt"}}};
  req.directory = "/tmp/dir";
  req.file_name = "out.json";
  Outcome panel = choose(*bus, build_file_panel(req, true));
  EXPECT_EQ(panel.outcome, dbus::PortalOutcome::Chosen);
  EXPECT_EQ(portal.last_title, "");
  // The text follows the order in which the options were sent, so a change of that order fails
  // here as well.
  EXPECT_EQ(portal.last_options,
            "current_name=out.json;filters=Images 0:*.png 0:*.jpg,Text 0:*.txt,;"
            "current_folder=/tmp/dir$;");
  // The hex escape ends at the dot, leaving a single 0xFF byte, which UTF-8 does not allow. With
  // filters and folder cleared too, no option but the handle token should remain.
  req.file_name = std::string("a\xff.json");
  req.filters.clear();
  req.directory.reset();
  req.title = "Export";
  (void)choose(*bus, build_file_panel(req, true));
  EXPECT_EQ(portal.last_title, "Export");
  EXPECT_EQ(portal.last_options, "");
}

// Goes through build_file_panel as real requests do: first an empty request, then one with every
// part set, then a folder alone. The order of the arguments is checked too.
TEST(FilePanel, ZenityArguments) {
  FilePanelRequest req;
  EXPECT_EQ(zenity_file_argv(build_file_panel(req, false)),
            (std::vector<std::string>{"zenity", "--file-selection"}));
  req.title = "Pick";
  req.directory = "/home/u";
  req.file_name = "a.json";
  req.filters = {{"JSON | config", {"json", "cfg"}}};
  EXPECT_EQ(zenity_file_argv(build_file_panel(req, true)),
            (std::vector<std::string>{"zenity", "--file-selection", "--title", "Pick", "--save",
                                      "--filename=/home/u/a.json",
                                      "--file-filter=JSON / config | *.json *.cfg"}));
  // Without a name the folder alone remains, and it must keep its closing slash.
  req.file_name.reset();
  req.title.reset();
  req.filters.clear();
  EXPECT_EQ(zenity_file_argv(build_file_panel(req, false)),
            (std::vector<std::string>{"zenity", "--file-selection", "--filename=/home/u/"}));
}

}  // namespace
}  // namespace orbgui
