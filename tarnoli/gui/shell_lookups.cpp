/*
 * Finds tasks and runs in maps the caller owns, stops runs through their flag and wakes waiters
 * after a change; no entry is removed here, so a cancelled run still counts as running until it is
 * erased.
 */
#include "tarnoli/gui/shell_lookups.h"

namespace tarnoli::gui {

orblib::Result<task_runner::TaskEntry*> task_by_id(task_runner::TaskMap& tasks, uint64_t id) {
  auto it = tasks.find(id);
  if (it == tasks.end()) return orblib::make_error("launch_task on not exist id: {}", id);
  return &it->second;
}

std::shared_ptr<task_runner::RunShared> cancel_entry(task_runner::RunningTask& run) {
  run.stop.cancel();
  return run.run;
}

std::shared_ptr<task_runner::RunShared> cancel_task_by_id(task_runner::TaskEntry& entry,
                                                          const task_runner::RunId& run) {
  auto it = entry.running.find(run);
  if (it == entry.running.end()) return nullptr;
  return cancel_entry(it->second);
}

std::vector<task_runner::TaskSearchItem> running_task_summaries(const task_runner::TaskMap& tasks) {
  std::vector<task_runner::TaskSearchItem> out;
  for (const auto& [id, entry] : tasks) {
    if (!entry.running.empty()) out.push_back(task_summary(entry));
  }
  return out;
}

void notify_changed(ChangeSignal& signal) {
  *signal.changed.lock() = true;
  // The lock was a temporary of the statement above, so it is released before waiters wake and
  // read the flag.
  signal.notifier.notify();
}

orblib::TinyLockRaw<orbgui::AppCtxRef>& app_ctx_slot() {
  // Never deleted, so the slot stays usable while other statics are destroyed at exit.
  static auto* slot = new orblib::TinyLockRaw<orbgui::AppCtxRef>();
  return *slot;
}

}  // namespace tarnoli::gui
