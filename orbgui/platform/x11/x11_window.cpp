/*
 * Creates and drives one X11 window over an xcb connection, sending requests to the server and,
 * for focus and state changes, client messages to the window manager through the root. create
 * waits for the server's verdict on the bare window, then writes the properties a manager reads,
 * and maps the window last. After that map_requested_ decides how a state change travels: as a
 * message once a map was requested, as a direct property edit before that or after a hide. Showing
 * and hiding only ask the server and leave mapped_ alone, so a query right after the call can
 * still give the old answer. xcb buffers requests, so an operation that sent some ends with a
 * flush.
 */
#include "orbgui/platform/x11/x11_window.h"

#include <unistd.h>
#include <xcb/xcb_icccm.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "orbgui/platform/x11/x11_monitor.h"
#include "orbgui/platform/x11/x11_props.h"
#include "orblib/macros/logger.h"

namespace orbgui::x11 {
namespace {

constexpr std::string_view kLogTarget = "orbgui::platform::x11::window";

// _MOTIF_WM_HINTS: flags, functions, decorations, input mode, status.
constexpr uint32_t kMotifHintsDecorations = 2;
// XDND version we speak.
constexpr uint32_t kXdndVersion = 5;
// _NET_WM_STATE client messages: remove, add.
constexpr uint32_t kNetWmStateRemove = 0;
constexpr uint32_t kNetWmStateAdd = 1;
constexpr uint32_t kDefaultWidth = 800;
constexpr uint32_t kDefaultHeight = 600;

// Replaces the whole list, so a caller that wants to keep existing atoms must pass them in again.
// The length counts 32-bit items, not bytes; an empty vector leaves the property present with no
// atoms in it.
void change_atoms(xcb_connection_t* c, xcb_window_t w, xcb_atom_t prop,
                  const std::vector<xcb_atom_t>& atoms) {
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, prop, XCB_ATOM_ATOM, 32,
                      static_cast<uint32_t>(atoms.size()), atoms.data());
}

}  // namespace

