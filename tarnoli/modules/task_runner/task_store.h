// The database side of the task runner: the two stored lists ("TaskRunner.tasks", one
// serialized `TaskInfo` per row; "TaskRunner.icons", one image per row) behind a small
// storage interface, and the write sequences of an added, edited or removed task.
//
//   auto manager = std::make_shared<TaskListManager>(std::make_unique<MemTaskListStore>());
//   auto save = save_task_rows(manager, info, icon, stored_icon, std::nullopt);
//   auto saved = co_await save;              // {the new task's id (its row index), record}
//
// A row index is handed out once and never reused, so it serves as the task's id.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "orblib/common/error.h"
#include "orblib/sync/async_lock.h"
#include "orblib/task/future.h"
#include "tarnoli/modules/task_runner/task_info.h"

namespace tarnoli::task_runner {

inline constexpr std::string_view kTaskListName = "TaskRunner.tasks";
inline constexpr std::string_view kIconListName = "TaskRunner.icons";

enum class TaskList : uint8_t { Tasks, Icons };

using SharedBytes = std::shared_ptr<const std::vector<uint8_t>>;

// Rows by index in two lists; the changes of one write are kept until `commit`.
class TaskListStore {
 public:
  virtual ~TaskListStore() = default;
  // Appends a row; its index is new (never one handed out before).
  virtual orblib::Result<uint64_t> push(TaskList list, std::span<const uint8_t> row) = 0;
  // Replaces an existing row; an index the list does not hold is an error.
  virtual orblib::Result<void> set(TaskList list, uint64_t index, std::span<const uint8_t> row) = 0;
  // Removes a row; removing an index the list does not hold is not an error.
  virtual orblib::Result<void> remove(TaskList list, uint64_t index) = 0;
  // Compacts the list's storage; the indices stay.
  virtual orblib::Result<void> rearrange(TaskList list) = 0;
  // Makes the changes since the last commit durable, or drops them on failure.
  virtual orblib::Result<void> commit() = 0;
  // Drops the changes since the last commit.
  virtual void rollback() = 0;
  // Every committed row, by increasing index.
  virtual orblib::Result<std::vector<std::pair<uint64_t, std::vector<uint8_t>>>> rows(
      TaskList list) const = 0;
  virtual orblib::Result<std::vector<uint8_t>> row(TaskList list, uint64_t index) const = 0;
};

// Both lists in memory, for tests and tools that need no database.
class MemTaskListStore final : public TaskListStore {
 public:
  orblib::Result<uint64_t> push(TaskList list, std::span<const uint8_t> row) override;
  orblib::Result<void> set(TaskList list, uint64_t index, std::span<const uint8_t> row) override;
  orblib::Result<void> remove(TaskList list, uint64_t index) override;
  orblib::Result<void> rearrange(TaskList list) override;
  orblib::Result<void> commit() override;
  void rollback() override;
  orblib::Result<std::vector<std::pair<uint64_t, std::vector<uint8_t>>>> rows(
      TaskList list) const override;
  orblib::Result<std::vector<uint8_t>> row(TaskList list, uint64_t index) const override;

  // The next write operation fails with this error (tests of the failure path).
  void fail_next(std::string text) { fail_next_ = std::move(text); }
  // Writes an arbitrary committed row (tests of damaged rows).
  void put_raw(TaskList list, uint64_t index, std::vector<uint8_t> row);

 private:
  struct List {
    std::map<uint64_t, std::vector<uint8_t>> rows;
    uint64_t next = 0;
  };
  orblib::Result<void> take_failure();
  List committed_[2];
  List pending_[2];
  bool dirty_ = false;
  std::optional<std::string> fail_next_;
};

// The storage behind one async lock: every write sequence holds it throughout.
class TaskListManager {
 public:
  explicit TaskListManager(std::unique_ptr<TaskListStore> store) : store_(std::move(store)) {}
  orblib::AsyncLock<std::unique_ptr<TaskListStore>>& lock() { return store_; }

 private:
  orblib::AsyncLock<std::unique_ptr<TaskListStore>> store_;
};

// Writes an added (`id` none) or edited task: the icon is replaced only when `icon` is given
// and is not the very same shared bytes as `stored_icon`. Returns the task id and the record
// as written (its `icon` index updated). On an error nothing is committed.
orblib::Future<orblib::Result<std::pair<uint64_t, TaskInfo>>> save_task_rows(
    std::shared_ptr<TaskListManager> manager, TaskInfo info, SharedBytes icon,
    SharedBytes stored_icon, std::optional<uint64_t> id);
// Removes a task's row and its icon row.
orblib::Future<orblib::Result<void>> remove_task_rows(std::shared_ptr<TaskListManager> manager,
                                                      uint64_t id, TaskInfo info);

}  // namespace tarnoli::task_runner
