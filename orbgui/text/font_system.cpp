#include "orbgui/text/font_system.h"

#include <hb-ot.h>
#include <sys/stat.h>
#include <unicode/ubrk.h>
#include <unicode/uscript.h>
#include <unicode/utext.h>

#include <algorithm>
#include <thread>

#include "orbgui/app/event_loop.h"
#include "orbgui/text/font_db/face_facts.h"
#include "orbgui/text/font_fallback.h"
#include "orbgui/text/shape_segments.h"
#include "orbgui/utils/log_escape.h"
#include "orblib/macros/logger.h"
#include "orblib/utils/grapheme.h"

namespace orbgui {

namespace {

constexpr std::string_view kLogTarget = "orbgui::text::font_system";

std::atomic<bool> g_fingerprints_checked{false};

void default_post_fonts_changed() {
  if (event_loop_available()) send_app_event(app_ev::FontsChanged{});
}

uint8_t level_of(std::span<const uint8_t> levels, size_t i) {
  return i < levels.size() ? levels[i] : 0;
}

}  // namespace

// ---- start-up -------------------------------------------------------------------------

bool fingerprints_changed(const std::vector<FileFingerprint>& files,
                          const std::vector<DirFingerprint>& dirs) {
  for (const auto& f : files) {
    struct stat st {};
    if (::stat(f.path.c_str(), &st) != 0) return true;
    if (stat_time_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec) != f.mtime) return true;
    if (static_cast<uint64_t>(st.st_size) != f.size) return true;
  }
  for (const auto& d : dirs) {
    struct stat st {};
    if (::stat(d.path.c_str(), &st) != 0) return true;
    if (stat_time_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec) != d.mtime) return true;
  }
  return false;
}

void refresh_font_cache_of(const FontDbEnv& db) {
  const FontCacheFile table = db.build ? db.build() : FontDatabase::build_from_system();
  font_cache::save_to(db.cache_path ? db.cache_path() : font_cache::cache_path(), table);
}

void refresh_font_cache() {
  refresh_font_cache_of(FontDbEnv::system());
}

std::shared_ptr<SharedFontSystem> SharedFontSystem::init(FontSystemEnv env) {
  if (!env.db.build) env.db = FontDbEnv::system(env.fc);
  if (!env.post_fonts_changed) env.post_fonts_changed = default_post_fonts_changed;
  if (env.fingerprint_check_done == nullptr) env.fingerprint_check_done = &g_fingerprints_checked;
  if (!env.start_rebuild) {
    env.start_rebuild = [db = env.db] {
      std::thread([db] { refresh_font_cache_of(db); }).detach();
    };
  }
  std::shared_ptr<SharedFontSystem> shared(new SharedFontSystem(std::move(env)));
  const FontSystemEnv& e = shared->env_;
  FontSystem& fs = shared->lock_.get_unlocked();
  fs.font_db = FontDatabase::create(e.db);
  std::vector<FileFingerprint> files;
  std::vector<DirFingerprint> dirs;
  {
    auto cache = fs.font_db->use_cache();
    files = cache.table().file_fingerprints;
    dirs = cache.table().dir_fingerprints;
  }
  if (!e.fingerprint_check_done->exchange(true) && fingerprints_changed(files, dirs)) {
    e.start_rebuild();
  }
  fs.set_locale("en-US");
  fs.font_data = std::make_shared<FontDataCache>();
  fs.matcher = std::make_unique<FcMatcher>(e.fc);
  fs.families = e.families;
  fs.shared = shared;
  return shared;
}

SharedFontSystem& FontSystem::global() {
  static auto* shared = new std::shared_ptr<SharedFontSystem>(SharedFontSystem::init({}));
  return **shared;
}

void FontSystem::set_locale(std::string_view text) {
  locale = std::string(text);
  hb_language = text.empty()
                    ? HB_LANGUAGE_INVALID
                    : hb_language_from_string(text.data(),
                                              static_cast<int>(std::min<size_t>(text.size(), 63)));
}

void SharedFontSystem::start_worker() {
  workers_started_.fetch_add(1);
  std::thread([self = shared_from_this()] { font_fallback_for_char(self); }).detach();
}

