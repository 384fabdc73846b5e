/*
 * Runs a text widget from its props to the screen and turns input into a selection. An update
 * resolves the style and pushes style and text into the paragraph; layout wraps it through the
 * size cache, prepare cuts it to the visible rectangle, and render paints the result. Each pass
 * relies on what the earlier ones left in the shared state, and hit tests and carets use the
 * rectangle and scale of the latest passes. Events become edit commands that apply_edit runs on
 * the selection, whose ends are byte offsets held at character starts.
 */
#include "orbgui/ui/ui_text/text_raw.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "orbgui/services/clipboard.h"
#include "orbgui/ui/ui_context/ui_context_meta.h"
#include "orbgui/ui/ui_text/text_hooks.h"
#include "orbgui/ui/ui_text/text_paint.h"
#include "orbgui/ui/ui_text/text_selector.h"
#include "orbgui/ui/ui_text/text_styles.h"
#include "orblib/common/debug_text.h"
#include "orblib/common/fatal.h"

namespace orbgui {
namespace {

// The context changes after which the style is resolved again.
constexpr uint8_t kTextRestyleMask = UiCtxMetaChanges::VIEW_SIZE | UiCtxMetaChanges::THEME |
                                     UiCtxMetaChanges::LOCALES | UiCtxMetaChanges::FONTS;

// Built on first use, so installing a callback does not depend on the order in which static
// objects are initialised. It starts out empty, which tests as false.
CopyToastsFor& copy_toasts_for() {
  static CopyToastsFor f;
  return f;
}

// Copies without telling anyone: no toasts were installed.
class SilentCopyToasts final : public CopyToasts {
 public:
  void show_error_toast(std::string_view, std::string_view) override {}
  void show_success_toast(uint32_t) override {}
};

// The last std::get needs no test, since the two other alternatives have been ruled out by then.
const UiStr& text_of(const TextRawText& t) {
  if (const auto* s = std::get_if<UiStr>(&t)) return *s;
  if (const auto* s = std::get_if<TextWgText1ColorMarker>(&t)) return s->text;
  return std::get<TextWgTextColorsMarker>(t).text;
}

// The start of the character holding `pos` (at most the text's length).
uint32_t char_floor(std::string_view text, uint32_t pos) {
  // Steps back over UTF-8 continuation bytes. In "aé" (61 C3 A9) position 2 lands on A9 and moves
  // to 1, while 3, the text's end, stays. The end is never read as a byte.
  size_t p = std::min<size_t>(pos, text.size());
  while (p > 0 && p < text.size() && (static_cast<uint8_t>(text[p]) & 0xC0) == 0x80) --p;
  return static_cast<uint32_t>(p);
}

uint32_t clamp_to_text(const std::string& text, uint32_t pos) {
  return char_floor(text, pos);
}

}  // namespace

void set_copy_toasts_for(CopyToastsFor f) {
  copy_toasts_for() = std::move(f);
}

// Null both when no callback is installed and when the callback itself has no toasts for this
// node.
CopyToasts* copy_toasts_of(UiNode& node) {
  return copy_toasts_for() ? copy_toasts_for()(node) : nullptr;
}

void debug_fmt(std::string& out, TextOverflow v) {
  out += v == TextOverflow::None ? "None" : "Ellipsis";
}

void debug_fmt(std::string& out, TextShrink v) {
  static constexpr const char* kNames[] = {"Auto", "None", "Shrink", "ShrinkX"};
  // The mask keeps the index inside the four names even for a value outside the enum.
  out += kNames[static_cast<uint8_t>(v) & 3];
}

void TextWgText1ColorMarker::debug_fmt(std::string& out) const {
  orblib::DebugStruct(out, "TextWgText1ColorMarker")
      .field("bolder", bolder)
      .field("color", color)
      .field("text", text)
      .field("pieces", pieces.size())
      .finish();
}

void TextWgTextColorsMarker::debug_fmt(std::string& out) const {
  orblib::DebugStruct(out, "TextWgTextColorsMarker")
      .field("bolder", bolder)
      .field("colors", colors)
      .field("text", text)
      .field("pieces", pieces.size())
      .finish();
}

void TextRawProps::debug_fmt(std::string& out) const {
  // Lets a null style print as None instead of being dereferenced.
  struct StyleRef {
    const UiTextStyle* s;
    void debug_fmt(std::string& o) const { s ? s->debug_fmt(o) : void(o += "None"); }
  };
  orblib::DebugStruct d(out, "TextRawProps");
  std::visit([&](const auto& t) { d.field("text", t); }, text);
  d.field("style", StyleRef{style.get()})
      .field("max_line", max_line)
      .field("selectable", selectable)
      .field("text_overflow", text_overflow)
      .field("shrink", shrink)
      .finish();
}

namespace {
// Prints under the name SelRect, with just the edges listed here.
struct SelRectText {
  float left, top, right;
  ORB_DEBUG_FIELDS(SelRect, left, top, right)
};
}  // namespace

void TextRawState::debug_fmt(std::string& out) const {
  std::vector<SelRectText> rects;
  for (const SelRect& r : sel.selections) rects.push_back({r.left, r.top, r.right});
  std::optional<ParaTextPos> selection;
  // Wrapped so that the moving end prints in the same form as the anchor, and as an absent value
  // when nothing is selected.
  if (sel.moving) selection = ParaTextPos{*sel.moving};
  orblib::DebugStruct(out, "TextRawState")
      .field("selections", rects)
      .field("text", text)
      .field("selection", selection)
      .field("style", style)
      .field("select_start", ParaTextPos{sel.select_start})
      .field("text_inited", text_inited)
      .field("show_selector", show_selector)
      .finish();
}

void TextRaw::debug_fmt(std::string& out) const {
  orblib::DebugStruct(out, "TextRaw")
      .field("ui_node", node)
      .field("st", st)
      .field("props", props)
      .finish();
}

// ---- construction ------------------------------------------------------------------------

TextRaw::TextRaw(TextRawProps p) : props(std::move(p)) {
  // A caller may pass a null style, but update_impl dereferences it without a test, so an empty
  // style takes its place.
  if (!props.style) props.style = std::make_unique<UiTextStyleEmpty>();
  // These bits follow `selectable` in both directions: a node that already carries one of them
  // loses them when the text is not selectable.
  constexpr uint16_t kSelectBits = WidgetEventFlags::GESTURE | WidgetEventFlags::KEY_FOCUS;
  if (props.selectable) {
    node.ptr->add_ev_flags(kSelectBits);
  } else if (node.ptr->own_ev_flags() & kSelectBits) {
    node.ptr->remove_ev_flags(kSelectBits);
  }
  TextParagraph& para = st.text.para;
  para.selectable = props.selectable;
  para.max_line = props.max_line;
  st.text.overflow = props.text_overflow == TextOverflow::Ellipsis;
  st.text.symbol = "...";
  // The fresh widget's style before its first update resolves the real one.
  st.style.color = Color::from_u32(0xff000000);
  st.style.font_size = 11.0f;
  para.set_dirty_and_relayout(false);
}

TextRaw::TextRaw(TextRaw&&) noexcept = default;
TextRaw& TextRaw::operator=(TextRaw&&) noexcept = default;
TextRaw::~TextRaw() = default;

// Delegates to the props constructor. The lambda fills in the text alone and leaves the other
// props at their defaults.
TextRaw::TextRaw(UiStr text)
    : TextRaw([&] {
        TextRawProps p;
        p.text = std::move(text);
        return p;
      }()) {}

std::unique_ptr<TextRaw> TextRaw::boxed(TextRawProps props) {
  return std::make_unique<TextRaw>(std::move(props));
}

TextRaw TextRaw::new_themed(UiStr text) {
  TextRawProps p;
  p.text = std::move(text);
  p.selectable = true;
  p.style = std::make_unique<TextStyleUiColor>(UiColor::fg_with_alpha(128));
  return TextRaw(std::move(p));
}

UiWidgetBox new_text_boxed(UiStr text) {
  return UiWidgetBox(std::make_unique<TextRaw>(std::move(text)));
}

UiWidgetBox new_lc_text(uint32_t key) {
  return new_text_boxed(UiStr::lc(LcText{key, {}}));
}

TextRaw new_lc_text_raw(uint32_t key) {
  TextRawProps p;
  p.text = UiStr::lc(LcText{key, {}});
  p.selectable = true;
  return TextRaw(std::move(p));
}

UiWidgetBox new_text_boxed_flagged(UiStr text, bool end) {
  TextRawProps p;
  p.text = std::move(text);
  p.selectable = true;
  if (end) {
    // The pair joins two partial styles, one giving the colour and one the alignment.
    p.style = std::make_unique<TextStylePair>(TextStyleUiColor{UiColor::error()},
                                              TextStyleA{static_cast<uint8_t>(TextAlign::End)});
  } else {
    p.style = std::make_unique<TextStyleUiColor>(UiColor::error());
  }
  return UiWidgetBox(TextRaw::boxed(std::move(p)));
}

// ---- passes ------------------------------------------------------------------------------

void TextRaw::provide_to_descendants(UiContextMeta& meta, uint8_t) {
  // The test is whether a moving end exists, so an empty selection at a single position counts as
  // selecting too.
  if (st.sel.moving) meta.provide_is_any_wg_selecting();
}

void text_widget_restyle(LayResSizeCacheWrappable& cache, UiNode& node, uint8_t ctx_changes) {
  if (!node.needs_update(ctx_changes)) return;
  cache.lay_cache = orblib::LayResCache{};
  // layout_impl never asks for a width below 0, so -1 stands for no remembered width.
  cache.last_no_wrap = -1;
  cache.last_overflowed = -1;
  cache.last_lay_width = -1;
}

// Expects st.scaled to be current, since the paragraph's style is copied from it. Marker colours
// are resolved against the theme here, which is why a theme change has to lead to another push.
void TextRaw::push_text(UiContextData& ctx) {
  ++st.text_pushes;
  st.text_inited = true;
  TextParagraph& para = st.text.para;
  TextParaStyle ps;
  ps.align = st.scaled.align;
  ps.font = FontProperties{st.scaled.family, st.scaled.font_style, st.scaled.font_weight};
  ps.px_em = st.scaled.font_size;
  ps.line_height_ratio = st.scaled.line_height_ratio;
  ps.para_spacing_ratio = st.scaled.para_spacing_ratio;
  para.style = ps;
  // The cut and the measurement belong to the old text and style, so both are dropped before the
  // new ones go in.
  st.text.reset();
  st.text.measured = false;
  std::string text = text_of(props.text).to_text(ctx);
  // The paragraph keeps this stripped string, and selection offsets and copies refer to it, not to
  // the text in the props.
  if (para.rp_uncommon_chars) text = strip_cr_and_ls(text);
  const UiContextMeta& meta = ctx.meta;
  if (const auto* m = std::get_if<TextWgText1ColorMarker>(&props.text)) {
    TextParaStylerColorsMarkerRaw s;
    s.bolder = m->bolder;
    s.pieces = m->pieces;
    s.color = m->color.resolve(meta);
    para.styler = std::move(s);
  } else if (const auto* m = std::get_if<TextWgTextColorsMarker>(&props.text)) {
    TextParaStylerColorsMarkerRaw s;
    s.bolder = m->bolder;
    s.pieces = m->pieces;
    std::vector<uint32_t> palette;
    for (const UiColor& c : m->colors) palette.push_back(c.resolve(meta));
    s.color = std::move(palette);
    para.styler = std::move(s);
  }
  para.text = std::move(text);
  para.set_dirty_and_relayout(true);
  para.measured = false;
  // A selection of the text it replaced stays inside the new one.
  st.sel.select_start = clamp_to_text(para.text, st.sel.select_start);
  if (st.sel.moving) st.sel.moving = clamp_to_text(para.text, *st.sel.moving);
}

// Clearing text_inited, here or in notify, forces both a fresh style and a push. Otherwise the
// resolved style is kept and a push happens only when its scaled form differs from the last one
// pushed.
void TextRaw::update_impl(UiContextData& ctx) {
  const UiContextMeta& meta = ctx.meta;
  scale_ = meta.view_scale.scale > 0 ? meta.view_scale.scale : 1.0f;
  if (ctx.changes & kTextRestyleMask) st.text_inited = false;
  if (!st.text_inited) st.style = widget_style_snapshot(*props.style, meta);
  // Computed on each update, so a change in scaled sizes reaches the paragraph even when no bit of
  // the restyle mask is set.
  const TextStyle scaled = widget_style_scaled(st.style, meta);
  if (!st.text_inited || !(scaled == st.scaled)) {
    st.scaled = scaled;
    push_text(ctx);
  }
  if (st.show_selector) {
    // show_overlay builds the overlay before it sets the flag, so a set flag without an overlay is
    // a broken invariant.
    if (!selector) ORB_FATAL("internal error: the text selection overlay is not built");
    selector->update(ctx);
  }
  text_widget_restyle(st.para_lay_cache, *node.ptr, ctx.changes);
}

// Auto and ShrinkX give the same hint, Shrink differs in its last value, and None gives no hint at
// all.
void TextRaw::size_hints(const UiContextMeta&, const SizeHintVisitor& visit) {
  switch (props.shrink) {
    case TextShrink::Auto:
    case TextShrink::ShrinkX:
      visit(SizeHint{SizeHint::Shrink, 1.0f, 1});
      break;
    case TextShrink::Shrink:
      visit(SizeHint{SizeHint::Shrink, 1.0f, 3});
      break;
    case TextShrink::None:
      break;
  }
}

UnitLayoutRes TextRaw::layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) {
  const float s = meta.view_scale.scale > 0 ? meta.view_scale.scale : 1.0f;
  scale_ = s;
  TextParagraph& para = st.text.para;
  float w = info.width;
  // An unbounded width becomes the text's own. Rounding up in device pixels and again in logical
  // ones keeps it from coming out too narrow: 150.2 px at scale 1.5 gives 151, then 100.67, then
  // 101.
  if (!std::isfinite(w)) {
    para.measure();
    w = std::ceil(std::ceil(para.max_width_px) / s);
  }
  // Turns a negative width, and NaN as well, into 0.
  if (!(w >= 0)) w = 0;
  const MeasureClamped m = LayoutFlow::measure_clamped(st.para_lay_cache, w);
  std::pair<float, float> size = m.size;
  // A cache hit leaves the paragraph's lines and the ellipsis alone. A miss lays out new lines, so
  // a cut worked out for the old ones no longer holds and is reset.
  if (!m.hit) {
    ++st.relayouts;
    size = relayout_at_width(para, st.para_lay_cache, s, false, w);
    st.text.reset();
  }
  return {info.pos, {size.first, size.second}};
}

