/*
 * Turns search results into orbgui widget trees. The content structs are consumed on the way:
 * titles become highlighted text, rows_line sets icon, texts and score side by side, and
 * rows_button or a styled box wraps the finished line. PanelRowBuilder puts these functions behind
 * the ResultRowBuilder interface, and panel_row_builder hands out one shared instance of it. The
 * builder has no fields, so a row depends on its arguments alone, while grid tiles are built from
 * the SearchPanelState passed in.
 */
#include "tarnoli/gui/search_panel/result_rows.h"

#include <utility>

#include "orbgui/ui/icon/icon_widget.h"
#include "orbgui/ui/ui_text/text_raw.h"
#include "orbgui/ui/ui_widgets/button.h"
#include "orbgui/ui/ui_widgets/containers.h"
#include "orbgui/ui/ui_widgets/flex_container.h"
#include "orbgui/ui/ui_widgets/layout_boxes.h"
#include "orbgui/ui/ui_widgets/styled_box.h"
#include "tarnoli/gui/icons.h"
#include "tarnoli/gui/search_panel/grid_cells.h"
#include "tarnoli/gui/widgets/building_blocks.h"
#include "tarnoli/gui/widgets/home_grid_items.h"

namespace tarnoli::gui::search_panel {

using orbgui::make_widget;
using orbgui::UiWidgetBox;

namespace {

orbgui::FlexContainerRawProps<orbgui::ChildList> rows_flex(float gap,
                                                           orbgui::FlexCrossAlign cross) {
  orbgui::FlexContainerRawProps<orbgui::ChildList> p;
  p.flex = {orbgui::FlexMainSize::Min, orbgui::FlexMainAlign::Start, cross};
  p.ch_margin = gap;
  return p;
}

// The offsets are carried over unchanged, so they must refer to the very string that is passed on
// to highlighted_text.
std::vector<widgets::HighlightRange> rows_ranges(const std::vector<ByteRange>& r) {
  std::vector<widgets::HighlightRange> out;
  out.reserve(r.size());
  for (const auto& b : r) out.push_back({b.start, b.end});
  return out;
}

UiWidgetBox rows_highlighted(std::string text, const std::vector<ByteRange>& ranges,
                             std::unique_ptr<orbgui::UiTextStyle> style) {
  const auto hl = rows_ranges(ranges);
  return widgets::highlighted_text(std::move(text), hl, std::move(style), false);
}

// A null style leaves the style that TextRawProps starts with; the score text in rows_line relies
// on this.
UiWidgetBox rows_text(std::string text, std::unique_ptr<orbgui::UiTextStyle> style) {
  orbgui::TextRawProps p;
  p.text = orbgui::UiStr::string(std::move(text));
  if (style) p.style = std::move(style);
  return make_widget<orbgui::TextRaw>(std::move(p));
}

// The view is handed to of_static as it is, so pass data with static storage such as
// icons::kAppWindow.
UiWidgetBox rows_glyph(std::string_view svg, float size, orbgui::Color tint) {
  orbgui::IconProps p;
  p.icon = orbgui::IconBytes::of_static(svg);
  p.size = size;
  p.color = orbgui::UiColor::val(tint);
  return make_widget<orbgui::Icon>(std::move(p));
}

// Splits 0xRRGGBB into an opaque colour. The casts keep the low 8 bits of each shift, so 0x0F172A
// gives 15, 23, 42, and bits above the 24th are dropped.
orbgui::Color rows_rgb(uint32_t rgb) {
  return orbgui::Color::rgba(static_cast<uint8_t>(rgb >> 16), static_cast<uint8_t>(rgb >> 8),
                             static_cast<uint8_t>(rgb), 255);
}

// icon, texts (taking the free width), the score when above 0, then the extras.
UiWidgetBox rows_line(UiWidgetBox icon, UiWidgetBox texts, float score,
                      std::vector<UiWidgetBox> extra) {
  auto row = rows_flex(kRowSpacing, orbgui::FlexCrossAlign::Center);
  // The texts share the width by their weight alone; the score keeps its natural width.
  row.ch_no_shrink = true;
  // The row has to claim the full width, or the Expand below would have no free width to give to
  // the texts.
  row.flex.main_size = orbgui::FlexMainSize::Max;
  row.children.items.push_back(std::move(icon));
  orbgui::ExpandProps e;
  e.expand = orbgui::Axes::H;
  e.flex = 1.0f;
  e.child = std::move(texts);
  row.children.items.push_back(make_widget<orbgui::Expand>(std::move(e)));
  // An empty optional adds no child at all, so a row without a score gets no extra spacing at its
  // end.
  if (auto s = score_text(score)) row.children.items.push_back(rows_text(std::move(*s), nullptr));
  for (auto& w : extra) row.children.items.push_back(std::move(w));
  return orbgui::FlexRow::new_boxed(std::move(row));
}

// Wraps a finished line in a clickable box. An empty action leaves on_click unset, which is how
// task_row uses it; insets of nullopt are passed on as such, leaving the padding to the button.
UiWidgetBox rows_button(UiWidgetBox child, RowAction action,
                        std::optional<orbgui::BoxInsets> insets) {
  orbgui::ButtonOpts<orbgui::ButtonOnClickFull> opts;
  opts.child = std::move(child);
  opts.corner_radius = widgets::kResultRowRadius;
  opts.insets = insets;
  if (action) {
    opts.on_click = [action = std::move(action)](auto&, auto&, auto&) { action(); };
  }
  orbgui::Button b = orbgui::Button::plain(std::move(opts));
  // Colours and radius are written to the props after Button::plain has built them, so they
  // replace whatever plain chose.
  b.props.bg = orbgui::UiColor::bg();
  b.props.bg_hovered = orbgui::ButtonBgHovered::of_color(orbgui::UiColor::bg_lerp_fg(0.1f));
  b.props.border_radius = widgets::kResultRowRadius;
  return UiWidgetBox(std::make_unique<orbgui::PlainButtonRaw<>>(std::move(b)));
}

class PanelRowBuilder final : public ResultRowBuilder {
 public:
  // The item is only borrowed, so its name is copied into the text widget. The null action means
  // that the row has no click handler of its own.
  UiWidgetBox task_row(const task_runner::TaskSearchItem& item,
                       std::vector<ByteRange> ranges) override {
    auto text = rows_highlighted(item.name, ranges, widgets::title_text_style());
    return rows_button(std::move(text), nullptr, kSearchRowInsets);
  }
  UiWidgetBox app_row(AppRowContent content, RowAction action) override {
    return build_app_row(std::move(content), std::move(action));
  }
  // The action is wrapped in an engaged optional even when it is empty, so this path ends in a
  // button and not in the styled box.
  UiWidgetBox window_row(WindowRowContent content, RowAction action) override {
    return build_window_row(std::move(content), std::move(action), kSearchRowInsets);
  }
  std::vector<UiWidgetBox> grid_items(SearchPanelState& state) override {
    return build_grid_items(state);
  }
};

}  // namespace

UiWidgetBox build_app_row(AppRowContent content, RowAction action) {
  auto title = rows_flex(0, orbgui::FlexCrossAlign::Center);
  title.children.items.push_back(rows_highlighted(std::move(content.title), content.title_ranges,
                                                  widgets::title_text_style()));
  if (content.alternative) {
    // The gap is a child of its own because the title flex has spacing 0; a row without an
    // alternative name thus carries no trailing gap.
    title.children.items.push_back(orbgui::SizedBoxRaw::with_child({kAltNameGap, 0}, {}, false));
    title.children.items.push_back(rows_highlighted(std::move(content.alternative->name),
                                                    content.alternative->ranges,
                                                    widgets::small_text_style()));
  }
  auto texts = rows_flex(kRowTextSpacing, orbgui::FlexCrossAlign::Start);
  texts.children.items.push_back(orbgui::FlexRow::new_boxed(std::move(title)));
  texts.children.items.push_back(rows_text(content.path.string(), widgets::tiny_text_style()));
  auto line = rows_line(widgets::app_icon_view(content.icon, content.running),
                        orbgui::FlexColumn::new_boxed(std::move(texts)), content.score, {});
  return rows_button(std::move(line), std::move(action), std::nullopt);
}

UiWidgetBox build_window_row(WindowRowContent content, std::optional<RowAction> action,
                             orbgui::BoxInsets insets, std::vector<UiWidgetBox> extra) {
  // Both branches yield the lower layer; without an icon the window glyph is drawn at the full 56
  // pixels in its place.
  UiWidgetBox base =
      content.icon
          ? widgets::build_app_icon(content.icon, false)
          : orbgui::SizedBoxRaw::with_child(
                {kRowIconEdge, kRowIconEdge},
                rows_glyph(icons::kAppWindow, kRowIconEdge, rows_rgb(kAppWindowRgb)), true);
  // Main size Max makes the column fill the height of the 56 pixel box, so that End can push the
  // 24 pixel glyph to the bottom, 32 pixels below the top. With Min the column would shrink to the
  // glyph and the alignment would have no effect.
  auto corner = rows_flex(0, orbgui::FlexCrossAlign::End);
  corner.flex.main_size = orbgui::FlexMainSize::Max;
  corner.flex.main_align = orbgui::FlexMainAlign::End;
  corner.children.items.push_back(
      rows_glyph(icons::kAppWindow, kRowGlyphEdge, rows_rgb(kAppWindowRgb)));
  UiWidgetBox over = orbgui::SizedBoxRaw::with_child(
      {kRowIconEdge, kRowIconEdge}, orbgui::FlexColumn::new_boxed(std::move(corner)), false);
  // The app icon is passed first and the glyph layer second. The glyph's box has the same 56 pixel
  // edge as the fallback icon, so the corner stays in place.
  UiWidgetBox icon =
      make_widget<orbgui::LayOver>(orbgui::LayOverProps{std::move(base), std::move(over)});

  auto texts = rows_flex(kRowTextSpacing, orbgui::FlexCrossAlign::Start);
  texts.children.items.push_back(rows_highlighted(std::move(content.title), content.title_ranges,
                                                  widgets::title_text_style()));
  texts.children.items.push_back(rows_highlighted(std::move(content.second), content.second_ranges,
                                                  widgets::small_text_style()));
  auto line = rows_line(std::move(icon), orbgui::FlexColumn::new_boxed(std::move(texts)),
                        content.score, std::move(extra));
  // The presence of the optional decides here, not whether the function inside can be called; pass
  // nullopt to get a row that is not a button.
  if (action) return rows_button(std::move(line), std::move(*action), insets);
  orbgui::StyledBoxRawProps box;
  box.padding = insets;
  box.style.radius = orbgui::BorderRadius::all(widgets::kResultRowRadius);
  box.child = std::move(line);
  return make_widget<orbgui::StyledBoxRaw>(std::move(box));
}

// The shared_ptr is allocated once and never deleted, so the builder outlives static destruction
// and stays usable by a worker still running at exit. Initialization of a function-local static is
// thread-safe, and callers receive a copy that shares the builder.
std::shared_ptr<ResultRowBuilder> panel_row_builder() {
  static auto* b = new std::shared_ptr<ResultRowBuilder>(std::make_shared<PanelRowBuilder>());
  return *b;
}

}  // namespace tarnoli::gui::search_panel
