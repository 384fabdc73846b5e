#include "orbgui/app_utils/app_prefs.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "orbgui/app_utils/app_dirs.h"
#include "orblib/test_support/child_process.h"

namespace orbgui {
namespace {

namespace fs = std::filesystem;

// A data directory of the test's own: XDG_DATA_HOME points into a fresh temp directory.
class AppPrefsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("XDG_DATA_HOME")) saved_env_ = old;
    move_root(fs::temp_directory_path());
  }
  // A fresh data directory under `base`, the earlier one removed.
  void move_root(const fs::path& base) {
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
    std::string tmpl = (base / "orb_prefs_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
    dir_ = root_ / app_dir_name();
  }
  void TearDown() override {
    if (saved_env_) {
      ::setenv("XDG_DATA_HOME", saved_env_->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path file(std::string_view name = "ui_prefs.json") const { return dir_ / name; }
  void write(std::string_view text, std::string_view name = "ui_prefs.json") {
    fs::create_directories(dir_);
    std::ofstream(file(name), std::ios::binary) << text;
  }
  std::string read(std::string_view name = "ui_prefs.json") const {
    std::ifstream in(file(name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path root_;
  fs::path dir_;
  std::optional<std::string> saved_env_;
};

using UiPrefs = AppPrefs<UiPrefsKey>;
constexpr auto kFrame = static_cast<UiPrefsKey>(2);
constexpr auto kKey3 = UiPrefsKey::AsyncWorkers;

std::string load_logged(UiPrefs& out) {
  orblib::test_support::StdoutCapture capture;
  out = UiPrefs::load();
  return capture.take();
}

TEST_F(AppPrefsTest, FileContentsTable) {
  struct Case {
    const char* why;
    const char* text;
    PrefsMap expected;
    bool warns;
  };
  const Case cases[] = {
      {"empty file is an empty set", "", {}, false},
      {"empty object", "{}", {}, false},
      {"one member", R"({"3":"4"})", {{3, "4"}}, false},
      {"whitespace around and inside",
       " \n{ \"0\" : \"1.25\" , \"255\":\"\" }\n",
       {{0, "1.25"}, {255, ""}},
       false},
      {"later duplicate wins", R"({"3":"a","3":"b"})", {{3, "b"}}, false},
      {"escapes", R"({"2":"\"q\"\u00e9"})", {{2, "\"q\"\xc3\xa9"}}, false},
      {"name x3", R"({"x3":"4"})", {}, true},
      {"leading zero", R"({"03":"4"})", {}, true},
      {"plus sign", R"({"+3":"4"})", {}, true},
      {"fraction", R"({"3.0":"4"})", {}, true},
      {"negative", R"({"-1":"4"})", {}, true},
      {"out of byte range", R"({"256":"4"})", {}, true},
      {"number value", R"({"3":4})", {}, true},
      {"not an object", R"(["3","4"])", {}, true},
      {"malformed JSON", R"({"3":"4")", {}, true},
      {"text after the object", R"({"3":"4"} x)", {}, true},
      {"invalid UTF-8", "{\"3\":\"\xff\"}", {}, true},
  };
  for (const Case& c : cases) {
    write(c.text);
    UiPrefs p;
    std::string logged = load_logged(p);
    EXPECT_EQ(p.loaded(), c.expected) << c.why;
    const bool warned =
        logged.find(
            "[orbgui::platform::app_prefs] Failed to load ui prefs("
            "orbgui::ui::ui_components::ui_preferences::UiPrefsKey): ") != std::string::npos;
    EXPECT_EQ(warned, c.warns) << c.why << ": " << logged;
    EXPECT_EQ(read(), c.text) << c.why << ": a load never changes the file";
    EXPECT_EQ(read_ui_prefs_file().has_value(), !c.warns) << c.why;
  }
}

TEST_F(AppPrefsTest, FirstLoadCreatesEmptyFileWithPrivateModes) {
  const mode_t old = ::umask(0);
  auto p = UiPrefs::load();
  EXPECT_TRUE(p.loaded().empty());
  ASSERT_TRUE(fs::exists(file()));
  EXPECT_EQ(fs::file_size(file()), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  p.set(kKey3, "4");
  ASSERT_TRUE(p.save());
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the replaced file keeps the private mode";
  ::umask(old);
}

TEST_F(AppPrefsTest, WriterIsCompactAndRoundTrips) {
  auto empty = prefs_detail::serialize_prefs({});
  EXPECT_EQ(*empty, "{}");
  auto two = prefs_detail::serialize_prefs({{3, "4"}, {0, "1.25"}});
  EXPECT_TRUE(*two == R"({"3":"4","0":"1.25"})" || *two == R"({"0":"1.25","3":"4"})") << *two;
  PrefsMap odd{{2, "{\"a\":\"\\n\"}\t"}, {255, ""}, {7, "\xe4\xb8\xad"}};
  auto text = prefs_detail::serialize_prefs(odd);
  EXPECT_EQ(text->find(' '), std::string::npos);
  EXPECT_EQ(*prefs_detail::parse_prefs(*text), odd);
  EXPECT_FALSE(prefs_detail::serialize_prefs({{1, "\xff"}}).has_value())
      << "a value that is not UTF-8 is a serialization error";
}

TEST_F(AppPrefsTest, GetPrefersPendingAndEmptyMeansUnset) {
  write(R"({"3":"4","1":"\"Dark\""})");
  auto p = UiPrefs::load();
  EXPECT_EQ(p.get(kKey3), "4");
  p.set(kKey3, "");
  EXPECT_EQ(p.get(kKey3), std::nullopt) << "a pending empty text hides the loaded value";
  EXPECT_EQ(p.get(UiPrefsKey::Theme), "\"Dark\"");
  EXPECT_EQ(p.get(UiPrefsKey::UiScale), std::nullopt);
  ASSERT_TRUE(p.save());
  EXPECT_TRUE(p.pending().empty());
  EXPECT_EQ(p.loaded().at(3), "");
  EXPECT_EQ(*prefs_detail::parse_prefs(read()), (PrefsMap{{3, ""}, {1, "\"Dark\""}}));
}

TEST_F(AppPrefsTest, SaveMergesIntoTheFileAndSkipsUnchangedWrites) {
  write(R"({"3":"4"})");
  auto a = UiPrefs::load();
  // Another writer changes the file after `a` was loaded; a's save keeps that change.
  write(R"({"3":"4","0":"2"})");
  a.set(kFrame, "frame");
  ASSERT_TRUE(a.save());
  EXPECT_EQ(*prefs_detail::parse_prefs(read()), (PrefsMap{{3, "4"}, {0, "2"}, {2, "frame"}}));
  EXPECT_EQ(a.loaded().size(), 3u) << "the object becomes the merged set";

  const auto before = fs::last_write_time(file());
  const std::string content = read();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto b = UiPrefs::load();
  b.set(kKey3, "4");
  ASSERT_TRUE(b.save());
  EXPECT_TRUE(b.pending().empty());
  EXPECT_EQ(read(), content);
  EXPECT_EQ(fs::last_write_time(file()), before) << "an unchanged value writes nothing";

  // Nothing pending: no I/O at all, not even the creation of a vanished file.
  fs::remove(file());
  ASSERT_TRUE(b.save());
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(AppPrefsTest, SaveAfterUnreadableFileKeepsItAside) {
  write(R"({"3":"4",)");
  auto p = UiPrefs::load();
  p.set(kKey3, "5");
  std::string logged;
  {
    orblib::test_support::StdoutCapture capture;
    ASSERT_TRUE(p.save());
    logged = capture.take();
  }
  const std::string kept = file().string() + ".unreadable";
  EXPECT_NE(logged.find("Kept the unreadable preference file as " + kept), std::string::npos)
      << logged;
  EXPECT_EQ(read("ui_prefs.json.unreadable"), R"({"3":"4",)");
  EXPECT_EQ(read(), R"({"3":"5"})");

  // A later unreadable file replaces the older kept one.
  write("garbage");
  auto q = UiPrefs::load();
  q.set(kKey3, "6");
  ASSERT_TRUE(q.save());
  EXPECT_EQ(read("ui_prefs.json.unreadable"), "garbage");
  EXPECT_EQ(read(), R"({"3":"6"})");
}

TEST_F(AppPrefsTest, ConcurrentSavesOfDifferentKeysBothPersist) {
  for (int round = 0; round < 5; ++round) {
    std::vector<std::thread> threads;
    for (uint8_t k = 10; k < 14; ++k) {
      threads.emplace_back([k, round] {
        auto p = UiPrefs::load();
        p.set(static_cast<UiPrefsKey>(k), std::to_string(round));
        EXPECT_TRUE(p.save());
      });
    }
    for (auto& t : threads) t.join();
    auto all = UiPrefs::load();
    for (uint8_t k = 10; k < 14; ++k) {
      EXPECT_EQ(all.get(static_cast<UiPrefsKey>(k)), std::to_string(round)) << int(k);
    }
  }
}

// Each round forks this process, which takes milliseconds, and far longer when sanitized.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kKillRounds = 20;
#else
constexpr int kKillRounds = 200;
#endif

// A child saves in a loop, each save changing key 7, and is killed at random points: the
// file must always parse, with the other keys intact and key 7 holding one of its two
// values.
TEST_F(AppPrefsTest, KilledWriterLeavesOldOrNewFile) {
  // A kill loses nothing of the page cache, so the disk's syncs only slow the rounds down:
  // a memory file system where there is one.
  if (::access("/dev/shm", W_OK) == 0) move_root("/dev/shm");
  const std::string longer(200, 'b');
  write(R"({"3":"4","7":"a","0":"1.5"})");
  auto flip = [&] {
    auto p = UiPrefs::load();
    p.set(static_cast<UiPrefsKey>(7), p.get(static_cast<UiPrefsKey>(7)) == "a" ? longer : "a");
    (void)p.save();
  };
  // The kill points spread over the life of a child that makes three saves, its start
  // included: the syncs of this file system and the fork set the pace.
  std::vector<int64_t> lives;
  for (int k = 0; k < 3; ++k) {
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int j = 0; j < 3; ++j) flip();
      ::_exit(0);
    }
    ::waitpid(pid, nullptr, 0);
    lives.push_back(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0)
            .count());
  }
  std::sort(lives.begin(), lives.end());
  std::mt19937 rng(27);
  std::uniform_int_distribution<int64_t> delay_us(0, lives[1]);
  int changed = 0;
  std::string last = read();
  for (int i = 0; i < kKillRounds; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      while (true) flip();
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const std::string text = read();
    changed += text != last;
    last = text;
    auto m = prefs_detail::parse_prefs(text);
    ASSERT_TRUE(m.has_value()) << "round " << i << ": " << m.error().message();
    ASSERT_EQ(m->count(3), 1u) << "round " << i << ": \"" << text << '"';
    ASSERT_EQ(m->at(3), "4");
    ASSERT_EQ(m->at(0), "1.5");
    ASSERT_TRUE(m->at(7) == "a" || m->at(7) == longer) << m->at(7);
  }
  // The children did write: many rounds leave a changed file (an even number of saves
  // leaves the old text, and a loaded machine stretches a child's start, so not most).
  EXPECT_GE(changed, kKillRounds / 10) << "a child of three saves lives " << lives[1] << " us";
}

