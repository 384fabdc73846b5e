/*
 * Holds the search panel's state and drives it from typing to launching. A changed query or
 * editing mode is stored, announced through on_changed and followed by a cleared selection;
 * finished runs come back through post_results and post_grid_items, which forward to the list and
 * grid ports. The selection lives in two optional indexes and a flag telling which of them counts,
 * and set_selection and move_selection map a single combined index onto them. Activation turns the
 * selected entry into a call on one of the hooks, the window platform or the layout. Ports and
 * callbacks are optional: until they are wired, the calls meant for them do nothing.
 */
#include "tarnoli/gui/search_panel/search_panel_state.h"

#include <unistd.h>

#include <algorithm>

#include "orbgui/ui/main_window/main_window.h"
#include "orblib/macros/logger.h"
#include "orblib/task/task.h"
#include "tarnoli/gui/panel_launch.h"
#include "tarnoli/gui/search_panel/search_results.h"

namespace tarnoli::gui::search_panel {

namespace {

constexpr std::string_view kLogTarget = "tarnoli::gui::widgets::search_panel::state";
// Passed explicitly to ORB_WARN_T, so that failed window activations are logged under the result
// list's name.
constexpr std::string_view kResultListTarget =
    "tarnoli::gui::widgets::search_panel::search_result_list";

// The parameters are taken by value so that the coroutine frame owns them after the hook that
// spawned it has returned. The task is detached and nobody receives its result, so a failure can
// only be logged here.
orblib::Future<void> run_task_launch(std::shared_ptr<task_runner::TaskRunnerState> store,
                                     uint64_t id) {
  auto launching = task_runner::launch_task(std::move(store), id);
  auto r = co_await launching;
  if (!r) ORB_WARN("task_runner: launch task {} failed: {}", id, r.error().message);
}

}  // namespace

// Both mark_launched and launch_app set the auto-close flag, which is why
// SearchPanelState::launch_app does not call mark_launched as well.
ActivationHooks default_activation_hooks() {
  ActivationHooks h;
  h.mark_launched = [] { orbgui::panel_auto_close().store(true); };
  h.launch_app = [](const std::string& bundle_id, const system_apps::SystemAppsState& apps) {
    // The attempt counts as a launch whether or not it starts.
    orbgui::panel_auto_close().store(true);
    // The hook only borrows the apps state, so the launch is given its own shared copy.
    panel::launch_app(std::nullopt, std::make_shared<system_apps::SystemAppsState>(apps),
                      bundle_id);
  };
  h.launch_task = [](std::shared_ptr<task_runner::TaskRunnerState> store, uint64_t id) {
    orblib::task::spawn(run_task_launch(std::move(store), id)).detach();
  };
  h.show_info_toast = [](uint32_t) {};
  return h;
}

// A layout cell that is not an AppCell is taken to be a FolderCell; std::get would throw for a
// further kind of cell, which would need its own branch here.
std::optional<std::string> first_app_bundle_id(const data::LayoutCell& cell) {
  if (const auto* app = std::get_if<data::AppCell>(&cell)) return app->bundle_id;
  const auto& folder = std::get<data::FolderCell>(cell);
  if (folder.apps.empty()) return std::nullopt;
  return folder.apps.front().bundle_id;
}

SearchPanelState::SearchPanelState(std::shared_ptr<wm::Watcher> window_watcher, AppList apps,
                                   std::vector<data::LayoutCell> layout)
    : window_watcher_(std::move(window_watcher)),
      apps_(std::move(apps)),
      layout_(std::move(layout)),
      hooks_(default_activation_hooks()),
      own_pid_(static_cast<int32_t>(::getpid())) {}

std::shared_ptr<SearchPanelState> SearchPanelState::create(
    std::shared_ptr<wm::Watcher> window_watcher, AppList apps,
    std::vector<data::LayoutCell> layout) {
  // A null list becomes an empty one, so readers can dereference what apps() returns. set_apps
  // does the same; calling the constructor directly skips this step.
  if (!apps) apps = std::make_shared<const std::vector<system_apps::ScannedApp>>();
  return std::make_shared<SearchPanelState>(std::move(window_watcher), std::move(apps),
                                            std::move(layout));
}

// ---- plain accessors ----

std::string SearchPanelState::query() {
  return get(query_);
}
std::vector<data::LayoutCell> SearchPanelState::layout() {
  return get(layout_);
}
void SearchPanelState::set_layout(std::vector<data::LayoutCell> cells) {
  put(layout_, std::move(cells));
}
// Reads the size under the locks instead of copying the whole layout, which matters because
// grid_len asks for it on every selection step.
size_t SearchPanelState::layout_len() {
  return with(layout_, [](auto& v) { return v.size(); });
}
bool SearchPanelState::is_editing() {
  return get(editing_);
}
AppList SearchPanelState::apps() {
  return get(apps_);
}
void SearchPanelState::set_apps(AppList apps) {
  if (!apps) apps = std::make_shared<const std::vector<system_apps::ScannedApp>>();
  put(apps_, std::move(apps));
}
std::shared_ptr<task_runner::TaskRunnerState> SearchPanelState::task_store() {
  return get(task_store_);
}
void SearchPanelState::set_task_store(std::shared_ptr<task_runner::TaskRunnerState> store) {
  put(task_store_, std::move(store));
}
std::optional<system_apps::SystemAppsState> SearchPanelState::system_apps() {
  return get(system_apps_);
}
void SearchPanelState::set_system_apps(std::optional<system_apps::SystemAppsState> state) {
  put(system_apps_, std::move(state));
}
bool SearchPanelState::is_dragging() {
  return with(drag_, [](DragSource& d) { return !std::holds_alternative<DragNone>(d); });
}
DragSource SearchPanelState::drag_source() {
  return get(drag_);
}
void SearchPanelState::set_drag_source(DragSource v) {
  put(drag_, std::move(v));
}
std::optional<PointF> SearchPanelState::drag_pointer() {
  return get(drag_pointer_);
}
void SearchPanelState::set_drag_pointer(std::optional<PointF> p) {
  put(drag_pointer_, p);
}
size_t SearchPanelState::grid_columns() {
  return get(grid_columns_);
}
// Stored as given, even 0; move_selection raises it to at least 1 before using it.
void SearchPanelState::set_grid_columns(size_t c) {
  put(grid_columns_, c);
}
size_t SearchPanelState::layout_columns() {
  return get(layout_columns_);
}
void SearchPanelState::set_layout_columns(size_t c) {
  put(layout_columns_, c);
}
float SearchPanelState::grid_width() {
  return get(grid_width_);
}
void SearchPanelState::set_grid_width(float w) {
  put(grid_width_, w);
}
orbgui::Rect SearchPanelState::grid_rect() {
  return get(grid_rect_);
}
void SearchPanelState::set_grid_rect(orbgui::Rect r) {
  put(grid_rect_, r);
}
std::vector<SearchResultKey> SearchPanelState::result_keys() {
  return get(result_keys_);
}
void SearchPanelState::set_result_keys(std::vector<SearchResultKey> keys) {
  put(result_keys_, std::move(keys));
}
// Returns the stored index even while the selection belongs to the list, unlike list_selection,
// which checks the flag first.
std::optional<size_t> SearchPanelState::grid_selection() {
  return get(grid_selection_);
}
// Stores only: neither the flag nor the ports follow. Use set_selection to move the selection as a
// whole.
void SearchPanelState::set_grid_selection(std::optional<size_t> s) {
  put(grid_selection_, s);
}
void SearchPanelState::set_list_selection(std::optional<size_t> s) {
  put(list_selection_, s);
}
std::optional<size_t> SearchPanelState::list_selection() {
  if (!selection_in_list()) return std::nullopt;
  return get(list_selection_);
}
bool SearchPanelState::selection_in_list() {
  return get(selection_in_list_);
}
void SearchPanelState::set_selection_in_list(bool v) {
  put(selection_in_list_, v);
}
std::vector<wm::WindowInfo> SearchPanelState::open_windows() {
  return get(open_windows_);
}
void SearchPanelState::set_open_windows(std::vector<wm::WindowInfo> windows) {
  put(open_windows_, std::move(windows));
}
// Search and write happen in one locked step, so two reports for the same path cannot both append.
// The return inside the loop leaves the lambda, not just the loop, which keeps the append for
// paths not seen before.
void SearchPanelState::report_addable_row_rect(const std::filesystem::path& app_path,
                                               orbgui::Rect r) {
  with(addable_row_rects_, [&](auto& rects) {
    for (auto& [path, rect] : rects) {
      if (data::paths_equal(path, app_path)) {
        rect = r;
        return;
      }
    }
    rects.emplace_back(app_path, r);
  });
}
std::vector<std::pair<std::filesystem::path, orbgui::Rect>> SearchPanelState::addable_row_rects() {
  return get(addable_row_rects_);
}

// ---- wiring ----

void SearchPanelState::set_on_changed(std::function<void()> cb) {
  put(on_changed_, std::move(cb));
}
void SearchPanelState::set_on_editing_changed(std::function<void(bool)> cb) {
  put(on_editing_changed_, std::move(cb));
}
void SearchPanelState::set_focus_input(std::function<void()> cb) {
  put(focus_input_, std::move(cb));
}
// Held through a shared_ptr so that set_selection can copy the pointer out and run the callback
// with no lock held.
void SearchPanelState::set_on_selection_set(std::shared_ptr<std::function<void()>> cb) {
  put(on_selection_set_, std::move(cb));
}
void SearchPanelState::set_list_port(std::shared_ptr<ResultListPort> port) {
  put(list_updater_, std::move(port));
}
void SearchPanelState::set_grid_port(std::shared_ptr<GridPort> port) {
  put(grid_updater_, std::move(port));
}
void SearchPanelState::set_scroll_port(std::shared_ptr<ScrollPort> port) {
  put(scroll_updater_, std::move(port));
}
void SearchPanelState::add_subscription(std::shared_ptr<void> handle) {
  with(subscriptions_, [&](auto& subs) { subs.push_back(std::move(handle)); });
}
void SearchPanelState::set_hooks(ActivationHooks hooks) {
  put(hooks_, std::move(hooks));
}
void SearchPanelState::set_own_pid(int32_t pid) {
  own_pid_.store(pid);
}

// ---- derived ----

bool SearchPanelState::shows_grid() {
  return is_editing() || with(query_, [](std::string& q) { return q.empty(); });
}

// The offset at which result rows begin in the combined index. It is 0 while the grid is hidden:
// with 12 cells and a query typed outside editing, combined index 0 is the first result, not the
// first cell.
size_t SearchPanelState::grid_len() {
  return shows_grid() ? layout_len() : 0;
}

// Filters a copy, so the stored list still includes this program's own windows.
std::vector<wm::WindowInfo> SearchPanelState::foreign_windows() {
  auto windows = open_windows();
  const int32_t own = own_pid_.load();
  std::erase_if(windows, [own](const wm::WindowInfo& w) { return w.pid == own; });
  return windows;
}

// Looks each foreign window up in the scanned-apps snapshot and collects the path of the entry
// found, not the window's own path, so the set can be compared with scanned apps. The result is
// empty when there are no foreign windows or no snapshot.
std::unordered_set<std::string> SearchPanelState::running_app_paths() {
  std::unordered_set<std::string> out;
  auto windows = foreign_windows();
  if (windows.empty()) return out;
  auto snapshot = system_apps::scanned_apps_snapshot();
  if (!snapshot) return out;
  for (const auto& w : windows) {
    // An empty bundle path counts as a miss without a lookup. The exec path is then tried in both
    // cases, bundle path empty or unknown.
    auto it = w.app_bundle_path.empty() ? snapshot->end() : snapshot->find(w.app_bundle_path);
    if (it == snapshot->end() && !w.app_exec_path.empty()) it = snapshot->find(w.app_exec_path);
    if (it != snapshot->end()) out.insert(it->second.path);
  }
  return out;
}

// ---- operations ----

void SearchPanelState::set_query(std::string text) {
  put(query_, std::move(text));
  notify_changed();
  reset_selection();
  if (auto scroll = get(scroll_updater_)) scroll->scroll_to_top();
}

void SearchPanelState::notify_changed() {
  with(on_changed_, [](std::function<void()>& cb) {
    if (cb) cb();
  });
}

// The flag is stored first because shows_grid depends on it. Entering or leaving editing can
// change grid_len, and with it what a combined index means, so the old selection is cleared rather
// than carried over.
void SearchPanelState::set_editing(bool on) {
  put(editing_, on);
  with(on_editing_changed_, [on](std::function<void(bool)>& cb) {
    if (cb) cb(on);
  });
  reset_selection();
  notify_changed();
}

void SearchPanelState::focus_search_input() {
  with(focus_input_, [](std::function<void()>& cb) {
    if (cb) cb();
  });
}

// This is the panel's "nothing selected" state: the flag points to the list and both indexes are
// empty. From here move_selection starts at either end and activate_selected falls back to its
// default entry.
void SearchPanelState::reset_selection() {
  put(selection_in_list_, true);
  put(grid_selection_, std::optional<size_t>());
  put(list_selection_, std::optional<size_t>());
  post_selection();
}

// Splits the combined index at grid_len. With 12 cells on show, 3 selects grid cell 3 and 14
// selects result 2. The other side's index is cleared each time, so at most one is set. The upper
// end is not checked here; activate_result and activate_selected test the index when it is used.
void SearchPanelState::set_selection(std::optional<size_t> index) {
  if (!index) {
    reset_selection();
    focus_search_input();
    return;
  }
  const size_t g = grid_len();
  if (*index < g) {
    put(selection_in_list_, false);
    put(list_selection_, std::optional<size_t>());
    put(grid_selection_, std::optional<size_t>(*index));
  } else {
    put(selection_in_list_, true);
    put(grid_selection_, std::optional<size_t>());
    put(list_selection_, std::optional<size_t>(*index - g));
  }
  post_selection();
  // Reached only for a real selection; clearing has returned above after moving the focus to the
  // search input.
  if (auto cb = get(on_selection_set_); cb && *cb) (*cb)();
}

// Works on the combined index: g grid cells, then n result rows. The current position is worked
// out first, then the list and the grid each apply their own rules, and the new position goes
// through set_selection, which also posts it.
void SearchPanelState::move_selection(Direction d) {
  const size_t g = grid_len();
  const size_t n = with(result_keys_, [](auto& k) { return k.size(); });
  // With 0 columns Up and Down would compute the same index again and the selection would be
  // stuck.
  const size_t c = std::max<size_t>(1, grid_columns());
  std::optional<size_t> current;
  if (!selection_in_list() && g > 0) {
    current = get(grid_selection_);
  } else if (auto l = get(list_selection_)) {
    current = *l + g;
  }
  const bool back = d == Direction::Up || d == Direction::Left;
  if (!current) {
    if (g + n == 0) return;
    // With nothing selected, Down and Right enter at the first entry and Up and Left at the last
    // one, g + n - 1. The test above keeps that subtraction from wrapping when there are no
    // entries.
    set_selection(back ? g + n - 1 : 0);
    return;
  }
  const size_t i = *current;
  if (i >= g) {
    if (back) {
      // Going back from the first result enters the last grid cell; without a grid it clears the
      // selection. Up and Left act alike in the list, as do Down and Right.
      if (i == g) {
        set_selection(g > 0 ? std::optional<size_t>(g - 1) : std::nullopt);
      } else {
        set_selection(i - 1);
      }
    } else {
      // With g = 12 and n = 3, index 13 moves to 14, while 14 gives 14 - 12 + 1 = 3 and clears.
      // Adding 1 instead of subtracting it from n keeps the unsigned test right when n is 0, and
      // an index left over from a longer list clears too.
      set_selection(i - g + 1 >= n ? std::nullopt : std::optional<size_t>(i + 1));
    }
    return;
  }
  switch (d) {
    case Direction::Up:
      // From the top row there is no cell above, so the selection is cleared and the focus returns
      // to the input.
      set_selection(i >= c ? std::optional<size_t>(i - c) : std::nullopt);
      break;
    case Direction::Down:
      // With 14 cells in 6 columns, 3 moves to 9; from 9 the target 15 does not exist, so the
      // selection goes to index 14, the first result, even though a shorter last row lies between.
      // Without results it is cleared.
      if (i + c < g) {
        set_selection(i + c);
      } else {
        set_selection(n > 0 ? std::optional<size_t>(g) : std::nullopt);
      }
      break;
    // Left and Right step by cell order, so Left from cell 6 goes to cell 5 at the end of the row
    // above. At the first and last cell they do nothing and so never leave the grid.
    case Direction::Left:
      if (i > 0) set_selection(i - 1);
      break;
    case Direction::Right:
      if (i + 1 < g) set_selection(i + 1);
      break;
  }
}

// Sends both selections, so the side that lost the selection is told to drop its mark. Each port
// is copied out before the call, which keeps it alive meanwhile and leaves no lock held.
void SearchPanelState::post_selection() {
  const bool in_list = selection_in_list();
  const auto grid_sel = in_list ? std::nullopt : get(grid_selection_);
  if (auto grid = get(grid_updater_)) grid->post_selection(grid_sel);
  const auto list_sel = get(list_selection_);
  if (auto list = get(list_updater_)) list->post_selection(list_sel);
}

void SearchPanelState::post_grid_items(std::vector<orbgui::UiWidgetBox> tiles,
                                       RunGeneration generation) {
  if (auto grid = get(grid_updater_)) grid->post_items(std::move(tiles), generation);
}

bool SearchPanelState::post_results(SearchResultsUpdate update) {
  auto list = get(list_updater_);
  return list && list->post_results(std::move(update));
}

void SearchPanelState::refresh_open_windows() {
  if (!window_watcher_) return;
  // Puts the windows known so far on show at once. The burst spawned below runs on its own, and
  // this method does not copy its findings into the record.
  set_open_windows(window_watcher_->windows());
  auto job = window_watcher_->new_refresh();
  orblib::task::spawn(wm::watcher::scan_burst(window_watcher_, std::move(job))).detach();
}

// Test and append share one locked step, so the same path cannot be added twice by concurrent
// calls. The change is not announced; activate_result calls notify_changed afterwards.
void SearchPanelState::add_app_to_layout(std::string bundle_id, std::filesystem::path app_path) {
  with(layout_, [&](std::vector<data::LayoutCell>& cells) {
    if (data::layout_contains_app_path(cells, app_path)) return;
    cells.emplace_back(data::AppCell{std::move(bundle_id), std::move(app_path)});
  });
}

// A key that is no longer in the layout is ignored. As with adding, announcing the change is left
// to the caller.
void SearchPanelState::remove_layout_cell(const CellKey& key) {
  with(layout_, [&](std::vector<data::LayoutCell>& cells) {
    if (auto at = data::find_layout_cell(cells, key)) {
      cells.erase(cells.begin() + static_cast<std::ptrdiff_t>(*at));
    }
  });
}

// ---- activation ----

void SearchPanelState::launch_app(const std::string& bundle_id) {
  auto sa = system_apps();
  if (!sa) return;
  auto hooks = get(hooks_);
  if (hooks.launch_app) hooks.launch_app(bundle_id, *sa);
}

// Returns nullopt on success and the error text otherwise. The launched flag is set before the
// attempt, so a failure does not take it back, whereas the switcher records only activations that
// succeeded.
std::optional<ActivationError> SearchPanelState::activate_window(uint64_t window_id) {
  auto hooks = get(hooks_);
  if (hooks.mark_launched) hooks.mark_launched();
  if (!window_watcher_ || !window_watcher_->platform())
    return ActivationError("no window platform");
  auto r = window_watcher_->platform()->activate_window(window_id);
  if (!r) return r.error().to_string();
  window_watcher_->switcher().record_activation(window_id);
  return std::nullopt;
}

void SearchPanelState::activate_window_result(uint64_t window_id) {
  auto err = activate_window(window_id);
  if (!err) return;
  auto hooks = get(hooks_);
  // The errors are told apart by exact text, so the two constants must stay identical to what the
  // platform returns; any difference turns the toast into a log line.
  if (*err == kSandboxedMultiWindowError) {
    if (hooks.show_info_toast) hooks.show_info_toast(kSandboxedToastKey);
  } else if (*err == kOtherDesktopError) {
    if (hooks.show_info_toast) hooks.show_info_toast(kOtherDesktopToastKey);
  } else {
    ORB_WARN_T(kResultListTarget, "activate window failed: {}", *err);
  }
}

std::optional<ActivationError> SearchPanelState::activate_result(size_t index) {
  auto keys = result_keys();
  // The results may have changed since the index was chosen; an index past the end is ignored and
  // not reported as an error.
  if (index >= keys.size()) return std::nullopt;
  SearchResultKey key = std::move(keys[index]);
  if (const auto* w = std::get_if<WindowKey>(&key)) return activate_window(w->id);
  if (const auto* a = std::get_if<AppKey>(&key)) {
    launch_app(a->bundle_id);
    return std::nullopt;
  }
  if (const auto* t = std::get_if<TaskKey>(&key)) {
    auto hooks = get(hooks_);
    if (hooks.mark_launched) hooks.mark_launched();
    if (auto store = task_store(); store && hooks.launch_task) hooks.launch_task(store, t->id);
    return std::nullopt;
  }
  // AddableKey is the one alternative left at this point, and std::get would throw if the variant
  // gained another. Activating such a row adds the app to the layout instead of launching it, then
  // notifies so that the views are rebuilt.
  auto& add = std::get<AddableKey>(key);
  add_app_to_layout(add.bundle_id, add.app_path);
  notify_changed();
  return std::nullopt;
}

void SearchPanelState::launch_first_app_of(const data::LayoutCell& cell) {
  if (auto id = first_app_bundle_id(cell)) launch_app(*id);
}

std::optional<ActivationError> SearchPanelState::activate_selected() {
  if (selection_in_list()) {
    if (auto sel = get(list_selection_)) return activate_result(*sel);
    // With nothing selected and the grid on show outside editing, the first layout cell is
    // launched. If that cell is an empty folder nothing starts, and the results are not tried
    // instead. While editing, with a query typed or with an empty layout, the first result is
    // activated.
    if (shows_grid() && !is_editing()) {
      auto cells = layout();
      if (!cells.empty()) {
        launch_first_app_of(cells.front());
        return std::nullopt;
      }
    }
    return activate_result(0);
  }
  if (auto sel = get(grid_selection_)) {
    auto cells = layout();
    // The layout can have shrunk since the cell was selected, so the index is checked against the
    // copy that is about to be read.
    if (*sel < cells.size()) launch_first_app_of(cells[*sel]);
  }
  return std::nullopt;
}

// ---- generations ----

RunGeneration SearchPanelState::next_generation() {
  return spawned_.fetch_add(1, std::memory_order_acq_rel) + 1;
}

// Raises the newest applied number to g unless a newer one is already there. With 5 applied, 4 is
// refused, 5 is accepted again and 7 is accepted and stored.
bool SearchPanelState::take_generation(std::atomic<RunGeneration>& newest, RunGeneration g) {
  if (g == 0) return true;
  RunGeneration seen = newest.load(std::memory_order_acquire);
  while (true) {
    if (g < seen) return false;
    // A failed exchange, which the weak form also allows without a conflict, reloads seen. The
    // loop then compares again, so a newer number stored in the meantime still causes g to be
    // refused.
    if (newest.compare_exchange_weak(seen, g, std::memory_order_acq_rel)) return true;
  }
}
// The list and the grid keep separate counters, so a run accepted by one is still judged on its
// own by the other.
bool SearchPanelState::take_list_generation(RunGeneration g) {
  return take_generation(list_applied_, g);
}
bool SearchPanelState::take_grid_generation(RunGeneration g) {
  return take_generation(grid_applied_, g);
}

}  // namespace tarnoli::gui::search_panel
