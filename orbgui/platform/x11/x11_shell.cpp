/*
 * Translates the X server's protocol events into WindowEvents for a single sink. A main-loop
 * source watches the connection and calls pump(), which passes events to handle_event(); from
 * there they go by type to handlers that compare them with state remembered on the window or the
 * shell and emit the resulting events. Windows are registered weakly, so a handler looks its
 * target up and holds it while it works. The connection must be flushed and its internal queue
 * checked before the loop sleeps. Scale, theme, drag and drop and cursor tracking run over the
 * same connection.
 */
#include "orbgui/platform/x11/x11_shell.h"

#include <fmt/format.h>
#include <xcb/randr.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "orbgui/platform/x11/x11_props.h"
#include "orblib/macros/logger.h"

namespace orbgui::x11 {
namespace {

constexpr std::string_view kLogTarget = "orbgui::platform::x11";
constexpr std::string_view kCursorTrackingTarget = "orbgui::platform::cursor_pos_tracking::x11";
constexpr std::string_view kRawMotionFailed =
    "Failed to start XInput2 raw motion for cursor tracking";
// Pixels per wheel line: what one scroll-valuator increment is worth as a pixel delta.
constexpr double kPixelsPerLine = 32;
// The uri-list of one drag is read up to this size; the paths kept, up to this count.
constexpr uint32_t kMaxUriListBytes = kMaxPropertyBytes;
constexpr size_t kMaxDroppedPaths = 4096;
// ICCCM WM_STATE values.
constexpr uint32_t kIconicState = 3;
// Core focus modes and details that are grab noise or pointer focus, not keyboard focus.
constexpr uint8_t kNotifyGrab = 1;
constexpr uint8_t kNotifyUngrab = 2;
constexpr uint8_t kNotifyPointer = 5;
// Equal in number to kNotifyUngrab, yet no clash: this one is compared with an event's detail, the
// other with its mode.
constexpr uint8_t kNotifyInferior = 2;

// xcb allocates replies with malloc and leaves them to the caller, hence free() as the deleter. A
// null reply can be wrapped too, as unique_ptr does not call its deleter on null.
template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;
template <class T>
Reply<T> own(T* p) {
  return Reply<T>(p, &std::free);
}

// Signed 16.16 fixed point: a raw 98304 is 1.5.
double fp1616(xcb_input_fp1616_t v) {
  return static_cast<double>(v) / 65536.0;
}
// The integral part is signed and the fraction is added to it, so -0.5 arrives as integral -1 with
// a fraction of one half.
double fp3232(const xcb_input_fp3232_t& v) {
  return static_cast<double>(v.integral) + static_cast<double>(v.frac) / 4294967296.0;
}

// Reads a property up to `max_bytes`, logging one Warn and answering none when it fails.
std::optional<Property> read_or_warn(xcb_connection_t* c, xcb_window_t w, xcb_atom_t a,
                                     std::string_view what, uint32_t max_bytes) {
  auto p = read_property(c, w, a, max_bytes);
  if (!p) {
    ORB_WARN("{} of window {:#x} ignored: {}", what, w, p.error());
    return std::nullopt;
  }
  // A successful read may still hold no property. That gives none without a log line, so callers
  // treat it like a failed read and use their defaults.
  return *p ? std::move(**p) : std::optional<Property>();
}

// Ties the connection to the main loop. It keeps plain references, so the shell and the loop must
// both outlive it.
class ShellSource final : public MainLoopSource {
 public:
  ShellSource(Shell& shell, MainLoop& loop) : shell_(shell), loop_(loop) {}
  int fd() const override { return xcb_get_file_descriptor(shell_.connection()); }
  SourceWait prepare() override {
    // xcb buffers requests. Left unsent while the loop sleeps, they would bring no answer to wake
    // it up.
    xcb_flush(shell_.connection());
    // Waiting for a reply can make xcb read events off the socket into its own queue. The
    // descriptor then looks idle although events are pending, so the queue is checked as well.
    return SourceWait{POLLIN, shell_.has_queued_events(), -1};
  }
  void dispatch(short revents) override {
    // pump() comes first in the condition, so events that arrived before a hang-up are still
    // delivered.
    if (!shell_.pump() || (revents & (POLLHUP | POLLERR)) != 0) {
      // A broken descriptor can keep reporting its state, and dispatch() may run again before the
      // loop ends. The flag holds this to one log line and one exit request.
      if (!logged_) {
        logged_ = true;
        ORB_ERROR("the connection to the X server is broken (error {}): exiting",
                  xcb_connection_has_error(shell_.connection()));
        loop_.request_exit();
      }
    }
  }

