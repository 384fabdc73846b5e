// The home grid: a module's entries (or the search grid's tiles) as rows of 96 x 96 cells,
// as many per row as the search panel's width holds. Entries arrive as patches from a
// loading task that reads the module's data under its read lock on a runtime worker; the UI
// thread applies them at its next status pass. The panel is reached through `HomeGridHost`
// (the search panel state implements it): its width, its editing mode, and where the
// column count is written back for the selection's arrow keys.
//
//   auto list = std::make_unique<ModuleMainPannelList>(host);
//   orblib::task::spawn(load_module_list(data, list->queue(), cancel, build_tile)).detach();
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "fmt/format.h"
#include "orbgui/ui/ui_widget/ui_widget_base.h"
#include "orbgui/ui/ui_widgets/flex_container.h"
#include "orbgui/ui/ui_widgets/lazy_size_cache.h"
#include "orblib/sync/async_rw_lock.h"
#include "orblib/sync/cancel_flag.h"
#include "orblib/sync/tiny_lock.h"
#include "orblib/task/future.h"

namespace tarnoli::gui::widgets {

// Cell edge, gap between cells, and their sum: the stride of one column.
inline constexpr float kGridCell = 96;
inline constexpr float kGridGap = 8;
inline constexpr float kGridStride = kGridCell + kGridGap;
// Columns for a width the panel does not know yet (zero, negative or not a number).
inline constexpr uint32_t kGridDefaultColumns = 6;
inline constexpr uint32_t kGridMaxColumns = 1024;
// No row selected.
inline constexpr uint8_t kNoGridSelection = 255;

// floor((width + 8) / 104), clamped to 1 ... 1024; 6 for a width that is not finite and
// positive. Never converts an out-of-range float.
uint32_t grid_column_count(float width);

// The search panel as the grid sees it; every call takes the panel's own lock.
class HomeGridHost {
 public:
  virtual ~HomeGridHost() = default;
  virtual float available_width() = 0;
  virtual bool layout_editing() = 0;
  virtual void set_columns(uint32_t columns) = 0;
};

// One shown entry: the key of the data entry and its tile.
struct ModuleListEntry {
  std::string key;
  orbgui::UiWidgetBox widget;
};

// What a loading task hands the list: tiles for keys not shown yet, every key the data
// still holds, and the task's cancel flag.
struct ModuleListPatch {
  std::vector<ModuleListEntry> new_entries;
  std::unordered_set<std::string> keys;
  orblib::CancelFlag cancel;
};

// The list's side that tasks reach from any thread: pending patches and the keys shown,
// under one byte lock. Pushing marks the list's node for update; a closed queue (the list
// is gone) drops what is pushed.
class ModuleListQueue {
 public:
  explicit ModuleListQueue(orbgui::UiNodePtr node) : node_(std::move(node)) {}
  // False when the queue is closed (the patch is dropped).
  bool push(ModuleListPatch patch);
  std::vector<ModuleListPatch> take();
  void close();
  bool closed();
  bool shows(const std::string& key);
  void set_shown(std::unordered_set<std::string> keys);

 private:
  orblib::TinyLockByte lock_;
  std::vector<ModuleListPatch> pending_;
  std::unordered_set<std::string> shown_;
  bool closed_ = false;
  orbgui::UiNodePtr node_;
};

// The cell `index` of a grid (a column of rows of cells, each cell a 96 x 96 box around its
// item) laid out in `columns` columns (0 counts as 1): the item widget, or null when the
// row or the cell is missing or not of the grid's types.
orbgui::UiWidget* grid_item_at(orbgui::UiWidget& grid, size_t index, size_t columns);

class ModuleMainPannelList final : public orbgui::UiWidgetBase<ModuleMainPannelList> {
 public:
  explicit ModuleMainPannelList(std::shared_ptr<HomeGridHost> host);
  ~ModuleMainPannelList() override;
  ModuleMainPannelList(const ModuleMainPannelList&) = delete;
  ModuleMainPannelList& operator=(const ModuleMainPannelList&) = delete;

