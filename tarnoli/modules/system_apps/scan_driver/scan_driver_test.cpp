// Scan roots, de-duplication and the driver's runs over generated XDG trees and bundles.
#include "tarnoli/modules/system_apps/scan_driver/scan_driver.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webp/decode.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "orblib/macros/logger.h"
#include "orblib/task/block_on.h"
#include "orblib/task/combinators.h"
#include "orblib/utils/image/test_support/image_fixtures.h"

namespace tarnoli::system_apps {
namespace {

namespace fs = std::filesystem;
using app_scanner::AppEnv;

// A throwaway directory tree for one test. Fixtures are given by paths relative to its root, and
// the whole tree goes when the object does.
class ScanTree {
 public:
  ScanTree() {
    // mkdtemp writes the generated name into this buffer, so it has to be a writable array and not
    // a string literal.
    char tmpl[] = "/tmp/scan_driver_test.XXXXXX";
    root_ = ::mkdtemp(tmpl);
  }
  ~ScanTree() {
    // The error_code overload keeps a failed clean-up from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }
  fs::path write(const std::string& rel, std::string_view bytes, mode_t mode = 0644) {
    const fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    // The temporary stream is closed at the end of this statement, so the bytes are on file before
    // the mode is set. The explicit chmod also gives the requested bits whatever the umask is.
    std::ofstream(p, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    ::chmod(p.c_str(), mode);
    return p;
  }
  void set_mtime(const std::string& rel, time_t sec) {
    // Sets access and modification time to the same whole second. The assertion below returns only
    // from this helper on failure; the calling test goes on.
    struct timespec ts[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / rel).c_str(), ts, 0), 0) << rel;
  }
  // An app bundle with an XML Info.plist; `extra` are further <key>/<value> pairs.
  void bundle(const std::string& rel, const std::string& id, const std::string& extra = "") {
    // The id doubles as the bundle name, and `extra` is pasted into the dict unescaped, so it must
    // be well-formed XML.
    write(rel + "/Contents/Info.plist",
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
          "<key>CFBundleIdentifier</key><string>" +
              id +
              "</string>"
              "<key>CFBundleName</key><string>" +
              id +
              "</string>"
              "<key>CFBundleExecutable</key><string>run</string>" +
              extra + "</dict></plist>\n");
  }
  // Writes a desktop entry and returns its full path. An empty `icon` leaves the Icon key out
  // altogether instead of writing an empty value.
  std::string entry(const std::string& rel, const std::string& name, const std::string& exec,
                    const std::string& icon = "") {
    std::string text = "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exec + "\n";
    if (!icon.empty()) text += "Icon=" + icon + "\n";
    return write(rel, text).native();
  }

