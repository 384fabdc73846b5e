// Watches folders for changes over inotify: one descriptor and one thread per watcher. The
// thread polls the descriptor and an eventfd; dropping the watcher wakes it through the
// eventfd, joins it and closes both. The handler is called on that thread, once per event.
//
//   auto w = ORB_TRY(DirWatcher::create([&](const Result<DirWatchEvent>& e) { mark(); }));
//   auto added = w->add("/usr/share/applications", /*recursive=*/true);
//
// A recursive root is watched with its whole subtree: folders created or moved in get a
// watch, with everything already inside them (found by a walk). Symlinked subfolders are not
// entered and the walk stops at kMaxDepth below the root. A non-recursive root is watched by
// itself only (its direct entries, their times included). A root that does not exist yet is
// awaited: its nearest existing ancestor is watched for the next component, and when the
// root appears it is added, its subtree with it, and a create event names it.
//
// An overflow of the kernel's queue is a rescan event; the roots are walked again then, so
// folders created while events were lost are watched afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "orblib/common/error.h"

namespace orblib::io {

enum class DirWatchKind : uint8_t {
  Create,
  Remove,
  ModifyData,
  ModifyMetadata,
  ModifyName,
  Rescan,  // events were lost; whoever keeps state over the folders looks again
};
std::string_view dir_watch_kind_name(DirWatchKind kind);

struct DirWatchEvent {
  DirWatchKind kind;
  std::string path;  // the entry the event names, or the watched folder itself
  bool is_dir = false;
};

// How a root was taken.
enum class DirWatchAdd : uint8_t {
  Watched,   // the root and (when recursive) its subtree
  Awaiting,  // missing: an ancestor is watched until it appears
};

class DirWatcher {
 public:
  using Handler = std::function<void(const Result<DirWatchEvent>&)>;
  // Folders below a root that get a watch; the scanner's own limit.
  static constexpr int kMaxDepth = 32;

  // The descriptor, the eventfd and the thread.
  static Result<std::unique_ptr<DirWatcher>> create(Handler handler);
  ~DirWatcher();
  DirWatcher(const DirWatcher&) = delete;
  DirWatcher& operator=(const DirWatcher&) = delete;

  // Watches `path`. Fails with the system's text when the root exists but cannot be watched
  // (ENOSPC names fs.inotify.max_user_watches); folders below it that fail are skipped.
  Result<DirWatchAdd> add(const std::string& path, bool recursive);

  // Watches held now (roots, their subfolders, awaited ancestors), for tests and tools.
  size_t watch_count() const;
  // The watched paths, sorted, for tests.
  std::vector<std::string> watched_paths() const;

  // Tests: hands `raw` (inotify records as read from the descriptor) to the watcher's thread,
  // processed as if read, and waits until it was. Each record's wd may be -1 (an overflow) or
  // a watch of `watched_wd(path)`. With `drop_queued`, what the kernel queued is read and
  // dropped first, as an overflow loses it; a hold is released.
  void inject_for_test(std::vector<uint8_t> raw, bool drop_queued = false);
  // Tests: the thread stops reading the descriptor until the next injection (returns once it
  // has), so changes made meanwhile stay queued for that injection to drop.
  void hold_reads_for_test();
  int watched_wd(const std::string& path) const;

  struct Impl;

 private:
  explicit DirWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The events of one buffer of inotify records (read by each record's length; a record whose
// name runs past the buffer ends the batch); exposed for the fuzz target and tests.
struct RawWatchRecord {
  int wd;
  uint32_t mask;
  uint32_t cookie;
  std::string name;
};
// Records in order; `truncated` is set when the buffer ended inside a record.
std::vector<RawWatchRecord> parse_watch_records(std::span<const uint8_t> buf, bool* truncated);

}  // namespace orblib::io
