/*
 * Turns behaviour settings kept as text into typed values and writes changes back as text. A
 * getter fetches the text through stored() and either returns it or hands it to a parsing rule,
 * which settles on a default or on none when the text is absent or not understood. A setter forms
 * the text and passes it to save_behavior_pref, which reads the file first and gives up if that
 * fails; the setter logs the error and its caller is not told. Some setters also act on the
 * running program: the auto-close countdown, the icon cache and the window-switch hotkey.
 */
#include "tarnoli/gui/behavior.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "orbgui/app_utils/app_dirs.h"
#include "orbgui/app_utils/json_record.h"
#include "orbgui/services/hotkey.h"
#include "orbgui/ui/main_window/main_window.h"
#include "orblib/macros/logger.h"
#include "orblib/task/task.h"
#include "tarnoli/data/app_data.h"
#include "tarnoli/gui/hotkey.h"
#include "tarnoli/gui/panel_launch.h"
#include "tarnoli/modules/system_apps/app_scanner/app_scanner.h"
#include "tarnoli/modules/system_apps/catalog/state.h"
#include "tarnoli/modules/system_apps/scan_driver/catalog_scan.h"

namespace tarnoli::gui::behavior {

namespace {

constexpr std::string_view kLogTarget = "tarnoli::gui::behavior";

// Every call reads the file: other writers (the settings dialog, an import) show at once.
std::optional<std::string> stored(BehaviorPrefsKey key) {
  const BehaviorPrefs prefs = BehaviorPrefs::load();
  auto v = prefs.get(key);
  if (!v) return std::nullopt;
  return std::string(*v);
}

// An optional "+", then decimal digits, the whole text, within T.
template <class T>
std::optional<T> parse_unsigned(std::string_view s) {
  // std::from_chars does not accept a plus sign, so it is taken off here. Only one is: "++5" fails
  // the digit check that follows.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  T out{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // Both checks are needed. from_chars stops quietly at the first character that is no digit, so
  // "12x" would pass as 12 without the end check, while "256" read as uint8_t is reported through
  // ec.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return out;
}

void save_or_warn(BehaviorPrefsKey key, std::string text, std::string_view what) {
  if (auto r = save_behavior_pref(key, std::move(text)); !r) {
    ORB_WARN("Failed to persist {}: {}", what, r.error());
  }
}

const char* flag_text(bool on) {
  return on ? "1" : "0";
}

}  // namespace

// --- value rules ---

std::optional<uint8_t> parse_auto_close_secs(std::optional<std::string_view> text) {
  // "off", no stored text and unreadable text such as "300" all mean no auto-close. "0" is a value
  // of its own and comes back as 0.
  if (!text || *text == "off") return std::nullopt;
  return parse_unsigned<uint8_t>(*text);
}

uint32_t parse_app_icon_size(std::optional<std::string_view> text) {
  if (!text) return kDefaultAppIconSize;
  return parse_unsigned<uint32_t>(*text).value_or(kDefaultAppIconSize);
}

PinyinSearchMode parse_search_pinyin(std::optional<std::string_view> text) {
  // An empty optional equals no text, so an absent setting falls through to Auto, as do "auto"
  // itself and unknown words.
  if (text == "on") return PinyinSearchMode::On;
  if (text == "off") return PinyinSearchMode::Off;
  return PinyinSearchMode::Auto;
}

// None means that no usable choice is stored, which makes effective_search_langs_for use its
// defaults. A stored "[]" is a choice: it gives an empty list, and that is kept. A single element
// that is not a string discards the whole list.
std::optional<std::vector<std::string>> parse_search_langs(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  auto j = orbgui::json_record::parse(*text);
  if (!j || !j->is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(j->size());
  for (const auto& e : *j) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

data::LayoutCfg parse_layout(std::optional<std::string_view> text) {
  if (!text) return {};
  auto cfg = data::read_layout_text(*text);
  return cfg ? std::move(*cfg) : data::LayoutCfg{};
}

// --- getters ---

std::optional<uint8_t> behavior_auto_close_secs() {
  // The parser gets a view into the temporary that stored() returns. It lives until the end of the
  // full expression, which is enough because the result holds no view.
  return parse_auto_close_secs(stored(BehaviorPrefsKey::AutoCloseSecs));
}
bool behavior_search_ime_enabled() {
  return parse_flag(stored(BehaviorPrefsKey::SearchImeEnabled), true);
}
std::optional<std::string> behavior_hotkey() {
  return stored(BehaviorPrefsKey::Hotkey);
}
bool behavior_window_search_enabled() {
  return parse_flag(stored(BehaviorPrefsKey::WindowSearchEnabled), true);
}
std::optional<std::string> behavior_window_switch_hotkey() {
  return stored(BehaviorPrefsKey::WindowSwitchHotkey);
}
bool has_window_switch_hotkey() {
  return behavior_window_switch_hotkey().has_value();
}
bool behavior_show_other_desktop_windows() {
  return parse_flag(stored(BehaviorPrefsKey::WindowShowOtherDesktopWindows), false);
}
data::LayoutCfg behavior_layout() {
  return parse_layout(stored(BehaviorPrefsKey::Layout));
}
uint32_t behavior_app_icon_size() {
  return parse_app_icon_size(stored(BehaviorPrefsKey::AppIconSize));
}
PinyinSearchMode behavior_search_pinyin() {
  return parse_search_pinyin(stored(BehaviorPrefsKey::SearchPinyinEnabled));
}
std::optional<std::vector<std::string>> behavior_search_langs() {
  return parse_search_langs(stored(BehaviorPrefsKey::SearchLangs));
}

std::vector<std::string> effective_search_langs_for(
    std::optional<std::vector<std::string>> stored_langs, std::optional<std::string> system) {
  // A stored list wins as it is, even when empty; "en" is not added to it.
  if (stored_langs) return std::move(*stored_langs);
  // One row per system language with a default list of its own.
  struct DefaultRow {
    std::string_view lang;
    // Each row must fill all four places, because the whole array is returned: a shorter list
    // would hand empty codes to the caller.
    std::array<std::string_view, 4> list;
  };
  static constexpr std::array<DefaultRow, 1> kDefaults{{{"zh", {"zh", "en", "ja", "ko"}}}};
  for (const auto& row : kDefaults) {
    if (system == row.lang) return {row.list.begin(), row.list.end()};
  }
  std::vector<std::string> out;
  // For example "fr" gives fr, en; "en" or an unknown system language gives en alone, not twice.
  if (system && *system != "en") out.push_back(*system);
  out.emplace_back("en");
  return out;
}

std::vector<std::string> effective_search_langs() {
  return effective_search_langs_for(behavior_search_langs(), system_language());
}

std::optional<std::string> system_language() {
  auto tag = system_apps::app_scanner::system_language();
  if (!tag) return std::nullopt;
  return tag->language();
}

std::string search_lang_native_name(std::string_view code) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 21> kNames{{
      {"zh", "中文"},      {"en", "English"},  {"ja", "日本語"},     {"ko", "한국어"},
      {"fr", "Français"},  {"de", "Deutsch"},  {"es", "Español"},    {"ru", "Русский"},
      {"pt", "Português"}, {"it", "Italiano"}, {"nl", "Nederlands"}, {"sv", "Svenska"},
      {"pl", "Polski"},    {"tr", "Türkçe"},   {"ar", "العربية"},    {"he", "עברית"},
      {"hi", "हिन्दी"},     {"th", "ไทย"},      {"vi", "Tiếng Việt"}, {"id", "Bahasa Indonesia"},
      {"el", "Ελληνικά"},
  }};
  for (const auto& [c, name] : kNames) {
    if (c == code) return std::string(name);
  }
  // A code without a row is shown as itself, so the caller has a label in any case.
  return std::string(code);
}

// --- setters ---

void set_behavior_auto_close_secs(std::optional<uint8_t> secs) {
  if (!secs) {
    // A close already counting down must not fire after the user switched it off.
    orbgui::panel_generation().fetch_add(1);
    orbgui::panel_auto_close().store(false);
  }
  // "off" is the word parse_auto_close_secs reads back as none; the two must stay in step.
  save_or_warn(BehaviorPrefsKey::AutoCloseSecs, secs ? std::to_string(*secs) : "off",
               "auto-close setting");
}

void set_behavior_search_ime_enabled(bool on) {
  save_or_warn(BehaviorPrefsKey::SearchImeEnabled, flag_text(on), "search-IME setting");
}

void set_behavior_hotkey(std::string_view text) {
  if (auto r = save_behavior_pref(BehaviorPrefsKey::Hotkey, std::string(text)); !r) {
    ORB_WARN("Failed to persist hotkey `{}`: {}", text, r.error());
  }
}

void set_behavior_window_search_enabled(bool on) {
  save_or_warn(BehaviorPrefsKey::WindowSearchEnabled, flag_text(on), "window-search setting");
}

void set_behavior_window_switch_hotkey(std::string_view text) {
  if (auto r = save_behavior_pref(BehaviorPrefsKey::WindowSwitchHotkey, std::string(text)); !r) {
    ORB_WARN("Failed to persist window-switch hotkey `{}`: {}", text, r.error());
  }
}

void set_behavior_show_other_desktop_windows(bool on) {
  save_or_warn(BehaviorPrefsKey::WindowShowOtherDesktopWindows, flag_text(on),
               "window-show-other-desktop-windows setting");
}

void persist_layout(const data::LayoutCfg& cfg) {
  // The writer leaves out what JSON cannot hold instead of failing, so "Failed to serialize
  // layout" has no cause left.
  save_or_warn(BehaviorPrefsKey::Layout, data::write_layout(cfg), "layout");
}

void set_behavior_app_icon_size(uint32_t px) {
  // Compared with the effective size, so choosing the default while nothing is stored writes
  // nothing and starts no rescan.
  if (px == behavior_app_icon_size()) return;
  save_or_warn(BehaviorPrefsKey::AppIconSize, std::to_string(px), "app-icon size setting");
  // The icons were made at the old size: dropped, then made again by a rescan.
  std::shared_ptr<system_apps::SystemAppsState> apps = data::find_system_apps_state();
  // Without the apps state there are no icons to drop here; the new size is already saved.
  if (!apps) return;
  std::shared_ptr<system_apps::IconCache> cache;
  {
    // The lock is held only while the shared pointer is copied. It is released before the task
    // starts, and the copy keeps the cache alive for it.
    auto in = apps->v->lock();
    cache = in->icon_cache;
  }
  // Detached: the setter returns without waiting for the icons, and a failure in the task does not
  // reach its caller.
  orblib::task::spawn(system_apps::icon_cache::invalidate(apps->icon_storage(), std::move(cache),
                                                          *apps, panel::rescan_env()))
      .detach();
}

void set_behavior_search_pinyin(PinyinSearchMode mode) {
  // These words must match the ones parse_search_pinyin knows.
  const char* text = mode == PinyinSearchMode::On    ? "on"
                     : mode == PinyinSearchMode::Off ? "off"
                                                     : "auto";
  save_or_warn(BehaviorPrefsKey::SearchPinyinEnabled, text, "pinyin-search setting");
}

void persist_search_langs(const std::vector<std::string>& langs) {
  std::string text;
  try {
    // The strict handler throws on text that is not UTF-8. The save is then skipped, so the list
    // stored before stays.
    text = nlohmann::json(langs).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    ORB_WARN("Failed to serialize search langs: {}", e.what());
    return;
  }
  save_or_warn(BehaviorPrefsKey::SearchLangs, std::move(text), "search langs");
}

// The hotkey lives in three places, the registration, the stored text and the key binding, and all
// are cleared. The result of unregistering is ignored, so the other two are cleared even if
// nothing was registered.
void clear_window_switch_hotkey() {
  (void)orbgui::unregister_hotkey_by_name(hotkey::kWindowSwitchHotkeyName);
  set_behavior_window_switch_hotkey("");
  hotkey::set_window_switch_key_binding(std::nullopt);
}

// --- the file ---

orblib::Result<BehaviorPrefs> read_behavior_prefs_file() {
  return BehaviorPrefs::read();
}

orblib::Result<void> save_behavior_pref(BehaviorPrefsKey key, std::string text) {
  // A file that does not read is refused here, before the merge: the merge would keep the
  // unreadable file aside and start an empty one, and one setting must not cost the rest.
  auto prefs = read_behavior_prefs_file();
  if (!prefs) return std::unexpected(prefs.error());
  prefs->set(key, std::move(text));
  return prefs->save();
}

orblib::Result<std::filesystem::path> behavior_prefs_path() {
  auto dir = orbgui::app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  std::filesystem::path path = *dir / orbgui::PrefsKeyInfo<BehaviorPrefsKey>::file_name;
  // Creates an empty file, for the owner only, when there is none; an existing one is not
  // truncated. O_NONBLOCK keeps the open from waiting should the path be a FIFO, and O_NOCTTY
  // keeps a terminal from becoming the controlling one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Kept at once, since building the message may make calls that change errno.
    const int err = errno;
    return orblib::make_error("cannot open {}: {} (os error {})", path.string(), std::strerror(err),
                              err);
  }
  ::close(fd);
  return path;
}

}  // namespace tarnoli::gui::behavior
