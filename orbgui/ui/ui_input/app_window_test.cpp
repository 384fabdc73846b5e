// A real window on a private Xvfb: created through AppWindow::create with its GPU surface,
// driven by xdotool through the shell, the process loop and the input layer. The loop runs
// while xdotool does, so presses and releases are read as they happen.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cmath>
#include <string_view>

#include "orbgui/app/app_ctx.h"
#include "orbgui/app/event_loop.h"
#include "orbgui/platform/key_code.h"
#include "orbgui/platform/x11/x11_shell.h"
#include "orbgui/test_support/fake_xim.h"
#include "orbgui/test_support/input_test_support.h"
#include "orbgui/test_support/x_app_fixture.h"
#include "orbgui/ui/ui_input/app_window_create.h"
#include "orbgui/ui/ui_view/view_root.h"

namespace orbgui {
namespace {

using test_support::FakeXim;
using test_support::Pad;
using Logs = std::vector<std::string>;

// Presents and surface configurations of the default host, counted.
class CountingHost final : public ViewFrameHost {
 public:
  bool render(UiContextData& ctx, gpu::Surface& surface) override {
    const bool ok = ViewFrameHost::render(ctx, surface);
    if (ok) ++presents;
    return ok;
  }
  void configure_surface(ViewWindowRecord& w, uint32_t width, uint32_t height) override {
    ++configures;
    ViewFrameHost::configure_surface(w, width, height);
  }
  void schedule_redraw(const UiNodePtr& root) override {
    ++redraws;
    ViewFrameHost::schedule_redraw(root);
  }
  int presents = 0;
  int configures = 0;
  int redraws = 0;
};

class AppWindowTest : public test_support::XAppTest {
 protected:
  void SetUp() override {
    XAppTest::SetUp();
    start(/*window_manager=*/false);
  }

  std::shared_ptr<AppWindow> create(Pad*& pad) {
    auto content = make_widget<Pad>("a", Rect{0, 0, 1000, 1000}, &log_,
                                    WidgetEventFlags::GESTURE | WidgetEventFlags::POINTER |
                                        WidgetEventFlags::VIEW | WidgetEventFlags::WINDOW);
    pad = content.as_any_mut().downcast<Pad>();
    WindowAttributes attrs;
    attrs.title = "input";
    attrs.inner_size = PhysicalSize{220, 165};
    attrs.position = PhysicalPosition{0, 0};
    attrs.no_dock_icon = true;
    return XAppTest::create(std::move(attrs), std::move(content));
  }

  size_t count(const std::string& entry) const {
    return static_cast<size_t>(std::count(log_.begin(), log_.end(), entry));
  }
  // The entries that start with one of `prefixes`, in order.
  Logs only(std::initializer_list<std::string_view> prefixes) const {
    Logs out;
    for (const auto& e : log_) {
      for (std::string_view p : prefixes) {
        if (e.starts_with(p)) {
          out.push_back(e);
          break;
        }
      }
    }
    return out;
  }

