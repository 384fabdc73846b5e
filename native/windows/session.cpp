/*
 * Opens X connections, shares one of them for requests, and splits property reads into a sending
 * half and a checked receiving half. Session::open connects, finds the root window, interns the
 * atom table and probes X-Resource; request_session keeps the result in a mutex-guarded global and
 * replaces it once it is unusable. ask_prop sends a request without waiting and take_prop waits
 * for its reply, so a caller can send many reads before collecting the first. Two helpers judge
 * process ids and host names.
 */
#include "native/windows/session.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <xcb/res.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace hostwin {
namespace {

// Must stay in the order of the Atom enum, since open() stores the atom for name i in atoms_[i].
// An enum value without a name here would leave a null pointer for strlen.
constexpr const char* kAtomNames[kAtomCount] = {
    "UTF8_STRING",
    "COMPOUND_TEXT",
    "_NET_SUPPORTING_WM_CHECK",
    "_NET_CLIENT_LIST",
    "_NET_CLIENT_LIST_STACKING",
    "_NET_CURRENT_DESKTOP",
    "_NET_ACTIVE_WINDOW",
    "_NET_WM_NAME",
    "_NET_WM_PID",
    "_NET_WM_DESKTOP",
    "_NET_WM_STATE",
    "_NET_WM_STATE_HIDDEN",
    "_NET_WM_STATE_SKIP_TASKBAR",
    "_NET_WM_STATE_SKIP_PAGER",
    "_NET_WM_WINDOW_TYPE",
    "_NET_WM_ICON",
    "WM_CLIENT_MACHINE",
    "_NET_WM_WINDOW_TYPE_NORMAL",
    "_NET_WM_WINDOW_TYPE_DIALOG",
    "_NET_WM_WINDOW_TYPE_DESKTOP",
    "_NET_WM_WINDOW_TYPE_DOCK",
    "_NET_WM_WINDOW_TYPE_TOOLBAR",
    "_NET_WM_WINDOW_TYPE_MENU",
    "_NET_WM_WINDOW_TYPE_UTILITY",
    "_NET_WM_WINDOW_TYPE_SPLASH",
    "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU",
    "_NET_WM_WINDOW_TYPE_POPUP_MENU",
    "_NET_WM_WINDOW_TYPE_TOOLTIP",
    "_NET_WM_WINDOW_TYPE_NOTIFICATION",
    "_NET_WM_WINDOW_TYPE_COMBO",
    "_NET_WM_WINDOW_TYPE_DND",
    "_HOSTWIN_TIME",
};

std::mutex g_request_mu;
std::shared_ptr<Session> g_request;

}  // namespace

void FreeDeleter::operator()(void* p) const {
  std::free(p);
}

std::shared_ptr<Session> Session::open() {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return nullptr;
  int screen_number = 0;
  xcb_connection_t* c = xcb_connect(display, &screen_number);
  if (c == nullptr) return nullptr;
  // xcb_connect reports failure through a connection object in an error state, which still has to
  // be released.
  if (xcb_connection_has_error(c) != 0) {
    xcb_disconnect(c);
    return nullptr;
  }
  std::shared_ptr<Session> s(new Session());
  // From here the session owns the connection, so the early returns below close it through the
  // destructor.
  s->c_ = c;
  s->display_ = display;
  const xcb_setup_t* setup = xcb_get_setup(c);
  // The mask covers the id bits a client picks itself; the remaining bits identify the client,
  // which is what xres_pids groups windows by.
  s->resource_mask_ = setup->resource_id_mask;
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) return nullptr;
  s->root_ = it.data->root;
  xcb_intern_atom_cookie_t cookies[kAtomCount];
  // All the requests go out before the first reply is awaited, so the table costs about one round
  // trip instead of one per atom.
  for (size_t i = 0; i < kAtomCount; ++i) {
    cookies[i] =
        xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(kAtomNames[i])), kAtomNames[i]);
  }
  // The returned data belongs to the connection's extension cache and must not be freed.
  const xcb_query_extension_reply_t* res = xcb_get_extension_data(c, &xcb_res_id);
  bool ok = true;
  for (size_t i = 0; i < kAtomCount; ++i) {
    XReply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(c, cookies[i], nullptr));
    if (!r) {
      ok = false;
      continue;
    }
    s->atoms_[i] = r->atom;
  }
  // One failed atom rejects the whole session, so callers never compare against an atom left at 0.
  if (!ok) return nullptr;
  if (res != nullptr && res->present != 0) {
    // Client pids came with version 1.2.
    XReply<xcb_res_query_version_reply_t> v(
        xcb_res_query_version_reply(c, xcb_res_query_version(c, 1, 2), nullptr));
    s->has_xres_ = v && (v->server_major > 1 || (v->server_major == 1 && v->server_minor >= 2));
  }
  return s;
}

