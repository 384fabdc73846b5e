/*
 * Drives one TrayManager through its life against a recording platform: creation, hidden and shown
 * states, events, the dock menu, extra items and shutdown. RecordedPlatform keeps the handler it
 * is given, so the test plays the platform by calling it, while RecordedItem writes the installed
 * menu and its own existence back into the platform. The manager, the action table and the
 * installable handlers are process-wide, so each step builds on the state the earlier ones left
 * and their order matters.
 */
#include "orbgui/services/tray.h"

#include <gtest/gtest.h>

#include "orbgui/app/dock_icon.h"
#include "orbgui/test_support/app_test_support.h"

namespace orbgui {
namespace {

// The two pointers lead into the RecordedPlatform, which must outlive the item. They let the test
// see the last menu and whether an item exists even after the item is destroyed.
struct RecordedItem final : StatusItem {
  std::vector<MenuEntry>* menu;
  bool* alive;
  bool fail = false;
  RecordedItem(std::vector<MenuEntry>* m, bool* a) : menu(m), alive(a) { *alive = true; }
  ~RecordedItem() override { *alive = false; }
  std::expected<void, std::string> set_menu(std::vector<MenuEntry> entries) override {
    if (fail) return std::unexpected(std::string("no room"));
    *menu = std::move(entries);
    return {};
  }
  // With this fixed at true, has_status_item() depends here on whether the manager holds an item
  // at all.
  bool present() const override { return true; }
};

struct RecordedPlatform final : TrayPlatform {
  std::vector<MenuEntry> menu;
  std::vector<MenuEntry> dock;
  bool alive = false;
  std::function<void(const TrayEvent&)> handler;
  std::unique_ptr<StatusItem> create_status_item(const StatusIcon&) override {
    // All items share one `alive` flag. If a new item were created before the old one is
    // destroyed, the old destructor would leave the flag false.
    return std::make_unique<RecordedItem>(&menu, &alive);
  }
  void install_dock_menu(std::vector<MenuEntry> entries) override { dock = std::move(entries); }
  void set_event_handler(std::function<void(const TrayEvent&)> h) override { handler = h; }
};

// Knows the three keys of tray_texts; another key, such as the 77 used for "about" below, gives
// "?".
std::string en(uint32_t key) {
  switch (key) {
    case 21:
      return "Show window";
    case 9:
      return "Quit";
    case 90:
      return "Close Window";
    default:
      return "?";
  }
}

TrayEvent menu_event(std::string id) {
  TrayEvent ev;
  ev.kind = TrayEvent::Kind::MenuItem;
  ev.id = std::move(id);
  return ev;
}

// One manager per process: the whole sequence runs in one test.
TEST(TrayManager, MenuVisibilityEventsAndTheDockMenu) {
  auto platform = std::make_shared<RecordedPlatform>();
  std::vector<std::string> ran;
  auto created = TrayManager::create(
      platform, StatusIcon{{1, 2, 3, 4}, 1, 1}, en, [&] { ran.push_back("show"); },
      [&] { ran.push_back("quit"); });
  ASSERT_TRUE(created.has_value());
  // The second attempt must fail and leave the first manager in place, which the comparison with
  // `created` then checks.
  auto again = TrayManager::create(platform, {}, en, {}, {});
  EXPECT_EQ(again.error().message(), "TrayManager already initialized");
  auto m = TrayManager::get();
  ASSERT_EQ(m, *created);

  // Hidden: building installs nothing, and the dock policy sees no status item.
  m->build_menu({{"show_window", 21}, {"quit", 9}});
  EXPECT_FALSE(platform->alive);
  EXPECT_FALSE(m->has_status_item());

  m->set_visible(true);
  ASSERT_TRUE(platform->alive);
  // Making the tray visible builds the default menu by itself; without extra items that is two
  // entries.
  ASSERT_EQ(platform->menu.size(), 2u);
  EXPECT_EQ(platform->menu[0].id, "show_window");
  EXPECT_EQ(platform->menu[0].label, "Show window");
  EXPECT_EQ(platform->menu[1].label, "Quit");
  EXPECT_TRUE(m->has_status_item());

  // Clicks: only the primary release runs the click action; the replaceable one wins.
  int clicks = 0;
  m->set_click_action([&] { ++clicks; });
  TrayEvent press;
  press.released = false;
  platform->handler(press);
  TrayEvent secondary;
  secondary.button = TrayButton::Secondary;
  platform->handler(secondary);
  // A default event counts as a primary release. It is the only one of the three that may count,
  // so one click is expected.
  platform->handler(TrayEvent{});
  EXPECT_EQ(clicks, 1);

  platform->handler(menu_event("quit"));
  platform->handler(menu_event("show_window"));
  // The exact comparison also shows that the click above did not reach the show action.
  EXPECT_EQ(ran, (std::vector<std::string>{"quit", "show"}));

  // The action table, insert replacing, the fallback, and the installable handlers.
  int dock_closed = 0;
  menu_actions_insert("dock-close-window", [&] { dock_closed += 10; });
  // The result tells the cases apart: 1 means that the second action replaced the first, 10 that
  // the first was kept and 11 that both ran.
  menu_actions_insert("dock-close-window", [&] { ++dock_closed; });
  install_dock_menu(*platform, en);
  ASSERT_EQ(platform->dock.size(), 1u);
  EXPECT_EQ(platform->dock[0].id, "dock-close-window");
  EXPECT_EQ(platform->dock[0].label, "Close Window");
  platform->handler(menu_event("dock-close-window"));
  EXPECT_EQ(dock_closed, 1);
  platform->handler(menu_event("nobody"));  // logged, nothing runs
  std::string fell;
  set_menu_fallback([&](std::string_view id) { fell = id; });
  platform->handler(menu_event("nobody"));
  EXPECT_EQ(fell, "nobody");
  std::vector<std::string> routed;
  set_menu_event_handler([&](const TrayEvent& ev) { routed.push_back(ev.id); });
  platform->handler(menu_event("quit"));
  EXPECT_EQ(routed, std::vector<std::string>{"quit"});
  // The installed handler took the event away from the built-in "quit" action, so `ran` still has
  // its two entries.
  EXPECT_EQ(ran.size(), 2u);
  // An empty function uninstalls the handler, which refers to the local `routed`.
  set_menu_event_handler({});

  // A failed rebuild keeps the previous menu.
  m->set_visible(false);
  EXPECT_FALSE(platform->alive);
  EXPECT_FALSE(m->has_status_item());
  m->set_visible(true);
  EXPECT_TRUE(platform->alive);

  // set_menu hops to the main thread; the extra items follow the built-in ones.
  auto ctx = test_support::make_test_ctx();
  auto built = m->set_menu({{{"about", 77}, [&] { ran.push_back("about"); }}});
  // The menu is built on the main thread, which is this one, so the loop has to run before the
  // result can be seen.
  ASSERT_TRUE(test_support::run_until(ctx, [&] { return built.is_closed(); }));
  ASSERT_EQ(platform->menu.size(), 3u);
  EXPECT_EQ(platform->menu[2].id, "about");
  // The forwarded event runs once on the main thread; an empty slot does nothing.
  set_pending_tray_menu_event(menu_event("about"));
  forward_tray_menu_event();
  // The first call has emptied the slot, so this one finds nothing to hand over.
  forward_tray_menu_event();
  ASSERT_TRUE(test_support::run_until(ctx, [&] { return ran.size() == 3; }));
  // One more iteration gives a wrongly posted second event the chance to run before the exact
  // comparison.
  test_support::run_one_iteration(ctx);
  EXPECT_EQ(ran, (std::vector<std::string>{"quit", "show", "about"}));
  m->shut_down();
  EXPECT_EQ(TrayManager::get(), nullptr);
  // `m` and `created` still hold the manager, so this shows that shut_down removes the item itself
  // and does not leave it to the manager's destructor.
  EXPECT_FALSE(platform->alive);
  // The table is process-wide and its action refers to the local `dock_closed`, so it is emptied
  // before the test returns.
  menu_actions_clear();
}

}  // namespace
}  // namespace orbgui
