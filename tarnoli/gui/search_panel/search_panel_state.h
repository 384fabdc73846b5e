// The search panel's shared record: what the user typed, the home grid's layout, the editing
// and drag state, the open windows, the keys of the results on show and the one keyboard
// selection that runs over the grid and then the result list. Widgets change it on the UI
// thread; the result-building task reads it from workers and hands its results back into it.
//
//   auto state = SearchPanelState::create(watcher, apps, behavior_layout().order);
//   state->set_on_changed([weak] { spawn_search_result_task(weak); });
//   state->set_query("zg");                  // notifies, resets the selection, scrolls up
//   state->move_selection(Direction::Down);  // the first grid cell or result
//   state->activate_selected();              // Enter
//
// Locking: one record lock, then the lock of the one field an operation touches, each held
// for a copy, a swap or a test. on_changed, on_editing_changed and focus_input run under the
// record lock and must not call back into the record on that thread; on_selection_set runs
// after the locks are released.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "orbgui/ui/ui_geometry/common.h"
#include "orbgui/ui/ui_widget/ui_widget.h"
#include "orblib/sync/tiny_lock.h"
#include "tarnoli/data/layout.h"
#include "tarnoli/modules/system_apps/catalog/state.h"
#include "tarnoli/modules/task_runner/task_state.h"
#include "tarnoli/windows_management/watcher.h"

namespace tarnoli::gui::search_panel {

namespace wm = windows_management;

// What a result row stands for.
struct WindowKey {
  uint64_t id = 0;
  friend bool operator==(const WindowKey&, const WindowKey&) = default;
};
struct AppKey {
  std::string bundle_id;
  friend bool operator==(const AppKey&, const AppKey&) = default;
};
struct TaskKey {
  uint64_t id = 0;
  friend bool operator==(const TaskKey&, const TaskKey&) = default;
};
struct AddableKey {
  std::string bundle_id;
  std::filesystem::path app_path;
  friend bool operator==(const AddableKey&, const AddableKey&) = default;
};
using SearchResultKey = std::variant<WindowKey, AppKey, TaskKey, AddableKey>;

// A home-grid cell: an app cell by its path, a folder by its id.
using CellKey = data::LayoutCellKey;

// What is being dragged in layout editing.
struct DragNone {
  friend bool operator==(const DragNone&, const DragNone&) = default;
};
struct DragCell {
  CellKey key;
  friend bool operator==(const DragCell&, const DragCell&) = default;
};
struct DragAddableApp {
  std::filesystem::path app_path;
  friend bool operator==(const DragAddableApp&, const DragAddableApp&) = default;
};
using DragSource = std::variant<DragNone, DragCell, DragAddableApp>;

struct PointF {
  float x = 0;
  float y = 0;
  friend bool operator==(const PointF&, const PointF&) = default;
};

enum class Direction : uint8_t { Up, Down, Left, Right };

// A result-building run's stamp: runs are numbered at spawn, and what a run posts carries its
// number so that an older run never replaces what a newer one showed.
using RunGeneration = uint64_t;

struct SearchResultsUpdate;
class SearchPanelState;

// The result list as the state reaches it: each call queues work for the list's next update
// pass on the main thread. A closed list drops what is posted to it.
class ResultListPort {
 public:
  virtual ~ResultListPort() = default;
  // False (and the update dropped) when the list is gone.
  virtual bool post_results(SearchResultsUpdate update) = 0;
  virtual void post_selection(std::optional<size_t> selection) = 0;
};
// The home grid: its tiles (built on a worker) and its selection. Applying tiles, the grid
// first asks take_grid_generation and drops them when an older run built them.
class GridPort {
 public:
  virtual ~GridPort() = default;
  virtual void post_items(std::vector<orbgui::UiWidgetBox> tiles, RunGeneration generation) = 0;
  virtual void post_selection(std::optional<size_t> selection) = 0;
};
// The scroll area holding the grid and the list.
class ScrollPort {
 public:
  virtual ~ScrollPort() = default;
  virtual void scroll_to_top() = 0;
};

// What activation calls outside the panel: the shell's launch and its launched flag, the
// task runner, the toasts. The defaults are the program's; tests stand in for them.
struct ActivationHooks {
  // Starts an app by bundle id (the shell's launch_app, which also sets the launched flag).
  std::function<void(const std::string& bundle_id, const system_apps::SystemAppsState&)> launch_app;
  // Sets the shell's launched flag (windows and tasks).
  std::function<void()> mark_launched;
  // Starts a run; the default spawns task_runner::launch_task and logs its failure.
  std::function<void(std::shared_ptr<task_runner::TaskRunnerState>, uint64_t id)> launch_task;
  // Shows an info toast with a localized text key.
  std::function<void(uint32_t text_key)> show_info_toast;
};

// The activation error texts the panel tells apart.
inline constexpr std::string_view kSandboxedMultiWindowError =
    "sandboxed: multi-window app — specific-window switch unavailable";
inline constexpr std::string_view kOtherDesktopError =
    "window not on the current desktop — cannot jump to it directly";
// Toast texts of those two errors.
inline constexpr uint32_t kSandboxedToastKey = 240;
inline constexpr uint32_t kOtherDesktopToastKey = 241;

using ActivationError = std::string;
using AppList = std::shared_ptr<const std::vector<system_apps::ScannedApp>>;

class SearchPanelState : public std::enable_shared_from_this<SearchPanelState> {
 public:
  static std::shared_ptr<SearchPanelState> create(std::shared_ptr<wm::Watcher> window_watcher,
                                                  AppList apps,
                                                  std::vector<data::LayoutCell> layout);