Session::~Session() {
  if (c_ != nullptr) xcb_disconnect(c_);
}

xcb_window_t Session::time_window() {
  if (time_window_ == 0) {
    const xcb_window_t w = xcb_generate_id(c_);
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    // An input-only window must have depth and border width 0, and XCB_COPY_FROM_PARENT is 0 in
    // the depth argument. The request is only queued here; it reaches the server with a later
    // flush or reply wait.
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, root_, -1, -1, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    time_window_ = w;
  }
  return time_window_;
}

namespace {

// A server that went away shows as a hung-up socket before any request fails on it.
bool hung_up(xcb_connection_t* c) {
  // No events are requested because poll reports hang-up, error and invalid descriptor regardless.
  // The zero timeout keeps this from blocking, and unread input alone does not count.
  pollfd p{xcb_get_file_descriptor(c), 0, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace

std::shared_ptr<Session> request_session() {
  std::lock_guard lock(g_request_mu);
  const char* display = std::getenv("DISPLAY");
  // The null test comes first because the later ones dereference the session. With $DISPLAY unset,
  // open() returns null and the old session is dropped; callers that still hold it keep its
  // connection open until they let go.
  if (!g_request || g_request->broken() || hung_up(g_request->c()) || display == nullptr ||
      g_request->display() != display) {
    g_request = Session::open();
  }
  return g_request;
}

uint32_t Prop::card(size_t i) const {
  uint32_t v = 0;
  // memcpy avoids any alignment demand on data. There is no range check: the caller must know that
  // i is below items.
  std::memcpy(&v, data + i * 4, 4);
  return v;
}

xcb_get_property_cookie_t ask_prop(const Session& s, xcb_window_t w, xcb_atom_t prop,
                                   size_t max_bytes) {
  // The protocol counts length in 4-byte units: 4 bytes ask for 1 unit, 5 bytes for 2.
  return xcb_get_property(s.c(), 0, w, prop, XCB_GET_PROPERTY_TYPE_ANY, 0,
                          static_cast<uint32_t>((max_bytes + 3) / 4));
}

Prop take_prop(const Session& s, xcb_get_property_cookie_t cookie, xcb_atom_t type,
               uint8_t format) {
  Prop p;
  xcb_generic_error_t* err = nullptr;
  p.reply.reset(xcb_get_property_reply(s.c(), cookie, &err));
  if (err != nullptr) {
    // Only a bad window sets gone; another error, or a null reply from a broken connection, leaves
    // all flags false.
    p.gone = err->error_code == XCB_WINDOW;
    std::free(err);
    return p;
  }
  if (!p.reply) return p;
  const xcb_get_property_reply_t* r = p.reply.get();
  // The server answers a missing property with type None. A property that fails the checks below
  // stays present but not ok, which lets callers tell absent from malformed.
  p.present = r->type != XCB_ATOM_NONE;
  if (!p.present) return p;
  if (type != 0 && r->type != type) return p;
  if (r->format != 8 && r->format != 16 && r->format != 32) return p;
  if (format != 0 && r->format != format) return p;
  const size_t unit = r->format / 8;
  // The count the reply claims must fit in the bytes it carries.
  const size_t carried = static_cast<size_t>(r->length) * 4;
  // Two 4-byte units carry 8 bytes, enough for four 16-bit values but not for five.
  if (static_cast<size_t>(r->value_len) > carried / unit) return p;
  p.format = r->format;
  p.items = r->value_len;
  // data points into the reply's own memory, so it is valid only while this Prop, or the one it is
  // moved into, is alive.
  p.data = static_cast<const uint8_t*>(xcb_get_property_value(r));
  p.truncated = r->bytes_after != 0;
  p.ok = true;
  return p;
}

bool pid_alive(int64_t pid) {
  // kill gives 0 and negative ids a process-group meaning, so they must not reach it.
  if (pid <= 0 || pid > 0x7fffffff) return false;
  // Signal 0 delivers nothing and only tests for existence; EPERM means the process exists but
  // belongs to someone else.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

bool is_local_machine(std::string_view host) {
  // Zeroed and filled to one byte less than its size, so the name is terminated even if
  // gethostname cuts it.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return false;
  return host == name || host == "localhost";
}

}  // namespace hostwin
