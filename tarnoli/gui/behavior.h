// The launcher's behaviour settings: one preference set ("behavior.json" in the data
// directory, every value a text). Getters read the file afresh each call and give their
// unset result for anything missing or unreadable; setters write one key through the shared
// preference-file lock and log their failure (a broken file is left as it is).
//
//   if (auto secs = behavior_auto_close_secs()) arm_close_after(*secs);
//   set_behavior_search_pinyin(PinyinSearchMode::On);
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orbgui/app_utils/app_prefs.h"
#include "orblib/common/error.h"
#include "tarnoli/data/layout.h"

namespace tarnoli::gui::behavior {

enum class BehaviorPrefsKey : uint8_t {
  AutoCloseSecs = 0,
  SearchImeEnabled = 1,
  Hotkey = 2,
  WindowSearchEnabled = 3,
  WindowSwitchHotkey = 4,
  WindowShowOtherDesktopWindows = 5,
  Layout = 6,
  AppIconSize = 7,
  SearchPinyinEnabled = 8,
  SearchLangs = 9,
};
inline constexpr uint8_t kBehaviorKeyCount = 10;

enum class PinyinSearchMode : uint8_t { Off = 0, On = 1, Auto = 2 };

using BehaviorPrefs = orbgui::AppPrefs<BehaviorPrefsKey>;

inline constexpr uint32_t kDefaultAppIconSize = 128;

// --- value rules (pure; the getters apply them to the stored text) ---

std::optional<uint8_t> parse_auto_close_secs(std::optional<std::string_view> text);
uint32_t parse_app_icon_size(std::optional<std::string_view> text);
PinyinSearchMode parse_search_pinyin(std::optional<std::string_view> text);
std::optional<std::vector<std::string>> parse_search_langs(std::optional<std::string_view> text);
data::LayoutCfg parse_layout(std::optional<std::string_view> text);
inline bool parse_flag(std::optional<std::string_view> text, bool unset) {
  return text ? *text == "1" : unset;
}

// --- getters ---

std::optional<uint8_t> behavior_auto_close_secs();
bool behavior_search_ime_enabled();
std::optional<std::string> behavior_hotkey();
bool behavior_window_search_enabled();
std::optional<std::string> behavior_window_switch_hotkey();
bool has_window_switch_hotkey();
bool behavior_show_other_desktop_windows();
data::LayoutCfg behavior_layout();
uint32_t behavior_app_icon_size();
PinyinSearchMode behavior_search_pinyin();
std::optional<std::vector<std::string>> behavior_search_langs();

// The stored list; else the system language's default list: Chinese gives zh, en, ja, ko,
// any other the language and then en; no system language gives en.
std::vector<std::string> effective_search_langs();
// The pure rule behind it; `system` is a primary language subtag.
std::vector<std::string> effective_search_langs_for(std::optional<std::vector<std::string>> stored,
                                                    std::optional<std::string> system);
// The system's primary language subtag ("fr"), or none.
std::optional<std::string> system_language();
// The language's own name for the 21 search languages; any other code as it is.
std::string search_lang_native_name(std::string_view code);

// --- setters (never fail to the caller) ---

void set_behavior_auto_close_secs(std::optional<uint8_t> secs);
void set_behavior_search_ime_enabled(bool on);
void set_behavior_hotkey(std::string_view text);
void set_behavior_window_search_enabled(bool on);
void set_behavior_window_switch_hotkey(std::string_view text);
void set_behavior_show_other_desktop_windows(bool on);
void persist_layout(const data::LayoutCfg& cfg);
void set_behavior_app_icon_size(uint32_t px);
void set_behavior_search_pinyin(PinyinSearchMode mode);
void persist_search_langs(const std::vector<std::string>& langs);
// Unregisters "window-switch", stores "" and sets the key binding to none.
void clear_window_switch_hotkey();

// --- the file ---

// Reads the file; a broken one is an error and nothing is written. An unchanged value
// leaves the file untouched; a changed one is merged into what the file holds under the
// preference-file lock and the file is replaced atomically.
orblib::Result<void> save_behavior_pref(BehaviorPrefsKey key, std::string text);
orblib::Result<BehaviorPrefs> read_behavior_prefs_file();
// The file's path, the file created empty (0600) when missing.
orblib::Result<std::filesystem::path> behavior_prefs_path();

}  // namespace tarnoli::gui::behavior
