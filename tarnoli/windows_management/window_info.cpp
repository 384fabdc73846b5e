/*
 * Turns the native helper's JSON window list into WindowInfo records, names windows after matching
 * desktop entries and remembers those that left the screen but are still alive. A scan runs from
 * the native call through parse_raw_scan and match_window_app to SeenWindows::update. A reply that
 * is empty or does not parse ends the scan before remembered state is touched. The application
 * index is process-wide and replaced as a whole, so a running scan keeps the one it started with.
 */
#include "tarnoli/windows_management/window_info.h"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "native/host_handles.h"
#include "native/windows/hostwin_windows.h"
#include "orbgui/app_utils/json_record.h"
#include "orblib/common/try.h"
#include "orblib/macros/logger.h"
#include "tarnoli/modules/system_apps/app_scanner/app_scanner.h"

namespace tarnoli::windows_management {
namespace {

constexpr std::string_view kLogTarget = "tarnoli::windows_management::x11_impl";
namespace jr = orbgui::json_record;

orblib::Result<std::string> winfo_string(const jr::json& v) {
  if (!v.is_string())
    return orblib::make_error("invalid type: {}, expected a string", jr::describe(v));
  return v.get<std::string>();
}

// The values come back in the order of the names listed here, so f[0] to f[5] depend on that list;
// change the two together or values land in the wrong members.
orblib::Result<RawWindowInfo> read_raw_window(const jr::json& v) {
  auto f = ORB_TRY(jr::fields(v, "RawWindowInfo",
                              {"id", "title", "appName", "appExecPath", "appBundlePath", "pid"}));
  RawWindowInfo w;
  w.id = ORB_TRY(jr::integer<uint64_t>(*f[0], "u64"));
  w.title = ORB_TRY(winfo_string(*f[1]));
  w.app_name = ORB_TRY(winfo_string(*f[2]));
  w.app_exec_path = ORB_TRY(winfo_string(*f[3]));
  w.app_bundle_path = ORB_TRY(winfo_string(*f[4]));
  w.pid = ORB_TRY(jr::integer<int32_t>(*f[5], "i32"));
  // The array form has places for the six required values alone, so class and instance can come
  // only from an object.
  if (v.is_object()) {
    // Extras of this desktop: a missing or non-text class reads as none.
    if (auto it = v.find("wmClass"); it != v.end() && it->is_string()) w.wm_class = *it;
    if (auto it = v.find("wmInstance"); it != v.end() && it->is_string()) w.wm_instance = *it;
  }
  return w;
}

// Changes A to Z alone, so the bytes of non-ASCII UTF-8 text pass through and the locale has no
// influence.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string real_path_of(const std::string& p) {
  if (p.empty()) return {};
  char buf[PATH_MAX];
  // A path that cannot be resolved, such as one whose file has been deleted, is compared as given.
  if (::realpath(p.c_str(), buf) == nullptr) return p;
  return buf;
}

// Starts with an empty vector, and set_window_app_index stores a new one each time, so the pointer
// is never null and scan_windows dereferences it unchecked.
orblib::TinyLockRaw<std::shared_ptr<const std::vector<WindowAppEntry>>>& app_index_slot() {
  static auto* slot = new orblib::TinyLockRaw<std::shared_ptr<const std::vector<WindowAppEntry>>>(
      std::make_shared<const std::vector<WindowAppEntry>>());
  return *slot;
}

}  // namespace

orblib::Result<RawScan> parse_raw_scan(std::string_view text) {
  // Every member the records read is refused when given twice, in whichever object.
  auto j = ORB_TRY(jr::parse(text,
                             {"windows", "alive_ids", "id", "title", "appName", "appExecPath",
                              "appBundlePath", "pid", "wmClass", "wmInstance"},
                             jr::DuplicateScope::EveryObject));
  auto f = ORB_TRY(jr::fields(j, "RawScan", {"windows", "alive_ids"}));
  RawScan scan;
  if (!f[0]->is_array()) {
    return orblib::make_error("invalid type: {}, expected a sequence", jr::describe(*f[0]));
  }
  if (!f[1]->is_array()) {
    return orblib::make_error("invalid type: {}, expected a sequence", jr::describe(*f[1]));
  }
  scan.windows.reserve(f[0]->size());
  // One bad window or id fails the whole reply. A partial list would make SeenWindows::update
  // treat the absent windows as gone.
  for (const auto& w : *f[0]) scan.windows.push_back(ORB_TRY(read_raw_window(w)));
  scan.alive_ids.reserve(f[1]->size());
  for (const auto& id : *f[1]) scan.alive_ids.push_back(ORB_TRY(jr::integer<uint64_t>(id, "u64")));
  return scan;
}

