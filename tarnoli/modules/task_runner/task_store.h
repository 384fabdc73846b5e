// The database side of the task runner: the two stored lists ("TaskRunner.tasks", one
// serialized `TaskInfo` per row; "TaskRunner.icons", one image per row) in a schema of the
// app database, the write sequences of an added, edited or removed task, and the read of
// every stored task.
//
//   auto open = TaskListManager::open_at(db, task_runner_schema_path());
//   auto manager = *co_await open;
//   auto take = manager->lock();
//   auto lists = co_await take;               // held until the task map is updated too
//   auto save = save_task_rows(*lists, info, icon, stored_icon, std::nullopt);
//   auto saved = co_await save;               // {the new task's id (its row index), record}
//
// A task's id is its row index in the task list: it never changes while the task exists,
// and the list hands a removed task's index to a later push.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "orbdb/db/db.h"
#include "orbdb/db_collections/db_bytes_list/pot_ty_bytes_list.h"
#include "orbdb/db_schema/db_schema.h"
#include "orbdb/db_types/db_path.h"
#include "orblib/common/error.h"
#include "orblib/sync/async_lock.h"
#include "orblib/task/future.h"
#include "tarnoli/modules/task_runner/task_info.h"

namespace orbdb {
class DBContextWriteView;
}

namespace tarnoli::task_runner {

inline constexpr std::string_view kTaskListName = "TaskRunner.tasks";
inline constexpr std::string_view kIconListName = "TaskRunner.icons";
// The launcher's schema in the app database, and the task runner's own under it.
inline constexpr std::string_view kAppSchemaName = "app-tarnoli";
inline constexpr std::string_view kModuleSchemaName = "TaskRunner";

// Where the launcher keeps the task runner's lists: its app schema, then the module's own.
orbdb::DBPath task_runner_schema_path();

using SharedBytes = std::shared_ptr<const std::vector<uint8_t>>;

// The database and the handles of the two lists.
struct TaskLists {
  orbdb::DBRef db;
  orbdb::PotTyBytesList<TaskInfo> tasks;
  orbdb::BytesListCore icons;
};

// The lists behind one async lock. Whoever writes them takes it before the write context
// and keeps it through the commit and the task map's update: a context keeps its boxes
// locked until its commit (an overlapping write of the same lists would fail with a
// conflict), and a removed task's index may go to the next add, whose map entry a removal
// updating the map after it would drop. Lock order: this lock, then the database's.
class TaskListManager {
 public:
  explicit TaskListManager(TaskLists lists) : lists_(std::move(lists)) {}

  // Opens both lists under `schema` in the caller's context, creating them when missing;
  // new ones exist for others once that context is committed.
  static orblib::Future<orblib::Result<std::shared_ptr<TaskListManager>>> open(
      orbdb::DBContextWriteView& ctx, const orbdb::DBSchema& schema);
  // The same under the schema at `path` from the root (made when missing), in a write
  // context of its own that is committed before this returns.
  static orblib::Future<orblib::Result<std::shared_ptr<TaskListManager>>> open_at(
      orbdb::DBRef db, orbdb::DBPath path);

  orblib::AsyncLock<TaskLists>& lock() { return lists_; }

 private:
  orblib::AsyncLock<TaskLists> lists_;
};

// Writes an added (`id` none) or edited task in a write context of its own, committed
// before this returns: the icon is replaced only when `icon` is given and is not the very
// same shared bytes as `stored_icon`. Returns the task id and the record as written (its
// `icon` index updated). An edit of an id the list does not hold is an error. An error
// drops the context; the compaction applies and syncs as it goes, so only an error before it
// is sure to leave nothing of the write in the file.
orblib::Future<orblib::Result<std::pair<uint64_t, TaskInfo>>> save_task_rows(
    TaskLists& lists, TaskInfo info, SharedBytes icon, SharedBytes stored_icon,
    std::optional<uint64_t> id);
// Removes a task's row and its icon row; rows that are gone already are not an error.
orblib::Future<orblib::Result<void>> remove_task_rows(TaskLists& lists, uint64_t id, TaskInfo info);

struct StoredTask {
  uint64_t id = 0;
  TaskInfo info;
  SharedBytes icon;
};
// Every stored task that decodes, by increasing id, with its icon. A row that does not
// decode is logged and skipped; it stays in the list, so its index is never handed out. An
// icon index without its row is logged and dropped from the record, so that a later edit
// cannot remove a row that another task was given meanwhile.
orblib::Future<orblib::Result<std::vector<StoredTask>>> load_task_rows(TaskLists& lists);

}  // namespace tarnoli::task_runner
