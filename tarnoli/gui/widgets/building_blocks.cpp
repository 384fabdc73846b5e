#include "tarnoli/gui/widgets/building_blocks.h"

#include <utility>

#include "orbgui/ui/ui_text/text_styles.h"
#include "orbgui/ui/ui_view/widget_tasks.h"
#include "orbgui/ui/ui_widgets/styled_box.h"
#include "orblib/task/task.h"
#include "tarnoli/gui/widgets/widget_routines.h"

namespace tarnoli::gui::widgets {

using orbgui::UiWidgetBox;

void show_error_notice(orbgui::UiNode& node, orbgui::UiStr title, std::string message) {
  orblib::task::spawn(
      orbgui::show_ui_error_notice(node.self(), std::move(title), std::move(message)))
      .detach();
}

UiWidgetBox padded_box(orbgui::BoxInsets insets, UiWidgetBox child) {
  orbgui::StyledBoxRawProps p;
  p.padding = insets;
  p.child = std::move(child);
  return node_holder_for(orbgui::make_widget<orbgui::StyledBoxRaw>(std::move(p)));
}

std::unique_ptr<orbgui::UiTextStyle> result_row_text_style() {
  return std::make_unique<orbgui::TextStyleSCWA>(std::nullopt, 13.0f, orbgui::FontWeight::Bold,
                                                 orbgui::TextAlign::Start);
}

std::function<void()> node_update_callback(orbgui::UiNodePtr node) {
  return [node = std::move(node)] { node->mark_need_update(); };
}

std::function<void()> node_update_now_callback(orbgui::UiNodePtr node) {
  return [node = std::move(node)] {
    node->mark_need_update();
    node->mark(false);
  };
}

void log_query_text_changed(const TaskLogQuery& q, std::string text) {
  if (q.set_query) q.set_query(std::move(text));
}

void log_query_start(const TaskLogQuery& q) {
  if (q.start_query) q.start_query();
}

void log_query_commit(const TaskLogQuery& q, std::string text) {
  log_query_text_changed(q, std::move(text));
  log_query_start(q);
}

}  // namespace tarnoli::gui::widgets
