/*
 * Reads and writes the stored task rows and their icon rows. A save or a removal opens a write
 * context, locks it, changes the icon list before the task list, compacts both, makes the changes
 * durable and then commits; the first step that fails returns its error and skips the rest.
 * Loading goes through one database context and joins the two lists in memory by the icon index in
 * each record. These functions use the `TaskLists` they are given without locking them, so the
 * caller has to hold the manager's lock around each call.
 */
#include "tarnoli/modules/task_runner/task_store.h"

#include <algorithm>
#include <unordered_map>

#include "orbdb/db_collections/db_bytes_list/bytes_list_editor.h"
#include "orbdb/db_collections/db_bytes_list/bytes_list_iter.h"
#include "orbdb/db_context/context.h"
#include "orbdb/db_context/context_write.h"
#include "orblib/common/try.h"
#include "orblib/macros/logger.h"

namespace tarnoli::task_runner {

using orblib::Future;
using orblib::make_error;
using orblib::Result;

namespace {

constexpr std::string_view kLogTarget = "tarnoli::modules::task_runner::state";

// The name becomes a single path segment, so the dot in "TaskRunner.tasks" is part of the name and
// does not lead into a sub-schema.
orbdb::DBPath item_path(std::string_view name) {
  return orbdb::DBPath({orbdb::DBPathSeg(name)});
}

// The steps between taking the database's lock and applying: the icon, the task row, then
// both lists compacted.
Future<Result<std::pair<uint64_t, TaskInfo>>> write_task(orbdb::DBContextWriteView& v,
                                                         TaskLists& lists, TaskInfo info,
                                                         const SharedBytes& icon,
                                                         const SharedBytes& stored_icon,
                                                         std::optional<uint64_t> id) {
  auto iof = orbdb::BytesListCoreEditor::open(lists.icons, v);
  auto icons_opened = co_await iof;
  orbdb::BytesListCoreEditor icons = ORB_CO_TRY(std::move(icons_opened));
  // This compares pointers, not bytes: an edit that passes the stored pointer back leaves the icon
  // row alone, while an equal image in a new buffer is written again. A null `icon` leaves
  // `info.icon` as it came, so it cannot clear an icon.
  if (icon && icon != stored_icon) {
    // The old row has to go while `info.icon` still holds its index. The push below overwrites
    // that field, and nothing in the record would lead to the old row any more.
    if (info.icon) {
      auto rf = icons.remove(v, *info.icon);
      auto removed = co_await rf;
      ORB_CO_TRY(std::move(removed));
    }
    auto pf = icons.push(v, *icon);
    auto pushed = co_await pf;
    // The new index must be in `info` before the task row is written below, or the stored record
    // would point to the removed icon.
    info.icon = ORB_CO_TRY(std::move(pushed));
  }
  auto tof = lists.tasks.open_editor(v);
  auto tasks_opened = co_await tof;
  auto tasks = ORB_CO_TRY(std::move(tasks_opened));
  uint64_t task_id = 0;
  if (id) {
    auto sf = tasks.set(v, info, *id);
    auto set = co_await sf;
    const bool found = ORB_CO_TRY(std::move(set));
    // The icon changes are already in the context here. Returning before the compaction and the
    // commit is what keeps them out of the file.
    if (!found) co_return make_error("{}: no row at index {}", kTaskListName, *id);
    task_id = *id;
  } else {
    auto pf = tasks.push(v, info);
    auto pushed = co_await pf;
    task_id = ORB_CO_TRY(std::move(pushed));
  }
  // The compaction waits until both lists hold their new rows, because it applies and syncs as it
  // goes; after an error from here on, part of the write may be in the file.
  auto irf = icons.rearrange(v);
  auto icons_done = co_await irf;
  ORB_CO_TRY(std::move(icons_done));
  // This call takes the editor over, so `tasks` must not be used after it.
  auto trf = orbdb::PotTyBytesList<TaskInfo>::rearrange(std::move(tasks), v);
  auto tasks_done = co_await trf;
  ORB_CO_TRY(std::move(tasks_done));
  co_return std::pair{task_id, std::move(info)};
}

// The icon index comes from the caller's `info` and is not read back from the list. The record
// must therefore be the current one: an outdated index could by now belong to another task's icon.
Future<Result<void>> erase_task(orbdb::DBContextWriteView& v, TaskLists& lists, uint64_t id,
                                const TaskInfo& info) {
  {
    auto iof = orbdb::BytesListCoreEditor::open(lists.icons, v);
    auto icons_opened = co_await iof;
    orbdb::BytesListCoreEditor icons = ORB_CO_TRY(std::move(icons_opened));
    if (info.icon) {
      auto rf = icons.remove(v, *info.icon);
      auto removed = co_await rf;
      ORB_CO_TRY(std::move(removed));
    }
    auto irf = icons.rearrange(v);
    auto icons_done = co_await irf;
    ORB_CO_TRY(std::move(icons_done));
  }
  auto tof = lists.tasks.open_editor(v);
  auto tasks_opened = co_await tof;
  auto tasks = ORB_CO_TRY(std::move(tasks_opened));
  auto rf = tasks.remove(v, id);
  auto removed = co_await rf;
  ORB_CO_TRY(std::move(removed));
  auto trf = orbdb::PotTyBytesList<TaskInfo>::rearrange(std::move(tasks), v);
  auto tasks_done = co_await trf;
  ORB_CO_TRY(std::move(tasks_done));
  co_return Result<void>{};
}

// Applies, syncs and commits what `v` changed.
Future<Result<void>> make_durable(orbdb::DBContextWriteView& v) {
  auto af = v.apply();
  auto applied = co_await af;
  ORB_CO_TRY(std::move(applied));
  auto sf = v.apply_and_sync();
  auto synced = co_await sf;
  ORB_CO_TRY(std::move(synced));
  co_return Result<void>{};
}

}  // namespace

orbdb::DBPath task_runner_schema_path() {
  return orbdb::DBPath({orbdb::DBPathSeg(kAppSchemaName), orbdb::DBPathSeg(kModuleSchemaName)});
}

Future<Result<std::shared_ptr<TaskListManager>>> TaskListManager::open(
    orbdb::DBContextWriteView& ctx, const orbdb::DBSchema& schema) {
  // Named: the lazy opens keep references to their paths.
  const orbdb::DBPath tasks_path = item_path(kTaskListName);
  const orbdb::DBPath icons_path = item_path(kIconListName);
  auto tf = orbdb::BytesListLoose::open(ctx, schema, tasks_path, {});
  auto tasks_opened = co_await tf;
  orbdb::BytesListCore tasks = ORB_CO_TRY(std::move(tasks_opened));
  auto icf = orbdb::BytesListLoose::open(ctx, schema, icons_path, {});
  auto icons_opened = co_await icf;
  orbdb::BytesListCore icons = ORB_CO_TRY(std::move(icons_opened));
  // The manager holds a shared reference to the database, which keeps it alive as long as the
  // manager exists.
  co_return std::make_shared<TaskListManager>(
      TaskLists{.db = ctx.db().shared_from_this(),
                .tasks = orbdb::PotTyBytesList<TaskInfo>(std::move(tasks)),
                .icons = std::move(icons)});
}

Future<Result<std::shared_ptr<TaskListManager>>> TaskListManager::open_at(orbdb::DBRef db,
                                                                          orbdb::DBPath path) {
  auto cf = db->new_write_ctx();
  orbdb::DBContextWrite ctx = co_await cf;
  // Declared outside the block so that it outlives the locked view, which must be gone before
  // `ctx.commit()` runs.
  std::shared_ptr<TaskListManager> manager;
  {
    auto lf = ctx.lock();
    orbdb::DBContextWriteView v = co_await lf;
    orbdb::DBSchema schema = ORB_CO_TRY(orbdb::DBSchema::root(*db));
    // Each round replaces `schema` with its child, so a path of two segments ends in the inner
    // schema and an empty path stays at the root.
    for (const auto& seg : path.segs()) {
      auto sf = schema.open_schema(v, seg);
      auto sub = co_await sf;
      schema = ORB_CO_TRY(std::move(sub));
    }
    auto of = open(v, schema);
    auto opened = co_await of;
    manager = ORB_CO_TRY(std::move(opened));
    // Lists that exist already change nothing, and need no flush.
    if (!ctx.state().boxes.is_empty()) {
      auto df = make_durable(v);
      auto durable = co_await df;
      ORB_CO_TRY(std::move(durable));
    }
  }
  auto mf = ctx.commit();
  auto committed = co_await mf;
  ORB_CO_TRY(std::move(committed));
  co_return manager;
}

Future<Result<std::pair<uint64_t, TaskInfo>>> save_task_rows(TaskLists& lists, TaskInfo info,
                                                             SharedBytes icon,
                                                             SharedBytes stored_icon,
                                                             std::optional<uint64_t> id) {
  auto cf = lists.db->new_write_ctx();
  orbdb::DBContextWrite ctx = co_await cf;
  std::pair<uint64_t, TaskInfo> saved;
  {
    auto lf = ctx.lock();
    orbdb::DBContextWriteView v = co_await lf;
    // `icon` and `stored_icon` are passed by reference into another coroutine. They are by-value
    // parameters here, so they live in this frame until that coroutine has finished.
    auto wf = write_task(v, lists, std::move(info), icon, stored_icon, id);
    auto written = co_await wf;
    saved = ORB_CO_TRY(std::move(written));
    auto df = make_durable(v);
    auto durable = co_await df;
    ORB_CO_TRY(std::move(durable));
  }
  auto mf = ctx.commit();
  auto committed = co_await mf;
  ORB_CO_TRY(std::move(committed));
  co_return saved;
}

Future<Result<void>> remove_task_rows(TaskLists& lists, uint64_t id, TaskInfo info) {
  auto cf = lists.db->new_write_ctx();
  orbdb::DBContextWrite ctx = co_await cf;
  {
    auto lf = ctx.lock();
    orbdb::DBContextWriteView v = co_await lf;
    auto ef = erase_task(v, lists, id, info);
    auto erased = co_await ef;
    ORB_CO_TRY(std::move(erased));
    auto df = make_durable(v);
    auto durable = co_await df;
    ORB_CO_TRY(std::move(durable));
  }
  auto mf = ctx.commit();
  auto committed = co_await mf;
  ORB_CO_TRY(std::move(committed));
  co_return Result<void>{};
}

// Makes two passes under one context: the task rows first, then the icon rows that those records
// name. A task row that does not decode costs only itself, while an error from either iterator
// ends the whole load.
Future<Result<std::vector<StoredTask>>> load_task_rows(TaskLists& lists) {
  auto lf = orbdb::DBContext::lock(lists.db);
  orbdb::DBContext ctx = co_await lf;
  std::vector<StoredTask> out;
  {
    auto itf = lists.tasks.list().val_iter(ctx);
    auto opened = co_await itf;
    orbdb::BytesListValIter it = ORB_CO_TRY(std::move(opened));
    while (true) {
      auto nf = it.next(ctx);
      auto next = co_await nf;
      const auto row = ORB_CO_TRY(std::move(next));
      if (!row) break;
      auto info = TaskInfo::deserialize(row->second);
      if (!info) {
        ORB_WARN("Stored task row {} does not decode, skipped: {}", row->first,
                 info.error().to_string());
        continue;
      }
      out.push_back(StoredTask{.id = row->first, .info = std::move(*info), .icon = nullptr});
    }
  }
  // Sorting here means the result does not depend on the order in which the iterator returns rows.
  std::ranges::sort(out, {}, &StoredTask::id);

  // Keyed by icon index; a null value means wanted but not found yet. Records with icons 3, 3 and
  // 7 give the keys 3 and 7, and the first two tasks then share one buffer.
  std::unordered_map<uint64_t, SharedBytes> icons;
  for (const auto& t : out)
    if (t.info.icon) icons.emplace(*t.info.icon, nullptr);
  // When no task has an icon, the icon list is not read at all.
  if (!icons.empty()) {
    auto itf = lists.icons.val_iter(ctx);
    auto opened = co_await itf;
    orbdb::BytesListValIter it = ORB_CO_TRY(std::move(opened));
    while (true) {
      auto nf = it.next(ctx);
      auto next = co_await nf;
      const auto row = ORB_CO_TRY(std::move(next));
      if (!row) break;
      // Rows that no record names are passed over, so their images are not copied.
      if (auto found = icons.find(row->first); found != icons.end())
        found->second =
            std::make_shared<const std::vector<uint8_t>>(row->second.begin(), row->second.end());
    }
  }
  for (auto& t : out) {
    if (!t.info.icon) continue;
    // `at` cannot throw, because the loop above entered the index of every record that has one. A
    // null pointer here means that the second pass did not meet the row; an empty image still
    // gives a pointer and is kept.
    t.icon = icons.at(*t.info.icon);
    if (!t.icon) {
      ORB_WARN("Icon row {} of stored task {} is missing, dropped", *t.info.icon, t.id);
      t.info.icon.reset();
    }
  }
  co_return out;
}

}  // namespace tarnoli::task_runner
