/*
 * Puts an edit state on screen as a one-line text input: st.st holds the text, caret, selection
 * and composition, and the widget feeds it events and paints the result. The update pass settles
 * style, text and line layout, prepare_render derives the caret, composition and clear button
 * geometry from the visible rect, and render paints from that. The edit state's requests to
 * repaint, report a change, submit or move the focus are served by the small methods in the
 * EdOwner section. Line layout is in physical pixels, so its x values are divided by scale_ before
 * they meet widget rects. Work posted for later reaches the field through a weak handle, since the
 * field may be gone by then.
 */
#include "orbgui/ui/ui_text/text_field.h"

#include <algorithm>
#include <cmath>

#include "orbgui/app/event_loop.h"
#include "orbgui/platform/key_code.h"
#include "orbgui/services/clipboard.h"
#include "orbgui/ui/icon/icon_widget.h"
#include "orbgui/ui/ui_context/ui_context_meta.h"
#include "orbgui/ui/ui_text/text_paint.h"
#include "orbgui/ui/ui_text/text_raw.h"
#include "orbgui/ui/ui_text/text_selector.h"
#include "orbgui/ui/ui_text/text_styles.h"
#include "orbgui/ui/ui_view/view_anim.h"
#include "orblib/common/debug_text.h"

namespace orbgui {

const std::string_view kTextFieldXMarkSvg =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24">)"
    R"(<path fill="#0F172A" fill-rule="evenodd" clip-rule="evenodd" d="M5.46967 5.46967)"
    R"(C5.76256 5.17678 6.23744 5.17678 6.53033 5.46967L12 10.9393L17.4697 5.46967)"
    R"(C17.7626 5.17678 18.2374 5.17678 18.5303 5.46967C18.8232 5.76256 18.8232 6.23744 )"
    R"(18.5303 6.53033L13.0607 12L18.5303 17.4697C18.8232 17.7626 18.8232 18.2374 18.5303 )"
    R"(18.5303C18.2374 18.8232 17.7626 18.8232 17.4697 18.5303L12 13.0607L6.53033 18.5303)"
    R"(C6.23744 18.8232 5.76256 18.8232 5.46967 18.5303C5.17678 18.2374 5.17678 17.7626 )"
    R"(5.46967 17.4697L10.9393 12L5.46967 6.53033C5.17678 6.23744 5.17678 5.76256 5.46967 )"
    R"(5.46967Z"/></svg>)";

namespace {

// A change outside these bits leaves the style snapshot as it is; one inside makes update_impl
// read it again and lay the line out anew.
constexpr uint8_t kTextFieldRestyleMask = UiCtxMetaChanges::VIEW_SIZE | UiCtxMetaChanges::THEME |
                                          UiCtxMetaChanges::LOCALES | UiCtxMetaChanges::FONTS;
constexpr float kTextFieldClearBtnPadding = 3.0f;

// The clear button: the x-mark icon in a square with insets of 3 that clears the field it
// sits in on a click.
class TextFieldClearButton final : public UiWidgetBase<TextFieldClearButton> {
 public:
  explicit TextFieldClearButton(float icon_size) : kids_(icon_props(icon_size)) {
    node.ptr->add_ev_flags(WidgetEventFlags::GESTURE);
  }
  // The icon bytes come from a constant with static storage, so they outlive every button built
  // from them.
  static IconProps icon_props(float size) {
    IconProps p;
    p.icon = IconBytes::of_static(kTextFieldXMarkSvg);
    p.size = size;
    return p;
  }
  // Marks only the icon's own node; the caller marks the button's node as well.
  void resize(float icon_size) {
    kids_.child.props.size = icon_size;
    kids_.child.node.ptr->mark(false);
  }
  UiWidgetChildren& children() override { return kids_; }
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta&) override {
    return {info.pos, {info.width, info.height}};
  }
  void prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) override {
    register_node_rect(rect, ctx);
    const Rect& r = rect.visible;
    const float p = kTextFieldClearBtnPadding;
    // The max calls keep the inner rect from inverting in a tiny button: with left 0 and right 4
    // the edges become 3 and max(3, 1) = 3, an empty width instead of a negative one.
    const Rect inner{r.left + p, r.top + p, std::max(r.left + p, r.right - p),
                     std::max(r.top + p, r.bottom - p)};
    (void)place_child_with_offset(inner, kids_.child, ctx);
  }
  void render_impl(UiContextData& ctx) override { kids_.child.render(ctx); }
  UiEventResult handle_event(UiEventItemBox item, UiWidgetAncestors& ancestors,
                             UiContext&) override {
    const auto* g = std::get_if<GestureEvent>(&item->ev.payload);
    if (item->ev.kind != UiEventKind::GESTURE || !g) {
      return {UiEventResult::NOT_CONSUMED, std::move(item)};
    }
    // Has to be read before the reset below, because g points into the item.
    const bool click = g->kind == GestureEvent::Click;
    item.reset();
    if (click) {
      // The field is looked up among the ancestors at click time, so the button stores no pointer
      // to it; without such an ancestor the click does nothing.
      if (TextField* f = nearest_ancestor<TextField>(ancestors)) f->clear();
    }
    // Presses and taps stop here so that the field under the button keeps its caret.
    return {UiEventResult::STOP, nullptr};
  }
  float icon_size() const { return kids_.child.props.size; }

  WidgetNode node;
  void debug_fmt(std::string& out) const {
    orblib::DebugStruct(out, "TextFieldClearButton").field("icon_size", icon_size()).finish();
  }

 private:
  TypedChild<Icon> kids_;
};

