// The folder popup: a folder's members (launch, and in editing mode move out), its rename,
// ungroup and close actions, and the folder edits bound to the search panel's working
// layout. Commands from the popup's rows and header (and from the folder tile, which shares
// the popup's queue) are queued and handled together in the popup's next status pass.
//
//   auto st = FolderPopupState::create(panel, folder_id, name, members);
//   UiWidgetBox w = make_folder_popup(st, content);   // content holds the member list
//   push_folder_command(*st, {kFolderLaunchApp, "/usr/share/applications/a.desktop"});
//
// Everything runs on the main thread except the rename task, which only awaits its dialog
// and then hands rebuilt widgets to the update queues.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orbgui/ui/ui_widget/ui_widget_base.h"
#include "orbgui/ui/ui_widget/updater_widget.h"
#include "orblib/sync/tiny_lock.h"
#include "orblib/task/future.h"
#include "tarnoli/data/layout.h"
#include "tarnoli/gui/search_panel/grid_cells.h"
#include "tarnoli/gui/search_panel/search_panel_state.h"
#include "tarnoli/gui/widgets/home_grid_items.h"

namespace tarnoli::gui::home {

using search_panel::FolderCommand;
using search_panel::SearchPanelState;
using widgets::FolderMember;

// The command kinds, the folder tile's and the popup's alike.
inline constexpr uint8_t kFolderLaunchApp = 0;   // text: the member's path
inline constexpr uint8_t kFolderMoveOutApp = 1;  // text: the member's path
inline constexpr uint8_t kFolderDissolve = search_panel::kFolderUngroup;
inline constexpr uint8_t kFolderRenameCmd = search_panel::kFolderRename;
inline constexpr uint8_t kFolderClosePopup = search_panel::kFolderClose;

inline constexpr float kFolderPopupMaxWidth = 450;
inline constexpr float kFolderPopupWidthShare = 0.8f;
inline constexpr float kMemberIconEdge = 32;
inline constexpr float kMemberRemoveEdge = 16;

inline constexpr uint32_t kKeyRename = 133;         // "Rename"
inline constexpr uint32_t kKeyName = 83;            // "Name"
inline constexpr uint32_t kKeyNameEmpty = 116;      // "Name can't be empty"
inline constexpr uint32_t kKeySave = 93;            // "Save"
inline constexpr uint32_t kKeyCancelFramework = 8;  // the framework's "Cancel"

using WidgetQueue = orbgui::WidgetUpdateQueue<orbgui::UiWidgetBox>;

// ---- Folder edits on the panel's working layout ---------------------------------------

// The app leaves the folder for an app cell at the end. A vanished folder: the unchanged
// copy is stored back and the change announced. Otherwise, when a cell was appended, the
// folder's remaining paths go to `remaining` (the result list's redraw) or, without one, the
// change is announced; nothing appended, nothing announced.
using RemainingPathsSink = std::function<void(std::vector<std::filesystem::path>)>;
data::MoveOutResult move_app_out_of_folder(SearchPanelState& state, uint64_t folder_id,
                                           const std::filesystem::path& path,
                                           const RemainingPathsSink& remaining = {});
// The folder becomes its apps' cells at its place; stored and announced (also when no
// folder has the id).
void dissolve_folder(SearchPanelState& state, uint64_t folder_id);
// The stored layout replaces the working one and the change is announced (after the
// settings or an import rewrote it).
void reload_layout_into_search_state(SearchPanelState& state);

// ---- Popup state ----------------------------------------------------------------------

struct FolderPopupFields {
  std::string folder_name;
  std::vector<FolderMember> members;
};

struct FolderPopupState {
  // The name and members, under the state's lock.
  orblib::TinyLockRaw<FolderPopupFields> fields;
  // The one queue of the popup and of the folder's tile; pushing marks `queue.node`.
  search_panel::FolderCommandQueue queue;
  std::weak_ptr<SearchPanelState> panel;
  uint64_t folder_id = 0;
  std::shared_ptr<WidgetQueue> title_updater;
  std::shared_ptr<WidgetQueue> tile_updater;
  std::shared_ptr<WidgetQueue> members_updater;  // optional
  // Where a move-out's remaining paths go; empty: the panel announces the change.
  RemainingPathsSink remaining_sink;
  // Resolves the nearest enclosing popup with `result` (the dialog layer's); empty: the
  // close is logged and dropped.
  std::function<void(orbgui::UiWidgetAncestors&, orbgui::UiContext&, uint8_t result)> close_popup;
  // Asks for a new name starting from the current one; none: cancelled. Empty: the rename
  // dialog (`folder_name_dialog`) from the popup's node.
  std::function<orblib::Future<std::optional<std::string>>(std::string current)> ask_name;