 private:
  Shell& shell_;
  MainLoop& loop_;
  bool logged_ = false;
};

}  // namespace

// ---------------------------------------------------------------------------------------
// Set-up

std::expected<std::unique_ptr<Shell>, ConnError> Shell::connect(const char* display_name) {
  // Opening the connection is the one failure reported to the caller. Scale and theme fall back to
  // 1 and light when they can't be read.
  auto conn = Conn::open(display_name);
  if (!conn) return std::unexpected(conn.error());
  return std::unique_ptr<Shell>(new Shell(std::move(*conn)));
}

// The keyboard is built from the member, since the parameter has been moved from by then; conn_
// therefore has to be initialised before keyboard_.
Shell::Shell(std::shared_ptr<Conn> conn) : conn_(std::move(conn)), keyboard_(*conn_) {
  xcb_connection_t* c = conn_->c();
  // The root: the resource database (scale) and XSETTINGS manager changes.
  const uint32_t root_events = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  xcb_change_window_attributes(c, conn_->root(), XCB_CW_EVENT_MASK, &root_events);
  if (conn_->has_xi2()) {
    // The request expects the mask words directly behind the header, so both sit in one struct.
    // mask_len counts 32-bit words, not bytes.
    struct {
      xcb_input_event_mask_t head;
      uint32_t mask;
    } m{};
    // Hierarchy events can be selected for all devices only, not for a single one.
    m.head.deviceid = XCB_INPUT_DEVICE_ALL;
    m.head.mask_len = 1;
    m.mask = XCB_INPUT_XI_EVENT_MASK_DEVICE_CHANGED | XCB_INPUT_XI_EVENT_MASK_HIERARCHY;
    xcb_input_xi_select_events(c, conn_->root(), 1, &m.head);
    // Queried after the selection above, so a device that changes in between still announces
    // itself with an event.
    refresh_scroll_classes();
  }
  read_scale();
  // Must precede read_theme(), which reads the settings from the owner window found here.
  find_settings_owner();
  read_theme();
  xcb_flush(c);
}

Shell::~Shell() = default;

MainLoop::SourceId Shell::attach(MainLoop& loop) {
  // Replaces whatever sink was set before and captures the loop by reference. The event is passed
  // on by address and is good for the duration of the delivery.
  set_event_sink([&loop](const WindowEvent& ev) {
    loop.deliver(ShellEvent{ShellEventKind::WindowEvent, &ev});
  });
  return loop.add_source(std::make_unique<ShellSource>(*this, loop));
}

std::expected<std::shared_ptr<X11Window>, ConnError> Shell::create_window(
    const WindowAttributes& a) {
  auto w = X11Window::create(conn_, a, theme_);
  if (!w) return w;
  // Registered weakly: the returned pointer is what keeps the window alive. Registration has to
  // happen before the next pump(), or the window's first events would find no target.
  windows_[(*w)->id()] = *w;
  if (ime_) ime_->add_window((*w)->id());
  return w;
}

void Shell::start_input_method(const char* modifiers) {
  if (ime_) return;
  // A key the input method hands back goes through handle_key() with returned set, which skips the
  // key filter. Otherwise the filter would offer it to the input method again.
  ime_ =
      InputMethod::start(conn_, modifiers,
                         InputMethod::Hooks{
                             .emit = [this](const WindowEvent& ev) { emit(ev); },
                             .key_returned =
                                 [this](const xcb_key_press_event_t& k) {
                                   handle_key(&k, (k.response_type & 0x7f) == XCB_KEY_PRESS, true);
                                 },
                         });
  // Catches up on windows opened before the input method started; create_window() adds the later
  // ones.
  for (const auto& [id, weak] : windows_) {
    if (!weak.expired()) ime_->add_window(id);
  }
  // The focus event for this window has already passed, so the input method is told of it here.
  if (focus_window_ != XCB_NONE) ime_->set_window_focused(focus_window_, true);
  set_key_filter([this](const xcb_key_press_event_t& k) { return ime_->filter_key(k); });
}

std::shared_ptr<X11Window> Shell::window(xcb_window_t id) const {
  auto it = windows_.find(id);
  return it == windows_.end() ? nullptr : it->second.lock();
}

std::shared_ptr<X11Window> Shell::find(xcb_window_t id) const {
  // A holder for the whole translation: the sink may drop the window's last other owner.
  auto it = windows_.find(id);
  return it == windows_.end() ? nullptr : it->second.lock();
}

void Shell::emit(const WindowEvent& ev) {
  if (sink_) sink_(ev);
}

void Shell::emit(xcb_window_t w, WindowEventKind kind, WindowEventPayload p) {
  emit(WindowEvent{w, kind, std::move(p)});
}

// ---------------------------------------------------------------------------------------
// Event translation

bool Shell::pump() {
  xcb_connection_t* c = conn_->c();
  // The held event left xcb's queue earlier and is older than anything polled below, so it goes
  // first to keep the order.
  if (held_) {
    // Moved out before handling, so that a nested call from the sink finds held_ empty and can't
    // handle the same event twice.
    const auto ev = std::move(held_);
    handle_event(ev.get());
  }
  while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
    handle_event(ev);
    std::free(ev);
  }
  // Sends the requests the handlers have just queued.
  xcb_flush(c);
  return xcb_connection_has_error(c) == 0;
}

bool Shell::has_queued_events() {
  // xcb offers no way to peek, so one event is taken out and parked in held_ for the next pump().
  // The call looks at the queue alone and does not read the socket.
  if (!held_) held_.reset(xcb_poll_for_queued_event(conn_->c()));
  return held_ != nullptr;
}

