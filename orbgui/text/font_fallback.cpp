#include "orbgui/text/font_fallback.h"

#include <algorithm>
#include <cstdlib>

#include "orbgui/text/emoji_presentation.h"
#include "orbgui/text/font_db/face_facts.h"
#include "orbgui/utils/log_escape.h"
#include "orblib/macros/logger.h"
#include "orblib/utils/grapheme.h"

namespace orbgui {

namespace {

constexpr std::string_view kLogTarget = "orbgui::text::font_fallback";
constexpr size_t kMaxFailedChars = 1'048'576;

uint8_t query_script(uint8_t script_class) {
  return script_class == kScriptEmoji ? kScriptEmpty : script_class;
}

}  // namespace

uint32_t weight_style_bit(const FontProperties& props) {
  return weight_index(props.weight) + 1u + (props.style == FontStyle::Italic ? 11u : 0u);
}

FallbackSearch::FallbackSearch(FontSystem& fs, const FontProperties& props, const ShapeCtx& ctx,
                               FontItemPtr primary, std::span<const uint8_t> levels)
    : fs_(fs), props_(props), ctx_(ctx), primary_(std::move(primary)), levels_(levels) {}

FallbackSearch::~FallbackSearch() {
  if (probe_ != nullptr) hb_buffer_destroy(probe_);
}

FallbackSearch::Cluster FallbackSearch::cluster_at(uint32_t start, uint32_t limit) {
  if (bounds_.empty()) {
    bounds_.push_back(0);
    auto splitter = orblib::grapheme::thread_splitter();
    uint32_t at = 0;
    if (splitter) {
      (*splitter)->for_each(ctx_.text, [&](std::string_view c) {
        at += static_cast<uint32_t>(c.size());
        bounds_.push_back(at);
      });
    }
    if (bounds_.back() != ctx_.text.size())
      bounds_.push_back(static_cast<uint32_t>(ctx_.text.size()));
  }
  auto it = std::upper_bound(bounds_.begin(), bounds_.end(), start);
  uint32_t end = it == bounds_.end() ? static_cast<uint32_t>(ctx_.text.size()) : *it;
  if (end > limit || end <= start) end = limit;
  return Cluster{start, end};
}

bool FallbackSearch::accepts(const FontItemPtr& face, Cluster c) {
  if (!face) return false;
  // Made on first need: most runs are drawn by their primary face and never probe.
  if (probe_ == nullptr) probe_ = hb_buffer_create();
  NativeFont::shape_range(ctx_, *face, c.start, c.end, probe_, level_at(c.start) & 1);
  const HbGlyphs g = hb_glyphs(probe_);
  return is_multi_glyph_cluster(g) ? accepts_multi_glyph_cluster(g) : accepts_ordinary(g);
}

bool FallbackSearch::try_face(const FontItemPtr& face, Cluster c) {
  if (!face) return false;
  if (std::find(tried_.begin(), tried_.end(), face.get()) != tried_.end()) return false;
  tried_.push_back(face.get());
  return accepts(face, c);
}

void FallbackSearch::remember(std::string_view text, uint8_t script, const FontItemPtr& face) {
  by_cluster_[std::string(text)] = face;
  auto& list = by_script_[script];
  if (std::find(list.begin(), list.end(), face) == list.end()) list.push_back(face);
}

std::vector<std::string_view> FallbackSearch::family_list(uint8_t script) const {
  std::vector<std::string_view> out;
  const FallbackFamilyTable& t = fs_.families ? *fs_.families : FallbackFamilyTable::empty();
  if (props_.family.is_serif()) {
    fallback_families_serif(t, script, fs_.locale, out);
    fallback_families_sans(t, script, fs_.locale, out);
  } else {
    fallback_families_sans(t, script, fs_.locale, out);
    fallback_families_serif(t, script, fs_.locale, out);
  }
  return out;
}

FontItemPtr FallbackSearch::load_query(std::optional<FontFamily> family, uint8_t script) {
  FontQuery q;
  if (family) q.families.push_back(std::move(*family));
  q.language = fs_.locale;
  q.weight = numeric_weight(props_.weight);
  q.script = query_script(script);
  q.stretch = 4;
  q.style = props_.style == FontStyle::Italic ? 1 : 0;
  auto id = NativeFont::find_face(fs_, q);
  if (!id) return nullptr;
  auto src = NativeFont::source_of_id(fs_, *id);
  if (!src) return nullptr;
  auto item = NativeFont::load_item(fs_, src->first, src->second, q.weight);
  return item ? *item : nullptr;
}

const std::vector<FontItemPtr>& FallbackSearch::list_faces(uint8_t script) {
  // The faces of steps 6 to 8 depend only on the script within a call: resolved once.
  auto it = list_faces_.find(script);
  if (it != list_faces_.end()) return it->second;
  std::vector<FontItemPtr> faces;
  faces.push_back(load_query(props_.family, script));
  faces.push_back(load_query(std::nullopt, script));
  for (std::string_view name : family_list(script)) {
    faces.push_back(load_query(FontFamily::named(std::string(name)), script));
  }
  return list_faces_.emplace(script, std::move(faces)).first->second;
}

FontItemPtr FallbackSearch::search(Cluster c, uint8_t script, bool emoji) {
  const std::string_view text = text_of(c);
  tried_.clear();
  // The face that drew the same text earlier in this call.
  if (auto it = by_cluster_.find(std::string(text)); it != by_cluster_.end()) {
    if (try_face(it->second, c)) return it->second;
    // Remembered with the primary face: it found nothing earlier in this call either.
    if (it->second == primary_) return nullptr;
  }
  if (emoji) {
    for (const auto& f : NativeFont::colour_emoji_faces(fs_)) {
      if (try_face(f, c)) {
        register_face(f, kScriptEmoji);
        return f;
      }
    }
  }
  if (try_face(primary_, c)) return primary_;
  if (auto it = by_script_.find(script); it != by_script_.end()) {
    for (const auto& f : it->second) {
      if (try_face(f, c)) return f;
    }
  }
  // Registered fallback faces of this script.
  const uint16_t want = numeric_weight(props_.weight);
  if (auto reg = fs_.fallback_registry.find(script); reg != fs_.fallback_registry.end()) {
    const auto rc = fs_.resolved_chars.find(std::string(text));
    const bool resolved =
        rc != fs_.resolved_chars.end() && (rc->second & (1u << weight_style_bit(props_))) != 0;
    const FontStyle other =
        props_.style == FontStyle::Italic ? FontStyle::Normal : FontStyle::Italic;
    for (FontStyle st : {props_.style, other}) {
      if (!resolved && st != props_.style) break;
      auto by_style = reg->second.find(st);
      if (by_style == reg->second.end()) continue;
      auto entries = by_style->second;
      std::stable_sort(entries.begin(), entries.end(), [&](const auto& a, const auto& b) {
        return std::abs(a.second - want) < std::abs(b.second - want);
      });
      for (const auto& [face, w] : entries) {
        if (!resolved && w != want) continue;
        if (try_face(face, c)) return face;
      }
    }
  }
  // The fontconfig matches and the family lists; a face found here is registered.
  for (const auto& f : list_faces(script)) {
    if (!try_face(f, c)) continue;
    register_face(f, script);
    return f;
  }
  return nullptr;
}

void FallbackSearch::register_face(const FontItemPtr& f, uint8_t script) {
  const uint16_t want = numeric_weight(props_.weight);
  auto& list = fs_.fallback_registry[script][props_.style];
  const bool known = std::any_of(list.begin(), list.end(),
                                 [&](const auto& e) { return e.first == f && e.second == want; });
  if (!known) list.emplace_back(f, want);
}

void FallbackSearch::queue(std::string_view text) {
  const auto rc = fs_.resolved_chars.find(std::string(text));
  if (rc != fs_.resolved_chars.end() && (rc->second & (1u << weight_style_bit(props_))) != 0) {
    return;
  }
  auto shared = fs_.shared.lock();
  if (!shared) return;
  bool start = false;
  {
    auto p = shared->pending().lock();
    p->pending.insert(PendingFallbacks::Entry{props_, std::string(text)});
    start = !std::exchange(p->running, true);
  }
  if (start) shared->start_worker();
}

FallbackSearch::Piece FallbackSearch::next(uint32_t start, uint32_t limit) {
  const Cluster first = cluster_at(start, limit);
  const std::string_view text = text_of(first);
  if (fs_.failed_chars.contains(std::string(text))) return Piece{first.end, nullptr};
  const bool emoji = wants_emoji_presentation(text);
  const uint8_t script = emoji ? kScriptEmoji : detect_emoji_or_script(text);
  FontItemPtr face = search(first, script, emoji);
  if (!face) {
    queue(text);
    by_cluster_[std::string(text)] = primary_;
    return Piece{first.end, nullptr};
  }
  remember(text, script, face);
  // Growth: the next cluster joins while it suits the run and no other face claims it.
  uint32_t end = first.end;
  const uint8_t level = level_at(start);
  while (end < limit) {
    const Cluster n = cluster_at(end, limit);
    const std::string_view nt = text_of(n);
    const bool ne = wants_emoji_presentation(nt);
    const uint8_t ns = ne ? kScriptEmoji : detect_emoji_or_script(nt);
    if (ne != emoji || level_at(n.start) != level || !scripts_compatible(ns, script)) break;
    bool claimed = false;
    if (auto it = by_cluster_.find(std::string(nt));
        it != by_cluster_.end() && it->second != face && it->second != primary_) {
      claimed = accepts(it->second, n);
    }
    if (!claimed) {
      if (auto it = by_script_.find(ns); it != by_script_.end()) {
        for (const auto& f : it->second) {
          if (f != face && accepts(f, n)) {
            claimed = true;
            break;
          }
        }
      }
    }
    if (claimed || !accepts(face, n)) break;
    end = n.end;
  }
  return Piece{end, face};
}

// ---- the worker ---------------------------------------------------------------------------

namespace {

struct WorkerFace {
  std::string path;
  uint32_t face_index;
  uint8_t style;
  uint16_t weight;
};

// Bytes and harfbuzz faces the worker opened itself, kept for its run only.
struct WorkerCache {
  std::unordered_map<std::string, std::optional<ArcBytes>> bytes;
  std::unordered_map<std::string, hb_face_t*> faces;  // "index:path"
  ~WorkerCache() {
    for (auto& [k, f] : faces) hb_face_destroy(f);
  }
};

hb_face_t* worker_face(WorkerCache& cache, const std::shared_ptr<FontDataCache>& font_data,
                       const WorkerFace& wf) {
  const std::string key = std::to_string(wf.face_index) + ":" + wf.path;
  if (auto it = cache.faces.find(key); it != cache.faces.end()) return it->second;
  auto b = cache.bytes.find(wf.path);
  if (b == cache.bytes.end()) {
    std::optional<ArcBytes> bytes;
    if (font_data) {
      auto g = font_data->lock();
      if (auto hit = g->find(wf.path); hit != g->end()) bytes = hit->second;
    }
    if (!bytes) {
      // Probed without adding the bytes to the shared cache.
      if (auto file = MappedFile::open(wf.path)) bytes = ArcBytes::mmap(std::move(*file));
    }
    b = cache.bytes.emplace(wf.path, std::move(bytes)).first;
  }
  hb_face_t* face = nullptr;
  if (b->second) {
    auto item = FontItem::open(*b->second, wf.face_index, wf.weight, false);
    if (item) face = hb_face_reference((*item)->face());
  }
  cache.faces.emplace(key, face);
  return face;
}

bool worker_accepts(hb_buffer_t* buf, hb_face_t* face, std::string_view text) {
  hb_buffer_clear_contents(buf);
  hb_buffer_set_direction(buf, HB_DIRECTION_LTR);
  hb_buffer_set_language(buf, hb_language_from_string("en-US", -1));
  hb_buffer_set_not_found_glyph(buf, 0xFFFFFFFF);
  hb_buffer_set_invisible_glyph(buf, 0xFFFFFFFE);
  hb_buffer_add_utf8(buf, text.data(), static_cast<int>(text.size()), 0,
                     static_cast<int>(text.size()));
  hb_buffer_guess_segment_properties(buf);
  hb_font_t* font = hb_font_create(face);
  HbFont::set_size(font, 24.0f);
  hb_shape(font, buf, nullptr, 0);
  hb_font_destroy(font);
  const HbGlyphs g = hb_glyphs(buf);
  for (const auto& i : g.infos) {
    if (i.codepoint == 0xFFFFFFFF) return false;
  }
  if (g.infos.size() < 2) return true;
  return accepts_multi_glyph_cluster(g);
}

}  // namespace

void font_fallback_for_char(std::shared_ptr<SharedFontSystem> shared) {
  std::vector<WorkerFace> faces;
  std::shared_ptr<FontDataCache> font_data;
  {
    auto fs = shared->lock();
    auto cache = fs->font_db->use_cache();
    faces.reserve(cache.table().faces.size());
    for (const auto& f : cache.table().faces) {
      faces.push_back(WorkerFace{f.path, f.face_index, f.style, f.weight});
    }
    font_data = fs->font_data;
  }
  hb_buffer_t* buf = hb_buffer_create();
  WorkerCache cache;
  bool changed = false;
  for (;;) {
    std::unordered_set<PendingFallbacks::Entry, PendingFallbacks::EntryHash> batch;
    {
      auto p = shared->pending().lock();
      batch.swap(p->pending);
      if (batch.empty()) {
        p->running = false;
        break;
      }
    }
    for (const auto& entry : batch) {
      const uint8_t script = detect_emoji_or_script(entry.text);
      const uint32_t bit = 1u << weight_style_bit(entry.props);
      {
        auto fs = shared->lock();
        auto rc = fs->resolved_chars.find(entry.text);
        if (rc != fs->resolved_chars.end() && (rc->second & bit) != 0) continue;
      }
      const uint8_t s = static_cast<uint8_t>(entry.props.style);
      const int64_t target = int64_t{s} * 65536 + numeric_weight(entry.props.weight);
      std::optional<size_t> best;
      int64_t best_dist = 0;
      for (size_t i = 0; i < faces.size(); ++i) {
        const int64_t dist =
            std::abs(target - (int64_t{faces[i].style} * 65536 + int64_t{faces[i].weight}));
        if (best && best_dist <= dist) continue;
        hb_face_t* face = worker_face(cache, font_data, faces[i]);
        if (face == nullptr || !worker_accepts(buf, face, entry.text)) continue;
        best = i;
        best_dist = dist;
      }
      bool registered = false;
      if (best) {
        auto fs = shared->lock();
        const WorkerFace& wf = faces[*best];
        auto item = NativeFont::load_item(*fs, FontSource::file(wf.path), wf.face_index,
                                          numeric_weight(entry.props.weight));
        if (item) {
          const uint16_t own = numeric_weight(font_weight_from_numeric(wf.weight));
          fs->fallback_registry[script][entry.props.style].emplace_back(*item, own);
          fs->resolved_chars[entry.text] |= bit;
          changed = true;
          registered = true;
        } else {
          ORB_WARN("Load fallback best font failed: {}", LogEscaped{item.error()});
        }
      }
      if (!registered) {
        ORB_WARN("No available fallback found for char: {}", LogEscaped{entry.text});
        auto fs = shared->lock();
        if (fs->failed_chars.size() > kMaxFailedChars) fs->failed_chars.clear();
        fs->failed_chars.insert(entry.text);
      }
    }
  }
  hb_buffer_destroy(buf);
  if (changed) shared->post_fonts_changed();
}

}  // namespace orbgui
