// What needs a window manager: activation, maximize, frame extents, window types and
// levels, under openbox.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "orbgui/platform/x11/x11_props.h"
#include "orbgui/platform/x11/x11_shell.h"
#include "orbgui/test_support/x_server.h"

namespace orbgui::x11 {
namespace {

using test_support::pump_until;
using test_support::XServer;

class WmTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = XServer::start(/*window_manager=*/true).release(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(server_, nullptr) << "Xvfb with openbox did not start";
    shell_ = std::move(*Shell::connect(server_->display().c_str()));
    shell_->set_event_sink([this](const WindowEvent& ev) { events_.push_back(ev); });
    // Window ids come back on each new connection; a window of the last test that openbox
    // unmanages late would take the state of this test's window with the same id.
    const xcb_atom_t clients = intern("_NET_CLIENT_LIST");
    ASSERT_TRUE(pump_until(*shell_, [&] {
      auto p = read_property(shell_->connection(), shell_->conn()->root(), clients);
      return p && (!*p || (*p)->bytes.empty());
    })) << "windows of an earlier test are still managed";
  }
  xcb_atom_t intern(const char* name) {
    xcb_connection_t* c = shell_->connection();
    auto* r = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<uint16_t>(strlen(name)), name), nullptr);
    const xcb_atom_t a = r ? r->atom : XCB_NONE;
    free(r);
    return a;
  }
  std::shared_ptr<X11Window> open(WindowAttributes a) {
    if (!a.inner_size) a.inner_size = PhysicalSize{300, 200};
    auto w = *shell_->create_window(a);
    EXPECT_TRUE(pump_until(*shell_, [&] { return w->is_visible() && (!a.active || w->is_key()); }))
        << a.title << " visible " << w->is_visible() << " key " << w->is_key();
    // Mapped is not yet managed: openbox ignores state requests for a window it has not
    // taken over, which it shows by setting WM_STATE.
    EXPECT_TRUE(pump_until(*shell_,
                           [&] {
                             auto p = read_property(shell_->connection(), w->id(),
                                                    shell_->conn()->atom(Atom::WM_STATE));
                             return p && *p && !(*p)->bytes.empty();
                           }))
        << a.title << " not managed";
    return w;
  }
  std::vector<xcb_atom_t> atoms(xcb_window_t w, Atom prop) {
    auto p = read_property(shell_->connection(), w, shell_->conn()->atom(prop));
    if (!p || !*p) return {};
    return property_u32s(**p, XCB_ATOM_ATOM, 0).value_or(std::vector<uint32_t>{});
  }
  bool has(const std::vector<xcb_atom_t>& list, Atom a) {
    return std::find(list.begin(), list.end(), shell_->conn()->atom(a)) != list.end();
  }

  static XServer* server_;
  std::unique_ptr<Shell> shell_;
  std::vector<WindowEvent> events_;
};

XServer* WmTest::server_ = nullptr;

TEST_F(WmTest, ActivationMaximizeAndFrameExtents) {
  ASSERT_TRUE(shell_->conn()->has_window_manager());
  auto a = open({.title = "a"});
  auto b = open({.title = "b"});
  ASSERT_TRUE(pump_until(*shell_, [&] { return b->is_key() && !a->is_key(); }));
  a->make_key_and_front();
  ASSERT_TRUE(pump_until(*shell_, [&] { return a->is_key() && !b->is_key(); }));

  // openbox draws a frame: its extents are read back, and the outer position sits
  // that far above and left of the content.
  ASSERT_TRUE(pump_until(*shell_, [&] { return a->frame_extents().top > 0; }));
  const FrameExtents f = a->frame_extents();
  const PhysicalPosition inner = a->inner_position();
  EXPECT_EQ(a->outer_position(), (PhysicalPosition{inner.x - f.left, inner.y - f.top}));

  a->set_maximized(true);
  ASSERT_TRUE(pump_until(*shell_, [&] { return a->is_maximized(); }));
  a->set_maximized(false);
  ASSERT_TRUE(pump_until(*shell_, [&] { return !a->is_maximized(); }));

  auto m = open({.title = "m", .maximized = true});
  EXPECT_TRUE(pump_until(*shell_, [&] { return m->is_maximized(); }));
}

