// The search panel's rows as widgets: application rows (normal and layout-editing mode),
// window rows (also the window-switch panel's), and the plain task row that stands in until
// the task item widget joins. Built on the result-building task's worker.
//
//   auto shared = std::make_shared<ResultListShared>();
//   shared->rows = panel_row_builder();
#pragma once

#include <memory>
#include <optional>

#include "orbgui/ui/ui_geometry/common.h"
#include "orbgui/ui/ui_widget/ui_widget.h"
#include "tarnoli/gui/search_panel/search_results.h"

namespace tarnoli::gui::search_panel {

// Row sizes, in logical pixels and font points.
inline constexpr float kRowIconEdge = 56;
inline constexpr float kRowGlyphEdge = 24;
inline constexpr float kRowSpacing = 12;
inline constexpr float kRowTextSpacing = 2;
inline constexpr float kAltNameGap = 10;
// The window glyph's colour.
inline constexpr uint32_t kAppWindowRgb = 0x0F172A;

// The search's window row insets: 8 above and below, 12 at the sides.
inline constexpr orbgui::BoxInsets kSearchRowInsets{8, 12, 8, 12};

// An application row: icon with the running badge, title (and the alternative name beside
// it), the path below, the score at the end when above 0; a button running `action`.
orbgui::UiWidgetBox build_app_row(AppRowContent content, RowAction action);
// A window row: the app icon (the window glyph without one) with the small glyph over it,
// title and second line, the score when above 0, then `extra`. With an action a button,
// else a styled box; both of radius 10 with `insets`.
orbgui::UiWidgetBox build_window_row(WindowRowContent content, std::optional<RowAction> action,
                                     orbgui::BoxInsets insets,
                                     std::vector<orbgui::UiWidgetBox> extra = {});

// The builder the home view gives the result list.
std::shared_ptr<ResultRowBuilder> panel_row_builder();

}  // namespace tarnoli::gui::search_panel