void TextRaw::prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) {
  register_node_rect(rect, ctx);
  const float s = ctx.meta.view_scale.scale > 0 ? ctx.meta.view_scale.scale : 1.0f;
  scale_ = s;
  const Rect& r = rect.visible;
  // Both values are copied before the ellipsis layout overwrites them; comparing afterwards tells
  // whether the cut changed.
  const bool was_applied = st.text.applies();
  const auto before = st.text.info;
  TextEllipsis::layout(st.text, st.para_lay_cache, {r.right - r.left, r.bottom - r.top}, s,
                       props.selectable);
  // The rectangles follow a new layout of the text under them.
  if (st.sel.moving &&
      (!(st.rect == r) || was_applied != st.text.applies() || !(before == st.text.info))) {
    // Selecting to the same end again keeps both ends and rebuilds only the highlight geometry.
    select_to(st.text, st.sel, *st.sel.moving, s);
  }
  // Stored after the comparison with the previous rectangle and before the handles are placed,
  // because placing them reads it.
  st.rect = r;
  if (st.show_selector && selector) {
    place_overlay_handles();
    selector->prepare_render(UiWidgetRect::both(r), ctx);
  }
}

void TextRaw::render_impl(UiContextData& ctx) {
  const Rect& r = st.rect;
  TextPaintColors colors;
  colors.text = st.style.color.to_u32();
  colors.selection = ctx.meta.theme().text_selection.to_u32();
  // Null when the paragraph's styler is of another kind, in which case the whole text takes the
  // plain colour.
  colors.marker = std::get_if<TextParaStylerColorsMarkerRaw>(&st.text.para.styler);
  paint_text_raw(ctx, st.text, TextRect{r.left, r.top, r.right, r.bottom}, st.sel.selections,
                 colors);
  if (st.show_selector && selector) selector->render(ctx);
}

