#include "orbgui/ui/ui_text/text_area.h"

#include <algorithm>
#include <cmath>

#include "orbgui/app/event_loop.h"
#include "orbgui/services/clipboard.h"
#include "orbgui/ui/ui_context/ui_context_meta.h"
#include "orbgui/ui/ui_text/text_paint.h"
#include "orbgui/ui/ui_text/text_raw.h"
#include "orbgui/ui/ui_text/text_selector.h"
#include "orbgui/ui/ui_text/text_styles.h"
#include "orbgui/ui/ui_view/view_anim.h"
#include "orblib/common/debug_text.h"

namespace orbgui {

namespace {

constexpr uint8_t kTextAreaRestyleMask = UiCtxMetaChanges::VIEW_SIZE | UiCtxMetaChanges::THEME |
                                         UiCtxMetaChanges::LOCALES | UiCtxMetaChanges::FONTS;

bool text_area_same_style(const TextParaStyle& a, const TextParaStyle& b) {
  return a.align == b.align && a.font == b.font && a.px_em == b.px_em &&
         a.line_height_ratio == b.line_height_ratio && a.para_spacing_ratio == b.para_spacing_ratio;
}

}  // namespace

TextArea::TextArea(TextAreaProps p, EdClipboard& clipboard)
    : st(*this, clipboard), props(std::move(p)), self_(std::make_shared<TextArea*>(this)) {
  if (!props.text_style) {
    props.text_style =
        std::make_unique<TextStyleSCWA>(std::nullopt, 16.0f, std::nullopt, std::nullopt);
  }
  EdState<TextParagraph>& e = st.st;
  e.padding = props.padding;
  e.accept_tab = props.accept_tab;
  e.ed.selectable = true;
  uint16_t f = WidgetEventFlags::GESTURE | WidgetEventFlags::KEY_FOCUS | WidgetEventFlags::POINTER;
  if (props.input_layer_fallback) f |= WidgetEventFlags::FALLBACK_KEY;
  node.ptr->add_ev_flags(f);
}

TextArea::~TextArea() {
  *self_ = nullptr;
}

std::unique_ptr<TextArea> TextArea::create(TextAreaProps props) {
  return std::make_unique<TextArea>(std::move(props));
}

UiWidgetBox TextArea::boxed(TextAreaProps props) {
  return UiWidgetBox(create(std::move(props)));
}

void TextArea::debug_fmt(std::string& out) const {
  orblib::DebugStruct(out, "TextArea")
      .field("ui_node", node)
      .field("text", text())
      .field("caret", st.st.caret)
      .field("selection", st.st.selection)
      .field("t_style_inited", st.t_style_inited)
      .field("disabled", props.disabled)
      .finish();
}

void TextArea::set_text(std::string text) {
  st.st.new_text = std::move(text);
  node.ptr->mark(false);
}

void TextArea::text_input_op(const TextInputOp& op) {
  st.st.text_input_op(op);
}

float TextArea::line_height() const {
  return st.st.ed.style.px_em * st.st.ed.style.line_height_ratio / scale_;
}

void TextArea::fire_on_change(TextOnChangeFrom from) {
  const std::string t = st.st.current_text();
  call_ed_slot(props.on_change, std::string_view(t), from);
}

// ---- EdOwner ----

void TextArea::mark_update() {
  node.ptr->mark(false);
}
void TextArea::request_tick() {
  node.ptr->request_tick();
}
void TextArea::on_change(std::string_view, TextOnChangeFrom from) {
  fire_on_change(from);
}
uint32_t TextArea::node_status() const {
  return node.ptr->own_status();
}
void TextArea::post_text_input_area(const EdRect& r) {
  node.ptr->post_ime_cursor_area({r.l, r.t, r.r, r.b});
}
void TextArea::show_notice(std::string_view text, std::string_view detail) {
  node.ptr->show_error(UiStr::string(std::string(text)), orblib::Error(std::string(detail)));
}
void TextArea::copied() {
  if (CopyToasts* t = copy_toasts_of(*node.ptr)) t->show_success_toast(kContentCopiedText);
}
bool TextArea::has_focus() const {
  return (node.ptr->own_status() & UiNodeStatus::FOCUSED) != 0;
}
void TextArea::submit(std::string_view text) {
  if (!event_ctx_) return;
  const std::string copy(text);
  call_ed_slot(props.on_commit, std::string_view(copy), *event_ctx_);
}
void TextArea::give_up_focus() {
  if (has_focus()) node.ptr->release_focus();
}
void TextArea::request_focus() {
  node.ptr->request_focus();
}
void TextArea::reset_ime() {
  send_app_event(app_ev::ResetIme{node.ptr->root()});
}
void TextArea::set_ime_allowed(bool allowed) {
  node.ptr->set_ime_allowed(allowed);
}

// ---- passes ----

void TextArea::provide_to_descendants(UiContextMeta& meta, uint8_t) {
  if (st.st.selection_span()) meta.provide_is_any_wg_selecting();
}

size_t TextArea::Kids::len() const {
  return owner->st.show_selector && owner->selector ? 1 : 0;
}

const UiWidget& TextArea::Kids::get(size_t i) const {
  if (i >= len()) children_index_out_of_bounds(i, len());
  return *owner->selector;
}

UiWidget& TextArea::Kids::get_mut(size_t i) {
  if (i >= len()) children_index_out_of_bounds(i, len());
  return *owner->selector;
}

UiWidgetChildren& TextArea::children() {
  kids_.owner = this;
  return kids_;
}

void TextArea::set_handle_points(EdPoint first, EdPoint second) {
  if (!selector) {
    selector = std::make_unique<TextSelector<TextArea>>(SelectorOptions::four_text_items());
  }
  const bool was = st.show_selector;
  st.show_selector = true;
  const float fs = st.t_style.font_size;
  auto caret = [&](EdPoint p) { return Rect{p.x - 1.0f, p.y - fs, p.x + 1.0f, p.y}; };
  const EdRect& r = st.st.rect;
  selector->core.place_handles({r.l, r.t, r.r, r.b}, std::pair{caret(first), caret(second)});
  if (!was) node.ptr->mark(true);
}

void TextArea::hide_selector() {
  if (!st.show_selector) return;
  st.show_selector = false;
  node.ptr->mark(true);
}

void TextArea::on_selector_action(const SelectorAction& a, UiContext&) {
  if (apply_ed_selector_action(st.st, a)) hide_selector();
  mark_update();
}

void TextArea::update_impl(UiContextData& ctx) {
  const UiContextMeta& meta = ctx.meta;
  scale_ = meta.view_scale.scale > 0 ? meta.view_scale.scale : 1.0f;
  EdState<TextParagraph>& e = st.st;
  e.ed.shaper = st.shaper;
  if (!st.t_style_inited || (ctx.changes & kTextAreaRestyleMask)) {
    st.t_style = widget_style_snapshot(*props.text_style, meta);
    st.t_style_inited = true;
    e.font_size = st.t_style.font_size;
    e.line_height_ratio = st.t_style.line_height_ratio;
  }
  TextParaStyle ps;
  ps.align = TextAlign::Start;
  ps.font = FontProperties{st.t_style.family, st.t_style.font_style, st.t_style.font_weight};
  ps.px_em = st.t_style.font_size * scale_;
  ps.line_height_ratio = st.t_style.line_height_ratio;
  ps.para_spacing_ratio = st.t_style.para_spacing_ratio;
  if (props.text) {
    e.new_text = props.text->to_text(ctx);
    props.text.reset();
  }
  if (e.new_text) {
    std::string t = std::move(*e.new_text);
    e.new_text.reset();
    e.apply_new_text(t);
    // A new wrapping paragraph of the text, brought to the style below.
    const float width = e.ed.width;
    TextParagraph para;
    para.shaper = st.shaper;
    para.selectable = true;
    para.text = std::move(t);
    para.style = ps;
    para.width = width;
    e.ed = std::move(para);
    st.style = ps;
  }
  if (!st.style || !text_area_same_style(*st.style, ps)) {
    st.style = ps;
    e.ed.style = ps;
    e.ed.set_dirty_and_relayout(true);
    e.ed.measured = false;
    e.ed.layouted = false;
  }
  if (st.show_selector && selector) selector->update(ctx);
}

void TextArea::fit_content_width(float width) {
  EdState<TextParagraph>& e = st.st;
  const EdInsets pad = props.padding.value_or(EdInsets{});
  const float w = std::max(width - pad.l - pad.r, 0.0f) * scale_;
  if (!e.ed.layouted || !e.ed.measured || e.ed.width != w) e.ed.fit_width(w);
}

UnitLayoutRes TextArea::layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) {
  scale_ = meta.view_scale.scale > 0 ? meta.view_scale.scale : 1.0f;
  EdState<TextParagraph>& e = st.st;
  const EdInsets pad = props.padding.value_or(EdInsets{});
  const float max_w = std::isfinite(info.width) ? info.width : meta.view_scale.width;
  fit_content_width(max_w);
  float w = max_w;
  if (props.min_width > 0) {
    const float natural = std::min(e.ed.max_width_px, e.ed.width);
    // The text's own width with the padding around it, so that it reaches the offer.
    const float need = std::ceil(std::ceil(natural) / scale_) + pad.l + pad.r;
    w = std::min(std::max(props.min_width, need), max_w);
  }
  const float line = line_height();
  float m = 3 * line;
  if (props.min_height > 0)
    m = std::isnan(line) ? props.min_height : std::max(props.min_height, line);
  const float h = pad.t + pad.b + std::max(e.ed.height / scale_, m);
  return {info.pos, {std::max(w, 0.0f), h}};
}

