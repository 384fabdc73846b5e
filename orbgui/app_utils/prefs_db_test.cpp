#include "orbgui/app_utils/prefs_db.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <ctime>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include "orbdb/db_collections/db_bytes_list/bytes_list_core.h"
#include "orbdb/db_collections/db_bytes_list/bytes_list_editor.h"
#include "orbdb/db_collections/db_bytes_list/bytes_list_iter.h"
#include "orbdb/db_context/context_write.h"
#include "orbdb/db_schema/db_schema.h"
#include "orbdb/db_storage/file_storage.h"
#include "orbdb/test_support/db_tx.h"
#include "orbdb/test_support/temp_dir.h"
#include "orbgui/app_utils/app_dirs.h"
#include "orbgui/app_utils/bookmark.h"
#include "orblib/task/block_on.h"
#include "orblib/test_support/child_process.h"
#include "orblib/test_support/eventually.h"

namespace orbgui {
namespace {

namespace fs = std::filesystem;
using orbdb::test_support::TempDir;
using orblib::test_support::StdoutCapture;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kRaceRounds = 2000;
#else
constexpr int kRaceRounds = 10000;
#endif

// Fake time: a sleep moves the clock on at once. `on_now` sees every reading, by number.
class FakeClock final : public PrefsDBClock {
 public:
  orblib::task::Instant now() override {
    if (on_now) on_now(readings);
    ++readings;
    return now_;
  }
  orblib::Future<void> sleep(std::chrono::milliseconds d) override {
    now_ += d;
    ++sleeps;
    co_return;
  }
  int readings = 0;
  int sleeps = 0;
  std::function<void(int)> on_now;

 private:
  orblib::task::Instant now_{};
};

// Without the idle clean, whose task keeps a database open for seconds after its last
// write, the last handle's release closes the file at once.
orbdb::DBOptions quiet_options() {
  orbdb::DBOptions o = prefs_db_options();
  o.idle_clean_ms.reset();
  return o;
}

orblib::Result<PrefsDB> open_at(const fs::path& path, PrefsDBClock& clock = PrefsDBClock::real(),
                                orbdb::DBOptions options = quiet_options()) {
  return orblib::block_on(PrefsDB::open_with(path, options, clock));
}

// Whether another process can take the database's file lock now.
bool child_can_lock(const fs::path& path) {
  auto r = orblib::test_support::run_in_child([&] {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ::_exit(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
  });
  return r.exit_code == 0;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

size_t count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

constexpr std::string_view kLoadFailed =
    "ERROR [orbgui::platform::prefs_db] Failed to load prefs db: ";
constexpr std::string_view kMetadataFailed =
    "ERROR [orbgui::platform::prefs_db] Failed to get metadata of prefs db path: ";

class PrefsDBTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Every test lets go of what it opened.
    EXPECT_EQ(prefs_detail::registry_stats().records, 0u);
  }
  fs::path file(const std::string& name = "prefs.db") const { return fs::path(dir_.path()) / name; }
  TempDir dir_;
};

TEST_F(PrefsDBTest, EveryFormOfThePathSharesOneDatabaseAndOneFileLock) {
  const fs::path f = file();
  auto a = open_at(f);
  ASSERT_TRUE(a) << a.error().message();
  // Created for us alone.
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  fs::create_symlink(f, file("link.db"));
  fs::create_directory(file("sub"));
  const fs::path relative = fs::relative(file("sub") / ".." / "prefs.db", fs::current_path());
  ASSERT_TRUE(relative.is_relative());
  auto b = open_at(file("link.db"));
  auto c = open_at(relative);
  ASSERT_TRUE(b && c);
  EXPECT_EQ(b->db(), a->db());
  EXPECT_EQ(c->db(), a->db());
  EXPECT_EQ(c->canonical_path(), fs::canonical(f).string());
  EXPECT_EQ(prefs_detail::registry_stats().records, 1u);
  // The one open holds the file's lock; a second open of the file would have failed here.
  auto again = orbdb::FileStorage::lock(f.string());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), orbdb::DBErr::Kind::ResOccupied);
  EXPECT_FALSE(child_can_lock(f));
}