void TextRaw::notify(UiAnyRef message) {
  // Only flags the text. The actual push waits for the next update, which has the context needed
  // to resolve the style.
  if (message.downcast<RefreshNotice>()) st.text_inited = false;
  if (selector) selector->notify(message);
}

// ---- the selection overlay ---------------------------------------------------------------

size_t TextRaw::Kids::len() const {
  // An overlay that has been built but is hidden does not count as a child, though notify still
  // reaches it.
  return owner->st.show_selector && owner->selector ? 1 : 0;
}

const UiWidget& TextRaw::Kids::get(size_t i) const {
  if (i >= len()) children_index_out_of_bounds(i, len());
  return *owner->selector;
}

UiWidget& TextRaw::Kids::get_mut(size_t i) {
  if (i >= len()) children_index_out_of_bounds(i, len());
  return *owner->selector;
}

UiWidgetChildren& TextRaw::children() {
  // Set on each access because the defaulted moves copy this pointer, which would otherwise still
  // name the widget that was moved from.
  kids_.owner = this;
  return kids_;
}

void TextRaw::show_overlay() {
  if (!selector) {
    selector = std::make_unique<TextSelector<TextRaw>>(SelectorOptions::copy_only());
  }
  st.show_selector = true;
  place_overlay_handles();
  // Marked with true since the list of children changes; changes to the selection alone are marked
  // with false.
  node.ptr->mark(true);
}