uint16_t text_field_ev_flags(const TextFieldProps& p) {
  uint16_t f = WidgetEventFlags::GESTURE | WidgetEventFlags::KEY_FOCUS | WidgetEventFlags::POINTER;
  if (p.input_layer_fallback) f |= WidgetEventFlags::FALLBACK_KEY;
  return f;
}

// The name lookup runs once, on the first call, and its result is kept for later ones.
bool text_field_is_arrow_up_down(uint8_t code) {
  static const uint8_t up = key_code_from_name("ArrowUp").value_or(0);
  return code == up || code == key_codes::kArrowDown;
}

}  // namespace

// The clear button first while shown.
class TextField::Kids final : public UiWidgetChildren {
 public:
  explicit Kids(TextField& f) : f_(f) {}
  // Both the flag and the widget are needed: prepare_render_impl can build the button a while
  // before show_clear_btn is turned on. The result is also the index of the selector: with both
  // shown the button is 0 and the selector 1, without the button the selector is 0.
  size_t btn() const { return f_.st.show_clear_btn && f_.st.clear_btn.btn ? 1 : 0; }
  size_t len() const override { return btn() + (f_.st.show_selector && f_.selector ? 1 : 0); }
  // Reuses get_mut, which changes nothing itself, so that the index rules stand in one place.
  const UiWidget& get(size_t i) const override { return const_cast<Kids*>(this)->get_mut(i); }
  UiWidget& get_mut(size_t i) override {
    if (i >= len()) children_index_out_of_bounds(i, len());
    if (i < btn()) return f_.st.clear_btn.btn;
    return *f_.selector;
  }

 private:
  TextField& f_;
};

// Both kids_ and self_ keep the address of this object, so a field has to stay where it was
// constructed. self_ is a shared cell with the raw pointer; callbacks hold it weakly and check the
// pointer inside as well.
TextField::TextField(TextFieldProps p, EdClipboard& clipboard)
    : st(*this, clipboard),
      props(std::move(p)),
      kids_(std::make_unique<Kids>(*this)),
      self_(std::make_shared<TextField*>(this)) {
  // update_impl dereferences text_style without a check, so a missing one is replaced here by a
  // style of size 16.
  if (!props.text_style) {
    props.text_style =
        std::make_unique<TextStyleSCWA>(std::nullopt, 16.0f, std::nullopt, std::nullopt);
  }
  EdState<TextLine>& e = st.st;
  e.padding = props.padding;
  e.accept_tab = props.accept_tab;
  e.ime_disabled = props.ime_disabled;
  e.return_key_type = static_cast<uint8_t>(props.return_key_type);
  e.ed.shaper = st.shaper;
  if (props.disabled) e.st &= ~EdState<TextLine>::kStCaretShown;
  node.ptr->add_ev_flags(text_field_ev_flags(props));
}

