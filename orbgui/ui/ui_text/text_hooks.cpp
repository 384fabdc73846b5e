/*
 * Free functions that text, image and dialog widgets call, working on state the caller passes in:
 * notice sinks, lines, render records, load records. The exception is the index of image variants,
 * a process-wide map that its three functions each lock for the whole call. Caret and dialog
 * animation first build a quad, then try to rewrite the recorded vertices in place. Image loading
 * is driven by a pending index, which a start on an attached viewer consumes.
 */
#include "orbgui/ui/ui_text/text_hooks.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <utility>

#include "orbgui/ui/ui_context/ui_context_meta.h"
#include "orblib/sync/tiny_lock.h"
#include "orblib/utils/array_utils/hybrid_vec.h"

namespace orbgui {

// At most one separator is held in `pending`, and only text releases it. Kinds 4, 5, 4, 2 write
// just 5 and then 2: the 5 replaces the held 4, the later 4 is dropped, and the text flushes the 5
// ahead of itself.
void queue_selection_notice(SelectionNoticeSink& sink, SelectionNotice n) {
  sink.flag = 0;
  const bool separator =
      n.kind == SelectionNotice::kSeparator || n.kind == SelectionNotice::kParagraph;
  auto write = [&](SelectionNotice v) {
    if (sink.write) sink.write(std::move(v));
  };
  if (sink.pending) {
    if (n.kind == SelectionNotice::kSeparator) return;
    if (n.kind == SelectionNotice::kParagraph) {
      sink.pending = std::move(n);
      return;
    }
    SelectionNotice held = std::move(*sink.pending);
    // Moving the value out leaves the optional engaged, so without this reset the next text would
    // write the separator again.
    sink.pending.reset();
    write(std::move(held));
    write(std::move(n));
    return;
  }
  if (separator) {
    sink.pending = std::move(n);
    return;
  }
  write(std::move(n));
}

namespace {
// Steps back over UTF-8 continuation bytes: offset 2 inside a three-byte character becomes 0. An
// offset at or past the end becomes the size, which is already a boundary and is not read.
size_t hooks_char_floor(std::string_view s, size_t p) {
  p = std::min(p, s.size());
  while (p > 0 && p < s.size() && (static_cast<uint8_t>(s[p]) & 0xC0) == 0x80) --p;
  return p;
}
}  // namespace

void notify_selected_text(std::string_view text, size_t start, size_t end,
                          SelectionNoticeSink& sink) {
  size_t a = hooks_char_floor(text, start);
  size_t b = hooks_char_floor(text, end);
  // A selection dragged backwards arrives with its ends reversed. Equal ends still queue an empty
  // text notice, which releases a held separator.
  if (a > b) std::swap(a, b);
  queue_selection_notice(sink, {SelectionNotice::kText, std::string(text.substr(a, b - a))});
}

// ---- decoded image variants ----

namespace {

struct PxFnv1a {
  size_t operator()(uint64_t v) const {
    uint64_t h = 0xcbf29ce484222325ull;
    for (int i = 0; i < 8; ++i) {
      h ^= (v >> (8 * i)) & 0xFF;
      h *= 0x100000001b3ull;
    }
    return static_cast<size_t>(h);
  }
};

using PxVariantMap = std::unordered_map<uint64_t, orblib::HybridVec<PxCacheKey, 1>, PxFnv1a>;

orblib::TinyLockRaw<PxVariantMap>& px_variant_index() {
  // Allocated once and never destroyed, so a key released while other statics are being torn down
  // still finds a live index.
  static auto* index = new orblib::TinyLockRaw<PxVariantMap>();
  return *index;
}

}  // namespace

// Returns a copy taken under the lock, so the list may have changed by the time the caller reads
// it. It is never an empty vector, since an entry is erased with its last key.
std::optional<std::vector<PxCacheKey>> px_variants_of(uint64_t src) {
  auto g = px_variant_index().lock();
  const auto it = g->find(src);
  if (it == g->end()) return std::nullopt;
  const auto s = it->second.as_slice();
  return std::vector<PxCacheKey>(s.begin(), s.end());
}

// `entry` only picks the list. Release looks under `key.src`, so both must name the same source
// for the key to be found again.
void add_px_variant(const PxCacheKey& entry, const PxCacheKey& key) {
  auto g = px_variant_index().lock();
  auto& list = (*g)[entry.src];
  for (const PxCacheKey& k : list.as_slice()) {
    if (k == key) return;
  }
  list.push(key);
}

void release_px_variant(const PxCacheKey& key) {
  auto g = px_variant_index().lock();
  const auto it = g->find(key.src);
  if (it == g->end()) return;
  auto s = it->second.as_slice();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == key) {
      // The last element moves into its place.
      if (i + 1 != s.size()) s[i] = s.back();
      it->second.pop();
      // The pop ends the use of the slice `s`. Keys are unique in a list, so there is nothing
      // further to look for.
      break;
    }
  }
  if (it->second.is_empty()) g->erase(it);
}

