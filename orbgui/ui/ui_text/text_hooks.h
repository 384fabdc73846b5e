// Small hooks the text and image widgets call that need no widget: the selection notices a
// copy over several text widgets writes, the process index of held decoded image variants,
// the preedit reset, text-line context changes and font switches, RGBA uploads by rows and
// the dialog backdrop's quad.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orbgui/text/edit/text_edit_ev.h"
#include "orbgui/text/edit/text_line.h"
#include "orbgui/ui/theme/theme.h"
#include "orbgui/ui/ui_context/render_ops.h"
#include "orbgui/ui/ui_context/ui_gpu.h"
#include "orbgui/ui/ui_event/ui_event.h"
#include "orbgui/ui/ui_geometry/common.h"
#include "orbgui/ui/ui_view/view_anim.h"
#include "orblib/sync/cancel_flag.h"
#include "orblib/utils/image/image_source.h"

namespace orbgui {

class UiContextMeta;

// ---- selection notices ----

// Kind 2 carries text; kinds 4 and 5 are separators (5 outranks 4).
struct SelectionNotice {
  static constexpr uint32_t kText = 2;
  static constexpr uint32_t kSeparator = 4;
  static constexpr uint32_t kParagraph = 5;
  uint32_t kind = kText;
  std::string text;
  friend bool operator==(const SelectionNotice&, const SelectionNotice&) = default;
};

struct SelectionNoticeSink {
  std::optional<SelectionNotice> pending;
  std::function<void(SelectionNotice)> write;
  uint8_t flag = 0;
};

// Holds separators back until text follows them: a run of separators collapses to one and
// trailing ones are never written.
void queue_selection_notice(SelectionNoticeSink& sink, SelectionNotice n);
// A text notice of text[start, end), both moved back to character boundaries.
void notify_selected_text(std::string_view text, size_t start, size_t end,
                          SelectionNoticeSink& sink);

// ---- decoded image variants ----

struct PxCacheKey {
  bool resized = false;
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t time = 0;
  uint64_t src = 0;  // the key of the image source it was decoded from
  friend bool operator==(const PxCacheKey&, const PxCacheKey&) = default;
};

// The held variants of a source; none when the index has no entry for it.
std::optional<std::vector<PxCacheKey>> px_variants_of(uint64_t src);
// Adds `key` to the entry of `entry.src` unless an equal key is held already.
void add_px_variant(const PxCacheKey& entry, const PxCacheKey& key);
// The last holder of a decoded image let it go: its key leaves its source's list, and the
// entry goes with its last key.
void release_px_variant(const PxCacheKey& key);

// ---- editors ----

struct ImePreeditState {
  std::string text;
  std::optional<std::pair<size_t, size_t>> cursor_range;
  std::optional<std::string> cached;
  bool fill = false;
  std::optional<TextLine> preedit_layout;
  // Ends a composition: the text and everything derived from it go; `fill` stays.
  void clear();
};

// Context change flags: 0x40 is a change of what textures were made for (scale, atlas).
inline constexpr uint32_t kCtxChangeTextures = 0x40;
void text_line_on_ctx_changes(TextLine& line, uint32_t changes);
// Stores the size and font and reshapes the line (its textures go with the old shapes).
void text_line_set_font(TextLine& line, FontProperties font, float px_em);

// ---- textures and dialogs ----

// An RGBA8 bitmap of `height` rows; no rows or less than one texel a row gives 1 × 1
// transparent.
UiBitmapTexture upload_rgba_bitmap_rows(UiContextGpu& gpu, uint32_t height,
                                        std::span<const uint8_t> bytes);
// The width of each row `upload_rgba_bitmap_rows` makes; 0 for the 1 × 1 fallback.
uint32_t rgba_rows_width(uint32_t height, size_t bytes);

struct BackdropQuad {
  std::array<Offset, 4> pos;  // strip order: (x0, y0), (x0, y1), (x1, y0), (x1, y1)
  uint32_t color = 0;
};
// The dialog's backdrop over a w × h view: its colour or the foreground at alpha 48, with
// the alpha scaled by a running transition's current value.
BackdropQuad dialog_backdrop_quad(float w, float h, const std::optional<UiColor>& backdrop,
                                  std::optional<float> transition, const UiContextMeta& meta);

// ---- caret blink and dialog ticks ----

// The caret's quad of a blink phase: its corners (left-top, left-bottom, right-top,
// right-bottom) and colour, 0 while hidden.
struct CaretQuad {
  std::array<Offset, 4> pos;
  uint32_t color = 0;
};
// The quad of a caret rectangle in a phase; none for an empty rectangle.
std::optional<CaretQuad> caret_quad(const Rect& caret, bool hidden, uint32_t color);
// A blink: the caret's vertices rewritten in place and a redraw asked for, with no frame
// pass; without a quad or a live record, a frame of the node.
VertexRewrite caret_blink(UiNode& node, const std::optional<RenderRecord>& rec,
                          const std::optional<CaretQuad>& quad, UiContext& ctx);

// What the dialog's transition tick answered: 0 a show ended, 1 a hide ended, 2 running.
enum class DialogTick : uint8_t { Shown = 0, Hidden = 1, Running = 2 };
// The dialog's step after its transition tick: a show that ended forgets the backdrop's
// record and marks the node; a hide that ended asks for the layer's removal; a running one
// rewrites the backdrop in place when its record is live.
void dialog_tick(DialogTick code, UiNode& node, std::optional<RenderRecord>& backdrop_rec,
                 const BackdropQuad& quad, UiContext& ctx,
                 void (*remove)(UiNode&) = &request_layer_removal);

// ---- image viewer loading ----

// The viewer's loading state: what `start_load` reads and replaces. The image and decoded
// data are the viewer's own records, held here by type-erased owners.
struct ImageViewerLoad {
  static constexpr uint8_t kNoImage = 255;
  bool mounted = false;
  uint32_t ctx_word = 0;
  int64_t pending = -1;  // source index; -1 for none
  uint8_t state = kNoImage;
  std::shared_ptr<void> image;
  std::shared_ptr<void> decoded;
  std::optional<orblib::CancelFlag> cancel;  // the owner side of the current load
  UiNodePtr node;
  std::vector<orblib::image_utils::ImageSource> sources;
};
// Starts the decode task with the source, the viewer's node and the job side of its cancel
// flag (the async runtime in the widget; a recorder in tests).
using ImageLoadSpawn =
    std::function<void(orblib::image_utils::ImageSource, UiNodePtr, orblib::CancelFlag)>;
void image_viewer_on_mounted(ImageViewerLoad& v, uint32_t ctx_word, const ImageLoadSpawn& spawn);
// Loads the pending source: nothing while the viewer is detached (the index stays) or no
// source is pending; the previous load is cancelled.
bool image_viewer_start_load(ImageViewerLoad& v, const ImageLoadSpawn& spawn);

// A slot for one boxed image load task.
template <class Task>
struct ImageLoadTaskSlot {
  bool present = false;
  std::unique_ptr<Task> box;
};
template <class Task>
void box_image_load_task(ImageLoadTaskSlot<Task>& slot, Task task) {
  slot.box = std::make_unique<Task>(std::move(task));
  slot.present = true;
}

// The editing command of a view's key event, under the Linux modifier rules.
TextEditEv text_edit_command_for_view_key(const ui_ev::Key& k);

}  // namespace orbgui