// Empties the shared cell first, so a callback that still manages to lock it finds null and not a
// field in the middle of destruction.
TextField::~TextField() {
  *self_ = nullptr;
}

std::unique_ptr<TextField> TextField::create(TextFieldProps props) {
  return std::make_unique<TextField>(std::move(props));
}

UiWidgetBox TextField::boxed(TextFieldProps props) {
  return UiWidgetBox(create(std::move(props)));
}

void TextField::debug_fmt(std::string& out) const {
  orblib::DebugStruct(out, "TextField")
      .field("ui_node", node)
      .field("text", text())
      .field("caret", st.st.caret)
      .field("selection", st.st.selection)
      .field("show_clear_btn", st.show_clear_btn)
      .field("disabled", props.disabled)
      .finish();
}

// Takes effect at the next update, not here: until then the old text stays, and a second call
// before it replaces the first.
void TextField::set_text(std::string text) {
  st.st.new_text = std::move(text);
  node.ptr->mark(false);
}

void TextField::clear() {
  st.pending_input[0] = 0;
  st.pending_input[1] = 0;
  st.st.clear_all();
}

void TextField::text_input_op(const TextInputOp& op) {
  st.st.text_input_op(op);
}

// ---- EdOwner ----

void TextField::mark_update() {
  node.ptr->mark(false);
}
void TextField::request_tick() {
  node.ptr->request_tick();
}
// Both slots run for each change, on_change first; on_change_full gets the field itself in place
// of the text.
void TextField::on_change(std::string_view text, TextOnChangeFrom from) {
  call_ed_slot(props.on_change, text, from);
  call_ed_slot(props.on_change_full, *this, from);
}
uint32_t TextField::node_status() const {
  return node.ptr->own_status();
}
void TextField::post_text_input_area(const EdRect& r) {
  node.ptr->post_ime_cursor_area({r.l, r.t, r.r, r.b});
}
void TextField::show_notice(std::string_view text, std::string_view detail) {
  node.ptr->show_error(UiStr::string(std::string(text)), orblib::Error(std::string(detail)));
}
void TextField::copied() {
  if (CopyToasts* t = copy_toasts_of(*node.ptr)) t->show_success_toast(kContentCopiedText);
}
bool TextField::has_focus() const {
  return (node.ptr->own_status() & UiNodeStatus::FOCUSED) != 0;
}
// Does nothing outside event handling, because event_ctx_ is set only while handle_edit_event
// runs.
void TextField::submit(std::string_view text) {
  if (!event_ctx_) return;
  // The callback may change the field, so it gets its own copy, which stays valid even if text is
  // a view into the field's buffer.
  const std::string copy(text);
  call_ed_slot(props.on_commit, std::string_view(copy), *event_ctx_);
}
void TextField::give_up_focus() {
  if (has_focus()) node.ptr->release_focus();
}
void TextField::request_focus() {
  if (props.ime_disabled) {
    node.ptr->request_focus_no_ime();
  } else {
    node.ptr->request_focus();
  }
}
void TextField::reset_ime() {
  send_app_event(app_ev::ResetIme{node.ptr->root()});
}
void TextField::set_ime_allowed(bool allowed) {
  node.ptr->set_ime_allowed(allowed);
}

// ---- passes ----

void TextField::provide_to_descendants(UiContextMeta& meta, uint8_t) {
  if (st.st.selection_span()) meta.provide_is_any_wg_selecting();
}

UiWidgetChildren& TextField::children() {
  return *kids_;
}

// px is the em size in physical pixels: a font size of 16 at scale 2 arrives as 32.
TextLine TextField::make_line(std::string text, const FontProperties& font, float px) {
  TextLine line;
  line.shaper = st.shaper;
  line.text = std::move(text);
  text_line_set_font(line, font, px);
  ++st.line_layouts;
  return line;
}