// ---- editors ----

void ImePreeditState::clear() {
  text.clear();
  cached.reset();
  preedit_layout.reset();
  cursor_range.reset();
}

void text_line_on_ctx_changes(TextLine& line, uint32_t changes) {
  if (changes & kCtxChangeTextures) line.textures.clear();
}

void text_line_set_font(TextLine& line, FontProperties font, float px_em) {
  // The reshape is given only the line, so the new size and font must be stored before it runs.
  line.px_em = px_em;
  line.font = std::move(font);
  text_reshape_after_edit(line);
  line.textures.clear();
}

// ---- textures and dialogs ----

uint32_t rgba_rows_width(uint32_t height, size_t bytes) {
  if (height == 0) return 0;
  // Both divisions round down: 50 bytes in 3 rows give 16 bytes a row and a width of 4, so 48
  // bytes are used.
  const size_t w = bytes / height / 4;
  // A width beyond 32 bits becomes 0, the fallback, instead of being truncated to a wrong one.
  return w > UINT32_MAX ? 0 : static_cast<uint32_t>(w);
}

UiBitmapTexture upload_rgba_bitmap_rows(UiContextGpu& gpu, uint32_t height,
                                        std::span<const uint8_t> bytes) {
  // Because the width is rounded down, width * 4 * height never exceeds the span, as `first`
  // requires.
  const uint32_t w = rgba_rows_width(height, bytes.size());
  if (w == 0) {
    static constexpr uint8_t kClear[4] = {0, 0, 0, 0};
    return upload_rgba_bitmap(gpu, 1, kClear);
  }
  // Whole rows only: a short last row would otherwise become a row of its own.
  return upload_rgba_bitmap(gpu, w, bytes.first(size_t{w} * 4 * height));
}

BackdropQuad dialog_backdrop_quad(float w, float h, const std::optional<UiColor>& backdrop,
                                  std::optional<float> transition, const UiContextMeta& meta) {
  BackdropQuad q;
  if (!std::isfinite(w)) w = 0;
  if (!std::isfinite(h)) h = 0;
  // A negative size still gives ordered corners: a width of -20 spans -20 to 0.
  const float x0 = std::min(0.0f, w), x1 = std::max(0.0f, w);
  const float y0 = std::min(0.0f, h), y1 = std::max(0.0f, h);
  q.pos = {Offset{x0, y0}, Offset{x0, y1}, Offset{x1, y0}, Offset{x1, y1}};
  const UiColor c = backdrop ? *backdrop : UiColor::fg_with_alpha(48);
  Color col = Color::from_u32(c.resolve(meta));
  if (transition) {
    float a = static_cast<float>(col.a) * *transition;
    // This must come before the clamp, which lets NaN through, and converting NaN to an integer is
    // undefined. In range, alpha 200 at 0.5 gives 100; at 1.5 the 300 is clamped to 255.
    if (!std::isfinite(a)) a = 0;
    col.a = static_cast<uint8_t>(std::clamp(a, 0.0f, 255.0f));
  }
  q.color = col.to_u32();
  return q;
}