void TextArea::prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) {
  register_node_rect(rect, ctx);
  scale_ = ctx.meta.view_scale.scale > 0 ? ctx.meta.view_scale.scale : 1.0f;
  EdState<TextParagraph>& e = st.st;
  const Rect& r = rect.visible;
  e.rect = {r.left, r.top, r.right, r.bottom};
  e.padding = props.padding;
  const float width = r.right - r.left;
  const uint64_t now = text_ed_now();
  if (ctx.changes != 0 || width != e.last_lay_w) {
    fit_content_width(width);
    const CaretPos p = e.ed.caret_point(e.caret);
    const EdPoint at{p.x / scale_, p.y / scale_};
    if (!(at == e.caret_pt)) {
      e.caret_pt = at;
      if (e.focused()) {
        e.ensure_caret_visible();
        e.sync_ime_context();
      }
    }
  }
  if (e.st & EdState<TextParagraph>::kStPlaceCaretAfterLayout) {
    e.clear_selection();
    e.st &= ~EdState<TextParagraph>::kStPlaceCaretAfterLayout;
    e.set_caret(static_cast<uint32_t>(e.text().size()));
  }
  if (now <= e.caret_ensure_visible_until) e.ensure_caret_visible();
  e.caret_color = ctx.meta.theme().text.color.to_u32();
  e.composing_rects.clear();
  if (e.composing && e.composing->range.first != e.composing->range.second) {
    const float lh = line_height();
    for (const SelRect& s :
         e.ed.selection_rects(e.composing->range.first, e.composing->range.second)) {
      e.composing_rects.push_back(
          {s.left / scale_, s.top / scale_, s.right / scale_, s.top / scale_ + lh});
    }
    if (now <= e.caret_ensure_visible_until && e.ensure_index_visible(e.composing->range.second)) {
      mark_update();
    }
  }
  e.last_lay_w = width;
  if (e.focused()) e.update_ime_area();
  if (st.show_selector && selector) selector->prepare_render(rect, ctx);
}

