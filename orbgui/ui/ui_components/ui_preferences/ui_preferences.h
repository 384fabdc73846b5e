// The UI preferences page: theme, interface scale, worker limit and, once the tray manager
// exists, the tray icon and the dock icon mode. Every choice is written to its preference
// file at once and, where the running program can, applied at once; the page reads the files
// when it is built, so a page built later shows what an earlier one stored.
//
//   UiWidgetBox page = UiPreferences::build().widget;
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orbgui/app_utils/app_prefs.h"
#include "orbgui/ui/theme/theme.h"
#include "orbgui/ui/ui_str/ui_str.h"
#include "orbgui/ui/ui_widget/ui_widget.h"

namespace orbgui {

// Framework text keys of the page.
namespace ui_pref_texts {
inline constexpr uint32_t kThemeColor = 52;
inline constexpr uint32_t kAuto = 66;
inline constexpr uint32_t kLight = 25;
inline constexpr uint32_t kDark = 28;
inline constexpr uint32_t kUiScale = 61;
inline constexpr uint32_t kWorkerLimit = 41;
inline constexpr uint32_t kAfterRestart = 3;
inline constexpr uint32_t kDefault = 30;
inline constexpr uint32_t kEnableTray = 6;
inline constexpr uint32_t kDockIcon = 63;
inline constexpr uint32_t kDockWhenWindow = 22;
inline constexpr uint32_t kDockAlways = 43;
inline constexpr uint32_t kDockNever = 64;
}  // namespace ui_pref_texts

// The percentages the scale select offers, in order.
inline constexpr uint8_t kUiScalePercents[] = {50,  67,  75,  80,  90,  100,
                                               110, 125, 133, 150, 175, 200};
inline constexpr float kPageMaxWidth = 768;

// The labels of the stored values.
UiStr theme_mode_label(std::optional<ThemeType> t);
UiStr dock_icon_mode_label(uint8_t mode);
UiStr worker_limit_label(std::optional<size_t> limit);
UiStr text_label(std::string text);

// UiPrefsKey 3 as a count: a non-negative JSON integer; none for "null", other numbers,
// other JSON or nothing stored. A hand-edited 0 reads as 0: callers that size a pool from it
// must treat 0 as unset themselves.
std::optional<size_t> read_worker_limit(const AppPrefs<UiPrefsKey>& prefs);
// The worker items: none (the default), the powers of two below `cpus`, then `cpus`; a count
// below 1 (unreadable) counts as 1.
std::vector<std::optional<size_t>> worker_limit_items(long cpus);
// sysconf(_SC_NPROCESSORS_ONLN).
long online_processor_count();
// The percentage item a stored scale selects: round(scale × 100) when it is in the list.
std::optional<uint8_t> ui_scale_item_for(std::optional<float> scale);
// The stored text of a scale: the shortest decimal of the float; "null" when not finite.
std::string ui_scale_pref_text(float scale);
// The stored text of a theme: "\"Light\"", "\"Dark\"" or "null".
std::string theme_pref_text(std::optional<ThemeType> t);

// What the page reads besides the files; tests replace them.
struct UiPreferencesEnv {
  std::function<long()> processor_count = &online_processor_count;
  // Whether the tray manager has been set up (TrayManager::get() by default).
  std::function<bool()> tray_ready;
  // Shows or hides the tray icon (the tray manager by default).
  std::function<void(bool)> set_tray_visible;
  // Re-applies the dock icon policy (on the main thread by default).
  std::function<void()> reapply_dock_policy;
};

// The page's building blocks, shared with the launcher's own settings pages.
UiWidgetBox settings_label(UiWidgetBox label, UiWidgetBox second = UiWidgetBox());
UiWidgetBox settings_row(UiWidgetBox label, UiWidgetBox control);
UiWidgetBox settings_group_card(std::vector<UiWidgetBox> rows);

struct UiPreferences {
  static UiPreferences build(UiPreferencesEnv env = {});
  UiWidgetBox widget;
};

}  // namespace orbgui