std::expected<std::shared_ptr<X11Window>, ConnError> X11Window::create(std::shared_ptr<Conn> conn,
                                                                       const WindowAttributes& a,
                                                                       Theme system_theme) {
  xcb_connection_t* c = conn->c();
  const xcb_screen_t& s = conn->screen();
  // Transparency is a wish: without an ARGB visual the window is created opaque on the root visual
  // and no error is returned.
  const bool argb = a.transparent && conn->argb_visual() != 0;
  const uint8_t depth = argb ? 32 : XCB_COPY_FROM_PARENT;
  const xcb_visualid_t visual = argb ? conn->argb_visual() : s.root_visual;
  const PhysicalSize size = a.inner_size.value_or(PhysicalSize{kDefaultWidth, kDefaultHeight});
  const PhysicalPosition pos = a.position.value_or(PhysicalPosition{});

  const xcb_window_t id = xcb_generate_id(c);
  xcb_colormap_t colormap = 0;
  // No background for opaque windows: the GPU draws every pixel, and the server neither
  // paints exposures nor flashes black before the first frame. A 32-bit window needs a
  // pixel and a colormap of its own visual.
  uint32_t mask =
      (argb ? XCB_CW_BACK_PIXEL : XCB_CW_BACK_PIXMAP) | XCB_CW_BORDER_PIXEL | XCB_CW_EVENT_MASK;
  const uint32_t events = XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                          XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_VISIBILITY_CHANGE |
                          XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_FOCUS_CHANGE |
                          XCB_EVENT_MASK_PROPERTY_CHANGE;
  // The server reads the values in ascending order of their mask bits: background, border pixel,
  // event mask, colormap. An opaque window does not set the colormap bit, so the fourth value is
  // not read. A new attribute has to be slotted in by its bit, not appended.
  uint32_t values[4] = {0, 0, events, 0};
  if (argb) {
    colormap = xcb_generate_id(c);
    xcb_create_colormap(c, XCB_COLORMAP_ALLOC_NONE, colormap, s.root, visual);
    mask |= XCB_CW_COLORMAP;
    values[3] = colormap;
  } else {
    values[0] = XCB_BACK_PIXMAP_NONE;
  }
  // CreateWindow rejects a zero side, and the upper bound keeps each side within a signed 16-bit
  // coordinate: 0x40000 becomes 1x32767. size_ below takes these clamped values, not the requested
  // ones.
  const auto w16 = static_cast<uint16_t>(std::clamp<uint32_t>(size.width, 1, 32767));
  const auto h16 = static_cast<uint16_t>(std::clamp<uint32_t>(size.height, 1, 32767));
  // The checked form costs a round trip but brings a refusal back here, where it can become a
  // ConnError; unchecked, it would surface later among the events.
  xcb_void_cookie_t ck = xcb_create_window_checked(
      c, depth, id, s.root, static_cast<int16_t>(pos.x), static_cast<int16_t>(pos.y), w16, h16, 0,
      XCB_WINDOW_CLASS_INPUT_OUTPUT, visual, mask, values);
  if (xcb_generic_error_t* err = xcb_request_check(c, ck)) {
    const int code = err->error_code;
    std::free(err);
    // No X11Window exists yet whose destructor would release the colormap, so this path has to do
    // it.
    if (colormap != 0) xcb_free_colormap(c, colormap);
    return std::unexpected(ConnError{fmt::format("cannot create the window: X error {}", code)});
  }

  // The constructor is private, so make_shared cannot reach it. The depth is spelled out because
  // the local depth is XCB_COPY_FROM_PARENT, that is 0, for an opaque window, while handle() must
  // report the real one. From here on the object owns the X window and its colormap.
  std::shared_ptr<X11Window> win(
      new X11Window(conn, id, a.panel, argb ? 32 : s.root_depth, visual));
  win->colormap_ = colormap;
  win->parent_ = s.root;
  win->size_ = PhysicalSize{w16, h16};
  win->resizable_ = a.resizable;
  win->min_size_ = a.min_inner_size;
  win->max_size_ = a.max_inner_size;
  win->requested_position_ = a.position;
  win->explicit_theme_ = a.theme.has_value();
  win->theme_.store(a.theme.value_or(system_theme));

  // Protocols, pid, class.
  const xcb_atom_t protocols[] = {conn->atom(Atom::WM_DELETE_WINDOW)};
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, conn->atom(Atom::WM_PROTOCOLS), XCB_ATOM_ATOM,
                      32, 1, protocols);
  const uint32_t pid = static_cast<uint32_t>(::getpid());
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, conn->atom(Atom::_NET_WM_PID),
                      XCB_ATOM_CARDINAL, 32, 1, &pid);
  // WM_CLASS is two NUL-terminated strings back to back, instance then class. sizeof counts the
  // embedded NUL and the final one, where a strlen would stop after the first string.
  constexpr char kClass[] = "tarnoli\0Tarnoli";
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                      sizeof(kClass), kClass);
  win->set_title(a.title);
  // Reads size_, resizable_, the limits and requested_position_, so it has to follow their
  // assignment above.
  win->write_normal_hints();

  // Input hint: the window takes the keyboard focus, panels too.
  xcb_icccm_wm_hints_t hints{};
  xcb_icccm_wm_hints_set_input(&hints, 1);
  xcb_icccm_wm_hints_set_normal(&hints);
  xcb_icccm_set_wm_hints(c, id, &hints);

  if (!a.decorations) {
    // The first word says that only the decorations field is valid, and the zero in that field
    // asks for no frame.
    const uint32_t motif[5] = {kMotifHintsDecorations, 0, 0, 0, 0};
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, conn->atom(Atom::_MOTIF_WM_HINTS),
                        conn->atom(Atom::_MOTIF_WM_HINTS), 32, 5, motif);
  }
  change_atoms(
      c, id, conn->atom(Atom::_NET_WM_WINDOW_TYPE),
      {conn->atom(a.panel ? Atom::_NET_WM_WINDOW_TYPE_UTILITY : Atom::_NET_WM_WINDOW_TYPE_NORMAL)});
  // The list goes straight into the property because the window is not mapped yet. Being a panel
  // outranks the level: a panel with AlwaysOnBottom gets ABOVE, SKIP_TASKBAR and SKIP_PAGER, and
  // no BELOW.
  std::vector<xcb_atom_t> state;
  if (a.maximized) {
    state.push_back(conn->atom(Atom::_NET_WM_STATE_MAXIMIZED_VERT));
    state.push_back(conn->atom(Atom::_NET_WM_STATE_MAXIMIZED_HORZ));
  }
  if (a.panel || a.level == WindowLevel::AlwaysOnTop) {
    state.push_back(conn->atom(Atom::_NET_WM_STATE_ABOVE));
  }
  if (!a.panel && a.level == WindowLevel::AlwaysOnBottom) {
    state.push_back(conn->atom(Atom::_NET_WM_STATE_BELOW));
  }
  if (a.panel || a.no_dock_icon) state.push_back(conn->atom(Atom::_NET_WM_STATE_SKIP_TASKBAR));
  if (a.panel) state.push_back(conn->atom(Atom::_NET_WM_STATE_SKIP_PAGER));
  if (!state.empty()) change_atoms(c, id, conn->atom(Atom::_NET_WM_STATE), state);
  if (a.theme) {
    const std::string_view variant = *a.theme == Theme::Dark ? "dark" : "light";
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, conn->atom(Atom::_GTK_THEME_VARIANT),
                        conn->atom(Atom::UTF8_STRING), 8, static_cast<uint32_t>(variant.size()),
                        variant.data());
  }
  // XdndAware has the type ATOM by protocol, though its value is a plain version number.
  const uint32_t xdnd = kXdndVersion;
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, conn->atom(Atom::XdndAware), XCB_ATOM_ATOM, 32,
                      1, &xdnd);
  if (a.icon) win->set_icon(*a.icon);

  if (conn->has_xi2()) {
    // XISelectEvents expects the mask words directly behind the header, so the two sit in one
    // struct; mask_len counts 32-bit words.
    struct {
      xcb_input_event_mask_t head;
      uint32_t mask;
    } m{};
    m.head.deviceid = XCB_INPUT_DEVICE_ALL_MASTER;
    m.head.mask_len = 1;
    m.mask = XCB_INPUT_XI_EVENT_MASK_MOTION | XCB_INPUT_XI_EVENT_MASK_BUTTON_PRESS |
             XCB_INPUT_XI_EVENT_MASK_BUTTON_RELEASE | XCB_INPUT_XI_EVENT_MASK_ENTER |
             XCB_INPUT_XI_EVENT_MASK_LEAVE | XCB_INPUT_XI_EVENT_MASK_TOUCH_BEGIN |
             XCB_INPUT_XI_EVENT_MASK_TOUCH_UPDATE | XCB_INPUT_XI_EVENT_MASK_TOUCH_END;
    // Pinch events exist from XInput 2.4 on. These constants are event numbers, so each is shifted
    // to its bit, while the ones above are masks already.
    if (conn->xi_minor() >= 4) {
      m.mask |= (1u << XCB_INPUT_GESTURE_PINCH_BEGIN) | (1u << XCB_INPUT_GESTURE_PINCH_UPDATE) |
                (1u << XCB_INPUT_GESTURE_PINCH_END);
    }
    xcb_input_xi_select_events(c, id, 1, &m.head);
  } else {
    // Setting the event mask replaces the old one, so the events chosen at creation are included
    // again; without them key, exposure and structure events would stop.
    const uint32_t pointer = events | XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_BUTTON_PRESS |
                             XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_ENTER_WINDOW |
                             XCB_EVENT_MASK_LEAVE_WINDOW;
    xcb_change_window_attributes(c, id, XCB_CW_EVENT_MASK, &pointer);
  }

  win->wants_active_ = a.active;
  // Mapping comes last because a manager reads type, state, hints and decorations when it takes on
  // the window.
  if (a.visible) {
    if (a.active) {
      win->make_key_and_front();
    } else {
      win->order_front();
    }
  }
  xcb_flush(c);
  return win;
}