// Works in a fixed order: scale, style, incoming text, then the line. The line is either built
// anew for a new text or a first update, or kept and given another font or size, never both in one
// pass.
void TextField::update_impl(UiContextData& ctx) {
  const UiContextMeta& meta = ctx.meta;
  // Later steps divide by scale_, so a zero or negative scale falls back to 1.
  scale_ = meta.view_scale.scale > 0 ? meta.view_scale.scale : 1.0f;
  EdState<TextLine>& e = st.st;
  e.ed.shaper = st.shaper;
  bool restyled = false;
  if (!st.t_style_inited || (ctx.changes & kTextFieldRestyleMask)) {
    st.t_style = widget_style_snapshot(*props.text_style, meta);
    st.t_style_inited = true;
    restyled = true;
    e.font_size = st.t_style.font_size;
    e.line_height_ratio = st.t_style.line_height_ratio;
  }
  const float px = scale_ * st.t_style.font_size;
  const FontProperties font{st.t_style.family, st.t_style.font_style, st.t_style.font_weight};
  // The text from the props is used once and then dropped, so later updates don't overwrite what
  // the user typed. It also replaces a text left by set_text before this update.
  if (props.text) {
    e.new_text = props.text->to_text(ctx);
    props.text.reset();
  }
  bool built = false;
  if (!st.font || e.new_text) {
    st.font = font;
    std::optional<std::string> pending = std::move(e.new_text);
    // Moving from an optional leaves it engaged, so without this reset the next update would take
    // the leftover for another new text.
    e.new_text.reset();
    if (pending) e.apply_new_text(*pending);
    // The line is made again at the style's font and size; the owner hears of the text a
    // second time, and once for a first update without any text.
    e.ed = make_line(pending.value_or(std::string()), font, px);
    // Sets the same index again because the line it refers to has just been replaced.
    e.set_caret(e.caret);
    mark_update();
    on_change(e.text(), TextOnChangeFrom::Props);
    built = true;
  }
  // Laid out the first time the field is empty and kept from then on; a field that starts with
  // text doesn't pay for it until it is emptied.
  if (e.text().empty() && props.placeholder && !st.placeholder) {
    st.placeholder = make_line(props.placeholder->to_text(ctx), font, px);
  }
  // Reading *st.font is valid here: without a font the branch above has run, set it and made built
  // true. The size test catches a changed scale: at font size 16, going from scale 1 to 2 moves px
  // from 16 to 32.
  if (!built && (restyled || !(font == *st.font) || e.ed.px_em != px)) {
    st.font = font;
    text_line_set_font(e.ed, font, px);
    ++st.line_layouts;
    if (st.placeholder) text_line_set_font(*st.placeholder, font, px);
    e.set_caret(e.caret);
  }
  text_line_on_ctx_changes(e.ed, ctx.changes);
  if (st.placeholder) text_line_on_ctx_changes(*st.placeholder, ctx.changes);
  if (st.show_clear_btn && st.clear_btn.btn) st.clear_btn.btn.update(ctx);
  if (st.show_selector && selector) selector->update(ctx);
}

// The height follows from the style snapshot, so update_impl has to run first. A font size of 16
// with ratio 1.5 and paddings of 4 above and below gives 16 * 1.5 + 8 = 32.
void TextField::size_hints(const UiContextMeta&, const SizeHintVisitor& visit) {
  const EdInsets pad = props.padding.value_or(EdInsets{});
  visit(SizeHint{SizeHint::FixedHeight,
                 st.t_style.font_size * st.t_style.line_height_ratio + pad.t + pad.b, 0});
}

// The offered height is ignored, since one line fixes it. An unbounded width falls back to the
// width of the view, and a negative one becomes 0.
UnitLayoutRes TextField::layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) {
  const EdInsets pad = props.padding.value_or(EdInsets{});
  const float w = std::isfinite(info.width) ? info.width : meta.view_scale.width;
  const float h = st.t_style.font_size * st.t_style.line_height_ratio + pad.t + pad.b;
  return {info.pos, {std::max(w, 0.0f), h}};
}