void TextArea::render_impl(UiContextData& ctx) {
  EdState<TextParagraph>& e = st.st;
  const Rect r{e.rect.l, e.rect.t, e.rect.r, e.rect.b};
  const UiTheme& th = ctx.meta.theme();
  const EdRect c = e.content_rect();
  paint_ed_background(ctx, r);
  paint_ed_bottom_line(ctx, r, {e.focused(), props.disabled});
  const EdPoint origin = e.text_origin();
  if (!e.text().empty()) {
    const TextRect content{c.l, c.t, c.r, c.b};
    Renderers::push_region_clip(ctx, {c.l, c.t, c.r, c.b});
    thread_local TextPaintPlan plan;
    plan.clear();
    std::vector<SelRect> segments;
    if (const auto span = e.selection_span()) {
      for (const SelRect& s : e.ed.selection_rects(span->first, span->second)) {
        segments.push_back({s.left / scale_, s.top / scale_, s.right / scale_});
      }
    }
    plan_paint_selection(e.ed, content, segments, e.trans_p, e.scroll_p.y, scale_, plan.selection);
    plan_paint_lines(e.ed, content, content, e.trans_p, e.scroll_p.y, scale_, plan.slices);
    TextPaintColors colors;
    colors.text = st.t_style.color.to_u32();
    colors.selection = th.text_selection.to_u32();
    paint_text_plan(ctx, plan, colors);
    Renderers::pop_region_clip(ctx);
  }
  st.caret_vs_buf.reset();
  if (e.focused() && !e.selection_span()) {
    st.caret_vs_buf = paint_ed_caret(ctx, e.caret_rect(), e.caret_shown(), e.caret_color);
  }
  paint_ed_composing(ctx, e.composing_rects, origin, e.font_size, e.line_height_ratio);
  if (st.show_selector && selector) selector->render(ctx);
}