void TextRaw::place_overlay_handles() {
  if (!selector) return;
  std::optional<std::pair<Rect, Rect>> ends;
  if (st.sel.moving) {
    const std::string& t = text();
    // The anchor may lie after the moving end when the selection was made backwards. The smaller
    // offset goes first, so the first handle belongs to the start of the selected text.
    const uint32_t a = clamp_to_text(t, st.sel.select_start);
    const uint32_t b = clamp_to_text(t, *st.sel.moving);
    auto caret = [&](uint32_t at) {
      const CaretPos p = caret_pos(st.text, at, scale_);
      return selector_caret_rect(st.rect, p.x, p.y, st.style.line_height_ratio, st.style.font_size);
    };
    ends = std::pair{caret(std::min(a, b)), caret(std::max(a, b))};
  }
  selector->core.place_handles(st.rect, ends);
}

void TextRaw::on_selector_action(const SelectorAction& a, UiContext&) {
  switch (a.kind) {
    case SelectorAction::kDrag: {
      uint32_t p = hit_pos(a.a).bytes, q = hit_pos(a.b).bytes;
      // The handles can be dragged past each other: offsets 9 and 4 become 4 and 9.
      if (p > q) std::swap(p, q);
      const uint32_t lo =
          std::min(st.sel.select_start, st.sel.moving.value_or(st.sel.select_start));
      const uint32_t hi =
          std::max(st.sel.select_start, st.sel.moving.value_or(st.sel.select_start));
      // Compares against the ordered ends, so a drag that stays within the same characters causes
      // no redraw. After a change the anchor is the lower end, whichever way the selection was
      // first made.
      if (!st.sel.moving || p != lo || q != hi) {
        // The anchor goes first, because set_selection derives the highlight from the anchor and
        // the new end.
        st.sel.select_start = p;
        set_selection(q);
        node.ptr->mark(false);
      }
      place_overlay_handles();
      break;
    }
    // The option is not inspected: the overlay is built with copy_only.
    case SelectorAction::kOption: {
      CopyToasts* toasts = copy_toasts_for() ? copy_toasts_for()(*node.ptr) : nullptr;
      SilentCopyToasts silent;
      copy_selection(toasts ? *toasts : silent);
      break;
    }
    default:
      // Only the flag is cleared. The overlay object stays and is used again by the next
      // show_overlay.
      st.show_selector = false;
      drop_selection();
      node.ptr->mark(true);
      break;
  }
}

