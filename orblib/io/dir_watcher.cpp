/*
 * Builds events for whole folder trees out of inotify, which watches one folder at a time, and
 * also accepts roots that do not exist yet. A thread per DirWatcher polls inotify and an eventfd,
 * parses each batch, updates the watch tables under the mutex m and calls the handler after
 * releasing it. A missing root is awaited through its nearest existing ancestor, and arm moves
 * that watch downwards as components appear. add changes the same tables from the caller's thread.
 * Tests can pause reading and feed in raw records through a ticketed queue.
 */
#include "orblib/io/dir_watcher.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "orblib/macros/logger.h"

namespace orblib::io {
namespace {

constexpr std::string_view kLogTarget = "orblib::io::dir_watcher";

// What a folder of a watched tree reports.
constexpr uint32_t kTreeMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                               IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
// What an ancestor of an awaited root needs: its next component appearing, itself going.
constexpr uint32_t kAwaitMask = IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

// Paths are compared as strings and used as map keys, so one folder needs one spelling: "//a///b/"
// becomes "/a/b", and "/" stays "/". Dots and links are left alone.
std::string normalize(std::string p) {
  std::string out;
  out.reserve(p.size());
  for (char c : p) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string join(const std::string& dir, std::string_view name) {
  // Events about the watched folder itself carry no name, and their path is then the folder's own.
  if (name.empty()) return dir;
  std::string out = dir;
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// Follows links, so a link to a folder counts. Every failure of stat reads as "not a folder".
bool is_dir_path(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// `path` itself or a path below it.
bool within(const std::string& path, const std::string& dir) {
  if (path.size() < dir.size() || path.compare(0, dir.size(), dir) != 0) return false;
  // The boundary check keeps siblings apart: "/a/bc" starts with "/a/b", but the character at
  // index 4 is 'c', not a slash. For "/" the prefix already ends in the slash.
  return path.size() == dir.size() || dir == "/" || path[dir.size()] == '/';
}

std::string add_error_text(int err) {
  // The plain text for ENOSPC speaks of a full device, which would mislead here.
  if (err == ENOSPC) {
    return fmt::format("{} (the inotify watch limit, fs.inotify.max_user_watches, is reached)",
                       std::strerror(err));
  }
  return std::strerror(err);
}

}  // namespace

std::string_view dir_watch_kind_name(DirWatchKind kind) {
  switch (kind) {
    case DirWatchKind::Create:
      return "create";
    case DirWatchKind::Remove:
      return "remove";
    case DirWatchKind::ModifyData:
      return "modify (data)";
    case DirWatchKind::ModifyMetadata:
      return "modify (metadata)";
    case DirWatchKind::ModifyName:
      return "modify (name)";
    case DirWatchKind::Rescan:
      return "rescan";
  }
  return "?";
}

// Each record is a fixed header followed by len bytes of name, so the next one starts at header
// plus len. With a 16-byte header and 40 bytes of input whose first record has len 16, the second
// would start at 32 with 8 bytes left: one record is returned and truncated is set.
std::vector<RawWatchRecord> parse_watch_records(std::span<const uint8_t> buf, bool* truncated) {
  std::vector<RawWatchRecord> out;
  if (truncated) *truncated = false;
  constexpr size_t kHead = sizeof(inotify_event);
  size_t pos = 0;
  while (pos < buf.size()) {
    if (buf.size() - pos < kHead) {
      if (truncated) *truncated = true;
      break;
    }
    inotify_event ev;
    // Copied out because the bytes may come from a buffer that is not aligned for inotify_event.
    std::memcpy(&ev, buf.data() + pos, kHead);
    // Written as a subtraction, which cannot wrap since the header was just found to fit.
    if (ev.len > buf.size() - pos - kHead) {
      if (truncated) *truncated = true;
      break;
    }
    const char* name = reinterpret_cast<const char*>(buf.data() + pos + kHead);
    // The kernel pads names with NUL bytes; the length is bounded by len in case no NUL is
    // present.
    const size_t name_len = ::strnlen(name, ev.len);
    out.push_back({ev.wd, ev.mask, ev.cookie, std::string(name, name_len)});
    pos += kHead + ev.len;
  }
  return out;
}

// Everything the thread and the public methods share. m guards the two maps, the roots and
// told_full; inject_m guards the injection queue and its two counters. by_wd and by_path mirror
// each other and must be changed together.
struct DirWatcher::Impl {
  // A folder can be both at once, a member of one tree and the ancestor of another, still missing
  // root; its watch goes only when neither use is left.
  struct Entry {
    std::string path;
    bool member = false;  // part of a watched tree (else only an awaited root's ancestor)
    bool recursive = false;
    // Levels below the root, 0 for a root itself. Bounds the recursion and tells a root from its
    // subfolders when a watch disappears.
    int depth = 0;
    std::vector<std::string> awaiting;  // roots below this folder that do not exist yet
  };
  struct Root {
    std::string path;
    bool recursive;
  };

  Handler handler;
  int ino = -1;
  int wake = -1;
  std::thread thread;
  std::atomic<bool> stop{false};

  mutable std::mutex m;
  std::unordered_map<int, Entry> by_wd;
  std::unordered_map<std::string, int> by_path;
  std::vector<Root> roots;
  bool told_full = false;  // the watch limit was logged

  // With hold set, the thread stops reading inotify; otherwise it resumes reading and processes
  // raw as if it had been read.
  struct Injection {
    bool hold = false;
    bool drop_queued = false;
    std::vector<uint8_t> raw;
  };
  std::mutex inject_m;
  std::condition_variable inject_cv;
  std::deque<Injection> injected;
  bool held = false;  // the thread's own
  // Tickets: each injection takes the next number, and a waiter is released once inject_done
  // reaches its own.
  uint64_t inject_sent = 0;
  uint64_t inject_done = 0;

  // The thread uses both descriptors, so it must be joined before this runs.
  ~Impl() {
    if (ino >= 0) ::close(ino);
    if (wake >= 0) ::close(wake);
  }

  // Under `m`. Adds or re-masks the watch of `path`; the errno on failure.
  int watch(const std::string& path, bool member, bool recursive, int depth, bool root) {
    // inotify_add_watch replaces the mask of a folder already watched, so what the existing entry
    // still needs is merged in first.
    uint32_t mask = member ? kTreeMask : kAwaitMask;
    auto known = by_path.find(path);
    if (known != by_path.end()) {
      const Entry& e = by_wd[known->second];
      if (e.member) mask |= kTreeMask;
      if (!e.awaiting.empty()) mask |= kAwaitMask;
    }
    // Below a root a symlinked folder is not entered; a root itself may be a link.
    const uint32_t flags = IN_ONLYDIR | (root ? 0 : IN_DONT_FOLLOW);
    const int wd = ::inotify_add_watch(ino, path.c_str(), mask | flags);
    if (wd < 0) return errno;
    // inotify returns the same descriptor for the same folder, so this finds the old entry or
    // creates one with an empty path.
    Entry& e = by_wd[wd];
    if (!e.path.empty() && e.path != path) {
      // The same folder under a new name (moved within a tree).
      by_path.erase(e.path);
    }
    e.path = path;
    by_path[path] = wd;
    if (member) {
      // With overlapping roots the smallest depth wins: a folder first reached at depth 3 and
      // later added as a root gets depth 0. Likewise recursive, once set, stays set.
      if (!e.member || depth < e.depth) e.depth = depth;
      e.member = true;
      e.recursive = e.recursive || recursive;
    }
    return 0;
  }

  // Under `m`. Watches the folders below `dir` (a member at `depth`), depth first.
  void walk(const std::string& dir, int depth) {
    // A folder at kMaxDepth has its own watch, but nothing below it is watched.
    if (depth >= kMaxDepth) return;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    // Collected first so the directory is closed before recursing; otherwise each level would hold
    // a descriptor open.
    std::vector<std::string> subdirs;
    while (dirent* de = ::readdir(d)) {
      const std::string_view name = de->d_name;
      if (name == "." || name == "..") continue;
      const std::string child = join(dir, name);
      bool sub = de->d_type == DT_DIR;
      // Some filesystems do not report the entry type. lstat keeps a link to a folder from
      // counting as one.
      if (de->d_type == DT_UNKNOWN) {
        struct stat st;
        sub = ::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      }
      if (sub) subdirs.push_back(child);
    }
    ::closedir(d);
    for (const auto& child : subdirs) {
      // The watch comes before the listing: a subfolder made in between is found by walk or
      // reported by the watch. The opposite order could miss it.
      const int err = watch(child, true, true, depth + 1, false);
      if (err == 0) {
        walk(child, depth + 1);
      } else if (err == ENOSPC) {
        // The limit holds for every folder after this one too: said once, not per folder.
        if (!told_full) ORB_WARN("watch {} failed: {}", child, add_error_text(err));
        told_full = true;
        // Ends this folder's loop only. Callers further up go on with their next folder, and
        // told_full keeps repeated failures out of the log.
        return;
      } else if (err != ENOENT && err != ENOTDIR) {
        ORB_WARN("watch {} failed: {}", child, add_error_text(err));
      }
    }
  }

  // Under `m`. Drops the watches of `dir` and of every folder below it.
  void unwatch_tree(const std::string& dir) {
    // Gathered first, because erasing from by_path while iterating over it would invalidate the
    // loop.
    std::vector<int> gone;
    for (const auto& [path, wd] : by_path) {
      if (within(path, dir)) gone.push_back(wd);
    }
    for (int wd : gone) {
      auto it = by_wd.find(wd);
      if (it == by_wd.end()) continue;
      // An ancestor that an awaited root still needs stays.
      if (!it->second.awaiting.empty()) {
        // The watch now serves the awaited roots alone, and handle no longer reports its events.
        it->second.member = false;
        continue;
      }
      ::inotify_rm_watch(ino, wd);
      // Erased right away, so the IN_IGNORED that inotify queues for a removed watch finds no
      // entry in handle and re-arms nothing.
      by_path.erase(it->second.path);
      by_wd.erase(it);
    }
  }

  // Under `m`. Watches `root` when it exists (then a create event names it, when `announce`),
  // else its nearest existing ancestor until the next component appears.
  void arm(const Root& root, bool announce, std::vector<Result<DirWatchEvent>>& events) {
    if (is_dir_path(root.path)) {
      const int err = watch(root.path, true, root.recursive, 0, true);
      if (err == 0) {
        if (root.recursive) walk(root.path, 0);
        if (announce) events.push_back(DirWatchEvent{DirWatchKind::Create, root.path, true});
        return;
      }
      // Removed since the look: awaited below.
      if (err != ENOENT && err != ENOTDIR) {
        // Any other failure, such as missing permission, goes to the handler, and the root is not
        // awaited.
        events.push_back(make_error("watch {} failed: {}", root.path, add_error_text(err)));
        return;
      }
    }
    // The ancestor's watch is added before its next component is looked at again, so a
    // component made in between is seen here or by the watch.
    for (int tries = 0; tries < 64; ++tries) {
      std::string anc = root.path;
      // Climbs one component at a time: for "/a/b/c" with only "/a" present it tries "/a/b", then
      // stops at "/a". "/" ends the climb without a check.
      do {
        const size_t slash = anc.find_last_of('/');
        anc = slash == 0 || slash == std::string::npos ? std::string("/") : anc.substr(0, slash);
      } while (anc != "/" && !is_dir_path(anc));
      // Gone since it was found (a tree being removed): look for the nearest one again.
      if (watch(anc, false, false, 0, true) != 0) continue;
      const int wd = by_path[anc];
      Entry& e = by_wd[wd];
      // arm runs again for the same root after an overflow, so the entry may already list it.
      if (std::find(e.awaiting.begin(), e.awaiting.end(), root.path) == e.awaiting.end())
        e.awaiting.push_back(root.path);
      const std::string next = join(anc, next_component(root.path, anc));
      // Still missing, so its creation will arrive as an event on this ancestor.
      if (!is_dir_path(next)) return;
      // Made meanwhile: this ancestor is not the nearest any more.
      e.awaiting.erase(std::remove(e.awaiting.begin(), e.awaiting.end(), root.path),
                       e.awaiting.end());
      if (e.awaiting.empty() && !e.member) {
        ::inotify_rm_watch(ino, wd);
        by_path.erase(anc);
        by_wd.erase(wd);
      }
      // The root itself has appeared, so start over and watch it directly. Otherwise the loop
      // looks for the new, deeper ancestor.
      if (next == root.path) {
        arm(root, announce, events);
        return;
      }
    }
  }

  // The next component of `root` below `dir`.
  static std::string_view next_component(const std::string& root, const std::string& dir) {
    // For root "/a/b/c" and dir "/a" the start is 3 and the result "b". When dir is the root
    // itself, the result is empty. The view points into root, which must outlive it.
    size_t start = dir == "/" ? 1 : dir.size() + 1;
    if (start > root.size()) return {};
    const size_t end = root.find('/', start);
    return std::string_view(root).substr(start, end == std::string::npos ? end : end - start);
  }

  void process(std::span<const uint8_t> buf) {
    bool truncated = false;
    const auto records = parse_watch_records(buf, &truncated);
    if (truncated)
      ORB_WARN("inotify record runs past its buffer; the rest of the batch is dropped");
    std::vector<Result<DirWatchEvent>> events;
    {
      // Events are gathered under the lock and delivered after it, so a handler can call add or
      // watch_count without blocking on m.
      std::lock_guard l(m);
      for (const auto& r : records) handle(r, events);
    }
    for (const auto& e : events) handler(e);
  }

  // Under `m`.
  void handle(const RawWatchRecord& r, std::vector<Result<DirWatchEvent>>& events) {
    // Checked before the lookup, because an overflow record belongs to no watch.
    if (r.mask & IN_Q_OVERFLOW) {
      events.push_back(DirWatchEvent{DirWatchKind::Rescan, {}, false});
      // Folders made while events were lost get their watches now; awaited roots are looked
      // for again.
      for (const Root& root : roots) arm(root, false, events);
      return;
    }
    auto it = by_wd.find(r.wd);
    // Records queued before a watch was dropped can still arrive; they are ignored.
    if (it == by_wd.end()) return;
    if (r.mask & IN_IGNORED) {
      // The kernel has already removed this watch. The entry leaves both maps before arm runs, so
      // arm does not find a dead descriptor under the path.
      Entry gone = std::move(it->second);
      by_path.erase(gone.path);
      by_wd.erase(it);
      // A root or an awaited root's ancestor that went away: await the roots again.
      for (const Root& root : roots) {
        const bool was_root = gone.member && gone.depth == 0 && root.path == gone.path;
        const bool awaited =
            std::find(gone.awaiting.begin(), gone.awaiting.end(), root.path) != gone.awaiting.end();
        if (was_root || awaited) arm(root, false, events);
      }
      return;
    }
    const std::string full = join(it->second.path, r.name);
    const bool is_dir = r.mask & IN_ISDIR;
    if ((r.mask & (IN_CREATE | IN_MOVED_TO)) && !it->second.awaiting.empty()) {
      // Copied, because arm can change this list or erase the entry while the loop runs.
      std::vector<std::string> waiting = it->second.awaiting;
      const std::string dir = it->second.path;
      for (const auto& root_path : waiting) {
        if (next_component(root_path, dir) != r.name) continue;
        auto& aw = by_wd[r.wd].awaiting;
        // Taken off the list first; arm puts it back only if this folder is still the nearest
        // existing ancestor.
        aw.erase(std::remove(aw.begin(), aw.end(), root_path), aw.end());
        for (const Root& root : roots) {
          if (root.path == root_path) arm(root, true, events);
        }
      }
      // arm may have erased the entry or rehashed the map, so the old iterator cannot be used.
      it = by_wd.find(r.wd);
      if (it == by_wd.end()) return;
      if (it->second.awaiting.empty() && !it->second.member) {
        ::inotify_rm_watch(ino, r.wd);
        by_path.erase(it->second.path);
        by_wd.erase(it);
        return;
      }
    }
    // A folder watched only as an ancestor reports nothing of its own.
    if (!it->second.member) return;
    const Entry& e = it->second;
    const bool grow = e.recursive && e.depth < kMaxDepth;
    const int depth = e.depth;
    auto emit = [&](DirWatchKind k) { events.push_back(DirWatchEvent{k, full, is_dir}); };
    if (r.mask & (IN_CREATE | IN_MOVED_TO)) {
      emit(DirWatchKind::Create);
      if (is_dir && grow) {
        const int err = watch(full, true, true, depth + 1, false);
        if (err == 0) {
          // What a new or moved-in folder already contains gets watches but no events of its own;
          // the handler hears only of the folder.
          walk(full, depth + 1);
        } else if (err != ENOENT && err != ENOTDIR) {
          ORB_WARN("watch {} failed: {}", full, add_error_text(err));
        }
      }
    }
    if (r.mask & (IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_UNMOUNT)) {
      emit(DirWatchKind::Remove);
      // A watch follows the folder, not its name, so one moved away would go on reporting under
      // its old path. A move within the tree drops the watches here and adds them again on
      // IN_MOVED_TO.
      if (is_dir && (r.mask & (IN_DELETE | IN_MOVED_FROM))) unwatch_tree(full);
    }
    // A write followed by a close can therefore be reported twice.
    if (r.mask & (IN_MODIFY | IN_CLOSE_WRITE)) emit(DirWatchKind::ModifyData);
    if (r.mask & IN_ATTRIB) emit(DirWatchKind::ModifyMetadata);
    if (r.mask & IN_MOVE_SELF) emit(DirWatchKind::ModifyName);
  }

  void run() {
    alignas(inotify_event) static thread_local uint8_t buf[64 * 1024];
    bool reading = true;
    for (;;) {
      const bool read_now = reading && !held;
      // poll skips a negative descriptor, so while reads are held or have failed only the eventfd
      // can wake the thread.
      pollfd fds[2] = {{wake, POLLIN, 0}, {read_now ? ino : -1, POLLIN, 0}};
      const int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        handler(make_error("inotify poll failed: {}", std::strerror(errno)));
        return;
      }
      if (fds[0].revents) {
        // Reading resets the eventfd counter; otherwise poll would return at once each time.
        uint64_t count;
        (void)!::read(wake, &count, sizeof count);
        if (stop.load()) return;
        drain_injected();
      }
      // held is tested again because drain_injected may just have set it.
      if (read_now && !held && fds[1].revents) {
        const ssize_t got = ::read(ino, buf, sizeof buf);
        if (got > 0) {
          process(std::span<const uint8_t>(buf, size_t(got)));
        } else if (got < 0 && errno != EINTR && errno != EAGAIN) {
          handler(make_error("inotify read failed: {}", std::strerror(errno)));
          reading = false;  // polled no more: an error would repeat at once
        }
      }
    }
  }

  // Takes one injection at a time and runs it with inject_m released, since processing calls the
  // handler. It loops until the queue is empty because several wake-ups can merge into one eventfd
  // read.
  void drain_injected() {
    for (;;) {
      Injection in;
      {
        std::lock_guard l(inject_m);
        if (injected.empty()) return;
        in = std::move(injected.front());
        injected.pop_front();
      }
      if (in.hold) {
        held = true;
      } else {
        if (in.drop_queued) {
          alignas(inotify_event) uint8_t sink[4096];
          // The descriptor is non-blocking, so this ends once the queue is empty.
          while (::read(ino, sink, sizeof sink) > 0) {
          }
        }
        held = false;
        process(in.raw);
      }
      {
        std::lock_guard l(inject_m);
        // Counted only after processing, so a released waiter can rely on the handler having been
        // called.
        ++inject_done;
      }
      inject_cv.notify_all();
    }
  }

  void wake_thread() {
    const uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }
};

Result<std::unique_ptr<DirWatcher>> DirWatcher::create(Handler handler) {
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  impl->ino = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl->ino < 0) return make_error("inotify_init1: {}", std::strerror(errno));
  impl->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl->wake < 0) return make_error("eventfd: {}", std::strerror(errno));
  // The thread keeps a plain pointer: moving the unique_ptr does not move the Impl, and the
  // destructor joins the thread before freeing it.
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<DirWatcher>(new DirWatcher(std::move(impl)));
}

DirWatcher::DirWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DirWatcher::~DirWatcher() {
  // Set before the wake-up, so the woken thread is sure to see it.
  impl_->stop.store(true);
  impl_->wake_thread();
  if (impl_->thread.joinable()) impl_->thread.join();
  {
    // A test still waiting on an injection is let go.
    std::lock_guard l(impl_->inject_m);
    impl_->inject_done = impl_->inject_sent;
  }
  impl_->inject_cv.notify_all();
}

Result<DirWatchAdd> DirWatcher::add(const std::string& path, bool recursive) {
  const Impl::Root root{normalize(path), recursive};
  std::vector<Result<DirWatchEvent>> events;
  DirWatchAdd how = DirWatchAdd::Watched;
  {
    std::lock_guard l(impl_->m);
    // Recorded under the same lock as the watch, so the thread cannot handle an event of this root
    // before knowing the root.
    impl_->roots.push_back(root);
    struct stat st;
    // Only a missing path is awaited. Something that exists but is not a folder gets an error from
    // watch below.
    if (::stat(root.path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
      // Called without announce, so only a failed watch can leave an entry in events.
      impl_->arm(root, false, events);
      how = DirWatchAdd::Awaiting;
    } else {
      const int err = impl_->watch(root.path, true, recursive, 0, true);
      if (err != 0) return make_error("{}", add_error_text(err));
      if (recursive) impl_->walk(root.path, 0);
    }
  }
  // The root appeared between the check and the watch of its ancestor.
  for (const auto& e : events) impl_->handler(e);
  return how;
}

// Includes ancestors watched only for awaited roots, as does watched_paths.
size_t DirWatcher::watch_count() const {
  std::lock_guard l(impl_->m);
  return impl_->by_wd.size();
}

std::vector<std::string> DirWatcher::watched_paths() const {
  std::vector<std::string> out;
  {
    std::lock_guard l(impl_->m);
    for (const auto& [path, wd] : impl_->by_path) out.push_back(path);
  }
  std::sort(out.begin(), out.end());
  return out;
}

int DirWatcher::watched_wd(const std::string& path) const {
  std::lock_guard l(impl_->m);
  auto it = impl_->by_path.find(normalize(path));
  return it == impl_->by_path.end() ? -1 : it->second;
}

// Returns once the thread has taken the hold. Called from a handler on the watcher's own thread,
// it would wait for itself.
void DirWatcher::hold_reads_for_test() {
  uint64_t ticket;
  {
    std::lock_guard l(impl_->inject_m);
    impl_->injected.push_back(Impl::Injection{true, false, {}});
    ticket = ++impl_->inject_sent;
  }
  impl_->wake_thread();
  std::unique_lock l(impl_->inject_m);
  impl_->inject_cv.wait(l, [&] { return impl_->inject_done >= ticket; });
}

// Also ends a hold; an empty raw merely resumes reading. drop_queued first discards what inotify
// has queued, so the handler sees the injected records without earlier real ones.
void DirWatcher::inject_for_test(std::vector<uint8_t> raw, bool drop_queued) {
  uint64_t ticket;
  {
    std::lock_guard l(impl_->inject_m);
    impl_->injected.push_back(Impl::Injection{false, drop_queued, std::move(raw)});
    ticket = ++impl_->inject_sent;
  }
  impl_->wake_thread();
  std::unique_lock l(impl_->inject_m);
  impl_->inject_cv.wait(l, [&] { return impl_->inject_done >= ticket; });
}

}  // namespace orblib::io
