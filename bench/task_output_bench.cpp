// Output collection of a task run against a plain pipe: 100 MB of lines (20 to 200 bytes,
// one in eight coloured with SGR escapes) in a file, printed by `cat`.
//   RawPipe     `cat FILE` as a child, drained with blocking 8,192-byte reads
//   Collected   the same child through the launch and the two collectors, until the child is
//               reaped and both reading tasks have ended; peak_rss_growth_mb is the growth of
//               the peak resident size during the runs. The launch's PATH probe runs /bin/sh
//               over an empty profile in a HOME of its own (a real login profile can take
//               seconds; the probe alone is PathProbe)
//   CatDevNull  `cat FILE > /dev/null`, for orientation
// self_cpu_ms is the CPU time of this process's threads per run (children not counted), less
// sensitive to the machine's load than the wall time; launch_ms is the time until the launch
// returns (PATH probe included; the child's output already flows by then).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "orbdb/db/db.h"
#include "orblib/task/block_on.h"
#include "tarnoli/modules/task_runner/task_state.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace tarnoli::task_runner;

constexpr size_t kFileBytes = 100u << 20;

const std::string& data_file() {
  static const std::string path = [] {
    const auto p = fs::temp_directory_path() / fmt::format("task-output-bench-{}.txt", ::getpid());
    std::ofstream out(p, std::ios::binary);
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> len(20, 200);
    size_t written = 0;
    std::string line;
    while (written < kFileBytes) {
      line.assign(static_cast<size_t>(len(rng)) - 1, 'a' + static_cast<char>(written % 26));
      if (rng() % 8 == 0) line = "\x1b[3" + std::to_string(rng() % 8) + "m" + line + "\x1b[0m";
      line += '\n';
      out << line;
      written += line.size();
    }
    std::atexit([] { fs::remove(path); });
    return p.string();
  }();
  return path;
}

double self_cpu_ms() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

long kb_field(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string key;
  long v = 0;
  while (in >> key) {
    if (key == name) {
      in >> v;
      return v;
    }
    in.ignore(1 << 12, '\n');
  }
  return 0;
}

void BM_RawPipe(benchmark::State& state) {
  const auto& file = data_file();
  std::vector<char> buf(8192);
  const double cpu_before = self_cpu_ms();
  for (auto _ : state) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) state.SkipWithError("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    const char* argv[] = {"cat", file.c_str(), nullptr};
    pid_t pid = 0;
    ::posix_spawnp(&pid, "cat", &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    size_t total = 0;
    for (ssize_t n; (n = ::read(fds[0], buf.data(), buf.size())) > 0;)
      total += static_cast<size_t>(n);
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    benchmark::DoNotOptimize(total);
  }
  state.counters["self_cpu_ms"] =
      (self_cpu_ms() - cpu_before) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

// The launcher's record with a shell and HOME whose profile is empty.
LaunchEnv quiet_env() {
  static const fs::path home = [] {
    auto h = fs::temp_directory_path() / fmt::format("task-output-bench-home-{}", ::getpid());
    fs::create_directories(h);
    std::ofstream(h / ".profile") << "";
    std::atexit([] { fs::remove_all(home); });
    return h;
  }();
  LaunchEnv env = LaunchEnv::from_process();
  env.shell = "/bin/sh";
  env.home = home.string();
  env.env = env.with({{"HOME", home.string()}});
  return env;
}

void BM_PathProbe(benchmark::State& state) {
  const LaunchEnv env = quiet_env();
  for (auto _ : state) benchmark::DoNotOptimize(orblib::block_on(probe_login_path(env)));
}

void BM_Collected(benchmark::State& state) {
  const auto& file = data_file();
  // The task's row goes to an app database beside the fixture, as the launcher keeps it.
  const std::string db_path = fs::path(*quiet_env().home) / "app.db";
  fs::remove(db_path);
  auto db = orblib::block_on(orbdb::ORBDBWith::create({}, db_path)).value();
  auto manager = orblib::block_on(TaskListManager::open_at(db, task_runner_schema_path())).value();
  auto runner = orblib::block_on(TaskRunnerState::create(manager, quiet_env())).value();
  TaskInfo t;
  t.meta.task = "cat";
  t.meta.args = {file};
  t.meta.name = "cat";
  const uint64_t id = orblib::block_on(save_task(runner, t, nullptr, std::nullopt)).value();
  std::ofstream("/proc/self/clear_refs") << "5";
  const long rss_before = kb_field("VmRSS:");
  const double cpu_before = self_cpu_ms();
  double launch_ms = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto run = orblib::block_on(launch_task(runner, id));
    launch_ms +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (!run || !*run) {
      state.SkipWithError("launch failed");
      break;
    }
    for (;;) {
      {
        auto map = runner->tasks.lock();
        auto& e = map->at(id);
        auto it = e.running.find(**run);
        // Reaped and read to the end, or already handed to the finished runs.
        if (it == e.running.end() ||
            (it->second.run->result.is_set() && it->second.stdout_log->reading_ended() &&
             it->second.stderr_log->reading_ended()))
          break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    state.PauseTiming();
    // Let the run monitor move it out before the next launch (the limit is one run).
    for (;;) {
      if (runner->tasks.lock()->at(id).running.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    state.ResumeTiming();
  }
  const auto runs = static_cast<double>(state.iterations());
  state.counters["self_cpu_ms"] = (self_cpu_ms() - cpu_before) / runs;
  state.counters["launch_ms"] = launch_ms / runs;
  state.counters["peak_rss_growth_mb"] =
      static_cast<double>(kb_field("VmHWM:") - rss_before) / 1024.0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

void BM_CatDevNull(benchmark::State& state) {
  const auto& file = data_file();
  const std::string script = "cat '" + file + "' > /dev/null";
  for (auto _ : state) {
    const char* argv[] = {"sh", "-c", script.c_str(), nullptr};
    pid_t pid = 0;
    ::posix_spawnp(&pid, "sh", nullptr, nullptr, const_cast<char**>(argv), environ);
    ::waitpid(pid, nullptr, 0);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

BENCHMARK(BM_RawPipe)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Collected)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_PathProbe)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_CatDevNull)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
