// The font system: one process-wide record, behind one lock, that resolves a text style's
// `FontProperties` to opened faces and shapes runs with them. It owns the font database
// handle, the opened faces (by request and by file identity), the font sources found by
// fontconfig matches, the registry of fallback faces that the fallback worker discovers and
// the language under which text is shaped.
//
//   auto fs = FontSystem::global().lock();            // held for the whole call
//   TextShapedRes r = Font::resolve_runs(*fs, props, text, levels, 16.0f);
//
// Lock order: font system, then font database, then font bytes, then pending fallbacks.
#pragma once

#include <hb.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "orbgui/text/fallback/fallback_families.h"
#include "orbgui/text/fc_match.h"
#include "orbgui/text/font_db/font_database.h"
#include "orbgui/text/font_item.h"
#include "orbgui/text/font_properties.h"
#include "orbgui/text/lock_order.h"
#include "orbgui/text/shaped.h"

namespace orbgui {

class SharedFontSystem;

// A face id: below 1 << 63 a face number of the font database, with the top bit an index
// into the font system's `sources`.
inline constexpr uint64_t kSourceIdBit = uint64_t{1} << 63;

// What the resolution asks for.
struct FontQuery {
  std::vector<FontFamily> families;
  std::string language;
  uint16_t weight = 400;
  uint8_t script = 25;  // ICU script code (Latin)
  uint8_t stretch = 4;  // 0..8, 4 normal
  uint8_t style = 0;    // 0 normal, 1 italic, 2 oblique
};

// The (properties, cluster text) pairs the fallback worker still has to search.
struct PendingFallbacks {
  struct Entry {
    FontProperties props;
    std::string text;
    friend bool operator==(const Entry&, const Entry&) = default;
  };
  struct EntryHash {
    size_t operator()(const Entry& e) const {
      return e.props.hash() * 31 + std::hash<std::string>{}(e.text);
    }
  };
  std::unordered_set<Entry, EntryHash> pending;
  bool running = false;
};

using FontDataMap = std::unordered_map<std::string, ArcBytes>;
using FontDataCache = text_locks::RankedTinyLock<FontDataMap, text_locks::Rank::FontBytes>;

struct PairHash {
  template <class A, class B>
  size_t operator()(const std::pair<A, B>& p) const {
    return std::hash<A>{}(p.first) * 1000003u ^ std::hash<B>{}(p.second);
  }
};

// Where a font system gets its fonts and where its results go; the defaults are the
// process's.
struct FontSystemEnv {
  FcSetup fc;
  FontDbEnv db;  // FontDbEnv::system(fc) unless set
  // The fallback family lists.
  const FallbackFamilyTable* families = &FallbackFamilyTable::linux_default();
  // Posts app event 24 (fonts changed); by default to the process event loop, when it exists.
  std::function<void()> post_fonts_changed;
  // The once-per-process flag of the fingerprint check.
  std::atomic<bool>* fingerprint_check_done = nullptr;
  // Runs the rebuild when fonts changed; by default a detached thread builds and saves.
  std::function<void()> start_rebuild;
};

class FontSystem {
 public:
  using Lock = text_locks::RankedMutex<FontSystem, text_locks::Rank::FontSystem>;

  // The process-wide font system, created (FontSystem::init) on first use.
  static SharedFontSystem& global();

  void set_locale(std::string_view locale);

  // ---- the record ----------------------------------------------------------------------
  std::string locale;
  // Sources registered by fontconfig matches: a file and the face in it.
  struct Source {
    FontSource source;
    uint32_t face_index = 0;
  };
  std::vector<Source> sources;
  std::shared_ptr<FontDatabase> font_db;
  std::unordered_map<std::pair<std::string, std::string>, uint64_t, PairHash> source_ids;
  std::unordered_set<std::string> failed_chars;
  std::unordered_map<std::string, uint32_t> resolved_chars;
  std::unordered_map<FontProperties, FontItemPtr, FontPropertiesHash> items_by_props;
  std::unordered_map<std::pair<const void*, uint32_t>, FontItemPtr, PairHash> items_by_face;
  std::shared_ptr<FontDataCache> font_data;
  std::map<uint8_t, std::map<FontStyle, std::vector<std::pair<FontItemPtr, uint16_t>>>>
      fallback_registry;
  hb_language_t hb_language = HB_LANGUAGE_INVALID;
  uint32_t screen_width = 1024;
  // The colour emoji faces, found on the first cluster that wants one.
  std::optional<std::vector<FontItemPtr>> colour_faces;

