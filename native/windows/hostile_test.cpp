// Windows whose properties lie, under a window manager played by the test: every bad field
// is skipped and counted, nothing crashes or grows without bound. And the frontmost watcher
// on a virtual clock.
#include <gtest/gtest.h>
#include <unistd.h>

#include "native/windows/hostwin_windows.h"
#include "native/windows/text.h"
#include "native/windows/windows_test_support.h"
#include "orbgui/test_support/x_server.h"

namespace hostwin::test {
namespace {

using orbgui::test_support::XServer;

// Runs the list, icon, activation and watcher entry points against an Xvfb server started for each
// test. Fixture supplies windows under its own pid, XClient writes raw properties onto them, and
// FakeManager publishes the client list and the active window, so a test decides everything the
// library reads. DISPLAY is set before the first library call, because the library finds the
// server by itself. The tests then compare the JSON, the pixel buffers or the reported keys with
// what was planted.
class FakeManagerWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = XServer::start(false);
    // The skip returns from SetUp here, so the lines below can use server_ without a check;
    // TearDown then resets null pointers, which does nothing.
    if (!server_) GTEST_SKIP() << "Xvfb not available";
    ::setenv("DISPLAY", server_->display().c_str(), 1);
    x_ = std::make_unique<XClient>(server_->display());
    wm_ = std::make_unique<FakeManager>(*x_);
    fixture_ = std::make_unique<Fixture>(server_->display());
  }
  void TearDown() override {
    // Reverse order of SetUp: wm_ was built on *x_ and goes before it, and the server goes last,
    // after its clients.
    fixture_.reset();
    wm_.reset();
    x_.reset();
    server_.reset();
  }
  std::unique_ptr<XServer> server_;
  std::unique_ptr<XClient> x_;
  std::unique_ptr<FakeManager> wm_;
  std::unique_ptr<Fixture> fixture_;
};

// One row is one window: write plants the bad property, listed says whether the window may still
// appear, and an empty title leaves the exact text unchecked.
struct BadInput {
  const char* what;
  std::function<void(XClient&, uint32_t w)> write;
  bool listed;
  std::string title;  // checked when listed and not empty
  bool pid_from_xres = true;
};

