// The inotify watcher on real folders in a temp dir: event kinds, subtrees that grow and
// shrink, symlinks and depth, awaited roots, an injected overflow, damaged record buffers.
#include "orblib/io/dir_watcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "orblib/test_support/eventually.h"

namespace orblib::io {
namespace {

namespace fs = std::filesystem;

// The events seen, in order, and the count of errors.
class DirWatchSink {
 public:
  DirWatcher::Handler handler() {
    return [this](const Result<DirWatchEvent>& e) {
      std::lock_guard l(m_);
      if (!e) {
        ++errors_;
        return;
      }
      events_.push_back(*e);
    };
  }
  std::vector<DirWatchEvent> take() {
    std::lock_guard l(m_);
    return std::exchange(events_, {});
  }
  bool saw(DirWatchKind k, const std::string& path) {
    std::lock_guard l(m_);
    return std::any_of(events_.begin(), events_.end(),
                       [&](const DirWatchEvent& e) { return e.kind == k && e.path == path; });
  }

 private:
  std::mutex m_;
  std::vector<DirWatchEvent> events_;
  int errors_ = 0;
};

class DirWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("dir_watcher_test." + std::to_string(::getpid()) + "." +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    watcher_ = DirWatcher::create(sink_.handler()).value();
  }
  void TearDown() override {
    watcher_.reset();
    fs::remove_all(root_);
  }
  static void write(const fs::path& p, std::string_view s) {
    std::ofstream(p, std::ios::binary).write(s.data(), std::streamsize(s.size()));
  }
  // Waits for an event, which a sentinel file written last proves has arrived in order.
  void settle(const fs::path& dir) {
    const fs::path mark = dir / (".settle" + std::to_string(++settles_));
    write(mark, "x");
    ASSERT_TRUE(test_support::eventually([&] {
      return sink_.saw(DirWatchKind::ModifyData, mark.native());
    })) << mark;
    fs::remove(mark);
    ASSERT_TRUE(
        test_support::eventually([&] { return sink_.saw(DirWatchKind::Remove, mark.native()); }));
  }
  bool watched(const fs::path& p) const {
    const auto paths = watcher_->watched_paths();
    return std::find(paths.begin(), paths.end(), p.native()) != paths.end();
  }

  fs::path root_;
  int settles_ = 0;
  DirWatchSink sink_;
  std::unique_ptr<DirWatcher> watcher_;
};

std::vector<uint8_t> raw_record(int wd, uint32_t mask, std::string_view name, uint32_t len) {
  std::vector<uint8_t> out(sizeof(inotify_event) + len, 0);
  inotify_event ev{};
  ev.wd = wd;
  ev.mask = mask;
  ev.len = len;
  std::memcpy(out.data(), &ev, sizeof ev);
  std::memcpy(out.data() + sizeof ev, name.data(), std::min<size_t>(name.size(), len));
  return out;
}

TEST_F(DirWatcherTest, EachChangeGivesItsKind) {
  write(root_ / "a", "1");
  ASSERT_EQ(watcher_->add(root_.native(), true).value(), DirWatchAdd::Watched);
  struct Case {
    const char* what;
    std::function<void()> act;
    DirWatchKind kind;
    fs::path path;
  };
  const Case cases[] = {
      {"create", [&] { write(root_ / "b", ""); }, DirWatchKind::Create, root_ / "b"},
      {"write", [&] { write(root_ / "a", "22"); }, DirWatchKind::ModifyData, root_ / "a"},
      {"times",
       [&] {
         struct timespec ts[2] = {{1000, 0}, {1000, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "a").c_str(), ts, 0), 0);
       },
       DirWatchKind::ModifyMetadata, root_ / "a"},
      {"rename from", [&] { fs::rename(root_ / "a", root_ / "c"); }, DirWatchKind::Remove,
       root_ / "a"},
      {"rename to", [&] { fs::rename(root_ / "c", root_ / "d"); }, DirWatchKind::Create,
       root_ / "d"},
      {"delete", [&] { fs::remove(root_ / "d"); }, DirWatchKind::Remove, root_ / "d"},
  };
  for (const Case& c : cases) {
    c.act();
    EXPECT_TRUE(test_support::eventually([&] { return sink_.saw(c.kind, c.path.native()); },
                                         std::chrono::seconds(5)))
        << c.what;
  }
  // The watched folder renamed itself.
  const fs::path moved = root_.native() + ".moved";
  fs::rename(root_, moved);
  EXPECT_TRUE(test_support::eventually(
      [&] { return sink_.saw(DirWatchKind::ModifyName, root_.native()); }));
  fs::rename(moved, root_);
}

