// Typed preference sets: small settings kept as one compact JSON object per set in the
// application data directory ({"3":"4","0":"1.25"}: key byte in decimal, text value). A
// load never fails (a bad file gives an empty set and one Warn line); a save merges the
// caller's pending values into what the file holds at that moment and replaces the file
// atomically, so a crash or a full disk leaves the old or the new content, never a part; a
// symbolic link to a regular file is saved through (the link stays), a dangling one is left
// alone and the save fails.
//
//   auto prefs = AppPrefs<UiPrefsKey>::load();
//   prefs.set(UiPrefsKey::UiScale, "1.25");
//   if (auto r = prefs.save(); !r) ORB_WARN("{}", r.error());
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "orblib/common/error.h"
#include "orblib/sync/tiny_lock.h"
#include "orblib/utils/map_utils/fnv1a.h"

// The launcher's behaviour settings: the launcher defines the values.
namespace tarnoli::gui::behavior {
enum class BehaviorPrefsKey : uint8_t;
}  // namespace tarnoli::gui::behavior

namespace orbgui {

// The framework's settings. Every other byte is a window-frame key (the main window uses 2).
enum class UiPrefsKey : uint8_t { UiScale = 0, Theme = 1, AsyncWorkers = 3 };
// The status-bar and dock icon settings; the bytes are 100 and 101 on purpose.
enum class TrayPrefsKey : uint8_t { TrayIconShown = 100, DockIconMode = 101 };

// Where a key set lives and how messages name it; specialised per key type.
template <class K>
struct PrefsKeyInfo;
template <>
struct PrefsKeyInfo<UiPrefsKey> {
  static constexpr std::string_view type_name =
      "orbgui::ui::ui_components::ui_preferences::UiPrefsKey";
  static constexpr std::string_view file_name = "ui_prefs.json";
};
template <>
struct PrefsKeyInfo<TrayPrefsKey> {
  static constexpr std::string_view type_name =
      "orbgui::platform::system_tray_manager::TrayPrefsKey";
  static constexpr std::string_view file_name = "tray_prefs.json";
};

template <>
struct PrefsKeyInfo<tarnoli::gui::behavior::BehaviorPrefsKey> {
  static constexpr std::string_view type_name = "tarnoli::gui::behavior::BehaviorPrefsKey";
  static constexpr std::string_view file_name = "behavior.json";
};

struct PrefsKeyHash {
  size_t operator()(uint8_t key) const {
    orblib::Fnv1a64 h;
    h.write_u64(key);
    return static_cast<size_t>(h.finish());
  }
};
using PrefsMap = std::unordered_map<uint8_t, std::string, PrefsKeyHash>;

struct PrefsFileInfo {
  std::string_view type_name;
  std::string_view file_name;
};

// Suffix under which an unreadable file is kept before a save replaces it.
inline constexpr std::string_view kUnreadableSuffix = ".unreadable";

namespace prefs_detail {
// The file's set, or the error (no data directory, creation, reading, UTF-8, JSON, names
// or values of the wrong form, JSON nested too deep). A missing file is created empty; a
// dangling symbolic link, a FIFO, a device or a directory is an error and nothing is created.
orblib::Result<PrefsMap> read_prefs(const PrefsFileInfo& info);
// read_prefs, with a failure logged and replaced by an empty set.
PrefsMap load_prefs(const PrefsFileInfo& info);
// The merge-and-replace of AppPrefs::save; `pending` is empty afterwards whatever happens.
orblib::Result<void> save_prefs(const PrefsFileInfo& info, PrefsMap& loaded, PrefsMap& pending);
// The file's text form: compact, members in map order.
orblib::Result<std::string> serialize_prefs(const PrefsMap& map);
// The parse of a file's text; an empty text is an empty set.
orblib::Result<PrefsMap> parse_prefs(std::string_view text);
}  // namespace prefs_detail

// The one process-wide lock that serialises every save of every set.
orblib::TinyLockByte& lock_prefs_files();

template <class K>
class AppPrefs {
 public:
  // Never fails; see the header comment.
  static AppPrefs load() {
    AppPrefs p;
    p.loaded_ = prefs_detail::load_prefs(file_info());
    return p;
  }
  // The same steps with the failure returned.
  static orblib::Result<AppPrefs> read() {
    auto m = prefs_detail::read_prefs(file_info());
    if (!m) return std::unexpected(m.error());
    AppPrefs p;
    p.loaded_ = std::move(*m);
    return p;
  }

  // The pending value, else the loaded one; an empty text is unset.
  std::optional<std::string_view> get(K key) const {
    const uint8_t k = static_cast<uint8_t>(key);
    auto it = pending_.find(k);
    if (it == pending_.end()) {
      it = loaded_.find(k);
      if (it == loaded_.end()) return std::nullopt;
    }
    if (it->second.empty()) return std::nullopt;
    return std::string_view(it->second);
  }
  void set(K key, std::string value) { pending_[static_cast<uint8_t>(key)] = std::move(value); }
  // No I/O when nothing is pending, no write when nothing differs from the file.
  orblib::Result<void> save() { return prefs_detail::save_prefs(file_info(), loaded_, pending_); }

  const PrefsMap& loaded() const { return loaded_; }
  const PrefsMap& pending() const { return pending_; }

  static constexpr PrefsFileInfo file_info() {
    return {PrefsKeyInfo<K>::type_name, PrefsKeyInfo<K>::file_name};
  }

 private:
  PrefsMap loaded_;
  PrefsMap pending_;
};

// AppPrefs<UiPrefsKey>::read: the window-frame store's reader.
orblib::Result<AppPrefs<UiPrefsKey>> read_ui_prefs_file();

// The dock icon policy of the tray set: 1 always, 2 never, 0 (automatic) for anything else.
uint8_t load_tray_pref_mode();
// Whether the status-bar icon is shown: unset or "true".
bool load_tray_icon_shown();

// NFKC first (full-width digits and signs become ASCII), then an f32 in the usual syntax:
// optional sign, digits with fraction and exponent, inf, infinity, nan in any case. No
// whitespace is trimmed.
orblib::Result<float> parse_normalized_number(std::string_view text);

}  // namespace orbgui