UnitLayoutRes TextField::layout_with_hints(UiLayoutInfo& info, UiContextMeta& meta) {
  size_hints(meta, [&info](const SizeHint& h) {
    if (h.kind == SizeHint::FixedHeight) info.height = h.value;
  });
  return layout(info, meta);
}

// The steps build on each other: the caret and its scrolling come before the IME area, which is
// sent from the settled position, and the button is handled last, once the text is known.
void TextField::prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) {
  register_node_rect(rect, ctx);
  ++st.prepares;
  scale_ = ctx.meta.view_scale.scale > 0 ? ctx.meta.view_scale.scale : 1.0f;
  EdState<TextLine>& e = st.st;
  const Rect& r = rect.visible;
  e.rect = {r.left, r.top, r.right, r.bottom};
  e.padding = props.padding;
  e.clear_button = st.show_clear_btn;
  const float width = r.right - r.left;
  const uint64_t now = text_ed_now();
  // 1: the caret's x follows a new layout.
  if (ctx.changes != 0 || width != e.last_lay_w) {
    const EdPoint before = e.caret_pt;
    // Converts from physical pixels: an x of 60 at scale 2 is 30 here.
    const float x = e.ed.x_of_index(e.caret) / scale_;
    if (x != before.x) {
      e.caret_pt = {x, 0};
      if (e.focused()) {
        e.ensure_caret_visible();
        e.sync_ime_context();
      }
    }
    e.selection_ranges();
  }
  // 2: a new text puts the caret at its end once it is laid out.
  if (e.st & EdState<TextLine>::kStPlaceCaretAfterLayout) {
    e.clear_selection();
    // Dropping the bit makes this happen once per new text; left set, it would throw the caret to
    // the end in every pass.
    e.st &= ~EdState<TextLine>::kStPlaceCaretAfterLayout;
    // Caret positions are byte offsets, so the size of the string is the position after its last
    // character.
    e.set_caret(static_cast<uint32_t>(e.text().size()));
  }
  // 3
  if (now <= e.caret_ensure_visible_until) e.ensure_caret_visible();
  // 4
  e.caret_color = ctx.meta.theme().text.color.to_u32();
  // Emptied in every pass, so a composition that has ended or is empty leaves no underline behind.
  e.composing_rects.clear();
  // 5: the composition's extent, for its underline.
  if (e.composing && e.composing->range.first != e.composing->range.second) {
    for (auto [a, b] : e.ed.range_xs(e.composing->range.first, e.composing->range.second)) {
      e.composing_rects.push_back({a / scale_, 0, b / scale_, e.line_height()});
    }
    if (now <= e.caret_ensure_visible_until && e.ensure_index_visible(e.composing->range.second)) {
      mark_update();
    }
  }
  // 6
  e.last_lay_w = width;
  if (e.focused()) e.update_ime_area();
  // 7: the clear button, in the square of the content's height at its right end.
  const EdRect box = e.clear_button_rect();
  const bool want = !props.disabled && !e.text().empty();
  // The icon is 2 smaller than the box but at least 4: a box of 24 gives 22, a box of 5 gives 4.
  const float icon = std::max(box.height() - 2, 4.0f);
  if (want) {
    if (st.clear_btn.btn) {
      // The tolerance is a fifth of a physical pixel, 0.1 at scale 2, so rounding noise doesn't
      // resize the icon and mark the button again and again.
      if (std::abs(st.clear_btn.icon_size - icon) > 0.2f / scale_) {
        auto* b = st.clear_btn.btn.as_any_mut().downcast<TextFieldClearButton>();
        if (b) b->resize(icon);
        st.clear_btn.icon_size = icon;
        st.clear_btn.btn.ui_node()->mark(false);
      }
    } else {
      build_clear_btn(icon);
    }
  }
  // A button built above stays out of the children until the posted call flips the flag. Another
  // pass before that posts again, which is harmless, as each call just sets the state it was
  // given.
  if (want != st.show_clear_btn) {
    // The children change only between passes.
    std::weak_ptr<TextField*> weak = self_;
    send_app_event(app_ev::RunWithApp{[weak, want](ActiveEventLoop&, const AppCtxRef&) {
      if (auto f = weak.lock(); f && *f) (*f)->set_clear_btn_shown(want);
    }});
  }
  if (st.show_clear_btn && st.clear_btn.btn) {
    (void)place_child_with_offset({box.l, box.t, box.r, box.b}, st.clear_btn.btn, ctx);
  }
  if (st.show_selector && selector) selector->prepare_render(rect, ctx);
}