// ---- selection ---------------------------------------------------------------------------

ParaTextPos TextRaw::hit_pos(Offset point) const {
  // The origin passed is the top left of the last prepared rectangle, so a point is judged against
  // the layout now on screen.
  const auto r = hit_test(st.text, point.x, point.y, {st.rect.left, st.rect.top}, scale_);
  return {clamp_to_text(st.text.para.text, r.pos)};
}

// Moves one end and leaves the anchor where it is. Callers starting a new selection set
// select_start beforehand.
void TextRaw::set_selection(uint32_t index) {
  select_to(st.text, st.sel, clamp_to_text(text(), index), scale_);
  node.ptr->request_redraw();
}

// Asks for a tick only if there was something to clear, and returns the same answer so that
// callers can skip needless marking.
bool TextRaw::drop_selection() {
  if (!clear_selection(st.sel)) return false;
  node.ptr->request_tick();
  return true;
}

Rect TextRaw::caret_rect(uint32_t index) {
  const CaretPos p = caret_pos(st.text, clamp_to_text(text(), index), scale_);
  const float font_size = st.style.font_size;
  // Half of the line's extra height: ratio 1.5 at font size 16 gives 4.
  const float half_leading = (st.style.line_height_ratio - 1) * 0.5f * font_size;
  return selectable_caret_rect(st.rect.left + p.x, st.rect.top + p.y, font_size, half_leading,
                               scale_);
}