  // ---- plain accessors ----
  std::string query();
  std::vector<data::LayoutCell> layout();
  void set_layout(std::vector<data::LayoutCell> cells);
  size_t layout_len();
  bool is_editing();
  AppList apps();
  void set_apps(AppList apps);
  std::shared_ptr<task_runner::TaskRunnerState> task_store();
  void set_task_store(std::shared_ptr<task_runner::TaskRunnerState> store);
  std::optional<system_apps::SystemAppsState> system_apps();
  void set_system_apps(std::optional<system_apps::SystemAppsState> state);
  bool is_dragging();
  DragSource drag_source();
  void set_drag_source(DragSource v);
  std::optional<PointF> drag_pointer();
  void set_drag_pointer(std::optional<PointF> p);
  size_t grid_columns();
  void set_grid_columns(size_t c);
  size_t layout_columns();
  void set_layout_columns(size_t c);
  float grid_width();
  void set_grid_width(float w);
  orbgui::Rect grid_rect();
  void set_grid_rect(orbgui::Rect r);
  std::vector<SearchResultKey> result_keys();
  void set_result_keys(std::vector<SearchResultKey> keys);
  std::optional<size_t> grid_selection();
  void set_grid_selection(std::optional<size_t> s);
  void set_list_selection(std::optional<size_t> s);
  // The list selection while the selection belongs to the list, else none.
  std::optional<size_t> list_selection();
  bool selection_in_list();
  void set_selection_in_list(bool v);
  std::vector<wm::WindowInfo> open_windows();
  void set_open_windows(std::vector<wm::WindowInfo> windows);
  // Rectangles the rows of layout editing report, by app path; added or replaced, never
  // removed.
  void report_addable_row_rect(const std::filesystem::path& app_path, orbgui::Rect r);
  std::vector<std::pair<std::filesystem::path, orbgui::Rect>> addable_row_rects();

  // ---- wiring ----
  void set_on_changed(std::function<void()> cb);
  void set_on_editing_changed(std::function<void(bool)> cb);
  void set_focus_input(std::function<void()> cb);
  void set_on_selection_set(std::shared_ptr<std::function<void()>> cb);
  void set_list_port(std::shared_ptr<ResultListPort> port);
  void set_grid_port(std::shared_ptr<GridPort> port);
  void set_scroll_port(std::shared_ptr<ScrollPort> port);
  // A registration that lives as long as the record.
  void add_subscription(std::shared_ptr<void> handle);
  void set_hooks(ActivationHooks hooks);
  // The process id whose windows are this program's own (foreign_windows leaves them out).
  void set_own_pid(int32_t pid);

  // ---- derived ----
  // The home grid is on show: editing, or nothing typed.
  bool shows_grid();
  size_t grid_len();
  std::vector<wm::WindowInfo> foreign_windows();
  // Paths of the apps that own a window of another process: by bundle path, then exec path.
  std::unordered_set<std::string> running_app_paths();

  // ---- operations ----
  // Always notifies (the same text again too), resets the selection and scrolls to the top.
  void set_query(std::string text);
  void notify_changed();
  void set_editing(bool on);
  void focus_search_input();
  void reset_selection();
  // A combined index (grid cells first while the grid shows, then result rows), or none.
  void set_selection(std::optional<size_t> index);
  // Never wraps: stepping off either end clears the selection.
  void move_selection(Direction d);
  void post_selection();
  void post_grid_items(std::vector<orbgui::UiWidgetBox> tiles, RunGeneration generation = 0);
  // Queues a run's results on the list; false (and dropped) without an open list.
  bool post_results(SearchResultsUpdate update);
  // Copies the watcher's list, then rescans at once, after 350 and after 650 more ms,
  // cancelling a series still running from an earlier call.
  void refresh_open_windows();
  // Nothing when an app cell or a folder member already has the path.
  void add_app_to_layout(std::string bundle_id, std::filesystem::path app_path);
  void remove_layout_cell(const CellKey& key);