TEST_F(PrefsDBTest, TheLastReleaseClosesTheFileAndTheNextOpenOpensItAfresh) {
  const fs::path f = file();
  auto a = open_at(f);
  ASSERT_TRUE(a);
  std::weak_ptr<orbdb::ORBDBWith> first = a->db();
  std::optional<PrefsDB> copy(*a);
  PrefsDB moved = std::move(*a);
  a = orblib::make_error("gone");
  EXPECT_FALSE(child_can_lock(f)) << "a copy still holds it";
  copy.reset();
  EXPECT_FALSE(child_can_lock(f)) << "the moved handle still holds it";
  { PrefsDB last = std::move(moved); }
  EXPECT_TRUE(first.expired());
  EXPECT_TRUE(child_can_lock(f));
  auto s = prefs_detail::registry_stats();
  EXPECT_EQ(s.records, 0u);
  EXPECT_EQ(s.reachable, 0u);
  auto b = open_at(f);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_FALSE(child_can_lock(f));
}

// A reference the database's own tasks keep (the idle clean's) outlives the handles; an open
// meanwhile must take that database, whose file lock would refuse a second open.
TEST_F(PrefsDBTest, ADatabaseStillOpenElsewhereIsTakenOver) {
  const fs::path f = file();
  auto a = open_at(f);
  ASSERT_TRUE(a);
  orbdb::DBRef held = a->db();
  a = orblib::make_error("gone");
  auto s = prefs_detail::registry_stats();
  EXPECT_EQ(s.records, 0u);
  EXPECT_EQ(s.reachable, 1u);
  StdoutCapture capture;
  auto b = open_at(f);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->db(), held);
  EXPECT_EQ(capture.take(), "");
  b = orblib::make_error("gone");
  held.reset();
  EXPECT_TRUE(child_can_lock(f));
}

orblib::Future<orbdb::DBResult<orbdb::BytesListCore>> bookmark_list(orbdb::DBContextWriteView& v) {
  const orbdb::DBPath path({orbdb::DBPathSeg(kBookmarkListName)});
  auto of = orbdb::BytesListLoose::open(v, path, kBookmarkListCfg);
  auto r = co_await of;
  co_return r;
}

orbdb::DBResult<void> push_bookmark_row(const orbdb::DBRef& db, std::string_view row) {
  using orblib::block_on;
  auto ctx = block_on(db->new_write_ctx());
  {
    auto v = block_on(ctx.lock());
    auto list = block_on(bookmark_list(v));
    if (!list) return std::unexpected(list.error());
    auto ed = block_on(orbdb::BytesListCoreEditor::open(*list, v));
    if (!ed) return std::unexpected(ed.error());
    auto pushed =
        block_on(ed->push(v, std::span(reinterpret_cast<const uint8_t*>(row.data()), row.size())));
    if (!pushed) return std::unexpected(pushed.error());
    auto saved = block_on(ed->save(v));
    if (!saved) return saved;
  }
  return block_on(ctx.commit());
}

orbdb::DBResult<std::vector<std::vector<uint8_t>>> bookmark_rows(const orbdb::DBRef& db) {
  using orblib::block_on;
  auto ctx = block_on(db->new_write_ctx());
  std::vector<std::vector<uint8_t>> out;
  auto v = block_on(ctx.lock());
  auto list = block_on(bookmark_list(v));
  if (!list) return std::unexpected(list.error());
  auto it = block_on(list->val_iter(v));
  if (!it) return std::unexpected(it.error());
  while (true) {
    auto n = block_on(it->next(v));
    if (!n) return std::unexpected(n.error());
    if (!*n) break;
    out.emplace_back((*n)->second.begin(), (*n)->second.end());
  }
  return out;
}

