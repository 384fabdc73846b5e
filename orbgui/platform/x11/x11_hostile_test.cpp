// Properties another client sets on our windows and on the root, of the wrong type,
// format or length: each is read with a cap and refused, never trusted.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orbgui/platform/x11/x11_shell.h"
#include "orbgui/test_support/x_server.h"

namespace orbgui::x11 {
namespace {

using test_support::pump_until;
using test_support::XServer;

class HostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = XServer::start();
    ASSERT_NE(server_, nullptr);
    shell_ = std::move(*Shell::connect(server_->display().c_str()));
    shell_->set_event_sink([this](const WindowEvent& ev) { events_.push_back(ev); });
    WindowAttributes a;
    a.inner_size = PhysicalSize{100, 100};
    win_ = *shell_->create_window(a);
    ASSERT_TRUE(pump_until(*shell_, [&] { return win_->is_visible(); }));
    raw_ = *Conn::open(server_->display().c_str());
  }
  void set(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type, uint8_t format, const void* data,
           uint32_t items) {
    xcb_change_property(raw_->c(), XCB_PROP_MODE_REPLACE, w, prop, type, format, items, data);
    // A round trip: the server has applied the change before the shell looks.
    free(xcb_get_input_focus_reply(raw_->c(), xcb_get_input_focus(raw_->c()), nullptr));
  }
  // Lets the shell see everything the raw client sent so far.
  void settle() {
    free(xcb_get_input_focus_reply(raw_->c(), xcb_get_input_focus(raw_->c()), nullptr));
    win_->inner_size();  // a round trip of the shell's own
    ASSERT_TRUE(pump_until(*shell_, [] { return true; }));
  }

  std::unique_ptr<XServer> server_;
  std::unique_ptr<Shell> shell_;
  std::shared_ptr<X11Window> win_;
  std::shared_ptr<Conn> raw_;
  std::vector<WindowEvent> events_;
};

TEST_F(HostileTest, WindowStatePropertiesOfTheWrongShapeAreRefused) {
  const xcb_atom_t max_v = raw_->atom(Atom::_NET_WM_STATE_MAXIMIZED_VERT);
  const xcb_atom_t max_h = raw_->atom(Atom::_NET_WM_STATE_MAXIMIZED_HORZ);
  const xcb_atom_t both[] = {max_v, max_h};
  const uint8_t bytes[] = {1, 2, 3, 4, 5, 6, 7, 8};
  const xcb_atom_t net_state = raw_->atom(Atom::_NET_WM_STATE);
  // Right shape first: maximized is read back.
  set(win_->id(), net_state, XCB_ATOM_ATOM, 32, both, 2);
  settle();
  EXPECT_TRUE(win_->is_maximized());
  // Wrong type, wrong format, too long (past the cap).
  set(win_->id(), net_state, XCB_ATOM_CARDINAL, 32, both, 2);
  settle();
  EXPECT_FALSE(win_->is_maximized());
  set(win_->id(), net_state, XCB_ATOM_ATOM, 8, bytes, 8);
  settle();
  EXPECT_FALSE(win_->is_maximized());
  std::vector<xcb_atom_t> many(100000, max_v);
  many.push_back(max_h);
  set(win_->id(), net_state, XCB_ATOM_ATOM, 32, many.data(), static_cast<uint32_t>(many.size()));
  settle();
  EXPECT_FALSE(win_->is_maximized());

  // WM_STATE: iconic only from a well-formed value.
  const xcb_atom_t wm_state = raw_->atom(Atom::WM_STATE);
  const uint32_t iconic[] = {3, 0};
  set(win_->id(), wm_state, wm_state, 32, iconic, 2);
  settle();
  EXPECT_TRUE(win_->is_minimized());
  set(win_->id(), wm_state, wm_state, 16, bytes, 1);
  settle();
  EXPECT_FALSE(win_->is_minimized());
  set(win_->id(), wm_state, XCB_ATOM_STRING, 8, "3", 1);
  settle();
  EXPECT_FALSE(win_->is_minimized());

  // _NET_FRAME_EXTENTS: short, wrong type, absurd values all read as no frame.
  const xcb_atom_t extents = raw_->atom(Atom::_NET_FRAME_EXTENTS);
  const uint32_t good[] = {1, 2, 3, 4};
  set(win_->id(), extents, XCB_ATOM_CARDINAL, 32, good, 4);
  EXPECT_EQ(win_->frame_extents(), (FrameExtents{1, 2, 3, 4}));
  set(win_->id(), extents, XCB_ATOM_CARDINAL, 32, good, 3);
  EXPECT_EQ(win_->frame_extents(), FrameExtents{});
  set(win_->id(), extents, XCB_ATOM_ATOM, 32, good, 4);
  EXPECT_EQ(win_->frame_extents(), FrameExtents{});
  const uint32_t huge[] = {0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu};
  set(win_->id(), extents, XCB_ATOM_CARDINAL, 32, huge, 4);
  EXPECT_EQ(win_->frame_extents(), FrameExtents{});
  EXPECT_EQ(win_->outer_position(), win_->inner_position());
}