// The first offset becomes the anchor and the second the moving end, so a reversed range stays
// reversed. No range clears the selection.
void TextRaw::select(std::optional<std::pair<uint32_t, uint32_t>> range) {
  if (!range) {
    drop_selection();
    return;
  }
  st.sel.select_start = clamp_to_text(text(), range->first);
  set_selection(range->second);
}

void TextRaw::select_unit_at(Offset point, SelectUnit unit) {
  const uint32_t at = hit_pos(point).bytes;
  if (const auto span = select_unit_in_text(text(), at, unit)) {
    select(*span);
  } else {
    // A point with no unit under it drops the existing selection instead of keeping it.
    select(std::nullopt);
  }
}

// Takes the ends in either order and adds one entry even when the range is empty, so the output
// grows by one per call.
void TextRaw::copy(uint32_t from, uint32_t to, std::vector<std::string>& out) {
  const std::string& t = text();
  uint32_t lo = char_floor(t, std::min(from, to));
  uint32_t hi = char_floor(t, std::max(from, to));
  out.emplace_back(t.substr(lo, hi - lo));
}

std::string TextRaw::selected_text() const {
  if (!st.sel.moving) return {};
  const std::string& t = st.text.para.text;
  const uint32_t a = char_floor(t, st.sel.select_start);
  const uint32_t b = char_floor(t, *st.sel.moving);
  return t.substr(std::min(a, b), std::max(a, b) - std::min(a, b));
}

// An empty selection returns early, so neither the clipboard nor the toasts are touched.
bool TextRaw::copy_selection(CopyToasts& toasts) {
  const std::string s = selected_text();
  if (s.empty()) return false;
  return copy_text_to_clipboard(toasts, s);
}

