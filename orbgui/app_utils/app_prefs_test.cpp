/*
 * Runs the preference store against real files in a throwaway data directory, so the bytes, file
 * types and modes left on disk are checked along with the returned values. The fixture points
 * XDG_DATA_HOME at a fresh temporary directory before each test body and restores the variable
 * afterwards. Most tests plant a file, load a set, change and save it, then read the file back
 * without going through the class. Stdout is captured where log lines matter, since load() reports
 * a failure nowhere else. Later tests add competing threads and child processes killed while
 * saving; the number parser has a plain table without the fixture.
 */
#include "orbgui/app_utils/app_prefs.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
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
  // The old value is copied at once because a later setenv may invalidate the pointer from getenv.
  // An unset variable leaves saved_env_ without a value, so TearDown can tell it from one set to
  // an empty text.
  void SetUp() override {
    if (const char* old = std::getenv("XDG_DATA_HOME")) saved_env_ = old;
    move_root(fs::temp_directory_path());
  }
  // A fresh data directory under `base`, the earlier one removed.
  void move_root(const fs::path& base) {
    std::error_code ec;
    // root_ is still empty on the call from SetUp; it names an earlier directory only when a test
    // moves to another base.
    if (!root_.empty()) fs::remove_all(root_, ec);
    // mkdtemp replaces the six X characters in place, so it needs a writable string, and root_ is
    // taken from that string afterwards.
    std::string tmpl = (base / "orb_prefs_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
    // The application directory is only named here, not created, so a test can watch the first
    // load create it.
    dir_ = root_ / app_dir_name();
  }
  void TearDown() override {
    if (saved_env_) {
      ::setenv("XDG_DATA_HOME", saved_env_->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
    // With an error_code a failed removal is ignored instead of throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path file(std::string_view name = "ui_prefs.json") const { return dir_ / name; }
  // Creates the directory first because a test may write before any load has made it. The stream
  // is a temporary, so the file is flushed and closed when the statement ends and the next line
  // can read it.
  void write(std::string_view text, std::string_view name = "ui_prefs.json") {
    fs::create_directories(dir_);
    std::ofstream(file(name), std::ios::binary) << text;
  }
  // A missing file reads as an empty string, just like an empty one, so tests that care about the
  // difference also ask whether the file exists.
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
// Byte 2 has no enumerator, but the enum's fixed underlying type makes any uint8_t value a valid
// key.
constexpr auto kFrame = static_cast<UiPrefsKey>(2);
// Byte 3, the member named "3" in the JSON texts below.
constexpr auto kKey3 = UiPrefsKey::AsyncWorkers;

// The capture spans this one load, so the returned text holds only what that load logged.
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
  // A name must be the plain decimal form of a byte: "255" is accepted, while "256", "03" and "+3"
  // fail the load. The empty value of key 255 stays in the loaded map, although get() would report
  // that key as unset.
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
    // Only the fixed start of the line is matched, which leaves the reason after it free to vary.
    // The result is compared in both directions, so a needless warning for a good file fails too.
    const bool warned =
        logged.find(
            "[orbgui::platform::app_prefs] Failed to load ui prefs("
            "orbgui::ui::ui_components::ui_preferences::UiPrefsKey): ") != std::string::npos;
    EXPECT_EQ(warned, c.warns) << c.why << ": " << logged;
    EXPECT_EQ(read(), c.text) << c.why << ": a load never changes the file";
    // The reader that returns its error must fail for exactly the rows in which load() warns.
    EXPECT_EQ(read_ui_prefs_file().has_value(), !c.warns) << c.why;
  }
}

TEST_F(AppPrefsTest, FirstLoadCreatesEmptyFileWithPrivateModes) {
  // With the mask cleared, the modes on disk are the ones the code asked for. A mask of 077 would
  // turn a careless 0666 into 0600 and let the check pass.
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
  // The save puts a new file in place of the one just checked, so its mode has to be looked at
  // again.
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
  // Both orders are accepted because the members follow the iteration order of an unordered map.
  EXPECT_TRUE(*two == R"({"3":"4","0":"1.25"})" || *two == R"({"0":"1.25","3":"4"})") << *two;
  // Covers quotes, a backslash, a real tab, an empty value and non-ASCII bytes. No value contains
  // a space, so a space found in the text could only come from the formatting.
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
  // An empty value is stored, not erased: the save writes "3":"" to the file, and get() goes on
  // treating the key as unset.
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
  // The object loaded only key 3 and set key 2. Key 0 survives because the save reads the file
  // again before merging; writing the object's own view would have dropped it.
  EXPECT_EQ(*prefs_detail::parse_prefs(read()), (PrefsMap{{3, "4"}, {0, "2"}, {2, "frame"}}));
  EXPECT_EQ(a.loaded().size(), 3u) << "the object becomes the merged set";

  const auto before = fs::last_write_time(file());
  const std::string content = read();
  // Lets the clock move past the recorded write time, so that a rewrite would show as a different
  // time even where timestamps are coarse.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto b = UiPrefs::load();
  // The value equals the one in the file, so there is something pending but no difference to
  // write.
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
    // The capture ends with this block, before the checks print anything of their own.
    orblib::test_support::StdoutCapture capture;
    ASSERT_TRUE(p.save());
    logged = capture.take();
  }
  const std::string kept = file().string() + ".unreadable";
  EXPECT_NE(logged.find("Kept the unreadable preference file as " + kept), std::string::npos)
      << logged;
  EXPECT_EQ(read("ui_prefs.json.unreadable"), R"({"3":"4",)");
  // The unreadable text adds nothing to the merge, so the new file holds just the pending key.
  EXPECT_EQ(read(), R"({"3":"5"})");

  // A later unreadable file replaces the older kept one.
  write("garbage");
  auto q = UiPrefs::load();
  q.set(kKey3, "6");
  ASSERT_TRUE(q.save());
  EXPECT_EQ(read("ui_prefs.json.unreadable"), "garbage");
  EXPECT_EQ(read(), R"({"3":"6"})");
}

// Every path under `root` with its file type, links not followed.
std::map<std::string, fs::file_type> tree(const fs::path& root) {
  // Sorted by path, so two snapshots can be compared with ==. File contents are not part of a
  // snapshot.
  std::map<std::string, fs::file_type> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    out[it->path().string()] = it->symlink_status().type();
  }
  return out;
}