  static std::shared_ptr<FolderPopupState> create(std::weak_ptr<SearchPanelState> panel,
                                                  uint64_t folder_id, std::string name,
                                                  std::vector<FolderMember> members);
  std::string name();
  std::vector<FolderMember> members();
};

// Appends under the lock, then marks the popup's node so the status pass handles it.
void push_folder_command(FolderPopupState& st, FolderCommand command);

// What one run of the queue did; the popup closes when `close` is set.
struct FolderRunResult {
  bool close = false;
  size_t handled = 0;
  std::vector<std::string> launched;  // bundle ids, in order
};
// Takes the whole queue and handles it in order. A launch resolves the member's bundle id
// by path from the member list (a path that is no member launches nothing); a rename
// spawns `dialog_folder_name`.
FolderRunResult run_folder_commands(const std::shared_ptr<FolderPopupState>& st);

// ---- Widgets --------------------------------------------------------------------------

// min(0.8 × the visible width, 450).
float folder_popup_max_width(float visible_width);

// Each member: its 32 icon, name and path, in editing mode a 16 x-mark that moves it out;
// clicking the row launches it. Rows in a column with 4 between them.
orbgui::UiWidgetBox build_folder_member_list(const std::shared_ptr<FolderPopupState>& st,
                                             bool editing);

class FolderPopup final : public orbgui::SingleChildBase<FolderPopup> {
 public:
  FolderPopup(std::shared_ptr<FolderPopupState> st, orbgui::UiWidgetBox content);
  ~FolderPopup() override;
  FolderPopup(const FolderPopup&) = delete;
  FolderPopup& operator=(const FolderPopup&) = delete;

  orbgui::UiNodePtr& ui_node() override { return st_->queue.node; }
  orbgui::UiWidgetChildren& children() override { return children_; }
  orbgui::UnitLayoutRes layout_impl(const orbgui::UiLayoutInfo& info,
                                    orbgui::UiContextMeta& meta) override;
  void on_status_change(orbgui::UiWidgetAncestors& ancestors, orbgui::UiContext& ctx) override;
  void debug_fmt(std::string& out) const;

  const std::shared_ptr<FolderPopupState>& state() const { return st_; }

 private:
  std::shared_ptr<FolderPopupState> st_;
  orbgui::OneChild children_;
};

orbgui::UiWidgetBox make_folder_popup(std::shared_ptr<FolderPopupState> st,
                                      orbgui::UiWidgetBox content);

// ---- Rename ---------------------------------------------------------------------------

// The name trimmed of white space at both ends.
std::string trim_folder_name(std::string_view name);
// The check of the name field: "Name can't be empty" when blank after trimming.
std::optional<uint32_t> folder_name_error(std::string_view name);
// A saved name: trimmed, given to the folder in the working layout (not announced), then
// the popup's name, title and tile replaced.
void apply_folder_rename(FolderPopupState& st, std::string_view name);
// The rename dialog opened from `opener`'s window: "Rename" with the name field (its check
// shown under it, keeping the dialog open), Cancel and Save. None when cancelled or closed.
std::function<orblib::Future<std::optional<std::string>>(std::string current)> folder_name_dialog(
    orbgui::UiNodePtr opener);
// Asks for the name (st.ask_name) and applies it unless cancelled.
orblib::Future<void> dialog_folder_name(std::shared_ptr<FolderPopupState> st);

}  // namespace tarnoli::gui::home