bool TextRaw::apply_edit(const TextEditEv& ev) {
  const auto [x, y] = ev.point();
  const Offset pt{x, y};
  // Left and top are inside, right and bottom outside, so adjoining rectangles do not both claim a
  // point on their shared edge.
  auto in_rect = [&] {
    return x >= st.rect.left && y >= st.rect.top && x < st.rect.right && y < st.rect.bottom;
  };
  auto word_at = [&]() -> std::optional<std::pair<uint32_t, uint32_t>> {
    // The paragraph works in device pixels from the text's top left: x 30 with left 10 at scale 2
    // becomes 40.
    const float px = (x - st.rect.left) * scale_;
    const float py = (y - st.rect.top) * scale_;
    // Held in a local because the lookup receives a pointer into it.
    const auto trunc = st.text.truncated_hit();
    return st.text.para.word_at_point(px, py, trunc ? &*trunc : nullptr);
  };
  switch (ev.cmd) {
    // These extend the selection from the existing anchor to the point.
    case 0:
    case 1:
    case 3:
      set_selection(hit_pos(pt).bytes);
      return true;
    // Sets a new anchor and removes the highlight; the extending commands then select from here.
    case 2:
      st.sel.select_start = hit_pos(pt).bytes;
      drop_selection();
      return true;
    // The caret moves from the moving end or, with nothing selected, from the anchor. The anchor
    // stays, so a successful move yields a selection between the two.
    case 8: {
      const uint32_t from = st.sel.moving.value_or(st.sel.select_start);
      const auto [moved, to] = st.text.para.move_caret(from, ev.kind(), ev.flag());
      if (moved) set_selection(to);
      return moved;
    }
    // Outside a word this still selects, with both ends at the same byte, so the overlay has a
    // place for its handles.
    case 9: {
      if (!in_rect()) return false;
      if (const auto w = word_at()) {
        select(*w);
      } else {
        const uint32_t at = hit_pos(pt).bytes;
        select(std::pair{at, at});
      }
      show_overlay();
      return true;
    }
    // Unlike the case above, this leaves the selection alone when there is no word at the point,
    // and shows no overlay.
    case 10:
    case 11: {
      if (!in_rect()) return false;
      const auto w = word_at();
      if (!w) return false;
      select(*w);
      return true;
    }
    case 12:
      select(std::pair<uint32_t, uint32_t>{0, static_cast<uint32_t>(text().size())});
      return true;
    // Focus is released even when nothing was selected, but the result reports only whether a
    // selection went away.
    case 15: {
      const bool had = drop_selection();
      if (node.ptr->own_status() & UiNodeStatus::FOCUSED) node.ptr->release_focus();
      return had;
    }
    case 18: {
      CopyToasts* toasts = copy_toasts_for() ? copy_toasts_for()(*node.ptr) : nullptr;
      SilentCopyToasts silent;
      copy_selection(toasts ? *toasts : silent);
      // Copying changes nothing on screen, so the result is false whether or not it succeeded.
      return false;
    }
    default:
      return false;
  }
}

TextGestureEvent text_gesture_of(const GestureEvent& g) {
  TextGestureEvent t;
  t.pointer = g.source == GestureEvent::kTouch ? PointerKind::Touch : PointerKind::Mouse;
  t.x = g.x;
  t.y = g.y;
  switch (g.kind) {
    case GestureEvent::Button:
      t.kind = TextGestureKind::MouseButton;
      break;
    case GestureEvent::Click:
      t.kind = TextGestureKind::RawTap;
      t.tap_index = g.count;
      break;
    case GestureEvent::DragStart:
      t.kind = TextGestureKind::RawDragStart;
      // The first sample is where the drag began, which may differ from the gesture's own point;
      // that point is kept when there are no samples.
      if (!g.samples.empty()) {
        t.x = g.samples.front().x;
        t.y = g.samples.front().y;
      }
      break;
    case GestureEvent::DragMove:
      t.kind = TextGestureKind::RawDrag;
      // The last sample is the newest position, so the selection follows the pointer without
      // replaying the points between.
      if (!g.samples.empty()) {
        t.x = g.samples.back().x;
        t.y = g.samples.back().y;
      }
      break;
    case GestureEvent::DragEnd:
      t.kind = TextGestureKind::RawDragEnd;
      break;
    case GestureEvent::Tap:
      t.kind = TextGestureKind::Tap;
      break;
    case GestureEvent::DoubleTap:
      t.kind = TextGestureKind::DoubleTap;
      break;
    case GestureEvent::LongPress:
      t.kind = TextGestureKind::LongTap;
      break;
    case GestureEvent::LongPressEnd:
      t.kind = TextGestureKind::LongTapEnd;
      break;
    default:
      t.kind = TextGestureKind::MouseButton;
      break;
  }
  return t;
}

