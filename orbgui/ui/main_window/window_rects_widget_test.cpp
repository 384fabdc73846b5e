// The frame widget at a window's root, on a window with a real view and a native window
// that records what it is asked: restore on mount, saves after moves and resizes, the
// normal frame back when the window leaves the maximized state. Short save delays.
#include "orbgui/ui/main_window/window_rects_widget.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "orbgui/app_utils/app_prefs.h"
#include "orbgui/test_support/input_test_support.h"
#include "orbgui/ui/ui_input/shell_input.h"
#include "orbgui/ui/ui_view/view_dispatch.h"
#include "orbgui/ui/ui_view/view_root.h"
#include "orblib/test_support/child_process.h"

namespace orbgui {
namespace {

using namespace std::chrono_literals;
using test_support::InputWindow;
using Logs = std::vector<std::string>;

constexpr uint8_t kKey = 2;
// The outer rect is 28 taller, all of it on top: 12 + 28 = 40 and 508 - 28 = 480, while x and
// width agree.
const WindowRectStatus kSaved{false, {{10, 40}, {640, 480}}, {{10, 12}, {640, 508}}};
// What the recording window answers: 400 × 300 at the origin, no frame.
const WindowRectStatus kNow{false, {{0, 0}, {400, 300}}, {{0, 0}, {400, 300}}};

// Runs the widget against a recording native window and a data directory of its own, so each test
// starts from the record it stores itself, or from none.
class WindowRectsWidgetTest : public test_support::AppLoopTest {
 protected:
  // Mounting starts the restore, so a test that needs a record must store it before calling this.
  void mount() {
    auto lock = std::make_shared<orblib::AsyncLock<uint8_t>>(kKey);
    auto wg = make_widget<WindowRectsWidget>(boxed_none_widget(), lock, FrameSaveTiming{5ms, 20ms});
    view_root_of(*w_.view)->push_layer(std::move(wg), nullptr, w_.view->ctx);
    w_.link();
  }
  bool run_until(const std::function<bool()>& done) {
    return test_support::run_until(w_.ctx, done, 5s);
  }
  // The predicate never holds, so the loop runs for the whole of d; the tests use this to show
  // that something does not happen.
  void run_for(std::chrono::milliseconds d) {
    test_support::run_until(
        w_.ctx, [] { return false; }, d);
  }
  // Loads the preferences anew on each call, so it sees what the saver wrote in the meantime;
  // nullopt means the key has no record.
  static std::optional<std::string> stored() {
    const auto prefs = AppPrefs<UiPrefsKey>::load();
    auto v = prefs.get(static_cast<UiPrefsKey>(kKey));
    return v ? std::optional<std::string>(*v) : std::nullopt;
  }
  // Each save renames a new file over the old one.
  ino_t file_id() const {
    struct stat st {};
    const std::string path = data_.path() + "/tarnoli/ui_prefs.json";
    // 0 stands for a file that cannot be read by stat, such as one not written yet.
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  void broadcast(uint8_t flags) {
    w_.window->runtime().change_flags = flags;
    broadcast_window_state(*w_.window, 0);
  }
  // Sends only the event to the tree, under the view's lock, without asking the native window for
  // anything; frame calls that follow come from the widget's reaction.
  void maximized(bool on) {
    std::lock_guard lk(w_.view->lock);
    dispatch_event_to_tree(*w_.view, UiEvent{UiEventKind::MAXIMIZED, on}, 0);
  }
  // Filters the recorded calls down to size, position and maximize requests, so that other calls
  // on the window do not disturb the expected counts.
  Logs frame_calls() const {
    Logs out;
    std::ranges::copy_if(w_.native->calls, std::back_inserter(out), [](const std::string& c) {
      return c.starts_with("inner") || c.starts_with("outer") || c.ends_with("maximize");
    });
    return out;
  }

  test_support::ScopedDataHome data_;
  InputWindow w_;
};

TEST_F(WindowRectsWidgetTest, WithoutARecordTheFirstFrameIsSaved) {
  mount();
  ASSERT_TRUE(run_until([] { return stored().has_value(); }));
  EXPECT_EQ(*stored(), to_json(kNow));
  // Saving only queries the frame; no request to move or resize the window may come of it.
  EXPECT_EQ(frame_calls(), Logs{});
}

TEST_F(WindowRectsWidgetTest, ARecordIsAppliedOnMountAndMovesAndResizesSaveOnce) {
  ASSERT_TRUE(store_window_rect_status(kKey, kSaved));
  mount();
  ASSERT_TRUE(run_until([&] { return frame_calls().size() == 2; }));
  // The size is taken from the inner rect and the position from the outer one.
  EXPECT_EQ(frame_calls(), (Logs{"inner 640x480", "outer 10,12"}));
  // Nothing is saved on mount, nor for a focus change.
  const ino_t before = file_id();
  // Neither flag is kMoved or kResized, so handle_event schedules nothing; 80 ms is longer than
  // both delays given in mount().
  broadcast(WindowRuntime::kFocusChanged | WindowRuntime::kModifiersChanged);
  run_for(80ms);
  EXPECT_EQ(file_id(), before);
  EXPECT_EQ(*stored(), to_json(kSaved));

  std::vector<ino_t> ids{before};
  // Even steps send kResized and odd ones kMoved, ten of each, and each one restarts the pending
  // save.
  for (int i = 0; i < 20; ++i) broadcast(i % 2 ? WindowRuntime::kMoved : WindowRuntime::kResized);
  ASSERT_TRUE(run_until([&] {
    if (file_id() != ids.back()) ids.push_back(file_id());
    return ids.size() > 1;
  }));
  // Watches on for 100 ms after the first write; a second write would bring ids to three entries.
  test_support::run_until(
      w_.ctx,
      [&] {
        if (file_id() != ids.back()) ids.push_back(file_id());
        return false;
      },
      100ms);
  EXPECT_EQ(ids.size(), 2u) << "one write";
  // The recording window keeps answering kNow whatever it was asked, so the new record differs
  // from the kSaved that was applied.
  EXPECT_EQ(*stored(), to_json(kNow));
}

TEST_F(WindowRectsWidgetTest, LeavingTheMaximizedStateRestoresTheNormalFrame) {
  // The record is maximized but still carries the normal rects, which the restore after leaving
  // that state depends on.
  ASSERT_TRUE(store_window_rect_status(kKey, WindowRectStatus{true, kSaved.inner, kSaved.outter}));
  mount();
  ASSERT_TRUE(run_until([&] { return !frame_calls().empty(); }));
  EXPECT_EQ(frame_calls(), (Logs{"maximize"}));
  // The first event causes no frame call; the second restores with maximized forced to false,
  // adding the inner and outer calls to the earlier maximize, three in all.
  maximized(true);
  maximized(false);
  ASSERT_TRUE(run_until([&] { return frame_calls().size() == 3; }));
  EXPECT_EQ(frame_calls(), (Logs{"maximize", "inner 640x480", "outer 10,12"}))
      << "placed as not maximized although the record says maximized";
}

TEST_F(WindowRectsWidgetTest, AnUnreadableRecordIsLoggedOnMountAndLeftAlone) {
  auto p = AppPrefs<UiPrefsKey>::load();
  // This is valid JSON, but the flag is a number and the rects are absent, so the restore ends in
  // an error, not in "no record".
  p.set(static_cast<UiPrefsKey>(kKey), R"({"maximized":1})");
  ASSERT_TRUE(p.save());
  std::string out;
  {
    // Capturing begins before the mount so that the warning cannot be missed.
    orblib::test_support::StdoutCapture cap;
    mount();
    ASSERT_TRUE(
        run_until([&] { return cap.peek().find("Win rect wg err: ") != std::string::npos; }));
    run_for(60ms);
    out = cap.take();
  }
  EXPECT_NE(
      out.find("WARN  [orbgui::platform::window_manage::window_rects_widget] Win rect wg err: "),
      std::string::npos)
      << out;
  // mount_task returns after logging, before the step that schedules a first save; otherwise the
  // current frame would replace this text.
  EXPECT_EQ(*stored(), R"({"maximized":1})");
  EXPECT_EQ(frame_calls(), Logs{});
}

}  // namespace
}  // namespace orbgui
