#include "orbgui/app/frame_saver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "orbgui/app_utils/app_prefs.h"

namespace orbgui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FrameSaverTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "orb_frame_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    if (const char* old = std::getenv("XDG_DATA_HOME")) saved_ = old;
    ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("XDG_DATA_HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
    fs::remove_all(root_);
  }
  // A main thread that answers at once with `frame`, counting the questions.
  FrameQueryFn answering(const FrameQuery& frame) {
    return [this, frame] {
      ++queries_;
      auto [tx, rx] = make_answer_slot<FrameQuery>();
      tx.answer(frame);
      return std::move(rx);
    };
  }
  static std::optional<std::string> stored() {
    auto prefs = AppPrefs<UiPrefsKey>::load();
    auto v = prefs.get(static_cast<UiPrefsKey>(2));
    return v ? std::optional<std::string>(*v) : std::nullopt;
  }
  static bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    for (auto end = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < end;) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return done();
  }

  fs::path root_;
  std::optional<std::string> saved_;
  std::atomic<int> queries_{0};
  FrameKeyLock lock_ = std::make_shared<orblib::AsyncLock<uint8_t>>(2);
};

const FrameQuery kNormal{FrameQuery::kOk, false, {{10, 40}, {800, 600}}, {{10, 12}, {800, 628}}};

TEST_F(FrameSaverTest, TwentyChangesInOneSecondWriteOnce) {
  FrameSaver saver(lock_, answering(kNormal));
  // 20 ms apart, well inside the 100 ms settle: a sanitized, loaded run stretches sleeps.
  for (int i = 0; i < 20; ++i) {
    saver.schedule();
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(stored(), std::nullopt) << "nothing is written while changes keep coming";
  ASSERT_TRUE(wait_for([] { return stored().has_value(); }));
  EXPECT_EQ(*stored(), to_json(record_to_save(kNormal, std::nullopt)));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(queries_.load(), 1) << "one query, one write";
}

TEST_F(FrameSaverTest, MaximizedKeepsTheStoredNormalFrameAndGoneWindowsSaveNothing) {
  ASSERT_TRUE(store_window_rect_status(2, record_to_save(kNormal, std::nullopt)));
  FrameQuery maxed{FrameQuery::kOk, true, {{0, 0}, {1280, 800}}, {{0, 0}, {1280, 800}}};
  FrameSaver saver(lock_, answering(maxed), {10ms, 20ms});
  saver.schedule();
  ASSERT_TRUE(wait_for([] { return stored() && stored()->starts_with(R"({"maximized":true)"); }));
  EXPECT_EQ(*parse_window_rect_status(*stored()),
            (WindowRectStatus{true, kNormal.inner, kNormal.outer}));

  const std::string before = *stored();
  FrameSaver gone(lock_, answering(FrameQuery{FrameQuery::kNoWindow, false, {}, {}}), {5ms, 5ms});
  gone.schedule();
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(*stored(), before);
}

TEST(RecordToSave, WhileMaximizedTheNormalFrameIsKept) {
  const WindowRectStatus normal{false, kNormal.inner, kNormal.outer};
  const FrameQuery maxed{FrameQuery::kOk, true, {{0, 0}, {1280, 800}}, {{0, 0}, {1280, 800}}};
  struct Case {
    const char* why;
    FrameQuery q;
    std::optional<WindowRectStatus> previous;
    WindowRectStatus want;
  } cases[] = {
      {"normal: the queried frame", kNormal, WindowRectStatus{true, {}, {}}, normal},
      {"maximized after a normal save", maxed, normal, {true, normal.inner, normal.outter}},
      // The window opened maximized, or a maximized window moved: the kept frame stays.
      {"maximized again",
       maxed,
       WindowRectStatus{true, normal.inner, normal.outter},
       {true, normal.inner, normal.outter}},
      {"maximized, nothing before", maxed, std::nullopt, {true, {}, {}}},
      {"maximized, no frame before", maxed, WindowRectStatus{true, {}, {}}, {true, {}, {}}},
  };
  for (const Case& c : cases) EXPECT_EQ(record_to_save(c.q, c.previous), c.want) << c.why;
}

}  // namespace
}  // namespace orbgui