void font_system_set_locales(std::span<const std::string> locales) {
  if (locales.empty()) return;
  FontSystem::global().lock()->set_locale(locales.front());
}

void font_system_set_screen_width(uint32_t width_px) {
  FontSystem::global().lock()->screen_width = width_px;
}

// ---- resolution -----------------------------------------------------------------------

namespace NativeFont {

std::optional<uint64_t> coretext_fallback_for_lang(FontSystem& fs,
                                                   std::optional<std::string_view> family,
                                                   const FontQuery& q) {
  if (!fs.matcher) return std::nullopt;
  const std::string_view tag = language_tag_for_script(q.script, q.language);
  auto found = fs.matcher->match(family, tag, q.weight, q.stretch, q.style);
  if (!found) return std::nullopt;
  auto key = std::make_pair(found->path, found->postscript_name);
  if (auto it = fs.source_ids.find(key); it != fs.source_ids.end()) return it->second;
  // The face whose PostScript name is the match's; 0 when none is, or the file is unreadable.
  uint32_t index = 0;
  if (auto file = MappedFile::open(found->path)) {
    hb_blob_t* blob = borrowed_blob((*file)->bytes());
    const unsigned count = hb_face_count(blob);
    for (unsigned i = 0; i < count; ++i) {
      hb_face_t* face = hb_face_create(blob, i);
      const bool same = face_name(face, HB_OT_NAME_ID_POSTSCRIPT_NAME) == found->postscript_name;
      hb_face_destroy(face);
      if (same) {
        index = i;
        break;
      }
    }
    hb_blob_destroy(blob);
  }
  const uint64_t id = static_cast<uint64_t>(fs.sources.size()) | kSourceIdBit;
  fs.sources.push_back(FontSystem::Source{FontSource::file(found->path), index});
  fs.source_ids.emplace(std::move(key), id);
  return id;
}

std::optional<uint64_t> find_face(FontSystem& fs, const FontQuery& q) {
  if (q.families.empty()) return coretext_fallback_for_lang(fs, std::nullopt, q);
  for (const auto& fam : q.families) {
    std::string name;
    if (fam.is_name()) {
      name = fam.name();
    } else {
      const auto kind = fam.is_serif() ? FamilyQuery::Kind::Serif : FamilyQuery::Kind::SansSerif;
      auto cache = fs.font_db->use_cache();
      auto hit = FontDatabase::query_face(cache.table(), cache.index(), FamilyQuery::of(kind),
                                          q.weight, q.style, static_cast<uint8_t>(q.stretch + 1));
      if (hit && !hit->face->families.empty()) {
        name = hit->face->families[0];
      } else if (auto d = FontDatabase::family_name(cache.table(), FamilyQuery::of(kind))) {
        name = std::string(*d);
      } else {
        continue;  // an empty default skips the family
      }
    }
    if (auto id = coretext_fallback_for_lang(fs, name, q)) return id;
  }
  // The database's own best face of each family.
  auto cache = fs.font_db->use_cache();
  for (const auto& fam : q.families) {
    const FamilyQuery fq = fam.is_name()
                               ? FamilyQuery::named(fam.name())
                               : FamilyQuery::of(fam.is_serif() ? FamilyQuery::Kind::Serif
                                                                : FamilyQuery::Kind::SansSerif);
    auto hit = FontDatabase::query_face(cache.table(), cache.index(), fq, q.weight, q.style,
                                        static_cast<uint8_t>(q.stretch + 1));
    if (hit) return uint64_t{hit->number};
  }
  return std::nullopt;
}

std::optional<std::pair<FontSource, uint32_t>> source_of_id(FontSystem& fs, uint64_t id) {
  if (id & kSourceIdBit) {
    const uint64_t i = id & ~kSourceIdBit;
    if (i >= fs.sources.size()) return std::nullopt;
    return std::make_pair(fs.sources[i].source, fs.sources[i].face_index);
  }
  auto cache = fs.font_db->use_cache();
  if (id >= cache.table().faces.size()) return std::nullopt;
  const CachedFace& f = cache.table().faces[id];
  return std::make_pair(cached_face_source(f), f.face_index);
}

std::expected<FontItemPtr, std::string> load_item(FontSystem& fs, const FontSource& source,
                                                  uint32_t face_index, uint16_t weight) {
  std::optional<ArcBytes> bytes = source.bytes;
  bool emoji = false;
  if (!bytes) {
    emoji = is_emoji_file_name(source.path);
    if (fs.font_data) {
      auto g = fs.font_data->lock();
      if (auto it = g->find(source.path); it != g->end()) bytes = it->second;
    }
    if (!bytes) {
      auto file = MappedFile::open(source.path);
      if (!file) {
        return std::unexpected(fmt::format("Failed to load font file ({}): {}",
                                           escape_for_log(source.path), file.error()));
      }
      bytes = ArcBytes::mmap(std::move(*file));
      if (fs.font_data) fs.font_data->lock()->emplace(source.path, *bytes);
    }
  } else if (const std::string* p = bytes->file_path()) {
    emoji = is_emoji_file_name(*p);
  }
  const auto key = std::make_pair(bytes->identity(), face_index);
  if (auto it = fs.items_by_face.find(key); it != fs.items_by_face.end()) return it->second;
  auto item = FontItem::open(*bytes, face_index, weight, emoji);
  if (!item) {
    return std::unexpected(fmt::format("Failed to parse font face {} of {}: {}", face_index,
                                       escape_for_log(source.path), item.error()));
  }
  fs.items_by_face.emplace(key, *item);
  return *item;
}

std::expected<FontItemPtr, std::string> resolve_primary(FontSystem& fs,
                                                        const FontProperties& props) {
  if (auto it = fs.items_by_props.find(props); it != fs.items_by_props.end()) return it->second;
  FontQuery q;
  q.families.push_back(props.family);
  q.language = fs.locale;
  q.weight = numeric_weight(props.weight);
  q.script = USCRIPT_LATIN;
  q.stretch = 4;
  q.style = props.style == FontStyle::Italic ? 1 : 0;
  auto id = find_face(fs, q);
  if (!id) return std::unexpected("Query style for font failed");
  auto src = source_of_id(fs, *id);
  if (!src) return std::unexpected("Resolve font handle failed");
  auto item = load_item(fs, src->first, src->second, q.weight);
  if (!item) return std::unexpected(item.error());
  fs.items_by_props.insert_or_assign(props, *item);
  return *item;
}

const std::vector<FontItemPtr>& colour_emoji_faces(FontSystem& fs) {
  if (fs.colour_faces) return *fs.colour_faces;
  auto named_emoji = [](std::string_view name) {
    std::string low(name);
    std::transform(low.begin(), low.end(), low.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return low.find("emoji") != std::string::npos;
  };
  // Opening every installed face to look for colour tables would cost a read of each file;
  // the emoji fonts of Linux distributions all carry the word in their names.
  std::vector<std::pair<FontSource, uint32_t>> candidates;
  {
    auto cache = fs.font_db->use_cache();
    for (const CachedFace& f : cache.table().faces) {
      const bool named = is_emoji_file_name(f.path) ||
                         std::any_of(f.families.begin(), f.families.end(), named_emoji);
      if (named) candidates.emplace_back(cached_face_source(f), f.face_index);
    }
  }
  std::vector<FontItemPtr> out;
  for (const auto& [src, index] : candidates) {
    auto item = load_item(fs, src, index, 400);
    if (!item) continue;
    hb_face_t* face = (*item)->face();
    if (hb_ot_color_has_png(face) || hb_ot_color_has_layers(face)) {
      out.push_back(*item);
    }
  }
  return fs.colour_faces.emplace(std::move(out));
}

TextShapedGroup placeholder_group(std::string_view text, uint32_t start, uint32_t end,
                                  float font_size, bool reversed) {
  TextShapedGroup g;
  g.reversed = reversed;
  g.cluster = start;
  g.str_len = end - start;
  g.meta.em = font_size;
  g.meta.y_max = font_size / 8;
  g.meta.y_min = font_size / 8 - font_size;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  for (size_t p = start; p < end;) {
    size_t len = 1;
    int32_t c = orblib::grapheme::detail::decode_utf8(s, p, end, len);
    if (c < 0) {
      c = 0xFFFD;  // each byte that is not UTF-8 is a character of its own
      len = 1;
    }
    g.pos_list.push_back({FontShapedInfo{static_cast<uint32_t>(len), static_cast<uint32_t>(c),
                                         static_cast<uint32_t>(p - start)},
                          FontShapedPos{0.66f * font_size, 0, 0, 0}});
    g.meta.total_width += 0.66f * font_size;
    p += len;
  }
  if (reversed) std::reverse(g.pos_list.begin(), g.pos_list.end());
  return g;
}

}  // namespace NativeFont

namespace {

class LazyFallback final : public NativeFont::FallbackSource {
 public:
  LazyFallback(FontSystem& fs, const FontProperties& props, const ShapeCtx& ctx,
               const FontItemPtr& primary, std::span<const uint8_t> levels)
      : fs_(fs), props_(props), ctx_(ctx), primary_(primary), levels_(levels) {}
  FallbackSearch* search() override {
    if (!made_) made_.emplace(fs_, props_, ctx_, primary_, levels_);
    return &*made_;
  }