// destroy() does nothing if the window was already destroyed, so both orders of teardown work. The
// colormap outlives an explicit destroy() and is freed only here, after the window that uses it.
X11Window::~X11Window() {
  destroy();
  if (colormap_ != 0) xcb_free_colormap(conn_->c(), colormap_);
  xcb_flush(conn_->c());
}

// Visual and depth are those the window was really created with, which a GPU surface has to match.
// The connection is passed as a plain pointer, so the handle does not keep it open.
NativeWindowHandle X11Window::handle() const {
  return NativeWindowHandle{conn_->c(), id_, visual_, depth_};
}

// Rebuilds the complete WM_NORMAL_HINTS from the fields each time, so a limit that was cleared
// simply drops out. It does not flush; the callers do.
void X11Window::write_normal_hints() {
  xcb_size_hints_t h{};
  if (requested_position_) {
    // The 1 marks the position as chosen by the user, which managers tend to honour over their own
    // placement.
    xcb_icccm_size_hints_set_position(&h, 1, static_cast<int32_t>(requested_position_->x),
                                      static_cast<int32_t>(requested_position_->y));
  }
  xcb_icccm_size_hints_set_size(&h, 1, static_cast<int32_t>(size_.width),
                                static_cast<int32_t>(size_.height));
  if (!resizable_) {
    // A fixed size is expressed as minimum equal to maximum: with size_ 640x480 both are 640x480.
    // min_size_ and max_size_ are ignored in this case.
    xcb_icccm_size_hints_set_min_size(&h, static_cast<int32_t>(size_.width),
                                      static_cast<int32_t>(size_.height));
    xcb_icccm_size_hints_set_max_size(&h, static_cast<int32_t>(size_.width),
                                      static_cast<int32_t>(size_.height));
  } else {
    if (min_size_) {
      xcb_icccm_size_hints_set_min_size(&h, static_cast<int32_t>(min_size_->width),
                                        static_cast<int32_t>(min_size_->height));
    }
    if (max_size_) {
      xcb_icccm_size_hints_set_max_size(&h, static_cast<int32_t>(max_size_->width),
                                        static_cast<int32_t>(max_size_->height));
    }
  }
  // With this gravity the requested position is where the frame's top-left corner goes, not the
  // content's.
  xcb_icccm_size_hints_set_win_gravity(&h, XCB_GRAVITY_NORTH_WEST);
  xcb_icccm_set_wm_normal_hints(conn_->c(), id_, &h);
}