 private:
  fs::path root_;
};

// Points the home, data and program directories into the tree, so the default roots and bare Exec
// names resolve to fixtures and not to the machine's own apps. The order usr/share, then
// opt/share, is the order of the roots.
AppEnv env_of(const ScanTree& t) {
  return AppEnv{{"HOME=" + (t.root() / "home").native(),
                 "XDG_DATA_HOME=" + (t.root() / "home/.local/share").native(),
                 "XDG_DATA_DIRS=" + (t.root() / "usr/share").native() + ":" +
                     (t.root() / "opt/share").native(),
                 "PATH=" + (t.root() / "bin").native(), "LANG=C"}};
}

TEST(ScanRootsTest, XdgRootsAndTheirOrder) {
  // The trailing colon leaves an empty last element, which must not become a root: one user root
  // plus /a and /b makes three.
  const AppEnv env{{"HOME=/h", "XDG_DATA_DIRS=/a:/b:"}};
  auto roots = default_scan_roots(env);
  ASSERT_EQ(roots.size(), 3u);
  EXPECT_EQ(roots[0].path, "/h/.local/share/applications");
  EXPECT_EQ(roots[1].path, "/a/applications");
  EXPECT_EQ(roots[2].path, "/b/applications");
  // With neither HOME nor XDG_DATA_DIRS set, the user root comes from XDG_DATA_HOME and two
  // standard system directories follow it.
  auto bare = default_scan_roots(AppEnv{{"XDG_DATA_HOME=/d"}});
  ASSERT_EQ(bare.size(), 3u);
  EXPECT_EQ(bare[0].path, "/d/applications");
  EXPECT_EQ(bare[2].path, "/usr/share/applications");
  // Repeated and trailing slashes do not matter, but a shared text prefix is not enough: "/a/b"
  // and "/a/bc" differ in their last component.
  EXPECT_TRUE(same_path("/a//b/", "/a/b"));
  EXPECT_FALSE(same_path("/a/b", "/a/bc"));
}

// Four files give three records. The id comes from the path below the root, so kde4/foo.desktop is
// "kde4-foo" and does not clash with "foo", while the user's foo hides the system one.
TEST(ScanRootsTest, DesktopEntriesUserFirstIdsAndSharedExecPaths) {
  orblib::logger::ensure_init();
  ScanTree t;
  // Executable, because the entries name it without a directory and it has to be found through
  // PATH.
  t.write("bin/wrap", "#!/bin/sh\n", 0755);
  t.entry("home/.local/share/applications/foo.desktop", "Mine", "wrap --a");
  t.entry("usr/share/applications/foo.desktop", "System", "wrap --b");
  t.entry("usr/share/applications/kde4/foo.desktop", "Kde", "wrap --c");
  t.entry("opt/share/applications/solo.desktop", "Solo", "/bin/true");
  const AppEnv env = env_of(t);
  auto cx = app_scanner::ScanContext::from_env(env);
  const auto roots = default_scan_roots(env);
  ScanResult r = scan_all_roots(roots, roots, cx, nullptr, 128);
  ASSERT_EQ(r.by_bundle_id.size(), 3u);
  EXPECT_EQ(r.by_bundle_id.at("foo").display_names.base, "Mine");
  EXPECT_EQ(r.by_bundle_id.at("kde4-foo").display_names.base, "Kde");
  EXPECT_FALSE(r.by_bundle_id.at("foo").from_extra_dir);
  auto map = build_published_map(r.list);
  // "Mine" and "Kde" both start this program, so its path cannot stand for one app and is left out
  // of the map. Each record is still found by its own path.
  const std::string wrap = fs::canonical(t.root() / "bin/wrap").native();
  EXPECT_FALSE(map->contains(wrap));  // claimed by two records
  EXPECT_TRUE(map->contains(r.by_bundle_id.at("foo").path));
  EXPECT_TRUE(map->contains(r.by_bundle_id.at("kde4-foo").path));
  // Only "Solo" starts this one, so its program path is a key. It is compared in canonical form,
  // since /bin may be a symbolic link.
  EXPECT_TRUE(map->contains(fs::canonical("/bin/true").native()));
  publish_scanned_apps(map);
  EXPECT_EQ(scanned_apps_snapshot(), map);
}

// Each bundle below tries one rule for listing or choosing a copy, and the case table further down
// gives the expected outcome. All go through a single scan, so the rules are also tested side by
// side.
TEST(ScanRootsTest, BundleEdgeCases) {
  orblib::logger::ensure_init();
  const app_scanner::PlistNative* linked = app_scanner::linked_plist_native();
  if (!linked) GTEST_SKIP() << "no native module in this build";
  app_scanner::set_plist_native(*linked);
  ScanTree t;
  const std::string sys = (t.root() / "System/Library").native() + "/";
  // Same id in the default root and an extra dir, newer extra copy wins; equal: the default.
  t.bundle("Applications/Newer.app", "com.newer");
  t.bundle("extra/Newer.app", "com.newer");
  // Times are set after the bundles are written, because creating files inside a directory changes
  // its modification time.
  t.set_mtime("Applications/Newer.app", 1000);
  t.set_mtime("extra/Newer.app", 2000);
  t.bundle("Applications/Tie.app", "com.tie");
  t.bundle("extra/Tie.app", "com.tie");
  // With equal times the newer-copy rule cannot decide, so the copy in the default root must win.
  t.set_mtime("Applications/Tie.app", 1000);
  t.set_mtime("extra/Tie.app", 1000);
  // Agent and Shown carry the same flag and differ only in place: directly in CoreServices the app
  // is hidden, in its Applications folder it is listed.
  t.bundle("System/Library/CoreServices/Agent.app", "com.agent", "<key>LSUIElement</key><true/>");
  t.bundle("System/Library/CoreServices/Applications/Shown.app", "com.shown",
           "<key>LSUIElement</key><true/>");
  t.bundle("System/Library/CoreServices/Png.app", "com.png");
  // The content is not a real image; the file's presence is what separates Png from the otherwise
  // alike Bare, which is not listed. The upper-case name checks that case does not matter.
  t.write("System/Library/CoreServices/Png.app/Contents/Resources/ICON.PNG", "x");
  t.bundle("System/Library/CoreServices/Bare.app", "com.bare");
  t.bundle("Applications/Background.app", "com.background", "<key>LSBackgroundOnly</key><true/>");
  t.bundle("Applications/Dock.app", "com.apple.dock");
  // A leading dot does not hide a bundle. Deep.app lies one folder lower in a root that is not
  // searched recursively, so it must not turn up.
  t.bundle("flat/.Dot.app", "com.dot");
  t.bundle("flat/Sub/Deep.app", "com.flat.deep");
  // This bundle is itself given as a root, and both it and the helper app nested inside it are
  // expected in the list.
  t.bundle("Root.app", "com.root");
  t.bundle("Root.app/Contents/Helpers/Inner.app", "com.inner");
  const std::vector<ScanRoot> defaults = {{t.root() / "Applications", true},
                                          {t.root() / "System/Library/CoreServices", true}};
  const std::vector<ScanRoot> extra = {{t.root() / "extra", true},
                                       {t.root() / "flat", false},
                                       {t.root() / "Root.app", true},
                                       {t.root() / "missing", true}};
  auto cx = app_scanner::ScanContext::from_env(AppEnv{});
  ScanResult r = scan_all_roots(scan_roots(defaults, extra), defaults, cx, nullptr, 128, sys);
  struct Case {
    std::string id;
    bool listed;
    std::string path_below;  // where the listed copy is
  };
  const Case cases[] = {
      {"com.newer", true, "extra/Newer.app"},
      {"com.tie", true, "Applications/Tie.app"},
      {"com.agent", false, ""},
      {"com.shown", true, "System/Library/CoreServices/Applications/Shown.app"},
      {"com.png", true, "System/Library/CoreServices/Png.app"},
      {"com.bare", false, ""},
      {"com.background", true, "Applications/Background.app"},
      {"com.apple.dock", false, ""},
      {"com.dot", true, "flat/.Dot.app"},
      {"com.flat.deep", false, ""},
      {"com.root", true, "Root.app"},
      {"com.inner", true, "Root.app/Contents/Helpers/Inner.app"},
  };
  for (const auto& c : cases) {
    auto it = r.by_bundle_id.find(c.id);
    // Checks presence and absence alike. It has to be an ASSERT, because the lines below
    // dereference the iterator.
    ASSERT_EQ(it != r.by_bundle_id.end(), c.listed) << c.id;
    if (!c.listed) continue;
    EXPECT_EQ(it->second.path, (t.root() / c.path_below).native()) << c.id;
  }
  // The flag follows the copy that won, not the mere existence of a copy in an extra directory.
  EXPECT_TRUE(r.by_bundle_id.at("com.newer").from_extra_dir);
  EXPECT_FALSE(r.by_bundle_id.at("com.tie").from_extra_dir);
  // A root that does not exist is reported among the failures and does not stop the other roots
  // from being scanned.
  EXPECT_TRUE(std::ranges::any_of(
      r.failures, [](const auto& f) { return f.second == "Directory does not exist"; }));
}

TEST(ScanRootsTest, DisplayNamesByLanguage) {
  ScannedApp a;
  a.display_names.base = "Files";
  a.display_names.by_lang = {{"de", "Dateien"}, {"zh-CN", "文件"}, {"not a tag!", "x"}};
  // "zh" picks up the regional "zh-CN", "fr" has no match and adds nothing, and "de" is dropped
  // because nobody asked for it. The base name comes first, without a language, which makes two
  // names.
  auto names = a.all_display_names({"zh", "fr"});
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0].first, std::nullopt);
  EXPECT_EQ(names[0].second, "Files");
  EXPECT_EQ(names[1].first, "zh-CN");
}