 private:
  FontSystem& fs_;
  const FontProperties& props_;
  const ShapeCtx& ctx_;
  const FontItemPtr& primary_;
  std::span<const uint8_t> levels_;
  std::optional<FallbackSearch> made_;
};

TextShapedRes empty_result(float font_size) {
  TextShapedRes r;
  r.meta.em = font_size;
  r.meta.y_max = font_size / 8;
  r.meta.y_min = font_size / 8 - font_size;
  return r;
}

}  // namespace

namespace NativeFont {

TextShapedRes resolve_and_shape(FontSystem& fs, const FontProperties& props, std::string_view text,
                                std::span<const uint8_t> levels, float font_size) {
  FontItemPtr known;
  if (auto it = fs.items_by_props.find(props); it != fs.items_by_props.end()) known = it->second;
  if (props.family.is_name() && !known) {
    FontQuery q;
    q.families.push_back(props.family);
    q.language = fs.locale;
    q.weight = numeric_weight(props.weight);
    q.script = USCRIPT_LATIN;
    q.style = props.style == FontStyle::Italic ? 1 : 0;
    if (!find_face(fs, q)) {
      FontProperties sans = props;
      sans.family = FontFamily::sans();
      return resolve_and_shape(fs, sans, text, levels, font_size);
    }
  }
  if (text.empty()) return empty_result(font_size);
  auto primary =
      known ? std::expected<FontItemPtr, std::string>(known) : resolve_primary(fs, props);
  if (!primary) {
    ORB_ERROR("Failed to load font for style: {}", primary.error());
    TextShapedRes r;
    r.meta.em = font_size;
    TextShapedGroup g =
        placeholder_group(text, 0, static_cast<uint32_t>(text.size()), font_size, false);
    r.meta.y_min = g.meta.y_min;
    r.meta.y_max = g.meta.y_max;
    r.meta.total_width = g.meta.total_width;
    r.groups.push_back(std::move(g));
    return r;
  }
  TextShapedRes res;
  res.meta.em = font_size;
  const uint8_t base = std::min(level_of(levels, 0), level_of(levels, text.size() - 1));
  res.rtl = (base & 1) != 0;
  const ShapeCtx ctx{text, font_size, fs.hb_language};
  LazyFallback search(fs, props, ctx, *primary, levels);
  shape_segments(res, ctx, *primary, levels, res.rtl, &search);
  return res;
}

}  // namespace NativeFont

// ---- splitting over-wide groups -------------------------------------------------------

namespace Font {

namespace {

// One line-break iterator per thread: opening one loads its rules each time, which cost
// more than the iteration over a field's text.
class LineBreaker {
 public:
  LineBreaker() {
    UErrorCode err = U_ZERO_ERROR;
    bi_ = ubrk_open(UBRK_LINE, "", nullptr, 0, &err);
    if (U_FAILURE(err)) bi_ = nullptr;
  }
  LineBreaker(const LineBreaker&) = delete;
  LineBreaker& operator=(const LineBreaker&) = delete;
  ~LineBreaker() {
    if (bi_ != nullptr) ubrk_close(bi_);
  }
  static LineBreaker& for_thread() {
    thread_local LineBreaker b;
    return b;
  }
  void breaks(std::string_view text, std::vector<uint32_t>& out) {
    out.clear();
    if (bi_ == nullptr) return;
    UErrorCode err = U_ZERO_ERROR;
    UText ut = UTEXT_INITIALIZER;
    utext_openUTF8(&ut, text.data(), static_cast<int64_t>(text.size()), &err);
    if (U_FAILURE(err)) return;
    ubrk_setUText(bi_, &ut, &err);
    if (U_SUCCESS(err)) {
      for (int32_t p = ubrk_first(bi_); p != UBRK_DONE; p = ubrk_next(bi_)) {
        out.push_back(static_cast<uint32_t>(p));
      }
    }
    // The iterator keeps a shallow copy of `ut`; it is reset before every later use.
    utext_close(&ut);
  }

