/*
 * Draws two single-child wrappers and computes popup and theme values. In both wrappers the
 * prepare step stores geometry for the placed rect, and the render step draws the child first and
 * the decoration over it, so preparing must come before rendering. The cell's marks and outline
 * sit in a state shared under a lock, while the row keeps its own state and learns of hovering
 * through events.
 */
#include "orbgui/ui/ui_widgets/small_widgets.h"

#include <algorithm>
#include <mutex>

#include "orbgui/ui/ui_context/render_ops.h"

namespace orbgui {

// ---- SortCell --------------------------------------------------------------------------

std::shared_ptr<SortCellState> SortCell::new_state(bool second_mark) {
  auto st = std::make_shared<SortCellState>();
  st->second_mark = second_mark;
  return st;
}

uint32_t SortCell::outline_color(bool first, bool second, const UiTheme& theme) {
  // The first mark wins when both are set. A result of 0 makes render_impl skip the outline; the
  // green can never be 0, as its alpha is 0xFF.
  if (first) return theme.pri_color.to_u32();
  if (second) return Color::rgba(0x22, 0xC5, 0x5E, 0xFF).to_u32();
  return 0;
}

void SortCell::prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) {
  register_node_rect(rect, ctx);
  {
    std::lock_guard g(st_->lock);
    st_->rect = rect.reactive;
    BoxVertexsCache cache;
    // The tessellator gets a size without a position, so the vertices stay relative to the
    // top-left corner and render_impl supplies the offset. Moving the vector through the cache
    // avoids a copy.
    cache.vertexs = std::move(st_->outline);
    tessellate_rounded_rect_stroke(Rect::from_size(rect.reactive.size()), cache, 14.0f, 2.0f,
                                   ctx.meta.view_scale.scale);
    st_->outline = std::move(cache.vertexs);
  }
  kids_.child.prepare_render(rect, ctx);
}

void SortCell::render_impl(UiContextData& ctx) {
  kids_.child.render(ctx);
  // Taken after the child has rendered, so the child does not run under this lock. It is then held
  // through the draw, which reads the outline in place.
  std::lock_guard g(st_->lock);
  const uint32_t color = outline_color(st_->first_mark, st_->second_mark, ctx.meta.theme());
  if (color == 0 || st_->outline.empty()) return;
  BoxStyle style;
  style.border = {2.0f, UiColor::val(Color::from_u32(color))};
  Renderers::draw_fill(style, st_->outline, st_->rect.pos(), ctx);
}

// ---- SettingHoverRow -------------------------------------------------------------------

SettingHoverRow::SettingHoverRow(UiWidgetBox ch, BoxInsets pad) : kids_(std::move(ch)) {
  // A null child becomes an empty box, so the other methods can use the child unchecked.
  if (!kids_.child) kids_.child = empty_box_new_boxed();
  st.pad = pad;
  node.ptr->mark_need_update();
}

void SettingHoverRow::size_hints(const UiContextMeta& meta, const SizeHintVisitor& visit) {
  const Size t = st.pad.total();
  kids_.child.size_hints(meta, [&](const SizeHint& h) {
    SizeHint g = h;
    // The range tests rely on the width kinds being adjacent in the enum, and the height kinds
    // likewise. With 20 of horizontal padding, a fixed width of 50 is passed on as 70.
    if (t.width > 0 && h.kind >= SizeHint::FixedWidth && h.kind <= SizeHint::MaxWidth) {
      g.value += t.width;
    }
    if (t.height > 0 && h.kind >= SizeHint::FixedHeight && h.kind <= SizeHint::MaxHeight) {
      g.value += t.height;
    }
    visit(g);
  });
}

UnitLayoutRes SettingHoverRow::layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) {
  const Size t = st.pad.total();
  // The child is offered what the padding leaves, never less than zero: with insets totalling 20
  // by 5, an offer of 300 by 100 becomes 280 by 95.
  const UiLayoutInfo in{{info.pos.x + st.pad.left, info.pos.y + st.pad.top},
                        std::max(info.width - t.width, 0.0f),
                        std::max(info.height - t.height, 0.0f)};
  const Size s = kids_.child.run_layout(in, meta).size;
  return {info.pos, {s.width + t.width, s.height + t.height}};
}