void X11Window::map_and_raise() {
  xcb_connection_t* c = conn_->c();
  // From this point send_wm_state talks to the manager instead of editing the property. If the
  // window is already mapped, the map request has no effect and only the raise counts.
  map_requested_ = true;
  xcb_map_window(c, id_);
  const uint32_t above = XCB_STACK_MODE_ABOVE;
  xcb_configure_window(c, id_, XCB_CONFIG_WINDOW_STACK_MODE, &above);
}

void X11Window::order_front() {
  if (destroyed_) return;
  map_and_raise();
  xcb_flush(conn_->c());
}

void X11Window::make_key_and_front() {
  if (destroyed_) return;
  map_and_raise();
  // mapped_ follows the server's events, so right after a first order_front it may still be false
  // and the focus then waits, although the map was already requested.
  if (mapped_.load(std::memory_order_relaxed) || !conn_->has_window_manager()) {
    // Without a manager the map is done when the server reads the next request, so the
    // focus follows it in the same write.
    request_focus();
  } else {
    // A manager's activation works only once it has managed (and mapped) the window: the
    // shell asks on MapNotify.
    focus_on_map_ = true;
    xcb_flush(conn_->c());
  }
}

// Expects a mapped window: the server refuses SetInputFocus on one that is not viewable. It does
// not test destroyed_, so callers have to.
void X11Window::request_focus() {
  xcb_connection_t* c = conn_->c();
  if (conn_->has_window_manager()) {
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = id_;
    ev.type = conn_->atom(Atom::_NET_ACTIVE_WINDOW);
    ev.data.data32[0] = 1;  // source: an application
    // The summon's time: managers that prevent focus stealing refuse CurrentTime.
    ev.data.data32[1] = user_time();
    // The message goes to the root with the substructure masks, since that is where a manager
    // listens; sent to the window itself it would miss the manager.
    xcb_send_event(c, 0, conn_->root(),
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&ev));
  } else {
    const uint32_t t = user_time();
    xcb_set_input_focus(c, XCB_INPUT_FOCUS_PARENT, id_, t != 0 ? t : XCB_CURRENT_TIME);
  }
  xcb_flush(c);
}

