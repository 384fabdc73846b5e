#include "orbgui/app_utils/prefs_db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <utility>
#include <variant>

#include "orbdb/db_collections/db_bytes_list/bytes_list_core.h"
#include "orbdb/db_context/context_write.h"
#include "orbdb/db_types/db_path.h"
#include "orbgui/app_utils/app_dirs.h"
#include "orblib/common/try.h"
#include "orblib/macros/logger.h"
#include "orblib/sync/async_lock.h"
#include "orblib/sync/tiny_lock.h"
#include "orblib/task/timer.h"

namespace orbgui {

namespace {

constexpr std::string_view kLogTarget = "orbgui::platform::prefs_db";
constexpr std::string_view kFileName = "prefs.db";
constexpr auto kOpenFor = std::chrono::seconds(3);
constexpr auto kRetryEvery = std::chrono::milliseconds(30);

std::atomic<uint32_t> g_size_option{0x200000};

// "<path>: <the system's text> (os error N)".
orblib::Error os_error(std::string_view path, int err) {
  return orblib::Error(fmt::format("{}: {} (os error {})", path, std::strerror(err), err));
}

class RealClock final : public PrefsDBClock {
 public:
  orblib::task::Instant now() override { return orblib::task::Clock::now(); }
  orblib::Future<void> sleep(std::chrono::milliseconds d) override {
    auto pause = orblib::task::sleep_for(d);
    co_await pause;
  }
};

}  // namespace

namespace prefs_detail {

// Shared by the handles of one open database; `holders` counts them and changes only under
// the registry lock, which is where the last one decides to leave.
struct Record {
  std::string canonical;
  orbdb::DBRef db;
  size_t holders = 1;
};

}  // namespace prefs_detail

namespace {

using prefs_detail::Record;

// Per canonical path: the live record while any handle exists, and the database for as long
// as anything keeps it open.
struct Entry {
  std::shared_ptr<Record> live;
  std::weak_ptr<orbdb::ORBDBWith> weak;
};
using Registry = std::unordered_map<std::string, Entry>;

orblib::TinyLockRaw<Registry>& registry() {
  static auto* r = new orblib::TinyLockRaw<Registry>();
  return *r;
}

orblib::AsyncLock<bool>& open_lock() {
  static auto* l = new orblib::AsyncLock<bool>();
  return *l;
}

// The path resolved, the file created first when it is missing. A name that is a dangling
// link is not created through (O_EXCL), so it fails to resolve like a link loop does.
orblib::Result<std::string> canonical_creating(const std::filesystem::path& path) {
  auto resolve = [&]() -> std::expected<std::string, int> {
    char* r = ::realpath(path.c_str(), nullptr);
    if (r == nullptr) return std::unexpected(errno);
    std::string c(r);
    std::free(r);
    return c;
  };
  auto c = resolve();
  if (!c && c.error() == ENOENT) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) {
      return orblib::make_error("Failed to create prefs db file {}",
                                os_error(path.native(), errno));
    }
    if (fd >= 0) ::close(fd);
    c = resolve();
  }
  if (!c) {
    return orblib::make_error("Failed to resolve prefs db path {}",
                              os_error(path.native(), c.error()));
  }
  return std::move(*c);
}

struct AttemptErr {
  orblib::Error error;
  bool final = false;  // no further attempts
};
using Attempt = std::expected<PrefsDB, AttemptErr>;

std::unexpected<AttemptErr> retry_with(orblib::Error e) {
  return std::unexpected(AttemptErr{std::move(e), false});
}

}  // namespace

struct PrefsDBAccess {
  static PrefsDB adopt(std::shared_ptr<Record> rec) { return PrefsDB(std::move(rec)); }
};

