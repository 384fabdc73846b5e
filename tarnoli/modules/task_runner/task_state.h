// The task runner's shared state: the task map with every task's running and finished runs,
// the stored lists behind it, and the task events. Runs are started by `launch_task`,
// waited for by `wait_child`, moved to the finished list by `watch_run`, and stopped by
// cancelling their stop flag.
//
//   auto make = TaskRunnerState::create(manager, LaunchEnv::from_process());
//   auto state = *co_await make;                  // the stored tasks restored
//   auto launch = launch_task(state, id);
//   auto run = co_await launch;                   // a run id, none at the limit, or an error
//
// Lock order: the task map's tiny lock, then the run-id pool's. The tiny lock is never held
// across a wait.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "orblib/common/error.h"
#include "orblib/event/task_event.h"
#include "orblib/io/child_process.h"
#include "orblib/sync/cancel_flag.h"
#include "orblib/sync/data_notifier.h"
#include "orblib/sync/tiny_lock.h"
#include "orblib/task/future.h"
#include "tarnoli/modules/task_runner/launch_env.h"
#include "tarnoli/modules/task_runner/run_id.h"
#include "tarnoli/modules/task_runner/std_io_collector.h"
#include "tarnoli/modules/task_runner/task_info.h"
#include "tarnoli/modules/task_runner/task_store.h"

namespace tarnoli::task_runner {

// How a run ended: its POSIX wait status, or the failure of waiting or stopping.
struct RunResult {
  std::optional<int> exited;
  std::optional<orblib::Error> failed;
};

struct RunShared {
  orblib::TinyLockRaw<std::optional<uint32_t>> pid;  // none before the spawn and after the reap
  orblib::DataNotifier<RunResult> result;            // set once, when the wait ends
};

struct RunningTask {
  RunId run_id;
  std::shared_ptr<RunShared> run;
  orblib::CancelFlag stop;  // the owner's side: dropping the record stops the run
  uint64_t launched_at = 0;
  std::optional<StdIoCollector> stdout_log;  // none without logging
  std::optional<StdIoCollector> stderr_log;
};

struct FinishedRun {
  std::optional<int> status;  // none when the run failed
  RunId run_id;
  uint64_t launched_at = 0;
  uint64_t ended_at = 0;
  std::optional<std::shared_ptr<const LogQueue>> stdout_log;
  std::optional<std::shared_ptr<const LogQueue>> stderr_log;
};

inline constexpr size_t kFinishedRunsKept = 4;

struct TaskEntry {
  TaskInfo info;
  std::deque<FinishedRun> finished;  // oldest first
  std::unordered_map<RunId, RunningTask, RunIdHash> running;
  uint64_t id = 0;
  SharedBytes icon;
};

// A task changed (added, edited, removed) or one of its runs started or ended.
struct TaskChange {
  uint64_t task_id = 0;
  std::optional<RunId> run;
};
using TaskEvents = orblib::TaskEvent<TaskChange>;
using TaskMap = std::unordered_map<uint64_t, TaskEntry>;

struct TaskRunnerState {
  orblib::TinyLockRaw<TaskMap> tasks;
  std::shared_ptr<TaskListManager> manager;
  std::shared_ptr<TaskEvents> events;
  LaunchEnv env;
  std::shared_ptr<RunIdPool> pool;

  // Restores every stored task that decodes; a row that does not is logged, skipped and
  // left in its list.
  static orblib::Future<orblib::Result<std::shared_ptr<TaskRunnerState>>> create(
      std::shared_ptr<TaskListManager> manager, LaunchEnv env,
      std::shared_ptr<RunIdPool> pool = RunIdPool::global());
};

void task_event_dispatch(const TaskRunnerState& state, TaskChange change);

// True when the task may not start another run now: as many runs without a result as its
// `max_instances` (0 counting as 1).
bool running_task_limit_reached(const TaskEntry& entry);

// A launch failure; `text_key` names the localized text the UI shows (with the command as
// its argument) when there is one.
struct LaunchError {
  std::string message;
  std::optional<uint32_t> text_key;
  std::string text_arg;
  std::string to_string() const { return message; }
};
inline constexpr uint32_t kExecutableNotFoundKey = 162;

using LaunchResult = std::expected<std::optional<RunId>, LaunchError>;
// Starts one run: the login shell's PATH first, then under the task map's lock the lookup,
// the limit, the executable, the spawn and the registration.
orblib::Future<LaunchResult> launch_task(std::shared_ptr<TaskRunnerState> state, uint64_t id);
// Waits for the child or a stop request and stores the result once. A `no_log` run is never
// signalled; otherwise a stop kills the child's whole process group.
orblib::Future<void> wait_child(orblib::io::Child child, std::shared_ptr<RunShared> run,
                                orblib::CancelFlag stop, bool no_log);
// Moves an ended run from the running map to the finished runs and sends its event.
orblib::Future<void> watch_run(uint64_t id, std::shared_ptr<RunShared> run,
                               std::shared_ptr<TaskRunnerState> state, RunId run_id);

// The map after a write: an edit keeps the task's runs.
void apply_saved(TaskRunnerState& state, uint64_t id, TaskInfo info, SharedBytes icon);
// Takes the entry out (its runs are asked to stop); false when it was gone already.
bool apply_removed(TaskRunnerState& state, uint64_t id);

// Writes an added (`id` none) or edited task, updates the map and sends the event; the
// manager's lock is held over the write and the map update.
orblib::Future<orblib::Result<uint64_t>> save_task(std::shared_ptr<TaskRunnerState> state,
                                                   TaskInfo info, SharedBytes icon,
                                                   std::optional<uint64_t> id);
// Removes a task's rows, then its entry (the event only when there was one), under the
// manager's lock like `save_task`.
orblib::Future<orblib::Result<void>> remove_task(std::shared_ptr<TaskRunnerState> state,
                                                 uint64_t id, TaskInfo info);

// One task as search results show it.
struct TaskSearchItem {
  std::string name;
  uint64_t id = 0;
  SharedBytes icon;
  bool at_limit = false;
  bool live = false;  // a run without a result
  bool no_log = false;
};
TaskSearchItem task_search_item(const TaskEntry& entry);

}  // namespace tarnoli::task_runner