// `levels` counts the object itself and must be at least 1, since the subtraction would wrap at 0.
// The text before the first bracket takes 5 columns, so level 65 is the 64th bracket and stands in
// column 5 + 64 = 69, the column named in the table below.
std::string nested_prefs(size_t levels) {
  // The object holds one member whose value is `levels - 1` arrays deep.
  return R"({"3":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

// What is planted at the file's path: each load returns at once with the defaults and one
// Warn and creates nothing; a save then keeps the thing aside and writes a regular file, except
// over a dangling link, which is reported and left alone.
TEST_F(AppPrefsTest, HostileFilesTable) {
  struct Case {
    const char* what;
    // The ASSERT macros used in some of these lambdas need a function that returns void.
    std::function<void(const fs::path&)> plant;
    const char* warning;  // part of the load's Warn line
    fs::file_type kept;   // what the save keeps aside; none: the save fails, nothing changes
  };
  // The rows for 64 and 65 levels fix the limit from both sides. At 64 the nesting is accepted and
  // the load fails only because key 3 holds an array; one level more is refused for its depth.
  const Case cases[] = {
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "is not a regular file", fs::file_type::fifo},
      {"socket",
       [](const fs::path& p) {
         const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
         ASSERT_GE(s, 0);
         sockaddr_un a{};
         a.sun_family = AF_UNIX;
         // sun_path is a fixed array, so the path must leave room for its terminating zero before
         // it is copied. A long temporary directory fails here.
         ASSERT_LT(p.string().size(), sizeof a.sun_path);
         std::strcpy(a.sun_path, p.c_str());
         // bind creates the socket file, which stays behind after the descriptor is closed.
         // Opening such a file fails with ENXIO, whose text is the expected warning.
         ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
         ::close(s);
       },
       "No such device or address", fs::file_type::socket},
      {"directory", [](const fs::path& p) { fs::create_directory(p); }, "is not a regular file",
       fs::file_type::directory},
      {"/dev/zero through a link", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       "is not a regular file", fs::file_type::symlink},
      {"dangling link", [](const fs::path& p) { fs::create_symlink("missing-target", p); },
       "is a symbolic link to a missing file; left alone", fs::file_type::none},
      {"64-deep JSON",
       [](const fs::path& p) { std::ofstream(p, std::ios::binary) << nested_prefs(64); },
       "invalid value of key 3: expected a string, found array", fs::file_type::regular},
      {"65-deep JSON",
       [](const fs::path& p) { std::ofstream(p, std::ios::binary) << nested_prefs(65); },
       "JSON nested deeper than 64 levels at line 1 column 69", fs::file_type::regular},
      {"100,000-deep JSON",
       [](const fs::path& p) { std::ofstream(p, std::ios::binary) << nested_prefs(100'000); },
       "JSON nested deeper than 64 levels at line 1 column 69", fs::file_type::regular},
      {"16 MB of brackets",
       [](const fs::path& p) {
         // These brackets are never closed, yet the reported error is the depth at column 65, the
         // first bracket over the limit, and not the missing end.
         std::ofstream(p, std::ios::binary) << std::string(16'000'000, '[');
       },
       "JSON nested deeper than 64 levels at line 1 column 65", fs::file_type::regular},
  };
  std::printf("%-26s | %-86s | %9s | %s\n", "planted", "load outcome", "load (ms)",
              "files created");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new directory for each row keeps a file set aside by the previous row out of this one's
    // snapshots.
    move_root(fs::temp_directory_path());
    // Created before the snapshot; otherwise the load would make the directory itself and the
    // trees would differ.
    fs::create_directories(dir_);
    c.plant(file());
    const auto before = tree(root_);
    UiPrefs p;
    const auto start = std::chrono::steady_clock::now();
    const std::string logged = load_logged(p);
    // The time is only printed; no check depends on it.
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(p.loaded().empty());
    EXPECT_NE(logged.find("Failed to load ui prefs(orbgui::ui::ui_components::ui_preferences::"
                          "UiPrefsKey): "),
              std::string::npos)
        << logged;
    EXPECT_NE(logged.find(c.warning), std::string::npos) << logged;
    EXPECT_FALSE(read_ui_prefs_file().has_value());
    // Taken after both the logged load and the direct read, so both are held to leaving the tree
    // alone.
    const auto after = tree(root_);
    size_t created = 0;
    // Counts new paths for the printed table. The comparison below also notices a path that
    // vanished or changed its type.
    for (const auto& [path, type] : after) created += before.count(path) == 0 ? 1 : 0;
    EXPECT_EQ(after, before) << "a load creates and changes nothing";
    // The outcome starts after the "): " that closes the key type's name. It is then cut to one
    // line and loses the directory prefix; the + 1 removes the separator too, leaving just the
    // file name before the message.
    std::string outcome = logged.substr(logged.find("): ") + 3);
    if (auto nl = outcome.find('\n'); nl != std::string::npos) outcome.resize(nl);
    if (auto at = outcome.find(dir_.string()); at != std::string::npos) {
      outcome.replace(at, dir_.string().size() + 1, "");
    }
    std::printf("%-26s | Warn, defaults: %-70.70s | %9.2f | %zu\n", c.what, outcome.c_str(), ms,
                created);

    p.set(kKey3, "5");
    // Swallows the log line a save writes when it keeps a file aside, so that the printed table
    // stays whole.
    orblib::test_support::StdoutCapture quiet;
    auto saved = p.save();
    (void)quiet.take();
    if (c.kept == fs::file_type::none) {
      ASSERT_FALSE(saved);
      EXPECT_NE(saved.error().message().find(c.warning), std::string::npos);
      EXPECT_EQ(tree(root_), before) << "the dangling link is left alone";
      // A relative link target resolves against the link's own directory, so this is the path that
      // writing through the link would have created.
      EXPECT_FALSE(fs::exists(dir_ / "missing-target"));
      continue;
    }
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_EQ(fs::symlink_status(file()).type(), fs::file_type::regular);
    EXPECT_EQ(read(), R"({"3":"5"})");
    // In the /dev/zero row it is the link itself that was moved aside, so the type is read without
    // following it.
    EXPECT_EQ(fs::symlink_status(file().string() + ".unreadable").type(), c.kept);
  }
}

// Linked dotfiles: the load reads through the link, a save replaces the link's target in the
// target's directory and the link stays a link.
TEST_F(AppPrefsTest, SymbolicLinkToARegularFileIsReadAndSavedThrough) {
  const fs::path dotfiles = root_ / "dotfiles";
  fs::create_directories(dotfiles);
  fs::create_directories(dir_);
  const fs::path target = dotfiles / "ui.json";
  std::ofstream(target, std::ios::binary) << R"({"3":"4"})";
  // The link is relative, so a save must resolve it from the directory that holds the link and not
  // from the working directory.
  fs::create_symlink(fs::relative(target, dir_), file());
  auto p = UiPrefs::load();
  EXPECT_EQ(p.loaded(), (PrefsMap{{3, "4"}}));
  p.set(kFrame, "frame");
  ASSERT_TRUE(p.save());
  EXPECT_EQ(fs::symlink_status(file()).type(), fs::file_type::symlink);
  EXPECT_EQ(*prefs_detail::parse_prefs(read()), (PrefsMap{{3, "4"}, {2, "frame"}}));
  // The stream above created the target with whatever mode the umask allowed, typically 0644. The
  // save puts a new file in its place, and that one is 0600.
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const auto names = [](const fs::path& d) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename().string());
    // A directory iterator gives no fixed order, so the names are sorted before they are compared.
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(names(dotfiles), std::vector<std::string>{"ui.json"}) << "no temporary is left";
  EXPECT_EQ(names(dir_), std::vector<std::string>{"ui_prefs.json"});

  // An unreadable target is kept aside beside itself; the link then names the new file.
  std::ofstream(target, std::ios::binary) << "garbage";
  auto q = UiPrefs::load();
  q.set(kKey3, "6");
  ASSERT_TRUE(q.save());
  EXPECT_EQ(fs::symlink_status(file()).type(), fs::file_type::symlink);
  EXPECT_EQ(read(), R"({"3":"6"})");
  EXPECT_TRUE(fs::exists(dotfiles / "ui.json.unreadable"));
}