void TextField::build_clear_btn(float icon_size) {
  st.clear_btn.btn = make_widget<TextFieldClearButton>(icon_size);
  st.clear_btn.icon_size = icon_size;
}

void TextField::set_clear_btn_shown(bool shown) {
  st.show_clear_btn = shown;
  // Hiding also destroys the button, so prepare_render_impl builds a fresh one the next time there
  // is text.
  if (!shown) st.clear_btn.btn = UiWidgetBox();
  node.ptr->mark(true);
}

// The order of painting is the stacking order: background, placeholder, bottom line, selection,
// text, caret, composition underline, then the clear button and the selector on top.
void TextField::render_impl(UiContextData& ctx) {
  ++st.renders;
  EdState<TextLine>& e = st.st;
  const Rect r{e.rect.l, e.rect.t, e.rect.r, e.rect.b};
  const UiTheme& th = ctx.meta.theme();
  const EdRect c = e.content_rect();
  const EdRect v = e.visible_rect();
  const float fs = st.t_style.font_size;
  const float lhr = st.t_style.line_height_ratio;
  const uint32_t text_color = st.t_style.color.to_u32();
  if (!props.no_decoration) paint_ed_background(ctx, r);
  if (e.text().empty() && st.placeholder) {
    Renderers::push_region_clip(ctx, {c.l, c.t, c.r, c.b});
    // The placeholder's colour lies halfway between the text colour and the background.
    paint_text_field_line(ctx, e.ed, &*st.placeholder, {c.l, c.t, c.r, c.b}, fs, lhr, text_color,
                          rgba_lerp(st.t_style.color, th.last_bg, 0.5f));
    Renderers::pop_region_clip(ctx);
  }
  if (!props.no_decoration) {
    paint_ed_bottom_line(ctx, r, {e.focused(), props.disabled});
  }
  const EdPoint origin = e.text_origin();
  if (!e.text().empty()) {
    Renderers::push_region_clip(ctx, {v.l, v.t, v.r, v.b});
    if (e.selection_span()) {
      const float s = scale_;
      const uint32_t sel = th.text_selection.to_u32();
      for (auto [a, b] : e.selections) {
        // Edges are snapped to whole physical pixels to keep them sharp: 10.3 at scale 2 is 20.6,
        // rounds to 21 and comes back as 10.5.
        const float l = std::round((origin.x + a) * s) / s;
        const float rr = std::round((origin.x + b) * s) / s;
        const float t = std::round(c.t * s) / s;
        const float bb = std::round((c.t + e.line_height()) * s) / s;
        Renderer::fill_rect(ctx, {l, t, rr, bb}, sel);
      }
    }
    paint_text_field_line(ctx, e.ed, nullptr, {origin.x, c.t, v.r, c.b}, fs, lhr, text_color, 0);
    Renderers::pop_region_clip(ctx);
  }
  // blink() rewrites the vertices this handle refers to, so it must not survive from an earlier
  // render in which the caret was painted elsewhere or at all.
  st.caret_vs_buf.reset();
  if (e.focused() && !e.selection_span()) {
    st.caret_vs_buf = paint_ed_caret(ctx, e.caret_rect(), e.caret_shown(), e.caret_color);
  }
  paint_ed_composing(ctx, e.composing_rects, origin, fs, lhr);
  if (st.show_clear_btn && st.clear_btn.btn) st.clear_btn.btn.render(ctx);
  if (st.show_selector && selector) selector->render(ctx);
}

// Toggles the caret by rewriting its quad in the buffer of the last render, without a new pass.
// Returns true only if the vertices were written; false also covers a tick at which nothing was
// due.
bool TextField::blink(UiContext& ctx) {
  EdState<TextLine>& e = st.st;
  if (!e.blink_tick()) return false;
  const EdRect c = e.caret_rect();
  const auto quad = caret_quad({c.l, c.t, c.r, c.b}, !e.caret_shown(), e.caret_color);
  if (caret_blink(*node.ptr, st.caret_vs_buf, quad, ctx) != VertexRewrite::Written) return false;
  ++st.blink_rewrites;
  return true;
}

