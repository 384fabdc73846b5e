#include "tarnoli/modules/task_runner/task_store.h"

#include "orblib/common/try.h"

namespace tarnoli::task_runner {

using orblib::make_error;
using orblib::Result;

namespace {
size_t slot(TaskList l) {
  return l == TaskList::Tasks ? 0 : 1;
}
std::string_view list_name(TaskList l) {
  return l == TaskList::Tasks ? kTaskListName : kIconListName;
}
}  // namespace

Result<void> MemTaskListStore::take_failure() {
  if (!fail_next_) return {};
  auto text = std::move(*fail_next_);
  fail_next_.reset();
  return std::unexpected(orblib::Error(std::move(text)));
}

Result<uint64_t> MemTaskListStore::push(TaskList list, std::span<const uint8_t> row) {
  ORB_TRY(take_failure());
  if (!dirty_) {
    pending_[0] = committed_[0];
    pending_[1] = committed_[1];
    dirty_ = true;
  }
  auto& l = pending_[slot(list)];
  const uint64_t index = l.next++;
  l.rows.emplace(index, std::vector<uint8_t>(row.begin(), row.end()));
  return index;
}

Result<void> MemTaskListStore::set(TaskList list, uint64_t index, std::span<const uint8_t> row) {
  ORB_TRY(take_failure());
  if (!dirty_) {
    pending_[0] = committed_[0];
    pending_[1] = committed_[1];
    dirty_ = true;
  }
  auto& l = pending_[slot(list)];
  auto it = l.rows.find(index);
  if (it == l.rows.end()) return make_error("{}: no row at index {}", list_name(list), index);
  it->second.assign(row.begin(), row.end());
  return {};
}

Result<void> MemTaskListStore::remove(TaskList list, uint64_t index) {
  ORB_TRY(take_failure());
  if (!dirty_) {
    pending_[0] = committed_[0];
    pending_[1] = committed_[1];
    dirty_ = true;
  }
  pending_[slot(list)].rows.erase(index);
  return {};
}

Result<void> MemTaskListStore::rearrange(TaskList) {
  return take_failure();
}

Result<void> MemTaskListStore::commit() {
  ORB_TRY(take_failure());
  if (dirty_) {
    committed_[0] = std::move(pending_[0]);
    committed_[1] = std::move(pending_[1]);
    dirty_ = false;
  }
  return {};
}

void MemTaskListStore::rollback() {
  dirty_ = false;
}

Result<std::vector<std::pair<uint64_t, std::vector<uint8_t>>>> MemTaskListStore::rows(
    TaskList list) const {
  const auto& l = committed_[slot(list)];
  return std::vector<std::pair<uint64_t, std::vector<uint8_t>>>(l.rows.begin(), l.rows.end());
}

Result<std::vector<uint8_t>> MemTaskListStore::row(TaskList list, uint64_t index) const {
  const auto& l = committed_[slot(list)];
  auto it = l.rows.find(index);
  if (it == l.rows.end()) return make_error("{}: no row at index {}", list_name(list), index);
  return it->second;
}

void MemTaskListStore::put_raw(TaskList list, uint64_t index, std::vector<uint8_t> row) {
  auto& l = committed_[slot(list)];
  l.rows[index] = std::move(row);
  l.next = std::max(l.next, index + 1);
}

namespace {

Result<std::pair<uint64_t, TaskInfo>> write_task(TaskListStore& s, TaskInfo info,
                                                 const SharedBytes& icon,
                                                 const SharedBytes& stored_icon,
                                                 std::optional<uint64_t> id) {
  if (icon && icon != stored_icon) {
    if (info.icon) ORB_TRY(s.remove(TaskList::Icons, *info.icon));
    info.icon = ORB_TRY(s.push(TaskList::Icons, *icon));
  }
  const auto row = info.serialize();
  uint64_t task_id;
  if (id) {
    ORB_TRY(s.set(TaskList::Tasks, *id, row));
    task_id = *id;
  } else {
    task_id = ORB_TRY(s.push(TaskList::Tasks, row));
  }
  ORB_TRY(s.rearrange(TaskList::Icons));
  ORB_TRY(s.rearrange(TaskList::Tasks));
  ORB_TRY(s.commit());
  return std::pair{task_id, std::move(info)};
}

Result<void> erase_task(TaskListStore& s, uint64_t id, const TaskInfo& info) {
  if (info.icon) ORB_TRY(s.remove(TaskList::Icons, *info.icon));
  ORB_TRY(s.rearrange(TaskList::Icons));
  ORB_TRY(s.remove(TaskList::Tasks, id));
  ORB_TRY(s.rearrange(TaskList::Tasks));
  ORB_TRY(s.commit());
  return {};
}

}  // namespace

orblib::Future<Result<std::pair<uint64_t, TaskInfo>>> save_task_rows(
    std::shared_ptr<TaskListManager> manager, TaskInfo info, SharedBytes icon,
    SharedBytes stored_icon, std::optional<uint64_t> id) {
  auto take = manager->lock().lock();
  auto store = co_await take;
  auto r = write_task(**store, std::move(info), icon, stored_icon, id);
  if (!r) (*store)->rollback();
  co_return r;
}

orblib::Future<Result<void>> remove_task_rows(std::shared_ptr<TaskListManager> manager, uint64_t id,
                                              TaskInfo info) {
  auto take = manager->lock().lock();
  auto store = co_await take;
  auto r = erase_task(**store, id, info);
  if (!r) (*store)->rollback();
  co_return r;
}

}  // namespace tarnoli::task_runner
