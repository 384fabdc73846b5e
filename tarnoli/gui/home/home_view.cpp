/*
 * Turns key presses in a search field into panel actions, carries messages to a widget node, and
 * builds the load error view. A key goes first to the composition check, then to a pure mapping
 * from key and query state to an action, and the handler applies that action to the panel state
 * and the text field. Mailbox posting, taking and closing share one lock over the queue and its
 * closed flag, and a successful post then marks the node so that it updates.
 */
#include "tarnoli/gui/home/home_view.h"

#include <utility>

#include "orbgui/platform/key_code.h"
#include "orbgui/ui/ui_text/text_field.h"
#include "orbgui/ui/ui_text/text_raw.h"
#include "orbgui/ui/ui_widgets/button.h"
#include "orbgui/ui/ui_widgets/flex_container.h"
#include "orbgui/ui/ui_widgets/styled_box.h"
#include "tarnoli/gui/widgets/building_blocks.h"
#include "tarnoli/modules/task_runner/task_state.h"

namespace tarnoli::gui::home {

namespace {

constexpr uint8_t kHomeArrowUp = 82;

}  // namespace

HomeKeyAction home_key_action(const orbgui::ui_ev::Key& key, bool query_empty) {
  // The code is read only when the physical key was identified, so an unidentified key yields None
  // whatever its code holds.
  if (key.state != orbgui::ElementState::Pressed || !key.physical_key.identified)
    return HomeKeyAction::None;
  switch (key.physical_key.code) {
    case orbgui::key_codes::kEscape:
      // With "abc" typed, the first Escape clears the query and the second, finding it empty,
      // closes the panel.
      return query_empty ? HomeKeyAction::ClosePanel : HomeKeyAction::ClearQuery;
    case kHomeArrowUp:
      return HomeKeyAction::SelectPrev;
    case orbgui::key_codes::kArrowDown:
      return HomeKeyAction::SelectNext;
    default:
      return HomeKeyAction::None;
  }
}

bool home_key_handler(search_panel::SearchPanelState& state, orbgui::TextField& input,
                      const orbgui::ui_ev::Key& key, const std::function<void()>& close_window) {
  // Keys that complete a composition are the input method's.
  if (input_is_composing(input)) return false;
  switch (home_key_action(key, state.query().empty())) {
    case HomeKeyAction::None:
      return false;
    case HomeKeyAction::ClearQuery:
      state.set_query("");
      // The panel state and the text field each hold the text, so both are emptied; clearing only
      // one would leave the field and the results disagreeing.
      input.set_text("");
      if (input.ui_node()) input.ui_node()->mark_need_update();
      return true;
    case HomeKeyAction::ClosePanel:
      // Calling an empty std::function throws, so a missing callback is skipped, yet the key still
      // counts as handled.
      if (close_window) close_window();
      return true;
    case HomeKeyAction::SelectPrev:
      state.move_selection(search_panel::Direction::Up);
      return true;
    case HomeKeyAction::SelectNext:
      state.move_selection(search_panel::Direction::Down);
      return true;
  }
  return false;
}

bool input_is_composing(const orbgui::TextField& input) {
  // Either sign is enough: a composing range in the text, or preedit text not yet committed.
  return input.st.st.composing.has_value() || !input.st.preedit.text.empty();
}

void search_input_changed(search_panel::SearchPanelState& state, std::string_view text,
                          bool composing) {
  // The query keeps its last value until a change arrives with composing false.
  if (composing) return;
  state.set_query(std::string(text));
}

orbgui::UiTheme grid_scrollbar_theme(orbgui::UiTheme theme) {
  theme.scrollbar = {theme.base_color.fg.with_alpha(70), orbgui::Color::rgba(0, 0, 0, 0), 7.0f,
                     40.0f};
  return theme;
}

std::vector<MailboxMessage> NodeMailbox::take() {
  auto g = inner.lock();
  // The spare list is empty between calls, so the swap leaves pending empty and the messages leave
  // through spare in posting order.
  std::swap(g->pending, g->spare);
  std::vector<MailboxMessage> out = std::move(g->spare);
  g->spare.clear();
  return out;
}

void NodeMailbox::close() {
  // Declared outside the locked scope so that the dropped values are destroyed after the lock is
  // released; a destructor that used this mailbox would otherwise meet a held lock.
  std::vector<MailboxMessage> dropped;
  {
    auto g = inner.lock();
    g->closed = true;
    dropped = std::exchange(g->pending, {});
  }
}

std::shared_ptr<NodeMailbox> new_node_mailbox() {
  auto mb = std::make_shared<NodeMailbox>();
  mb->node = orbgui::UiNode::new_node();
  return mb;
}

bool post_to_mailbox(NodeMailbox& mb, std::shared_ptr<void> value, uint32_t number, uint8_t flag) {
  {
    auto g = mb.inner.lock();
    // Checked under the same lock that close() takes, so no message can slip in after closing.
    if (g->closed) return false;
    g->pending.push_back({std::move(value), number, flag});
  }
  // Marked after the push and outside the lock, so the update finds the message already queued.
  if (mb.node) mb.node->mark_need_update();
  return true;
}

orbgui::UiWidgetBox build_load_error_view(std::function<void()> retry) {
  auto text = [](uint32_t key, std::unique_ptr<orbgui::UiTextStyle> style) {
    orbgui::TextRawProps t;
    t.text = orbgui::UiStr::lc({key, {}});
    t.style = std::move(style);
    return orbgui::make_widget<orbgui::TextRaw>(std::move(t));
  };
  orbgui::ButtonOpts<orbgui::ButtonOnClickPlain> b;
  b.child = text(kKeyRetry, nullptr);
  // The button owns the callback, and an empty one makes a click do nothing.
  b.on_click = [fn = std::move(retry)] {
    if (fn) fn();
  };
  orbgui::FlexContainerRawProps<orbgui::ChildList> col;
  col.flex = {orbgui::FlexMainSize::Min, orbgui::FlexMainAlign::Start,
              orbgui::FlexCrossAlign::Start};
  col.ch_margin = 8;
  col.children.items.push_back(text(kKeyLoadFailedTitle, widgets::result_row_text_style()));
  col.children.items.push_back(text(kKeyLoadFailedHint, nullptr));
  col.children.items.push_back(orbgui::primary_button(std::move(b)));
  return widgets::padded_box({kErrorViewInset, kErrorViewInset, kErrorViewInset, kErrorViewInset},
                             orbgui::FlexColumn::new_boxed(std::move(col)));
}

}  // namespace tarnoli::gui::home
