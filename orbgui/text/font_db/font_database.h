// The font database: the face table of every installed face, kept in the cache file
// "font-cache.bin" so that a start never scans fonts, and the query for the best face of a
// family for a weight, style and width (the CSS font-matching steps).
//
//   auto db = FontDatabase::create();
//   {
//     auto cache = db->use_cache();                    // loads, or builds and saves, once
//     auto hit = FontDatabase::query_face(cache.table(), cache.index(),
//                                         FamilyQuery::named("DejaVu Sans"), 700, 0, 5);
//   }                                                  // the lock is released here
//
// A loaded table that nobody used for three seconds is dropped by a task on the async runtime
// and read again from the file on the next use.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orbgui/text/font_db/fc_env.h"
#include "orbgui/text/font_db/font_cache_file.h"
#include "orbgui/text/lock_order.h"

namespace orbgui {

struct FontDbLoaded {
  FontCacheFile table;
  FamilyIndex index;
};

// What the database's lock guards.
struct FontDbSlot {
  std::optional<FontDbLoaded> loaded;
  uint64_t last_used = 0;  // milliseconds since the epoch of the latest use
};

// Where a database's table comes from when the cache file cannot serve it.
struct FontDbEnv {
  // The cache file, or nullopt when none can be formed (then every fill builds).
  std::function<std::optional<std::filesystem::path>()> cache_path;
  // Builds the table from the installed fonts.
  std::function<FontCacheFile()> build;
  // Starts the idle eviction on the async runtime after each fill.
  bool evict_when_idle = true;

  // The application's cache file and fontconfig's fonts.
  static FontDbEnv system(FcSetup fc = {});
};

class FontDatabase {
 public:
  using Lock = text_locks::RankedMutex<FontDbSlot, text_locks::Rank::FontDatabase>;

  // The locked database with its table loaded; the lock is released with the guard.
  class CacheGuard {
   public:
    const FontCacheFile& table() const { return g_->loaded->table; }
    const FamilyIndex& index() const { return g_->loaded->index; }
    void unlock() { g_.unlock(); }

   private:
    friend class FontDatabase;
    explicit CacheGuard(Lock::Guard g) : g_(std::move(g)) {}
    Lock::Guard g_;
  };

  static std::shared_ptr<FontDatabase> create(FontDbEnv env);

  // Locks, loads the table when none is loaded (the cache file; else a build, then a save),
  // notes the use and returns with the lock held.
  CacheGuard use_cache();

  // Idle eviction. The check drops the table when it has been idle for 3,000 ms or more;
  // the answer says whether the task goes on (false: the slot is empty now).
  static bool evict_check(FontDbSlot& slot, uint64_t now_ms);
  // One turn of the eviction task: the check, unless the database is in use right now.
  bool evict_tick(uint64_t now_ms);
  bool loaded_for_test();
  FontDbSlot& slot_for_test() { return lock_.get_unlocked(); }

  // ---- the table ----------------------------------------------------------------------
  // The table of fontconfig's fonts. Never fails: unreadable files and faces are left out.
  static FontCacheFile build_from_system(const FcSetup& fc = {});
  // The table of these font files (any order, duplicates allowed) with these generic
  // family names; the seam under the fontconfig listing.
  static FontCacheFile build_from_paths(std::vector<std::string> paths, DefaultFamilies defaults);

  // The family name a query stands for; nothing for an empty name.
  static std::optional<std::string_view> family_name(const FontCacheFile& table, FamilyQuery q);

  struct FaceHit {
    const CachedFace* face;
    uint32_t number;
  };
  // The best face of the family: width first, then style, then weight. Style 0 normal,
  // 1 italic, 2 oblique (other values normal); stretch 1..9.
  static std::optional<FaceHit> query_face(const FontCacheFile& table, const FamilyIndex& index,
                                           FamilyQuery family, uint16_t weight, uint8_t style,
                                           uint8_t stretch);

 private:
  explicit FontDatabase(FontDbEnv env) : env_(std::move(env)) {}
  void fill(FontDbSlot& slot);

  FontDbEnv env_;
  Lock lock_;
  std::weak_ptr<FontDatabase> self_;
};

// Whole seconds × 1000 + nanoseconds ÷ 1,000,000 of a status time; 0 before the epoch.
uint64_t stat_time_ms(int64_t sec, int64_t nsec);

// The byte-wise order of paths taken component by component.
bool path_component_less(std::string_view a, std::string_view b);

namespace font_cache {

// <cache dir>/<application directory>/font-cache.bin, the directory created; nullopt without
// a home directory or when the directory cannot be created.
std::optional<std::filesystem::path> cache_path();
// Writes the table to a temporary file beside the cache file and renames it over the cache
// file. Failures are logged; a missing path skips the save silently.
void save(const FontCacheFile& table);
void save_to(const std::optional<std::filesystem::path>& path, const FontCacheFile& table);

}  // namespace font_cache

}  // namespace orbgui
