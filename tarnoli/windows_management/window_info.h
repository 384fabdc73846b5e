// The core's view of the open windows: the records read from the native window list, the
// platform interface the watcher and the switch flows call, and its X11 implementation over
// the native helper module.
//
//   X11WindowPlatform p(native_window_calls(), behavior_show_other_desktop_windows);
//   auto windows = ORB_TRY(p.scan_windows());   // on-screen windows, then remembered ones
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "native/orbhost.h"
#include "orblib/common/error.h"
#include "orblib/sync/tiny_lock.h"

namespace tarnoli::system_apps::app_scanner {
struct ParsedBundle;
}

namespace tarnoli::windows_management {

struct WindowIcon {
  std::shared_ptr<const std::vector<uint8_t>> rgba;  // width x height straight RGBA rows
  uint32_t width = 0;
  uint32_t height = 0;
};

// One open window. Copies share the buffers.
struct WindowInfo {
  std::string app_name;
  std::string app_exec_path;
  std::string app_bundle_path;  // the desktop entry's path on this desktop, may be empty
  std::string title;
  uint64_t id = 0;  // pid << 32 | window number
  std::optional<WindowIcon> icon;
  std::shared_ptr<const std::vector<uint8_t>> attachment;
  int32_t pid = 0;
  bool on_other_desktop = false;

  uint32_t window_number() const { return static_cast<uint32_t>(id); }
};

// One window object of the native list. The class and instance are extras of this desktop,
// optional, used to find the window's application.
struct RawWindowInfo {
  uint64_t id = 0;
  std::string title;
  std::string app_name;
  std::string app_exec_path;
  std::string app_bundle_path;
  int32_t pid = 0;
  std::string wm_class;
  std::string wm_instance;
};

struct RawScan {
  std::vector<RawWindowInfo> windows;
  std::vector<uint64_t> alive_ids;
};

// The native JSON, object or array form at every level; a member named twice in any object
// is refused. Errors are the JSON reader's texts ("missing field `pid`").
orblib::Result<RawScan> parse_raw_scan(std::string_view text);

// The windows remembered across scans: those of the last on-screen list and those still
// alive elsewhere (another desktop, withdrawn). Process-wide in the program; tests own one.
class SeenWindows {
 public:
  // Steps of one successful scan: forgets windows not alive, then stores `current` followed
  // by the remembered windows absent from it (marked on another desktop); returns those.
  std::vector<WindowInfo> update(const std::vector<WindowInfo>& current,
                                 const std::vector<uint64_t>& alive_ids);
  std::vector<WindowInfo> contents() { return list_.get_clone(); }

 private:
  orblib::TinyLockRaw<std::vector<WindowInfo>> list_;
};
SeenWindows& seen_windows();

// ---- the window's application -------------------------------------------------------------

struct WindowAppEntry {
  std::string desktop_id;  // "org.example.Editor" of org.example.Editor.desktop
  std::string entry_path;
  std::string name;
  std::string startup_wm_class;
  std::string exec_path;  // resolved program of Exec
};

// Entries from the catalogue's desktop entries; those without a path or name are left out.
std::vector<WindowAppEntry> window_app_entries(
    const std::vector<system_apps::app_scanner::ParsedBundle>& apps);
// The process-wide index the scans match against; empty until the first catalogue scan.
void set_window_app_index(std::vector<WindowAppEntry> entries);
std::shared_ptr<const std::vector<WindowAppEntry>> window_app_index();
// StartupWMClass == class, else == instance, else desktop id == lower-cased class, else
// realpath(exec path) == the entry's program; the first entry that matches in that order.
const WindowAppEntry* match_window_app(const std::vector<WindowAppEntry>& index,
                                       const RawWindowInfo& w);

// ---- platform -------------------------------------------------------------------------------

class WindowPlatform {
 public:
  virtual ~WindowPlatform() = default;
  virtual orblib::Result<std::vector<WindowInfo>> scan_windows() = 0;
  virtual std::optional<WindowIcon> get_app_icon(uint64_t key) = 0;
  virtual orblib::Result<void> activate_window(uint64_t key) = 0;
};

// The window backend's entries, as pointers so that tests stand in for the native module and
// the core builds before the backend joins. A null entry behaves as a failing call.
struct NativeWindowCalls {
  HostStringHandle (*list_windows_json)() = nullptr;
  int32_t (*activate_window)(uint64_t key) = nullptr;
  HostBytesHandle (*window_icon_rgba)(uint64_t key, uint32_t size) = nullptr;
};
// The entries of the window backend (native/windows).
NativeWindowCalls native_window_calls();

// The text of an activation result code; none for 0 (success).
std::optional<std::string> activation_error_text(int32_t code);

class X11WindowPlatform final : public WindowPlatform {
 public:
  using ShowOtherDesktops = bool (*)();
  X11WindowPlatform(NativeWindowCalls calls, ShowOtherDesktops show_other,
                    SeenWindows& seen = seen_windows())
      : calls_(calls), show_other_(show_other), seen_(seen) {}

  orblib::Result<std::vector<WindowInfo>> scan_windows() override;
  // The window's icon at 256, asked once per key while the key stays alive.
  std::optional<WindowIcon> get_app_icon(uint64_t key) override;
  orblib::Result<void> activate_window(uint64_t key) override;

 private:
  struct IconCache {
    std::unordered_map<uint64_t, std::optional<WindowIcon>> by_key;
  };
  NativeWindowCalls calls_;
  ShowOtherDesktops show_other_;
  SeenWindows& seen_;
  orblib::TinyLockRaw<IconCache> icons_;
};

// The behaviour setting the program's platform asks (the shell sets it at start-up; unset:
// other desktops hidden), and the getter that reads it.
void set_show_other_desktops_getter(X11WindowPlatform::ShowOtherDesktops getter);
bool show_other_desktops();

}  // namespace tarnoli::windows_management
