// The walk, desktop entries and the parse cache.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <set>

#include "orbgui/platform/system_locale.h"
#include "orblib/common/utf8.h"
#include "orblib/io/reader.h"
#include "orblib/macros/logger.h"
#include "tarnoli/modules/system_apps/app_scanner/app_scanner.h"
#include "tarnoli/modules/system_apps/app_scanner/desktop_exec.h"
#include "tarnoli/modules/system_apps/app_scanner/key_file.h"
#include "tarnoli/modules/system_apps/app_scanner/scanner_internal.h"

namespace tarnoli::system_apps::app_scanner {
namespace {

constexpr std::string_view kLogTarget = "tarnoli::modules::app_scanner::scanner";
constexpr std::string_view kDesktopGroup = "Desktop Entry";
constexpr std::string_view kDesktopSuffix = ".desktop";

bool contains(const std::vector<std::string>& list, std::string_view s) {
  for (const auto& x : list) {
    if (x == s) return true;
  }
  return false;
}

// The checks that depend on the session and the installed programs, never cached.
bool shown_now(const ScanContext& cx, const std::string& try_exec,
               const std::vector<std::string>& only_show_in,
               const std::vector<std::string>& not_show_in) {
  // A list that is present must name one of the session's desktops, so in a session that names
  // none such an entry is hidden. With desktops "ubuntu" and "GNOME", the list "GNOME;KDE;"
  // passes.
  if (!only_show_in.empty()) {
    bool any = false;
    for (const auto& d : cx.desktops) any = any || contains(only_show_in, d);
    if (!any) return false;
  }
  for (const auto& d : cx.desktops) {
    if (contains(not_show_in, d)) return false;
  }
  if (!try_exec.empty() && !internal::find_executable(try_exec, cx.path)) return false;
  return true;
}

// Part of the cache check because the stored names were chosen for this language: after a switch
// from "de|de-DE" to "fr|fr-FR" the same unchanged file has to be parsed again.
std::string lang_key_of(const ScanContext& cx) {
  return fmt::format("{}|{}", cx.system_lang.value_or(""), cx.preferred_tag);
}

// The entry's locale without its encoding part: "zh_CN.UTF-8" matches "zh_CN".
std::string without_encoding(std::string_view locale) {
  // Only the part from the dot up to the modifier goes: "sr_RS.UTF-8@latin" becomes "sr_RS@latin".
  std::string out(locale);
  const size_t dot = out.find('.');
  if (dot == std::string::npos) return out;
  const size_t at = out.find('@', dot);
  return out.substr(0, dot) + (at == std::string::npos ? "" : out.substr(at));
}

// Works in two passes: the first collects the translations worth keeping under their own tags, the
// second settles which one the user's locale gets. The second overrides the first where both write
// the same tag.
LocalizedNames desktop_names(const KeyFileGroup& g, std::string base, const ScanContext& cx) {
  LocalizedNames names{std::move(base), {}};
  for (const auto& e : g.entries) {
    if (e.key != "Name" || e.locale.empty()) continue;
    const auto tag = orbgui::locale_tag_from_posix(e.locale);
    if (!tag || !internal::lang_kept(*tag, cx.system_lang)) continue;
    std::string value = key_file_unescape(e.raw);
    if (value.empty()) continue;
    // A locale given twice keeps its last value, as KeyFileGroup::find does for keys.
    names.by_lang.insert_or_assign(*tag, std::move(value));
  }
  if (!cx.preferred) return names;
  // The Desktop Entry choice for the user's own locale, under its exact tag.
  for (const auto& cand : cx.preferred->candidates()) {
    const KeyFileEntry* hit = nullptr;
    for (const auto& e : g.entries) {
      // No break on a match, so the last of several equal lines wins here too.
      if (e.key == "Name" && !e.locale.empty() && without_encoding(e.locale) == cand) hit = &e;
    }
    if (hit == nullptr) continue;
    std::string value = key_file_unescape(hit->raw);
    // An empty translation counts as missing, and the next, less exact candidate is tried.
    if (value.empty()) continue;
    // Stored under the user's tag and not the line's: for de_AT with only "Name[de]" present, the
    // German name also appears under the tag for de_AT, where a lookup by exact tag finds it.
    names.by_lang.insert_or_assign(cx.preferred_tag, std::move(value));
    break;
  }
  return names;
}

enum class EntryProblem : uint8_t { Unreadable, TooLarge, Malformed };

// Three results share this type: a problem when failed is set, a bundle to show, or neither for an
// entry that is valid but not to be shown. The problem field means something only when failed is
// set.
struct EntryOutcome {
  std::optional<ParsedBundle> bundle;  // none: skipped
  EntryProblem problem{};
  std::string message;  // set on a problem
  bool failed = false;
};

EntryOutcome entry_problem(EntryProblem p, std::string message) {
  EntryOutcome o;
  o.failed = true;
  o.problem = p;
  o.message = std::move(message);
  return o;
}

// Answers from the parse cache when the file is unchanged, else reads, parses and checks it and
// stores the result. Whether the entry is shown in this session is decided afresh on both paths.
EntryOutcome read_desktop_entry(const std::filesystem::path& file, std::string_view id,
                                const ScanContext& cx) {
  struct stat st {};
  // The file's stamp is taken before its contents: if it is changed in between, the slot holds the
  // older stamp and the next scan reads the file again.
  if (::stat(file.c_str(), &st) != 0) {
    return entry_problem(EntryProblem::Unreadable, orblib::io::os_error(errno).message);
  }
  const std::string key = internal::lossy(file);
  const int64_t mtime_ns =
      static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  const std::string lang_key = lang_key_of(cx);
  ParseCache& cache = parse_cache();
  {
    // The lock covers the lookup alone, not the reading and parsing below. Two threads may
    // therefore parse the same file at once, and the later store replaces the earlier.
    std::lock_guard lock(cache.mu);
    // Path, time, size, inode and language must all agree. The inode catches a file replaced by
    // another one with the same size and time.
    auto it = cache.entries.find(key);
    if (it != cache.entries.end() && it->second.mtime_ns == mtime_ns &&
        it->second.size == static_cast<uint64_t>(st.st_size) && it->second.inode == st.st_ino &&
        it->second.lang_key == lang_key) {
      ++cache.entry_hits;
      const auto& slot = it->second;
      EntryOutcome o;
      // A slot without a bundle records an entry that its own contents rule out, and counts as a
      // hit that shows nothing.
      if (slot.bundle && shown_now(cx, slot.try_exec, slot.only_show_in, slot.not_show_in)) {
        o.bundle = *slot.bundle;
        // The id depends on the folder the scan started from while the cache goes by path, so the
        // caller's id replaces the stored one.
        o.bundle->bundle_id = std::string(id);
      }
      return o;
    }
  }

  bool too_large = false;
  auto bytes = internal::read_capped(file, internal::kMaxDesktopEntryBytes, &too_large);
  if (!bytes) {
    return entry_problem(too_large ? EntryProblem::TooLarge : EntryProblem::Unreadable,
                         bytes.error().message());
  }
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto kf = KeyFile::parse(text);
  if (!kf) return entry_problem(EntryProblem::Malformed, kf.error().message());
  for (const auto& d : kf->dropped()) {
    ORB_WARN("app_scanner: desktop entry {}: value not UTF-8, key dropped ({})", key, d);
  }
  // The order matters, not just the presence: a file with some other group in front is refused.
  if (kf->groups().empty() || kf->groups().front().name != kDesktopGroup) {
    return entry_problem(EntryProblem::Malformed, "[Desktop Entry] is not the first group");
  }
  const KeyFileGroup& g = kf->groups().front();

  // The slot starts without a bundle, which is what gets stored for entries skipped for good; the
  // display conditions are kept beside it to be tested on later hits.
  ParseCache::EntrySlot slot{mtime_ns,
                             static_cast<uint64_t>(st.st_size),
                             st.st_ino,
                             lang_key,
                             nullptr,
                             g.string("TryExec").value_or(""),
                             g.list("OnlyShowIn"),
                             g.list("NotShowIn")};
  // Called only for skipped and for good entries. A file with a problem leaves no new slot, so it
  // is read again and its problem is reported again on each scan.
  auto store = [&] {
    std::lock_guard lock(cache.mu);
    cache.entries.insert_or_assign(key, slot);
  };
  // These depend on the file's text alone, so the answer may be cached. A missing Type counts as a
  // wrong one.
  const bool skipped_for_good = g.string("Type").value_or("") != "Application" ||
                                g.boolean("NoDisplay").value_or(false) ||
                                g.boolean("Hidden").value_or(false);
  if (skipped_for_good) {
    store();
    return {};
  }
  std::string name = g.string("Name").value_or("");
  if (name.empty()) return entry_problem(EntryProblem::Malformed, "no Name");
  std::string exec = g.string("Exec").value_or("");
  if (exec.empty()) return entry_problem(EntryProblem::Malformed, "no Exec");

  ParsedBundle b;
  b.kind = AppKind::DesktopEntry;
  b.path = key;
  b.bundle_id = std::string(id);
  // Whole seconds only: a time of 12.7 s gives 12000. The cache compares the full nanoseconds
  // instead.
  b.mtime_ms = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000;
  b.icon = g.string("Icon").value_or("");
  b.has_icon = !b.icon.empty();
  // An absolute path can be used directly; an icon given by theme name leaves icon_path unset
  // here.
  if (b.icon.starts_with('/')) b.icon_path = b.icon;
  b.try_exec = slot.try_exec;
  b.work_dir = g.string("Path").value_or("");
  b.terminal = g.boolean("Terminal").value_or(false);
  b.startup_wm_class = g.string("StartupWMClass").value_or("");
  b.exec = std::move(exec);
  // A trial split that finds broken Exec lines during the scan and yields the program name. The
  // arguments are not kept, because app_argv splits the line again at launch with the name in the
  // user's language.
  auto argv = split_exec(b.exec, {name, b.icon, key});
  if (!argv)
    return entry_problem(EntryProblem::Malformed, "malformed Exec: " + argv.error().message());
  if (argv->empty()) return entry_problem(EntryProblem::Malformed, "malformed Exec: no program");
  b.exec_path = (*argv)[0];
  // Links are resolved so that exec_path names the real file. When the program is not found the
  // word from Exec stays, and the entry is still returned; only TryExec hides an entry for a
  // missing program.
  if (auto found = internal::find_executable((*argv)[0], cx.path)) {
    char real[PATH_MAX];
    b.exec_path = ::realpath(found->c_str(), real) != nullptr ? std::string(real) : *found;
  }
  b.display_names = desktop_names(g, std::move(name), cx);

  // The cache gets its own copy before b is moved out below, and it is stored before the display
  // check, so an entry hidden in this session is cached as well.
  slot.bundle = std::make_shared<const ParsedBundle>(b);
  store();
  EntryOutcome o;
  if (shown_now(cx, slot.try_exec, slot.only_show_in, slot.not_show_in)) o.bundle = std::move(b);
  return o;
}

// State shared by the whole recursion. The output and the context are references to the caller's
// objects, and visited holds device and inode pairs because a path alone does not identify a
// folder.
struct Walk {
  std::filesystem::path root;
  ScanOutput& out;
  ScanContext& cx;
  std::set<std::pair<dev_t, ino_t>> visited;
};

// Each entry takes one of three ways: a desktop file is read, an application bundle is parsed as a
// unit, any other folder is walked in turn. A failure is recorded or logged and the walk goes on
// with the next entry.
void walk_dir(Walk& w, const std::filesystem::path& dir, int depth) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) {
    w.out.failures.emplace_back(internal::lossy(dir), "Failed to read directory");
    return;
  }
  while (auto entry = next_dir_entry(it)) {
    const std::filesystem::path& p = entry->path();
    const std::string name = internal::lossy(p.filename());
    if (name.starts_with('.')) continue;
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) continue;  // a dangling link
    if (S_ISREG(st.st_mode) && name.ends_with(kDesktopSuffix)) {
      std::string id = desktop_file_id(w.root, p);
      // The first file with an id claims it, even if it then turns out hidden or malformed. Since
      // the set lives in the context, a hidden entry in a folder scanned earlier suppresses one
      // with the same id in later folders.
      if (!w.cx.seen_ids.insert(id).second) continue;
      EntryOutcome o = read_desktop_entry(p, id, w.cx);
      if (!o.failed) {
        if (o.bundle) w.out.bundles.push_back(std::move(*o.bundle));
      } else if (o.problem == EntryProblem::Malformed) {
        ORB_WARN("app_scanner: skip malformed desktop entry {}: {}", internal::lossy(p), o.message);
      } else if (o.problem == EntryProblem::TooLarge) {
        ORB_WARN("app_scanner: skip desktop entry {}: larger than {} bytes", internal::lossy(p),
                 internal::kMaxDesktopEntryBytes);
      } else {
        // Only read errors reach the caller's failures; malformed and oversized files are logged
        // and otherwise passed over.
        w.out.failures.emplace_back(internal::lossy(p),
                                    fmt::format("Failed to read desktop entry: {}", o.message));
      }
      continue;
    }
    if (!S_ISDIR(st.st_mode)) continue;
    if (p.extension() == ".bundle") continue;
    if (is_app_bundle(p)) {
      auto b = parse_app_bundle(p, w.cx);
      if (b) {
        w.out.bundles.push_back(std::move(*b));
      } else {
        w.out.failures.emplace_back(internal::lossy(p), b.error().message());
      }
      // The inside of an application bundle is not walked, so nothing nested in it is listed
      // separately, even when parsing it failed.
      continue;
    }
    // Links are followed; a folder met before (a link cycle, two links to one place) is not
    // walked again.
    if (!w.visited.insert({st.st_dev, st.st_ino}).second) continue;
    // The starting folder has depth 0, so folders at depth kMaxWalkDepth are still listed but
    // their subfolders are not.
    if (depth + 1 > kMaxWalkDepth) {
      ORB_WARN("app_scanner: not walking {}: deeper than {} folders", internal::lossy(p),
               kMaxWalkDepth);
      continue;
    }
    walk_dir(w, p, depth + 1);
  }
}

}  // namespace

