// The scan driver: one run scans every root, publishes the snapshot, brings the icon cache up
// to date (new and changed apps extracted: bundles through the native file-icon call,
// desktop entries through the icon themes; lossless WebP; stale rows removed) and hands the
// result over. Runs are serialised by one gate: a request during a run asks for one more.
//
//   ScanGate gate;
//   auto f = gate.request([&] { return run_scan(env, store, counters, hand_over); });
//   auto r = co_await f;
//
// The icon cache and its rows are reached through `IconStore`, the seam over the catalogue's
// records; tests and tools bring their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "orblib/common/error.h"
#include "orblib/sync/async_lock.h"
#include "orblib/task/future.h"
#include "tarnoli/modules/system_apps/app_scanner/plist_bridge.h"
#include "tarnoli/modules/system_apps/scan_records/icon_theme.h"
#include "tarnoli/modules/system_apps/scan_records/scanned_app.h"

namespace tarnoli::system_apps {

// The native file-icon entry and the buffer functions it needs; tests count calls with their
// own table.
struct IconNative {
  app_scanner::NativeBytesHandle (*bytes_copy)(app_scanner::NativeBytesRef bytes) = nullptr;
  app_scanner::NativeBytesHandle (*file_icon_rgba)(app_scanner::NativeStrView path,
                                                   uint32_t size) = nullptr;
  void (*free_bytes)(uint8_t* ptr) = nullptr;
};
// The module linked into this build, or null.
const IconNative* linked_icon_native();

// What runs did, for tests and the tool.
struct ScanCounters {
  std::atomic<uint64_t> runs{0};
  std::atomic<uint64_t> native_calls{0};
  std::atomic<uint64_t> renders{0};  // desktop-entry icons decoded
  std::atomic<uint64_t> db_writes{0};
  std::atomic<uint64_t> extracted{0};  // icons made and stored (an empty one included)
};

// `behavior_app_icon_size` when it is within 16..1024, else 128 with a Warn.
uint32_t effective_icon_size(uint32_t setting);

// One stored icon as the plan sees it.
struct CachedIcon {
  uint64_t icon_mtime = 0;
  uint64_t row = 0;
};

// One icon the run produced.
struct ExtractedIcon {
  std::string app_path;
  uint64_t icon_mtime = 0;
  std::vector<uint8_t> webp;    // empty: no icon, not retried until the time changes
  std::optional<uint64_t> row;  // the row it replaces; none: a new row
};

struct IconPlan {
  std::vector<const ScannedApp*> extract;
  std::vector<std::pair<std::string, uint64_t>> stale;  // (app path, row)
};

// Apps without an entry or whose entry's time differs from icon_mtime_ms (cut to 64 bits);
// entries whose path is no current app's (component by component) are stale.
IconPlan plan_icons(const std::vector<ScannedApp>& apps,
                    const std::unordered_map<std::string, CachedIcon>& cached);

// The icon of one app at `size`: a bundle through `native` (premultiplied pixels), a
// desktop entry through the themes (straight pixels); WebP encoded.
ExtractedIcon extract_icon(const ScannedApp& app, uint32_t size, const IconResolver& resolver,
                           const IconNative* native, ScanCounters& counters);

// The icon cache and its rows, as a run uses them.
class IconStore {
 public:
  virtual ~IconStore() = default;
  struct View {
    std::unordered_map<std::string, CachedIcon> entries;
    uint64_t epoch = 0;  // moved by every clear of the working copy
  };
  // The working copy, loaded from the rows first when it is empty.
  virtual orblib::Future<orblib::Result<View>> view() = 0;
  // One transaction: remove the stale rows, set the replaced, push the new (their rows are
  // returned in order), then apply and commit. An error leaves the working copy untouched.
  virtual orblib::Future<orblib::Result<std::vector<uint64_t>>> write(
      std::vector<std::pair<std::string, uint64_t>> stale, std::vector<ExtractedIcon> icons) = 0;
  // Updates the working copy and publishes its icon map, unless the epoch moved since the
  // view (then the copy stays empty and the next show reloads it from the rows).
  virtual void apply(const std::vector<std::pair<std::string, uint64_t>>& stale,
                     const std::vector<ExtractedIcon>& icons, uint64_t epoch) = 0;
};

struct ScanDriverEnv {
  std::vector<ScanRoot> default_roots;
  std::vector<ScanRoot> extra_roots;
  app_scanner::AppEnv app_env;
  IconThemeEnv icon_env;
  // behavior_app_icon_size; 128 until the launcher sets it.
  std::function<uint32_t()> icon_size = [] { return 128u; };
  const IconNative* native = linked_icon_native();
  // Where system components live (tests point it into their tree).
  std::string system_library = std::string(kSystemLibrary);
};

struct ScanReport {
  size_t apps = 0;
  size_t extracted = 0;
  size_t stale = 0;
  size_t writes = 0;  // row operations of the transaction
  std::vector<ScannedApp> list;
  std::map<std::string, ScannedApp> by_bundle_id;
  std::vector<ExtractedIcon> icons;  // what was extracted, for the tool
};

// One run: scan, publish the snapshot, plan, extract, write, apply; then `hand_over` (the
// module state's update and its change event). Errors come only from the icon store.
orblib::Future<orblib::Result<ScanReport>> run_scan(
    std::shared_ptr<ScanDriverEnv> env, std::shared_ptr<IconStore> store,
    std::shared_ptr<ScanCounters> counters, std::function<void(const ScanReport&)> hand_over);

// Serialises runs: one at a time under an async lock; a request while one runs sets the
// "again" flag and returns at once, so any number of them gives at most one more run.
class ScanGate {
 public:
  using Run = std::function<orblib::Future<orblib::Result<void>>()>;
  // Runs `run` now (and again while requests came during it), or asks the running one for
  // another pass. The result is that of the last pass this call ran; a request folded into
  // a running one succeeds at once.
  orblib::Future<orblib::Result<void>> request(Run run);
  // The lock a run holds; icon invalidation takes it too.
  orblib::AsyncLock<int>& lock() { return lock_; }

 private:
  orblib::AsyncLock<int> lock_{0};
  std::atomic<bool> running_{false};
  std::atomic<bool> again_{false};
};

}  // namespace tarnoli::system_apps
