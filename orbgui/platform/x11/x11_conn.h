// One connection to the X server and what every part of the shell looks up on it: the
// screen, the interned atoms, the extension versions, the window manager's presence.
#pragma once

#include <xcb/xcb.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace orbgui::x11 {

// clang-format off
#define ORB_X11_ATOMS(X)                                                                    \
  X(WM_PROTOCOLS) X(WM_DELETE_WINDOW) X(WM_STATE) X(WM_CHANGE_STATE) X(UTF8_STRING)         \
  X(_NET_WM_NAME) X(_NET_WM_PID) X(_MOTIF_WM_HINTS) X(_NET_WM_STATE)                        \
  X(_NET_WM_STATE_MAXIMIZED_VERT) X(_NET_WM_STATE_MAXIMIZED_HORZ) X(_NET_WM_STATE_HIDDEN)   \
  X(_NET_WM_STATE_ABOVE) X(_NET_WM_STATE_BELOW) X(_NET_WM_STATE_SKIP_TASKBAR)               \
  X(_NET_WM_STATE_SKIP_PAGER) X(_NET_WM_STATE_DEMANDS_ATTENTION) X(_NET_ACTIVE_WINDOW)      \
  X(_NET_FRAME_EXTENTS) X(_NET_REQUEST_FRAME_EXTENTS) X(_NET_WM_ICON) X(_NET_WORKAREA)      \
  X(_NET_CURRENT_DESKTOP) X(_NET_WM_WINDOW_TYPE) X(_NET_WM_WINDOW_TYPE_NORMAL)              \
  X(_NET_WM_WINDOW_TYPE_UTILITY) X(_NET_SUPPORTING_WM_CHECK) X(_GTK_THEME_VARIANT)          \
  X(XdndAware) X(XdndEnter) X(XdndPosition) X(XdndStatus) X(XdndLeave) X(XdndDrop)         \
  X(XdndFinished) X(XdndSelection) X(XdndTypeList) X(XdndActionCopy) X(_ORB_DND_DATA)       \
  X(_XSETTINGS_SETTINGS) X(MANAGER) X(EDID)
// clang-format on

enum class Atom : uint16_t {
#define ORB_X11_ATOM_ENUM(name) name,
  ORB_X11_ATOMS(ORB_X11_ATOM_ENUM)
#undef ORB_X11_ATOM_ENUM
      kUriList,
  kXSettingsS0,
  kCount
};

struct ConnError {
  std::string message;
  std::string to_string() const { return message; }
};

class Conn {
 public:
  // Connects to `display_name` (null: $DISPLAY) and sets up XKB, XInput 2 and RandR.
  static std::expected<std::shared_ptr<Conn>, ConnError> open(const char* display_name);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  xcb_connection_t* c() const { return c_; }
  const xcb_screen_t& screen() const { return *screen_; }
  xcb_window_t root() const { return screen_->root; }
  xcb_atom_t atom(Atom a) const { return atoms_[static_cast<size_t>(a)]; }
  // The visual of a 32-bit ARGB TrueColor, or 0 when the screen has none.
  xcb_visualid_t argb_visual() const { return argb_visual_; }
  uint8_t xi_opcode() const { return xi_opcode_; }
  // The XInput minor version the server agreed to (2.x), 0 without XInput 2.
  int xi_minor() const { return xi_minor_; }
  bool has_xi2() const { return has_xi2_; }
  uint8_t xkb_event_base() const { return xkb_event_base_; }
  int32_t xkb_device() const { return xkb_device_; }
  bool has_randr() const { return has_randr_; }
  uint8_t randr_event_base() const { return randr_event_base_; }
  // A window manager that sets _NET_SUPPORTING_WM_CHECK on the root runs: the answer of
  // the last check, made again after `forget_window_manager` (the shell calls it when the
  // root's property changes).
  bool has_window_manager() const;
  void forget_window_manager() { wm_known_.store(false, std::memory_order_relaxed); }
  // The check itself: round trips reading the property and the window it names.
  bool check_window_manager() const;

 private:
  Conn() = default;
  xcb_connection_t* c_ = nullptr;
  const xcb_screen_t* screen_ = nullptr;
  std::array<xcb_atom_t, static_cast<size_t>(Atom::kCount)> atoms_{};
  xcb_visualid_t argb_visual_ = 0;
  uint8_t xi_opcode_ = 0;
  int xi_minor_ = 0;
  bool has_xi2_ = false;
  uint8_t xkb_event_base_ = 0;
  int32_t xkb_device_ = -1;
  bool has_randr_ = false;
  uint8_t randr_event_base_ = 0;
  mutable std::atomic<bool> wm_known_{false};
  mutable std::atomic<bool> wm_{false};
};

}  // namespace orbgui::x11
