/*
 * Follows the X server's raw key events on a background thread and finishes a window switch when
 * its modifier is let go. A listening session connects, checks the extensions, loads a keymap and
 * selects events, in that order, then turns X keycodes into the program's own key codes. Each
 * resulting press or release goes to a handler that updates the shared switch state and, on
 * release, picks the action from the phase it finds there. An outer loop starts a new session
 * after a failure.
 */
#include "tarnoli/gui/window_switch_key/window_switch_key.h"

#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>
// xcb's XKB header names a field `explicit`, a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "native/windows/hostwin_windows.h"
#include "orbgui/platform/key_code.h"
#include "orbgui/ui/main_window/main_window.h"
#include "orblib/macros/logger.h"
#include "orblib/task/task.h"
#include "orblib/time/timestamp.h"

namespace tarnoli::gui::window_switch_key {
namespace {

constexpr std::string_view kLogTarget = "tarnoli::gui::window_switch_key";

struct SwitchKeyCodes {
  uint8_t alt_left, meta_left, meta_right, control_left, control_right, shift_left, shift_right;
};
// Built on the first call and then shared; the initialisation of a function-local static is
// thread-safe. Each lookup result is dereferenced without a test, so every name here must be one
// that key_code_from_name knows.
const SwitchKeyCodes& switch_key_codes() {
  static const SwitchKeyCodes codes{
      *orbgui::key_code_from_name("AltLeft"),      *orbgui::key_code_from_name("MetaLeft"),
      *orbgui::key_code_from_name("MetaRight"),    *orbgui::key_code_from_name("ControlLeft"),
      *orbgui::key_code_from_name("ControlRight"), *orbgui::key_code_from_name("ShiftLeft"),
      *orbgui::key_code_from_name("ShiftRight"),
  };
  return codes;
}

// xcb_connect returns a connection object even when connecting fails, and that object must be
// disconnected too, so the destructor covers the error return right after the connect.
struct XcbConn {
  xcb_connection_t* c = nullptr;
  ~XcbConn() {
    if (c) xcb_disconnect(c);
  }
};
struct XkbKeymap {
  xkb_keymap* k = nullptr;
  ~XkbKeymap() {
    if (k) xkb_keymap_unref(k);
  }
};
struct XkbContext {
  xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  ~XkbContext() {
    if (ctx) xkb_context_unref(ctx);
  }
};

orblib::Result<void> select_listener_events(xcb_connection_t* c, xcb_window_t root,
                                            int32_t keyboard) {
  // The request reads the mask words directly behind the header, so `mask` must stay right after
  // `head`. The 1 is the mask length in 32-bit words and has to grow if more words are added.
  struct {
    xcb_input_event_mask_t head;
    uint32_t mask;
  } masks{{XCB_INPUT_DEVICE_ALL_MASTER, 1},
          XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE};
  // The checked form waits for the server's verdict here, so a refusal ends the session at once
  // instead of arriving later as an error event among the key events.
  auto ck = xcb_input_xi_select_events_checked(c, root, 1, &masks.head);
  if (auto* err = xcb_request_check(c, ck)) {
    std::free(err);
    return orblib::make_error("raw key events refused");
  }
  const uint16_t kbd_events =
      XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
  const uint16_t map_parts = XCB_XKB_MAP_PART_KEY_TYPES | XCB_XKB_MAP_PART_KEY_SYMS |
                             XCB_XKB_MAP_PART_MODIFIER_MAP | XCB_XKB_MAP_PART_VIRTUAL_MODS;
  auto ck2 =
      xcb_xkb_select_events_checked(c, static_cast<xcb_xkb_device_spec_t>(keyboard), kbd_events, 0,
                                    kbd_events, map_parts, map_parts, nullptr);
  if (auto* err = xcb_request_check(c, ck2)) {
    std::free(err);
    return orblib::make_error("keyboard notifications refused");
  }
  return {};
}

}  // namespace

bool is_switch_modifier(hotkey::SwitchModifier kind, uint8_t code) {
  const auto& k = switch_key_codes();
  // A kind without a case of its own is treated as Alt.
  switch (kind) {
    case hotkey::SwitchModifier::Command:
      return code == k.meta_left || code == k.meta_right;
    case hotkey::SwitchModifier::Control:
      return code == k.control_left || code == k.control_right;
    case hotkey::SwitchModifier::Shift:
      return code == k.shift_left || code == k.shift_right;
    case hotkey::SwitchModifier::Alt:
    default:
      return code == k.alt_left;
  }
}

// The binding is fetched for each event, not kept between events. Keys other than its modifier
// leave the state untouched, and a press only raises the flag; all the work of ending a switch
// hangs on the release.
void handle_event(window_switch::WindowSwitch& ws, const SwitchKeyEvent& event, uint64_t now_ms) {
  const auto binding = hotkey::window_switch_key_binding();
  if (binding.is_none()) return;
  if (event.kind == KeyEventKind::Other || !is_switch_modifier(binding.modifier, event.code)) {
    return;
  }
  auto& st = ws.state();
  if (event.kind == KeyEventKind::Press) {
    st.modifier_down.store(true, std::memory_order_relaxed);
    return;
  }
  st.modifier_down.store(false, std::memory_order_relaxed);
  st.generation.fetch_add(1);
  // This is set on every release of the modifier, even when no switch is in progress: a release at
  // 10000 stores 12000.
  st.gate.suppress_until_ms.store(now_ms + 2000, std::memory_order_relaxed);
  window_switch::SwitchPhase phase;
  uint64_t selected;
  {
    // Phase and selection are read and the phase reset under one lock, so a release claims a
    // switch only once; a second release finds Idle and does nothing. The lock is dropped before
    // the panel is closed or a flow is spawned.
    auto locked = st.gate.locked.lock();
    phase = locked->phase;
    selected = locked->selected;
    locked->phase = window_switch::SwitchPhase::Idle;
  }
  switch (phase) {
    case window_switch::SwitchPhase::Idle:
      return;
    case window_switch::SwitchPhase::Opening:
      orbgui::panel_auto_close().store(true);
      ws.spawn_flow(ws.quick_switch());
      return;
    case window_switch::SwitchPhase::Shown:
      ws.close_panel();
      orbgui::panel_auto_close().store(true);
      ws.spawn_flow(ws.activate(selected));
      return;
  }
}

orblib::Result<void> listen_raw_keys(const char* display, int stop_fd,
                                     const std::function<void(const SwitchKeyEvent&)>& on_event,
                                     NoteUserTime note_time) {
  // Declared before the context and keymap, so it is destroyed after them, whichever return is
  // taken.
  XcbConn conn;
  int screen_no = 0;
  conn.c = xcb_connect(display, &screen_no);
  if (xcb_connection_has_error(conn.c)) return orblib::make_error("cannot connect to the X server");

  // This reply belongs to the connection's cache and must not be freed, unlike the version reply
  // below.
  const xcb_query_extension_reply_t* xi = xcb_get_extension_data(conn.c, &xcb_input_id);
  if (!xi || !xi->present) return orblib::make_error("no XInput extension");
  {
    auto ck = xcb_input_xi_query_version(conn.c, 2, 2);
    std::unique_ptr<xcb_input_xi_query_version_reply_t, decltype(&std::free)> v(
        xcb_input_xi_query_version_reply(conn.c, ck, nullptr), &std::free);
    // 2.0 delivers raw events only while no grab is active; the hotkey's grab is active
    // exactly while the modifier is held.
    if (!v || v->major_version < 2 || (v->major_version == 2 && v->minor_version < 1)) {
      return orblib::make_error("XInput 2.1 missing");
    }
  }
  uint8_t xkb_first_event = 0;
  // The server assigns the XKB event number at run time; it is kept to recognise keymap
  // notifications in the loop.
  if (!xkb_x11_setup_xkb_extension(
          conn.c, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
          XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, &xkb_first_event, nullptr)) {
    return orblib::make_error("no XKB extension");
  }
  const int32_t keyboard = xkb_x11_get_core_keyboard_device_id(conn.c);
  if (keyboard < 0) return orblib::make_error("no core keyboard");
  XkbContext ctx;
  if (!ctx.ctx) return orblib::make_error("no keymap context");
  XkbKeymap keymap;
  keymap.k = xkb_x11_keymap_new_from_device(ctx.ctx, conn.c, keyboard, XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (!keymap.k) return orblib::make_error("no keymap");

  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn.c));
  // Steps to the screen the display string chose: screen_no 1 advances once, to the second root.
  // Running out of screens leaves `rem` at 0, which is tested next.
  for (int i = 0; i < screen_no && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return orblib::make_error("no screen");
  if (auto r = select_listener_events(conn.c, it.data->root, keyboard); !r) return r;
  xcb_flush(conn.c);

  bool reload_warned = false;
  pollfd fds[2] = {{xcb_get_file_descriptor(conn.c), POLLIN, 0}, {stop_fd, POLLIN, 0}};
  for (;;) {
    // The queue is emptied before each poll because xcb may already have read events off the
    // socket while waiting for a reply. Polling first could then sleep with events still pending.
    while (xcb_generic_event_t* ev = xcb_poll_for_event(conn.c)) {
      std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> owned(ev, &std::free);
      // The top bit marks events sent by another client through SendEvent; masking it leaves the
      // plain event number.
      const uint8_t type = ev->response_type & 0x7f;
      if (type == XCB_GE_GENERIC) {
        auto* ge = reinterpret_cast<xcb_ge_generic_event_t*>(ev);
        // Generic events are shared by extensions, so the opcode must match before event_type
        // means anything.
        if (ge->extension != xi->major_opcode) continue;
        if (ge->event_type != XCB_INPUT_RAW_KEY_PRESS &&
            ge->event_type != XCB_INPUT_RAW_KEY_RELEASE) {
          continue;
        }
        auto* raw = reinterpret_cast<xcb_input_raw_key_press_event_t*>(ev);
        // Noted before the key lookup, so keys without a known name still update the time.
        if (note_time) note_time(raw->time);
        const char* name = xkb_keymap_key_get_name(keymap.k, raw->detail);
        if (!name) continue;
        const auto code = orbgui::key_code_from_xkb_name(name);
        if (!code) continue;
        on_event({ge->event_type == XCB_INPUT_RAW_KEY_PRESS ? KeyEventKind::Press
                                                            : KeyEventKind::Release,
                  *code});
      } else if (xkb_first_event != 0 && type == xkb_first_event) {
        // Every XKB event carries its own type in the second byte.
        const uint8_t xkb_type = reinterpret_cast<const uint8_t*>(ev)[1];
        if (xkb_type != XCB_XKB_NEW_KEYBOARD_NOTIFY && xkb_type != XCB_XKB_MAP_NOTIFY) continue;
        xkb_keymap* next =
            xkb_x11_keymap_new_from_device(ctx.ctx, conn.c, keyboard, XKB_KEYMAP_COMPILE_NO_FLAGS);
        // The old keymap is released only once its replacement exists, so lookups keep working
        // after a failed reload. A success rearms the warning, giving one warning per run of
        // failures.
        if (next) {
          xkb_keymap_unref(keymap.k);
          keymap.k = next;
          reload_warned = false;
        } else if (!reload_warned) {
          ORB_WARN("window-switch key listener: keymap reload failed, keeping the previous one");
          reload_warned = true;
        }
      }
    }
    if (xcb_connection_has_error(conn.c)) return orblib::make_error("connection lost");
    // Without a stop descriptor the second entry is left out, and only a failure ends the session.
    const nfds_t n = stop_fd >= 0 ? 2 : 1;
    if (::poll(fds, n, -1) < 0 && errno != EINTR) return orblib::make_error("poll failed");
    // A hangup counts as a stop, so closing the write end of a pipe is enough.
    if (n == 2 && (fds[1].revents & (POLLIN | POLLHUP))) return {};
  }
}

void run_event_tap(window_switch::WindowSwitch& ws, const char* display, int stop_fd,
                   NoteUserTime note_time) {
  std::string last_kind;
  for (;;) {
    auto r = listen_raw_keys(
        display, stop_fd,
        [&ws](const SwitchKeyEvent& e) { handle_event(ws, e, orblib::timestamp_ms_now()); },
        note_time);
    if (r) {
      if (stop_fd >= 0) return;
      continue;
    }
    const std::string& kind = r.error().message();
    // The last kind outlives the sessions: two "connection lost" failures in a row give one Warn
    // and one Debug, and a different kind then warns again.
    if (kind != last_kind) {
      ORB_WARN("window-switch key listener failed to listen: {}", kind);
      last_kind = kind;
    } else {
      ORB_DEBUG("window-switch key listener failed to listen: {}", kind);
    }
    if (stop_fd >= 0) {
      pollfd p{stop_fd, POLLIN, 0};
      // The poll doubles as the retry delay, so a stop request cuts the 500 ms short.
      if (::poll(&p, 1, 500) > 0) return;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  }
}

void start_listener() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto& ws = window_switch::installed();
    // The thread is detached and gets no stop descriptor, so the installed switch object must live
    // as long as the thread runs. The once flag keeps repeated calls from starting a second
    // listener.
    std::thread([&ws] { run_event_tap(ws, nullptr, -1, &hostwin_note_user_time); }).detach();
  });
}

}  // namespace tarnoli::gui::window_switch_key