namespace {

// A live record shared, or else a database still open elsewhere in the process. (The handle
// is moved out under the lock; only its empty moved-from shell is dropped there.)
std::variant<std::monostate, PrefsDB, orbdb::DBRef> lookup(const std::string& canonical) {
  auto g = registry().lock();
  auto it = g->find(canonical);
  if (it == g->end()) return std::monostate{};
  if (it->second.live) {
    ++it->second.live->holders;
    return PrefsDBAccess::adopt(it->second.live);
  }
  if (orbdb::DBRef db = it->second.weak.lock()) return db;
  g->erase(it);
  return std::monostate{};
}

orblib::Future<Attempt> attempt(const std::string& canonical, const orbdb::DBOptions& options) {
  auto found = lookup(canonical);
  if (auto* h = std::get_if<PrefsDB>(&found)) co_return std::move(*h);
  orbdb::DBRef db;
  if (auto* taken = std::get_if<orbdb::DBRef>(&found)) db = std::move(*taken);
  if (!db) {
    struct stat st {};
    if (::stat(canonical.c_str(), &st) != 0) {
      const int err = errno;
      if (err == ENOENT) {
        co_return std::unexpected(
            AttemptErr{orblib::Error(fmt::format("PrefsDB path not exist: {}", canonical)), true});
      }
      orblib::Error e = os_error(canonical, err);
      ORB_ERROR("Failed to get metadata of prefs db path: {}", e);
      co_return retry_with(std::move(e));
    }
    if (!S_ISREG(st.st_mode)) {
      orblib::Error e(fmt::format("{} is not a regular file", canonical));
      ORB_ERROR("Failed to get metadata of prefs db path: {}", e);
      co_return retry_with(std::move(e));
    }
    // Only an empty file is laid out anew; anything else must load as a database or is
    // left alone.
    auto of = st.st_size == 0 ? orbdb::ORBDBWith::create(options, canonical)
                              : orbdb::ORBDBWith::load(options, canonical);
    auto opened = co_await of;
    if (!opened) {
      ORB_ERROR("Failed to load prefs db: {}", opened.error());
      co_return retry_with(opened.error());
    }
    db = std::move(*opened);
  }
  auto sf = prepare_prefs_schema(db);
  auto prepared = co_await sf;
  if (!prepared) {
    ORB_ERROR("Failed to load prefs db: {}", prepared.error());
    co_return retry_with(prepared.error());
  }
  prefs_detail::Registered reg = prefs_detail::register_opened(canonical, std::move(db));
  if (reg.surplus) {
    auto rf = reg.surplus->sync_locked();
    auto released = co_await rf;
    if (!released) ORB_WARN("Failed to sync a prefs db opened twice: {}", released.error());
  }
  co_return std::move(reg.handle);
}

}  // namespace

orblib::Result<std::filesystem::path> prefs_db_path() {
  static auto* cached = new orblib::TinyLockRaw<std::optional<std::filesystem::path>>();
  if (auto g = cached->lock(); g->has_value()) return **g;
  // A failure is not kept: a data directory that could not be created may be later.
  auto dir = app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  auto g = cached->lock();
  if (!g->has_value()) *g = *dir / kFileName;
  return **g;
}

uint32_t prefs_db_size_option() {
  return g_size_option.load(std::memory_order_relaxed);
}

void set_prefs_db_size_option(uint32_t bytes) {
  g_size_option.store(bytes, std::memory_order_relaxed);
}

orbdb::DBOptions prefs_db_options() {
  orbdb::DBOptions o;
  o.idle_clean_ms = 10000;
  o.rearrange_factor = 0.6f;
  o.free_space_ratio = 0.5;
  o.cache_size_limit = prefs_db_size_option();
  o.cache_p_size = 128;
  return o;
}

orblib::Future<orbdb::DBResult<void>> prepare_prefs_schema(orbdb::DBRef db) {
  auto cf = db->new_write_ctx();
  orbdb::DBContextWrite ctx = co_await cf;
  {
    auto lf = ctx.lock();
    orbdb::DBContextWriteView view = co_await lf;
    const orbdb::DBPath path({orbdb::DBPathSeg(kBookmarkListName)});
    auto bf = orbdb::BytesListLoose::open(view, path, kBookmarkListCfg);
    auto bookmarks = co_await bf;
    ORB_CO_TRY(std::move(bookmarks));
    // A context that changed nothing (every change write-locks a box) has nothing to make
    // durable: the flush would cost a start-up four syncs for nothing.
    if (!ctx.state().boxes.is_empty()) {
      auto af = view.apply_and_sync();
      auto applied = co_await af;
      ORB_CO_TRY(std::move(applied));
    }
  }
  auto mf = ctx.commit();
  auto committed = co_await mf;
  ORB_CO_TRY(std::move(committed));
  co_return orbdb::DBResult<void>{};
}