std::vector<WindowInfo> SeenWindows::update(const std::vector<WindowInfo>& current,
                                            const std::vector<uint64_t>& alive_ids) {
  std::unordered_set<uint32_t> alive;
  // The narrowing keeps the window number and drops the pid in the upper half, so ids with and
  // without a pid compare equal.
  for (uint64_t id : alive_ids) alive.insert(static_cast<uint32_t>(id));
  std::unordered_set<uint32_t> on_screen;
  for (const auto& w : current) on_screen.insert(w.window_number());

  auto list = list_.lock();
  std::vector<WindowInfo> others;
  for (const auto& w : *list) {
    // Dead windows are dropped here. One on screen is skipped because its fresh copy comes from
    // `current`, and keeping both would list it twice.
    if (!alive.contains(w.window_number()) || on_screen.contains(w.window_number())) continue;
    others.push_back(w);
    others.back().on_other_desktop = true;
  }
  // The absent windows are stored again with the current ones, so a window away for several scans
  // is carried along with the title it last had on screen.
  list->clear();
  list->reserve(current.size() + others.size());
  list->insert(list->end(), current.begin(), current.end());
  list->insert(list->end(), others.begin(), others.end());
  return others;
}

SeenWindows& seen_windows() {
  static auto* seen = new SeenWindows();
  return *seen;
}

std::vector<WindowAppEntry> window_app_entries(
    const std::vector<system_apps::app_scanner::ParsedBundle>& apps) {
  std::vector<WindowAppEntry> out;
  for (const auto& a : apps) {
    if (a.kind != system_apps::app_scanner::AppKind::DesktopEntry || a.path.empty() ||
        a.bundle_id.empty()) {
      continue;
    }
    WindowAppEntry e;
    e.desktop_id = a.bundle_id;
    e.entry_path = a.path;
    e.name = a.display_names.base;
    e.startup_wm_class = a.startup_wm_class;
    e.exec_path = a.exec_path;
    // A match overwrites the window's own app_name with this name, so an entry without one would
    // blank it.
    if (e.name.empty()) continue;
    out.push_back(std::move(e));
  }
  return out;
}

void set_window_app_index(std::vector<WindowAppEntry> entries) {
  auto next = std::make_shared<const std::vector<WindowAppEntry>>(std::move(entries));
  // The old vector moves into `next` and is released after the lock; a scan still holding it keeps
  // it alive.
  std::swap(*app_index_slot().lock(), next);
}

std::shared_ptr<const std::vector<WindowAppEntry>> window_app_index() {
  return app_index_slot().get_clone();
}

// The result points into `index` and is valid only while the caller keeps that vector. Each pass
// covers the whole index before the next begins, so a class match on the last entry beats a
// desktop id match on the first.
const WindowAppEntry* match_window_app(const std::vector<WindowAppEntry>& index,
                                       const RawWindowInfo& w) {
  auto find = [&](auto pred) -> const WindowAppEntry* {
    for (const auto& e : index) {
      if (pred(e)) return &e;
    }
    return nullptr;
  };
  // The emptiness checks in these passes matter: a window without a class would otherwise match
  // the first entry that has no startup_wm_class.
  if (!w.wm_class.empty()) {
    if (auto* e = find([&](const auto& e) { return e.startup_wm_class == w.wm_class; })) return e;
  }
  if (!w.wm_instance.empty()) {
    if (auto* e = find([&](const auto& e) { return e.startup_wm_class == w.wm_instance; })) {
      return e;
    }
  }
  if (!w.wm_class.empty()) {
    // Class "Gimp" becomes "gimp" and so finds the entry whose desktop id is "gimp".
    const std::string lower = lower_ascii(w.wm_class);
    if (auto* e = find([&](const auto& e) { return e.desktop_id == lower; })) return e;
  }
  if (!w.app_exec_path.empty()) {
    // Only the window's side is resolved here; the entry's exec_path is compared as stored and has
    // to be a resolved path already.
    const std::string real = real_path_of(w.app_exec_path);
    if (auto* e =
            find([&](const auto& e) { return !e.exec_path.empty() && e.exec_path == real; })) {
      return e;
    }
  }
  return nullptr;
}

NativeWindowCalls native_window_calls() {
  return {&hostwin_list_windows_json, &hostwin_activate_window, &hostwin_window_icon_rgba};
}

namespace {
std::atomic<X11WindowPlatform::ShowOtherDesktops>& show_other_getter() {
  static std::atomic<X11WindowPlatform::ShowOtherDesktops> getter{nullptr};
  return getter;
}
}  // namespace

void set_show_other_desktops_getter(X11WindowPlatform::ShowOtherDesktops getter) {
  show_other_getter().store(getter);
}

