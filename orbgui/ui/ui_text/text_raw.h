// The text widget every label, title, row, message and caption is: a text of one of three
// kinds with a theme-bound style, wrapped to its width or cut to its last fitting line with
// an ellipsis, and, when selectable, selected by pointer, touch and keys and copied. The
// paragraph, ellipsis and selection geometry are the text layer's (text/layout); this is the
// widget around them.
//
//   UiWidgetBox label = new_text_boxed(UiStr::str("Hello"));
//   TextRawProps p;  p.text = UiStr::str("Pick me");  p.selectable = true;
//   auto w = make_widget<TextRaw>(std::move(p));
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "orbgui/text/edit/text_edit_ev.h"
#include "orbgui/text/layout/lay_res_size_cache.h"
#include "orbgui/text/layout/text_ellipsis.h"
#include "orbgui/ui/theme/theme.h"
#include "orbgui/ui/theme/ui_text_style.h"
#include "orbgui/ui/ui_str/ui_str.h"
#include "orbgui/ui/ui_text/ui_selectable.h"
#include "orbgui/ui/ui_widget/ui_widget_base.h"

namespace orbgui {

class CopyToasts;
struct SelectorAction;
template <class Owner>
class TextSelector;

// Text in one colour with marked runs in another (one weight heavier with `bolder`).
struct TextWgText1ColorMarker {
  bool bolder = false;
  UiColor color = UiColor::primary();
  UiStr text = UiStr::str("");
  std::vector<TextParaStylerColorsMarkerRaw::MarkPiece> pieces;
  void debug_fmt(std::string& out) const;
};

// Text whose marked runs take their colours from a palette.
struct TextWgTextColorsMarker {
  bool bolder = false;
  std::vector<UiColor> colors;
  UiStr text = UiStr::str("");
  std::vector<TextParaStylerColorsMarkerRaw::MarkPiece> pieces;
  void debug_fmt(std::string& out) const;
};

using TextRawText = std::variant<UiStr, TextWgText1ColorMarker, TextWgTextColorsMarker>;

enum class TextOverflow : uint8_t { None = 0, Ellipsis = 1 };
enum class TextShrink : uint8_t { Auto = 0, None = 1, Shrink = 2, ShrinkX = 3 };
void debug_fmt(std::string& out, TextOverflow v);
void debug_fmt(std::string& out, TextShrink v);

struct TextRawProps {
  TextRawText text = UiStr::str("");
  std::unique_ptr<UiTextStyle> style = std::make_unique<UiTextStyleEmpty>();
  uint32_t max_line = TextParagraph::kUnlimited;
  bool selectable = false;
  TextOverflow text_overflow = TextOverflow::None;
  TextShrink shrink = TextShrink::Auto;
  void debug_fmt(std::string& out) const;
};

// A byte offset into the widget's UTF-8 text.
struct ParaTextPos {
  uint32_t bytes = 0;
  friend bool operator==(const ParaTextPos&, const ParaTextPos&) = default;
  ORB_DEBUG_FIELDS(ParaTextPos, bytes)
};

struct TextRawState {
  // The selection: its anchor, its moving end (none: nothing selected) and its highlight
  // rectangles (logical, from the text's top left).
  TextSelectState sel;
  TextEllipsis text;
  LayResSizeCacheWrappable para_lay_cache;
  TextStyle style;  // resolved, unscaled
  bool text_inited = false;
  bool show_selector = false;
  TextEditEvManager edit_ev;
  // What the paragraph was last given: the scaled style and the resolved text's colours.
  TextStyle scaled;
  // The rectangle of the last prepare pass (logical).
  Rect rect;
  // Style and text pushes into the paragraph, and layouts run on a cache miss.
  uint64_t text_pushes = 0;
  uint64_t relayouts = 0;
  void debug_fmt(std::string& out) const;
};

// The message without content that a button sends its child so that it restyles.
struct RefreshNotice {
  void debug_fmt(std::string& out) const { out += "RefreshNotice"; }
};

// What a copy reports to the user through; the widget asks this for its window's toasts.
// Unset (the default), copies go to the clipboard without a notice.
using CopyToastsFor = std::function<CopyToasts*(UiNode& node)>;
void set_copy_toasts_for(CopyToastsFor f);
// The toasts a copy from the node reports to; null while none are installed.
CopyToasts* copy_toasts_of(UiNode& node);

class TextRaw final : public UiWidgetBase<TextRaw>, public UiSelectable {
 public:
  explicit TextRaw(TextRawProps props);
  explicit TextRaw(UiStr text);
  TextRaw(TextRaw&&) noexcept;
  TextRaw& operator=(TextRaw&&) noexcept;
  ~TextRaw() override;
  static std::unique_ptr<TextRaw> boxed(TextRawProps props);
  // Selectable, the theme's foreground at half alpha.
  static TextRaw new_themed(UiStr text);