  // ---- beyond the record ---------------------------------------------------------------
  std::unique_ptr<FcMatcher> matcher;
  const FallbackFamilyTable* families = nullptr;
  std::weak_ptr<SharedFontSystem> shared;
};

// The font system with its lock, and the pending fallbacks beside it (their own lock).
class SharedFontSystem : public std::enable_shared_from_this<SharedFontSystem> {
 public:
  // FontSystem::init: the database, the first table load, the fingerprint check.
  static std::shared_ptr<SharedFontSystem> init(FontSystemEnv env);

  FontSystem::Lock::Guard lock() { return lock_.lock(); }
  text_locks::RankedTinyLock<PendingFallbacks, text_locks::Rank::Pending>& pending() {
    return pending_;
  }
  void post_fonts_changed() {
    if (env_.post_fonts_changed) env_.post_fonts_changed();
  }
  // Fallback workers started so far.
  uint64_t workers_started() const { return workers_started_.load(); }
  // Starts the worker unless one runs; the caller has just set `running`.
  void start_worker();

 private:
  explicit SharedFontSystem(FontSystemEnv env) : env_(std::move(env)) {}
  FontSystem::Lock lock_;
  text_locks::RankedTinyLock<PendingFallbacks, text_locks::Rank::Pending> pending_;
  FontSystemEnv env_;
  std::atomic<uint64_t> workers_started_{0};
};

// Whether a file or directory no longer matches its fingerprint (status unreadable counts).
bool fingerprints_changed(const std::vector<FileFingerprint>& files,
                          const std::vector<DirFingerprint>& dirs);

// The body of the rebuild thread: builds the table from fontconfig's fonts, saves it to the
// application's cache file and drops it.
void refresh_font_cache();
// The same for a database's sources and cache file.
void refresh_font_cache_of(const FontDbEnv& db);

// The locale list of a window's ui context (its first entry) for the process font system.
void font_system_set_locales(std::span<const std::string> locales);
// The main display's width in physical pixels, recorded once by the window shell.
void font_system_set_screen_width(uint32_t width_px);

namespace NativeFont {

// The face for a query: the fontconfig match of each family in order (Sans and Serif through
// the database's best face of that generic family), else the database's best face of each.
std::optional<uint64_t> find_face(FontSystem& fs, const FontQuery& q);
// The fontconfig match registered as a font source; its id has the top bit set.
std::optional<uint64_t> coretext_fallback_for_lang(FontSystem& fs,
                                                   std::optional<std::string_view> family,
                                                   const FontQuery& q);
// The source and face index of a face id: a source, or a face of the database.
std::optional<std::pair<FontSource, uint32_t>> source_of_id(FontSystem& fs, uint64_t id);
// Opens (or finds) the face of a source at a numeric weight.
std::expected<FontItemPtr, std::string> load_item(FontSystem& fs, const FontSource& source,
                                                  uint32_t face_index, uint16_t weight);
// The primary face of `props`, the Sans retry included; the error's text for the log.
std::expected<FontItemPtr, std::string> resolve_primary(FontSystem& fs,
                                                        const FontProperties& props);
// Resolves the primary face and shapes the run with per-cluster fallback.
TextShapedRes resolve_and_shape(FontSystem& fs, const FontProperties& props, std::string_view text,
                                std::span<const uint8_t> levels, float font_size);
// The installed faces with colour glyph tables (CBDT, sbix, COLR layers) whose family or file is
// named as an emoji font, in face-table order; found once per font system.
const std::vector<FontItemPtr>& colour_emoji_faces(FontSystem& fs);
// One fontless group for the text: a glyph per character of 0.66 × size.
TextShapedGroup placeholder_group(std::string_view text, uint32_t start, uint32_t end,
                                  float font_size, bool reversed);

}  // namespace NativeFont

namespace Font {
// Shapes one run and splits groups wider than max(screen width, 256) at line breaks.
TextShapedRes resolve_runs(FontSystem& fs, const FontProperties& props, std::string_view text,
                           std::span<const uint8_t> levels, float font_size);
// The split alone, over a shaped result of `text`.
void split_wide_groups(TextShapedRes& res, std::string_view text, uint32_t screen_width);
}  // namespace Font

}  // namespace orbgui
