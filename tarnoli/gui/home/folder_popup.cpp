/*
 * Carries out what the user does in an open folder: rows and header queue commands, and the popup
 * widget takes the queue in its status pass and runs it in order. Launches go to the search panel,
 * while move-outs and ungrouping change a copy of the panel's layout and store it back. After a
 * move-out or a rename, the popup's own name or members are updated under their lock and freshly
 * built widgets are pushed to the updater queues. Rename runs as a spawned task that awaits a
 * dialog first. The panel is held weakly, so a popup may outlast it.
 */
#include "tarnoli/gui/home/folder_popup.h"

#include <algorithm>
#include <utility>

#include "orbgui/ui/icon/icon_widget.h"
#include "orbgui/ui/ui_components/dialog/function_dialogs.h"
#include "orbgui/ui/ui_text/text_field.h"
#include "orbgui/ui/ui_text/text_raw.h"
#include "orbgui/ui/ui_text/text_styles.h"
#include "orbgui/ui/ui_widgets/button.h"
#include "orbgui/ui/ui_widgets/containers.h"
#include "orbgui/ui/ui_widgets/flex_container.h"
#include "orbgui/ui/ui_widgets/layout_boxes.h"
#include "orbgui/ui/ui_widgets/styled_box.h"
#include "orblib/macros/logger.h"
#include "orblib/task/task.h"
#include "tarnoli/gui/behavior.h"
#include "tarnoli/gui/icons.h"
#include "tarnoli/gui/widgets/building_blocks.h"

