/*
 * Runs the task runner against real processes and pipes: finding PATH and executables, launching,
 * stopping and removing tasks, and collecting output within a limit. TempHome supplies a private
 * home directory and launch environment, Runner builds a full runner state over it on an in-memory
 * database, and Pipe feeds a collector by hand. Runs end and output arrives asynchronously, so the
 * tests poll and take the map lock anew in every poll. Runner's destructor waits until no run id
 * is in use, so ids and map locks a test holds must be declared after its Runner.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "orbdb/test_support/db_tx.h"
#include "orbdb/test_support/mem_storage.h"
#include "orblib/task/block_on.h"
#include "orblib/test_support/eventually.h"
#include "tarnoli/modules/task_runner/launch_env.h"
#include "tarnoli/modules/task_runner/std_io_collector.h"
#include "tarnoli/modules/task_runner/task_state.h"

namespace tarnoli::task_runner {
namespace {

namespace fs = std::filesystem;
using orblib::block_on;
using orblib::test_support::eventually;

// Owns a directory that is deleted with its contents on destruction, so it must outlive whatever
// uses a path from env() or dir(). Copying one would delete the directory twice over.
class TempHome {
 public:
  TempHome() {
    // mkdtemp writes the final name over the X characters, which is why it gets a modifiable
    // string.
    std::string tmpl = (fs::temp_directory_path() / "task-runner-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  ~TempHome() { fs::remove_all(dir_); }
  const fs::path& dir() const { return dir_; }
  void write(const std::string& rel, const std::string& text, bool exec = false) const {
    fs::create_directories((dir_ / rel).parent_path());
    // The stream is a temporary and closes at the end of this statement. A script still open for
    // writing could not be executed on Linux.
    std::ofstream(dir_ / rel) << text;
    if (exec) fs::permissions(dir_ / rel, fs::perms::owner_all);
  }
  // Leaves shell and user_home alone; tests that depend on them set them on the copy they get.
  LaunchEnv env() const {
    LaunchEnv e;
    e.env = {"HOME=" + dir_.string(), "PATH=/usr/bin:/bin", "LANG=C"};
    e.home = dir_.string();
    e.path = "/usr/bin:/bin";
    e.cwd = dir_.string();
    return e;
  }

 private:
  fs::path dir_;
};

// Copies the queue while the read guard is held. The chunks are shared, so the copy stays usable
// after the collector evicts them.
LogQueue snapshot(StreamLog& log) {
  auto read = log.read();
  auto g = orblib::block_on_leaf(read);
  return *g;
}

std::optional<std::string> probe(const LaunchEnv& env) {
  return block_on(probe_login_path(env));
}

// The probe's answer is the first output line that is not blank, trimmed. Empty and all-space
// lines before "first" are passed over; a profile that exits or empties PATH falls back to
// env.path.
TEST(PathProbe, FirstNonEmptyLineOrTheOwnPath) {
  TempHome home;
  auto env = home.env();
  // The environment list still says /usr/bin:/bin, so a result of "/own" can come from this field
  // alone.
  env.path = "/own";
  struct Case {
    const char* profile;
    std::optional<std::string> shell;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      // No final newline: the PATH is still taken.
      {"PATH=/p1:/p2\n", std::nullopt, "/p1:/p2"},
      // Without SHELL (or with an empty one) bash runs the probe.
      {"echo \"  bash=${BASH_VERSION:+yes}  \"\n", std::nullopt, "bash=yes"},
      {"echo \"bash=${BASH_VERSION:+yes}\"\n", std::string(), "bash=yes"},
      {"echo; echo '   '; echo first; echo second\n", "/bin/sh", "first"},
      {"exit 3\n", "/bin/sh", "/own"},
      {"PATH=\n", "/bin/sh", "/own"},
      {"echo 'line\xff'\n", "/bin/sh", "line\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    // Each case overwrites the same .profile, so no state is carried from one to the next.
    home.write(".profile", c.profile);
    env.shell = c.shell;
    EXPECT_EQ(probe(env), c.want) << c.profile;
  }
  env.shell = "/no/such/shell";
  EXPECT_EQ(probe(env), "/own");
  // With neither a usable shell nor an own path the answer is nullopt, not an empty string.
  env.path.reset();
  EXPECT_EQ(probe(env), std::nullopt);
}

TEST(PathProbe, AProfileThatHangsIsCutOffAtTheTimeLimit) {
  TempHome home;
  home.write(".profile", "sleep 10\n");
  auto env = home.env();
  // Pins the default limit, which the two time bounds below are built on.
  EXPECT_EQ(env.probe_timeout, std::chrono::milliseconds(3000));
  env.shell = "/bin/sh";
  env.path = "/own";
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(probe(env), "/own");
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  // Nine seconds is below the profile's sleep of ten, so a probe that waited for the profile to
  // end would fail here. The lower bound leaves 100 ms of slack under the 3000 ms limit.
  EXPECT_LT(took, std::chrono::seconds(9));
}

TEST(Resolution, Candidates) {
  TempHome home;
  const std::string d = home.dir().string();
  home.write("bin/x", "#!/bin/sh\n", true);
  home.write("bin/plain", "text\n");
  // A directory named like the command sits in the first search entry. It must be passed over for
  // the executable file in bin, just as plain is no match without its execute bit.
  fs::create_directories(home.dir() / "bin2/x");
  auto env = home.env();
  struct Case {
    std::string command;
    std::optional<std::string> path;
    std::string cwd;
    std::string want;  // the executable, or the error text
  };
  // A command with a slash is taken against cwd, needs no search path and comes back normalized:
  // "bin//./x" in d gives d/bin/x. A bare name without a path to search has its own error, apart
  // from a search that found nothing. The explicit length 3 keeps the NUL in "x\0y"; without it
  // the text would end at "x", which exists.
  const std::vector<Case> cases = {
      {"./x", std::nullopt, d + "/bin", d + "/bin/x"},
      {d + "/bin/x", std::nullopt, "/", d + "/bin/x"},
      {"bin//./x", std::nullopt, d, d + "/bin/x"},
      {"x", "~/bin", "/", d + "/bin/x"},
      {"x", d + "/bin2:" + d + "/bin", "/", d + "/bin/x"},
      {"plain", d + "/bin", "/", "cannot find binary path"},
      {std::string("x\0y", 3), d + "/bin", "/", "cannot find binary path"},
      {"x", std::nullopt, "/", "no path to search and provided name is not an absolute path"},
      {"", std::nullopt, "/", "no path to search and provided name is not an absolute path"},
      {"missing", "/usr/bin", "/", "cannot find binary path"},
  };
  for (const auto& c : cases) {
    env.cwd = c.cwd;
    auto r = resolve_executable(c.command, c.path, env);
    EXPECT_EQ(r ? *r : r.error().to_string(), c.want) << c.command;
  }
  // "~" falls back to the user database's home without HOME.
  env.home.reset();
  env.user_home = d;
  EXPECT_EQ(resolve_executable("x", "~/bin", env).value(), d + "/bin/x");
}

// ---- launch, wait, stop ----------------------------------------------------------------------

struct Runner {
  // Declared before state, so the directory is removed after the state is destroyed.
  TempHome home;
  std::shared_ptr<TaskRunnerState> state;
  Runner() {
    // An empty profile and /bin/sh keep the user's own shell setup out of the runs.
    home.write(".profile", "");
    auto env = home.env();
    env.shell = "/bin/sh";
    // The storage is a byte vector in memory, so the database leaves nothing on disk.
    auto db = orbdb::test_support::create_on(std::make_unique<orbdb::test_support::MemStorage>(
                                                 std::make_shared<std::vector<uint8_t>>()))
                  .value();
    auto manager = block_on(TaskListManager::open_at(db, task_runner_schema_path())).value();
    state = block_on(TaskRunnerState::create(manager, env, RunIdPool::create())).value();
  }
  // Teardown has an order: ask the runs to stop, wait until none is listed as running, then drop
  // the finished records, which hold run ids, and at last expect an empty pool.
  ~Runner() {
    stop_all();
    EXPECT_TRUE(eventually([&] {
      // Locked per poll and released in between, so that an ending run can update the map.
      auto map = state->tasks.lock();
      for (const auto& [id, e] : *map)
        if (!e.running.empty()) return false;
      return true;
    }));
    // The guard lives until the end of this statement. The entries are moved out under it and
    // destroyed by clear() after it is gone.
    TaskMap gone = std::move(*state->tasks.lock());
    gone.clear();
    // Every run id went back once its records were dropped.
    EXPECT_TRUE(eventually([&] { return state->pool->in_use() == 0; }));
  }
  // Saves without an id, which adds a new task, and returns the index it got. Every task is named
  // "t".
  uint64_t add(std::string command, std::vector<std::string> args, TaskCfg cfg = {}) {
    TaskInfo t;
    t.meta.task = std::move(command);
    t.meta.args = std::move(args);
    t.meta.name = "t";
    t.cfg = cfg;
    return block_on(save_task(state, t, nullptr, std::nullopt)).value();
  }
  // Has three outcomes: an error, a success without a run id when the running limit is reached,
  // and a run id. Hence the tests check both run and *run.
  LaunchResult launch(uint64_t id) { return block_on(launch_task(state, id)); }
  size_t finished(uint64_t id) { return state->tasks.lock()->at(id).finished.size(); }
  // Only asks for the stop. The runs leave the running map later, so callers have to wait, and a
  // no_log run ignores the request.
  void stop_all() {
    auto map = state->tasks.lock();
    for (auto& [id, e] : *map)
      for (auto& [rid, r] : e.running) r.stop.cancel();
  }
  // An absent log and an empty one both read as "", so comparing with "" does not tell them apart.
  std::string log_text(const std::optional<std::shared_ptr<const LogQueue>>& q) {
    std::string s;
    if (q)
      for (const auto& c : **q) s.append(c->bytes.begin(), c->bytes.end());
    return s;
  }
};

TEST(Launch, OutputIsCollectedAndTheRunEnds) {
  Runner r;
  // TempHome's environment has none of the three variables, so the values expected below come from
  // the launch.
  const uint64_t id =
      r.add("sh", {"-c", "echo \"$TERM $FORCE_COLOR $CLICOLOR_FORCE\"; echo err >&2; exit 3"});
  auto run = r.launch(id);
  ASSERT_TRUE(run && *run);
  ASSERT_TRUE(eventually([&] { return r.finished(id) == 1; }));
  auto map = r.state->tasks.lock();
  const auto& fin = map->at(id).finished.front();
  // The status is in the form of waitpid: an exit code sits one byte up, so exit 3 is 768, while a
  // death by signal is the bare signal number.
  EXPECT_EQ(fin.status, 3 << 8);
  EXPECT_EQ(fin.run_id, **run);
  EXPECT_EQ(r.log_text(fin.stdout_log), "xterm-256color 1 1\n");
  EXPECT_EQ(r.log_text(fin.stderr_log), "err\n");
  EXPECT_TRUE(map->at(id).running.empty());
}

TEST(Launch, ErrorsLeaveMapAndPoolAsTheyWere) {
  Runner r;
  const uint64_t id = r.add("no-such-program-anywhere", {});
  auto bad = r.launch(id);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text_key, kExecutableNotFoundKey);
  EXPECT_EQ(bad.error().text_arg, "no-such-program-anywhere");
  EXPECT_EQ(bad.error().message,
            "Cannot find the executable of \u201cno-such-program-anywhere\u201d");
  // A failed launch may keep neither a run id nor a running entry.
  EXPECT_EQ(r.state->pool->in_use(), 0u);
  EXPECT_TRUE(r.state->tasks.lock()->at(id).running.empty());
  auto missing = r.launch(99);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "launch_task on not exist id: 99");
}

TEST(Launch, RunningLimitAndFinishedRunsKept) {
  Runner r;
  // A max of 0 behaves like 1. Every round starts the allowed number of runs and then one more,
  // which must be turned down.
  for (auto [max, allowed] : {std::pair{0, 1}, {1, 1}, {2, 2}, {3, 3}}) {
    const uint64_t id =
        r.add("sleep", {"100"}, TaskCfg{.max_instances = static_cast<uint16_t>(max)});
    for (int i = 0; i < allowed; ++i) {
      auto run = r.launch(id);
      ASSERT_TRUE(run && *run) << max;
    }
    auto over = r.launch(id);
    // Reaching the limit is no error: the result is good and the optional in it is empty.
    ASSERT_TRUE(over);
    EXPECT_FALSE(*over) << max;
    r.stop_all();
    ASSERT_TRUE(eventually([&] { return r.finished(id) == static_cast<size_t>(allowed); }));
  }
  const uint64_t t = r.add("true", {});
  std::vector<uint64_t> ids;
  for (int i = 0; i < 5; ++i) {
    auto run = r.launch(t);
    ASSERT_TRUE(run && *run);
    // Keeps the plain number, not the id, so that the test itself holds no id after the reset
    // below.
    ids.push_back((*run)->number());
    run->reset();
    // The task may have one run at a time, so the next launch has to wait for this end. The newest
    // number is checked because the size of the finished list stops growing.
    ASSERT_TRUE(eventually([&] {
      auto map = r.state->tasks.lock();
      const auto& f = map->at(t).finished;
      return !f.empty() && f.back().run_id.number() == ids.back();
    }));
  }
  auto map = r.state->tasks.lock();
  std::vector<uint64_t> kept;
  for (const auto& f : map->at(t).finished) kept.push_back(f.run_id.number());
  // Of five ended runs the last four stay, oldest first; the first one was dropped.
  EXPECT_EQ(kept, std::vector<uint64_t>(ids.begin() + 1, ids.end()));
}

// Signal 0 sends nothing and only tests whether the process can be signalled. A zombie still
// passes that test, so its state is read from /proc as well.
bool gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  // Reparented and not yet reaped by init: dead all the same.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The process name stands in parentheses and may itself hold spaces or a closing one, so the
  // last one counts. In "123 (sleep) Z" it is at 10 and the state letter at 12.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(Stop, KillsTheWholeGroup) {
  Runner r;
  // Gives two processes: the shell leads the group, and its background sleep is a child whose
  // number it prints. The wait keeps the shell alive until the stop.
  const uint64_t id = r.add("sh", {"-c", "sleep 100 & echo $!; wait"});
  auto run = r.launch(id);
  ASSERT_TRUE(run && *run);
  pid_t leader = 0, child = 0;
  ASSERT_TRUE(eventually([&] {
    auto map = r.state->tasks.lock();
    const auto& rt = map->at(id).running.at(**run);
    leader = static_cast<pid_t>(rt.run->pid.lock()->value_or(0));
    const auto q = snapshot(*rt.stdout_log->logs());
    // Nothing is there until the first full line was collected. Number parsing then stops at the
    // newline.
    if (q.empty()) return false;
    child = std::stoi(std::string(q.front()->bytes.begin(), q.front()->bytes.end()));
    return true;
  }));
  ASSERT_GT(leader, 0);
  r.stop_all();
  ASSERT_TRUE(eventually([&] { return r.finished(id) == 1; }));
  EXPECT_EQ(r.state->tasks.lock()->at(id).finished.front().status, SIGKILL);
  // The finished record shows just that the leader was waited for. The sleep is not a child of the
  // test, so its end is looked up by process number.
  EXPECT_TRUE(eventually([&] { return gone(leader) && gone(child); }));
}

// The child leads a process group of its own, which a stop can signal as a whole without touching
// the test's group.
orblib::io::Child spawn_group(std::vector<std::string> args) {
  orblib::io::Command cmd{.program = "/bin/sh", .args = std::move(args)};
  cmd.new_process_group = true;
  return std::move(orblib::io::Child::spawn(cmd).value());
}

RunResult wait_with(orblib::io::Child child, bool cancel_first, bool no_log) {
  auto run = std::make_shared<RunShared>();
  auto [owner, job] = orblib::cancel_flag_pair();
  // Set before wait_child is even called, so the stop cannot race with the process.
  if (cancel_first) owner.cancel();
  block_on(wait_child(std::move(child), run, std::move(job), no_log));
  auto wait = run->result.wait();
  const RunResult& got = orblib::block_on_leaf(wait);
  // Returned as a copy, since the result lives in run, which goes away with this function.
  return got;
}

TEST(Stop, BeforeTheWaitAfterTheExitAndWithoutLog) {
  // Cancelled before the wait starts: still stopped.
  auto r1 = wait_with(spawn_group({"-c", "sleep 100"}), true, false);
  EXPECT_EQ(r1.exited, SIGKILL);
  // Exited but not reaped: its own status is kept.
  auto c = spawn_group({"-c", "exit 7"});
  siginfo_t info{};
  // WNOWAIT waits for the exit but leaves the process to be reaped, so wait_child can still
  // collect exit code 7.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(c.id()), &info, WEXITED | WNOWAIT), 0);
  auto r2 = wait_with(std::move(c), true, false);
  EXPECT_EQ(r2.exited, 7 << 8);
  // no_log: a stop sends no signal; the run ends on its own.
  auto r3 = wait_with(spawn_group({"-c", "sleep 0.2; exit 4"}), true, true);
  EXPECT_EQ(r3.exited, 4 << 8);
}

TEST(Stop, NoLogRunsHaveNoCollectorsAndRemovalEndsRuns) {
  Runner r;
  // The sleep keeps the run alive long enough to be found in the running map below.
  const uint64_t quiet = r.add("sh", {"-c", "sleep 0.3; echo hidden"}, TaskCfg{.no_log = true});
  auto run = r.launch(quiet);
  ASSERT_TRUE(run && *run);
  {
    // The inner scope releases the map before stop_all locks it again.
    auto map = r.state->tasks.lock();
    const auto& rt = map->at(quiet).running.at(**run);
    EXPECT_FALSE(rt.stdout_log);
    EXPECT_FALSE(rt.stderr_log);
  }
  r.stop_all();
  ASSERT_TRUE(eventually([&] { return r.finished(quiet) == 1; }));
  // A status of 0 shows that the stop had no effect on this run.
  EXPECT_EQ(r.state->tasks.lock()->at(quiet).finished.front().status, 0);

  // Removing a task with a live run stops it; the run id is released with nothing queued.
  const uint64_t busy = r.add("sleep", {"100"});
  // The finished quiet run still holds its id, so the pool is compared with this count and not
  // with zero.
  const size_t taken = r.state->pool->in_use();
  auto b = r.launch(busy);
  ASSERT_TRUE(b && *b);
  // The test's own copy would keep the id in use for ever.
  b->reset();
  const TaskInfo info = r.state->tasks.lock()->at(busy).info.clone();
  ASSERT_TRUE(block_on(remove_task(r.state, busy, info)));
  EXPECT_TRUE(eventually([&] { return r.state->pool->in_use() == taken; }));
}

TEST(Events, RunsStartAndEndAlsoWhenTheTaskIsGone) {
  Runner r;
  orblib::test_support::EventLog log;
  auto token = orblib::make_listener_token();
  r.state->events->lock_listeners()->listeners.insert(
      token, orblib::task_event_listener<TaskChange>([&log](const TaskChange& c) {
        log.add(fmt::format("{}:{}", c.task_id, c.run ? std::to_string(c.run->number()) : "-"));
      }));
  // Declared after log, so the listener is taken off before the log it writes to is destroyed.
  orblib::TaskEventRegistration<TaskChange> keep(r.state->events, token);
  const uint64_t id = r.add("sleep", {"100"});
  auto run = r.launch(id);
  ASSERT_TRUE(run && *run);
  const auto rid = std::to_string((*run)->number());
  run->reset();
  // Both early events are awaited before the removal, which fixes their places in the log.
  ASSERT_TRUE(eventually([&] { return log.get().size() == 2; }));
  const TaskInfo info = r.state->tasks.lock()->at(id).info.clone();
  ASSERT_TRUE(block_on(remove_task(r.state, id, info)));
  // Added, run started; then removed and the run's end although the task is gone (the two in
  // either order: the removal's stop ends the run on the runtime).
  ASSERT_TRUE(eventually([&] { return log.get().size() == 4; }));
  auto got = log.get();
  const auto t = std::to_string(id);
  EXPECT_EQ(got[0], t + ":-");
  EXPECT_EQ(got[1], t + ":" + rid);
  // Only the last two may swap. The dash sorts before any digit, so the removal comes first after
  // sorting.
  std::sort(got.begin() + 2, got.end());
  EXPECT_EQ(got[2], t + ":-");
  EXPECT_EQ(got[3], t + ":" + rid);
  // Removing it again still removes the rows and sends nothing.
  ASSERT_TRUE(block_on(remove_task(r.state, id, info)));
  // That no event comes can only be seen by waiting a while.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(log.get().size(), 4u);
}

TEST(Launch, ClosedStdoutStillCollectsStderr) {
  Runner r;
  // The shell closes its stdout well before it writes to stderr, so one stream ends while the
  // other still has text to come.
  const uint64_t id = r.add("sh", {"-c", "exec >&-; sleep 0.3; echo late >&2"});
  ASSERT_TRUE(r.launch(id).value());
  ASSERT_TRUE(eventually([&] { return r.finished(id) == 1; }));
  auto map = r.state->tasks.lock();
  const auto& fin = map->at(id).finished.front();
  EXPECT_EQ(fin.status, 0);
  EXPECT_EQ(r.log_text(fin.stdout_log), "");
  EXPECT_EQ(r.log_text(fin.stderr_log), "late\n");
}

// With a max of 1, a single launch turns both at_limit and live from false to true.
TEST(SearchItem, ProjectsTheEntry) {
  Runner r;
  const uint64_t id =
      r.add("sleep", {"100"}, TaskCfg{.max_instances = 1, .auto_start = false, .no_log = true});
  {
    auto map = r.state->tasks.lock();
    auto item = task_search_item(map->at(id));
    EXPECT_EQ(item.name, "t");
    EXPECT_EQ(item.id, id);
    EXPECT_FALSE(item.at_limit);
    EXPECT_FALSE(item.live);
    EXPECT_TRUE(item.no_log);
  }
  ASSERT_TRUE(r.launch(id).value());
  auto map = r.state->tasks.lock();
  auto item = task_search_item(map->at(id));
  EXPECT_TRUE(item.at_limit);
  EXPECT_TRUE(item.live);
  // no_log runs ignore stop requests: the owner's drop in the runner's end cannot end this
  // one, so it is killed here.
  for (auto& [rid, rt] : map->at(id).running)
    ::kill(static_cast<pid_t>(rt.run->pid.lock()->value()), SIGKILL);
}

// ---- the collector -----------------------------------------------------------------------------

TEST(Collector, LimitEvictionAndTimestamps) {
  LogQueue q;
  size_t total = 0;
  append_chunk(q, total, std::vector<uint8_t>(500000, 'a'), 10, kCollectorLimit);
  // Together the two pieces hold 600000 bytes, over the limit. Eviction removes whole chunks from
  // the front, so the new one stays complete.
  append_chunk(q, total, std::vector<uint8_t>(100000, 'b'), 10, kCollectorLimit);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q.front()->bytes.size(), 100000u);
  // Stamped against the newest chunk before that one was evicted.
  EXPECT_EQ(q.front()->ts, 11u);
  EXPECT_EQ(total, 100000u);

  LogQueue lines;
  size_t t2 = 0;
  uint64_t now = 1000;
  for (int i = 0; i < 20000; ++i) {
    append_chunk(lines, t2, std::vector<uint8_t>(100, 'x'), now, kCollectorLimit);
    // Equal times and a step back still give increasing stamps.
    if (i % 3 == 0) now -= 5;
    ASSERT_LE(t2, kCollectorLimit);
  }
  size_t sum = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    sum += lines[i]->bytes.size();
    if (i > 0) {
      // The clock never passes the last stamp: the first chunk gets 1000, the second is offered
      // 995 and gets 1001, and so on by ones.
      ASSERT_EQ(lines[i]->ts, lines[i - 1]->ts + 1);
    }
  }
  EXPECT_EQ(sum, t2);
  // 2,000,000 bytes were appended, so the queue is full, with as many chunks of 100 as the limit
  // holds.
  EXPECT_EQ(lines.size(), kCollectorLimit / 100);
}

TEST(Collector, OnlyBuffersNobodyHoldsAreKeptForReuseAndTheirNumberIsBounded) {
  LogQueue q;
  size_t total = 0;
  SpareBuffers spares;
  append_chunk(q, total, std::vector<uint8_t>(200000, 'a'), 1, kCollectorLimit, &spares);
  // A second owner of the first chunk, as a log viewer would be.
  const std::shared_ptr<const LogChunk> viewed = q.front();
  append_chunk(q, total, std::vector<uint8_t>(200000, 'b'), 2, kCollectorLimit, &spares);
  append_chunk(q, total, std::vector<uint8_t>(200000, 'c'), 3, kCollectorLimit, &spares);
  // The evicted "a" is still held by a viewer: it keeps its bytes and is not recycled.
  EXPECT_TRUE(spares.empty());
  EXPECT_EQ(viewed->bytes, std::vector<uint8_t>(200000, 'a'));
  append_chunk(q, total, std::vector<uint8_t>(200000, 'd'), 4, kCollectorLimit, &spares);
  // Appending "d" evicted "b", which nobody else held, so its buffer could be taken for reuse.
  ASSERT_EQ(spares.size(), 1u);
  EXPECT_GE(spares.front().capacity(), 200000u);
  // Many small evictions: at most four buffers, and no more capacity than the limit.
  for (int i = 0; i < 100; ++i)
    append_chunk(q, total, std::vector<uint8_t>(100000, 'e'), 5 + i, kCollectorLimit, &spares);
  EXPECT_LE(spares.size(), 4u);
  size_t held = 0;
  // Capacity is summed, not size, because that is the memory a spare buffer holds.
  for (const auto& b : spares) held += b.capacity();
  EXPECT_LE(held, kCollectorLimit);
}

struct Pipe {
  // -1 marks the write end as closed.
  int wr = -1;
  std::optional<StdIoCollector> collector;
  explicit Pipe(MillisClock clock = {}) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    wr = fds[1];
    // The read end goes to the collector; this struct closes the write end alone.
    collector = StdIoCollector::start(orblib::io::AsyncFd::adopt(fds[0]).value(), StdIoKind::Stdout,
                                      kCollectorLimit, std::move(clock));
  }
  ~Pipe() { close_wr(); }
  // A pipe may take part of the data per call and blocks when full, so large texts depend on the
  // collector reading meanwhile.
  void write(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      const ssize_t n = ::write(wr, s.data() + off, s.size() - off);
      ASSERT_GT(n, 0);
      off += static_cast<size_t>(n);
    }
  }
  void close_wr() {
    // wr becomes -1 with the close, so the destructor after an explicit close does nothing.
    if (wr >= 0) ::close(std::exchange(wr, -1));
  }
  std::vector<std::string> chunks() {
    std::vector<std::string> out;
    for (const auto& c : snapshot(*collector->logs()))
      out.emplace_back(c->bytes.begin(), c->bytes.end());
    return out;
  }
  // Moves the collector out, so neither this nor chunks() may be called afterwards. The write end
  // may still be open.
  std::vector<std::string> finish() {
    auto q = block_on(StdIoCollector::finish(std::move(collector))).value();
    std::vector<std::string> out;
    for (const auto& c : *q) out.emplace_back(c->bytes.begin(), c->bytes.end());
    return out;
  }
};

TEST(Collector, CompleteLinesAtOnceAndTheRestOnFinish) {
  Pipe p;
  // The three full lines come out together as one chunk. The unfinished tail is held back until
  // finish.
  p.write("one\ntwo\nthree\npartial");
  ASSERT_TRUE(eventually([&] { return p.chunks().size() == 1; }));
  EXPECT_EQ(p.chunks().front(), "one\ntwo\nthree\n");
  EXPECT_EQ(p.finish(), (std::vector<std::string>{"one\ntwo\nthree\n", "partial"}));
}

TEST(Collector, SizesAtTheLimitAndAnEmptyEnd) {
  // Text without a newline is one piece: exactly the limit is kept whole, one byte more is dropped
  // rather than cut, and no input leaves no chunk.
  for (auto [n, kept] :
       {std::pair<size_t, size_t>{kCollectorLimit, 1}, {kCollectorLimit + 1, 0}, {0, 0}}) {
    Pipe p;
    std::thread w([&] {
      p.write(std::string(n, 'z'));
      p.close_wr();
    });
    auto got = p.finish();
    w.join();
    ASSERT_EQ(got.size(), kept) << n;
    if (kept) {
      EXPECT_EQ(got.front().size(), n);
    }
  }
}

TEST(Collector, FiftyMegabytesWithoutNewlineStayBounded) {
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  Pipe p;
  std::thread w([&] {
    const std::string mb(1 << 20, 'q');
    for (int i = 0; i < 50; ++i) p.write(mb);
    p.write("\nafter\n");
    p.close_wr();
  });
  w.join();
  auto got = p.finish();
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  // The 16 MiB pieces and the long line's end are all over the limit; only later lines stay.
  EXPECT_EQ(got, (std::vector<std::string>{}));
  // ru_maxrss is a peak in KiB on Linux, so this allows 80 MiB of growth, though more than 50 MB
  // went through.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 80 * 1024);
}

}  // namespace
}  // namespace tarnoli::task_runner
