/*
 * Asks the desktop portal for a file and turns its answer into a local path. One heap record per
 * request is handed to two bus callbacks: the reply to the method call, which matters only when it
 * is an error, and the later Response signal, which carries the user's choice. Whichever ends the
 * request first reports the outcome and then frees the record. Failures before the call is sent
 * take the same two steps.
 */
#include "orbgui/platform/dbus/file_portal.h"

#include <systemd/sd-bus.h>

#include <atomic>
#include <cstring>

#include "orblib/common/utf8.h"
#include "orblib/macros/logger.h"

namespace orbgui::dbus {
namespace {

constexpr std::string_view kLogTarget = "orbgui::platform::file_picker";
constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kChooser = "org.freedesktop.portal.FileChooser";

// Shared by all requests of the process, so each gets its own token and with it its own object
// path.
std::atomic<uint32_t> g_token{0};

// State of one request, owned by nobody but itself: it is created with new and deleted in release.
// It holds the bus so that the connection outlives the request.
struct Pending {
  std::shared_ptr<SessionBus> bus;
  std::function<void(PortalOutcome, std::optional<std::string>)> done;
  sd_bus_slot* signal = nullptr;
  sd_bus_slot* call = nullptr;
  bool finished = false;

  void finish(PortalOutcome o, std::optional<std::string> path) {
    // Lets the callback run at most once. It is moved out first, so the record no longer holds it
    // while it runs.
    if (finished) return;
    finished = true;
    auto cb = std::move(done);
    cb(o, std::move(path));
  }
  // Ends the request's slots; the record goes with the last of them.
  void release() {
    // Dropping a slot cancels its callback, so a reply or signal that arrives later cannot reach
    // the deleted record. Unref accepts null, which covers a request that ended before either slot
    // was set.
    sd_bus_slot_unref(std::exchange(signal, nullptr));
    sd_bus_slot_unref(std::exchange(call, nullptr));
    delete this;
  }
};

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Walks the dictionary of results and returns the path of the first string under "uris". Later
// strings are ignored, even if the first is not a usable file URI. Must be called with the message
// positioned just after the response code.
std::optional<std::string> first_uri_path(sd_bus_message* m) {
  // results a{sv}: "uris" as
  if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return std::nullopt;
  std::optional<std::string> path;
  bool seen = false;
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* key = nullptr;
    if (sd_bus_message_read(m, "s", &key) < 0) return std::nullopt;
    if (std::strcmp(key, "uris") == 0 && sd_bus_message_enter_container(m, 'v', "as") > 0) {
      if (sd_bus_message_enter_container(m, 'a', "s") > 0) {
        const char* uri = nullptr;
        if (sd_bus_message_read(m, "s", &uri) > 0) {
          seen = true;
          path = path_of_file_uri(uri);
          if (!path) ORB_WARN("the file chooser answered a URI that is not a file URI: {}", uri);
        }
        // The remaining strings have to be consumed, because sd-bus refuses to leave a container
        // that still has unread content.
        while (sd_bus_message_skip(m, "s") > 0) {
        }
        sd_bus_message_exit_container(m);
      }
      sd_bus_message_exit_container(m);
    } else {
      // Also reached when "uris" holds another type than a string array. The value is skipped
      // whole so that the entry can be left and the loop can go on.
      sd_bus_message_skip(m, "v");
    }
    sd_bus_message_exit_container(m);
  }
  if (!seen) ORB_WARN("the file chooser answered no URI");
  return path;
}

int on_response(sd_bus_message* m, void* ud, sd_bus_error*) {
  auto* p = static_cast<Pending*>(ud);
  uint32_t response = 2;
  // An unreadable code counts as 2, and any code but 0 leaves the results unread and reports
  // Nothing.
  if (sd_bus_message_read(m, "u", &response) < 0) response = 2;
  std::optional<std::string> path;
  if (response == 0) path = first_uri_path(m);
  // The order in which the two arguments are evaluated does not matter, as an optional that has
  // been moved from still tests as holding a value.
  p->finish(path ? PortalOutcome::Chosen : PortalOutcome::Nothing, std::move(path));
  p->release();
  return 0;
}

// Ends the request only on an error. The names listed mean that no portal or no file chooser is
// there to answer, which the caller learns as NoPortal; other errors are logged and count as
// Nothing.
int on_reply(sd_bus_message* m, void* ud, sd_bus_error*) {
  auto* p = static_cast<Pending*>(ud);
  if (sd_bus_message_is_method_error(m, nullptr)) {
    const sd_bus_error* e = sd_bus_message_get_error(m);
    const bool absent = e != nullptr && e->name != nullptr &&
                        (std::strcmp(e->name, SD_BUS_ERROR_SERVICE_UNKNOWN) == 0 ||
                         std::strcmp(e->name, SD_BUS_ERROR_NAME_HAS_NO_OWNER) == 0 ||
                         std::strcmp(e->name, SD_BUS_ERROR_UNKNOWN_METHOD) == 0 ||
                         std::strcmp(e->name, SD_BUS_ERROR_UNKNOWN_INTERFACE) == 0 ||
                         std::strcmp(e->name, SD_BUS_ERROR_UNKNOWN_OBJECT) == 0);
    if (!absent)
      ORB_WARN("the file chooser failed: {}", e != nullptr && e->message ? e->message : "");
    p->finish(absent ? PortalOutcome::NoPortal : PortalOutcome::Nothing, std::nullopt);
    p->release();
  }
  // Otherwise the Response signal answers; the reply's handle is the path we subscribed to.
  return 0;
}

// "filters" a(sa(us)): each name with its globs, kind 0.
int append_filters(sd_bus_message* m, const std::vector<PortalFilter>& filters) {
  int rc = sd_bus_message_open_container(m, 'e', "sv");
  if (rc >= 0) rc = sd_bus_message_append(m, "s", "filters");
  if (rc >= 0) rc = sd_bus_message_open_container(m, 'v', "a(sa(us))");
  if (rc >= 0) rc = sd_bus_message_open_container(m, 'a', "(sa(us))");
  for (const PortalFilter& f : filters) {
    if (rc >= 0) rc = sd_bus_message_open_container(m, 'r', "sa(us)");
    if (rc >= 0) rc = sd_bus_message_append(m, "s", f.name.c_str());
    if (rc >= 0) rc = sd_bus_message_open_container(m, 'a', "(us)");
    for (const std::string& e : f.extensions) {
      const std::string glob = "*." + e;
      if (rc >= 0) rc = sd_bus_message_append(m, "(us)", 0u, glob.c_str());
    }
    if (rc >= 0) rc = sd_bus_message_close_container(m);
    if (rc >= 0) rc = sd_bus_message_close_container(m);
  }
  if (rc >= 0) rc = sd_bus_message_close_container(m);
  if (rc >= 0) rc = sd_bus_message_close_container(m);
  if (rc >= 0) rc = sd_bus_message_close_container(m);
  return rc;
}

}  // namespace