void Shell::handle_event(const xcb_generic_event_t* ev) {
  // The top bit marks events sent by a client through SendEvent. A window manager's
  // ConfigureNotify arrives as 0x96 and is handled as 0x16, like the server's own.
  const uint8_t type = ev->response_type & 0x7f;
  // Type 0 is an error for an unchecked request sent earlier. Such errors can come from a window
  // that vanished meanwhile, so they are logged and do not stop the shell.
  if (type == 0) {
    const auto* err = reinterpret_cast<const xcb_generic_error_t*>(ev);
    ORB_DEBUG("X error {} (request {}, resource {:#x})", err->error_code, err->major_code,
              err->resource_id);
    return;
  }
  if (ime_ && ime_->filter_event(ev)) return;
  // All XKB events share one event type, and that number means something only when the extension
  // is present. Modifier changes name no window, so they go to the focused one.
  if (conn_->xkb_device() >= 0 && type == conn_->xkb_event_base()) {
    if (keyboard_.handle_xkb_event(ev) && focus_window_ != XCB_NONE) emit_modifiers(focus_window_);
    return;
  }
  switch (type) {
    case XCB_KEY_PRESS:
      handle_key(reinterpret_cast<const xcb_key_press_event_t*>(ev), true);
      return;
    case XCB_KEY_RELEASE:
      handle_key(reinterpret_cast<const xcb_key_press_event_t*>(ev), false);
      return;
    case XCB_FOCUS_IN:
      handle_focus(reinterpret_cast<const xcb_focus_in_event_t*>(ev), true);
      return;
    case XCB_FOCUS_OUT:
      handle_focus(reinterpret_cast<const xcb_focus_in_event_t*>(ev), false);
      return;
    case XCB_CONFIGURE_NOTIFY:
      handle_configure(reinterpret_cast<const xcb_configure_notify_event_t*>(ev));
      return;
    case XCB_MAP_NOTIFY: {
      const auto* m = reinterpret_cast<const xcb_map_notify_event_t*>(ev);
      if (auto w = find(m->window)) {
        w->mapped_.store(true);
        // The first position is noted without a Moved event. A later ConfigureNotify with the same
        // coordinates then reports nothing.
        if (!w->position_known_) {
          w->position_known_ = true;
          w->position_ = w->inner_position();
        }
        // The server refuses input focus for a window that isn't viewable, so a request made
        // before mapping is kept and carried out here, once.
        if (w->focus_on_map_) {
          w->focus_on_map_ = false;
          w->request_focus();
        }
        set_occlusion(*w);
      }
      return;
    }
    case XCB_UNMAP_NOTIFY: {
      const auto* m = reinterpret_cast<const xcb_unmap_notify_event_t*>(ev);
      if (auto w = find(m->window)) {
        w->mapped_.store(false);
        set_occlusion(*w);
      }
      return;
    }
    case XCB_VISIBILITY_NOTIFY: {
      const auto* v = reinterpret_cast<const xcb_visibility_notify_event_t*>(ev);
      if (auto w = find(v->window)) {
        // Partly covered windows still count as visible.
        w->obscured_ = v->state == XCB_VISIBILITY_FULLY_OBSCURED;
        set_occlusion(*w);
      }
      return;
    }
    case XCB_EXPOSE: {
      const auto* e = reinterpret_cast<const xcb_expose_event_t*>(ev);
      // The count says how many Expose events of the same series are still to come. Reporting just
      // the last one gives a single redraw for several exposed rectangles.
      if (e->count == 0 && find(e->window) != nullptr) emit(e->window, WindowEventKind::Exposed);
      return;
    }
    case XCB_REPARENT_NOTIFY: {
      const auto* r = reinterpret_cast<const xcb_reparent_notify_event_t*>(ev);
      if (auto w = find(r->window); w != nullptr && r->event == r->window) {
        // The new parent and the offset within it are the baseline handle_configure() compares
        // against to avoid a round trip.
        w->parent_ = r->parent;
        w->parent_x_ = r->x;
        w->parent_y_ = r->y;
        if (r->parent != conn_->root()) w->position_known_ = false;  // translate on the next
      }
      return;
    }
    case XCB_DESTROY_NOTIFY: {
      const auto* d = reinterpret_cast<const xcb_destroy_notify_event_t*>(ev);
      if (d->window != d->event) return;  // a child's destruction seen through the parent
      // Goes by the registration, not by find(), because the object itself may be gone when the
      // server confirms the destruction. Erasing first also means a repeated notice reports
      // nothing, and the sink sees the shell's state already cleaned up.
      if (windows_.erase(d->window) != 0) {
        if (focus_window_ == d->window) focus_window_ = XCB_NONE;
        if (ime_) ime_->remove_window(d->window);
        emit(d->window, WindowEventKind::Destroyed);
      }
      return;
    }
    case XCB_PROPERTY_NOTIFY:
      handle_property(reinterpret_cast<const xcb_property_notify_event_t*>(ev));
      return;
    case XCB_CLIENT_MESSAGE:
      handle_client_message(reinterpret_cast<const xcb_client_message_event_t*>(ev));
      return;
    case XCB_SELECTION_NOTIFY:
      handle_selection_notify(reinterpret_cast<const xcb_selection_notify_event_t*>(ev));
      return;
    case XCB_GE_GENERIC: {
      const auto* ge = reinterpret_cast<const xcb_ge_generic_event_t*>(ev);
      // Generic events from different extensions share one type and are told apart by the
      // extension opcode.
      if (conn_->has_xi2() && ge->extension == conn_->xi_opcode()) handle_xi2(ge);
      return;
    }
    default:
      return;
  }
}

void Shell::handle_key(const xcb_key_press_event_t* ev, bool pressed, bool returned) {
  auto w = find(ev->event);
  if (w == nullptr) return;
  if (!returned && key_filter_ && (*key_filter_)(*ev)) return;  // the input method took it
  KeyEvent k;
  k.physical_key = keyboard_.physical_key(ev->detail);
  // A returned key comes after the XKB state has moved on (a Shift released meanwhile):
  // its own state field says what it was pressed with.
  k.keysym = returned ? keyboard_.keysym(ev->detail, ev->state) : keyboard_.keysym(ev->detail);
  k.state = pressed ? ElementState::Pressed : ElementState::Released;
  // note_key() keeps track of held keys, which is how a second press without a release becomes a
  // repeat. Keys the filter has taken don't get here unless the input method returns them.
  k.repeat = keyboard_.note_key(ev->detail, pressed);
  if (pressed) {
    k.text = returned ? keyboard_.key_text(ev->detail, ev->state) : keyboard_.key_text(ev->detail);
  }
  emit(ev->event, WindowEventKind::KeyboardInput, std::move(k));
  // ModifiersChanged follows from XKB's state notify, which comes after the key event.
}

void Shell::emit_modifiers(xcb_window_t w) {
  const Modifiers m = keyboard_.modifiers();
  // XKB reports more than changes of this value, so an unchanged one is dropped.
  if (m == last_modifiers_) return;
  last_modifiers_ = m;
  if (find(w) != nullptr) emit(w, WindowEventKind::ModifiersChanged, m);
}

void Shell::handle_focus(const xcb_focus_in_event_t* ev, bool in) {
  // A keyboard grab, for instance by a window manager's shortcut, takes focus away and gives it
  // back. Reporting that would make the window appear to lose focus for a moment.
  if (ev->mode == kNotifyGrab || ev->mode == kNotifyUngrab) return;
  if (ev->detail == kNotifyPointer || ev->detail == kNotifyInferior) return;
  auto w = find(ev->event);
  if (w == nullptr) return;
  // Stores the new state and compares it with the old in one step, so repeated notices for the
  // same state are not reported.
  if (w->focused_.exchange(in) == in) return;
  if (in) {
    focus_window_ = w->id();
  } else if (focus_window_ == w->id()) {
    focus_window_ = XCB_NONE;
  }
  if (ime_) ime_->set_window_focused(w->id(), in);
  emit(w->id(), WindowEventKind::Focused, in);
  if (in) {
    last_modifiers_ = Modifiers{~0u, 0};  // report the state the window starts with
    emit_modifiers(w->id());
  }
}