// ---- the driver ----------------------------------------------------------------------------

// The icon rows and the working copy in memory, counting what is written.
class MemoryIconStore : public IconStore {
 public:
  struct Row {
    std::string app_path;
    uint64_t icon_mtime;
    std::vector<uint8_t> webp;
  };
  // Stands for the database: clear() does not touch it, so it shows what was committed apart from
  // the working copy.
  std::map<uint64_t, Row> rows;
  // Only ever counts up, so the number of a removed row is not given out again.
  uint64_t next_row = 0;
  std::unordered_map<std::string, CachedIcon> working;
  // Holds apps with actual image bytes only, so it can be smaller than `working`.
  std::map<std::string, std::vector<uint8_t>> icon_map;
  uint64_t epoch = 0;
  // Called at the end of write(), when the rows are stored but apply() has not run yet.
  std::function<void()> between_plan_and_apply;  // a trim injected by a test
  bool fail_write = false;

  orblib::Future<orblib::Result<View>> view() override {
    // Suspends once, so a run really pauses at the store and another request can arrive in the
    // meantime.
    auto y = orblib::task::yield_now();
    co_await y;
    if (working.empty()) reload();
    // The view is a copy, so a later clear() does not change what the run planned with; the epoch
    // is how the run notices it.
    co_return View{working, epoch};
  }
  orblib::Future<orblib::Result<std::vector<uint64_t>>> write(
      std::vector<std::pair<std::string, uint64_t>> stale,
      std::vector<ExtractedIcon> icons) override {
    auto y = orblib::task::yield_now();
    co_await y;
    // Fails before any row is touched, as a transaction that was rolled back would.
    if (fail_write) co_return orblib::make_error("disk full");
    for (const auto& [path, row] : stale) rows.erase(row);
    std::vector<uint64_t> pushed;
    for (const auto& i : icons) {
      if (i.row) {
        rows[*i.row] = Row{i.app_path, i.icon_mtime, i.webp};
      } else {
        rows[next_row] = Row{i.app_path, i.icon_mtime, i.webp};
        // Numbers are returned in the order of the new icons, which is how run_scan matches them
        // up again.
        pushed.push_back(next_row++);
      }
    }
    if (between_plan_and_apply) between_plan_and_apply();
    co_return pushed;
  }
  void apply(const std::vector<std::pair<std::string, uint64_t>>& stale,
             const std::vector<ExtractedIcon>& icons, uint64_t seen_epoch) override {
    // If the view was taken at epoch 0 and a clear has moved it to 1, the update is dropped and
    // the copy stays empty for the next view() to reload.
    if (seen_epoch != epoch) return;
    for (const auto& s : stale) {
      working.erase(s.first);
      icon_map.erase(s.first);
    }
    for (const auto& i : icons) {
      // The row is always set by now: run_scan carried it over from the view or filled it in from
      // the pushed numbers. The entry is kept even for an empty icon, which is what prevents a
      // retry.
      working[i.app_path] = CachedIcon{i.icon_mtime, *i.row};
      if (i.webp.empty()) {
        icon_map.erase(i.app_path);
      } else {
        icon_map[i.app_path] = i.webp;
      }
    }
  }
  void clear() {
    working.clear();
    icon_map.clear();
    ++epoch;
  }
  // Adds to both maps without emptying them first, so it is meant for a copy that is empty.
  void reload() {
    for (const auto& [row, r] : rows) {
      working[r.app_path] = CachedIcon{r.icon_mtime, row};
      if (!r.webp.empty()) icon_map[r.app_path] = r.webp;
    }
  }
};