std::optional<std::string> path_of_file_uri(std::string_view uri) {
  constexpr std::string_view kScheme = "file://";
  if (!uri.starts_with(kScheme)) return std::nullopt;
  std::string_view rest = uri.substr(kScheme.size());
  // Removes the nine letters of "localhost" but keeps the slash, which begins the path.
  if (rest.starts_with("localhost/")) rest.remove_prefix(9);
  if (!rest.starts_with('/')) return std::nullopt;  // another host, or no path
  std::string out;
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == '%') {
      // Both digits must be present: in "/%4" the sign is at 1 and the size is 3, so 1 + 2 >= 3
      // refuses it. "%41" gives 4 * 16 + 1 = 65, the letter A.
      if (i + 2 >= rest.size()) return std::nullopt;
      const int hi = hex(rest[i + 1]), lo = hex(rest[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      const char decoded = static_cast<char>(hi * 16 + lo);
      // A NUL would end the path early wherever it is used as a C string.
      if (decoded == '\0') return std::nullopt;
      out += decoded;
      i += 2;
    } else if (c == '?' || c == '#') {
      // Unescaped, these begin a query or a fragment, which a local path cannot carry. Written as
      // %3F or %23 they are ordinary characters of a name.
      return std::nullopt;
    } else {
      out += c;
    }
  }
  // Checked after decoding, since one character may be spread over several escapes, as in
  // "%C3%A9".
  if (!orblib::utf8::is_valid(out)) return std::nullopt;
  return out;
}

