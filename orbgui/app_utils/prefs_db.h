// The preferences database: the one database file of the application data directory
// ("prefs.db") that holds the launcher's app data, its module records and the folder
// bookmarks. Every open of a file in the process, by whatever form of its path, shares one
// open database through a registry keyed by the canonical path; the last handle's release
// lets the database close. A database that a background task of its own still holds (its
// idle clean, say) is taken over by the next open rather than opened a second time.
//
//   auto path = ORB_CO_TRY(prefs_db_path());
//   auto open = PrefsDB::open(path);
//   PrefsDB prefs = ORB_CO_TRY(co_await open);
//   ... write contexts on prefs.db() ...
//   auto done = PrefsDB::sync_release(std::move(prefs));
//   auto synced = co_await done;
//
// An open retries for 3 seconds, every 30 ms, while the file cannot be opened (another
// process holds its lock, say), logging every failed attempt at Error; it creates a missing
// file (0600) and initialises an empty one, and leaves any other file that is not a
// database as it found it. Opens run one at a time; none blocks a thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "orbdb/db/db.h"
#include "orbdb/db/db_options.h"
#include "orbdb/db_collections/types/bytes_list_cfg.h"
#include "orblib/common/error.h"
#include "orblib/task/future.h"
#include "orblib/task/reactor.h"

namespace orbgui {

// "prefs.db" in the application data directory, computed once and kept; the data
// directory's error ("Failed to get app data dir" without a home directory) until then.
orblib::Result<std::filesystem::path> prefs_db_path();

// The write-cache limit of the preferences database, in bytes; start-up sets it before the
// first open (0x200000 unless changed), and 0 stands for 16 MiB.
uint32_t prefs_db_size_option();
void set_prefs_db_size_option(uint32_t bytes);

// The options every open passes to the database.
orbdb::DBOptions prefs_db_options();

// The folder bookmarks' list in the database's schema (rows: bookmark.h's BookMarkItem).
inline constexpr std::string_view kBookmarkListName = "bookmarks";
inline constexpr orbdb::BytesListCfg kBookmarkListCfg{.piece_size = 2048,
                                                      .free_ratio = 0.1f,
                                                      .extra_pieces = 3,
                                                      .compress_method = 4,
                                                      .compress_level = 0};

// Prepares the schema of an opened database in one write context (the schema's item table
// and the bookmark list, each opened or created with kBookmarkListCfg), then applies, syncs
// and commits it. Every open runs it, also on a database it takes over.
orblib::Future<orbdb::DBResult<void>> prepare_prefs_schema(orbdb::DBRef db);

// The time of an open's retry loop; tests run it on fake time.
class PrefsDBClock {
 public:
  virtual ~PrefsDBClock() = default;
  virtual orblib::task::Instant now() = 0;
  virtual orblib::Future<void> sleep(std::chrono::milliseconds d) = 0;
  // The runtime's clock and timer.
  static PrefsDBClock& real();
};

namespace prefs_detail {
struct Record;
}  // namespace prefs_detail

class PrefsDB {
 public:
  // Errors: the creation or canonicalisation of the path at once; "PrefsDB path not exist:
  // {}" at once when the file vanished; otherwise the last attempt's error after 3 s.
  static orblib::Future<orblib::Result<PrefsDB>> open(std::filesystem::path path);
  // The same with the caller's options and clock (tests, benchmarks); `clock` outlives the
  // open.
  static orblib::Future<orblib::Result<PrefsDB>> open_with(std::filesystem::path path,
                                                           orbdb::DBOptions options,
                                                           PrefsDBClock& clock);
  // Writes every change of the database to its file, then releases the handle.
  static orblib::Future<orbdb::DBResult<void>> sync_release(PrefsDB handle);

  // Copies are handles of their own: the database stays open while any is alive.
  PrefsDB(const PrefsDB& other);
  PrefsDB& operator=(const PrefsDB& other);
  PrefsDB(PrefsDB&& other) noexcept = default;
  PrefsDB& operator=(PrefsDB&& other) noexcept;
  ~PrefsDB() { release(); }

  const orbdb::DBRef& db() const;
  const std::string& canonical_path() const;

 private:
  friend struct PrefsDBAccess;
  // Takes over one holder already counted for `rec`.
  explicit PrefsDB(std::shared_ptr<prefs_detail::Record> rec) : rec_(std::move(rec)) {}
  void release();

  std::shared_ptr<prefs_detail::Record> rec_;
};

namespace prefs_detail {

// The last step of an open: registers `db` under `canonical`, or, when another open has
// registered a record for that file meanwhile, shares that record and hands `db` back as
// `surplus` for the caller to sync and let go.
struct Registered {
  PrefsDB handle;
  orbdb::DBRef surplus;
};
Registered register_opened(const std::string& canonical, orbdb::DBRef db);

// What the registry holds: live records, and databases its weak references still reach.
struct RegistryStats {
  size_t records = 0;
  size_t reachable = 0;
};
RegistryStats registry_stats();

}  // namespace prefs_detail

}  // namespace orbgui