// A native module whose every bundle icon is one 50 % red pixel, premultiplied.
std::atomic<int> g_native_outstanding{0};
// Counts each buffer handed out, and fake_free counts it back, so a balance of zero proves that
// nothing leaked. The extra byte keeps malloc from being asked for zero bytes.
app_scanner::NativeBytesHandle fake_copy(app_scanner::NativeBytesRef b) {
  ++g_native_outstanding;
  auto* p = static_cast<uint8_t*>(::malloc(b.len + 1));
  std::memcpy(p, b.ptr, b.len);
  return {p, b.len};
}
app_scanner::NativeBytesHandle fake_icon(app_scanner::NativeStrView, uint32_t) {
  ++g_native_outstanding;
  const uint8_t reply[] = {1, 0, 0, 0, 1, 0, 0, 0, 128, 0, 0, 128};
  auto* p = static_cast<uint8_t*>(::malloc(sizeof reply));
  std::memcpy(p, reply, sizeof reply);
  return {p, sizeof reply};
}
void fake_free(uint8_t* p) {
  --g_native_outstanding;
  ::free(p);
}
const IconNative kFakeNative{fake_copy, fake_icon, fake_free};

// A complete environment with two desktop apps, a small icon theme, an in-memory store and the
// counting native table. Tests change single parts of it before calling run().
struct DriverFixture {
  ScanTree t;
  std::shared_ptr<ScanDriverEnv> env = std::make_shared<ScanDriverEnv>();
  std::shared_ptr<MemoryIconStore> store = std::make_shared<MemoryIconStore>();
  std::shared_ptr<ScanCounters> counters = std::make_shared<ScanCounters>();
  int handed_over = 0;