void X11Window::set_visible(bool visible) {
  if (destroyed_) return;
  if (visible) {
    order_front();
  } else {
    // The window is withdrawn again, so later state changes go into the property and are read at
    // the next map.
    map_requested_ = false;
    xcb_unmap_window(conn_->c(), id_);
    xcb_flush(conn_->c());
  }
}

void X11Window::set_title(std::string_view title) {
  if (destroyed_) return;
  xcb_connection_t* c = conn_->c();
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, id_, conn_->atom(Atom::_NET_WM_NAME),
                      conn_->atom(Atom::UTF8_STRING), 8, static_cast<uint32_t>(title.size()),
                      title.data());
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, id_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                      static_cast<uint32_t>(title.size()), title.data());
  xcb_flush(c);
}

// A size outside 1 to 32767 is clamped. For a resizable window size_ keeps its old value here, as
// the manager may grant another size.
void X11Window::request_inner_size(PhysicalSize size) {
  if (destroyed_) return;
  const uint32_t v[2] = {std::clamp<uint32_t>(size.width, 1, 32767),
                         std::clamp<uint32_t>(size.height, 1, 32767)};
  // The hints of a fixed window pin it to size_, so they must change before the resize. Going from
  // 640x480 to 800x600, a manager would otherwise still see 640x480 as the maximum and could
  // refuse.
  if (!resizable_) {
    size_ = PhysicalSize{v[0], v[1]};
    write_normal_hints();
  }
  xcb_configure_window(conn_->c(), id_, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, v);
  xcb_flush(conn_->c());
}

void X11Window::set_outer_position(int32_t x, int32_t y) {
  if (destroyed_) return;
  // Negative coordinates are valid and survive the cast: -10 is sent as 0xFFFFFFF6, and the server
  // takes it as a signed value again.
  const uint32_t v[2] = {static_cast<uint32_t>(x), static_cast<uint32_t>(y)};
  xcb_configure_window(conn_->c(), id_, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, v);
  xcb_flush(conn_->c());
}

// Both limits are replaced together, and an empty optional removes that limit. On a window that is
// not resizable they are stored but do not reach the hints.
void X11Window::set_min_max(std::optional<PhysicalSize> min, std::optional<PhysicalSize> max) {
  min_size_ = min;
  max_size_ = max;
  write_normal_hints();
  xcb_flush(conn_->c());
}

// One message can carry two states; a2 is 0 when there is only one. This is a request that a
// manager may ignore, so maximized_ is not changed here.
void X11Window::send_wm_state(bool add, xcb_atom_t a1, xcb_atom_t a2) {
  if (!map_requested_) {
    // A manager reads the property when it manages the window and ignores state messages
    // for a window it does not manage, so a withdrawn window's state goes into the property.
    edit_withdrawn_wm_state(add, a1, a2);
    return;
  }
  xcb_client_message_event_t ev{};
  ev.response_type = XCB_CLIENT_MESSAGE;
  ev.format = 32;
  ev.window = id_;
  ev.type = conn_->atom(Atom::_NET_WM_STATE);
  ev.data.data32[0] = add ? kNetWmStateAdd : kNetWmStateRemove;
  ev.data.data32[1] = a1;
  ev.data.data32[2] = a2;
  ev.data.data32[3] = 1;  // source: an application
  xcb_send_event(conn_->c(), 0, conn_->root(),
                 XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&ev));
  xcb_flush(conn_->c());
}