  const std::shared_ptr<ModuleListQueue>& queue() const { return queue_; }

  // Replaces every tile and rebuilds the rows.
  void set_entries(std::vector<ModuleListEntry> entries);
  // Keeps, in order, the tiles whose key the patch still holds, appends its new ones and
  // rebuilds; a cancelled patch changes nothing. Whether it was applied.
  bool apply_patch(ModuleListPatch patch);
  // The keys shown, in order.
  const std::vector<std::string>& keys() const { return keys_; }
  uint32_t columns() const { return columns_; }
  uint8_t selected() const { return selected_; }
  // The item at a flat index, or null.
  orbgui::UiWidget* item_at(size_t index) { return grid_item_at(rows, index, columns_); }
  // Asks the scroll box above to bring the cell at a flat index into view.
  void scroll_item_into_view(size_t index);
  // Whether the rows are the editing hint alone.
  bool shows_hint() const { return hint_; }

  orbgui::UiWidgetChildren& children() override { return rows.children(); }
  void on_status_change(orbgui::UiWidgetAncestors& ancestors, orbgui::UiContext& ctx) override;
  void update_impl(orbgui::UiContextData& ctx) override;
  void size_hints(const orbgui::UiContextMeta& meta,
                  const orbgui::SizeHintVisitor& visit) override {
    rows.size_hints(meta, visit);
  }
  orbgui::UnitLayoutRes layout_impl(const orbgui::UiLayoutInfo& info,
                                    orbgui::UiContextMeta& meta) override {
    return rows.layout(info, meta);
  }
  orbgui::UiWidgetRect place_impl(const orbgui::Rect& rect, orbgui::UiContextData& ctx) override {
    return rows.place(rect, ctx);
  }
  void prepare_render_impl(const orbgui::UiWidgetRect& rect, orbgui::UiContextData& ctx) override {
    register_node_rect(rect, ctx);
    rows.prepare_render(rect, ctx);
  }
  void render_impl(orbgui::UiContextData& ctx) override { rows.render(ctx); }

  orbgui::WidgetNode node;
  // The grid rows, each a row of 96 x 96 cells.
  orbgui::FlexColumn rows;
  orbgui::LazySizeCache layout_cache;
  void debug_fmt(std::string& out) const;

 private:
  // Takes the tiles back out of the rows, in order.
  std::vector<ModuleListEntry> take_entries();
  void rebuild(std::vector<ModuleListEntry> entries);

  std::shared_ptr<HomeGridHost> host_;
  std::shared_ptr<ModuleListQueue> queue_;
  std::vector<std::string> keys_;
  uint32_t columns_ = kGridDefaultColumns;
  uint8_t selected_ = kNoGridSelection;
  bool hint_ = false;
};

// The editing hint shown by an empty grid: a 96 x 96 tile with the hint text in a rounded
// box (padding 6, radius 12, `BgLerpFg` 0.12).
orbgui::UiWidgetBox build_grid_editing_hint();

// The loading task: under the data's read lock, builds a tile (`build(key, value)`) for
// every key the list does not show yet, then queues one patch unless nothing is new or the
// task was cancelled. Keys are shown as their `{}` text.
template <class Map, class Build>
orblib::Future<void> load_module_list(std::shared_ptr<orblib::AsyncRwLock<Map>> data,
                                      std::shared_ptr<ModuleListQueue> queue,
                                      orblib::CancelFlag cancel, Build build) {
  ModuleListPatch patch;
  {
    auto read = data->read();
    auto guard = co_await read;
    for (const auto& [k, v] : *guard) {
      std::string key = fmt::format("{}", k);
      if (!queue->shows(key)) patch.new_entries.push_back({key, build(k, v)});
      patch.keys.insert(std::move(key));
    }
  }
  if (patch.new_entries.empty() || cancel.is_cancelled()) co_return;
  patch.cancel = std::move(cancel);
  queue->push(std::move(patch));
}

}  // namespace tarnoli::gui::widgets