namespace internal {

std::string lossy(const std::filesystem::path& p) {
  return orblib::utf8::to_valid_lossy(p.native());
}

// Finds a regular file that this process may execute. A word containing "/" is tested as given and
// never searched for; any other word is tried in each folder of the path, and the first match
// wins.
std::optional<std::string> find_executable(std::string_view word, std::string_view path) {
  auto ok = [](const std::string& candidate) {
    struct stat st {};
    return ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(candidate.c_str(), X_OK) == 0;
  };
  if (word.empty()) return std::nullopt;
  if (word.find('/') != std::string_view::npos) {
    std::string w(word);
    if (ok(w)) return w;
    return std::nullopt;
  }
  while (!path.empty()) {
    const size_t colon = path.find(':');
    const std::string_view dir = path.substr(0, colon);
    path = colon == std::string_view::npos ? std::string_view() : path.substr(colon + 1);
    // An empty element, as in "/usr/bin::/bin", traditionally means the current folder; it is
    // skipped here, so the result does not depend on where the process runs.
    if (dir.empty()) continue;
    std::string candidate = fmt::format("{}/{}", dir, word);
    if (ok(candidate)) return candidate;
  }
  return std::nullopt;
}

// Returns the whole file or an error, never a shortened text. The flag is set only when the size
// is the reason, and the caller must have cleared it.
orblib::Result<std::vector<uint8_t>> read_capped(const std::filesystem::path& p, uint64_t cap,
                                                 bool* too_large) {
  // Non-blocking: a file swapped for a FIFO after the walk's check must not hang the scan.
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return orblib::make_error("{}", orblib::io::os_error(errno).message);
  std::vector<uint8_t> out;
  struct stat st {};
  // Checks the opened descriptor and not the path, so the answer is about the very file that will
  // be read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return orblib::make_error("not a regular file");
  }
  if (static_cast<uint64_t>(st.st_size) > cap) {
    ::close(fd);
    *too_large = true;
    return orblib::make_error("larger than {} bytes", cap);
  }
  // The file may grow after the check: the read stops one byte past the cap.
  out.resize(static_cast<size_t>(st.st_size) + 1);
  size_t used = 0;
  for (;;) {
    // The buffer starts one byte larger than the file, so an unchanged file needs no growth: with
    // 100 bytes the first read can fill 100 of 101, and the next returns 0. A growing file
    // enlarges the buffer up to cap + 1 bytes; if that fills too, the loop ends and the check
    // below refuses it.
    if (used == out.size()) {
      if (out.size() > cap) break;
      out.resize(std::min<uint64_t>(cap + 1, out.size() * 2 + 4096));
    }
    const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return orblib::make_error("{}", orblib::io::os_error(err).message);
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  ::close(fd);
  if (used > cap) {
    *too_large = true;
    return orblib::make_error("larger than {} bytes", cap);
  }
  out.resize(used);
  return out;
}

// Filters only when the system language is Chinese, and then keeps Chinese, English, Japanese and
// Korean names. With any other language, or none, each tag passes, even one that does not parse.
bool lang_kept(std::string_view tag, const std::optional<std::string>& system_lang) {
  if (system_lang != "zh") return true;
  const auto parsed = orbgui::LangTag::parse(tag);
  if (!parsed) return false;
  const std::string& l = parsed->language();
  const std::string_view primary = std::string_view(l).substr(0, l.find('-'));
  return primary == "zh" || primary == "en" || primary == "ja" || primary == "ko";
}

}  // namespace internal