// Reads the list, edits it and writes it back, so states put there by create, such as
// SKIP_TASKBAR, survive. If the property is absent or cannot be read, the edit starts from an
// empty list.
void X11Window::edit_withdrawn_wm_state(bool add, xcb_atom_t a1, xcb_atom_t a2) {
  constexpr uint32_t kMaxStates = 256;
  const xcb_atom_t prop = conn_->atom(Atom::_NET_WM_STATE);
  std::vector<xcb_atom_t> state;
  auto p = read_property(conn_->c(), id_, prop, kMaxStates * 4);
  if (p && *p) {
    auto v = property_u32s(**p, XCB_ATOM_ATOM, 0);
    if (v) state.assign(v->begin(), v->end());
  }
  // Adding a state already listed or removing one that is not changes nothing. With ABOVE and
  // SKIP_TASKBAR listed, removing ABOVE leaves SKIP_TASKBAR alone. The iterator is not used after
  // push_back or erase, because the two conditions exclude each other.
  for (xcb_atom_t a : {a1, a2}) {
    if (a == XCB_NONE) continue;
    auto it = std::find(state.begin(), state.end(), a);
    if (add && it == state.end()) state.push_back(a);
    if (!add && it != state.end()) state.erase(it);
  }
  change_atoms(conn_->c(), id_, prop, state);
  xcb_flush(conn_->c());
}

void X11Window::set_maximized(bool maximized) {
  // Both directions travel in one request, so the window does not pass through a half-maximized
  // state of our making.
  send_wm_state(maximized, conn_->atom(Atom::_NET_WM_STATE_MAXIMIZED_VERT),
                conn_->atom(Atom::_NET_WM_STATE_MAXIMIZED_HORZ));
}

// Sets or clears both states, so no earlier level lingers: AlwaysOnBottom removes ABOVE and adds
// BELOW, and a normal level removes both. A panel keeps ABOVE whatever the level.
void X11Window::set_level(WindowLevel level) {
  send_wm_state(level == WindowLevel::AlwaysOnTop || panel_, conn_->atom(Atom::_NET_WM_STATE_ABOVE),
                0);
  send_wm_state(level == WindowLevel::AlwaysOnBottom && !panel_,
                conn_->atom(Atom::_NET_WM_STATE_BELOW), 0);
}

void X11Window::request_user_attention(bool on) {
  send_wm_state(on, conn_->atom(Atom::_NET_WM_STATE_DEMANDS_ATTENTION), 0);
}

void X11Window::set_icon(const WindowIcon& icon) {
  // One icon of at most 1024x1024; the property is width, height, then ARGB pixels.
  constexpr uint32_t kMaxSide = 1024;
  // The side limits are tested before the product, which is then at most 1024 * 1024 * 4 = 4194304
  // bytes. A refused icon leaves the previous one in place.
  if (icon.width == 0 || icon.height == 0 || icon.width > kMaxSide || icon.height > kMaxSide ||
      icon.rgba.size() != size_t{icon.width} * icon.height * 4) {
    ORB_WARN("window icon refused: {}x{} with {} bytes", icon.width, icon.height, icon.rgba.size());
    return;
  }
  std::vector<uint32_t> data;
  data.reserve(2 + size_t{icon.width} * icon.height);
  data.push_back(icon.width);
  data.push_back(icon.height);
  for (size_t i = 0; i + 3 < icon.rgba.size(); i += 4) {
    // Reorders RGBA bytes into one ARGB word: 11 22 33 FF in hex becomes 0xFF112233.
    data.push_back(uint32_t{icon.rgba[i + 3]} << 24 | uint32_t{icon.rgba[i]} << 16 |
                   uint32_t{icon.rgba[i + 1]} << 8 | icon.rgba[i + 2]);
  }
  xcb_change_property(conn_->c(), XCB_PROP_MODE_REPLACE, id_, conn_->atom(Atom::_NET_WM_ICON),
                      XCB_ATOM_CARDINAL, 32, static_cast<uint32_t>(data.size()), data.data());
  xcb_flush(conn_->c());
}

