/*
 * Assembles small widgets from the framework's raw parts and makes callbacks that pass a call on.
 * Each builder fills a props struct, moves it into a widget and returns that widget to the caller,
 * so nothing is kept here between calls. The one lasting effect is the error hook: once it is
 * installed, the framework's notices are built by the same function that callers can use directly.
 * The log query helpers accept unset callbacks and skip them.
 */
#include "tarnoli/gui/widgets/building_blocks.h"

#include <utility>

#include "orbgui/ui/icon/icon_widget.h"
#include "orbgui/ui/ui_text/text_raw.h"
#include "orbgui/ui/ui_text/text_styles.h"
#include "orbgui/ui/ui_view/widget_tasks.h"
#include "orbgui/ui/ui_widgets/flex_container.h"
#include "orbgui/ui/ui_widgets/styled_box.h"
#include "orblib/task/task.h"
#include "tarnoli/gui/icons.h"
#include "tarnoli/gui/widgets/widget_routines.h"

namespace tarnoli::gui::widgets {

using orbgui::UiWidgetBox;

// The task outlives this call, so it gets `node.self()` instead of the reference and takes over
// both texts; detaching lets the function return without waiting.
void show_error_notice(orbgui::UiNode& node, orbgui::UiStr title, std::string message) {
  orblib::task::spawn(
      orbgui::show_ui_error_notice(node.self(), std::move(title), std::move(message)))
      .detach();
}

UiWidgetBox build_error_notice(std::string title, std::string message) {
  orbgui::FlexContainerRawProps<orbgui::ChildList> texts;
  texts.flex = {orbgui::FlexMainSize::Min, orbgui::FlexMainAlign::Start,
                orbgui::FlexCrossAlign::Start};
  texts.ch_margin = 2;
  orbgui::TextRawProps t;
  t.text = orbgui::UiStr::string(std::move(title));
  t.style = result_row_text_style();
  // The title is cut to one line and the message to three, each ending in an ellipsis, so a long
  // error text cannot make the notice grow without limit.
  t.max_line = 1;
  t.text_overflow = orbgui::TextOverflow::Ellipsis;
  texts.children.items.push_back(orbgui::make_widget<orbgui::TextRaw>(std::move(t)));
  orbgui::TextRawProps m;
  m.text = orbgui::UiStr::string(std::move(message));
  m.style = orbgui::new_text_style_11();
  m.max_line = 3;
  m.text_overflow = orbgui::TextOverflow::Ellipsis;
  texts.children.items.push_back(orbgui::make_widget<orbgui::TextRaw>(std::move(m)));

  orbgui::FlexContainerRawProps<orbgui::ChildList> row;
  row.flex = {orbgui::FlexMainSize::Min, orbgui::FlexMainAlign::Start,
              orbgui::FlexCrossAlign::Center};
  row.ch_margin = 8;
  orbgui::IconProps ip;
  ip.icon = orbgui::IconBytes::of_static(icons::kWarningTriangle);
  ip.size = 18;
  ip.color = orbgui::UiColor::error();
  // Push order is display order: the triangle comes first, then the column holding title and
  // message.
  row.children.items.push_back(orbgui::make_widget<orbgui::Icon>(std::move(ip)));
  row.children.items.push_back(orbgui::FlexColumn::new_boxed(std::move(texts)));

  orbgui::StyledBoxRawProps box;
  box.padding = {8, 10, 8, 10};
  box.style.bg = orbgui::UiColor::bg();
  box.style.radius = orbgui::BorderRadius::all(8);
  box.style.border = {1, orbgui::UiColor::error()};
  box.child = orbgui::FlexRow::new_boxed(std::move(row));
  return orbgui::make_widget<orbgui::StyledBoxRaw>(std::move(box));
}

void use_shell_error_notice() {
  // A plain assignment, so the last look installed wins. The lambda captures nothing and can stay
  // installed for as long as the hooks exist.
  orbgui::ui_error_hooks().make_overlay = [](std::string title, std::string text) {
    return build_error_notice(std::move(title), std::move(text));
  };
}

UiWidgetBox padded_box(orbgui::BoxInsets insets, UiWidgetBox child) {
  orbgui::StyledBoxRawProps p;
  p.padding = insets;
  p.child = std::move(child);
  // The holder is added whatever the insets are, which is how a box with zero padding still gets
  // its own node.
  return node_holder_for(orbgui::make_widget<orbgui::StyledBoxRaw>(std::move(p)));
}

std::unique_ptr<orbgui::UiTextStyle> result_row_text_style() {
  // The empty first argument leaves the colour to the theme. Each call makes a new style because
  // the text props take ownership of it.
  return std::make_unique<orbgui::TextStyleSCWA>(std::nullopt, 13.0f, orbgui::FontWeight::Bold,
                                                 orbgui::TextAlign::Start);
}

UiWidgetBox result_row_button(UiWidgetBox child, orbgui::ButtonOnClickFull::Fn on_click) {
  orbgui::ButtonOpts<orbgui::ButtonOnClickFull> opts;
  opts.child = std::move(child);
  opts.on_click = std::move(on_click);
  opts.corner_radius = kResultRowRadius;
  orbgui::Button b = orbgui::Button::plain(std::move(opts));
  // These colours are set after `plain()` because it creates the props they replace. The radius
  // goes in both before and after it, so keep the two equal when changing one.
  b.props.bg = orbgui::UiColor::bg();
  b.props.bg_hovered = orbgui::ButtonBgHovered::of_color(orbgui::UiColor::bg_lerp_fg(0.1f));
  b.props.border_radius = kResultRowRadius;
  return UiWidgetBox(std::make_unique<orbgui::PlainButtonRaw<>>(std::move(b)));
}

// The callback keeps its own copy of the pointer and uses it without a null check, so `node` must
// be set.
std::function<void()> node_update_callback(orbgui::UiNodePtr node) {
  return [node = std::move(node)] { node->mark_need_update(); };
}

std::function<void()> node_update_now_callback(orbgui::UiNodePtr node) {
  return [node = std::move(node)] {
    node->mark_need_update();
    // Follows the update mark at once, where the callback above leaves the node for its next
    // status pass.
    node->mark(false);
  };
}

void log_query_text_changed(const TaskLogQuery& q, std::string text) {
  // Calling an empty std::function throws, so an unset callback is skipped.
  if (q.set_query) q.set_query(std::move(text));
}

void log_query_start(const TaskLogQuery& q) {
  if (q.start_query) q.start_query();
}

void log_query_commit(const TaskLogQuery& q, std::string text) {
  // The text is stored first because `start_query` takes no argument: started earlier, the query
  // could run with the previous filter.
  log_query_text_changed(q, std::move(text));
  log_query_start(q);
}

}  // namespace tarnoli::gui::widgets