// All rows are planted first and read back in a single listing, so one bad window must not disturb
// the results of its neighbours.
TEST_F(FakeManagerWindows, BadPropertiesAreSkippedAndCounted) {
  const std::string mb(1 << 20, 'x');
  // 1 + 2 * 2047 = 4095 bytes hold whole characters; byte 4096 is the first half of an é and has
  // to be dropped, hence the 4095 expected below.
  std::string cut = "a";  // two-byte characters after one byte: 4 KiB ends inside one
  while (cut.size() < (1 << 20)) cut += "é";
  const pid_t dead = dead_pid();
  const std::vector<BadInput> rows = {
      {"title not UTF-8: the next property",
       [](XClient& x, uint32_t w) {
         // The bytes ff and fe cannot occur in UTF-8, so the whole property is rejected, including
         // its readable tail, and WM_NAME supplies the title.
         x.set_bytes(w, "_NET_WM_NAME", "UTF8_STRING", "\xff\xfe ok");
         x.set_bytes(w, "WM_NAME", "STRING", "plain");
       },
       true, "plain"},
      {"title of 1 MiB: 4 KiB read",
       [&](XClient& x, uint32_t w) { x.set_bytes(w, "_NET_WM_NAME", "UTF8_STRING", mb); }, true,
       std::string(4096, 'x')},
      {"title cut inside a character: the whole ones kept",
       [&](XClient& x, uint32_t w) { x.set_bytes(w, "_NET_WM_NAME", "UTF8_STRING", cut); }, true,
       cut.substr(0, 4095)},
      {"_NET_WM_NAME of type STRING: skipped",
       [](XClient& x, uint32_t w) {
         x.set_bytes(w, "_NET_WM_NAME", "STRING", "wrong");
         x.set_bytes(w, "WM_NAME", "UTF8_STRING", "utf8 name");
       },
       true, "utf8 name"},
      {"_NET_WM_NAME of format 32: skipped, then the class",
       [](XClient& x, uint32_t w) {
         x.set_cards(w, "_NET_WM_NAME", x.atom("UTF8_STRING"), {0x41414141});
       },
       true, "Fixture"},
      {"WM_NAME in COMPOUND_TEXT: Latin-1 and UTF-8 kept, other sets dropped",
       [](XClient& x, uint32_t w) {
         // \xe9 is é in Latin-1. ESC $ ( B switches to a two-byte set whose one character is
         // dropped, ESC ( B returns to ASCII for the plus sign, and ESC % G to ESC % @ encloses
         // the UTF-8 bytes of 中.
         x.set_bytes(w, "WM_NAME", "COMPOUND_TEXT",
                     "caf\xe9 \x1b$(B\x30\x21\x1b(B+\x1b%G\xe4\xb8\xad\x1b%@!");
       },
       true, "café +中!"},
      {"WM_NAME of an unknown type: the class",
       [](XClient& x, uint32_t w) { x.set_bytes(w, "WM_NAME", "ATOM_PAIR", "nope"); }, true,
       "Fixture"},
      {"quotes, backslashes and control characters survive the JSON",
       [](XClient& x, uint32_t w) {
         // The explicit length is needed because a plain literal would end at the NUL; the 9 bytes
         // run up to and including it.
         x.set_bytes(w, "_NET_WM_NAME", "UTF8_STRING", std::string("a\"b\\c\x01\n\x1f\0z", 9));
       },
       true, std::string("a\"b\\c\x01\n\x1f\0z", 9)},
      {"a dead _NET_WM_PID: X-Resource decides",
       [&](XClient& x, uint32_t w) {
         x.set_cards(w, "_NET_WM_PID", XCB_ATOM_CARDINAL, {static_cast<uint32_t>(dead)});
       },
       true, ""},
      {"_NET_WM_PID claiming our own pid: X-Resource decides",
       [](XClient& x, uint32_t w) {
         // This pid is alive, so a check for dead processes alone would accept it; the pid
         // comparison below still expects the fixture's.
         x.set_cards(w, "_NET_WM_PID", XCB_ATOM_CARDINAL, {static_cast<uint32_t>(::getpid())});
       },
       true, ""},
      {"_NET_WM_PID as a string, a remote machine: X-Resource decides",
       [](XClient& x, uint32_t w) {
         x.set_bytes(w, "_NET_WM_PID", "STRING", "1");
         x.set_bytes(w, "WM_CLIENT_MACHINE", "STRING", "elsewhere.example");
       },
       true, ""},
      {"WM_CLASS without terminators, 64 KiB long",
       [](XClient& x, uint32_t w) {
         // The separate title keeps the result independent of how much of the oversized class is
         // read.
         x.set_bytes(w, "WM_CLASS", "STRING", std::string(1 << 16, 'c'));
         x.set_bytes(w, "_NET_WM_NAME", "UTF8_STRING", "t");
       },
       true, "t"},
      {"desktop of format 8: taken as absent",
       [](XClient& x, uint32_t w) { x.set_bytes(w, "_NET_WM_DESKTOP", "CARDINAL", "\x05"); }, true,
       ""},
      {"state of type CARDINAL: ignored",
       [](XClient& x, uint32_t w) {
         // With type ATOM this value would hide the window, so its being listed shows that the
         // type is checked.
         x.set_cards(w, "_NET_WM_STATE", XCB_ATOM_CARDINAL, {x.atom("_NET_WM_STATE_HIDDEN")});
       },
       true, ""},
      {"another desktop: not listed",
       [](XClient& x, uint32_t w) { x.set_cards(w, "_NET_WM_DESKTOP", XCB_ATOM_CARDINAL, {1}); },
       false, ""},
      {"all desktops: listed",
       [](XClient& x, uint32_t w) {
         x.set_cards(w, "_NET_WM_DESKTOP", XCB_ATOM_CARDINAL, {0xFFFFFFFF});
       },
       true, ""},
      {"hidden among 64 states: not listed",
       [](XClient& x, uint32_t w) {
         // The one state that excludes the window comes 64th, after 63 harmless ones; a reader
         // that stopped earlier would list it.
         std::vector<uint32_t> states(63, x.atom("_NET_WM_STATE_ABOVE"));
         states.push_back(x.atom("_NET_WM_STATE_SKIP_PAGER"));
         x.set_cards(w, "_NET_WM_STATE", XCB_ATOM_ATOM, states);
       },
       false, ""},
      {"an unknown type before DIALOG: listed",
       [](XClient& x, uint32_t w) {
         // The property lists types in order of preference, so an unknown first entry must be
         // passed over and not end the search.
         x.set_cards(
             w, "_NET_WM_WINDOW_TYPE", XCB_ATOM_ATOM,
             {x.atom("_KDE_NET_WM_WINDOW_TYPE_OVERRIDE"), x.atom("_NET_WM_WINDOW_TYPE_DIALOG")});
       },
       true, ""},
      {"type DOCK: not listed",
       [](XClient& x, uint32_t w) {
         x.set_cards(w, "_NET_WM_WINDOW_TYPE", XCB_ATOM_ATOM, {x.atom("_NET_WM_WINDOW_TYPE_DOCK")});
       },
       false, ""},
  };
  std::vector<uint32_t> ids;
  for (const BadInput& row : rows) {
    const uint32_t w = fixture_->create("map=0");
    ASSERT_NE(w, 0u);
    row.write(*x_, w);
    // Keeps ids parallel to rows: ids[i] is the window of rows[i], which the checks below rely on.
    ids.push_back(w);
  }
  // Windows that vanished before the reads: ids nobody created, and one destroyed.
  const uint32_t destroyed = fixture_->create("map=0");
  fixture_->command("destroy " + std::to_string(destroyed));
  std::vector<uint32_t> front = ids;
  // Placed among live windows, so that a failed read in the middle cannot shift the replies of the
  // windows after it.
  front.insert(front.begin() + 3, 0x7ffff0);
  front.push_back(destroyed);
  wm_->clients(front);

  const Json list = list_windows();
  ASSERT_FALSE(list["windows"].is_null());
  // A lower bound and not a count, because some rows hold well-formed values: 19 rows ask for at
  // least 9 skipped fields.
  EXPECT_GE(list["skipped"].u64(), rows.size() / 2);
  // The alive ids follow the manager's client list and not the windows' existence, so an id
  // without a window is alive yet not listed.
  EXPECT_TRUE(alive(list, 0x7ffff0));
  EXPECT_EQ(listed(list, 0x7ffff0), nullptr);
  EXPECT_EQ(listed(list, destroyed), nullptr);
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].what);
    const Json* win = listed(list, ids[i]);
    EXPECT_TRUE(alive(list, ids[i]));
    // Asserted before win is used; rows that are rightly absent have nothing more to compare.
    ASSERT_EQ(win != nullptr, rows[i].listed);
    if (win == nullptr) continue;
    const std::string title = (*win)["title"].str();
    EXPECT_TRUE(text::valid_utf8(title));
    EXPECT_LE(title.size(), 4096u);
    if (!rows[i].title.empty()) {
      EXPECT_EQ(title, rows[i].title);
    }
    // Holds for every listed row, also those whose _NET_WM_PID names a dead process, the test
    // itself or a string.
    EXPECT_EQ((*win)["pid"].u64(), static_cast<uint64_t>(fixture_->pid()));
    EXPECT_EQ((*win)["id"].u64(), key_of(fixture_->pid(), ids[i]));
  }
  // Listed windows keep the stacking order, front first.
  std::vector<uint32_t> expected;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].listed) expected.push_back(ids[i]);
  }
  // Comparing whole lists also catches a window listed twice or one that no row created.
  EXPECT_EQ(listed_ids(list), expected);
}

