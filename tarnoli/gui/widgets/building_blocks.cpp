#include "tarnoli/gui/widgets/building_blocks.h"

#include <utility>

#include "orbgui/ui/icon/icon_widget.h"
#include "orbgui/ui/image/image_widget.h"
#include "orbgui/ui/ui_components/dialog/function_dialogs.h"
#include "orbgui/ui/ui_text/text_field.h"
#include "orbgui/ui/ui_text/text_raw.h"
#include "orbgui/ui/ui_text/text_styles.h"
#include "orbgui/ui/ui_view/widget_tasks.h"
#include "orbgui/ui/ui_widget/updater_widget.h"
#include "orbgui/ui/ui_widgets/flex_container.h"
#include "orbgui/ui/ui_widgets/layout_boxes.h"
#include "orbgui/ui/ui_widgets/styled_box.h"
#include "orblib/task/task.h"
#include "tarnoli/gui/icons.h"
#include "tarnoli/gui/widgets/widget_routines.h"

namespace tarnoli::gui::widgets {

using orbgui::UiWidgetBox;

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
  orbgui::ui_error_hooks().make_overlay = [](std::string title, std::string text) {
    return build_error_notice(std::move(title), std::move(text));
  };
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

UiWidgetBox result_row_button(UiWidgetBox child, orbgui::ButtonOnClickFull::Fn on_click) {
  orbgui::ButtonOpts<orbgui::ButtonOnClickFull> opts;
  opts.child = std::move(child);
  opts.on_click = std::move(on_click);
  opts.corner_radius = kResultRowRadius;
  orbgui::Button b = orbgui::Button::plain(std::move(opts));
  b.props.bg = orbgui::UiColor::bg();
  b.props.bg_hovered = orbgui::ButtonBgHovered::of_color(orbgui::UiColor::bg_lerp_fg(0.1f));
  b.props.border_radius = kResultRowRadius;
  return UiWidgetBox(std::make_unique<orbgui::PlainButtonRaw<>>(std::move(b)));
}

UiWidgetBox square_image_cell(std::shared_ptr<const orbgui::ImageSource> src, float edge) {
  orbgui::ImageWidgetProps p;
  p.src = std::move(src);
  p.scale = 1.0f;
  UiWidgetBox image =
      orbgui::make_widget<orbgui::ImageWidget>(orbgui::ImageWidget::new_cached(std::move(p)));
  return orbgui::make_widget<orbgui::SizedBoxRaw>(
      orbgui::SizedBoxRawProps{{edge, edge}, std::move(image)});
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

// ---- The task log dialog -------------------------------------------------------------

namespace {

orblib::Future<void> task_log_fill_viewer(std::function<orblib::Future<UiWidgetBox>()> build,
                                          orbgui::UpdaterWidgetRef<UiWidgetBox> area) {
  auto building = build();
  UiWidgetBox viewer = co_await building;
  if (viewer) area.v->push_boxed(std::move(viewer));
}

}  // namespace

orbgui::DialogContentSpec task_log_dialog_content(TaskLogDialogArgs args,
                                                  const orbgui::UiDialogRef& dlg) {
  orbgui::DialogContentSpec desc;
  // A name of any length stays one line: the header is cut with an ellipsis.
  orbgui::TextRawProps h;
  h.text =
      orbgui::UiStr::lc({kKeyTaskLogTitle, {orbgui::LcArg::string(std::move(args.task_name))}});
  h.max_line = 1;
  h.text_overflow = orbgui::TextOverflow::Ellipsis;
  desc.header = orbgui::make_widget<orbgui::TextRaw>(std::move(h));

  auto query = std::make_shared<TaskLogQuery>(std::move(args.query));
  orbgui::TextFieldProps f;
  f.on_change = [query](std::string_view text, orbgui::TextOnChangeFrom) {
    log_query_text_changed(*query, std::string(text));
  };
  f.on_commit = [query](std::string_view text, orbgui::UiContext&) {
    log_query_commit(*query, std::string(text));
  };
  orbgui::ButtonOpts<orbgui::ButtonOnClickPlain> search;
  search.child = icon_from_svg(icons::kMagnifier, kTaskLogSearchIcon);
  search.on_click = [query] { log_query_start(*query); };

  orbgui::FlexContainerRawProps<orbgui::ChildList> bar;
  bar.flex = {orbgui::FlexMainSize::Max, orbgui::FlexMainAlign::Start,
              orbgui::FlexCrossAlign::Center};
  bar.ch_margin = 6;
  bar.children.items.push_back(orbgui::make_widget<orbgui::Expand>(
      orbgui::ExpandProps{orbgui::Axes::H, 0, 1.0f, orbgui::TextField::boxed(std::move(f))}));
  bar.children.items.push_back(orbgui::primary_button(std::move(search)));

  auto [area, area_ref] =
      orbgui::make_updater_widget(orbgui::inset16_container_hv(orbgui::new_lc_text(kKeyLoading)));
  orbgui::FlexContainerRawProps<orbgui::ChildList> body;
  body.flex = {orbgui::FlexMainSize::Min, orbgui::FlexMainAlign::Start,
               orbgui::FlexCrossAlign::Stretch};
  body.ch_margin = 6;
  body.children.items.push_back(orbgui::FlexRow::new_boxed(std::move(bar)));
  body.children.items.push_back(UiWidgetBox(std::move(area)));
  desc.content = orbgui::FlexColumn::new_boxed(std::move(body));

  orbgui::ButtonOpts<orbgui::ButtonOnClickPlain> close;
  close.child = orbgui::new_lc_text(kKeyClose);
  close.on_click = [dlg] { dlg.close(); };
  desc.footer = orbgui::plain_button(std::move(close));
  desc.on_close = orbgui::UiDialogRef::close_fn();

  if (args.build_viewer) {
    orblib::task::spawn(task_log_fill_viewer(std::move(args.build_viewer), std::move(area_ref)))
        .detach();
  }
  return desc;
}

orbgui::UiDialogRef task_log_dialog(const orbgui::UiNodePtr& opener, TaskLogDialogArgs args) {
  auto [cfg, dlg] = orbgui::new_dialog_state();
  cfg.on_close = orbgui::UiDialogRef::close_fn();
  auto slot = orbgui::new_dialog_result_slot(dlg);
  orbgui::DialogContentSpec desc = task_log_dialog_content(std::move(args), dlg);
  orblib::task::spawn(orbgui::dialog_close_guard(slot)).detach();
  orblib::task::spawn(orbgui::dialog_alert_task(opener, slot, std::move(desc), std::move(cfg)))
      .detach();
  return dlg;
}

}  // namespace tarnoli::gui::widgets
