// The shell against a real Xvfb: window events from the server, input from xdotool.
#include "orbgui/platform/x11/x11_shell.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "orbgui/platform/key_code.h"
#include "orbgui/test_support/x_server.h"

namespace orbgui::x11 {
namespace {

using test_support::pump_until;
using test_support::XServer;

class ShellTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = XServer::start().release(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(server_, nullptr) << "Xvfb did not start";
    auto s = Shell::connect(server_->display().c_str());
    ASSERT_TRUE(s.has_value()) << s.error().message;
    shell_ = std::move(*s);
    shell_->set_event_sink([this](const WindowEvent& ev) { events_.push_back(ev); });
  }

  std::shared_ptr<X11Window> open(WindowAttributes a = {}) {
    if (!a.inner_size) a.inner_size = PhysicalSize{200, 100};
    if (!a.position) a.position = PhysicalPosition{10, 20};
    auto w = shell_->create_window(a);
    EXPECT_TRUE(w.has_value());
    auto win = *w;
    EXPECT_TRUE(pump_until(*shell_, [&] { return win->is_key() || !a.active; }));
    return win;
  }

  bool wait_for(WindowEventKind kind, size_t count = 1) {
    return pump_until(*shell_, [&] { return this->count(kind) >= count; });
  }
  size_t count(WindowEventKind kind) const {
    return static_cast<size_t>(std::count_if(events_.begin(), events_.end(),
                                             [&](const WindowEvent& e) { return e.kind == kind; }));
  }
  std::vector<const WindowEvent*> of(WindowEventKind kind) const {
    std::vector<const WindowEvent*> out;
    for (const auto& e : events_) {
      if (e.kind == kind) out.push_back(&e);
    }
    return out;
  }

  static XServer* server_;
  std::unique_ptr<Shell> shell_;
  std::vector<WindowEvent> events_;
};

XServer* ShellTest::server_ = nullptr;

TEST_F(ShellTest, CreatedWindowIsMappedFocusedAndReportsItsGeometry) {
  auto w = open();
  EXPECT_TRUE(w->is_visible());
  EXPECT_TRUE(w->is_key());
  EXPECT_FALSE(w->is_occluded());
  EXPECT_EQ(w->inner_size(), (PhysicalSize{200, 100}));
  EXPECT_EQ(w->inner_position(), (PhysicalPosition{10, 20}));
  EXPECT_EQ(w->frame_extents(), FrameExtents{});  // no window manager
  ASSERT_GE(count(WindowEventKind::Focused), 1u);
  EXPECT_TRUE(std::get<bool>(of(WindowEventKind::Focused).back()->payload));
  EXPECT_EQ(w->handle().window, w->id());
  EXPECT_EQ(w->handle().connection, shell_->connection());
}

TEST_F(ShellTest, TypedKeysCarryCodesTextAndModifiers) {
  auto w = open();
  events_.clear();
  ASSERT_EQ(server_->xdotool({"type", "--delay", "0", "aB"}), 0);
  ASSERT_EQ(server_->xdotool({"key", "ctrl+a"}), 0);
  ASSERT_TRUE(wait_for(WindowEventKind::KeyboardInput, 10));
  std::vector<std::string> presses;
  for (const auto* e : of(WindowEventKind::KeyboardInput)) {
    const auto& k = std::get<KeyEvent>(e->payload);
    if (k.state != ElementState::Pressed) continue;
    presses.push_back(std::string(key_code_str(k.physical_key.code)) + ":" + k.text);
  }
  EXPECT_EQ(presses, (std::vector<std::string>{"KeyA:a", "ShiftLeft:", "KeyB:B",
                                               "ControlLeft:", "KeyA:\x01"}));
  bool saw_ctrl = false;
  for (const auto* e : of(WindowEventKind::ModifiersChanged)) {
    const auto& m = std::get<Modifiers>(e->payload);
    if (m.state == modifier_bits::kControl && m.sides == modifier_sides::kLeftControl) {
      saw_ctrl = true;
    }
  }
  EXPECT_TRUE(saw_ctrl);
}

}  // namespace
}  // namespace orbgui::x11
