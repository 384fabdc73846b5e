// The home view's small parts: the search input's key and change handlers, the grid's
// scrollbar look, node mailboxes that let other threads send a widget messages, the error
// view shown when the app data cannot be loaded, and the task runner's module object.
//
//   p.intercept_key_ev = [st, close](TextField& f, const Key& k) {
//     return home_key_handler(*st, f, k, close);
//   };
//   auto mb = new_node_mailbox();
//   post_to_mailbox(*mb, value, 0, 1);   // any thread; the node is marked for update
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "orbgui/ui/theme/theme.h"
#include "orbgui/ui/ui_event/ui_event.h"
#include "orbgui/ui/ui_node/ui_node_ptr.h"
#include "orbgui/ui/ui_widget/ui_widget.h"
#include "orblib/sync/tiny_lock.h"
#include "tarnoli/data/app_data.h"
#include "tarnoli/gui/search_panel/search_panel_state.h"

namespace orbgui {
class TextField;
}

namespace tarnoli::gui::home {

inline constexpr float kSearchInputFontSize = 15.0f;
inline constexpr float kSearchBoxPadding = 11.0f;
inline constexpr float kSearchBoxRadius = 10.0f;
inline constexpr float kHomeAreaGap = 6.0f;
inline constexpr float kEditToggleIconSize = 16.0f;
inline constexpr float kErrorViewInset = 16.0f;
inline constexpr uint32_t kKeyLoadFailedTitle = 149;  // "Load app data failed"
inline constexpr uint32_t kKeyLoadFailedHint = 89;    // "If multiple instances are running..."
inline constexpr uint32_t kKeyRetry = 49;             // the framework's "Retry"

// ---- Search input ----------------------------------------------------------------------

enum class HomeKeyAction : uint8_t { None, ClearQuery, ClosePanel, SelectPrev, SelectNext };
// What a key does in the search input: releases nothing; Escape clears a query or, with
// none, closes the panel; Up and Down move the selection; anything else is the input's.
HomeKeyAction home_key_action(const orbgui::ui_ev::Key& key, bool query_empty);
// Runs the key's action; true when it was handled. `close_window` closes the window that
// holds the input (without advancing the panel's generation).
bool home_key_handler(search_panel::SearchPanelState& state, orbgui::TextField& input,
                      const orbgui::ui_ev::Key& key, const std::function<void()>& close_window);
// The query follows the text, except while an input method composes.
void search_input_changed(search_panel::SearchPanelState& state, std::string_view text,
                          bool composing);
// True while `input` holds a composition.
bool input_is_composing(const orbgui::TextField& input);

// ---- Grid ------------------------------------------------------------------------------

// The theme with the grid's scrollbar: the base colour at alpha 70, no track, 7 thick,
// thumbs at least 40 long.
orbgui::UiTheme grid_scrollbar_theme(orbgui::UiTheme theme);

// ---- Mailboxes -------------------------------------------------------------------------

struct MailboxMessage {
  std::shared_ptr<void> value;
  uint32_t number = 0;
  uint8_t flag = 0;
};
struct NodeMailboxInner {
  std::vector<MailboxMessage> pending;
  std::vector<MailboxMessage> spare;
  bool closed = false;
};
struct NodeMailbox {
  orblib::TinyLockRaw<NodeMailboxInner> inner;
  orbgui::UiNodePtr node;
  // The pending messages, oldest first, leaving none.
  std::vector<MailboxMessage> take();
  // Nothing is taken afterwards; what is pending is dropped.
  void close();
};
std::shared_ptr<NodeMailbox> new_node_mailbox();
// Appends and marks the node for update; false (dropped) once the mailbox is closed.
bool post_to_mailbox(NodeMailbox& mb, std::shared_ptr<void> value, uint32_t number, uint8_t flag);

// ---- Views -----------------------------------------------------------------------------

// "Load app data failed", the hint to close other instances, and Retry (which runs
// `retry`), in a column with 16 around it.
orbgui::UiWidgetBox build_load_error_view(std::function<void()> retry);

// ---- Modules ---------------------------------------------------------------------------

// The task runner as a module: answers its state, exports and imports nothing.
class ModTaskRunner final : public data::AppModule {
 public:
  explicit ModTaskRunner(std::shared_ptr<task_runner::TaskRunnerState> st) : st_(std::move(st)) {}
  std::string debug() const override { return "ModTaskRunner"; }
  std::shared_ptr<task_runner::TaskRunnerState> task_runner_state() const override { return st_; }

 private:
  std::shared_ptr<task_runner::TaskRunnerState> st_;
};

}  // namespace tarnoli::gui::home
