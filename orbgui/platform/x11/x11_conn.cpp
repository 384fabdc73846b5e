/*
 * Connects once and fills a Conn in a fixed order: screen, atoms, the ARGB visual, then XKB,
 * XInput and RandR. Only a failed connection is an error; an extension that is absent or too old
 * leaves its fields at the defaults, so callers test the flags first. After `open` returns, the
 * only state that changes is the cached window manager answer, which is filled on demand and
 * dropped by `forget_window_manager`. The destructor closes the connection.
 */
#include "orbgui/platform/x11/x11_conn.h"

#include <fmt/format.h>
#include <xcb/randr.h>
#include <xcb/xinput.h>
#include <xkbcommon/xkbcommon-x11.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "orbgui/platform/x11/x11_props.h"

namespace orbgui::x11 {
namespace {

// The order must match `Atom`, whose values index `atoms_`. The assertion below catches a missing
// name but not two swapped ones. The last two are written by hand because their enumerators differ
// from the atom names.
constexpr std::string_view kAtomNames[] = {
#define ORB_X11_ATOM_NAME(name) #name,
    ORB_X11_ATOMS(ORB_X11_ATOM_NAME)
#undef ORB_X11_ATOM_NAME
        "text/uri-list",
    "_XSETTINGS_S0",
};
static_assert(std::size(kAtomNames) == static_cast<size_t>(Atom::kCount));

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <class T>
Reply<T> own(T* p) {
  return Reply<T>(p, &std::free);
}

}  // namespace

std::expected<std::shared_ptr<Conn>, ConnError> Conn::open(const char* display_name) {
  int screen_num = 0;
  xcb_connection_t* c = xcb_connect(display_name, &screen_num);
  if (xcb_connection_has_error(c) != 0) {
    // xcb_connect returns an object even on failure, and it still has to be released.
    xcb_disconnect(c);
    const char* shown = display_name != nullptr ? display_name : std::getenv("DISPLAY");
    return std::unexpected(
        ConnError{fmt::format("cannot open the X display {:?}", shown != nullptr ? shown : "")});
  }
  std::shared_ptr<Conn> conn(new Conn());
  conn->c_ = c;
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  // The display name selects the screen: ":0.1" gives 1, so the iterator advances once.
  for (int i = 0; i < screen_num && it.rem > 0; ++i) xcb_screen_next(&it);
  conn->screen_ = it.data;

  // All requests go out before the first reply is read, so the whole table costs about one round
  // trip instead of one per atom.
  xcb_intern_atom_cookie_t cookies[static_cast<size_t>(Atom::kCount)];
  for (size_t i = 0; i < std::size(kAtomNames); ++i) {
    cookies[i] = xcb_intern_atom(c, 0, kAtomNames[i].size(), kAtomNames[i].data());
  }
  for (size_t i = 0; i < std::size(kAtomNames); ++i) {
    auto r = own(xcb_intern_atom_reply(c, cookies[i], nullptr));
    // A failed intern leaves XCB_NONE, which `output_id` checks for before using the EDID atom.
    conn->atoms_[i] = r ? r->atom : XCB_NONE;
  }

  for (auto d = xcb_screen_allowed_depths_iterator(conn->screen_); d.rem > 0; xcb_depth_next(&d)) {
    if (d.data->depth != 32) continue;
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
      if (v.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR) {
        conn->argb_visual_ = v.data->visual_id;
        break;
      }
    }
    // The inner break leaves only the visual loop; this one stops the depth loop at the first
    // match.
    if (conn->argb_visual_ != 0) break;
  }

  // XKB: the keyboard's map and state, and key events without fake releases on repeat.
  uint8_t xkb_base = 0;
  if (xkb_x11_setup_xkb_extension(c, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                  XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, &xkb_base,
                                  nullptr) != 0) {
    conn->xkb_event_base_ = xkb_base;
    conn->xkb_device_ = xkb_x11_get_core_keyboard_device_id(c);
  }

  if (const auto* xi = xcb_get_extension_data(c, &xcb_input_id); xi != nullptr && xi->present) {
    conn->xi_opcode_ = xi->major_opcode;
    auto v = own(xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 4), nullptr));
    if (v && v->major_version >= 2) {
      conn->has_xi2_ = true;
      conn->xi_minor_ = v->minor_version;
    }
  }
  if (const auto* rr = xcb_get_extension_data(c, &xcb_randr_id); rr != nullptr && rr->present) {
    auto v = own(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
    // 1.3 is the minimum because the display code uses the current-resources and primary-output
    // requests, which came with it. A server offering 1.2 counts as having no RandR.
    if (v && (v->major_version > 1 || v->minor_version >= 3)) {
      conn->has_randr_ = true;
      conn->randr_event_base_ = rr->first_event;
    }
  }
  return conn;
}

Conn::~Conn() {
  if (c_ != nullptr) xcb_disconnect(c_);
}

bool Conn::has_window_manager() const {
  if (!wm_known_.load(std::memory_order_relaxed)) {
    wm_.store(check_window_manager(), std::memory_order_relaxed);
    wm_known_.store(true, std::memory_order_relaxed);
  }
  return wm_.load(std::memory_order_relaxed);
}

// Both reads have two failure levels: the outer one is a refused or failed read, the inner one an
// absent property. Either means no window manager.
bool Conn::check_window_manager() const {
  auto p = read_property(c_, root(), atom(Atom::_NET_SUPPORTING_WM_CHECK), 64);
  if (!p || !*p) return false;
  auto ids = property_u32s(**p, XCB_ATOM_WINDOW, 1);
  if (!ids) return false;
  // The check window must exist and point at itself; a stale root property does not count.
  auto own_p = read_property(c_, (*ids)[0], atom(Atom::_NET_SUPPORTING_WM_CHECK), 64);
  if (!own_p || !*own_p) return false;
  auto own_ids = property_u32s(**own_p, XCB_ATOM_WINDOW, 1);
  return own_ids && (*own_ids)[0] == (*ids)[0];
}

}  // namespace orbgui::x11