  uint8_t keycode(std::string_view key) const {
    return shell_->keyboard().keycode_of(*key_code_from_name(key)).value_or(0);
  }
  // XTEST on the shell's connection: the server delivers to the focused window.
  void key(std::string_view name, bool down) {
    xcb_test_fake_input(shell_->connection(), down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode(name),
                        XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_flush(shell_->connection());
  }
  void tap(std::string_view name) {
    key(name, true);
    key(name, false);
  }

  Logs log_;
};

TEST_F(AppWindowTest, ACreatedWindowDrawsAndItsWidgetGetsTheShellsInput) {
  CountingHost host;
  ScopedFrameHost scoped(host);
  Pad* pad = nullptr;
  std::shared_ptr<AppWindow> w = create(pad);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(ctx_->get_window(w->id()), w);
  std::shared_ptr<UiView> view = ui_view_of(*w);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(w->runtime().inner_size.width, 220u);
  // The first frame, and the first sizing 30 ms after creation.
  ASSERT_TRUE(run_until([&] { return host.presents > 0 && count("a:view-resized") == 1; }))
      << host.presents << " " << ::testing::PrintToString(log_) << " "
      << view->ctx.lock()->frame_counter << " redraws " << host.redraws << " status "
      << view->root_node()->status();
  // Pixels are view units from here on.
  send_app_event(app_ev::SetUiScale{w->view_root(), 1024});
  ASSERT_TRUE(run_until([&] { return view->ctx.lock()->meta.view_scale.scale == 1.0f; }));
  const std::string win = std::to_string(w->id());

  struct Script {
    const char* name;
    std::vector<std::string> args;
    Logs want;
  } scripts[] = {
      {"click",
       {"mousemove", "--window", win, "50", "50", "click", "1"},
       {"a:gesture button down", "a:gesture button up", "a:gesture click 0", "a:gesture tap"}},
      {"double click",
       {"sleep", "0.6", "click", "--repeat", "2", "--delay", "80", "1"},
       {"a:gesture button down", "a:gesture button up", "a:gesture click 0", "a:gesture tap",
        "a:gesture button down", "a:gesture button up", "a:gesture click 1",
        "a:gesture double-tap"}},
      {"hold 400 ms",
       {"sleep", "0.6", "mousedown", "1", "sleep", "0.4", "mouseup", "1"},
       {"a:gesture button down", "a:gesture long-press", "a:gesture button up",
        "a:gesture long-press-end"}},
  };
  for (const Script& s : scripts) {
    log_.clear();
    EXPECT_TRUE(drive(s.args, [&] { return log_.size() >= s.want.size(); })) << s.name;
    run_until([] { return false; }, std::chrono::milliseconds(30));
    Logs got;
    for (const auto& e : log_) {
      if (e.rfind("a:gesture", 0) == 0) got.push_back(e);
    }
    EXPECT_EQ(got, s.want) << s.name;
  }

  // A drag of 20 px: a start, moves, the release, the flushed move, the end, and no click.
  log_.clear();
  std::vector<std::string> drag{"sleep", "0.6", "mousedown", "1"};
  for (int x = 52; x <= 70; x += 2) {
    drag.insert(drag.end(),
                {"mousemove", "--window", win, std::to_string(x), "50", "sleep", "0.003"});
  }
  drag.insert(drag.end(), {"mouseup", "1"});
  EXPECT_TRUE(drive(drag, [&] { return count("a:gesture drag-end") == 1; }));
  Logs got;
  for (const auto& e : log_) {
    if (e.rfind("a:gesture", 0) == 0) got.push_back(e);
  }
  ASSERT_GE(got.size(), 5u) << ::testing::PrintToString(got);
  EXPECT_EQ(got[0], "a:gesture button down");
  EXPECT_EQ(got[1], "a:gesture drag-start");
  EXPECT_EQ(got.back(), "a:gesture drag-end");
  EXPECT_EQ(count("a:gesture click 0"), 0u);
  const auto up = std::find(got.begin(), got.end(), "a:gesture button up");
  ASSERT_NE(up, got.end());
  EXPECT_GE(std::count(got.begin() + 2, up, "a:gesture drag-move"), 1) << "moves while held";

  // One wheel click down: one scroll of 32 view px, however the server reports it.
  log_.clear();
  pad->got.clear();
  EXPECT_TRUE(drive({"click", "5"}, [&] {
    return std::any_of(pad->got.begin(), pad->got.end(),
                       [](const UiEvent& e) { return e.kind == UiEventKind::SCROLL; });
  }));
  run_until([] { return false; }, std::chrono::milliseconds(50));
  std::vector<float> scrolls;
  for (const UiEvent& e : pad->got) {
    if (e.kind == UiEventKind::SCROLL) scrolls.push_back(std::get<ui_ev::Scroll>(e.payload).dy);
  }
  EXPECT_EQ(scrolls, (std::vector<float>{-32})) << "down is negative";

  // Ten resizes 5 ms apart: one sizing 30 ms after the last, one surface configuration.
  log_.clear();
  const int configures = host.configures;
  const uint32_t gen = w->size_generation.load();
  std::vector<std::string> sizes;
  for (int i = 1; i <= 10; ++i) {
    sizes.insert(sizes.end(), {"windowsize", win, std::to_string(220 + 10 * i),
                               std::to_string(165 + 5 * i), "sleep", "0.005"});
  }
  EXPECT_TRUE(drive(sizes, [&] { return count("a:view-resized") == 1; }));
  run_until([] { return false; }, std::chrono::milliseconds(80));
  EXPECT_EQ(count("a:view-resized"), 1u);
  EXPECT_EQ(host.configures, configures + 1);
  // The shell may fold resizes that arrive together, so only a floor holds here.
  EXPECT_GE(w->size_generation.load(), gen + 2) << "the resizes counted, and the sizing";
  EXPECT_EQ(view->ctx.lock()->meta.view_scale.width_px, 320u);

  // An expose presents the last frame again, without frame passes.
  const int presents = host.presents;
  const uint32_t passes = view->ctx.lock()->frame_counter;
  WindowAttributes over;
  over.inner_size = PhysicalSize{100, 100};
  over.position = PhysicalPosition{0, 0};
  over.decorations = false;
  auto cover = shell_->create_window(over);
  ASSERT_TRUE(cover.has_value());
  ASSERT_TRUE(run_until([&] { return (*cover)->is_visible(); }));
  (*cover)->destroy();
  EXPECT_TRUE(run_until([&] { return host.presents > presents; }));
  EXPECT_EQ(view->ctx.lock()->frame_counter, passes);
}

// Real keys through XTEST, then the scripted input method, into a focused widget of a window
// made by AppWindow::create.
TEST_F(AppWindowTest, RealKeysAndTheInputMethodReachTheFocusedWidget) {
  auto content = make_widget<Pad>("f", Rect{0, 0, 1000, 1000}, &log_, WidgetEventFlags::KEY_FOCUS);
  Pad* field = content.as_any_mut().downcast<Pad>();
  WindowAttributes attrs;
  attrs.inner_size = PhysicalSize{220, 165};
  attrs.position = PhysicalPosition{0, 0};
  attrs.no_dock_icon = true;
  std::shared_ptr<AppWindow> w = XAppTest::create(std::move(attrs), std::move(content));
  ASSERT_NE(w, nullptr);
  std::shared_ptr<UiView> view = ui_view_of(*w);
  field->n().request_focus();
  send_app_event(app_ev::SetUiScale{w->view_root(), 1024});
  ASSERT_TRUE(run_until([&] {
    std::lock_guard lk(view->lock);
    return view->input_focus.get() == &field->n() && w->native()->is_key() &&
           view->ctx.lock()->meta.view_scale.scale == 1.0f;
  }));
  run_for(std::chrono::milliseconds(100));  // past the 50 ms after the focus

  struct Row {
    const char* name;
    std::vector<std::pair<std::string_view, bool>> keys;
    std::string_view last;  // how the entry that ends the row begins
    Logs want;
  } rows[] = {
      {"control+a: a key, no text",
       {{"ControlLeft", true}, {"KeyA", true}, {"KeyA", false}, {"ControlLeft", false}},
       "f:key 65507 up",
       {"f:key 97 down mods 0x20"}},
      {"shift+a: both",
       {{"ShiftLeft", true}, {"KeyA", true}, {"KeyA", false}, {"ShiftLeft", false}},
       "f:key 65505 up",
       {"f:key 65 down mods 0x4", "f:text A"}},
      {"tab: no text", {{"Tab", true}, {"Tab", false}}, "f:key 65289 up", {"f:key 65289 down"}},
      {"delete: no text",
       {{"Delete", true}, {"Delete", false}},
       "f:key 65535 up",
       {"f:key 65535 down"}},
  };
  for (const Row& r : rows) {
    log_.clear();
    for (const auto& [name, down] : r.keys) key(name, down);
    EXPECT_TRUE(run_until([&] { return only({r.last}).size() == 1; })) << r.name;
    EXPECT_EQ(
        only({"f:text", "f:key 97 down", "f:key 65 down", "f:key 65289 down", "f:key 65535 down"}),
        r.want)
        << r.name;
  }

  // A key that follows the focus within 50 ms gives its text but no key event.
  auto other = shell_->create_window(
      WindowAttributes{.inner_size = PhysicalSize{50, 50}, .position = PhysicalPosition{300, 0}});
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(run_until([&] { return (*other)->is_key() && !w->native()->is_key(); }));
  log_.clear();
  w->native()->focus();
  tap("KeyA");
  EXPECT_TRUE(run_until([&] { return count("f:text a") == 1; }));
  run_for(std::chrono::milliseconds(20));
  EXPECT_EQ(count("f:key 97 down"), 0u) << ::testing::PrintToString(log_);
  (*other)->destroy();

  // The scripted input method: KeyN composes "ni", Space commits "你".
  static int serial = 0;
  const std::string name = fmt::format("orbwin{}_{}", ::getpid(), ++serial);
  auto im = FakeXim::start(server_->display(), FakeXim::Options{.name = name,
                                                                .compose_key = keycode("KeyN"),
                                                                .commit_key = keycode("Space")});
  ASSERT_NE(im, nullptr);
  shell_->start_input_method(("@im=" + name).c_str());
  field->n().set_ime_allowed(true);
  const auto pumped = [&](const std::function<bool()>& done) {
    return run_until([&] {
      im->pump();
      return done();
    });
  };
  ASSERT_TRUE(pumped([&] { return im->focused() && w->native()->is_key(); }));
  run_for(std::chrono::milliseconds(60));
  log_.clear();
  field->got.clear();
  tap("KeyN");
  ASSERT_TRUE(pumped([&] { return count("f:preedit 'ni' 2-2") == 1; }))
      << ::testing::PrintToString(log_);
  tap("Space");
  ASSERT_TRUE(pumped([&] { return count("f:text 你") == 1; })) << ::testing::PrintToString(log_);
  ASSERT_FALSE(field->got.empty());
  EXPECT_EQ(field->got.front().kind, UiEventKind::PREEDIT);
  EXPECT_EQ(field->got.back().kind, UiEventKind::TEXT);
  EXPECT_EQ(only({"f:text", "f:key"}), (Logs{"f:text 你"})) << "the server kept both keys";

  // A lone line break is dropped, two are text.
  log_.clear();
  im->send_commit("\n");
  im->send_commit("\n\n");
  im->send_commit("end");
  ASSERT_TRUE(pumped([&] { return count("f:text end") == 1; }));
  EXPECT_EQ(only({"f:text"}), (Logs{"f:text \n\n", "f:text end"}));

  // The spot the server is told: the area's bottom-left, rounded half away from zero; a
  // NaN is 0 and a negative size 0 (the server sees no width).
  struct Spot {
    float x, y, width, height;
    std::pair<int16_t, int16_t> want;
  } spots[] = {
      {-2.5f, 10, 4, 6, {-3, 16}},
      {NAN, 10.5f, 4, 6, {0, 17}},
      {5, 10, -4, -6, {5, 10}},
  };
  for (const Spot& sp : spots) {
    send_app_event(app_ev::SetImeCursorArea{sp.x, sp.y, sp.width, sp.height, w->view_root()});
    EXPECT_TRUE(pumped([&] { return im->spot() == sp.want; }))
        << sp.want.first << "," << sp.want.second << " got "
        << (im->spot() ? fmt::format("{},{}", im->spot()->first, im->spot()->second) : "none");
  }
}

}  // namespace
}  // namespace orbgui
