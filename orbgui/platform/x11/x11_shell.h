// The window shell over X11: one connection that joins the main loop, the native windows
// on it, and the translation of the server's events (core, XKB, XInput 2, XDND, XSETTINGS,
// the resource database) into window events, each delivered to one callback on the main
// thread. Also the display queries (RandR), the global cursor position and the
// cursor-tracking tap. A broken connection logs one Error and takes the loop's exit path.
//
//   auto shell = x11::Shell::connect(nullptr);             // $DISPLAY
//   (*shell)->attach(loop);                                 // events reach the loop's sink
//   auto win = (*shell)->create_window(attrs);
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "orbgui/platform/main_loop.h"
#include "orbgui/platform/window_attributes.h"
#include "orbgui/platform/window_event.h"
#include "orbgui/platform/x11/x11_conn.h"
#include "orbgui/platform/x11/x11_ime.h"
#include "orbgui/platform/x11/x11_keyboard.h"
#include "orbgui/platform/x11/x11_window.h"
#include "orblib/event/task_event.h"

namespace orbgui::x11 {

// One display: a RandR CRTC in use, or the whole screen without RandR outputs.
struct DisplayInfo {
  std::string id;    // stable: a hash of the output's EDID, else the output's name
  std::string name;  // the output's name ("screen" for the whole screen)
  int32_t x = 0;
  int32_t y = 0;
  PhysicalSize size;
  double scale = 1;
  std::optional<uint32_t> refresh_millihertz;
  // The work area (_NET_WORKAREA within the display), the display itself without one.
  int32_t work_x = 0;
  int32_t work_y = 0;
  PhysicalSize work_size;
};

class Shell {
 public:
  using EventSink = std::move_only_function<void(const WindowEvent&)>;
  // The input method's filter: answers true when it consumed the key event.
  using KeyFilter = std::move_only_function<bool(const xcb_key_press_event_t&)>;
  // The cursor-tracking tap's channel: the global cursor position when it changed.
  using CursorChannel = orblib::TaskEvent<PhysicalPosition>;

  static std::expected<std::unique_ptr<Shell>, ConnError> connect(const char* display_name);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  const std::shared_ptr<Conn>& conn() const { return conn_; }
  xcb_connection_t* connection() const { return conn_->c(); }

  // ---- events ----
  void set_event_sink(EventSink sink) { sink_ = std::move(sink); }
  void set_key_filter(KeyFilter filter) { key_filter_ = std::move(filter); }
  // Reads and translates every event that is buffered or readable now, without waiting.
  // False once the connection is broken.
  bool pump();
  // Whether events wait in xcb's queue: a round trip made outside `pump` reads the events
  // in front of its reply there, and the descriptor no longer shows them.
  bool has_queued_events();
  // Translates one event (the loop's reads and tests of recorded protocol events).
  void handle_event(const xcb_generic_event_t* ev);
  // Declares a scroll valuator of `device` as the server's device query does (tests of
  // recorded events; the query runs at start and on device changes).
  void add_scroll_axis(DeviceId device, uint16_t number, bool vertical, double increment);
  // Adds the connection to `loop`: its window events reach the running iteration's sink
  // as WindowEvent shell events.
  MainLoop::SourceId attach(MainLoop& loop);
  bool broken() const { return xcb_connection_has_error(conn_->c()) != 0; }

  // ---- windows ----
  std::expected<std::shared_ptr<X11Window>, ConnError> create_window(const WindowAttributes& a);
  std::shared_ptr<X11Window> window(xcb_window_t id) const;

  const Keyboard& keyboard() const { return keyboard_; }

  // ---- input method ----
  // Starts the XIM client for the server `modifiers` names (XMODIFIERS' form; null reads
  // $XMODIFIERS) and makes it the key filter; its events reach the sink as Ime window
  // events. A second call does nothing. Main thread.
  void start_input_method(const char* modifiers = nullptr);
  // Null before start_input_method.
  InputMethod* input_method() const { return ime_.get(); }

  // ---- system state ----
  double scale_factor() const { return scale_; }
  Theme system_theme() const { return theme_; }
  // XSETTINGS `Net/IconThemeName` as last read; none without a settings manager or that
  // setting. Any thread: the app catalogue's scan asks for it.
  std::optional<std::string> icon_theme_name() const;