// ---- caret blink and dialog ticks ----

std::optional<CaretQuad> caret_quad(const Rect& caret, bool hidden, uint32_t color) {
  // Written as negated comparisons so that a NaN edge counts as empty too.
  if (!(caret.right > caret.left) || !(caret.bottom > caret.top)) return std::nullopt;
  CaretQuad q;
  q.pos = {Offset{caret.left, caret.top}, Offset{caret.left, caret.bottom},
           Offset{caret.right, caret.top}, Offset{caret.right, caret.bottom}};
  // A hidden caret keeps its corners and only loses its colour, so `caret_blink` can still rewrite
  // it in place in both phases.
  q.color = hidden ? 0 : color;
  return q;
}

VertexRewrite caret_blink(UiNode& node, const std::optional<RenderRecord>& rec,
                          const std::optional<CaretQuad>& quad, UiContext& ctx) {
  // A dirty node gets neither a rewrite nor a tick request.
  if (node.is_dirty()) return VertexRewrite::Skipped;
  if (quad && rec) return rewrite_colored_quad(node, *rec, quad->pos, quad->color, ctx);
  node.request_tick();
  return VertexRewrite::TickRequested;
}

void dialog_tick(DialogTick code, UiNode& node, std::optional<RenderRecord>& backdrop_rec,
                 const BackdropQuad& quad, UiContext& ctx, void (*remove)(UiNode&)) {
  switch (code) {
    case DialogTick::Shown:
      // With the record gone, a later running tick leaves the vertices alone until a new record is
      // stored.
      backdrop_rec.reset();
      node.mark(true);
      return;
    case DialogTick::Hidden:
      remove(node);
      return;
    case DialogTick::Running:
      if (backdrop_rec && backdrop_rec->token) {
        (void)rewrite_colored_quad(node, *backdrop_rec, quad.pos, quad.color, ctx);
      }
      return;
  }
}

// ---- image viewer loading ----

void image_viewer_on_mounted(ImageViewerLoad& v, uint32_t ctx_word, const ImageLoadSpawn& spawn) {
  v.mounted = true;
  v.ctx_word = ctx_word;
  (void)image_viewer_start_load(v, spawn);
}

bool image_viewer_start_load(ImageViewerLoad& v, const ImageLoadSpawn& spawn) {
  // Checked before the index is taken, so a detached viewer keeps its request for a later call.
  if (!v.node || !v.node->parent()) return false;
  // Taking the index also clears it, so a request is used up even when it turns out to be out of
  // range below.
  const int64_t idx = std::exchange(v.pending, -1);
  if (idx < 0) return false;
  // In state 2 or `kNoImage` whatever `image` holds is kept; any other state drops it before the
  // new load.
  if (v.state != ImageViewerLoad::kNoImage && v.state != 2) v.image.reset();
  v.state = ImageViewerLoad::kNoImage;
  v.decoded.reset();
  auto [owner, job] = orblib::cancel_flag_pair();
  // The previous owner side cancels as it goes: its task stops.
  if (v.cancel) v.cancel->cancel();
  v.cancel = std::move(owner);
  // By now the old load is cancelled and the state reset, so an index past the sources or an empty
  // `spawn` leaves the viewer with no load running. With 2 sources, index 2 ends here.
  if (static_cast<uint64_t>(idx) >= v.sources.size() || !spawn) return false;
  spawn(orblib::image_utils::ImageSource(v.sources[static_cast<size_t>(idx)]), v.node,
        std::move(job));
  return true;
}

TextEditEv text_edit_command_for_view_key(const ui_ev::Key& k) {
  KeyEvent ke;
  ke.physical_key = k.physical_key;
  ke.keysym = k.keysym;
  ke.text = k.text;
  ke.state = k.state;
  ke.repeat = k.repeat;
  // The modifiers are not part of the `KeyEvent`; they are passed beside it, worked out from the
  // physical key code together with the event's modifier state.
  return text_edit_command_for_key(ke, linux_edit_modifiers(k.physical_key.code, k.modifiers));
}

}  // namespace orbgui