TEST_F(PrefsDBTest, AnEmptyFileBecomesADatabaseAndSyncReleaseKeepsItsChanges) {
  const fs::path f = file();
  std::ofstream(f).close();
  ASSERT_EQ(fs::file_size(f), 0u);
  auto a = open_at(f);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_GT(fs::file_size(f), 0u);
  // Committed without a sync: only the release's sync puts it in the file.
  const std::vector<uint8_t> bytes = orbdb::test_support::pattern(7, 3000);
  auto ids = orbdb::test_support::run_tx(a->db(), {orbdb::test_support::create_op(bytes)},
                                         orbdb::test_support::TxEnd::Commit);
  ASSERT_TRUE(ids) << ids.error().to_string();
  const std::string row = R"({"path":"/home/u/Apps","bookmark":[1,2,3],"app_perm_ver":2})";
  ASSERT_TRUE(push_bookmark_row(a->db(), row));
  auto released = orblib::block_on(PrefsDB::sync_release(std::move(*a)));
  ASSERT_TRUE(released) << released.error().to_string();
  ASSERT_TRUE(child_can_lock(f));
  auto b = open_at(f);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(orbdb::test_support::read_box(b->db(), ids->at(0)).value(), bytes);
  // The open found the bookmark list it made the first time, with its row.
  auto rows = bookmark_rows(b->db());
  ASSERT_TRUE(rows) << rows.error().to_string();
  ASSERT_EQ(rows->size(), 1u);
  auto item = parse_bookmark_item(rows->at(0));
  ASSERT_TRUE(item) << item.error().message();
  EXPECT_EQ(item->path, "/home/u/Apps");
  EXPECT_EQ(item->app_perm_ver, 2u);
}

// The bookmark list is made by the first open with its settings and found by every later
// one: one item, one box.
TEST_F(PrefsDBTest, TheBookmarkListIsMadeOnceAndFoundAgain) {
  const fs::path f = file();
  struct Seen {
    std::vector<std::pair<orbdb::DBPathSeg, orbdb::SchemaItem>> items;
    uint32_t piece_size = 0;
    uint8_t method = 0;
  };
  // Through a context that is committed: a dropped one's abort task would hold the file a
  // moment longer.
  auto look = [](const PrefsDB& p) {
    const orbdb::DBRef& db = p.db();
    auto ctx = orblib::block_on(db->new_write_ctx());
    Seen s;
    {
      auto v = orblib::block_on(ctx.lock());
      s.items = orblib::block_on(orbdb::DBSchema::root(*db).value().items(v)).value();
      auto list = orblib::block_on(bookmark_list(v)).value();
      auto ed = orblib::block_on(orbdb::BytesListCoreEditor::open(list, v)).value();
      s.piece_size = ed.settings().piece_size;
      s.method = static_cast<uint8_t>(ed.settings().compress_method);
    }
    EXPECT_TRUE(orblib::block_on(ctx.commit()));
    return s;
  };
  orbdb::BoxId box = 0;
  {
    auto a = open_at(f);
    ASSERT_TRUE(a) << a.error().message();
    const Seen first = look(*a);
    ASSERT_EQ(first.items.size(), 1u);
    EXPECT_EQ(first.items[0].first, orbdb::DBPathSeg(kBookmarkListName));
    EXPECT_EQ(first.piece_size, kBookmarkListCfg.piece_size);
    EXPECT_EQ(first.method, kBookmarkListCfg.compress_method);
    box = first.items[0].second.box_id;
  }
  ASSERT_TRUE(child_can_lock(f));
  auto b = open_at(f);
  ASSERT_TRUE(b) << b.error().message();
  const Seen again = look(*b);
  ASSERT_EQ(again.items.size(), 1u);
  EXPECT_EQ(again.items[0].second.box_id, box);
}

TEST_F(PrefsDBTest, TheOptionsOfEveryOpen) {
  const orbdb::DBOptions o = prefs_db_options();
  EXPECT_EQ(o.idle_clean_ms, 10000u);
  EXPECT_EQ(o.rearrange_factor, 0.6f);
  EXPECT_EQ(o.free_space_ratio, 0.5);
  EXPECT_EQ(o.cache_size_limit, 0x200000u);
  EXPECT_EQ(o.cache_p_size, 128u);
  EXPECT_FALSE(o.keep_space);
  // Zero stands for 16 MiB.
  set_prefs_db_size_option(0);
  auto a = open_at(file(), PrefsDBClock::real(), quiet_options());
  set_prefs_db_size_option(0x200000);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->db()->settings().options.cache_size_limit, 0x1000000u);
}