  DriverFixture() {
    orblib::logger::ensure_init();
    // Bundles can be read only when a plist module is linked; the desktop-entry tests work without
    // one.
    if (const auto* linked = app_scanner::linked_plist_native())
      app_scanner::set_plist_native(*linked);
    t.write("usr/share/icons/hicolor/index.theme",
            "[Icon Theme]\nName=hicolor\nDirectories=48x48/apps\n\n[48x48/apps]\nSize=48\n");
    // 2 x 2 pixels of 4 bytes each make the 16 bytes.
    const auto png = orblib::image_utils::test::encode_png(2, 2, std::vector<uint8_t>(16, 200));
    t.write("usr/share/icons/hicolor/48x48/apps/one.png",
            std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
    t.write("usr/share/icons/hicolor/48x48/apps/two.png",
            std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
    t.entry("usr/share/applications/one.desktop", "One", "/bin/true", "one");
    t.entry("usr/share/applications/two.desktop", "Two", "/bin/false", "two");
    env->app_env = env_of(t);
    // Derived from app_env, so that has to be assigned first; the same goes for the icon
    // environment below.
    env->default_roots = default_scan_roots(env->app_env);
    env->icon_env = IconThemeEnv::from_env(env->app_env);
    // Leaves the generated theme as the only source, so an icon installed on the machine cannot be
    // picked up.
    env->icon_env.pixmaps.clear();
    env->native = &kFakeNative;
  }
  ScanReport run() {
    auto f = run_scan(env, store, counters, [this](const ScanReport&) { ++handed_over; });
    // gtest streams the message only when the expectation fails, so error() is not read on
    // success. A failed run yields an empty report and the test goes on.
    auto r = orblib::block_on(std::move(f));
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.value_or(ScanReport{});
  }
  // A set hides duplicates, so comparing its size with the number of rows shows whether an app was
  // stored twice.
  std::set<std::string> row_paths() const {
    std::set<std::string> out;
    for (const auto& [row, r] : store->rows) out.insert(r.app_path);
    return out;
  }
};

TEST(ScanDriverTest, QuietRescanTouchedIconAndRemovedApp) {
  DriverFixture f;
  // No such icon and no fallback in the theme: a row with empty bytes, not retried.
  f.t.entry("usr/share/applications/bare.desktop", "Bare", "/bin/true", "no-such-icon");
  ScanReport first = f.run();
  EXPECT_EQ(first.apps, 3u);
  EXPECT_EQ(first.extracted, 3u);
  EXPECT_EQ(f.store->rows.size(), 3u);
  EXPECT_EQ(f.store->icon_map.size(), 2u);
  // Three, although only two icons exist: the counter goes up before the lookup, so the failed
  // attempt counts as well.
  EXPECT_EQ(f.counters->renders.load(), 3u);

  const uint64_t writes = f.counters->db_writes;
  ScanReport quiet = f.run();
  EXPECT_EQ(quiet.extracted, 0u);
  EXPECT_EQ(f.counters->renders.load(), 3u);
  EXPECT_EQ(f.counters->native_calls.load(), 0u);
  // The empty row of "bare" has a matching time too, so the second run neither looks for its icon
  // nor writes anything.
  EXPECT_EQ(f.counters->db_writes.load(), writes);
  // A run that changes nothing still hands its report over.
  EXPECT_EQ(f.handed_over, 2);

  // A newer icon file re-extracts that app only.
  f.t.set_mtime("usr/share/icons/hicolor/48x48/apps/two.png", time(nullptr) + 100);
  // Only the image was touched, not two.desktop, so the app's icon time has to follow the icon
  // file.
  ScanReport touched = f.run();
  ASSERT_EQ(touched.icons.size(), 1u);
  EXPECT_EQ(touched.icons[0].app_path,
            (f.t.root() / "usr/share/applications/two.desktop").native());
  EXPECT_EQ(f.store->rows.size(), 3u);  // replaced in place

  fs::remove(f.t.root() / "usr/share/applications/one.desktop");
  ScanReport removed = f.run();
  EXPECT_EQ(removed.stale, 1u);
  EXPECT_EQ(f.row_paths(),
            (std::set<std::string>{touched.icons[0].app_path,
                                   (f.t.root() / "usr/share/applications/bare.desktop").native()}));
  // Of the two remaining rows "bare" has no bytes, which leaves one image.
  EXPECT_EQ(f.store->icon_map.size(), 1u);
  EXPECT_FALSE(scanned_apps_snapshot()->contains(
      (f.t.root() / "usr/share/applications/one.desktop").native()));
}

TEST(ScanDriverTest, BundleIconsThroughTheNativeCallStraightened) {
  DriverFixture f;
  if (!app_scanner::linked_plist_native()) GTEST_SKIP() << "no native module in this build";
  f.t.bundle("extra/Red.app", "com.red");
  f.env->extra_roots = {{f.t.root() / "extra", true}};
  f.env->icon_size = [] { return 5000u; };  // out of range: 128, with a Warn
  f.run();
  // The two desktop entries are rendered through the theme and do not count here; only the bundle
  // does.
  EXPECT_EQ(f.counters->native_calls.load(), 1u);
  EXPECT_EQ(g_native_outstanding.load(), 0);  // the path copy and the reply went back
  const auto& webp = f.store->icon_map.at((f.t.root() / "extra/Red.app").native());
  int w = 0, h = 0;
  uint8_t* px = WebPDecodeRGBA(webp.data(), webp.size(), &w, &h);
  ASSERT_NE(px, nullptr);
  // The pixel comes in premultiplied and must be stored straight: red 128 under alpha 128 gives
  // 128 * 255 / 128 = 255, while alpha itself stays 128.
  EXPECT_EQ(std::vector<uint8_t>(px, px + 4), (std::vector<uint8_t>{255, 0, 0, 128}));
  WebPFree(px);
}

TEST(ScanDriverTest, StoreErrorEndsTheRunAfterPublishing) {
  DriverFixture f;
  f.store->fail_write = true;
  // Called directly because the fixture's run() expects success.
  auto r = orblib::block_on(
      run_scan(f.env, f.store, f.counters, [&](const ScanReport&) { ++f.handed_over; }));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "disk full");
  EXPECT_EQ(f.handed_over, 0);
  // There were no rows to load, and the failed write ended the run before apply() could add
  // entries.
  EXPECT_TRUE(f.store->working.empty());
  EXPECT_TRUE(scanned_apps_snapshot()->contains(
      (f.t.root() / "usr/share/applications/one.desktop").native()));
}

TEST(ScanDriverTest, TrimBetweenPlanAndApplyLeavesTheMapEmpty) {
  DriverFixture f;
  // The clear moves the epoch from 0 to 1 after the commit, while apply() still gets the 0 seen by
  // the view.
  f.store->between_plan_and_apply = [&] { f.store->clear(); };
  f.run();
  EXPECT_TRUE(f.store->icon_map.empty());
  EXPECT_EQ(f.store->rows.size(), 2u);  // committed all the same
  f.store->between_plan_and_apply = nullptr;
  // The committed rows are enough to rebuild the map, so no icon has to be extracted again.
  f.store->reload();
  EXPECT_EQ(f.store->icon_map.size(), 2u);
}

TEST(ScanDriverTest, GateSerialisesRunsAndFoldsRequests) {
  DriverFixture f;
  ScanGate gate;
  int runs = 0;
  ScanGate::Run run = [&]() -> orblib::Future<orblib::Result<void>> {
    // The inner lambda is the coroutine and takes its state as parameters, which are copied into
    // the coroutine frame. Captures would live in the temporary lambda object, which is gone once
    // this call returns.
    return [](DriverFixture* fx, int* n) -> orblib::Future<orblib::Result<void>> {
      ++*n;
      auto s = run_scan(fx->env, fx->store, fx->counters, nullptr);
      auto r = co_await s;
      // Drops the report, since the gate deals only in success or error.
      if (!r) co_return std::unexpected(r.error());
      co_return orblib::Result<void>{};
    }(&f, &runs);
  };
  // Two at once: the second folds into the first, which runs once more.
  std::vector<orblib::Future<orblib::Result<void>>> both;
  both.push_back(gate.request(run));
  both.push_back(gate.request(run));
  auto results = orblib::block_on(orblib::into_future(orblib::join_all(std::move(both))));
  for (const auto& r : results) EXPECT_TRUE(r.has_value());
  EXPECT_EQ(runs, 2);
  // The second pass finds both icons in the working copy and plans nothing, so no rows are added.
  EXPECT_EQ(f.store->rows.size(), 2u);  // no duplicate rows
  EXPECT_EQ(f.row_paths().size(), 2u);

  // Ten requests during a run give one more run.
  runs = 0;
  ScanGate::Run noisy = [&]() -> orblib::Future<orblib::Result<void>> {
    return [](ScanGate* g, ScanGate::Run inner, int* n) -> orblib::Future<orblib::Result<void>> {
      ++*n;
      // Only the first pass makes requests; if every pass did, the gate would never come to rest.
      if (*n == 1) {
        for (int i = 0; i < 10; ++i) {
          // Made from inside the running pass, so it has to return at once: waiting for the lock
          // that this very pass holds would never end. The `inner` function is not called either,
          // as a folded request repeats the runner's own function.
          auto req = g->request(inner);
          auto r = co_await req;
          (void)r;
        }
      }
      co_return orblib::Result<void>{};
    }(&gate, run, &runs);
  };
  auto once = orblib::block_on(gate.request(noisy));
  EXPECT_TRUE(once.has_value());
  // The ten requests set the same flag, so one extra pass of `noisy` answers them all: 1 + 1 = 2.
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace tarnoli::system_apps