  // ---- displays ----
  std::vector<DisplayInfo> displays() const;
  // The primary output's display, else the first active CRTC, else the screen.
  DisplayInfo main_display() const;
  // The display holding the window's centre, else the one it overlaps most.
  DisplayInfo display_of(const X11Window& w) const;

  // ---- cursor ----
  PhysicalPosition cursor_position() const;
  // Subscribes to the cursor-tracking tap: while any subscription is alive, raw motion on
  // the root is followed and each changed position is sent on `cursor_event()`. Main thread.
  class CursorSubscription {
   public:
    CursorSubscription() = default;
    CursorSubscription(CursorSubscription&& o) noexcept : shell_(o.shell_) { o.shell_ = nullptr; }
    CursorSubscription& operator=(CursorSubscription&& o) noexcept;
    ~CursorSubscription();

   private:
    friend class Shell;
    explicit CursorSubscription(Shell* s) : shell_(s) {}
    Shell* shell_ = nullptr;
  };
  CursorSubscription track_cursor();
  size_t cursor_subscribers() const { return cursor_subscribers_; }
  const std::shared_ptr<CursorChannel>& cursor_event() const { return cursor_event_; }

 private:
  explicit Shell(std::shared_ptr<Conn> conn);
  void emit(const WindowEvent& ev);
  void emit(xcb_window_t w, WindowEventKind kind, WindowEventPayload p = {});
  std::shared_ptr<X11Window> find(xcb_window_t id) const;
  // `returned`: the input method handed the key back; it skips the filter and is read in
  // the state it was pressed in.
  void handle_key(const xcb_key_press_event_t* ev, bool pressed, bool returned = false);
  void handle_focus(const xcb_focus_in_event_t* ev, bool in);
  void handle_configure(const xcb_configure_notify_event_t* ev);
  void handle_property(const xcb_property_notify_event_t* ev);
  void handle_client_message(const xcb_client_message_event_t* ev);
  void handle_selection_notify(const xcb_selection_notify_event_t* ev);
  void handle_xi2(const xcb_ge_generic_event_t* ev);
  void handle_xdnd(X11Window& w, const xcb_client_message_event_t* ev);
  void xdnd_paths_arrived(X11Window& w);
  void xdnd_send(X11Window& w, xcb_atom_t type, uint32_t d1, uint32_t d4);
  void xdnd_reset(X11Window& w);
  void read_wm_state(X11Window& w);
  void read_net_wm_state(X11Window& w);
  void set_occlusion(X11Window& w);
  void read_scale();
  void find_settings_owner();
  void read_theme();
  void refresh_scroll_classes();
  bool select_raw_motion(bool on);
  void untrack_cursor();
  void emit_modifiers(xcb_window_t w);
  PhysicalPosition to_window(const X11Window& w, PhysicalPosition root_pos) const;

  std::shared_ptr<Conn> conn_;
  // The queued event `has_queued_events` took out of xcb's queue; `pump` handles it first.
  std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> held_{nullptr, &std::free};
  Keyboard keyboard_;
  std::unordered_map<xcb_window_t, std::weak_ptr<X11Window>> windows_;
  EventSink sink_;
  std::optional<KeyFilter> key_filter_;
  double scale_ = 1;
  Theme theme_ = Theme::Light;
  mutable std::mutex icon_theme_mu_;
  std::optional<std::string> icon_theme_;  // guarded by icon_theme_mu_
  xcb_window_t settings_owner_ = XCB_NONE;
  xcb_window_t focus_window_ = XCB_NONE;
  Modifiers last_modifiers_;
  bool broken_logged_ = false;

  // Smooth scrolling: the scroll valuators of each device and their last values.
  struct ScrollAxis {
    uint16_t number = 0;
    bool vertical = true;
    double increment = 1;
    std::optional<double> last;
  };
  std::unordered_map<uint16_t, std::vector<ScrollAxis>> scroll_axes_;
  // Pinch: the last scale of the gesture in progress.
  double pinch_scale_ = 1;

  // The cursor-tracking tap.
  std::shared_ptr<CursorChannel> cursor_event_ = CursorChannel::create();
  size_t cursor_subscribers_ = 0;
  bool raw_motion_on_ = false;
  std::optional<PhysicalPosition> last_cursor_;

  // Last: it goes before the connection and may still send on it.
  std::unique_ptr<InputMethod> ime_;
};

}  // namespace orbgui::x11