void portal_file_chooser(const std::shared_ptr<SessionBus>& bus, PortalRequest request,
                         std::function<void(PortalOutcome, std::optional<std::string>)> done) {
  sd_bus* b = bus->bus();
  auto* p = new Pending{bus, std::move(done)};
  const char* unique = nullptr;
  // Without a unique name the answer's path cannot be worked out. The callback then runs before
  // this function returns, as it does when building or sending the call fails.
  if (sd_bus_get_unique_name(b, &unique) < 0 || unique == nullptr) {
    p->finish(PortalOutcome::NoPortal, std::nullopt);
    p->release();
    return;
  }
  // The portal forms the request's path from the caller's name without its colon and with dots as
  // underscores. For ":1.42" and the first token that is
  // /org/freedesktop/portal/desktop/request/1_42/orb1.
  std::string sender(unique + 1);
  for (char& c : sender) {
    if (c == '.') c = '_';
  }
  const std::string token = "orb" + std::to_string(++g_token);
  const std::string handle = std::string(kPortalPath) + "/request/" + sender + "/" + token;
  // Subscribed before the call, so that a fast answer is not missed.
  sd_bus_match_signal(b, &p->signal, kPortal, handle.c_str(), "org.freedesktop.portal.Request",
                      "Response", on_response, p);
  sd_bus_message* m = nullptr;
  int rc = sd_bus_message_new_method_call(b, &m, kPortal, kPortalPath, kChooser,
                                          request.save ? "SaveFile" : "OpenFile");
  if (rc >= 0) rc = sd_bus_message_append(m, "ss", request.parent.c_str(), request.title.c_str());
  if (rc >= 0) rc = sd_bus_message_open_container(m, 'a', "{sv}");
  // Makes the portal use our token in the request's path, so that the signal arrives where we
  // subscribed.
  if (rc >= 0) rc = sd_bus_message_append(m, "{sv}", "handle_token", "s", token.c_str());
  if (rc >= 0 && request.save && request.file_name) {
    rc = sd_bus_message_append(m, "{sv}", "current_name", "s", request.file_name->c_str());
  }
  if (rc >= 0 && !request.save && request.directory) {
    rc = sd_bus_message_append(m, "{sv}", "directory", "b", 1);
  }
  if (rc >= 0 && !request.filters.empty()) rc = append_filters(m, request.filters);
  if (rc >= 0 && request.folder) {
    // Bytes with their terminating NUL, as the portal takes paths.
    rc = sd_bus_message_open_container(m, 'e', "sv");
    if (rc >= 0) rc = sd_bus_message_append(m, "s", "current_folder");
    if (rc >= 0) rc = sd_bus_message_open_container(m, 'v', "ay");
    if (rc >= 0) {
      rc = sd_bus_message_append_array(m, 'y', request.folder->c_str(), request.folder->size() + 1);
    }
    if (rc >= 0) rc = sd_bus_message_close_container(m);
    if (rc >= 0) rc = sd_bus_message_close_container(m);
  }
  if (rc >= 0) rc = sd_bus_message_close_container(m);
  // The user may take long: no reply time-out beyond the bus's own for the handle.
  if (rc >= 0) rc = sd_bus_call_async(b, &p->call, m, on_reply, p, 0);
  // Drops only our reference, as a sent message is held by the bus. Null is accepted, for the case
  // that the message could not be created.
  sd_bus_message_unref(m);
  if (rc < 0) {
    p->finish(PortalOutcome::NoPortal, std::nullopt);
    p->release();
  }
}

}  // namespace orbgui::dbus