PhysicalPosition X11Window::inner_position() const {
  xcb_connection_t* c = conn_->c();
  // Translating the window's own origin gives root coordinates even inside a manager's frame,
  // where the geometry's x and y would be relative to that frame. Without a reply, for example
  // once the window is gone, the default position is returned. xcb hands over a malloc'd reply, so
  // it is released with free.
  auto* r = xcb_translate_coordinates_reply(
      c, xcb_translate_coordinates(c, id_, conn_->root(), 0, 0), nullptr);
  PhysicalPosition p;
  if (r != nullptr) {
    p = PhysicalPosition{static_cast<double>(r->dst_x), static_cast<double>(r->dst_y)};
    std::free(r);
  }
  return p;
}

// Asks the server instead of using size_, so it sees a resize whose event has not been handled
// yet. A failed request gives a default PhysicalSize.
PhysicalSize X11Window::inner_size() const {
  xcb_connection_t* c = conn_->c();
  auto* r = xcb_get_geometry_reply(c, xcb_get_geometry(c, id_), nullptr);
  PhysicalSize s;
  if (r != nullptr) {
    s = PhysicalSize{r->width, r->height};
    std::free(r);
  }
  return s;
}

FrameExtents X11Window::frame_extents() const {
  auto p = read_property(conn_->c(), id_, conn_->atom(Atom::_NET_FRAME_EXTENTS), 64);
  if (!p || !*p) return {};
  auto v = property_u32s(**p, XCB_ATOM_CARDINAL, 4);
  constexpr uint32_t kMaxExtent = 4096;  // a frame wider than this is not believed
  // The checks and the return below index four values, so they rely on property_u32s failing for a
  // shorter property. One oversized extent discards all four, as a partly believed frame would
  // shift outer_position.
  if (!v || std::any_of(v->begin(), v->begin() + 4, [](uint32_t e) { return e > kMaxExtent; })) {
    ORB_WARN("_NET_FRAME_EXTENTS of window {:#x} ignored: {}", id_,
             v ? std::string("an extent out of range") : v.error());
    return {};
  }
  // The property's order is left, right, top, bottom, the same as the struct's fields.
  return FrameExtents{(*v)[0], (*v)[1], (*v)[2], (*v)[3]};
}

// With the content at (110, 140), a left extent of 10 and a top extent of 40, the result is (100,
// 100). Without a frame it equals the inner position.
PhysicalPosition X11Window::outer_position() const {
  const PhysicalPosition inner = inner_position();
  const FrameExtents f = frame_extents();
  return PhysicalPosition{inner.x - f.left, inner.y - f.top};
}

void X11Window::destroy() {
  if (destroyed_) return;
  // Set before the request so that a second call, including the destructor's, does not destroy the
  // same id twice. The object itself lives on, which is why the operations that test this flag
  // return early.
  destroyed_ = true;
  xcb_destroy_window(conn_->c(), id_);
  xcb_flush(conn_->c());
}

// Has to be called after any change to mapped_, iconic_ or obscured_, since occluded_ is a stored
// result of the three. A mapped window that is neither iconic nor obscured gives false; any one of
// the three conditions is enough for true.
void X11Window::update_occlusion_flag() {
  occluded_.store(!mapped_.load() || iconic_.load() || obscured_);
}

}  // namespace orbgui::x11