// The cap must bound the work on a huge list without losing the windows in front of it.
TEST_F(FakeManagerWindows, ClientListsAreReadUpToTheirCap) {
  const uint32_t early = fixture_->create("map=0 title=" + hex("early"));
  const uint32_t late = fixture_->create("map=0 title=" + hex("late"));
  // 10^6 ids (dead ones, repeated), the second real window beyond the first 65,536.
  std::vector<uint32_t> ids(1000000, 0x7fff00);
  // Cycles through 64 ids, 0x7f0000 to 0x7f003f, so the list is long while naming few distinct
  // windows.
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = 0x7f0000 + static_cast<uint32_t>(i % 64);
  ids[10] = early;
  ids[70000] = late;
  x_->set_cards(x_->root(), "_NET_CLIENT_LIST", XCB_ATOM_WINDOW, ids);
  // With the stacking list gone, the oversized _NET_CLIENT_LIST is the one left to read.
  x_->remove(x_->root(), "_NET_CLIENT_LIST_STACKING");
  x_->sync();
  const Json list = list_windows();
  EXPECT_NE(listed(list, early), nullptr);
  EXPECT_EQ(listed(list, late), nullptr);
  EXPECT_LE(list["alive_ids"].array().size(), 65536u);
  // Index 70000 lies past the 65,536 ids read, so the window is missing from the alive ids too,
  // though it exists.
  EXPECT_FALSE(alive(list, late));
}

