/*
 * Keeps the live state of tasks: loads them from storage, launches their processes, follows each
 * run to its end and applies saves and removals. A launch starts two detached coroutines:
 * wait_child owns the process and publishes its result in RunShared, and watch_run waits for that
 * result and moves the run from running to finished. Dropping a RunningTask drops its stop owner,
 * which is how removing a task reaches wait_child. The task map has its own lock; saves and
 * removals take the manager's lock first, write the rows, then change the map. Changes are
 * announced through the shared events.
 */
#include "tarnoli/modules/task_runner/task_state.h"

#include <signal.h>

#include <string_view>

#include "orblib/macros/logger.h"
#include "orblib/sync/tiny_lock_async.h"
#include "orblib/task/combinators.h"
#include "orblib/task/task.h"
#include "orblib/time/timestamp.h"

namespace tarnoli::task_runner {

namespace {

constexpr std::string_view kLogTarget = "tarnoli::modules::task_runner::state";
constexpr std::string_view kTaskStateTarget = "tarnoli::modules::task_runner::state::task_state";

// Packs the exit into the POSIX wait status layout: the code in bits 8 to 15, or the signal in the
// low 7 bits. Exit code 3 gives 768, and death by SIGKILL gives 9.
int wait_status(const orblib::io::ExitStatus& st) {
  if (st.code) return (*st.code & 0xFF) << 8;
  return st.signal.value_or(0) & 0x7F;
}

// Fills exactly one of the two fields: exited when the wait worked, failed when the wait itself
// gave an error.
RunResult result_of(const orblib::io::IoResult<orblib::io::ExitStatus>& st) {
  if (!st) return RunResult{.exited = std::nullopt, .failed = orblib::Error(st.error())};
  return RunResult{.exited = wait_status(*st), .failed = std::nullopt};
}

struct Started {
  RunId run_id;
  std::shared_ptr<RunShared> run;
};

// The caller must hold the lock on the map for the whole call, so the limit check and the
// insertion act as one step. Gives an error when the launch fails, nullopt when the task is at its
// limit, and otherwise the new run.
std::expected<std::optional<Started>, LaunchError> launch_locked(
    const std::shared_ptr<TaskRunnerState>& state, TaskMap& map, uint64_t id,
    const std::optional<std::string>& path) {
  auto it = map.find(id);
  if (it == map.end()) {
    auto text = fmt::format("launch_task on not exist id: {}", id);
    return std::unexpected(LaunchError{.message = text, .text_key = {}, .text_arg = {}});
  }
  TaskEntry& entry = it->second;
  if (running_task_limit_reached(entry)) return std::nullopt;
  const auto& command = entry.info.meta.task;
  // The same path is used for the lookup and, further down, for the child's PATH, so both search
  // the same directories.
  auto exe = resolve_executable(command, path, state->env);
  if (!exe) {
    ORB_WARN_T(kTaskStateTarget, "Failed to get task executable ({}): {}", command,
               exe.error().to_string());
    LaunchError err{.message = fmt::format("Cannot find the executable of \u201c{}\u201d", command),
                    .text_key = kExecutableNotFoundKey,
                    .text_arg = command};
    ORB_WARN("Launch task failed: {}", err.message);
    return std::unexpected(std::move(err));
  }
  const bool no_log = entry.info.cfg.no_log;
  std::vector<std::pair<std::string, std::string>> set = {
      {"CLICOLOR_FORCE", "1"}, {"FORCE_COLOR", "1"}, {"TERM", "xterm-256color"}};
  if (path) set.emplace_back("PATH", *path);
  orblib::io::Command cmd{.program = *exe, .args = entry.info.meta.args};
  cmd.env = state->env.with(set);
  cmd.cwd = state->env.cwd;
  cmd.stdin_mode = orblib::io::StdioMode::Inherit;
  cmd.stdout_mode = no_log ? orblib::io::StdioMode::Null : orblib::io::StdioMode::Piped;
  cmd.stderr_mode = cmd.stdout_mode;
  // Needed by kill_group in wait_child: a stop then reaches the processes the child has started,
  // not just the child.
  cmd.new_process_group = true;
  auto child = orblib::io::Child::spawn(cmd);
  if (!child) {
    auto text = child.error().to_string();
    ORB_WARN("Launch task failed: {}", text);
    return std::unexpected(LaunchError{.message = text, .text_key = {}, .text_arg = {}});
  }

  // Acquired after the spawn has succeeded, so a failed launch takes no id from the pool.
  RunId run_id = state->pool->acquire();
  const uint64_t launched_at = orblib::timestamp_ms_now();
  auto run = std::make_shared<RunShared>();
  // The owner stays in the map entry and the other half goes to wait_child, so dropping the entry
  // asks the waiter to stop.
  auto [owner, job] = orblib::cancel_flag_pair();
  std::optional<StdIoCollector> out, err;
  // Both pipes must be taken before the child is moved into wait_child. A stream without a pipe
  // leaves its collector empty.
  if (auto fd = child->take_stdout())
    out = StdIoCollector::start(std::move(*fd), StdIoKind::Stdout, kCollectorLimit);
  if (auto fd = child->take_stderr())
    err = StdIoCollector::start(std::move(*fd), StdIoKind::Stderr, kCollectorLimit);
  *run->pid.lock() = static_cast<uint32_t>(child->id());
  // Starts after the pid is stored because wait_child clears it at the end. Storing it later could
  // leave the pid of a process that has already ended.
  orblib::task::spawn(wait_child(std::move(*child), run, std::move(job), no_log)).detach();
  // Inserted before launch_task starts watch_run, which looks the run up by this run_id.
  entry.running.emplace(run_id, RunningTask{.run_id = run_id,
                                            .run = run,
                                            .stop = std::move(owner),
                                            .launched_at = launched_at,
                                            .stdout_log = std::move(out),
                                            .stderr_log = std::move(err)});
  state->events->send_in_pool(TaskChange{.task_id = id, .run = run_id});
  return Started{.run_id = std::move(run_id), .run = std::move(run)};
}

// Polls a listener that outlives one select.
struct ListenRef {
  // Not owned. The listener is a local of wait_child and stays alive across the select.
  orblib::CancelListener* l;
  orblib::Poll<void> poll(orblib::Context& cx) { return l->poll(cx); }
};

// Borrows the child rather than taking it, because wait_child still needs it to kill the group and
// wait again if the stop wins the select.
orblib::Future<orblib::io::IoResult<orblib::io::ExitStatus>> wait_exit(orblib::io::Child* child) {
  auto wait = child->wait();
  auto st = co_await wait;
  co_return st;
}

}  // namespace

void task_event_dispatch(const TaskRunnerState& state, TaskChange change) {
  state.events->send(std::move(change));
}

// Counts runs whose result is not yet set, so a run that has ended but is still in the map takes
// no slot. A max_instances of 0 counts as 1. With a limit of 2 and three entries, one of them
// ended, live is 2 and the limit is reached.
bool running_task_limit_reached(const TaskEntry& entry) {
  size_t live = 0;
  for (const auto& [id, r] : entry.running) live += r.run->result.is_set() ? 0 : 1;
  const size_t limit = entry.info.cfg.max_instances == 0 ? 1 : entry.info.cfg.max_instances;
  return live >= limit;
}

orblib::Future<orblib::Result<std::shared_ptr<TaskRunnerState>>> TaskRunnerState::create(
    std::shared_ptr<TaskListManager> manager, LaunchEnv env, std::shared_ptr<RunIdPool> pool) {
  auto state = std::make_shared<TaskRunnerState>();
  state->manager = manager;
  state->events = TaskEvents::create();
  state->env = std::move(env);
  state->pool = std::move(pool);
  auto take = manager->lock().lock();
  auto lists = co_await take;
  auto load = load_task_rows(*lists);
  auto stored = co_await load;
  if (!stored) co_return std::unexpected(std::move(stored).error());
  // No lock is needed: the state has not been returned yet, so nothing else can reach the map.
  auto& map = state->tasks.get_mut_unlocked();
  for (auto& t : *stored)
    map.emplace(t.id, TaskEntry{.info = std::move(t.info),
                                .finished = {},
                                .running = {},
                                .id = t.id,
                                .icon = std::move(t.icon)});
  co_return state;
}

// Gives the run id on success, an empty optional when the task is at its limit, and an error when
// the launch fails.
orblib::Future<LaunchResult> launch_task(std::shared_ptr<TaskRunnerState> state, uint64_t id) {
  auto probe = probe_login_path(state->env);
  // Awaited before the map is locked, so a slow probe does not hold up other users of the map.
  auto path = co_await probe;
  std::expected<std::optional<Started>, LaunchError> started;
  {
    auto take = orblib::lock_async(state->tasks);
    auto map = co_await take;
    started = launch_locked(state, *map, id, path);
  }
  if (!started) co_return std::unexpected(std::move(started.error()));
  if (!*started) co_return std::optional<RunId>();
  orblib::task::spawn(watch_run(id, (*started)->run, state, (*started)->run_id)).detach();
  co_return std::optional<RunId>((*started)->run_id);
}

// Each path sets result before the end, so the final notify has a value and watch_run wakes.
orblib::Future<void> wait_child(orblib::io::Child child, std::shared_ptr<RunShared> run,
                                orblib::CancelFlag stop, bool no_log) {
  std::optional<RunResult> result;
  bool stop_requested = false;
  auto listener = stop.listen();
  if (listener) {
    auto exit = wait_exit(&child);
    auto sel = orblib::select(std::move(exit), ListenRef{&*listener});
    auto got = co_await sel;
    if (got->index() == 0) {
      result = result_of(std::get<0>(*got));
    } else {
      stop_requested = true;
    }
  } else {
    // No listener means the stop was already requested, so the select is skipped.
    stop_requested = true;
  }
  if (stop_requested) {
    // A reaped child is not signalled, since the system may have reused its id. With no_log
    // nothing is killed, and the code below waits for the process to end by itself.
    if (!no_log && !child.reaped()) {
      // The whole group: a wrapper's children would keep the pipes open.
      if (auto sent = child.kill_group(SIGKILL); !sent)
        result = RunResult{.exited = std::nullopt, .failed = orblib::Error(sent.error())};
    }
    // Skipped when the kill failed, since that error is already the result. Otherwise the wait
    // collects the status of the killed child, such as 9 for SIGKILL.
    if (!result) {
      auto exit = wait_exit(&child);
      auto st = co_await exit;
      result = result_of(st);
    }
  }
  *run->pid.lock() = std::nullopt;
  // Comes after the pid is cleared, so whoever wakes on the result finds no pid to signal.
  run->result.notify(std::move(*result));
}

// Closes the books on one run. The map is locked twice, briefly, and in between the run is in
// neither running nor finished.
orblib::Future<void> watch_run(uint64_t id, std::shared_ptr<RunShared> run,
                               std::shared_ptr<TaskRunnerState> state, RunId run_id) {
  RunResult result;
  {
    auto wait = run->result.wait();
    const RunResult& r = co_await wait;
    result = r;
  }
  std::optional<RunningTask> taken;
  {
    auto take = orblib::lock_async(state->tasks);
    auto map = co_await take;
    // The task may have been removed while the run was going on. Then taken stays empty, no
    // history is kept, and the event below is still sent.
    if (auto it = map->find(id); it != map->end()) {
      if (auto r = it->second.running.find(run_id); r != it->second.running.end()) {
        taken.emplace(std::move(r->second));
        it->second.running.erase(r);
      }
    }
  }
  if (taken) {
    // A run whose wait or kill failed has an empty status here.
    FinishedRun fin{.status = result.exited,
                    .run_id = run_id,
                    .launched_at = taken->launched_at,
                    .ended_at = orblib::timestamp_ms_now(),
                    .stdout_log = std::nullopt,
                    .stderr_log = std::nullopt};
    // Finishing the collectors may have to wait for output, so it is done with the map unlocked.
    auto out = StdIoCollector::finish(std::move(taken->stdout_log));
    fin.stdout_log = co_await out;
    auto err = StdIoCollector::finish(std::move(taken->stderr_log));
    fin.stderr_log = co_await err;
    {
      auto take = orblib::lock_async(state->tasks);
      auto map = co_await take;
      // Looked up afresh, because the task can be removed while the logs are being finished. The
      // record is then dropped.
      if (auto it = map->find(id); it != map->end()) {
        auto& q = it->second.finished;
        q.push_back(std::move(fin));
        while (q.size() > kFinishedRunsKept) q.pop_front();
      }
    }
    taken.reset();
  }
  task_event_dispatch(*state, TaskChange{.task_id = id, .run = run_id});
}

// An existing entry keeps its running and finished runs; just info and icon are replaced. The icon
// is overwritten even when null, so the caller passes the one to keep.
void apply_saved(TaskRunnerState& state, uint64_t id, TaskInfo info, SharedBytes icon) {
  auto map = state.tasks.lock();
  if (auto it = map->find(id); it != map->end()) {
    it->second.info = std::move(info);
    it->second.icon = std::move(icon);
    return;
  }
  map->emplace(id, TaskEntry{.info = std::move(info),
                             .finished = {},
                             .running = {},
                             .id = id,
                             .icon = std::move(icon)});
}

bool apply_removed(TaskRunnerState& state, uint64_t id) {
  // Declared outside the locked block so that the entry outlives the lock.
  std::optional<TaskEntry> gone;
  {
    auto map = state.tasks.lock();
    auto it = map->find(id);
    if (it == map->end()) return false;
    gone.emplace(std::move(it->second));
    map->erase(it);
  }
  // Dropped outside the lock: the runs' stop flags are cancelled here.
  return true;
}

orblib::Future<orblib::Result<uint64_t>> save_task(std::shared_ptr<TaskRunnerState> state,
                                                   TaskInfo info, SharedBytes icon,
                                                   std::optional<uint64_t> id) {
  // Held through the map update: updates then follow the order of the writes.
  auto take = state->manager->lock().lock();
  auto lists = co_await take;
  SharedBytes stored;
  // The map lock is released at the end of this block and is not held across the write.
  if (id) {
    auto map = state->tasks.lock();
    if (auto it = map->find(*id); it != map->end()) stored = it->second.icon;
  }
  // A null icon means no change: the map keeps the stored one.
  auto keep = icon ? icon : stored;
  auto write = save_task_rows(*lists, std::move(info), icon, stored, id);
  auto saved = co_await write;
  // A failed write returns before the map is touched, so memory still matches the rows.
  if (!saved) co_return std::unexpected(saved.error());
  apply_saved(*state, saved->first, std::move(saved->second), std::move(keep));
  // Released before the event goes out, so receivers are not called with the lists locked.
  lists.unlock();
  task_event_dispatch(*state, TaskChange{.task_id = saved->first, .run = std::nullopt});
  co_return saved->first;
}

orblib::Future<orblib::Result<void>> remove_task(std::shared_ptr<TaskRunnerState> state,
                                                 uint64_t id, TaskInfo info) {
  auto take = state->manager->lock().lock();
  auto lists = co_await take;
  auto write = remove_task_rows(*lists, id, std::move(info));
  auto done = co_await write;
  if (!done) co_return std::unexpected(done.error());
  // False when the map had no such task. The call still succeeds, but no event is sent.
  const bool removed = apply_removed(*state, id);
  lists.unlock();
  if (removed) task_event_dispatch(*state, TaskChange{.task_id = id, .run = std::nullopt});
  co_return orblib::Result<void>();
}

// Reads the entry's runs, so the caller must keep the entry from changing meanwhile. live and
// at_limit differ: with max_instances 3 and one run going, live is true and at_limit is false.
TaskSearchItem task_search_item(const TaskEntry& entry) {
  bool live = false;
  for (const auto& [id, r] : entry.running) live = live || !r.run->result.is_set();
  return TaskSearchItem{.name = entry.info.meta.name,
                        .id = entry.id,
                        .icon = entry.icon,
                        .at_limit = running_task_limit_reached(entry),
                        .live = live,
                        .no_log = entry.info.cfg.no_log};
}

}  // namespace tarnoli::task_runner
