// One native window of the X11 shell: created with the window attributes, asked for the
// window operations of the application layer (show, focus, title, sizes, positions,
// levels, attention, icon), and holding the state the shell's event translation keeps for
// it, so that the state queries need no round trip. The X window id is its id.
//
//   auto w = shell.create_window({.title = "Demo", .inner_size = PhysicalSize{640, 480}});
//   (*w)->make_key_and_front();
//   NativeWindowHandle h = (*w)->handle();   // for the EGL window surface
#pragma once

#include <xcb/xcb.h>

#include <atomic>
#include <bitset>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "orbgui/platform/window_attributes.h"
#include "orbgui/platform/window_event.h"
#include "orbgui/platform/x11/x11_conn.h"

namespace orbgui::x11 {

struct FrameExtents {
  uint32_t left = 0;
  uint32_t right = 0;
  uint32_t top = 0;
  uint32_t bottom = 0;
  friend bool operator==(const FrameExtents&, const FrameExtents&) = default;
};

class X11Window {
 public:
  // Creates (and, when `visible`, maps) the window. Main thread.
  static std::expected<std::shared_ptr<X11Window>, ConnError> create(std::shared_ptr<Conn> conn,
                                                                     const WindowAttributes& a,
                                                                     Theme system_theme);
  ~X11Window();
  X11Window(const X11Window&) = delete;
  X11Window& operator=(const X11Window&) = delete;

  xcb_window_t id() const { return id_; }
  NativeWindowHandle handle() const;
  bool panel() const { return panel_; }
  uint8_t depth() const { return depth_; }

  // ---- state (any thread; kept from the events the shell translated) ----
  bool is_key() const { return focused_.load(std::memory_order_relaxed); }
  bool is_visible() const { return mapped_.load(std::memory_order_relaxed); }
  bool is_minimized() const { return iconic_.load(std::memory_order_relaxed); }
  bool is_maximized() const { return maximized_.load(std::memory_order_relaxed); }
  bool is_occluded() const { return occluded_.load(std::memory_order_relaxed); }
  Theme theme() const { return theme_.load(std::memory_order_relaxed); }

  // ---- operations (main thread) ----
  // Maps and raises the window.
  void order_front();
  // Maps and raises it and gives it the input focus: through _NET_ACTIVE_WINDOW under a
  // window manager, else SetInputFocus (once it is mapped).
  void make_key_and_front();
  void set_visible(bool visible);
  void set_title(std::string_view title);
  void request_inner_size(PhysicalSize size);
  void set_outer_position(int32_t x, int32_t y);
  void set_maximized(bool maximized);
  void set_level(WindowLevel level);
  void set_min_max(std::optional<PhysicalSize> min, std::optional<PhysicalSize> max);
  void request_user_attention(bool on);
  // _NET_WM_ICON; an icon whose pixel buffer does not match its size is refused.
  void set_icon(const WindowIcon& icon);
  // Round trips: the content area's position on the root, its size, and the frame the
  // window manager draws around it (0 without one, or when its property is malformed).
  PhysicalPosition inner_position() const;
  PhysicalSize inner_size() const;
  FrameExtents frame_extents() const;
  // The frame's top-left: the inner position less the frame extents.
  PhysicalPosition outer_position() const;
  // Destroys the X window (the shell reports Destroyed when the server confirms).
  void destroy();

 private:
  friend class Shell;
  X11Window(std::shared_ptr<Conn> conn, xcb_window_t id, bool panel, uint8_t depth,
            xcb_visualid_t visual)
      : conn_(std::move(conn)), id_(id), panel_(panel), depth_(depth), visual_(visual) {}
  void send_wm_state(bool add, xcb_atom_t a1, xcb_atom_t a2);
  void edit_withdrawn_wm_state(bool add, xcb_atom_t a1, xcb_atom_t a2);
  // MapWindow and a raise, not yet flushed.
  void map_and_raise();
  // SetInputFocus, or _NET_ACTIVE_WINDOW under a window manager; the window is mapped.
  void request_focus();
  void write_normal_hints();
  void update_occlusion_flag();

  std::shared_ptr<Conn> conn_;
  const xcb_window_t id_;
  const bool panel_;
  const uint8_t depth_;
  const xcb_visualid_t visual_;
  xcb_colormap_t colormap_ = 0;

  std::atomic<bool> focused_{false};
  std::atomic<bool> mapped_{false};
  std::atomic<bool> iconic_{false};
  std::atomic<bool> maximized_{false};
  std::atomic<bool> occluded_{true};
  std::atomic<Theme> theme_{Theme::Light};

  // ---- the shell's translation state (main thread) ----
  bool explicit_theme_ = false;
  bool obscured_ = false;
  bool focus_on_map_ = false;  // SetInputFocus waits for MapNotify
  bool destroyed_ = false;
  // Mapped by us and not unmapped since: until then the window is withdrawn and its
  // _NET_WM_STATE is ours to write.
  bool map_requested_ = false;
  PhysicalSize size_;
  PhysicalPosition position_;
  bool position_known_ = false;
  xcb_window_t parent_ = XCB_NONE;       // the root, or a window manager's frame
  int16_t parent_x_ = 0, parent_y_ = 0;  // the last position within a frame
  bool resizable_ = true;
  std::optional<PhysicalSize> min_size_, max_size_;
  std::optional<PhysicalPosition> requested_position_;
  bool wants_active_ = false;
  // XDND: the drag over this window.
  struct Drag {
    xcb_window_t source = XCB_NONE;
    uint32_t version = 0;
    bool accept = false;
    bool requested = false;  // the uri-list was asked for
    bool have_paths = false;
    bool hovered = false;  // HoveredFile was reported
    bool drop_pending = false;
    std::vector<std::string> paths;
    PhysicalPosition position;
  } drag_;
};

}  // namespace orbgui::x11