bool show_other_desktops() {
  // Loaded once, so the null test and the call use the same pointer even if the setter runs in
  // between.
  auto getter = show_other_getter().load();
  return getter != nullptr && getter();
}

std::optional<std::string> activation_error_text(int32_t code) {
  switch (code) {
    case 0:
      return std::nullopt;
    case 1:
      return "app not found";
    case 2:
      return "sandboxed: multi-window app — specific-window switch unavailable";
    case 3:
      return "window not on the current desktop — cannot jump to it directly";
    default:
      return fmt::format("Failed to activate window (error code: {})", code);
  }
}

orblib::Result<std::vector<WindowInfo>> X11WindowPlatform::scan_windows() {
  // A missing native entry gives an empty handle and so ends in the same error as an empty reply.
  orbhost::StringHandle reply(calls_.list_windows_json ? calls_.list_windows_json()
                                                       : HostStringHandle{});
  if (reply.empty()) return orblib::make_error("native returned empty string");
  auto scan = parse_raw_scan(reply.view());
  if (!scan) return orblib::make_error("Failed to parse windows JSON: {}", scan.error().message());
  // The parsed records own their strings, so the native buffer can go now; reply.view() must not
  // be used after this.
  reply.drop();

  // Held for the whole loop, because the matches point into this vector while set_window_app_index
  // may replace it from another thread.
  const auto index = window_app_index();
  std::vector<WindowInfo> current;
  current.reserve(scan->windows.size());
  for (auto& raw : scan->windows) {
    WindowInfo w;
    w.app_name = std::move(raw.app_name);
    // Copied rather than moved, since match_window_app below still reads raw.app_exec_path.
    w.app_exec_path = raw.app_exec_path;
    w.app_bundle_path = std::move(raw.app_bundle_path);
    w.title = std::move(raw.title);
    w.id = raw.id;
    w.pid = raw.pid;
    if (const WindowAppEntry* app = match_window_app(*index, raw)) {
      w.app_name = app->name;
      w.app_bundle_path = app->entry_path;
    }
    current.push_back(std::move(w));
  }
  {
    std::unordered_set<uint64_t> alive(scan->alive_ids.begin(), scan->alive_ids.end());
    auto icons = icons_.lock();
    std::erase_if(icons->by_key,
                  [&](const auto& kv) { return !alive.contains(static_cast<uint32_t>(kv.first)); });
  }
  // The setting is a file read: asked before the list's spin lock, not under it.
  const bool show_other = show_other_ && show_other_();
  // Runs with the setting off as well, so the remembered windows stay up to date and appear on the
  // first scan after it is turned on.
  std::vector<WindowInfo> others = seen_.update(current, scan->alive_ids);
  if (show_other) {
    current.insert(current.end(), std::make_move_iterator(others.begin()),
                   std::make_move_iterator(others.end()));
  }
  return current;
}

std::optional<WindowIcon> X11WindowPlatform::get_app_icon(uint64_t key) {
  // The lock covers the lookup but not the native call below, so a slow icon does not block other
  // users of the cache. Two threads missing the same key may both ask, and the later result stays.
  if (auto icons = icons_.lock(); icons->by_key.contains(key)) return icons->by_key[key];
  std::optional<WindowIcon> icon;
  if (calls_.window_icon_rgba) {
    orbhost::BytesHandle bytes(calls_.window_icon_rgba(key, 256));
    auto v = bytes.bytes();
    // The first 8 bytes are width and height, 4 each in the machine's byte order, and the pixels
    // follow. A 256 by 256 icon must therefore be 8 + 262144 bytes long.
    if (v.size() >= 8) {
      uint32_t w = 0, h = 0;
      std::memcpy(&w, v.data(), 4);
      std::memcpy(&h, v.data() + 4, 4);
      if (w > 0 && h > 0 && w <= 1024 && h <= 1024 &&
          v.size() - 8 == static_cast<size_t>(w) * h * 4) {
        icon =
            WindowIcon{std::make_shared<const std::vector<uint8_t>>(v.begin() + 8, v.end()), w, h};
      } else {
        ORB_DEBUG("window icon of {} has a size that does not match its bytes", key);
      }
    }
  }
  // A failed or malformed answer is stored as nullopt, so a window without a usable icon is not
  // asked for again while its entry remains.
  icons_.lock()->by_key[key] = icon;
  return icon;
}

orblib::Result<void> X11WindowPlatform::activate_window(uint64_t key) {
  // Without a native entry the code is 1, so the caller gets "app not found".
  const int32_t code = calls_.activate_window ? calls_.activate_window(key) : 1;
  if (auto text = activation_error_text(code)) return std::unexpected(orblib::Error(*text));
  return {};
}

}  // namespace tarnoli::windows_management