void Shell::handle_configure(const xcb_configure_notify_event_t* ev) {
  // Notices that came through a parent's selection concern a child and are skipped.
  if (ev->window != ev->event) return;
  auto w = find(ev->window);
  if (w == nullptr) return;
  const PhysicalSize size{ev->width, ev->height};
  if (size != w->size_) {
    w->size_ = size;
    emit(w->id(), WindowEventKind::Resized, size);
  }
  // A synthetic ConfigureNotify (from the window manager) carries root coordinates; a real
  // one is relative to the parent: the root, or the manager's frame, whose moves the manager
  // reports with synthetic ones (so only a move within the frame needs a round trip).
  PhysicalPosition pos = w->position_;
  if ((ev->response_type & 0x80) != 0 || w->parent_ == conn_->root()) {
    // Example: the frame lies at 100,50 on the root and the window at 5,25 within it. A synthetic
    // event says 105,75 and is taken as it is, while a real one says 5,25 and can't be used as a
    // root position.
    pos = PhysicalPosition{static_cast<double>(ev->x), static_cast<double>(ev->y)};
  } else if (!w->position_known_ || ev->x != w->parent_x_ || ev->y != w->parent_y_) {
    // Remembered so that the next event with the same offset needs no question to the server.
    w->parent_x_ = ev->x;
    w->parent_y_ = ev->y;
    pos = w->inner_position();
  }
  // While the position isn't known, a Moved event goes out even if the coordinates equal the
  // stored ones, which carry no meaning yet.
  if (!w->position_known_ || pos != w->position_) {
    w->position_known_ = true;
    w->position_ = pos;
    emit(w->id(), WindowEventKind::Moved, pos);
  }
}

// Callers change the mapped, iconic or obscured state first and then call this. It recomputes the
// combined flag and reports it only if the result differs, so two causes at once give one event.
void Shell::set_occlusion(X11Window& w) {
  const bool before = w.occluded_.load();
  w.update_occlusion_flag();
  const bool now = w.occluded_.load();
  if (before != now) emit(w.id(), WindowEventKind::Occluded, now);
}

void Shell::read_wm_state(X11Window& w) {
  auto p = read_or_warn(conn_->c(), w.id(), conn_->atom(Atom::WM_STATE), "WM_STATE", 64);
  // A missing or malformed property counts as not iconic.
  bool iconic = false;
  if (p) {
    auto v = property_u32s(*p, conn_->atom(Atom::WM_STATE), 1);
    if (v) {
      iconic = (*v)[0] == kIconicState;
    } else {
      ORB_WARN("WM_STATE of window {:#x} ignored: {}", w.id(), v.error());
    }
  }
  if (iconic != w.iconic_.load()) {
    w.iconic_.store(iconic);
    set_occlusion(w);
  }
}

void Shell::read_net_wm_state(X11Window& w) {
  // Entries are 4 bytes each, so the read below is limited to 1024 bytes.
  constexpr uint32_t kMaxStates = 256;
  auto p = read_or_warn(conn_->c(), w.id(), conn_->atom(Atom::_NET_WM_STATE), "_NET_WM_STATE",
                        kMaxStates * 4);
  bool vert = false, horz = false;
  if (p) {
    auto v = property_u32s(*p, XCB_ATOM_ATOM, 0);
    if (v) {
      for (uint32_t a : *v) {
        vert |= a == conn_->atom(Atom::_NET_WM_STATE_MAXIMIZED_VERT);
        horz |= a == conn_->atom(Atom::_NET_WM_STATE_MAXIMIZED_HORZ);
      }
    } else {
      ORB_WARN("_NET_WM_STATE of window {:#x} ignored: {}", w.id(), v.error());
    }
  }
  // Reported as a resize, whose handling reads the state: managers differ in whether the new
  // size or the new state reaches us first.
  if (w.maximized_.exchange(vert && horz) != (vert && horz)) {
    emit(w.id(), WindowEventKind::Resized, w.size_);
  }
}

void Shell::handle_property(const xcb_property_notify_event_t* ev) {
  if (ev->window == conn_->root()) {
    // Whatever is remembered about the window manager may not hold for its successor, which
    // announces itself by changing this property.
    if (ev->atom == conn_->atom(Atom::_NET_SUPPORTING_WM_CHECK)) conn_->forget_window_manager();
    if (ev->atom == XCB_ATOM_RESOURCE_MANAGER) {
      const double before = scale_;
      read_scale();
      // The property holds all X resources, so many changes leave the scale as it was.
      if (scale_ != before) {
        // Collected first: the sink may open or close windows.
        std::vector<xcb_window_t> ids;
        for (auto& [id, weak] : windows_) {
          if (!weak.expired()) ids.push_back(id);
        }
        for (xcb_window_t id : ids) emit(id, WindowEventKind::ScaleFactorChanged, scale_);
      }
    }
    return;
  }
  if (ev->window == settings_owner_ && ev->atom == conn_->atom(Atom::_XSETTINGS_SETTINGS)) {
    read_theme();
    return;
  }
  auto w = find(ev->window);
  if (w == nullptr) return;
  if (ev->atom == conn_->atom(Atom::WM_STATE)) {
    read_wm_state(*w);
  } else if (ev->atom == conn_->atom(Atom::_NET_WM_STATE)) {
    read_net_wm_state(*w);
  }
}

void Shell::handle_client_message(const xcb_client_message_event_t* ev) {
  if (ev->window == conn_->root() && ev->type == conn_->atom(Atom::MANAGER)) {
    // A new owner of a manager selection broadcasts this message on the root, with the selection's
    // atom in the second word. The settings window is then a different one and has to be looked up
    // again.
    if (ev->data.data32[1] == conn_->atom(Atom::kXSettingsS0)) {
      find_settings_owner();
      read_theme();
    }
    return;
  }
  auto w = find(ev->window);
  // Everything below reads the data as 32-bit words, which holds for format 32 alone.
  if (w == nullptr || ev->format != 32) return;
  if (ev->type == conn_->atom(Atom::WM_PROTOCOLS)) {
    if (ev->data.data32[0] == conn_->atom(Atom::WM_DELETE_WINDOW)) {
      // This only passes the wish on; the window stays open until its owner acts.
      emit(w->id(), WindowEventKind::CloseRequested);
    }
    return;
  }
  handle_xdnd(*w, ev);
}

// ---------------------------------------------------------------------------------------
// XDND (version 5): a target for text/uri-list.

void Shell::xdnd_send(X11Window& w, xcb_atom_t type, uint32_t d1, uint32_t d4) {
  xcb_client_message_event_t m{};
  m.response_type = XCB_CLIENT_MESSAGE;
  m.format = 32;
  m.window = w.drag_.source;
  m.type = type;
  m.data.data32[0] = w.id();
  m.data.data32[1] = d1;
  m.data.data32[4] = d4;
  // Status carries the action in the last word, Finished in the third, so the action is moved and
  // the last word cleared.
  if (type == conn_->atom(Atom::XdndFinished)) {
    m.data.data32[2] = d4;
    m.data.data32[4] = 0;
  }
  xcb_send_event(conn_->c(), 0, w.drag_.source, XCB_EVENT_MASK_NO_EVENT,
                 reinterpret_cast<const char*>(&m));
  xcb_flush(conn_->c());
}