TEST_F(FakeManagerWindows, IconsTakeTheLargestFittingImageAndStopAtABadOne) {
  const uint32_t w = fixture_->create("map=0");
  // The header and the number of values are set apart, so a case can claim 100 x 100 and deliver
  // 10 values.
  const auto image = [](uint32_t width, uint32_t height, uint32_t argb, size_t values) {
    std::vector<uint32_t> v{width, height};
    v.resize(2 + values, argb);
    return v;
  };
  const auto join = [](std::initializer_list<std::vector<uint32_t>> parts) {
    std::vector<uint32_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct IconCase {
    const char* what;
    std::vector<uint32_t> data;
    uint32_t size;
    uint32_t width;  // 0: no icon
  };
  // In the first case the headers sit at 0, 258 and 1284; 64 exceeds the requested 48, so 32 wins.
  // In the second the zero side stops the walk, and the good 32 x 32 image behind it is not
  // reached.
  const std::vector<IconCase> cases = {
      {"largest within the size",
       join({image(16, 16, 1, 256), image(32, 32, 1, 1024), image(64, 64, 1, 4096)}), 48, 32},
      {"a zero side ends the walk",
       join({image(16, 16, 1, 256), image(0, 5, 1, 0), image(32, 32, 1, 1024)}), 64, 16},
      {"a side over 1024 ends the walk", join({image(8, 8, 1, 64), image(2000, 1, 1, 2000)}), 64,
       8},
      {"an image longer than the data", join({image(8, 8, 1, 64), image(100, 100, 1, 10)}), 256, 8},
      {"sizes over 256 are capped", join({image(300, 300, 1, 90000)}), 512, 0},
      {"size 0", join({image(8, 8, 1, 64)}), 0, 0},
      {"no images", {}, 64, 0},
      {"a header alone", {7}, 64, 0},
  };
  for (const IconCase& c : cases) {
    SCOPED_TRACE(c.what);
    x_->set_cards(w, "_NET_WM_ICON", XCB_ATOM_CARDINAL, c.data);
    // The library reads over its own connection, so the write has to reach the server before the
    // icon is requested.
    x_->sync();
    HostBytesHandle h = hostwin_window_icon_rgba(key_of(fixture_->pid(), w), c.size);
    if (c.width == 0) {
      EXPECT_EQ(h.len, 0u);
    } else {
      // The expected images are square, so width serves for both sides: 32 gives 8 + 32 * 32 * 4 =
      // 4104 bytes.
      ASSERT_EQ(h.len, 8 + static_cast<size_t>(c.width) * c.width * 4);
      // Two bytes are enough to check a side, since icons are capped at 256, stored as 00 01.
      EXPECT_EQ(h.ptr[0] | h.ptr[1] << 8, static_cast<int>(c.width));
      EXPECT_EQ(h.ptr[4] | h.ptr[5] << 8, static_cast<int>(c.width));
    }
    hostwin_free_bytes(h.ptr);
  }
  // The fixture's own icon, set before mapping.
  const uint32_t painted = fixture_->create("map=0 icon=24x24");
  HostBytesHandle own = hostwin_window_icon_rgba(key_of(fixture_->pid(), painted), 128);
  ASSERT_EQ(own.len, 8u + 24 * 24 * 4);
  EXPECT_EQ(std::vector<uint8_t>(own.ptr + 8, own.ptr + 12),
            (std::vector<uint8_t>{0x33, 0x66, 0x99, 0xff}));
  hostwin_free_bytes(own.ptr);
  // ARGB to straight RGBA.
  x_->set_cards(w, "_NET_WM_ICON", XCB_ATOM_CARDINAL, {1, 1, 0x80ff2010});
  x_->sync();
  HostBytesHandle h = hostwin_window_icon_rgba(key_of(fixture_->pid(), w), 16);
  ASSERT_EQ(h.len, 12u);
  EXPECT_EQ(std::vector<uint8_t>(h.ptr + 8, h.ptr + 12),
            (std::vector<uint8_t>{0xff, 0x20, 0x10, 0x80}));
  hostwin_free_bytes(h.ptr);
}

// Global because the watcher's callback is a plain function that receives the key and no context
// pointer.
std::vector<uint64_t> g_reported;
void record_key(uint64_t key) {
  g_reported.push_back(key);
}
void ignore_key(uint64_t) {}

// Time moves through loop.advance in milliseconds, so both sides of each delay are tested exactly
// and without sleeping. The steps build on each other: the window left in front by one decides
// what counts as a change in the next.
TEST_F(FakeManagerWindows, WatcherReportsFrontWindowsOnAVirtualClock) {
  VirtualLoop& loop = VirtualLoop::get();
  loop.install();
  Fixture other(server_->display());
  Fixture late(server_->display());
  const uint32_t p1 = fixture_->create("map=0 title=" + hex("one"));
  const uint32_t p1b = fixture_->create("map=0 title=" + hex("one b"));
  const uint32_t q = other.create("map=0 title=" + hex("other"));
  const uint32_t l1 = late.create("map=0 title=" + hex("late one"));
  Fixture later(server_->display());
  const uint32_t l2 = later.create("map=0 title=" + hex("later"));
  const xcb_window_t own1 = x_->create_window(false);
  const xcb_window_t own2 = x_->create_window(false);
  // l1 and l2 are left out on purpose; the retry checks at the end add them late.
  wm_->clients({p1, p1b, q, own1, own2});
  hostwin_start_frontmost_watcher(ignore_key);
  // If ignore_key stayed in place, g_reported would remain empty and the first check below would
  // fail.
  hostwin_start_frontmost_watcher(record_key);  // a second start only swaps the callback
  const pid_t a = fixture_->pid();
  const pid_t b = other.pid();
  const auto activate_and_deliver = [&](uint32_t w) {
    wm_->active(w);
    // Cleared before the delivery, so g_reported holds what this change causes, at once or in
    // later advances.
    g_reported.clear();
    EXPECT_TRUE(loop.deliver());
  };

  activate_and_deliver(p1);
  EXPECT_EQ(g_reported, std::vector{key_of(a, p1)}) << "another client's activation";

  // Our own activation of that pid is not reported back within 0.15 s.
  EXPECT_EQ(hostwin_activate_window(key_of(b, q)), 0);
  loop.advance(100);
  activate_and_deliver(q);
  EXPECT_TRUE(g_reported.empty()) << "0.1 s after our activation";
  // Brings another client to the front first, so that q is a change again and its report can
  // depend on the elapsed time alone.
  activate_and_deliver(p1);
  EXPECT_EQ(hostwin_activate_window(key_of(b, q)), 0);
  loop.advance(200);
  activate_and_deliver(q);
  EXPECT_EQ(g_reported, std::vector{key_of(b, q)}) << "0.2 s after our activation";

  // A focus change inside one client: now, and again 250 ms later.
  activate_and_deliver(p1);
  wm_->clients({p1b, p1, q, own1, own2});
  activate_and_deliver(p1b);
  EXPECT_EQ(g_reported, std::vector{key_of(a, p1b)});
  loop.advance(250);
  // Nothing was cleared in between, so the immediate report and the delayed one are both present.
  EXPECT_EQ(g_reported, (std::vector{key_of(a, p1b), key_of(a, p1b)}));
  activate_and_deliver(p1b);
  loop.advance(1000);
  EXPECT_TRUE(g_reported.empty()) << "the same window written again is no change";

  // Our own windows: reported when we come to the front, their focus changes are not.
  activate_and_deliver(own1);
  EXPECT_EQ(g_reported, std::vector{key_of(::getpid(), own1)});
  activate_and_deliver(own2);
  // Runs well past the 250 ms repeat, so a delayed report of our own window would show up as well.
  loop.advance(1000);
  EXPECT_TRUE(g_reported.empty());

  // A window that enters the list 500 ms after its activation is found by the retry at
  // 520 ms; one that needs more than 1420 ms is not.
  activate_and_deliver(l1);
  EXPECT_TRUE(g_reported.empty());
  loop.advance(500);
  wm_->clients({l1, p1b, p1, q, own1, own2});
  // 500 + 19 = 519 ms is one short of the retry; the next single millisecond triggers it.
  loop.advance(19);
  EXPECT_TRUE(g_reported.empty());
  loop.advance(1);
  EXPECT_EQ(g_reported, std::vector{key_of(late.pid(), l1)});

  activate_and_deliver(q);
  activate_and_deliver(l2);
  // One millisecond past the last retry at 1420 ms, so adding l2 to the list now comes too late.
  loop.advance(1421);
  wm_->clients({l2, l1, p1b, p1, q, own1, own2});
  loop.advance(5000);
  EXPECT_TRUE(g_reported.empty());
  // No timer is left behind: after the last retry the watcher gives up and does not rearm.
  EXPECT_EQ(loop.pending(), 0u);
}

}  // namespace
}  // namespace hostwin::test