 private:
  UBreakIterator* bi_ = nullptr;
};

TextShapedGroup cut(const TextShapedGroup& g, size_t from, size_t to) {
  TextShapedGroup n;
  n.reversed = g.reversed;
  n.multi_c_symbol = false;
  n.meta = g.meta;
  n.meta.total_width = 0;
  n.font = g.font;
  uint32_t lo = UINT32_MAX;
  size_t lo_at = from;
  uint32_t hi_end = 0;
  for (size_t i = from; i < to; ++i) {
    const auto& info = g.pos_list[i].first;
    if (info.cluster < lo) {
      lo = info.cluster;
      lo_at = i;
    }
    hi_end = std::max(hi_end, info.cluster + info.str_len);
  }
  (void)lo_at;
  n.cluster = g.cluster + lo;
  n.str_len = hi_end - lo;
  n.pos_list.reserve(to - from);
  for (size_t i = from; i < to; ++i) {
    auto item = g.pos_list[i];
    item.first.cluster -= lo;
    n.meta.total_width += item.second.x_advance;
    n.pos_list.push_back(item);
  }
  return n;
}

}  // namespace

void split_wide_groups(TextShapedRes& res, std::string_view text, uint32_t screen_width) {
  const float limit = static_cast<float>(std::max<uint32_t>(screen_width, 256));
  if (std::none_of(res.groups.begin(), res.groups.end(),
                   [&](const auto& g) { return g.meta.total_width >= limit; })) {
    return;
  }
  std::vector<uint32_t> breaks;
  LineBreaker::for_thread().breaks(text, breaks);
  auto is_break = [&](uint32_t off) {
    return std::binary_search(breaks.begin(), breaks.end(), off);
  };
  std::vector<TextShapedGroup> out;
  for (auto& g : res.groups) {
    if (g.multi_c_symbol || !(g.meta.total_width > limit) || g.pos_list.empty()) {
      out.push_back(std::move(g));
      continue;
    }
    const auto& pl = g.pos_list;
    const bool decreasing = pl.back().first.cluster < pl.front().first.cluster;
    size_t start = 0;
    float sum = 0;
    size_t cand = 0;  // glyph index after the last candidate boundary; 0 for none
    float width_at_cand = 0;
    for (size_t i = 0; i < pl.size(); ++i) {
      sum += pl[i].second.x_advance;
      if (i + 1 < pl.size() && pl[i + 1].first.cluster != pl[i].first.cluster) {
        const uint32_t off =
            g.cluster + (decreasing ? pl[i].first.cluster : pl[i + 1].first.cluster);
        if (is_break(off)) {
          cand = i + 1;
          width_at_cand = sum;
        }
      }
      if (sum > limit && cand > start) {
        out.push_back(cut(g, start, cand));
        sum -= width_at_cand;
        start = cand;
        cand = 0;
        width_at_cand = 0;
      }
    }
    out.push_back(cut(g, start, pl.size()));
  }
  res.groups = std::move(out);
  res.meta.total_width = 0;
  for (const auto& g : res.groups) res.meta.total_width += g.meta.total_width;
}

TextShapedRes resolve_runs(FontSystem& fs, const FontProperties& props, std::string_view text,
                           std::span<const uint8_t> levels, float font_size) {
  TextShapedRes res = NativeFont::resolve_and_shape(fs, props, text, levels, font_size);
  split_wide_groups(res, text, fs.screen_width);
  return res;
}

}  // namespace Font

}  // namespace orbgui