void Shell::xdnd_reset(X11Window& w) {
  // Also clears the source, so further messages of the finished drag are ignored until the next
  // XdndEnter.
  w.drag_ = X11Window::Drag{};
}

// A drag runs from Enter through any number of Positions to Leave or Drop. The uri-list is
// requested at the first accepted Position, so that hovered files can be named before the drop.
// Its answer comes separately through handle_selection_notify(), before or after the Drop, and
// whichever of the two comes last completes the drag.
void Shell::handle_xdnd(X11Window& w, const xcb_client_message_event_t* ev) {
  const auto& d = ev->data.data32;
  const xcb_atom_t type = ev->type;
  const xcb_atom_t uri_list = conn_->atom(Atom::kUriList);
  if (type == conn_->atom(Atom::XdndEnter)) {
    xdnd_reset(w);
    w.drag_.source = d[0];
    // The top byte is the protocol version and bit 0 says there are more than three types:
    // 0x05000001 means version 5 with the full list in a property on the source window. Without
    // that bit, the types are in the last three words.
    w.drag_.version = d[1] >> 24;
    bool accept = false;
    if ((d[1] & 1) != 0) {
      auto p =
          read_or_warn(conn_->c(), d[0], conn_->atom(Atom::XdndTypeList), "XdndTypeList", 4096);
      if (p) {
        auto types = property_u32s(*p, XCB_ATOM_ATOM, 0);
        if (types) {
          accept = std::find(types->begin(), types->end(), uri_list) != types->end();
        } else {
          ORB_WARN("XdndTypeList of window {:#x} ignored: {}", d[0], types.error());
        }
      }
    } else {
      accept = d[2] == uri_list || d[3] == uri_list || d[4] == uri_list;
    }
    w.drag_.accept = accept;
    return;
  }
  // Position, Leave and Drop count only when they come from the window that sent the last Enter.
  if (w.drag_.source == XCB_NONE || d[0] != w.drag_.source) {
    if (type == conn_->atom(Atom::XdndPosition) || type == conn_->atom(Atom::XdndDrop) ||
        type == conn_->atom(Atom::XdndLeave)) {
      ORB_DEBUG("XDND message from window {:#x}, which never entered, ignored", d[0]);
    }
    return;
  }
  if (type == conn_->atom(Atom::XdndPosition)) {
    // Both root coordinates share one word, x in the upper half: 0x02BC012C is 700,300.
    const PhysicalPosition root_pos{static_cast<double>(d[2] >> 16),
                                    static_cast<double>(d[2] & 0xffff)};
    w.drag_.position = to_window(w, root_pos);
    if (w.drag_.accept && !w.drag_.requested) {
      w.drag_.requested = true;
      // Asked once per drag. The timestamp comes from the message so that the request refers to
      // this drag's selection; version 0 messages have none.
      xcb_convert_selection(conn_->c(), w.id(), conn_->atom(Atom::XdndSelection), uri_list,
                            conn_->atom(Atom::_ORB_DND_DATA),
                            w.drag_.version >= 1 ? d[3] : XCB_CURRENT_TIME);
    }
    // Accept (bit 0) and ask for every position (bit 1), with the copy action.
    xdnd_send(w, conn_->atom(Atom::XdndStatus), w.drag_.accept ? 3u : 2u,
              w.drag_.accept ? conn_->atom(Atom::XdndActionCopy) : XCB_NONE);
    return;
  }
  if (type == conn_->atom(Atom::XdndLeave)) {
    // Read before the reset wipes it. A refused drag ends without an event, since nothing was
    // announced for it.
    const bool announced = w.drag_.accept;
    xdnd_reset(w);
    if (announced) emit(w.id(), WindowEventKind::HoveredFileCancelled);
    return;
  }
  if (type == conn_->atom(Atom::XdndDrop)) {
    if (!w.drag_.accept) {
      // The source waits for this answer even when its data isn't wanted; 0 and no action tell it
      // that nothing was taken.
      xdnd_send(w, conn_->atom(Atom::XdndFinished), 0, XCB_NONE);
      xdnd_reset(w);
      return;
    }
    w.drag_.drop_pending = true;
    // Covers a Drop with no Position before it. Here the timestamp is in the third word, not the
    // fourth as in XdndPosition.
    if (!w.drag_.requested) {
      w.drag_.requested = true;
      xcb_convert_selection(conn_->c(), w.id(), conn_->atom(Atom::XdndSelection), uri_list,
                            conn_->atom(Atom::_ORB_DND_DATA),
                            w.drag_.version >= 1 ? d[2] : XCB_CURRENT_TIME);
      xcb_flush(conn_->c());
    }
    // If the data is still on its way, handle_selection_notify() finishes the drop when it
    // arrives.
    if (w.drag_.have_paths) xdnd_paths_arrived(w);
    return;
  }
}

void Shell::handle_selection_notify(const xcb_selection_notify_event_t* ev) {
  auto w = find(ev->requestor);
  if (w == nullptr || ev->selection != conn_->atom(Atom::XdndSelection)) return;
  // Accepts one answer, and only while a drag that asked for it is under way. An answer after a
  // Leave finds the source cleared.
  if (w->drag_.source == XCB_NONE || !w->drag_.requested || w->drag_.have_paths) return;
  // Set before the outcome is known. A refused or unreadable list then counts as an empty one, and
  // a waiting drop still ends with a Finished message.
  w->drag_.have_paths = true;
  if (ev->property == XCB_NONE) {
    ORB_WARN("the drag source of window {:#x} sent no uri-list", w->id());
  } else {
    auto p =
        read_or_warn(conn_->c(), w->id(), ev->property, "the dropped uri-list", kMaxUriListBytes);
    // The requestor deletes the property after reading, which tells the source that the transfer
    // is over. This happens even if the read failed.
    xcb_delete_property(conn_->c(), w->id(), ev->property);
    if (p) {
      if (p->format != 8) {
        ORB_WARN("the dropped uri-list of window {:#x} ignored: format {}", w->id(), p->format);
      } else {
        const std::string_view text(reinterpret_cast<const char*>(p->bytes.data()),
                                    p->bytes.size());
        UriList list = parse_uri_list(text, kMaxDroppedPaths);
        if (list.skipped != 0) {
          ORB_WARN(
              "{} entries of the dropped uri-list skipped (not local files, malformed, "
              "or past {} paths)",
              list.skipped, kMaxDroppedPaths);
        }
        w->drag_.paths = std::move(list.paths);
      }
    }
  }
  xdnd_paths_arrived(*w);
}