TEST_F(HostileTest, RootPropertiesOfTheWrongShapeKeepTheDefaults) {
  const xcb_window_t root = raw_->root();
  // Garbage Xft.dpi keeps the scale at 1; a good one then changes it.
  const std::string garbage = "Xft.dpi: 9e999999\n";
  set(root, XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING, 8, garbage.data(),
      static_cast<uint32_t>(garbage.size()));
  settle();
  EXPECT_EQ(shell_->scale_factor(), 1.0);
  const std::string good = "Xft.dpi: 192\n";
  set(root, XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING, 8, good.data(),
      static_cast<uint32_t>(good.size()));
  settle();
  EXPECT_EQ(shell_->scale_factor(), 2.0);
  ASSERT_FALSE(events_.empty());
  EXPECT_EQ(format_window_event(events_.back()), "ScaleFactorChanged 2");

  // _NET_WORKAREA: wrong format, too short, a current desktop past the list.
  const xcb_atom_t workarea = raw_->atom(Atom::_NET_WORKAREA);
  const uint32_t area[] = {0, 30, 1280, 770};
  set(root, workarea, XCB_ATOM_CARDINAL, 32, area, 4);
  DisplayInfo d = shell_->main_display();
  EXPECT_EQ(d.work_y, 30);
  EXPECT_EQ(d.work_size, (PhysicalSize{1280, 770}));
  set(root, workarea, XCB_ATOM_CARDINAL, 16, area, 4);
  EXPECT_EQ(shell_->main_display().work_size, (PhysicalSize{1280, 800}));
  set(root, workarea, XCB_ATOM_CARDINAL, 32, area, 3);
  EXPECT_EQ(shell_->main_display().work_size, (PhysicalSize{1280, 800}));
  const uint32_t desktop = 7;
  set(root, raw_->atom(Atom::_NET_CURRENT_DESKTOP), XCB_ATOM_CARDINAL, 32, &desktop, 1);
  set(root, workarea, XCB_ATOM_CARDINAL, 32, area, 4);
  EXPECT_EQ(shell_->main_display().work_y, 30);  // the first desktop's area
}

TEST_F(HostileTest, ATruncatedXSettingsBlobKeepsTheLightTheme) {
  // Become the settings manager, announce it, then publish a blob that lies about lengths.
  xcb_connection_t* c = raw_->c();
  const xcb_window_t owner = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, owner, raw_->root(), 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
  const std::vector<uint8_t> blob = {0, 0, 0, 0, 1,  0, 0,   0,   1,   0,
                                     0, 0, 1, 0, 13, 0, 'N', 'e', 't', '/'};  // cut in the name
  set(owner, raw_->atom(Atom::_XSETTINGS_SETTINGS), raw_->atom(Atom::_XSETTINGS_SETTINGS), 8,
      blob.data(), static_cast<uint32_t>(blob.size()));
  xcb_set_selection_owner(c, owner, raw_->atom(Atom::kXSettingsS0), XCB_CURRENT_TIME);
  xcb_client_message_event_t m{};
  m.response_type = XCB_CLIENT_MESSAGE;
  m.format = 32;
  m.window = raw_->root();
  m.type = raw_->atom(Atom::MANAGER);
  m.data.data32[0] = XCB_CURRENT_TIME;
  m.data.data32[1] = raw_->atom(Atom::kXSettingsS0);
  m.data.data32[2] = owner;
  xcb_send_event(c, 0, raw_->root(), XCB_EVENT_MASK_STRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&m));
  xcb_flush(c);
  settle();
  EXPECT_EQ(shell_->system_theme(), Theme::Light);

  // A well-formed dark theme then switches it, and the window hears of it.
  std::vector<uint8_t> dark = {0, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 1, 0, 13, 0};
  for (char ch : std::string_view("Net/ThemeName\0\0\0", 16))
    dark.push_back(static_cast<uint8_t>(ch));
  for (uint8_t b : {0, 0, 0, 0, 12, 0, 0, 0}) dark.push_back(b);
  for (char ch : std::string_view("Adwaita-dark")) dark.push_back(static_cast<uint8_t>(ch));
  // The icon theme rides in the same blob: the app catalogue's scan reads it from the shell.
  for (uint8_t b : {1, 0, 17, 0}) dark.push_back(b);
  for (char ch : std::string_view("Net/IconThemeName\0\0\0", 20))
    dark.push_back(static_cast<uint8_t>(ch));
  for (uint8_t b : {0, 0, 0, 0, 4, 0, 0, 0}) dark.push_back(b);
  for (char ch : std::string_view("Base")) dark.push_back(static_cast<uint8_t>(ch));
  set(owner, raw_->atom(Atom::_XSETTINGS_SETTINGS), raw_->atom(Atom::_XSETTINGS_SETTINGS), 8,
      dark.data(), static_cast<uint32_t>(dark.size()));
  settle();
  EXPECT_EQ(shell_->system_theme(), Theme::Dark);
  EXPECT_EQ(win_->theme(), Theme::Dark);
  EXPECT_EQ(shell_->icon_theme_name(), "Base");
  ASSERT_FALSE(events_.empty());
  EXPECT_EQ(format_window_event(events_.back()), "ThemeChanged dark");
}

}  // namespace
}  // namespace orbgui::x11