  // ---- the text layer's routines over the ellipsis state ----
  static void select_to(const TextEllipsis& e, TextSelectState& s, uint32_t index, float scale) {
    text_raw::select_to(e, s, index, scale);
  }
  static bool clear_selection(TextSelectState& s) { return text_raw::clear_selection(s); }
  static TextParagraph::IndexAt hit_test(const TextEllipsis& e, float x, float y,
                                         std::pair<float, float> origin, float scale) {
    return text_raw::hit_test(e, x, y, origin, scale);
  }
  static CaretPos caret_pos(const TextEllipsis& e, uint32_t index, float scale) {
    return text_raw::caret_pos(e, index, scale);
  }
  static std::pair<float, float> relayout_at_width(TextParagraph& para,
                                                   LayResSizeCacheWrappable& cache, float scale,
                                                   bool exact, float x) {
    return text_raw::relayout_at_width(para, cache, scale, exact, x);
  }

  // ---- UiWidgetCore ----
  UiSelectable* selectable_wg() override { return this; }
  // The overlay while it is shown, else nothing.
  UiWidgetChildren& children() override;
  void provide_to_descendants(UiContextMeta& meta, uint8_t phase) override;
  void update_impl(UiContextData& ctx) override;
  void size_hints(const UiContextMeta& meta, const SizeHintVisitor& visit) override;
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) override;
  void prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) override;
  void render_impl(UiContextData& ctx) override;
  UiEventResult handle_event(UiEventItemBox item, UiWidgetAncestors& ancestors,
                             UiContext& ctx) override;
  void notify(UiAnyRef message) override;

  // ---- UiSelectable ----
  bool is_selectable() const override { return props.selectable; }
  TextSelectState& selection_state() override { return st.sel; }
  uint32_t hit_test(Offset point) override { return hit_pos(point).bytes; }
  uint32_t text_end() override { return static_cast<uint32_t>(text().size()); }
  // The caret of a byte at the node's top left, snapped once the origin is added.
  Rect caret_rect(uint32_t index) override;
  void select(std::optional<std::pair<uint32_t, uint32_t>> range) override;
  void select_unit_at(Offset point, SelectUnit unit) override;
  void copy(uint32_t from, uint32_t to, std::vector<std::string>& out) override;

  // The byte under a point (logical, view coordinates); far outside it clamps to an end.
  ParaTextPos hit_pos(Offset point) const;
  // The selected text, its ends moved back to character boundaries; empty with none.
  std::string selected_text() const;
  // Copies the selection to the clipboard and tells the user; false with nothing selected
  // or when the clipboard refused it.
  bool copy_selection(CopyToasts& toasts);
  // Runs one edit event or command (the codes of the edit tables); whether it changed
  // anything the widget shows.
  bool apply_edit(const TextEditEv& ev);
  const std::string& text() const { return st.text.para.text; }

  // ---- the selection overlay ----
  // Shows the overlay (made on first use) at the current selection.
  void show_overlay();
  // The overlay's handles follow the selection's ends.
  void place_overlay_handles();
  // The overlay's requests: move the ends, copy, hide.
  void on_selector_action(const SelectorAction& a, UiContext& ctx);
  std::unique_ptr<TextSelector<TextRaw>> selector;

  WidgetNode node;
  TextRawState st;
  TextRawProps props;
  void debug_fmt(std::string& out) const;

 private:
  void set_selection(uint32_t index);
  bool drop_selection();
  void push_text(UiContextData& ctx);
  float scale_ = 1;
  class Kids final : public UiWidgetChildren {
   public:
    size_t len() const override;
    const UiWidget& get(size_t i) const override;
    UiWidget& get_mut(size_t i) override;
    TextRaw* owner = nullptr;
  };
  Kids kids_;
};

// The size cache's reset when the node must update again (context changes, node status):
// the stored results dropped and the three widths forgotten.
void text_widget_restyle(LayResSizeCacheWrappable& cache, UiNode& node, uint8_t ctx_changes);

// ---- builders ----
UiWidgetBox new_text_boxed(UiStr text);
// A translated text of a key, shown as it is in the current locale.
UiWidgetBox new_lc_text(uint32_t key);
// The same, selectable, as the widget itself.
TextRaw new_lc_text_raw(uint32_t key);
// Selectable, in the theme's error colour; with `end` also aligned to the end.
UiWidgetBox new_text_boxed_flagged(UiStr text, bool end);

// One pointer gesture as the text widgets take it: the point in view coordinates, the tap
// index of a click, the first sample of a drag start and the last of a drag move.
TextGestureEvent text_gesture_of(const GestureEvent& g);

}  // namespace orbgui
