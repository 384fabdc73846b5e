// The window list over a stand-in native module, the application index, the watcher's
// publication and bursts over a counting platform, and the recency order.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "orblib/task/block_on.h"
#include "orblib/task/task.h"
#include "orblib/test_support/child_process.h"
#include "orblib/test_support/eventually.h"
#include "tarnoli/modules/system_apps/app_scanner/app_scanner.h"
#include "tarnoli/windows_management/switcher.h"
#include "tarnoli/windows_management/watcher.h"
#include "tarnoli/windows_management/window_info.h"

namespace tarnoli::windows_management {
namespace {

// ---- a stand-in for the window backend ------------------------------------------------

std::string g_wm_reply;
// The native entries are bare function pointers and cannot capture, so the fakes read globals.
// Values carry over from one test to the next, and a test that depends on one sets it first.
bool g_wm_show_other = false;
int32_t g_wm_activate_code = 0;

HostStringHandle wm_fake_list() {
  if (g_wm_reply.empty()) return {};
  // The copy is exactly size() bytes with no terminating zero, so a reader has to go by the length
  // in the handle.
  char* p = static_cast<char*>(std::malloc(g_wm_reply.size()));
  std::memcpy(p, g_wm_reply.data(), g_wm_reply.size());
  return {p, g_wm_reply.size()};
}
int32_t wm_fake_activate(uint64_t) {
  return g_wm_activate_code;
}
bool wm_fake_show_other() {
  return g_wm_show_other;
}

NativeWindowCalls wm_fake_calls() {
  return {&wm_fake_list, &wm_fake_activate, nullptr};
}

// The id comes first, so its digits start at offset 6, right after {"id": in the text. The
// bad-integer cases below replace the character at that offset and break if the member order
// changes.
std::string wm_window_json(uint64_t id, std::string_view title, int pid = 7) {
  return fmt::format(
      R"({{"id":{},"title":"{}","appName":"App","appExecPath":"/bin/app","appBundlePath":"","pid":{}}})",
      id, title, pid);
}
// `alive` is pasted in as it is, a comma-separated list of numbers, so a test can name ids that
// have no window in the reply.
std::string wm_scan_json(const std::vector<std::string>& windows, std::string_view alive) {
  std::string list;
  for (const auto& w : windows) list += (list.empty() ? "" : ",") + w;
  return fmt::format(R"({{"windows":[{}],"alive_ids":[{}]}})", list, alive);
}

// Marks are appended to `other` without clearing it, hence the clear() calls between scans in the
// tests.
std::vector<std::pair<uint64_t, std::string>> wm_ids_titles(const std::vector<WindowInfo>& ws,
                                                            std::vector<bool>* other = nullptr) {
  std::vector<std::pair<uint64_t, std::string>> out;
  for (const auto& w : ws) {
    out.emplace_back(w.id, w.title);
    if (other) other->push_back(w.on_other_desktop);
  }
  return out;
}

using IdTitles = std::vector<std::pair<uint64_t, std::string>>;

// Each step relies on what `seen` kept from the scan before, so the scans cannot be reordered or
// run alone.
TEST(WindowList, OnScreenThenRememberedWindowsByAliveIds) {
  SeenWindows seen;
  X11WindowPlatform p(wm_fake_calls(), &wm_fake_show_other, seen);
  // The index is shared by the whole process; emptied here so that no entry can rename these
  // windows.
  set_window_app_index({});

  // Setting off: exactly the native windows, in order.
  g_wm_show_other = false;
  // Window 2 is listed before window 1 to show that the reply's order is kept and nothing is
  // sorted by id.
  g_wm_reply = wm_scan_json({wm_window_json(2, "b"), wm_window_json(1, "a")}, "1,2");
  auto r = p.scan_windows();
  ASSERT_TRUE(r) << r.error().message();
  std::vector<bool> other;
  EXPECT_EQ(wm_ids_titles(*r, &other), (IdTitles{{2, "b"}, {1, "a"}}));
  EXPECT_EQ(other, (std::vector<bool>{false, false}));

  // Window 1 left the screen but is alive: remembered, but hidden while the setting is off.
  g_wm_reply = wm_scan_json({wm_window_json(2, "b2")}, "1,2");
  EXPECT_EQ(wm_ids_titles(*p.scan_windows()), (IdTitles{{2, "b2"}}));

  // Setting on: appended with its last on-screen title, marked.
  g_wm_show_other = true;
  // Window 1 was last on screen two scans ago. It was carried through the scan between, although
  // that one hid it, and so still has the title "a".
  g_wm_reply = wm_scan_json({wm_window_json(2, "b3")}, "1,2");
  other.clear();
  EXPECT_EQ(wm_ids_titles(*p.scan_windows(), &other), (IdTitles{{2, "b3"}, {1, "a"}}));
  EXPECT_EQ(other, (std::vector<bool>{false, true}));

  // Back on screen: once, with its current data.
  g_wm_reply = wm_scan_json({wm_window_json(1, "a-new"), wm_window_json(2, "b3")}, "1,2");
  other.clear();
  EXPECT_EQ(wm_ids_titles(*p.scan_windows(), &other), (IdTitles{{1, "a-new"}, {2, "b3"}}));
  EXPECT_EQ(other, (std::vector<bool>{false, false}));

  // Matched by window number alone: the pid in the upper half does not matter.
  g_wm_reply = wm_scan_json({wm_window_json(2, "b3")}, std::to_string((7ULL << 32) | 1) + ",2");
  EXPECT_EQ(wm_ids_titles(*p.scan_windows()), (IdTitles{{2, "b3"}, {1, "a-new"}}));

  // Gone from alive_ids: forgotten for good.
  g_wm_reply = wm_scan_json({wm_window_json(2, "b3")}, "2");
  EXPECT_EQ(wm_ids_titles(*p.scan_windows()), (IdTitles{{2, "b3"}}));
  // Naming 1 as alive again does not bring it back: the scan before dropped its record, and
  // update() looks only at records it still has.
  g_wm_reply = wm_scan_json({wm_window_json(2, "b3")}, "1,2");
  EXPECT_EQ(wm_ids_titles(*p.scan_windows()), (IdTitles{{2, "b3"}}));
}

// A failed scan has to return before it reaches seen_.update. The window "kept" shows this after
// each bad reply.
TEST(WindowList, BadRepliesFailAndKeepTheRememberedWindows) {
  SeenWindows seen;
  X11WindowPlatform p(wm_fake_calls(), &wm_fake_show_other, seen);
  g_wm_show_other = true;
  g_wm_reply = wm_scan_json({wm_window_json(5, "kept")}, "5");
  ASSERT_TRUE(p.scan_windows());

  // Neither this reply nor the next names window 5 as alive, so accepting one would drop "kept"
  // and fail the check in the loop.
  const std::string dup_title =
      R"({"windows":[{"id":1,"title":"a","title":"b","appName":"","appExecPath":"","appBundlePath":"","pid":1}],"alive_ids":[]})";
  const std::string no_pid =
      R"({"windows":[{"id":1,"title":"a","appName":"","appExecPath":"","appBundlePath":""}],"alive_ids":[1]})";
  struct Case {
    std::string reply;
    std::string error;
  } cases[] = {
      {"", "native returned empty string"},
      {"{}", "Failed to parse windows JSON: missing field `windows`"},
      {R"({"windows":[]})", "Failed to parse windows JSON: missing field `alive_ids`"},
      {no_pid, "Failed to parse windows JSON: missing field `pid`"},
      {wm_scan_json({wm_window_json(1, "a").replace(6, 1, "-1")}, "1"),
       "Failed to parse windows JSON: invalid value: integer `-1`, expected u64"},
      {wm_scan_json({wm_window_json(1, "a").replace(6, 1, "18446744073709551616")}, "1"),
       "Failed to parse windows JSON: invalid type: floating point `1.8446744073709552e+19`, "
       "expected u64"},
      {dup_title, "Failed to parse windows JSON: duplicate field `title`"},
      {"[[], [1], 3]",
       "Failed to parse windows JSON: invalid length 3, expected struct RawScan "
       "with 2 elements"},
  };
  // 18446744073709551616 is 2 to the power 64, one more than uint64_t can hold, so the JSON reader
  // makes it a floating point number and the error speaks of a wrong type. The -1 stays an integer
  // and is refused as a wrong value.
  for (const auto& c : cases) {
    g_wm_reply = c.reply;
    auto r = p.scan_windows();
    ASSERT_FALSE(r) << c.reply;
    EXPECT_EQ(r.error().message(), c.error) << c.reply;
    // An ASSERT, because contents()[0] on the next line would read past the end of an empty list.
    ASSERT_EQ(seen.contents().size(), 1u);
    EXPECT_EQ(seen.contents()[0].title, "kept");
  }
  // The array form reads the same records.
  g_wm_reply = R"([[[9,"t","n","/x","",3]],[9]])";
  auto r = p.scan_windows();
  ASSERT_TRUE(r) << r.error().message();
  // Window 5 is not among the alive ids, so it is not appended although the setting is on.
  EXPECT_EQ(wm_ids_titles(*r), (IdTitles{{9, "t"}}));
  EXPECT_EQ((*r)[0].pid, 3);
}

TEST(WindowList, ActivationCodesBecomeTheirTexts) {
  // Takes the process-wide SeenWindows by default, which stays untouched because this test never
  // scans.
  X11WindowPlatform p(wm_fake_calls(), &wm_fake_show_other);
  const std::pair<int32_t, const char*> cases[] = {
      {0, ""},
      {1, "app not found"},
      {2, "sandboxed: multi-window app — specific-window switch unavailable"},
      {3, "window not on the current desktop — cannot jump to it directly"},
      {-7, "Failed to activate window (error code: -7)"},
  };
  for (auto [code, text] : cases) {
    g_wm_activate_code = code;
    auto r = p.activate_window(1);
    // Success has no error text and is read as an empty string, to fit the first row.
    EXPECT_EQ(r ? std::string() : r.error().message(), text);
  }
}

TEST(WindowAppIndex, MatchesClassInstanceDesktopIdThenProgram) {
  namespace fs = std::filesystem;
  // The process id in the name keeps test processes running side by side out of each other's
  // directory.
  const fs::path dir = fs::temp_directory_path() / fmt::format("wm_index_{}", ::getpid());
  fs::create_directories(dir);
  std::ofstream(dir / "editor-bin") << "x";
  // Gives a program path that differs from the entry's as text and equals it only once realpath
  // has resolved the link.
  fs::create_symlink(dir / "editor-bin", dir / "editor-link");

  std::vector<system_apps::app_scanner::ParsedBundle> apps(4);
  // Position i in both arrays describes apps[i]. Only the first has a window class, so the other
  // entries can be found by desktop id or program alone.
  const char* ids[] = {"org.example.Term", "gimp", "editor", "hidden"};
  const char* classes[] = {"XTerm", "", "", ""};
  for (size_t i = 0; i < apps.size(); ++i) {
    apps[i].kind = system_apps::app_scanner::AppKind::DesktopEntry;
    apps[i].bundle_id = ids[i];
    apps[i].path = fmt::format("/apps/{}.desktop", ids[i]);
    apps[i].display_names.base = fmt::format("Name {}", i);
    apps[i].startup_wm_class = classes[i];
  }
  apps[2].exec_path = (dir / "editor-bin").string();
  apps[3].display_names.base.clear();  // an entry without a name is left out
  const auto index = window_app_entries(apps);
  ASSERT_EQ(index.size(), 3u);

  struct Case {
    std::string wm_class, wm_instance, exec;
    const char* entry;
  } cases[] = {
      {"XTerm", "xterm", "", "/apps/org.example.Term.desktop"},
      {"Other", "XTerm", "", "/apps/org.example.Term.desktop"},
      {"Gimp", "gimp-2.10", "", "/apps/gimp.desktop"},
      {"Foo", "foo", (dir / "editor-link").string(), "/apps/editor.desktop"},
      {"Foo", "foo", "/usr/bin/none", nullptr},
      {"", "", "", nullptr},
      {"Hidden", "", "", nullptr},
  };
  // The rows walk through the passes. "XTerm" equals a class, "Other" fails there and is found by
  // its instance, "Gimp" matches the id "gimp" once lower-cased, and "Foo" is found through the
  // link to editor-bin. "Hidden" would match an id as well, had its nameless entry not been left
  // out of the index.
  for (const auto& c : cases) {
    RawWindowInfo w;
    w.wm_class = c.wm_class;
    w.wm_instance = c.wm_instance;
    w.app_exec_path = c.exec;
    const WindowAppEntry* e = match_window_app(index, w);
    EXPECT_EQ(e ? e->entry_path : "none", c.entry ? c.entry : "none") << c.wm_class;
  }

  // A scan takes the matched name and entry path.
  set_window_app_index(index);
  SeenWindows seen;
  X11WindowPlatform p(wm_fake_calls(), &wm_fake_show_other, seen);
  g_wm_reply =
      R"({"windows":[{"id":1,"title":"t","appName":"xterm","appExecPath":"","appBundlePath":"","pid":1,"wmClass":"XTerm","wmInstance":"xterm"}],"alive_ids":[1]})";
  auto r = p.scan_windows();
  ASSERT_TRUE(r) << r.error().message();
  // Both the native name "xterm" and the empty bundle path have been replaced by the entry's
  // values.
  EXPECT_EQ((*r)[0].app_name, "Name 0");
  EXPECT_EQ((*r)[0].app_bundle_path, "/apps/org.example.Term.desktop");
  // Emptied again because the index outlives this test and would rename windows in later ones.
  set_window_app_index({});
  fs::remove_all(dir);
}

// ---- watcher ----------------------------------------------------------------------------

class WmFakePlatform final : public WindowPlatform {
 public:
  orblib::Result<std::vector<WindowInfo>> scan_windows() override {
    // Counted before anything else, so failing scans are included and on_scan already sees the
    // raised count.
    scans.fetch_add(1);
    // Runs inside the scan, which lets a test cancel a burst while its scan is still under way.
    if (on_scan) on_scan();
    if (!error.empty()) return std::unexpected(orblib::Error(error));
    return next;
  }
  std::optional<WindowIcon> get_app_icon(uint64_t) override { return std::nullopt; }
  orblib::Result<void> activate_window(uint64_t) override { return {}; }