  // ---- activation (UI thread) ----
  std::optional<ActivationError> activate_selected();
  std::optional<ActivationError> activate_result(size_t index);
  void launch_app(const std::string& bundle_id);
  std::optional<ActivationError> activate_window(uint64_t window_id);
  // A window row's click: toasts for the two errors the user can act on, a warning else.
  void activate_window_result(uint64_t window_id);

  // ---- run generations ----
  RunGeneration next_generation();
  RunGeneration latest_generation() const { return spawned_.load(std::memory_order_acquire); }
  // True when `g` is not older than the newest update the list (or the grid) applied; the
  // newest applied becomes `g`. 0 (an unstamped post) is always taken.
  bool take_list_generation(RunGeneration g);
  bool take_grid_generation(RunGeneration g);

  explicit SearchPanelState(std::shared_ptr<wm::Watcher> window_watcher, AppList apps,
                            std::vector<data::LayoutCell> layout);

 private:
  template <class T>
  using Field = orblib::TinyLockRaw<T>;
  // Runs `fn` on the field's value under the record lock and the field's lock.
  template <class T, class F>
  auto with(Field<T>& field, F&& fn) {
    record_.lock();
    struct Release {
      orblib::TinyLockByte& l;
      ~Release() { l.unlock(); }
    } release{record_};
    auto g = field.lock();
    return fn(*g);
  }
  template <class T>
  T get(Field<T>& f) {
    return with(f, [](T& v) { return v; });
  }
  template <class T>
  void put(Field<T>& f, T value) {
    T old = with(f, [&](T& v) { return std::exchange(v, std::move(value)); });
    (void)old;  // dropped after the locks are released
  }
  void launch_first_app_of(const data::LayoutCell& cell);
  bool take_generation(std::atomic<RunGeneration>& newest, RunGeneration g);

  orblib::TinyLockByte record_;
  std::shared_ptr<wm::Watcher> window_watcher_;  // never replaced
  Field<std::vector<wm::WindowInfo>> open_windows_;
  Field<AppList> apps_;
  Field<std::shared_ptr<task_runner::TaskRunnerState>> task_store_;
  Field<std::optional<system_apps::SystemAppsState>> system_apps_;
  Field<std::string> query_;
  Field<std::shared_ptr<ScrollPort>> scroll_updater_;
  Field<std::optional<size_t>> list_selection_;
  Field<std::optional<size_t>> grid_selection_;
  Field<std::vector<SearchResultKey>> result_keys_;
  Field<std::shared_ptr<ResultListPort>> list_updater_;
  Field<std::function<void()>> on_changed_;
  Field<std::function<void()>> focus_input_;
  Field<std::shared_ptr<std::function<void()>>> on_selection_set_;
  Field<std::vector<std::shared_ptr<void>>> subscriptions_;
  Field<std::vector<data::LayoutCell>> layout_;
  Field<std::vector<std::pair<std::filesystem::path, orbgui::Rect>>> addable_row_rects_;
  Field<std::shared_ptr<GridPort>> grid_updater_;
  Field<float> grid_width_;
  Field<size_t> grid_columns_{size_t{6}};
  Field<size_t> layout_columns_{size_t{6}};
  Field<DragSource> drag_;
  Field<std::optional<PointF>> drag_pointer_;
  Field<std::function<void(bool)>> on_editing_changed_;
  Field<orbgui::Rect> grid_rect_;
  Field<bool> selection_in_list_{true};
  Field<bool> editing_{false};
  // Beside the record: not shared state of the panel but of its wiring and its runs.
  Field<ActivationHooks> hooks_;
  std::atomic<int32_t> own_pid_;
  std::atomic<RunGeneration> spawned_{0};
  std::atomic<RunGeneration> list_applied_{0};
  std::atomic<RunGeneration> grid_applied_{0};
};

// The first app a layout cell launches: an app cell's own, a folder's first member's; none
// for an empty folder.
std::optional<std::string> first_app_bundle_id(const data::LayoutCell& cell);

// The program's activation hooks: the panel's launched flag (orbgui::panel_auto_close),
// the shell's launch_app, task_runner's launch_task spawned with its failure logged, and no
// toast until the panel installs one.
ActivationHooks default_activation_hooks();

}  // namespace tarnoli::gui::search_panel