// Another process holds the file for 200 ms: the open waits it out on real time.
TEST_F(PrefsDBTest, AnOpenRetriesWhileAnotherProcessHoldsTheFile) {
  const fs::path f = file();
  ASSERT_TRUE(open_at(f));
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int fd = ::open(f.c_str(), O_RDWR | O_CLOEXEC);
    const char ok = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 1 : 0;
    (void)!::write(ready[1], &ok, 1);
    const timespec pause{0, 200'000'000};
    ::nanosleep(&pause, nullptr);
    ::_exit(0);
  }
  ::close(ready[1]);
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(ok, 1);
  StdoutCapture capture;
  auto a = open_at(f);
  const std::string out = capture.take();
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_GE(count(out, kLoadFailed), 1u) << out;
  EXPECT_EQ(count(out, kLoadFailed), count(out, "Failed to lock db file: ")) << out;
}

// Not a database: every attempt fails and is logged; the last error comes back after the
// deadline, and the file keeps its bytes.
TEST_F(PrefsDBTest, AFileThatIsNoDatabaseFailsAfterTheDeadlineUntouched) {
  std::string truncated_head;
  {
    const fs::path real = file("real.db");
    ASSERT_TRUE(open_at(real));
    truncated_head = read_file(real).substr(0, 40);
  }
  std::mt19937 rng(29);
  std::string noise(4096, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  for (const std::string& content : {noise, truncated_head}) {
    SCOPED_TRACE(content.size());
    const fs::path f = file();
    std::ofstream(f, std::ios::binary) << content;
    FakeClock clock;
    StdoutCapture capture;
    auto a = open_at(f, clock);
    const std::string out = capture.take();
    ASSERT_FALSE(a);
    EXPECT_EQ(clock.sleeps, 100);
    EXPECT_EQ(count(out, kLoadFailed), static_cast<size_t>(clock.sleeps + 1));
    // The error returned is the last one logged.
    const size_t last = out.rfind(kLoadFailed) + kLoadFailed.size();
    EXPECT_EQ(out.substr(last, out.find('\n', last) - last), a.error().message());
    EXPECT_EQ(read_file(f), content);
  }
}

TEST_F(PrefsDBTest, LinksAndDirectoriesInPlaceOfTheFile) {
  fs::create_symlink(file("loop-b"), file("loop-a"));
  fs::create_symlink(file("loop-a"), file("loop-b"));
  fs::create_symlink(file("missing"), file("dangling"));
  fs::create_directory(file("dir.db"));
  struct Case {
    std::string path;
    std::string error;
    int attempts;  // 0: refused before any attempt
  };
  const Case cases[] = {
      {file("loop-a"), "Failed to resolve prefs db path " + file("loop-a").string(), 0},
      {file("dangling"), "Failed to resolve prefs db path " + file("dangling").string(), 0},
      {file("no-dir/prefs.db"), "Failed to create prefs db file", 0},
      {file("dir.db"), file("dir.db").string() + " is not a regular file", 101},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    FakeClock clock;
    StdoutCapture capture;
    auto a = open_at(c.path, clock);
    const std::string out = capture.take();
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().message().rfind(c.error, 0), 0u) << a.error().message();
    EXPECT_EQ(count(out, kMetadataFailed), static_cast<size_t>(c.attempts)) << out;
  }
  // Nothing was created through the dangling link.
  EXPECT_FALSE(fs::exists(file("missing")));
}

// The file vanishes between its creation and the first attempt.
TEST_F(PrefsDBTest, AFileThatVanishedFailsAtOnce) {
  const fs::path f = file();
  FakeClock clock;
  clock.on_now = [&](int reading) {
    if (reading == 1) fs::remove(f);  // the loop's first check, after the path was resolved
  };
  auto a = open_at(f, clock);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(),
            "PrefsDB path not exist: " + fs::canonical(dir_.path()).string() + "/prefs.db");
  EXPECT_EQ(clock.sleeps, 0);
}