  // Atomic because scans run on a blocking thread of the runtime. The members below are plain, as
  // the tests set them only while no scan is running.
  std::atomic<int> scans{0};
  std::vector<WindowInfo> next;
  std::string error;
  std::function<void()> on_scan;
};

WindowInfo wm_info(uint64_t id, std::string title = "t") {
  WindowInfo w;
  w.id = id;
  w.title = std::move(title);
  // Follows the id layout with the pid in the upper half, so a small id such as 1 gives pid 0.
  w.pid = static_cast<int32_t>(id >> 32);
  return w;
}

struct WmWatched {
  std::shared_ptr<WmFakePlatform> platform = std::make_shared<WmFakePlatform>();
  Switcher sw;
  // Built from the two members above, which therefore have to be declared first. The watcher keeps
  // only a reference to `sw`, so it must not be used once this struct is gone.
  std::shared_ptr<Watcher> w = std::make_shared<Watcher>(platform, sw);
  std::atomic<int> fired{0};
  orblib::ListenerToken token = orblib::make_listener_token();
  orblib::TaskEventRegistration<orblib::TaskSignal> reg;
  WmWatched() {
    // The listener captures `this`. The atomic member prevents copying and moving of the struct,
    // so the pointer stays right while the struct lives.
    w->changed()->lock_listeners()->listeners.insert(
        token, orblib::task_event_listener<orblib::TaskSignal>(
                   [this](const orblib::TaskSignal&) { fired.fetch_add(1); }));
    reg = orblib::TaskEventRegistration<orblib::TaskSignal>(w->changed(), token);
  }
};

TEST(WindowWatcher, PublishesOnlyFieldChanges) {
  WmWatched t;
  t.platform->next = {wm_info(1, "a"), wm_info(2, "b")};
  orblib::block_on(watcher::scan_and_publish(t.w));
  orblib::block_on(watcher::scan_and_publish(t.w));
  // The first scan is published; the second brings an equal list, publish() returns false and no
  // event is sent.
  EXPECT_EQ(t.fired.load(), 1);
  EXPECT_EQ(t.w->windows().size(), 2u);
  EXPECT_EQ(t.sw.value(1), 1u);  // the scan fed the recency map

  // One pixel of RGBA takes 4 bytes. Icons are not compared, so this scan leaves the published
  // list, without the icon, in place.
  t.platform->next[1].icon = WindowIcon{std::make_shared<const std::vector<uint8_t>>(4), 1, 1};
  orblib::block_on(watcher::scan_and_publish(t.w));
  EXPECT_EQ(t.fired.load(), 1);

  t.platform->next[1].title = "b2";
  orblib::block_on(watcher::scan_and_publish(t.w));
  EXPECT_EQ(t.fired.load(), 2);
  EXPECT_EQ(t.w->windows()[1].title, "b2");

  // A shorter list already differs by its size, before any fields are compared.
  t.platform->next.pop_back();
  orblib::block_on(watcher::scan_and_publish(t.w));
  EXPECT_EQ(t.fired.load(), 3);
}

TEST(WindowWatcher, FailedScanWarnsAndKeepsTheList) {
  WmWatched t;
  t.platform->next = {wm_info(1, "a")};
  orblib::block_on(watcher::scan_and_publish(t.w));
  t.platform->error = "backend gone";
  // Has to start before the failing scan, or the warning could be printed before anything captures
  // it.
  orblib::test_support::StdoutCapture capture;
  orblib::block_on(watcher::scan_and_publish(t.w));
  const std::string line =
      "WARN  [tarnoli::windows_management::watcher] window watcher: scan failed: backend gone";
  // Polled, since the log line may reach stdout after block_on has returned.
  EXPECT_TRUE(orblib::test_support::eventually([&] {
    return capture.peek().find(line) != std::string::npos;
  })) << capture.peek();
  EXPECT_EQ(t.w->windows().size(), 1u);
  EXPECT_EQ(t.fired.load(), 1);
  auto fresh = orblib::block_on(window_switch::fresh_scan(t.w));
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error().message(), "backend gone");
}

TEST(WindowWatcher, BurstReadsItsFlagBeforeEveryScan) {
  {
    WmWatched t;
    auto job = t.w->new_refresh();
    (void)t.w->new_refresh();  // the newer refresh cancels the first burst
    orblib::block_on(watcher::scan_burst(t.w, std::move(job)));
    EXPECT_EQ(t.platform->scans.load(), 0);
  }
  {
    WmWatched t;
    auto job = t.w->new_refresh();
    // Cancelled while its first scan runs: the pause ends at once and no scan follows.
    t.platform->on_scan = [&] { (void)t.w->new_refresh(); };
    orblib::block_on(watcher::scan_burst(t.w, std::move(job)));
    // An undisturbed burst would scan three times. Here the flag is cancelled within the first
    // scan, and the check at the head of the loop ends the burst.
    EXPECT_EQ(t.platform->scans.load(), 1);
  }
}

// ---- switcher ---------------------------------------------------------------------------

std::atomic<uint64_t> g_wm_now{1'000'000};
// Tests move this clock by hand, so time limits can be checked to the millisecond without
// sleeping.
uint64_t wm_clock() {
  return g_wm_now.load();
}

std::vector<uint64_t> wm_ids(const std::vector<WindowInfo>& ws) {
  std::vector<uint64_t> out;
  for (const auto& w : ws) out.push_back(w.id);
  return out;
}

TEST(Switcher, RecencyOrder) {
  Switcher sw(&wm_clock);
  const WindowInfo a = wm_info(0xA), b = wm_info(0xB), c = wm_info(0xC), d = wm_info(0xD),
                   e = wm_info(0xE);
  sw.apply_scan({a, b, c});
  // An empty map is seeded by position, counting down to 0: three windows get 2, 1 and 0, so the
  // first in the scan ranks as the most recent.
  EXPECT_EQ(sw.value(0xA), 2u);
  EXPECT_EQ(sw.value(0xB), 1u);
  EXPECT_EQ(sw.value(0xC), 0u);
  // The first window of the given list counts as the front one and is left out; the rest come with
  // the highest value first.
  EXPECT_EQ(wm_ids(sw.snapshot({a, b, c})), (std::vector<uint64_t>{0xB, 0xC}));

  // C activated: most recent; D opens behind with 0, after every window ever active.
  sw.record_activation(0xC);
  sw.apply_scan({c, a, d, b});
  EXPECT_EQ(sw.value(0xD), 0u);
  // B is in front here and left out. C leads through its activation, A still has the 2 from
  // seeding, and D comes last with 0.
  EXPECT_EQ(wm_ids(sw.snapshot({b, a, d, c})), (std::vector<uint64_t>{0xC, 0xA, 0xD}));

  // E opens in front: now, first in the next snapshot taken from another front window.
  g_wm_now += 10;
  sw.apply_scan({e, a, b, c, d});
  // A is in front and left out. E and C have clock times, far above B with 1 and D with 0.
  EXPECT_EQ(wm_ids(sw.snapshot({a, b, c, d, e})), (std::vector<uint64_t>{0xE, 0xC, 0xB, 0xD}));

  // Closed windows go; an emptied map is seeded again by scan order.
  sw.apply_scan({d, b});
  EXPECT_FALSE(sw.value(0xA));
  sw.apply_scan({e});
  // E is in neither of the windows kept by the scan before, so the map runs empty and E is seeded
  // as a list of one, with 0 instead of the clock time.
  EXPECT_EQ(sw.value(0xE), 0u);
  // The only window is the front one, so there is nothing to switch to.
  EXPECT_TRUE(sw.snapshot({e}).empty());
  EXPECT_TRUE(sw.snapshot({}).empty());
}

TEST(Switcher, OwnFocusIgnoredDuringASwitchAndAfterRelease) {
  Switcher sw(&wm_clock);
  SwitchGate gate;
  const int32_t own = 42;
  // Both keys have window number 5 and differ in the pid alone, so the test fails if own windows
  // are told apart by number.
  const uint64_t own_key = (uint64_t{42} << 32) | 5, other_key = (uint64_t{9} << 32) | 5;

  gate.locked.lock()->phase = SwitchPhase::Opening;
  sw.on_focused_window_changed(own_key, own, gate);
  sw.on_focused_window_changed(other_key, own, gate);
  // While a switch is opening, focus on an own window leaves no record, but focus on another
  // program's window is recorded at the current time.
  EXPECT_FALSE(sw.value(own_key));
  EXPECT_EQ(sw.value(other_key), g_wm_now.load());

  gate.locked.lock()->phase = SwitchPhase::Idle;
  // The own window stays ignored for 2000 ms. At 1999 ms nothing is recorded and at exactly 2000
  // ms it is, so the limit itself no longer suppresses.
  gate.suppress_until_ms = g_wm_now.load() + 2000;
  g_wm_now += 1999;
  sw.on_focused_window_changed(own_key, own, gate);
  EXPECT_FALSE(sw.value(own_key));
  g_wm_now += 1;
  sw.on_focused_window_changed(own_key, own, gate);
  EXPECT_EQ(sw.value(own_key), g_wm_now.load());
}

TEST(Switcher, PanelWindowExcludedOnlyWhenKnown) {
  const int32_t own = 42;
  const uint64_t panel = (uint64_t{42} << 32) | 7;
  // The second window shares the panel's number 7 and the third its pid 42, so only a match of the
  // whole key may remove a window.
  std::vector<WindowInfo> ws = {wm_info(panel), wm_info((uint64_t{9} << 32) | 7),
                                wm_info((uint64_t{42} << 32) | 8)};
  EXPECT_EQ(wm_ids(exclude_panel_window(ws, own, panel)),
            (std::vector<uint64_t>{(uint64_t{9} << 32) | 7, (uint64_t{42} << 32) | 8}));
  // A panel key of 0 means that the panel is not known; then all three windows stay, including the
  // program's own.
  EXPECT_EQ(exclude_panel_window(ws, own, 0).size(), 3u);
}

}  // namespace
}  // namespace tarnoli::windows_management