bool TextArea::blink(UiContext& ctx) {
  EdState<TextParagraph>& e = st.st;
  if (!e.blink_tick()) return false;
  const EdRect c = e.caret_rect();
  const auto quad = caret_quad({c.l, c.t, c.r, c.b}, !e.caret_shown(), e.caret_color);
  if (caret_blink(*node.ptr, st.caret_vs_buf, quad, ctx) != VertexRewrite::Written) return false;
  ++st.blink_rewrites;
  return true;
}

void TextArea::on_tick(uint64_t, UiWidgetAncestors&, UiContext& ctx) {
  blink(ctx);
}

void TextArea::arm_blink() {
  if (blink_armed_ || !st.st.focused()) return;
  blink_armed_ = true;
  std::weak_ptr<TextArea*> weak = self_;
  post_ed_at(ed_blink_due(st.st.caret_switch, text_ed_now(), EdState<TextParagraph>::kBlinkPeriod),
             [weak] {
               if (auto f = weak.lock(); f && *f) (*f)->blink_due();
             });
}

void TextArea::blink_due() {
  blink_armed_ = false;
  if (!st.st.focused() || !blink_ctx_) return;
  blink(*blink_ctx_);
  arm_blink();
}

UiEventResult TextArea::handle_event(UiEventItemBox item, UiWidgetAncestors& ancestors,
                                     UiContext& ctx) {
  return handle_edit_event(std::move(item), ancestors, ctx);
}

UiEventResult TextArea::handle_edit_event(UiEventItemBox item, UiWidgetAncestors&, UiContext& ctx) {
  uint32_t mods = 0;
  {
    auto g = ctx.lock();
    mods = g->keyboard.modifiers.state;
  }
  EdItemView v = ed_item_view(*item, mods);
  EdState<TextParagraph>& e = st.st;
  struct CtxScope {
    UiContext*& slot;
    ~CtxScope() { slot = nullptr; }
  } scope{event_ctx_};
  event_ctx_ = &ctx;
  using K = EdEvent::Kind;
  if (v.key && props.intercept_key_ev) {
    auto f = std::move(props.intercept_key_ev);
    props.intercept_key_ev = nullptr;
    const bool taken = f(*this, *v.key);
    if (!props.intercept_key_ev) props.intercept_key_ev = std::move(f);
    if (taken) return ed_event_result(EdEventOutcome::of(true), std::move(item), false);
  }
  switch (v.kind) {
    case EdItemView::Kind::ScrollEnd:
      e.end_composition();
      return ed_event_result(EdEventOutcome::of(true), std::move(item), false);
    case EdItemView::Kind::FocusDetached:
      e.end_composition();
      if (e.focused() && !has_focus()) {
        warn_focus_out_of_step();
        e.st &= ~EdState<TextParagraph>::kStFocused;
      }
      return ed_event_result(EdEventOutcome::of(false), std::move(item), false);
    case EdItemView::Kind::SafeArea:
      e.end_composition();
      if (v.non_zero && has_focus()) e.ensure_caret_visible();
      return ed_event_result(EdEventOutcome::of(false), std::move(item), false);
    case EdItemView::Kind::Other:
      if (item->ev.kind != UiEventKind::POINTER_MOVE && item->ev.kind != UiEventKind::HOVER) {
        e.end_composition();
      }
      return ed_event_result(EdEventOutcome::of(false), std::move(item), false);
    case EdItemView::Kind::Model:
      break;
  }
  if (props.input_layer_fallback && !has_focus() &&
      ((v.ev.kind == K::Key && v.key && v.key->state == ElementState::Pressed) ||
       v.ev.kind == K::CommittedText)) {
    e.end_composition();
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
    blink_ctx_.reset();
  }
  const EdEventOutcome out = ed_handle_event(e, v.ev);
  if (v.ev.kind == K::FocusGained) {
    blink_ctx_ = ctx;
    arm_blink();
  }
  if (v.ev.kind == K::Preedit && e.composing) {
    st.preedit.text = v.ev.text;
    st.preedit.cursor_range = std::pair{v.ev.cursor_a, v.ev.cursor_b};
  } else if (!e.composing && !st.preedit.text.empty()) {
    st.preedit.clear();
  }
  return ed_event_result(out, std::move(item), v.drag_start);
}

}  // namespace orbgui