void TextField::on_tick(uint64_t, UiWidgetAncestors&, UiContext& ctx) {
  blink(ctx);
}

// Keeps at most one timer pending. If the focus goes and returns before the timer fires, the
// pending one simply carries on.
void TextField::arm_blink() {
  if (blink_armed_ || !st.st.focused()) return;
  blink_armed_ = true;
  std::weak_ptr<TextField*> weak = self_;
  post_ed_at(ed_blink_due(st.st.caret_switch, text_ed_now(), EdState<TextLine>::kBlinkPeriod),
             [weak] {
               if (auto f = weak.lock(); f && *f) (*f)->blink_due();
             });
}

void TextField::blink_due() {
  // Cleared before anything else, or arm_blink would take the timer that just fired for a pending
  // one. Without focus or context the chain ends here until the next FocusGained.
  blink_armed_ = false;
  if (!st.st.focused() || !blink_ctx_) return;
  blink(*blink_ctx_);
  arm_blink();
}

void TextField::set_handle_points(EdPoint first, EdPoint second) {
  if (!selector) {
    selector = std::make_unique<TextSelector<TextField>>(SelectorOptions::four_text_items());
  }
  const bool was = st.show_selector;
  st.show_selector = true;
  const float fs = st.t_style.font_size;
  // Each point is the bottom centre of a caret box 2 wide and one font size high: (50, 30) at size
  // 16 gives left 49, top 14, right 51, bottom 30.
  auto caret = [&](EdPoint p) { return Rect{p.x - 1.0f, p.y - fs, p.x + 1.0f, p.y}; };
  const EdRect& r = st.st.rect;
  selector->core.place_handles({r.l, r.t, r.r, r.b}, std::pair{caret(first), caret(second)});
  // Marked only when the selector joins the children, not when its handles move.
  if (!was) node.ptr->mark(true);
}

// The selector object is kept for the next use; the flag alone takes it out of the children.
void TextField::hide_selector() {
  if (!st.show_selector) return;
  st.show_selector = false;
  node.ptr->mark(true);
}

void TextField::on_selector_action(const SelectorAction& a, UiContext&) {
  if (apply_ed_selector_action(st.st, a)) hide_selector();
  mark_update();
}

UiEventResult TextField::handle_event(UiEventItemBox item, UiWidgetAncestors& ancestors,
                                      UiContext& ctx) {
  return handle_edit_event(std::move(item), ancestors, ctx);
}