ParseCache& parse_cache() {
  // Allocated once and never destroyed, so a scan still running at program exit does not meet a
  // dead cache. Access to the entries goes through its mutex.
  static ParseCache* const cache = new ParseCache();
  return *cache;
}

std::optional<std::filesystem::directory_entry> next_dir_entry(
    std::filesystem::directory_iterator& it) {
  if (it == std::filesystem::directory_iterator()) return std::nullopt;
  // The entry is copied before the step because increment changes what the iterator refers to.
  std::filesystem::directory_entry e = *it;
  std::error_code ec;
  it.increment(ec);
  // An error in the middle of a listing ends it quietly with the entries read so far; a plain
  // range-for loop would throw here.
  if (ec) it = std::filesystem::directory_iterator();
  return e;
}

// The path below the root with "/" turned into "-" and the suffix removed: "kde/foo.desktop" gives
// "kde-foo". A file "kde-foo.desktop" directly in the root gets the same id, and the walk keeps
// whichever it meets first.
std::string desktop_file_id(const std::filesystem::path& root, const std::filesystem::path& file) {
  std::string rel = internal::lossy(file.lexically_relative(root));
  if (rel.ends_with(kDesktopSuffix)) rel.resize(rel.size() - kDesktopSuffix.size());
  for (char& c : rel) {
    if (c == '/') c = '-';
  }
  return rel;
}