UiEventResult TextRaw::handle_event(UiEventItemBox item, UiWidgetAncestors& ancestors,
                                    UiContext& ctx) {
  const uint8_t kind = item->ev.kind;
  if (kind == UiEventKind::SCROLL || kind == UiEventKind::SCROLL_END) {
    // An enclosing scroll box still scrolls.
    return {UiEventResult::REPLACED, std::move(item)};
  }
  if (kind == UiEventKind::BUBBLED) {
    item.reset();
    ORB_FATAL("internal error: entered unreachable code");
  }
  uint32_t shell_mods = 0;
  bool claimed = false;
  {
    // The lock is held for this block only. The modifiers are read under it, and the commands
    // below run after it is released.
    auto g = ctx.lock();
    UiContextMeta& meta = g->meta;
    // The ancestors' provided values are needed just for the layer test, and truncating to n takes
    // them off again.
    const size_t n = meta.provide_from_ancestors(ancestors);
    const auto [layer, buffer] = node.ptr->render_target();
    claimed = meta.layer_claimed(UiLayerIndex{layer, buffer});
    meta.truncate_providers(n);
    shell_mods = g->keyboard.modifiers.state;
  }
  // A claimed layer hands the event back unhandled, before it can alter the selection or the
  // focus.
  if (claimed) return {UiEventResult::REPLACED, std::move(item)};

  TextEditEv ev;
  bool focus = false;
  if (kind == UiEventKind::GESTURE) {
    const auto* gest = std::get_if<GestureEvent>(&item->ev.payload);
    if (!gest) return {UiEventResult::NOT_CONSUMED, std::move(item)};
    const auto cmd = TextEditEvManager::command_for_gesture(text_gesture_of(*gest),
                                                            linux_edit_modifiers(0, shell_mods));
    ev = cmd.ev;
    focus = cmd.request_focus;
  } else if (kind == UiEventKind::KEY) {
    const auto* k = std::get_if<ui_ev::Key>(&item->ev.payload);
    if (!k) return {UiEventResult::NOT_CONSUMED, std::move(item)};
    ev = text_edit_command_for_view_key(*k);
  } else if (kind == UiEventKind::FOCUS) {
    const bool* gained = std::get_if<bool>(&item->ev.payload);
    // Losing focus clears the selection. The event is passed on either way, so others can react to
    // the focus change.
    if (gained && !*gained && drop_selection()) node.ptr->mark(false);
    return {UiEventResult::NOT_CONSUMED, std::move(item)};
  } else {
    return {UiEventResult::NOT_CONSUMED, std::move(item)};
  }
  // Without a command, or on text that is not selectable, the item goes back intact for another
  // handler.
  if (ev.cmd == TextEditEv::none().cmd) return {UiEventResult::NOT_CONSUMED, std::move(item)};
  if (!props.selectable) return {UiEventResult::NOT_CONSUMED, std::move(item)};
  const bool changed = apply_edit(ev);
  // Ctrl+A and Ctrl+C must reach a label that was clicked.
  if (focus && !(node.ptr->own_status() & UiNodeStatus::FOCUSED)) node.ptr->request_focus();
  // Skipped when the node is already marked for changed children, as after show_overlay.
  if (changed && !(node.ptr->own_status() & UiNodeStatus::CHILDREN_CHANGED)) node.ptr->mark(false);
  // Read before the item is released below. The payload is known to be a gesture here, since the
  // gesture branch has checked it.
  const bool drag_start = kind == UiEventKind::GESTURE &&
                          std::get<GestureEvent>(item->ev.payload).kind == GestureEvent::DragStart;
  item.reset();
  // A drag that starts here keeps coming here when the pointer leaves the text.
  constexpr uint8_t kConsumedCaptureDrag = 4;
  return {drag_start ? kConsumedCaptureDrag : UiEventResult::STOP, nullptr};
}

}  // namespace orbgui
