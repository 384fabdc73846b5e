// The small composed widgets the home grid, the search results, the folder popup and the
// task rows are built of: the 96 x 96 grid, the app icon with its running badge, the window
// icon, one-line labels, the title with highlighted match characters, the folder tile and
// title, the remove button of a cell in editing mode and a task row's action buttons.
// Every builder runs on the UI thread and keeps no state; `post_app_closure` runs anywhere.
//
//   UiWidgetBox icon = build_app_icon(app.icon, /*badge=*/app.running);
//   UiWidgetBox tile = build_folder_tile(folder_display_name(f.name), members);
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orbgui/text/layout/text_paragraph.h"
#include "orbgui/ui/theme/theme.h"
#include "orbgui/ui/theme/ui_text_style.h"
#include "orbgui/ui/ui_str/ui_str.h"
#include "orbgui/ui/ui_widget/ui_widget_base.h"
#include "orbgui/ui/ui_widgets/button.h"

namespace orbgui {
class ActiveEventLoop;
class AppCtxRef;
}  // namespace orbgui

namespace tarnoli::gui::widgets {

// ---- Sizes, colours and keys ---------------------------------------------------------

inline constexpr float kAppIconEdge = 56;
inline constexpr float kBadgeEdge = 16;
inline constexpr orbgui::Color kBadgeTint = orbgui::Color::rgba(34, 197, 94, 255);
inline constexpr orbgui::Color kWindowIconTint = orbgui::Color::rgba(255, 165, 0, 255);
inline constexpr float kFolderCell = 26.5f;
inline constexpr float kFolderCellGap = 3;
inline constexpr float kFolderTitlePadding = 8;
inline constexpr float kRemoveIconEdge = 14;
inline constexpr float kTaskRowIconEdge = 13;
inline constexpr float kTaskRowGap = 8;

inline constexpr uint32_t kKeyEditGroup = 73;          // "Edit group: {}"
inline constexpr uint32_t kKeyUnnamedGroup = 115;      // "Unnamed group"
inline constexpr uint32_t kKeyEditUnnamedGroup = 127;  // "Edit unnamed group"

// ---- Text styles ---------------------------------------------------------------------

// 13 bold; 11 and 10 at normal weight. Colour and alignment are the theme's.
std::unique_ptr<orbgui::UiTextStyle> title_text_style();
std::unique_ptr<orbgui::UiTextStyle> small_text_style();
std::unique_ptr<orbgui::UiTextStyle> tiny_text_style();

// ---- Icons ---------------------------------------------------------------------------

// An app's icon as the catalogue keeps it: the encoded image bytes (WebP in the icon map),
// shared by every view that shows it. The decoded pixels are cached by these bytes.
using AppIconBytes = std::shared_ptr<const std::vector<uint8_t>>;

// Turns icon bytes into an image widget of `edge` x `edge`, or none when they do not
// decode. Installed by the image layer; without one every icon shows as its empty box.
using AppIconImageFn =
    std::function<std::optional<orbgui::UiWidgetBox>(const AppIconBytes&, float)>;
void set_app_icon_image_fn(AppIconImageFn fn);

// The icon in a 56 x 56 box (an empty box without bytes, or when they do not decode: one
// Debug line); with `badge` a 16 lightning bolt tinted green over its lower right corner.
orbgui::UiWidgetBox build_app_icon(const AppIconBytes& icon, bool badge);
// The same in a box of `edge` (the badge scaled with it): the folder tile's small icons.
orbgui::UiWidgetBox build_app_icon_at(const AppIconBytes& icon, bool badge, float edge);
// The same under the name the search rows use.
inline orbgui::UiWidgetBox app_icon_view(const AppIconBytes& icon, bool running) {
  return build_app_icon(icon, running);
}
// The window pictogram at `size`, tinted orange.
orbgui::UiWidgetBox build_window_icon(float size);

// ---- Grid and labels -----------------------------------------------------------------

// Each item in a 96 x 96 box, all in one row with 8 between them.
orbgui::UiWidgetBox icon_grid_build(std::vector<orbgui::UiWidgetBox> items);
// One line of text in a horizontal scroll box, so a long text scrolls sideways.
orbgui::UiWidgetBox build_scroll_label(orbgui::UiStr text,
                                       std::unique_ptr<orbgui::UiTextStyle> style);
// A scroll label in the small (11) style.
orbgui::UiWidgetBox build_title_label(orbgui::UiStr text);

// A byte range of a text to highlight.
struct HighlightRange {
  uint32_t start = 0;
  uint32_t end = 0;
  friend bool operator==(const HighlightRange&, const HighlightRange&) = default;
};
// The ranges as runs of the text: each end clamped to the text and moved out of any UTF-8
// sequence it falls into (the start back, the end on), empty ones dropped, in order.
std::vector<orbgui::TextParaStylerColorsMarkerRaw::MarkPiece> highlight_pieces(
    std::string_view text, std::span<const HighlightRange> ranges);
// The text with the ranges' characters in the highlight style (primary, one weight
// heavier); without ranges (or none left) a plain text. `style` absent: the theme's.
orbgui::UiWidgetBox build_highlighted_text(std::string text, std::span<const HighlightRange> ranges,
                                           std::unique_ptr<orbgui::UiTextStyle> style,
                                           bool selectable);
inline orbgui::UiWidgetBox highlighted_text(std::string text,
                                            std::span<const HighlightRange> ranges,
                                            std::unique_ptr<orbgui::UiTextStyle> style,
                                            bool selectable) {
  return build_highlighted_text(std::move(text), ranges, std::move(style), selectable);
}

// ---- Folders -------------------------------------------------------------------------

// A folder's shown name: the name as it is unless it is blank after trimming white space,
// then "Unnamed group".
orbgui::UiStr folder_display_name(const std::string& name);
// The popup's title: the display name, or in editing mode "Edit group: {}" / "Edit unnamed
// group", in the title style with 8 above and below.
orbgui::UiStr folder_title_text(const std::string& name, bool editing);
orbgui::UiWidgetBox build_folder_title(const std::string& name, bool editing);

// One app of a folder as the popup and the tile show it.
struct FolderMember {
  std::string app_path;
  std::string bundle_id;
  std::string display_name;
  AppIconBytes icon;
  bool badge = false;
};

// What one of the four cells of a folder tile shows.
struct FolderTileCell {
  enum class Kind : uint8_t { Icon, Empty, More };
  Kind kind = Kind::Empty;
  size_t member = 0;  // Icon: the member shown
  size_t more = 0;    // More: the members not shown
  friend bool operator==(const FolderTileCell&, const FolderTileCell&) = default;
};
// The first three members and "+{n - 3}" above three members, else every member and empty
// cells up to four.
std::array<FolderTileCell, 4> folder_tile_cells(size_t members);
// The 2 x 2 grid of 26.5 cells (3 between), an 80 x 4 spacer and the name as a title label.
orbgui::UiWidgetBox build_folder_tile(orbgui::UiStr display_name,
                                      std::span<const FolderMember> members);

// ---- Buttons -------------------------------------------------------------------------

// The remove button of a cell in editing mode: the x-mark at 14 in an icon button (padding
// 3) with 2 around it; a click runs `action` (the search panel removes the cell and says so).
orbgui::UiWidgetBox build_remove_cell_button(std::move_only_function<void()> action);

enum class TaskRowButton : uint8_t { Run, Stop, Log, Settings, Delete };
// The three flags of a task row.
struct TaskRowFlags {
  bool at_limit = false;
  bool live = false;
  bool no_log = false;
};
// The buttons shown, in order: run unless at the limit, stop when live and logging, log
// when logging, settings and delete always.
std::vector<TaskRowButton> task_row_buttons(TaskRowFlags flags);

// What a task row's buttons call; the task runner fills it. Empty slots do nothing.
struct TaskRowActions {
  std::function<void()> run;
  std::function<void()> stop;
  std::function<void(const std::string& name, uint64_t id)> open_log;
  std::function<void()> settings;
  std::function<void()> remove;
};
// The shown buttons with 13 pictograms in a row with 8 between them: run primary, stop and
// delete danger, log and settings plain; the log button carries the task's name and id.
orbgui::UiWidgetBox build_icon_button_row(const TaskRowActions& actions, TaskRowFlags flags,
                                          std::string task_name, uint64_t task_id);

// ---- Threads -------------------------------------------------------------------------

// Runs `fn` on the main thread with the application context (an app event of the callback
// kind); callable from any thread.
void post_app_closure(
    std::move_only_function<void(orbgui::ActiveEventLoop&, const orbgui::AppCtxRef&)> fn);

}  // namespace tarnoli::gui::widgets