TEST_F(WmTest, PanelTypeLevelsAndTaskbar) {
  auto panel = open({.title = "panel", .panel = true});
  EXPECT_EQ(atoms(panel->id(), Atom::_NET_WM_WINDOW_TYPE),
            std::vector<xcb_atom_t>{shell_->conn()->atom(Atom::_NET_WM_WINDOW_TYPE_UTILITY)});
  // openbox rewrites _NET_WM_STATE as it manages the window: read it once that settled.
  ASSERT_TRUE(pump_until(*shell_, [&] {
    return has(atoms(panel->id(), Atom::_NET_WM_STATE), Atom::_NET_WM_STATE_SKIP_PAGER);
  }));
  const auto panel_state = atoms(panel->id(), Atom::_NET_WM_STATE);

  EXPECT_TRUE(has(panel_state, Atom::_NET_WM_STATE_ABOVE));
  EXPECT_TRUE(has(panel_state, Atom::_NET_WM_STATE_SKIP_TASKBAR));
  EXPECT_TRUE(has(panel_state, Atom::_NET_WM_STATE_SKIP_PAGER));

  auto top = open({.title = "top", .level = WindowLevel::AlwaysOnTop, .no_dock_icon = true});
  ASSERT_TRUE(pump_until(*shell_, [&] {
    return has(atoms(top->id(), Atom::_NET_WM_STATE), Atom::_NET_WM_STATE_SKIP_TASKBAR);
  }));
  const auto top_state = atoms(top->id(), Atom::_NET_WM_STATE);
  EXPECT_TRUE(has(top_state, Atom::_NET_WM_STATE_ABOVE));
  EXPECT_TRUE(has(top_state, Atom::_NET_WM_STATE_SKIP_TASKBAR));
  EXPECT_FALSE(has(top_state, Atom::_NET_WM_STATE_SKIP_PAGER));

  auto bottom = open({.title = "bottom", .level = WindowLevel::AlwaysOnBottom});
  EXPECT_TRUE(pump_until(*shell_, [&] {
    return has(atoms(bottom->id(), Atom::_NET_WM_STATE), Atom::_NET_WM_STATE_BELOW);
  }));
  // Levels change at run time through the window manager.
  bottom->set_level(WindowLevel::AlwaysOnTop);
  ASSERT_TRUE(pump_until(*shell_, [&] {
    const auto s = atoms(bottom->id(), Atom::_NET_WM_STATE);
    return has(s, Atom::_NET_WM_STATE_ABOVE) && !has(s, Atom::_NET_WM_STATE_BELOW);
  }));
  EXPECT_EQ(atoms(bottom->id(), Atom::_NET_WM_WINDOW_TYPE),
            std::vector<xcb_atom_t>{shell_->conn()->atom(Atom::_NET_WM_WINDOW_TYPE_NORMAL)});
}

// A state set while the window is withdrawn must be there once the manager takes it over.
TEST_F(WmTest, StateSetWhileHiddenHoldsOnceShown) {
  auto w = *shell_->create_window(
      {.title = "hidden", .inner_size = PhysicalSize{300, 200}, .visible = false});
  w->set_level(WindowLevel::AlwaysOnTop);
  w->set_maximized(true);
  w->set_visible(true);
  ASSERT_TRUE(pump_until(*shell_, [&] { return w->is_maximized(); }));
  EXPECT_TRUE(has(atoms(w->id(), Atom::_NET_WM_STATE), Atom::_NET_WM_STATE_ABOVE));
}

TEST_F(WmTest, TransparentWindowsHaveDepth32) {
  auto clear = open({.title = "clear", .transparent = true});
  auto solid = open({.title = "solid"});
  EXPECT_EQ(clear->depth(), 32);
  EXPECT_EQ(clear->handle().depth, 32);
  EXPECT_EQ(solid->depth(), 24);
  xcb_connection_t* c = shell_->connection();
  auto* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, clear->id()), nullptr);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->depth, 32);
  free(g);
}

TEST_F(WmTest, WorkAreaFromTheWindowManager) {
  // openbox publishes _NET_WORKAREA for the whole screen without panels.
  const DisplayInfo d = shell_->main_display();
  EXPECT_EQ(d.size, (PhysicalSize{1280, 800}));
  EXPECT_EQ(d.work_size, (PhysicalSize{1280, 800}));
  auto p = read_property(shell_->connection(), shell_->conn()->root(),
                         shell_->conn()->atom(Atom::_NET_WORKAREA));
  ASSERT_TRUE(p && *p);
}

}  // namespace
}  // namespace orbgui::x11
