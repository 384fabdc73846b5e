// One scan run and the gate that serialises runs.
#include "tarnoli/modules/system_apps/scan_driver/scan_driver.h"

#include <algorithm>

#include "orblib/common/try.h"
#include "orblib/common/utf8.h"
#include "orblib/macros/logger.h"
#include "tarnoli/modules/system_apps/scan_records/icon_webp.h"

#if __has_include("native/orbhost.h") && defined(ORB_HAVE_ORBHOST)
#include "native/orbhost.h"
// Set only when the header is found and the build also defines ORB_HAVE_ORBHOST. Without it the
// adapters below are left out and linked_icon_native() returns null.
#define ORB_SCAN_DRIVER_ORBHOST 1
#endif

namespace tarnoli::system_apps {
namespace {

constexpr std::string_view kLogTarget = "tarnoli::modules::system_apps::state";
constexpr uint32_t kDefaultIconSize = 128;

using app_scanner::AppKind;

#ifdef ORB_SCAN_DRIVER_ORBHOST
// The adapters only re-wrap pointer and length, so the host's own struct types fit the IconNative
// signatures. No bytes are copied here, and ownership of the returned buffer passes straight to
// the caller.
app_scanner::NativeBytesHandle orbhost_icon_copy(app_scanner::NativeBytesRef b) {
  const HostBytesHandle h = hostwin_bytes_copy(HostBytesRef{b.ptr, b.len});
  return {h.ptr, h.len};
}
app_scanner::NativeBytesHandle orbhost_file_icon(app_scanner::NativeStrView path, uint32_t size) {
  const HostBytesHandle h = hostwin_file_icon_rgba(HostStrRef{path.ptr, path.len}, size);
  return {h.ptr, h.len};
}
const IconNative kLinkedIconNative{orbhost_icon_copy, orbhost_file_icon, hostwin_free_bytes};
#endif

// The path copy and the reply go back to the module whatever happens between.
struct NativeBuffer {
  // Borrowed: the table must outlive this object, because the destructor calls through it.
  const IconNative* native;
  app_scanner::NativeBytesHandle h;
  ~NativeBuffer() {
    if (h.ptr) native->free_bytes(h.ptr);
  }
};

// Returns the raw reply bytes, or an empty vector when either native call hands back null.
std::vector<uint8_t> native_icon_reply(const IconNative& native, const std::string& path,
                                       uint32_t size) {
  const std::string text = orblib::utf8::is_valid(path) ? path : orblib::utf8::to_valid_lossy(path);
  NativeBuffer copy{&native, native.bytes_copy(app_scanner::NativeBytesRef{
                                 reinterpret_cast<const uint8_t*>(text.data()), text.size()})};
  // A null copy counts as a failure only for a non-empty path.
  if (!copy.h.ptr && !text.empty()) return {};
  NativeBuffer reply{
      &native,
      native.file_icon_rgba(
          app_scanner::NativeStrView{reinterpret_cast<const char*>(copy.h.ptr), copy.h.len}, size)};
  if (!reply.h.ptr) return {};
  // The vector is filled before the locals are destroyed, so the reply is still alive while it is
  // read.
  return std::vector<uint8_t>(reply.h.ptr, reply.h.ptr + reply.h.len);
}

bool same_app_path(const std::string& a, const std::string& b) {
  return same_path(a, b);
}

}  // namespace

const IconNative* linked_icon_native() {
#ifdef ORB_SCAN_DRIVER_ORBHOST
  return &kLinkedIconNative;
#else
  return nullptr;
#endif
}

uint32_t effective_icon_size(uint32_t setting) {
  // Both bounds are accepted: 16 and 1024 pass unchanged, while 0, 15 and 5000 all become 128.
  if (setting >= 16 && setting <= 1024) return setting;
  ORB_WARN("system_apps: behavior_app_icon_size {} is outside 16..1024; using {}", setting,
           kDefaultIconSize);
  return kDefaultIconSize;
}

// The plan's `extract` list points into `apps`, so that vector must stay alive and unchanged while
// the plan is used.
IconPlan plan_icons(const std::vector<ScannedApp>& apps,
                    const std::unordered_map<std::string, CachedIcon>& cached) {
  IconPlan plan;
  std::unordered_map<std::string, const ScannedApp*> by_path;
  for (const auto& a : apps) {
    by_path.emplace(a.path, &a);
    auto it = cached.find(a.path);
    // Any difference counts, not just a newer time: a cached 2000 against a current 1000 is
    // extracted again. Whether the cached icon is empty plays no part.
    if (it == cached.end() || it->second.icon_mtime != uint64_t(a.icon_mtime_ms)) {
      plan.extract.push_back(&a);
    }
  }
  for (const auto& [path, c] : cached) {
    // The exact lookup settles the common case, so the walk over all apps happens only for paths
    // it misses.
    if (by_path.contains(path)) continue;
    // Rare: a stored path spelled differently ("a//b") that names a current app.
    const bool current =
        std::ranges::any_of(apps, [&](const ScannedApp& a) { return same_app_path(a.path, path); });
    if (!current) plan.stale.emplace_back(path, c.row);
  }
  // The hash map has no fixed order; sorting by path, then row, makes the removals repeatable.
  std::ranges::sort(plan.stale);
  return plan;
}

ExtractedIcon extract_icon(const ScannedApp& app, uint32_t size, const IconResolver& resolver,
                           const IconNative* native, ScanCounters& counters) {
  ExtractedIcon out;
  out.app_path = app.path;
  out.icon_mtime = uint64_t(app.icon_mtime_ms);
  std::optional<IconPixels> px;
  if (app.kind == AppKind::DesktopEntry) {
    ++counters.renders;
    ThemeIcon icon = theme_icon_rgba(app.to_parsed(), size, resolver);
    px = icon_pixels_from_reply(icon.rgba, size, /*premultiplied=*/false, app.path);
  } else if (native && native->file_icon_rgba && native->bytes_copy && native->free_bytes) {
    ++counters.native_calls;
    const auto reply = native_icon_reply(*native, app.path, size);
    px = icon_pixels_from_reply(reply, size, /*premultiplied=*/true, app.path);
  }
  // A failure still returns the path and time with empty bytes. Storing that stops the next run
  // from trying again until the time changes.
  if (!px) return out;
  auto webp = encode_webp_lossless(*px);
  if (!webp) {
    ORB_WARN("system_apps: icon of {}: {}", app.path, webp.error().message());
    return out;
  }
  out.webp = std::move(*webp);
  return out;
}

// The shared pointers are taken by value, so the coroutine keeps its environment, store and
// counters alive across each suspension.
orblib::Future<orblib::Result<ScanReport>> run_scan(
    std::shared_ptr<ScanDriverEnv> env, std::shared_ptr<IconStore> store,
    std::shared_ptr<ScanCounters> counters, std::function<void(const ScanReport&)> hand_over) {
  ++counters->runs;
  const uint32_t size = effective_icon_size(env->icon_size ? env->icon_size() : kDefaultIconSize);
  // The theme is looked up at every run: a theme switch shows at the next scan.
  IconResolver resolver(env->icon_env);
  auto cx = app_scanner::ScanContext::from_env(env->app_env);
  ScanResult scanned = scan_all_roots(scan_roots(env->default_roots, env->extra_roots),
                                      env->default_roots, cx, &resolver, size, env->system_library);
  ScanReport report;
  report.apps = scanned.list.size();
  // Readers see the new apps before any icon work.
  publish_scanned_apps(build_published_map(scanned.list));

  auto vf = store->view();
  auto viewed = co_await vf;
  // A store error ends the run here: the new snapshot stays published, but `hand_over` is not
  // called.
  IconStore::View view = ORB_CO_TRY(std::move(viewed));
  IconPlan plan = plan_icons(scanned.list, view.entries);
  report.stale = plan.stale.size();
  // With nothing to extract or remove, no transaction is opened and the report's write count stays
  // 0.
  if (!plan.extract.empty() || !plan.stale.empty()) {
    std::vector<ExtractedIcon> icons;
    icons.reserve(plan.extract.size());
    for (const ScannedApp* app : plan.extract) {
      ExtractedIcon icon = extract_icon(*app, size, resolver, env->native, *counters);
      // Carrying over the known row makes the store replace it; without one the icon becomes a new
      // row.
      if (auto it = view.entries.find(app->path); it != view.entries.end())
        icon.row = it->second.row;
      icons.push_back(std::move(icon));
    }
    report.extracted = icons.size();
    report.writes = plan.stale.size() + icons.size();
    // Both lists are passed as copies, because they are needed again for apply().
    auto wf = store->write(plan.stale, icons);
    auto written = co_await wf;
    const std::vector<uint64_t> pushed = ORB_CO_TRY(std::move(written));
    counters->db_writes += report.writes;
    counters->extracted += report.extracted;
    size_t next = 0;
    for (auto& icon : icons) {
      // `pushed` has numbers for new rows only, so icons that already have a row use none up. Rows
      // {5, none, none} with pushed {8, 9} become {5, 8, 9}.
      if (!icon.row && next < pushed.size()) icon.row = pushed[next++];
    }
    store->apply(plan.stale, icons, view.epoch);
    report.icons = std::move(icons);
  }
  report.list = std::move(scanned.list);
  report.by_bundle_id = std::move(scanned.by_bundle_id);
  if (hand_over) hand_over(report);
  co_return report;
}

orblib::Future<orblib::Result<void>> ScanGate::request(Run run) {
  // The exchange lets exactly one caller become the runner; the others see true and leave without
  // waiting for the lock.
  if (running_.exchange(true)) {
    again_.store(true);  // the running pass goes once more
    co_return orblib::Result<void>{};
  }
  // Held across all repeated passes, so other users of lock() cannot get in between them.
  auto take = lock_.lock();
  auto guard = co_await take;
  orblib::Result<void> last;
  for (;;) {
    // Cleared before the pass starts, so a request made while waiting for the lock is served by
    // this pass, and a later one causes another.
    again_.store(false);
    auto f = run();
    auto r = co_await f;
    last = std::move(r);
    if (again_.load()) continue;
    // From here a new request can become the runner, but it still waits on the lock until this
    // call finishes. If the exchange below finds true, that newcomer does the extra pass and this
    // loop ends; if false, this call is the runner again.
    running_.store(false);
    // A request between the check and the store folded itself in: take it back, unless a
    // new request has become the runner meanwhile.
    if (!again_.load() || running_.exchange(true)) break;
  }
  // An error from an earlier pass is overwritten by the result of a later one.
  co_return last;
}

}  // namespace tarnoli::system_apps