// Reads a single file outside a walk, with the same cache and checks. The caller can tell an error
// from a valid entry that is not to be shown, which comes back as DesktopSkip.
orblib::Result<DesktopResult> parse_desktop_entry(const std::filesystem::path& file,
                                                  std::string_view id, const ScanContext& cx) {
  EntryOutcome o = read_desktop_entry(file, id, cx);
  if (o.failed) return std::unexpected(orblib::Error(o.message));
  if (o.bundle) return DesktopResult(std::move(*o.bundle));
  return DesktopResult(DesktopSkip{});
}

void scan_dir(const std::filesystem::path& dir, ScanOutput& out, ScanContext& cx) {
  Walk w{dir, out, cx, {}};
  struct stat st {};
  // The starting folder is marked as visited first, so a link inside it that leads back is not
  // followed. If stat fails nothing is marked, and walk_dir records the failure when it tries to
  // open the folder.
  if (::stat(dir.c_str(), &st) == 0) w.visited.insert({st.st_dev, st.st_ino});
  walk_dir(w, dir, 0);
}

// Both the suffix and a regular Contents/Info.plist are required; a folder that merely ends in
// ".app" is walked like any other.
bool is_app_bundle(const std::filesystem::path& path) {
  struct stat st {};
  if (path.extension() != ".app" || ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return false;
  const auto plist = path / "Contents" / "Info.plist";
  return ::stat(plist.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace tarnoli::system_apps::app_scanner