TEST_F(DirWatcherTest, SubtreesGrowAndShrinkWithoutLinksOrDepthPastTheLimit) {
  fs::create_directories(root_ / "old/inner");
  fs::create_directories(root_ / "elsewhere");
  ASSERT_TRUE(watcher_->add(root_.native(), true));
  EXPECT_EQ(watcher_->watch_count(), 4u);  // root, old, old/inner, elsewhere

  // Made at once: the walk of the new folder finds what its own events came too late for.
  fs::create_directories(root_ / "new/a/b/c");
  fs::create_directory_symlink(root_ / "elsewhere", root_ / "link");
  settle(root_);
  EXPECT_TRUE(watched(root_ / "new/a/b/c"));
  EXPECT_FALSE(watched(root_ / "link"));
  EXPECT_EQ(watcher_->watch_count(), 8u);
  sink_.take();
  write(root_ / "new/a/b/c/file", "x");
  EXPECT_TRUE(test_support::eventually(
      [&] { return sink_.saw(DirWatchKind::Create, (root_ / "new/a/b/c/file").native()); }));

  // Removed, and moved out: their watches go, the folders below them too.
  fs::remove_all(root_ / "new");
  fs::rename(root_ / "old", root_.native() + ".out");
  settle(root_);
  EXPECT_EQ(watcher_->watch_count(), 2u) << ::testing::PrintToString(watcher_->watched_paths());
  fs::remove_all(root_.native() + ".out");

  // A watched folder replaced by a symlink: no watch follows the link.
  fs::remove(root_ / "elsewhere");
  fs::create_directories(root_.native() + ".target");
  fs::create_directory_symlink(root_.native() + ".target", root_ / "elsewhere");
  settle(root_);
  EXPECT_EQ(watcher_->watched_paths(), std::vector<std::string>{root_.native()});
  fs::remove_all(root_.native() + ".target");

  // Depth: folders down to the limit get watches, none below it.
  fs::path deep = root_;
  for (int i = 0; i < DirWatcher::kMaxDepth + 2; ++i) deep /= "d";
  fs::create_directories(deep);
  settle(root_);
  EXPECT_EQ(watcher_->watch_count(), size_t(1 + DirWatcher::kMaxDepth));
}

TEST_F(DirWatcherTest, FlatRootSeesItsEntriesOnly) {
  fs::create_directories(root_ / "Tool.app/Contents");
  ASSERT_TRUE(watcher_->add(root_.native(), false));
  EXPECT_EQ(watcher_->watch_count(), 1u);
  write(root_ / "Tool.app/Contents/Info.plist", "x");
  struct timespec ts[2] = {{2000, 0}, {2000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "Tool.app").c_str(), ts, 0), 0);
  fs::create_directories(root_ / "New.app");
  EXPECT_TRUE(test_support::eventually(
      [&] { return sink_.saw(DirWatchKind::Create, (root_ / "New.app").native()); }));
  const auto seen = sink_.take();
  for (const auto& e : seen) EXPECT_EQ(fs::path(e.path).parent_path(), root_) << e.path;
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [&](const DirWatchEvent& e) {
    return e.kind == DirWatchKind::ModifyMetadata && e.path == (root_ / "Tool.app").native();
  }));
  EXPECT_EQ(watcher_->watch_count(), 1u);
}