PrefsDBClock& PrefsDBClock::real() {
  static auto* c = new RealClock();
  return *c;
}

orblib::Future<orblib::Result<PrefsDB>> PrefsDB::open(std::filesystem::path path) {
  auto of = open_with(std::move(path), prefs_db_options(), PrefsDBClock::real());
  auto r = co_await of;
  co_return r;
}

orblib::Future<orblib::Result<PrefsDB>> PrefsDB::open_with(std::filesystem::path path,
                                                           orbdb::DBOptions options,
                                                           PrefsDBClock& clock) {
  auto lf = open_lock().lock();
  auto serial = co_await lf;
  const orblib::task::Instant deadline = clock.now() + kOpenFor;
  const std::string canonical = ORB_CO_TRY(canonical_creating(path));
  orblib::Error last;
  for (bool first = true; clock.now() < deadline; first = false) {
    if (!first) {
      auto pause = clock.sleep(kRetryEvery);
      co_await pause;
    }
    auto af = attempt(canonical, options);
    auto r = co_await af;
    if (r) co_return std::move(*r);
    if (r.error().final) co_return std::unexpected(std::move(r.error().error));
    last = std::move(r.error().error);
  }
  co_return std::unexpected(std::move(last));
}

orblib::Future<orbdb::DBResult<void>> PrefsDB::sync_release(PrefsDB handle) {
  auto sf = handle.db()->sync_locked();
  auto r = co_await sf;
  handle.release();
  co_return r;
}

PrefsDB::PrefsDB(const PrefsDB& other) : rec_(other.rec_) {
  if (!rec_) return;
  auto g = registry().lock();
  ++rec_->holders;
}

PrefsDB& PrefsDB::operator=(const PrefsDB& other) {
  if (this != &other) *this = PrefsDB(other);
  return *this;
}

PrefsDB& PrefsDB::operator=(PrefsDB&& other) noexcept {
  if (this != &other) {
    release();
    rec_ = std::move(other.rec_);
  }
  return *this;
}

const orbdb::DBRef& PrefsDB::db() const {
  return rec_->db;
}

const std::string& PrefsDB::canonical_path() const {
  return rec_->canonical;
}

void PrefsDB::release() {
  std::shared_ptr<Record> rec = std::move(rec_);
  if (!rec) return;
  {
    auto g = registry().lock();
    if (--rec->holders != 0) return;
    auto it = g->find(rec->canonical);
    if (it != g->end() && it->second.live == rec) it->second.live.reset();
  }
  // The record and, unless something else of the process holds it, the database go here,
  // outside the lock.
  std::weak_ptr<orbdb::ORBDBWith> weak = rec->db;
  const std::string canonical = rec->canonical;
  rec.reset();
  if (!weak.expired()) return;
  auto g = registry().lock();
  auto it = g->find(canonical);
  if (it != g->end() && !it->second.live && it->second.weak.expired()) g->erase(it);
}

namespace prefs_detail {

Registered register_opened(const std::string& canonical, orbdb::DBRef db) {
  auto g = registry().lock();
  Entry& e = (*g)[canonical];
  if (e.live) {
    ++e.live->holders;
    return {PrefsDBAccess::adopt(e.live), std::move(db)};
  }
  e.weak = db;
  e.live = std::make_shared<Record>(Record{canonical, std::move(db), 1});
  return {PrefsDBAccess::adopt(e.live), nullptr};
}

RegistryStats registry_stats() {
  auto g = registry().lock();
  RegistryStats s;
  for (const auto& [path, e] : *g) {
    if (e.live) ++s.records;
    if (!e.weak.expired()) ++s.reachable;
  }
  return s;
}

}  // namespace prefs_detail

}  // namespace orbgui