namespace tarnoli::gui::home {

namespace {

constexpr std::string_view kLogTarget = "tarnoli::gui::home::folder_popup";

using orbgui::make_widget;
using orbgui::UiWidgetBox;

// A fixed ASCII set, independent of the locale. Bytes of multi-byte UTF-8 characters are 0x80 and
// above and never match, so trimming can't cut a character apart.
bool fp_is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Shared base for the rows and columns here: as small as the content and aligned to the start.
// Callers that need another cross alignment change it on the result.
orbgui::FlexContainerRawProps<orbgui::ChildList> fp_flex(float gap) {
  orbgui::FlexContainerRawProps<orbgui::ChildList> p;
  p.flex = {orbgui::FlexMainSize::Min, orbgui::FlexMainAlign::Start, orbgui::FlexCrossAlign::Start};
  p.ch_margin = gap;
  p.ch_no_shrink = true;
  return p;
}

// The row's button: the search rows' look, with the member row's own insets.
UiWidgetBox fp_row_button(UiWidgetBox child, std::function<void()> on_click) {
  orbgui::ButtonOpts<orbgui::ButtonOnClickFull> opts;
  opts.child = std::move(child);
  opts.on_click = [fn = std::move(on_click)](auto&, auto&, auto&) { fn(); };
  opts.corner_radius = widgets::kResultRowRadius;
  opts.insets = orbgui::BoxInsets{4, 6, 4, 6};
  orbgui::Button b = orbgui::Button::plain(std::move(opts));
  b.props.bg = orbgui::UiColor::bg();
  b.props.bg_hovered = orbgui::ButtonBgHovered::of_color(orbgui::UiColor::bg_lerp_fg(0.1f));
  b.props.border_radius = widgets::kResultRowRadius;
  return UiWidgetBox(std::make_unique<orbgui::PlainButtonRaw<>>(std::move(b)));
}

UiWidgetBox fp_remove_button(std::function<void()> on_click) {
  orbgui::IconProps ip;
  ip.icon = orbgui::IconBytes::of_static(icons::kXMark);
  ip.size = kMemberRemoveEdge;
  orbgui::IconButtonOpts<orbgui::ButtonOnClickPlain> o;
  o.icon_widget = make_widget<orbgui::Icon>(std::move(ip));
  o.insets = orbgui::BoxInsets{3, 3, 3, 3};
  o.on_click = [fn = std::move(on_click)] { fn(); };
  return widgets::padded_box({3, 3, 3, 3}, orbgui::icon_button(std::move(o)));
}

// The callbacks hold the state weakly. A strong pointer would make a cycle while a rebuilt list
// waits in the state's own `members_updater` queue; a click after the state is gone does nothing.
UiWidgetBox fp_member_row(const std::weak_ptr<FolderPopupState>& weak, const FolderMember& m,
                          bool editing) {
  auto icon = make_widget<orbgui::SizedBoxRaw>(
      orbgui::SizedBoxRawProps{{kMemberIconEdge, kMemberIconEdge},
                               widgets::build_app_icon_at(m.icon, m.badge, kMemberIconEdge)});
  auto texts = fp_flex(2);
  texts.children.items.push_back(widgets::build_scroll_label(orbgui::UiStr::string(m.display_name),
                                                             widgets::title_text_style()));
  texts.children.items.push_back(
      widgets::build_scroll_label(orbgui::UiStr::string(m.app_path), widgets::tiny_text_style()));
  auto row = fp_flex(8);
  row.flex.cross_align = orbgui::FlexCrossAlign::Center;
  row.children.items.push_back(std::move(icon));
  row.children.items.push_back(orbgui::FlexColumn::new_boxed(std::move(texts)));
  if (editing) {
    // The path is copied into the callback because `m` refers to an element of a temporary list
    // that ends with the loop in build_folder_member_list.
    row.children.items.push_back(fp_remove_button([weak, path = m.app_path] {
      if (auto st = weak.lock()) push_folder_command(*st, {kFolderMoveOutApp, path});
    }));
  }
  return fp_row_button(orbgui::FlexRow::new_boxed(std::move(row)), [weak, path = m.app_path] {
    if (auto st = weak.lock()) push_folder_command(*st, {kFolderLaunchApp, path});
  });
}

// A missing updater is allowed: the widget is then dropped.
void fp_push(const std::shared_ptr<WidgetQueue>& q, UiWidgetBox w) {
  if (q) q->push_boxed(std::move(w));
}

// Builds the tile from the popup's own fields, not from the layout, so callers must update the
// fields first. The lock is released before the push.
void fp_rebuild_tile(FolderPopupState& st) {
  if (!st.tile_updater) return;
  auto f = st.fields.lock();
  auto tile = widgets::build_folder_tile(widgets::folder_display_name(f->folder_name), f->members);
  f.unlock();
  fp_push(st.tile_updater, std::move(tile));
}

// A panel that is gone counts as not editing.
bool fp_editing(const FolderPopupState& st) {
  auto panel = st.panel.lock();
  return panel && panel->is_editing();
}

// MoveOutApp: the edit, then the popup's copy of the folder brought up to date.
void fp_move_out(const std::shared_ptr<FolderPopupState>& st, SearchPanelState& panel,
                 const std::string& path) {
  auto r = move_app_out_of_folder(panel, st->folder_id, path, st->remaining_sink);
  // The folder is gone from the layout, so the popup keeps its last member list and nothing is
  // rebuilt; the panel was already told of the change.
  if (!r.folder_remains) return;
  {
    // This scope must end before the rebuilds below, since both take the `fields` lock again, one
    // through members() and one directly.
    auto f = st->fields.lock();
    // Keeps the members whose path is still in the folder, so the list follows the layout's result
    // and not the requested path. With a, b, c, d and a moved out, b, c and d remain and a is
    // erased.
    std::erase_if(f->members, [&](const FolderMember& m) {
      return std::none_of(r.remaining.begin(), r.remaining.end(),
                          [&](const auto& p) { return data::paths_equal(p, m.app_path); });
    });
  }
  fp_push(st->members_updater, build_folder_member_list(st, panel.is_editing()));
  fp_rebuild_tile(*st);
}

}  // namespace

// ---- Folder edits ----------------------------------------------------------------------

data::MoveOutResult move_app_out_of_folder(SearchPanelState& state, uint64_t folder_id,
                                           const std::filesystem::path& path,
                                           const RemainingPathsSink& remaining) {
  // The edit is made on a copy and stored back in any case, even when the path or the folder was
  // not found.
  auto cells = state.layout();
  auto r = data::move_app_out_of_folder(cells, folder_id, path);
  state.set_layout(std::move(cells));
  // This branch wins over the sink: a folder of a and b that loses a dissolves into the cell b,
  // and the whole grid is announced even when `remaining` is set.
  if (!r.folder_found || !r.folder_remains) {
    // A vanished folder, or one dissolved by the move: the grid must show the change.
    state.notify_changed();
  } else if (r.appended) {
    if (remaining) {
      // Handed over as a copy, because the caller still reads `remaining` from the returned
      // result.
      remaining(r.remaining);
    } else {
      state.notify_changed();
    }
  }
  return r;
}

void dissolve_folder(SearchPanelState& state, uint64_t folder_id) {
  auto cells = state.layout();
  data::dissolve_folder(cells, folder_id);
  state.set_layout(std::move(cells));
  state.notify_changed();
}

void reload_layout_into_search_state(SearchPanelState& state) {
  // Stored before the announcement, so a listener that reads the layout in its callback sees the
  // new one.
  state.set_layout(behavior::behavior_layout().order);
  state.notify_changed();
}

// ---- State -------------------------------------------------------------------------------

std::shared_ptr<FolderPopupState> FolderPopupState::create(std::weak_ptr<SearchPanelState> panel,
                                                           uint64_t folder_id, std::string name,
                                                           std::vector<FolderMember> members) {
  auto st = std::make_shared<FolderPopupState>();
  st->panel = std::move(panel);
  st->folder_id = folder_id;
  // The node exists before any widget does, so commands can be queued as soon as the state is
  // made.
  st->queue.node = orbgui::UiNode::new_node();
  auto f = st->fields.lock();
  f->folder_name = std::move(name);
  f->members = std::move(members);
  return st;
}

std::string FolderPopupState::name() {
  return fields.lock()->folder_name;
}
// Returns a copy taken under the lock, so callers can loop over it without holding the lock.
std::vector<FolderMember> FolderPopupState::members() {
  return fields.lock()->members;
}

void push_folder_command(FolderPopupState& st, FolderCommand command) {
  search_panel::post_folder_command(st.queue, std::move(command));
}

FolderRunResult run_folder_commands(const std::shared_ptr<FolderPopupState>& st) {
  FolderRunResult out;
  // The lock lasts for this statement alone. Handlers run without it, and a command pushed
  // meanwhile waits for the next run.
  std::vector<FolderCommand> cmds = std::exchange(*st->queue.commands.lock(), {});
  // One strong pointer keeps the panel alive for the whole run. Without a panel, launches and
  // folder edits are skipped, but closing and renaming still work.
  auto panel = st->panel.lock();
  for (auto& c : cmds) {
    ++out.handled;
    switch (c.kind) {
      case kFolderLaunchApp: {
        // The queue carries the path; the shell launches by bundle id.
        std::optional<std::string> bundle;
        {
          auto f = st->fields.lock();
          // Sees the members as earlier commands of this run left them: in a folder of a, b and c,
          // moving a out and then launching a finds no member and launches nothing.
          for (const auto& m : f->members)
            if (data::paths_equal(m.app_path, c.text)) {
              bundle = m.bundle_id;
              break;
            }
        }
        if (bundle && panel) {
          panel->launch_app(*bundle);
          out.launched.push_back(*bundle);
        } else {
          ORB_DEBUG("Folder launch of {} skipped: not a member", c.text);
        }
        // Set whether or not something was launched. It doesn't end the loop, so commands queued
        // behind the launch are still carried out before the popup closes.
        out.close = true;
        break;
      }
      case kFolderMoveOutApp:
        if (panel) fp_move_out(st, *panel, c.text);
        break;
      // The popup stays open and its member list stays as it was; only the panel's layout changes.
      case kFolderDissolve:
        if (panel) dissolve_folder(*panel, st->folder_id);
        break;
      // The task owns a pointer to the state, so the state lives on while the dialog is open. The
      // new name arrives after this run has returned.
      case kFolderRenameCmd:
        (void)orblib::task::spawn(dialog_folder_name(st));
        break;
      case kFolderClosePopup:
        out.close = true;
        break;
      default:
        ORB_DEBUG("Unknown folder command {}", c.kind);
        break;
    }
  }
  return out;
}

// ---- Widgets ------------------------------------------------------------------------------

float folder_popup_max_width(float visible_width) {
  // The two limits meet at a visible width of 562.5: 400 gives 320, and 1000 gives 450 instead of
  // 800.
  return std::min(kFolderPopupWidthShare * visible_width, kFolderPopupMaxWidth);
}

// `editing` is fixed when the rows are built, so a change of mode shows only in a newly built
// list.
UiWidgetBox build_folder_member_list(const std::shared_ptr<FolderPopupState>& st, bool editing) {
  auto col = fp_flex(4);
  std::weak_ptr<FolderPopupState> weak = st;
  for (const auto& m : st->members()) col.children.items.push_back(fp_member_row(weak, m, editing));
  return orbgui::FlexColumn::new_boxed(std::move(col));
}

FolderPopup::FolderPopup(std::shared_ptr<FolderPopupState> st, UiWidgetBox content)
    : st_(std::move(st)), children_(std::move(content)) {
  // For a state that was not made by `create`. The member is used because the parameter has been
  // moved from.
  if (!st_->queue.node) st_->queue.node = orbgui::UiNode::new_node();
}

FolderPopup::~FolderPopup() {
  // Commands queued after the popup went are never handled.
  if (st_->queue.node) st_->queue.node->detach();
}

orbgui::UnitLayoutRes FolderPopup::layout_impl(const orbgui::UiLayoutInfo& info,
                                               orbgui::UiContextMeta& meta) {
  orbgui::UiLayoutInfo limited = info;
  const float cap = folder_popup_max_width(meta.safe_rect().width());
  // Written as a negation so that zero, a negative width and NaN all take the cap. With a cap of
  // 450, an offered 200 stays 200 and 0 becomes 450.
  if (!(limited.width > 0) || limited.width > cap) limited.width = cap;
  return children_.child.widget_mut().layout(limited, meta);
}

void FolderPopup::on_status_change(orbgui::UiWidgetAncestors& ancestors, orbgui::UiContext& ctx) {
  // The whole queue is handled before the close, so no command of this batch is lost to it.
  FolderRunResult r = run_folder_commands(st_);
  if (!r.close) return;
  if (st_->close_popup) {
    st_->close_popup(ancestors, ctx, 0);
  } else {
    ORB_DEBUG("Folder popup close without a popup around it");
  }
}

void FolderPopup::debug_fmt(std::string& out) const {
  orblib::DebugStruct(out, "FolderPopup").field("folder_id", st_->folder_id).finish();
}

UiWidgetBox make_folder_popup(std::shared_ptr<FolderPopupState> st, UiWidgetBox content) {
  return make_widget<FolderPopup>(std::move(st), std::move(content));
}

// ---- Rename --------------------------------------------------------------------------------

std::string trim_folder_name(std::string_view name) {
  // Narrows the half-open range b to e: "  Work  " starts as 0 to 8 and ends as 2 to 6, four
  // characters. For a blank name b reaches e and the result is empty.
  size_t b = 0;
  size_t e = name.size();
  while (b < e && fp_is_space(name[b])) ++b;
  while (e > b && fp_is_space(name[e - 1])) --e;
  return std::string(name.substr(b, e - b));
}

std::optional<uint32_t> folder_name_error(std::string_view name) {
  if (trim_folder_name(name).empty()) return kKeyNameEmpty;
  return std::nullopt;
}

// A blank name is not refused here; the dialog's Save does that before it answers.
void apply_folder_rename(FolderPopupState& st, std::string_view raw) {
  std::string name = trim_folder_name(raw);
  if (auto panel = st.panel.lock()) {
    auto cells = panel->layout();
    for (auto& c : cells) {
      // The first folder with the id is renamed. If there is none, the cells are stored back
      // unchanged and the popup still takes the name.
      if (auto* f = std::get_if<data::FolderCell>(&c); f && f->id == st.folder_id) {
        f->name = name;
        break;
      }
    }
    panel->set_layout(std::move(cells));  // shown by the tile below; not announced
  }
  // Must come before the tile is rebuilt, which reads the name from the fields. The lock ends with
  // this statement, so the rebuild can take it.
  st.fields.lock()->folder_name = name;
  fp_push(st.title_updater, widgets::build_folder_title(name, fp_editing(st)));
  fp_rebuild_tile(st);
}

namespace {

UiWidgetBox fp_text(orbgui::UiStr text) {
  orbgui::TextRawProps t;
  t.text = std::move(text);
  return make_widget<orbgui::TextRaw>(std::move(t));
}

// Shared by the text field, the Save button and the waiting coroutine: the field writes `name`,
// the other two read it, and Save pushes its error text to `message`.
struct FolderNameDialog {
  orblib::TinyLockRaw<std::string> name;
  std::shared_ptr<WidgetQueue> message;
};

orblib::Future<std::optional<std::string>> fp_ask_name(orbgui::UiNodePtr opener,
                                                       std::string current) {
  auto d = std::make_shared<FolderNameDialog>();
  *d->name.lock() = current;
  auto [tmpl, dlg] = orbgui::new_dialog_state();
  auto slot = orbgui::new_dialog_result_slot(dlg);

  orbgui::TextFieldProps fp;
  fp.text = orbgui::UiStr::string(current);
  fp.on_change = [d](std::string_view text, orbgui::TextOnChangeFrom) {
    *d->name.lock() = std::string(text);
  };
  // An empty widget holds the place under the field until a failed check replaces it.
  auto [message, message_ref] = orbgui::make_updater_widget(orbgui::boxed_none_widget());
  d->message = message_ref.v;
  auto col = fp_flex(6);
  col.flex.cross_align = orbgui::FlexCrossAlign::Stretch;
  col.children.items.push_back(fp_text(orbgui::UiStr::lc({kKeyName, {}})));
  col.children.items.push_back(orbgui::TextField::boxed(std::move(fp)));
  col.children.items.push_back(UiWidgetBox(std::move(message)));

  orbgui::ButtonOpts<orbgui::ButtonOnClickPlain> cancel;
  cancel.child = fp_text(orbgui::UiStr::lc({kKeyCancelFramework, {}}));
  // The slot's answers are 0 for cancel and 1 for save.
  cancel.on_click = [slot] { orbgui::UiDialogRef::close_with_result(slot, 0); };
  orbgui::ButtonOpts<orbgui::ButtonOnClickPlain> save;
  save.child = fp_text(orbgui::UiStr::lc({kKeySave, {}}));
  save.on_click = [slot, d] {
    const std::string name = *d->name.lock();
    // A failed check returns without answering the slot, so the dialog stays open for another try.
    if (auto key = folder_name_error(name)) {
      orbgui::TextRawProps t;
      t.text = orbgui::UiStr::lc({*key, {}});
      t.style = std::make_unique<orbgui::TextStyleSCWA>(
          orbgui::UiColor::error(), 11.0f, orbgui::FontWeight::Normal, orbgui::TextAlign::Start);
      d->message->push_boxed(make_widget<orbgui::TextRaw>(std::move(t)));
      return;
    }
    orbgui::UiDialogRef::close_with_result(slot, 1);
  };
  auto footer = fp_flex(8);
  footer.children.items.push_back(orbgui::plain_button(std::move(cancel)));
  footer.children.items.push_back(orbgui::primary_button(std::move(save)));

  orbgui::DialogContentSpec desc;
  desc.header = fp_text(orbgui::UiStr::lc({kKeyRename, {}}));
  desc.content = orbgui::FlexColumn::new_boxed(std::move(col));
  desc.footer = orbgui::FlexRow::new_boxed(std::move(footer));
  desc.on_close = orbgui::UiDialogRef::close_fn();
  // A dialog closed any other way answers too, so this never waits past the close.
  (void)orblib::task::spawn(orbgui::dialog_close_guard(slot));
  auto task = orbgui::dialog_result_task(std::move(opener), slot, std::move(desc), std::move(tmpl));
  const uint8_t answer = co_await task;
  // Whatever is not Save counts as cancelled.
  if (answer != 1) co_return std::nullopt;
  // The text is returned as typed; apply_folder_rename trims it.
  co_return *d->name.lock();
}

}  // namespace

std::function<orblib::Future<std::optional<std::string>>(std::string current)> folder_name_dialog(
    orbgui::UiNodePtr opener) {
  // The opener is copied for each call, so the returned function can be used more than once.
  return [opener = std::move(opener)](std::string current) {
    return fp_ask_name(opener, std::move(current));
  };
}

orblib::Future<void> dialog_folder_name(std::shared_ptr<FolderPopupState> st) {
  // The dialog opens in the popup's window.
  auto ask = st->ask_name ? st->ask_name : folder_name_dialog(st->queue.node);
  // `ask` is kept as a local for the whole wait: if it holds a coroutine lambda, the captures live
  // in the lambda object and must outlast the await.
  auto asked = ask(st->name());
  std::optional<std::string> name = co_await asked;
  if (!name) co_return;
  apply_folder_rename(*st, *name);
}

}  // namespace tarnoli::gui::home
