// A gallery of every shell widget builder on one page, for `tools/shell-widgets-png` and
// the tests: app icons (none, badged, and the given icons), the window icon, folder tiles
// of several sizes, folder titles, a highlighted title, the selection list, the home grid
// with its editing hint, the pictograms and the error notice.
#pragma once

#include <vector>

#include "orbgui/ui/ui_widget/ui_widget.h"
#include "tarnoli/gui/widgets/home_grid_items.h"

namespace tarnoli::gui::test_support {

// A page of `width` logical pixels; `icons` fill the app icons and folder members in turn
// (none: empty icon boxes).
orbgui::UiWidgetBox build_shell_gallery(const std::vector<widgets::AppIconBytes>& icons,
                                        float width);

// Members for a folder tile, each with the next of `icons` (cycling) and every second one
// badged.
std::vector<widgets::FolderMember> gallery_members(size_t n,
                                                   const std::vector<widgets::AppIconBytes>& icons);

}  // namespace tarnoli::gui::test_support