// Called when the paths come in and again when the Drop comes after them. If the Drop came first,
// one call does it all: for two paths, two HoveredFile events, two DroppedFile events, then
// Finished.
void Shell::xdnd_paths_arrived(X11Window& w) {
  if (!w.drag_.hovered) {
    w.drag_.hovered = true;
    for (const auto& path : w.drag_.paths) {
      emit(w.id(), WindowEventKind::HoveredFile, FileEvent{path, w.drag_.position});
    }
  }
  if (!w.drag_.drop_pending) return;
  for (const auto& path : w.drag_.paths) {
    emit(w.id(), WindowEventKind::DroppedFile, FileEvent{path, w.drag_.position});
  }
  // An empty list is answered with 0, not accepted. The message needs the source window, so it
  // must go out before the reset.
  xdnd_send(w, conn_->atom(Atom::XdndFinished), w.drag_.paths.empty() ? 0 : 1,
            conn_->atom(Atom::XdndActionCopy));
  xdnd_reset(w);
}

PhysicalPosition Shell::to_window(const X11Window& w, PhysicalPosition root_pos) const {
  // With the window's content at 100,50 on the root, the root position 700,300 becomes 600,250.
  const PhysicalPosition origin = w.inner_position();
  return PhysicalPosition{root_pos.x - origin.x, root_pos.y - origin.y};
}

// ---------------------------------------------------------------------------------------
// XInput 2: pointer, wheel, touch, pinch, raw motion.

void Shell::refresh_scroll_classes() {
  xcb_connection_t* c = conn_->c();
  auto r = own(xcb_input_xi_query_device_reply(
      c, xcb_input_xi_query_device(c, XCB_INPUT_DEVICE_ALL), nullptr));
  // Cleared before the reply is checked, so a failed query leaves no outdated axes. The last
  // values go as well, and the next motion on each axis just sets a new base.
  scroll_axes_.clear();
  if (!r) return;
  for (auto it = xcb_input_xi_query_device_infos_iterator(r.get()); it.rem > 0;
       xcb_input_xi_device_info_next(&it)) {
    std::vector<ScrollAxis> axes;
    for (auto ci = xcb_input_xi_device_info_classes_iterator(it.data); ci.rem > 0;
         xcb_input_device_class_next(&ci)) {
      if (ci.data->type != XCB_INPUT_DEVICE_CLASS_TYPE_SCROLL) continue;
      const auto* sc = reinterpret_cast<const xcb_input_scroll_class_t*>(ci.data);
      double inc = fp3232(sc->increment);
      // Scroll deltas are divided by the increment, so zero is replaced by 1.
      if (inc == 0 || !std::isfinite(inc)) inc = 1;
      axes.push_back(ScrollAxis{sc->number, sc->scroll_type == XCB_INPUT_SCROLL_TYPE_VERTICAL, inc,
                                std::nullopt});
    }
    if (!axes.empty()) scroll_axes_[it.data->deviceid] = std::move(axes);
  }
}

void Shell::add_scroll_axis(DeviceId device, uint16_t number, bool vertical, double increment) {
  // Added on top of what the server reported. The next refresh_scroll_classes() discards it, as
  // that rebuilds the whole table.
  scroll_axes_[static_cast<uint16_t>(device)].push_back(
      ScrollAxis{number, vertical, increment != 0 ? increment : 1, std::nullopt});
}

