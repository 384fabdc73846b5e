// Building blocks the settings, the configuration import and export, the search rows and
// the task runner share: the titled error notice, a padded box with a node of its own, the
// search rows' button and text style, the callbacks that only forward (node updates and the
// task log's query), and the task log dialog.
//
//   show_error_notice(*node, UiStr::lc({84, {}}), err.message());   // any thread
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "orbgui/ui/theme/ui_text_style.h"
#include "orbgui/ui/ui_geometry/common.h"
#include "orbgui/ui/ui_str/ui_str.h"
#include "orbgui/ui/ui_widget/ui_widget_base.h"
#include "orbgui/ui/ui_widgets/button.h"

namespace tarnoli::gui::widgets {

// Shows the framework's error notice on the window of `node`: a task on the shared runtime
// has the title translated on the UI thread, then logs the message at Error and shows both.
// Returns at once; callable from any thread.
void show_error_notice(orbgui::UiNode& node, orbgui::UiStr title, std::string message);

// The shell's error notice: a warning triangle in the theme's error colour beside the title
// (13 bold) and the message (11), in a rounded box with an error-coloured border.
orbgui::UiWidgetBox build_error_notice(std::string title, std::string message);
// Makes `build_error_notice` the look of every error notice the framework shows.
void use_shell_error_notice();

// The child in a plain box (no background, no border) padded by `insets`, behind a node of
// its own even when every inset is 0.
orbgui::UiWidgetBox padded_box(orbgui::BoxInsets insets, orbgui::UiWidgetBox child);

// The text of a search result row: 13 bold, aligned to the start, the theme's colour.
std::unique_ptr<orbgui::UiTextStyle> result_row_text_style();
// A search result row: the plain button look with a radius of 10 on the theme's background,
// `BgLerpFg` 0.1 when hovered.
inline constexpr float kResultRowRadius = 10;
orbgui::UiWidgetBox result_row_button(orbgui::UiWidgetBox child,
                                      orbgui::ButtonOnClickFull::Fn on_click);

// ---- Forwarding callbacks ------------------------------------------------------------

// A node's update: at its next status pass, or marked for layout at once.
std::function<void()> node_update_callback(orbgui::UiNodePtr node);
std::function<void()> node_update_now_callback(orbgui::UiNodePtr node);

// The task log's query as the task runner's state answers it.
struct TaskLogQuery {
  std::function<void(std::string)> set_query;  // stores the filter text
  std::function<void()> start_query;           // (re)starts the query task, cancelling one
};
void log_query_text_changed(const TaskLogQuery& q, std::string text);
void log_query_start(const TaskLogQuery& q);
void log_query_commit(const TaskLogQuery& q, std::string text);

}  // namespace tarnoli::gui::widgets