TEST_F(AppPrefsTest, OtherSetsUseTheirOwnFiles) {
  auto t = AppPrefs<TrayPrefsKey>::load();
  t.set(TrayPrefsKey::DockIconMode, "2");
  ASSERT_TRUE(t.save());
  EXPECT_EQ(read("tray_prefs.json"), R"({"101":"2"})");
  write("{\"3\":1}", "behavior.json");
  orblib::test_support::StdoutCapture capture;
  auto b = AppPrefs<tarnoli::gui::behavior::BehaviorPrefsKey>::load();
  EXPECT_NE(
      capture.take().find("Failed to load ui prefs(tarnoli::gui::behavior::BehaviorPrefsKey): "),
      std::string::npos);
  EXPECT_TRUE(b.loaded().empty());
}

TEST_F(AppPrefsTest, TrayPrefModeAndIconShown) {
  struct Case {
    const char* text;
    uint8_t mode;
  };
  const Case cases[] = {{"0", 0}, {"7", 0}, {"-1", 0}, {"+", 0}, {"300", 0},
                        {"", 0},  {"1", 1}, {"+1", 1}, {"2", 2}, {" 1", 0}};
  for (const Case& c : cases) {
    write(std::string(R"({"101":")") + c.text + "\"}", "tray_prefs.json");
    EXPECT_EQ(load_tray_pref_mode(), c.mode) << '"' << c.text << '"';
  }
  write("{}", "tray_prefs.json");
  EXPECT_EQ(load_tray_pref_mode(), 0) << "unset";
  EXPECT_TRUE(load_tray_icon_shown()) << "unset counts as shown";
  write(R"({"100":"True"})", "tray_prefs.json");
  EXPECT_FALSE(load_tray_icon_shown());
  write(R"({"100":"true"})", "tray_prefs.json");
  EXPECT_TRUE(load_tray_icon_shown());
}