void Shell::handle_xi2(const xcb_ge_generic_event_t* ge) {
  switch (ge->event_type) {
    case XCB_INPUT_DEVICE_CHANGED:
    case XCB_INPUT_HIERARCHY:
      refresh_scroll_classes();
      return;
    case XCB_INPUT_RAW_MOTION: {
      // Raw events already under way when the last subscriber left are dropped here.
      if (cursor_subscribers_ == 0) return;
      // Raw motion carries device movement, not a screen position, so the server is asked.
      // Movement that leaves the pointer in place, say at a screen edge, is not sent on.
      const PhysicalPosition p = cursor_position();
      if (last_cursor_ != p) {
        last_cursor_ = p;
        cursor_event_->send(p);
      }
      return;
    }
    case XCB_INPUT_MOTION: {
      const auto* e = reinterpret_cast<const xcb_input_motion_event_t*>(ge);
      if (find(e->event) == nullptr) return;
      const bool emulated = (e->flags & XCB_INPUT_POINTER_EVENT_FLAGS_POINTER_EMULATED) != 0;
      // Smooth scrolling: the change of each scroll valuator since its last value. A motion
      // that moves only scroll valuators is no cursor motion.
      auto axes = scroll_axes_.find(e->deviceid);
      double dx = 0, dy = 0;
      bool scrolled = false, any_scroll = false, any_other = false;
      // Motion and button events share one layout, so the button accessors serve here too.
      const uint32_t* mask = xcb_input_button_press_valuator_mask(e);
      const xcb_input_fp3232_t* values = xcb_input_button_press_axisvalues(e);
      const int mask_len = xcb_input_button_press_valuator_mask_length(e);
      int value_index = 0;
      for (int bit = 0; bit < mask_len * 32; ++bit) {
        if ((mask[bit / 32] & (1u << (bit % 32))) == 0) continue;
        // Values are packed: the n-th set bit owns the n-th value. With bits 0, 1 and 3 set,
        // valuator 3 is at index 2, so the index has to advance for bits that are no scroll axis
        // as well.
        const double v = fp3232(values[value_index++]);
        ScrollAxis* axis = nullptr;
        if (axes != scroll_axes_.end()) {
          for (auto& ax : axes->second) {
            if (ax.number == bit) axis = &ax;
          }
        }
        if (axis == nullptr) {
          any_other = true;
          continue;
        }
        any_scroll = true;
        if (axis->last && !emulated) {
          // From 100 to 115 with an increment of 15 is one line, or 32 pixels. It is subtracted
          // because the valuator grows downwards while a positive dy means up, as for wheel button
          // 4 below.
          const double delta = (v - *axis->last) / axis->increment * kPixelsPerLine;
          (axis->vertical ? dy : dx) -= delta;
          scrolled = true;
        }
        axis->last = v;
      }
      // Values that did not change give a zero delta, and no wheel event is sent for it.
      if (scrolled && (dx != 0 || dy != 0)) {
        emit(e->event, WindowEventKind::MouseWheel,
             WheelEvent{e->sourceid, true, dx, dy, TouchPhase::Moved});
      }
      if (any_other || !any_scroll) {
        emit(e->event, WindowEventKind::CursorMoved,
             CursorEvent{e->sourceid, {fp1616(e->event_x), fp1616(e->event_y)}});
      }
      return;
    }
    case XCB_INPUT_BUTTON_PRESS:
    case XCB_INPUT_BUTTON_RELEASE: {
      const auto* e = reinterpret_cast<const xcb_input_button_press_event_t*>(ge);
      if (find(e->event) == nullptr) return;
      const bool pressed = ge->event_type == XCB_INPUT_BUTTON_PRESS;
      const uint32_t b = e->detail;
      if (b >= 4 && b <= 7) {
        // Wheel buttons: the server's emulation of smooth scrolling is ignored; real ones
        // are line deltas, counted on the press.
        if ((e->flags & XCB_INPUT_POINTER_EVENT_FLAGS_POINTER_EMULATED) != 0 || !pressed) return;
        WheelEvent w{e->sourceid, false, 0, 0, TouchPhase::Moved};
        // Buttons 4 and 5 are up and down, 6 and 7 left and right, one line per press.
        if (b == 4) w.dy = 1;
        if (b == 5) w.dy = -1;
        if (b == 6) w.dx = 1;
        if (b == 7) w.dx = -1;
        emit(e->event, WindowEventKind::MouseWheel, w);
        return;
      }
      MouseButton mb;
      switch (b) {
        case 1:
          mb.kind = MouseButtonKind::Left;
          break;
        case 2:
          mb.kind = MouseButtonKind::Middle;
          break;
        case 3:
          mb.kind = MouseButtonKind::Right;
          break;
        case 8:
          mb.kind = MouseButtonKind::Back;
          break;
        case 9:
          mb.kind = MouseButtonKind::Forward;
          break;
        default:
          // Buttons without a name of their own keep their number, so button 10 is reported as
          // Other with 10.
          mb.kind = MouseButtonKind::Other;
          mb.other = static_cast<uint16_t>(b);
      }
      emit(e->event, WindowEventKind::MouseInput,
           ButtonEvent{e->sourceid, pressed ? ElementState::Pressed : ElementState::Released, mb});
      return;
    }
    case XCB_INPUT_ENTER:
    case XCB_INPUT_LEAVE: {
      const auto* e = reinterpret_cast<const xcb_input_enter_event_t*>(ge);
      if (find(e->event) == nullptr) return;
      // A grab produces crossing events although the pointer hasn't moved across the border.
      if (e->mode == XCB_INPUT_NOTIFY_MODE_GRAB || e->mode == XCB_INPUT_NOTIFY_MODE_UNGRAB) {
        return;
      }
      // Scroll valuators restart from the next value seen.
      for (auto& [dev, axes] : scroll_axes_) {
        // Scrolling over other windows moves the valuators unseen. With a stale base of 100 and a
        // next value of 400, an increment of 15 would turn into a jump of 640 pixels.
        for (auto& ax : axes) ax.last.reset();
      }
      const CursorEvent ce{e->sourceid, {fp1616(e->event_x), fp1616(e->event_y)}};
      if (ge->event_type == XCB_INPUT_ENTER) {
        emit(e->event, WindowEventKind::CursorEntered, ce);
      } else {
        emit(e->event, WindowEventKind::CursorLeft, ce);
      }
      return;
    }
    case XCB_INPUT_TOUCH_BEGIN:
    case XCB_INPUT_TOUCH_UPDATE:
    case XCB_INPUT_TOUCH_END: {
      const auto* e = reinterpret_cast<const xcb_input_touch_begin_event_t*>(ge);
      if (find(e->event) == nullptr) return;
      const TouchPhase phase = ge->event_type == XCB_INPUT_TOUCH_BEGIN    ? TouchPhase::Started
                               : ge->event_type == XCB_INPUT_TOUCH_UPDATE ? TouchPhase::Moved
                                                                          : TouchPhase::Ended;
      // The detail field is the touch id, which stays the same from begin to end and lets the
      // receiver tell fingers apart.
      emit(e->event, WindowEventKind::Touch,
           TouchEvent{e->sourceid, phase, {fp1616(e->event_x), fp1616(e->event_y)}, e->detail});
      return;
    }
    case XCB_INPUT_GESTURE_PINCH_BEGIN:
    case XCB_INPUT_GESTURE_PINCH_UPDATE:
    case XCB_INPUT_GESTURE_PINCH_END: {
      const auto* e = reinterpret_cast<const xcb_input_gesture_pinch_begin_event_t*>(ge);
      if (find(e->event) == nullptr) return;
      // The scale is relative to the start of the gesture, so each delta is taken against the
      // previous event: 1.0, 1.5, 1.25 give 0.5 and -0.25. One stored scale serves the whole
      // shell, not one per window.
      const double scale = fp1616(e->scale);
      PinchEvent p{e->sourceid, 0, TouchPhase::Moved};
      if (ge->event_type == XCB_INPUT_GESTURE_PINCH_BEGIN) {
        p.phase = TouchPhase::Started;
        pinch_scale_ = scale;
      } else if (ge->event_type == XCB_INPUT_GESTURE_PINCH_UPDATE) {
        p.delta = scale - pinch_scale_;
        pinch_scale_ = scale;
      } else {
        const bool cancelled =
            (e->flags & XCB_INPUT_GESTURE_PINCH_EVENT_FLAGS_GESTURE_PINCH_CANCELLED) != 0;
        p.phase = cancelled ? TouchPhase::Cancelled : TouchPhase::Ended;
        p.delta = scale - pinch_scale_;
        pinch_scale_ = 1;
      }
      emit(e->event, WindowEventKind::PinchGesture, p);
      return;
    }
    default:
      return;
  }
}

// ---------------------------------------------------------------------------------------
// Scale and theme

