#include "orbgui/app/dock_icon.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "orbgui/app_utils/app_dirs.h"
#include "orbgui/test_support/app_test_support.h"

namespace orbgui {
namespace {

TEST(DockIcon, ThePolicyByModeStatusItemAndWindowWish) {
  const ApplicationIcon tray_icon{std::vector<uint8_t>(4 * 4 * 4, 0x80), 4, 4};
  const struct {
    const char* name;
    bool tray_exists, status_item;
    DockIconMode mode;
    bool window_wants;
    bool start_visible;
    bool visible_after;
    bool icon_set;
  } cases[] = {
      {"no tray manager: nothing changes", false, false, DockIconMode::NeverShown, false, true,
       true, false},
      {"never shown hides", true, false, DockIconMode::NeverShown, true, true, false, false},
      {"always shown shows", true, true, DockIconMode::AlwaysShown, false, false, true, true},
      {"automatic: a window wants it", true, true, DockIconMode::Automatic, true, false, true,
       true},
      {"automatic: no status item shows", true, false, DockIconMode::Automatic, false, false, true,
       true},
      {"automatic: a status item hides", true, true, DockIconMode::Automatic, false, true, false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_tray_dock_state_source([&]() -> std::optional<TrayDockState> {
      if (!c.tray_exists) return std::nullopt;
      return TrayDockState{c.status_item, tray_icon};
    });
    set_dock_icon_mode_source([&] { return c.mode; });
    int icons = 0;
    set_application_icon_listener([&](const ApplicationIcon&) { ++icons; });
    set_dock_icon_visible(c.start_visible);
    update_dock_icon(c.window_wants);
    EXPECT_EQ(dock_icon_visible(), c.visible_after);
    EXPECT_EQ(icons, c.icon_set ? 1 : 0);
  }
  set_tray_dock_state_source([] { return std::nullopt; });
  set_application_icon_listener([](const ApplicationIcon&) {});
  set_dock_icon_visible(false);
}

// Without a source of its own the policy follows the tray preference file, read each time.
TEST(DockIcon, TheModeComesFromTheTrayPreferences) {
  test_support::ScopedDataHome data;
  const std::filesystem::path dir = std::filesystem::path(data.path()) / app_dir_name();
  std::filesystem::create_directories(dir);
  set_tray_dock_state_source([] { return TrayDockState{true, std::nullopt}; });
  set_dock_icon_mode_source({});
  const struct {
    const char* file;
    bool window_wants;
    bool visible_after;
  } cases[] = {
      {R"({"101":"2"})", true, false},   // never shown, although a window wants it
      {R"({"101":"1"})", false, true},   // always shown, although the status item exists
      {R"({"101":"x"})", false, false},  // automatic: the status item hides it
      {"not json", true, true},          // unreadable: automatic
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::ofstream(dir / "tray_prefs.json", std::ios::trunc) << c.file;
    set_dock_icon_visible(!c.visible_after);
    update_dock_icon(c.window_wants);
    EXPECT_EQ(dock_icon_visible(), c.visible_after);
  }
  set_tray_dock_state_source([] { return std::nullopt; });
  set_dock_icon_visible(false);
}

}  // namespace
}  // namespace orbgui