TEST(ParseNormalizedNumber, Table) {
  struct Case {
    const char* text;
    std::optional<float> v;
  };
  const Case cases[] = {
      {"1.25", 1.25f},
      {"\xef\xbc\x91\xef\xbc\x8e\xef\xbc\x92\xef\xbc\x95", 1.25f},  // full-width 1.25
      {"\xef\xbc\x8d\xef\xbc\x92", -2.0f},                          // full-width -2
      {"+3", 3.0f},
      {"-0.5e1", -5.0f},
      {".5", 0.5f},
      {"1e40", INFINITY},
      {"INF", INFINITY},
      {"-Infinity", -INFINITY},
      {" 1.25", std::nullopt},
      {"1.25 ", std::nullopt},
      {"null", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"+-1", std::nullopt},
      {"nan(1)", std::nullopt},
      {"0x10", std::nullopt},
      {"1e", std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = parse_normalized_number(c.text);
    ASSERT_EQ(r.has_value(), c.v.has_value()) << c.text;
    if (c.v) {
      EXPECT_EQ(*r, *c.v) << c.text;
    }
  }
  EXPECT_TRUE(std::isnan(*parse_normalized_number("NaN")));
  EXPECT_TRUE(std::isnan(*parse_normalized_number("-nan")));
}

}  // namespace
}  // namespace orbgui