void Shell::read_scale() {
  auto p = read_or_warn(conn_->c(), conn_->root(), XCB_ATOM_RESOURCE_MANAGER, "RESOURCE_MANAGER",
                        1u << 20);
  // Set first, so the early returns below leave a factor of 1 and not an outdated one.
  scale_ = 1;
  if (!p) return;
  if (p->format != 8) {
    ORB_WARN("RESOURCE_MANAGER ignored: format {}", p->format);
    return;
  }
  auto s = scale_from_resources(
      std::string_view(reinterpret_cast<const char*>(p->bytes.data()), p->bytes.size()));
  if (!s) {
    ORB_WARN("RESOURCE_MANAGER: {}; the scale factor stays 1", s.error());
    return;
  }
  // Resources that parse but name no scale also give 1.
  scale_ = s->value_or(1.0);
}

void Shell::find_settings_owner() {
  xcb_connection_t* c = conn_->c();
  auto r = own(xcb_get_selection_owner_reply(
      c, xcb_get_selection_owner(c, conn_->atom(Atom::kXSettingsS0)), nullptr));
  // Without an owner or a reply this becomes none, and read_theme() then falls back to light.
  settings_owner_ = r ? r->owner : XCB_NONE;
  if (settings_owner_ != XCB_NONE) {
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    // Event selections are kept per client, so this leaves the owner's own selection on its window
    // untouched.
    xcb_change_window_attributes(c, settings_owner_, XCB_CW_EVENT_MASK, &mask);
  }
}

std::optional<std::string> Shell::icon_theme_name() const {
  // Returns a copy made under the lock, so the caller's string isn't affected when read_theme()
  // replaces the name.
  std::lock_guard lock(icon_theme_mu_);
  return icon_theme_;
}

void Shell::read_theme() {
  Theme theme = Theme::Light;
  std::optional<std::string> icon_theme;
  if (settings_owner_ != XCB_NONE) {
    auto p = read_or_warn(conn_->c(), settings_owner_, conn_->atom(Atom::_XSETTINGS_SETTINGS),
                          "_XSETTINGS_SETTINGS", 1u << 20);
    if (p) {
      if (auto icons = xsettings_string(p->bytes, "Net/IconThemeName"); icons) {
        // Stored below before the comparison of themes, so a new icon theme takes effect even when
        // light or dark stays the same.
        icon_theme = std::move(*icons);
      }
      auto name = xsettings_theme_name(p->bytes);
      if (!name) {
        ORB_WARN("_XSETTINGS_SETTINGS ignored: {}", name.error());
      } else if (*name) {
        // The name is lowered and searched for "dark", so both "Foo-Dark" and "foo-darker" select
        // the dark theme. The lambda takes unsigned char because tolower() is undefined for
        // negative values.
        std::string lower = **name;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
        if (lower.find("dark") != std::string::npos) theme = Theme::Dark;
      }
    }
  }
  {
    // Held for the assignment alone and released before any event goes out, as the sink may ask
    // for the icon theme name.
    std::lock_guard lock(icon_theme_mu_);
    icon_theme_ = std::move(icon_theme);
  }
  if (theme == theme_) return;
  // Set before the events, so a window the sink opens in response is created with the new theme.
  theme_ = theme;
  std::vector<std::shared_ptr<X11Window>>
      follow;  // collected first: the sink may open or close windows
  for (auto& [id, weak] : windows_) {
    auto w = weak.lock();
    // Windows with a theme of their own keep it. The strong pointers keep the others alive until
    // their event has been sent.
    if (w && !w->explicit_theme_) follow.push_back(std::move(w));
  }
  for (const auto& w : follow) {
    w->theme_.store(theme);
    emit(w->id(), WindowEventKind::ThemeChanged, theme);
  }
}

// ---------------------------------------------------------------------------------------
// Cursor

PhysicalPosition Shell::cursor_position() const {
  xcb_connection_t* c = conn_->c();
  // Waits for the server's reply. On failure the caller gets a default position, which can't be
  // told from a real one.
  auto r = own(xcb_query_pointer_reply(c, xcb_query_pointer(c, conn_->root()), nullptr));
  if (!r) return {};
  return PhysicalPosition{static_cast<double>(r->root_x), static_cast<double>(r->root_y)};
}

bool Shell::select_raw_motion(bool on) {
  if (!conn_->has_xi2()) return false;
  struct {
    xcb_input_event_mask_t head;
    uint32_t mask;
  } m{};
  // Limited to master devices, since selecting on all devices would report a movement for the
  // physical device as well.
  m.head.deviceid = XCB_INPUT_DEVICE_ALL_MASTER;
  m.head.mask_len = 1;
  // An empty mask withdraws the selection.
  m.mask = on ? XCB_INPUT_XI_EVENT_MASK_RAW_MOTION : 0;
  // The checked form waits for the result, so a refusal is known here and not later as an error
  // event in handle_event().
  xcb_generic_error_t* err = xcb_request_check(
      conn_->c(), xcb_input_xi_select_events_checked(conn_->c(), conn_->root(), 1, &m.head));
  if (err != nullptr) {
    std::free(err);
    return false;
  }
  return true;
}

Shell::CursorSubscription Shell::track_cursor() {
  // Only the step from zero to one subscriber turns raw motion on. If that fails, the subscription
  // is still counted and returned, but no positions arrive; another attempt is made after the
  // count has dropped to zero.
  if (++cursor_subscribers_ == 1 && !raw_motion_on_) {
    raw_motion_on_ = select_raw_motion(true);
    if (!raw_motion_on_) ORB_ERROR_T(kCursorTrackingTarget, "{}", kRawMotionFailed);
  }
  return CursorSubscription(this);
}

void Shell::untrack_cursor() {
  if (cursor_subscribers_ == 0) return;
  if (--cursor_subscribers_ == 0) {
    if (raw_motion_on_) select_raw_motion(false);
    raw_motion_on_ = false;
    // Forgotten so that the next subscriber gets a first position even if the pointer hasn't moved
    // meanwhile.
    last_cursor_.reset();
  }
}

Shell::CursorSubscription& Shell::CursorSubscription::operator=(CursorSubscription&& o) noexcept {
  if (this != &o) {
    // Gives up the subscription held so far, then takes over the other without touching the count.
    // Clearing the source keeps its destructor from counting down a second time.
    if (shell_ != nullptr) shell_->untrack_cursor();
    shell_ = o.shell_;
    o.shell_ = nullptr;
  }
  return *this;
}

Shell::CursorSubscription::~CursorSubscription() {
  // Null after a move. Otherwise this is a plain pointer to the shell, which must outlive its
  // subscriptions.
  if (shell_ != nullptr) shell_->untrack_cursor();
}

}  // namespace orbgui::x11