// Another open registered the file while this one was opening it: this one shares that
// record and hands its own database back.
TEST_F(PrefsDBTest, ARegistrationThatLostTheRaceSharesTheWinner) {
  auto a = open_at(file("a.db"));
  auto b = open_at(file("b.db"));
  ASSERT_TRUE(a && b);
  orbdb::DBRef other = b->db();
  auto reg = prefs_detail::register_opened(a->canonical_path(), other);
  EXPECT_EQ(reg.handle.db(), a->db());
  EXPECT_EQ(reg.surplus, other);
  EXPECT_EQ(prefs_detail::registry_stats().records, 2u);
}

// Lets two waiting threads go at the same instant: both spin on one word that a third
// thread flips once both are spinning, so they see it within nanoseconds of each other (a
// blocking barrier's wake-ups are microseconds apart). A spinner that waits long gives its
// core away, so the third thread gets to run on a machine with few cores.
class StartingGate {
 public:
  void wait() {
    const int gen = gen_.load(std::memory_order_acquire);
    waiting_.fetch_add(1, std::memory_order_acq_rel);
    for (int spins = 0; gen_.load(std::memory_order_acquire) == gen; ++spins) {
      if (spins > 4096) std::this_thread::yield();
    }
  }
  void open_when_both_wait() {
    while (waiting_.load(std::memory_order_acquire) != 2) std::this_thread::yield();
    waiting_.store(0, std::memory_order_relaxed);
    gen_.fetch_add(1, std::memory_order_acq_rel);
  }

 private:
  std::atomic<int> waiting_{0};
  std::atomic<int> gen_{0};
};

// Handles of one file opened on 8 threads, then dropped: six of them first, the last two at
// the same moment (another pair each round). Whichever drops last, the record must leave the
// registry and the file must close; a last-holder decision taken outside the registry lock
// lets both of a pair skip it.
TEST_F(PrefsDBTest, ConcurrentDropsLeaveNothingBehind) {
  TempDir shm = TempDir::in_memory();
  const fs::path f = fs::path(shm.path()) / "prefs.db";
  constexpr int kThreads = 8;
  std::atomic<int> failures{0};
  int leaks = 0;
  int phase = 0;
  // After a round's third step every handle is gone, and so must the record be. (One left
  // behind would be shared, and so mended, by the next round's opens.)
  std::barrier step(kThreads, [&]() noexcept {
    if (++phase % 3 == 0 && prefs_detail::registry_stats().records != 0) ++leaks;
  });
  StartingGate gate;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRaceRounds / kThreads; ++round) {
        auto h = open_at(f);
        if (!h) failures.fetch_add(1);
        const bool last = t == round % kThreads || t == (round + 3) % kThreads;
        step.arrive_and_wait();
        if (!last) h = orblib::make_error("dropped");
        step.arrive_and_wait();
        if (last) {
          gate.wait();
          h = orblib::make_error("dropped");
        } else if (t == (round + 5) % kThreads) {
          gate.open_when_both_wait();
        }
        step.arrive_and_wait();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(leaks, 0);
  EXPECT_EQ(prefs_detail::registry_stats().records, 0u);
  EXPECT_TRUE(orblib::test_support::eventually(
      [] { return prefs_detail::registry_stats().reachable == 0; }, std::chrono::seconds(10)));
  EXPECT_TRUE(child_can_lock(f));
}

TEST(PrefsDBPath, PrefsDbInTheDataDirectory) {
  TempDir dir;
  auto r = orblib::test_support::run_in_child([&] {
    ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
    auto p = prefs_db_path();
    ::setenv("XDG_DATA_HOME", "/nonexistent-elsewhere", 1);
    auto again = prefs_db_path();
    const bool ok =
        p && again && *p == fs::path(dir.path()) / app_dir_name() / "prefs.db" && *again == *p;
    ::_exit(ok ? 0 : 1);
  });
  EXPECT_EQ(r.exit_code, 0) << r.out;
}

}  // namespace
}  // namespace orbgui