UiWidgetRect SettingHoverRow::place_impl(const Rect& rect, UiContextData& ctx) {
  st.ch_rects = kids_.child.run_place(rect.inset(st.pad), ctx);
  return {rect.union_with(st.ch_rects.reactive), rect.union_with(st.ch_rects.visible)};
}

void SettingHoverRow::prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) {
  register_node_rect(rect, ctx);
  const Rect r = rect.reactive;
  // Padding trims the line at its sides only. A row from 0 to 25 gets a line from 23 to 25, and a
  // row under 2 high is covered from its own top.
  const Rect padded = r.inset(st.pad);
  // The bottom 2 units of the row itself, whatever the bottom padding.
  st.line_rect = {padded.left, std::max(r.bottom - 2, r.top), padded.right, r.bottom};
  kids_.child.run_prepare_render(st.ch_rects, ctx);
}

void SettingHoverRow::render_impl(UiContextData& ctx) {
  kids_.child.run_render(ctx);
  if (!st.hovered) return;
  Renderer::fill_rect(ctx, st.line_rect, ctx.meta.theme().pri_color.with_alpha(0x78).to_u32());
}

UiEventResult SettingHoverRow::handle_event(UiEventItemBox item, UiWidgetAncestors&, UiContext&) {
  if (item->ev.kind == UiEventKind::HOVER) {
    if (const bool* left = std::get_if<bool>(&item->ev.payload)) {
      // A payload of true means the pointer has left. Repeats of the current state ask for no
      // further frame.
      const bool hovered = !*left;
      if (hovered != st.hovered) {
        st.hovered = hovered;
        ++frame_requests;
        node.ptr->request_tick();
      }
    }
  }
  return {UiEventResult::NOT_CONSUMED, std::move(item)};
}

// ---- TwoChildren -----------------------------------------------------------------------

const UiWidget& TwoChildren::get(size_t i) const {
  if (i >= 2) children_index_out_of_bounds(i, 2);
  return i == 0 ? first : second;
}
UiWidget& TwoChildren::get_mut(size_t i) {
  if (i >= 2) children_index_out_of_bounds(i, 2);
  return i == 0 ? first : second;
}

// ---- Routines --------------------------------------------------------------------------

Rect popup_side_area(const Rect& anchor, bool match_width, uint8_t side,
                     const UiContextMeta& meta) {
  // A 300 by 200 view gives {5, 5, 295, 195}. Each case moves one edge, clamped to the opposite
  // one, so an anchor ending at 300 gives an empty area at 295 instead of a negative width.
  Rect b = Rect{0, 0, meta.view_scale.width, meta.view_scale.height}.inset_by(5);
  switch (side) {
    case 1:
      b.left = std::min(b.right, anchor.right + 5);
      break;
    case 2:
      b.top = std::min(b.bottom, anchor.bottom + 5);
      break;
    case 3:
      b.right = std::max(b.left, anchor.left - 5);
      break;
    default:
      b.bottom = std::max(b.top, anchor.top - 5);
      break;
  }
  if (match_width && side != 1 && side != 3) {
    b.left = anchor.left;
    b.right = anchor.right;
  }
  return b;
}

void settings_accent_theme(UiContextMeta& meta) {
  // Changes a copy and pushes it even when the type is neither light nor dark, so the caller has
  // an entry to drop in every case.
  UiTheme t = meta.theme();
  if (t.ty == ThemeType::Light) {
    t.pri_color = Color::rgba(21, 101, 192, 255);
  } else if (t.ty == ThemeType::Dark) {
    t.pri_color = Color::rgba(61, 135, 217, 255);
  }
  meta.provide_theme(std::move(t));
}

UiWidgetBox build_widget_with_defaults(UiWidgetBox child) {
  StyledBoxRawProps p;
  p.child = std::move(child);
  return make_widget<StyledBoxRaw>(std::move(p));
}

}  // namespace orbgui