TEST_F(DirWatcherTest, AMissingRootIsAwaitedThroughItsAncestors) {
  const fs::path apps = root_ / "home/.local/share/applications";
  fs::create_directories(root_ / "home");
  ASSERT_EQ(watcher_->add(apps.native() + "/", true).value(), DirWatchAdd::Awaiting);
  EXPECT_EQ(watcher_->watched_paths(), std::vector<std::string>{(root_ / "home").native()});
  // Unrelated changes in the ancestor are not the root's.
  write(root_ / "home/notes", "x");
  fs::create_directories(root_ / "home/.local/share");
  ASSERT_TRUE(test_support::eventually([&] { return watched(root_ / "home/.local/share"); }));
  EXPECT_TRUE(sink_.take().empty());
  fs::create_directories(apps / "sub");
  ASSERT_TRUE(
      test_support::eventually([&] { return sink_.saw(DirWatchKind::Create, apps.native()); }));
  ASSERT_TRUE(test_support::eventually([&] { return watched(apps / "sub"); }));
  EXPECT_EQ(watcher_->watched_paths(),
            (std::vector<std::string>{apps.native(), (apps / "sub").native()}));
  write(apps / "sub/x.desktop", "x");
  EXPECT_TRUE(test_support::eventually(
      [&] { return sink_.saw(DirWatchKind::Create, (apps / "sub/x.desktop").native()); }));

  // Gone again: awaited again.
  fs::remove_all(root_ / "home/.local");
  ASSERT_TRUE(test_support::eventually([&] { return watched(root_ / "home"); }));
  EXPECT_EQ(watcher_->watched_paths(), std::vector<std::string>{(root_ / "home").native()});
}

TEST_F(DirWatcherTest, OverflowIsARescanThatWatchesWhatWasLost) {
  ASSERT_TRUE(watcher_->add(root_.native(), true));
  watcher_->hold_reads_for_test();
  fs::create_directories(root_ / "lost/deeper");
  watcher_->inject_for_test(raw_record(-1, IN_Q_OVERFLOW, "", 0), /*drop_queued=*/true);
  const auto seen = sink_.take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].kind, DirWatchKind::Rescan);
  EXPECT_TRUE(watched(root_ / "lost/deeper"));
  write(root_ / "lost/deeper/f", "x");
  EXPECT_TRUE(test_support::eventually(
      [&] { return sink_.saw(DirWatchKind::Create, (root_ / "lost/deeper/f").native()); }));
}

TEST_F(DirWatcherTest, DamagedRecordBuffers) {
  ASSERT_TRUE(watcher_->add(root_.native(), true));
  const int wd = watcher_->watched_wd(root_.native());
  ASSERT_GE(wd, 0);
  // A good record, one for an unknown descriptor, one whose name runs past the buffer.
  std::vector<uint8_t> buf = raw_record(wd, IN_CREATE, "one", 16);
  const auto unknown = raw_record(wd + 1000, IN_CREATE, "two", 16);
  buf.insert(buf.end(), unknown.begin(), unknown.end());
  auto cut = raw_record(wd, IN_CREATE, "three", 16);
  cut.resize(cut.size() - 4);
  buf.insert(buf.end(), cut.begin(), cut.end());
  bool truncated = false;
  const auto records = parse_watch_records(buf, &truncated);
  EXPECT_TRUE(truncated);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].name, "one");
  watcher_->inject_for_test(buf);
  const auto seen = sink_.take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, (root_ / "one").native());

  // Short headers and every cut of a record end cleanly.
  for (size_t n = 0; n < buf.size(); ++n) {
    (void)parse_watch_records(std::span<const uint8_t>(buf.data(), n), &truncated);
  }
}

TEST_F(DirWatcherTest, DroppingTheWatcherClosesItsDescriptors) {
  auto fds = [] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  const size_t before = fds();
  auto w = DirWatcher::create([](const Result<DirWatchEvent>&) {}).value();
  ASSERT_TRUE(w->add(root_.native(), true));
  EXPECT_EQ(fds(), before + 2);
  w.reset();
  EXPECT_EQ(fds(), before);
  // A file is no root.
  write(root_ / "file", "x");
  EXPECT_FALSE(watcher_->add((root_ / "file").native(), true).has_value());
}

}  // namespace
}  // namespace orblib::io