// Every thread has its own object and its own key, so the saves meet only in the file. If two of
// them read it before either wrote, the second would erase the first one's key.
TEST_F(AppPrefsTest, ConcurrentSavesOfDifferentKeysBothPersist) {
  for (int round = 0; round < 5; ++round) {
    std::vector<std::thread> threads;
    for (uint8_t k = 10; k < 14; ++k) {
      threads.emplace_back([k, round] {
        auto p = UiPrefs::load();
        // The round number is the value, so a lost save shows: in round 3 the key would still read
        // "2".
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
// The pass mark at the end of the test scales with this: 200 rounds need at least 20 changed
// files, 20 rounds need 2.
constexpr int kKillRounds = 200;
#endif

// A child saves in a loop, each save changing key 7, and is killed at random points: the
// file must always parse, with the other keys intact and key 7 holding one of its two
// values.
TEST_F(AppPrefsTest, KilledWriterLeavesOldOrNewFile) {
  // A kill loses nothing of the page cache, so the disk's syncs only slow the rounds down:
  // a memory file system where there is one.
  if (::access("/dev/shm", W_OK) == 0) move_root("/dev/shm");
  // The two values differ by 199 bytes, so a file cut short or overwritten in place would not
  // parse.
  const std::string longer(200, 'b');
  write(R"({"3":"4","7":"a","0":"1.5"})");
  auto flip = [&] {
    // Loads afresh each time, so the new value differs from the one in the file and the save has
    // something to write.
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
    // The child must not return into the test framework. It leaves by _exit, which neither runs
    // exit handlers nor flushes the stdio buffers copied from the parent.
    if (pid == 0) {
      for (int j = 0; j < 3; ++j) flip();
      ::_exit(0);
    }
    ::waitpid(pid, nullptr, 0);
    lives.push_back(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0)
            .count());
  }
  // After sorting, lives[1] is the median of the three, so a single slow start does not stretch
  // the range of delays.
  std::sort(lives.begin(), lives.end());
  std::mt19937 rng(27);
  std::uniform_int_distribution<int64_t> delay_us(0, lives[1]);
  int changed = 0;
  std::string last = read();
  for (int i = 0; i < kKillRounds; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child never leaves this loop; the SIGKILL sent below is its only end, so it cannot run
    // the rest of the test.
    if (pid == 0) {
      while (true) flip();
    }
    // A delay near 0 kills the child before its first save, which leaves the file as the previous
    // round left it.
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Read only after waitpid has collected the child, so nobody is writing any more. The next
    // round starts from whatever this one left.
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
  // A number where text belongs makes the load fail, so the Warn line shows the type name this set
  // goes by.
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
  // Text that is no number and numbers other than 1 and 2 both end as 0. A plus sign is accepted,
  // but a leading space is not trimmed, so " 1" gives 0.
  const Case cases[] = {{"0", 0}, {"7", 0}, {"-1", 0}, {"+", 0}, {"300", 0},
                        {"", 0},  {"1", 1}, {"+1", 1}, {"2", 2}, {" 1", 0}};
  for (const Case& c : cases) {
    write(std::string(R"({"101":")") + c.text + "\"}", "tray_prefs.json");
    EXPECT_EQ(load_tray_pref_mode(), c.mode) << '"' << c.text << '"';
  }
  write("{}", "tray_prefs.json");
  EXPECT_EQ(load_tray_pref_mode(), 0) << "unset";
  EXPECT_TRUE(load_tray_icon_shown()) << "unset counts as shown";
  // The comparison is exact: "True" with a capital letter hides the icon.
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
  // 1e40 is beyond the largest float, about 3.4e38, and becomes infinity instead of an error.
  // "nan(1)" and "0x10" are forms strtof would take but this parser refuses.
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
    // Stops the test on a mismatch, so the result below is dereferenced only when it holds a
    // value.
    ASSERT_EQ(r.has_value(), c.v.has_value()) << c.text;
    if (c.v) {
      EXPECT_EQ(*r, *c.v) << c.text;
    }
  }
  // NaN compares unequal to itself, so these inputs cannot go through the table's equality check.
  EXPECT_TRUE(std::isnan(*parse_normalized_number("NaN")));
  EXPECT_TRUE(std::isnan(*parse_normalized_number("-nan")));
}

}  // namespace
}  // namespace orbgui