// An event passes the interceptor, then the observer, then the cases that are no edit, and only
// then reaches the edit state. Early returns are frequent, so anything that must happen for every
// event belongs near the top.
UiEventResult TextField::handle_edit_event(UiEventItemBox item, UiWidgetAncestors& ancestors,
                                           UiContext& ctx) {
  uint32_t mods = 0;
  {
    // The lock ends with this block, before the callbacks below are handed ctx and may want to
    // lock it themselves.
    auto g = ctx.lock();
    mods = g->keyboard.modifiers.state;
  }
  EdItemView v = ed_item_view(*item, mods);
  EdState<TextLine>& e = st.st;
  // Resets event_ctx_ on every way out, so submit can't reach a context whose event is over.
  struct CtxScope {
    UiContext*& slot;
    ~CtxScope() { slot = nullptr; }
  } scope{event_ctx_};
  event_ctx_ = &ctx;
  using K = EdEvent::Kind;
  const bool model = v.kind == EdItemView::Kind::Model;
  // 1: the owner's interceptor sees every key first.
  if (v.key && props.intercept_key_ev) {
    // Moved out for the call so that the callback can install another interceptor without
    // destroying the one that is running. A new one set during the call wins; otherwise the old
    // one is put back.
    auto f = std::move(props.intercept_key_ev);
    props.intercept_key_ev = nullptr;
    const bool taken = f(*this, *v.key);
    if (!props.intercept_key_ev) props.intercept_key_ev = std::move(f);
    if (taken) return ed_event_result(EdEventOutcome::of(true), std::move(item), false);
  }
  // 2: the observer: Up and Down, and focus changes.
  if (props.on_ev && model) {
    std::optional<TextFieldEv> obs;
    if (v.key && text_field_is_arrow_up_down(v.key->physical_key.code)) {
      obs = TextFieldEv{TextFieldEv::Kind::Key, *v.key};
    } else if (v.ev.kind == K::FocusGained) {
      obs = TextFieldEv{TextFieldEv::Kind::Focus, {}};
    } else if (v.ev.kind == K::FocusLost) {
      obs = TextFieldEv{TextFieldEv::Kind::Blur, {}};
    }
    // Only observes: the event goes on to the edit state whatever the callback does.
    if (obs) call_ed_slot(props.on_ev, *obs, *this, ancestors, ctx);
  }
  switch (v.kind) {
    case EdItemView::Kind::ScrollEnd:
      e.end_composition();
      return ed_event_result(EdEventOutcome::of(true), std::move(item), false);
    case EdItemView::Kind::FocusDetached:
      e.end_composition();
      // The node is the authority on focus, so an edit state that still believes it has it is
      // corrected here.
      if (e.focused() && !has_focus()) {
        warn_focus_out_of_step();
        e.st &= ~EdState<TextLine>::kStFocused;
      }
      return ed_event_result(EdEventOutcome::of(false), std::move(item), false);
    case EdItemView::Kind::SafeArea:
      e.end_composition();
      if (v.non_zero && has_focus()) e.ensure_caret_visible();
      return ed_event_result(EdEventOutcome::of(false), std::move(item), false);
    case EdItemView::Kind::Other:
      // Moves and hovers are exempt, or a pointer merely passing by would end a composition in
      // progress.
      if (item->ev.kind != UiEventKind::POINTER_MOVE && item->ev.kind != UiEventKind::HOVER) {
        e.end_composition();
      }
      return ed_event_result(EdEventOutcome::of(false), std::move(item), false);
    case EdItemView::Kind::Model:
      break;
  }
  const bool unfocused = !has_focus();
  if (props.input_layer_fallback && unfocused &&
      ((v.ev.kind == K::Key && v.key && v.key->state == ElementState::Pressed) ||
       v.ev.kind == K::CommittedText)) {
    e.end_composition();
    // Only takes the focus; a committed text is then inserted as usual.
    if (!e.focused()) e.pointer_caret(std::nullopt);
    if (v.ev.kind == K::Key) {
      return ed_event_result(EdEventOutcome::of(true), std::move(item), false);
    }
  }
  if (v.ev.kind == K::Pointer && v.request_focus && v.ev.cmd.command() != EditCmd::CaretAt) {
    e.focus_check(has_focus());
  }
  if (v.ev.kind == K::Key || v.ev.kind == K::CommittedText || v.ev.kind == K::FocusLost) {
    hide_selector();
  }
  if (v.ev.kind == K::FocusLost) {
    st.preedit.clear();
    // Dropping the context stops the blinking: blink_due finds none and doesn't arm again.
    blink_ctx_.reset();
  }
  const EdEventOutcome out = ed_handle_event(e, v.ev);
  // Comes after the edit state has handled the event, since arm_blink does nothing while that
  // state isn't focused.
  if (v.ev.kind == K::FocusGained) {
    blink_ctx_ = ctx;
    arm_blink();
  }
  // st.preedit mirrors the edit state's composition: it is refreshed by preedit events and emptied
  // as soon as another event has ended the composition.
  if (v.ev.kind == K::Preedit) {
    if (e.composing) {
      st.preedit.text = v.ev.text;
      st.preedit.cursor_range = std::pair{v.ev.cursor_a, v.ev.cursor_b};
    } else {
      st.preedit.clear();
    }
  } else if (!e.composing && !st.preedit.text.empty()) {
    st.preedit.clear();
  }
  return ed_event_result(out, std::move(item), v.drag_start);
}

}  // namespace orbgui
