// taskrun: the task runner core from the command line, over an app database file holding the
// two stored lists where the launcher keeps them.
//
//   taskrun DB add NAME [--created-at MS] [--max N] [--no-log] -- CMD ARGS...   prints the id
//   taskrun DB list | row ID | rm ID
//   taskrun DB run ID [--stop-after MS]
//
// `run` prints each collected chunk (time, stream, text without escapes, colour runs as
// [start,end)#colour) in time order, then the run's result.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "orbdb/db/db.h"
#include "orbdb/db_collections/db_bytes_list/bytes_list_iter.h"
#include "orbdb/db_context/context.h"
#include "orblib/common/try.h"
#include "orblib/task/block_on.h"
#include "tarnoli/modules/task_runner/ansi_escape.h"
#include "tarnoli/modules/task_runner/task_state.h"

using namespace tarnoli::task_runner;
using orblib::Result;

namespace {

// The app database at `path`: made when the file is absent or empty, else opened.
orblib::Future<Result<orbdb::DBRef>> open_db(std::string path) {
  // A missing file sets ec instead of throwing, and an empty one has size 0: both go to create,
  // the rest to load. A path that names nothing is therefore not refused here.
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  auto of = ec || size == 0 ? orbdb::ORBDBWith::create({}, path) : orbdb::ORBDBWith::load({}, path);
  auto db = co_await of;
  if (!db) co_return orblib::make_error("{}: {}", path, db.error().to_string());
  co_return *db;
}

// The stored bytes of task row `id` in hex, as the list holds them.
orblib::Future<Result<std::string>> stored_row_hex(std::shared_ptr<TaskListManager> manager,
                                                   uint64_t id) {
  // The lists' lock comes first, then the context of the database they hold; both are locals that
  // last for the whole walk.
  auto take = manager->lock().lock();
  auto lists = co_await take;
  auto lf = orbdb::DBContext::lock(lists->db);
  orbdb::DBContext ctx = co_await lf;
  auto itf = lists->tasks.list().val_iter(ctx);
  auto opened = co_await itf;
  orbdb::BytesListValIter it = ORB_CO_TRY(std::move(opened));
  while (true) {
    // The walk is linear: rows come with their index, and an empty result marks the end, which
    // leads to the error below.
    auto nf = it.next(ctx);
    auto next = co_await nf;
    const auto row = ORB_CO_TRY(std::move(next));
    if (!row) break;
    if (row->first != id) continue;
    std::string hex;
    for (uint8_t b : row->second) hex += fmt::format("{}{:02X}", hex.empty() ? "" : " ", b);
    co_return hex;
  }
  co_return orblib::make_error("no row at index {}", id);
}

int usage() {
  std::fprintf(stderr,
               "usage: taskrun DB add NAME [--created-at MS] [--max N] [--no-log] -- CMD ARGS...\n"
               "       taskrun DB list | row ID | run ID [--stop-after MS] | rm ID\n");
  return 2;
}

// Keeps a chunk on one printed line: quotes and backslashes get a backslash, and a control byte
// becomes \x with two digits, so a newline prints as \x0a. Bytes from 0x80 up pass through, which
// leaves UTF-8 whole; as signed char they would be negative and count as below 0x20.
std::string escaped_text(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

void print_chunks(const FinishedRun& fin) {
  struct Line {
    uint64_t ts;
    StdIoKind kind;
    std::shared_ptr<const LogChunk> chunk;
  };
  std::vector<Line> lines;
  for (auto [log, kind] :
       {std::pair{&fin.stdout_log, StdIoKind::Stdout}, {&fin.stderr_log, StdIoKind::Stderr}})
    if (*log)
      for (const auto& c : ***log) lines.push_back({c->ts, kind, c});
  // The sort has to be stable: chunks of the same time keep the order they were gathered in,
  // stdout before stderr. Stdout at 5 and 9 with stderr at 5 prints stdout 5, stderr 5, stdout 9.
  std::stable_sort(lines.begin(), lines.end(),
                   [](const Line& a, const Line& b) { return a.ts < b.ts; });
  for (const auto& l : lines) {
    const auto content = log_line_content(nullptr, ViewerLogItem::from_chunk(l.chunk, l.kind));
    std::string runs;
    for (const auto& r : content.runs)
      runs += fmt::format(" [{},{})#{}", r.start, r.end, content.colors[r.color]);
    fmt::print("{} {} {}{}\n", l.ts, l.kind == StdIoKind::Stdout ? "stdout" : "stderr",
               escaped_text(content.text), runs);
  }
}

}  // namespace

// Database, lists and state are built one from the other, so all three are set up before the
// command is looked at; a step that fails ends with 1.
int main(int argc, char** argv) {
  if (argc < 3) return usage();
  std::vector<std::string> args(argv + 1, argv + argc);
  auto db = orblib::block_on(open_db(args[0]));
  if (!db) {
    std::fprintf(stderr, "taskrun: %s\n", db.error().to_string().c_str());
    return 1;
  }
  auto opened = orblib::block_on(TaskListManager::open_at(*db, task_runner_schema_path()));
  if (!opened) {
    std::fprintf(stderr, "taskrun: %s\n", opened.error().to_string().c_str());
    return 1;
  }
  auto manager = std::move(*opened);
  auto state = orblib::block_on(TaskRunnerState::create(manager, LaunchEnv::from_process()));
  if (!state) {
    std::fprintf(stderr, "taskrun: %s\n", state.error().to_string().c_str());
    return 1;
  }
  const std::string& cmd = args[1];
  // A missing argument, text without digits and a number too large (stoull throws for the last
  // two) all become nullopt, which ends in the usage.
  auto parse_id = [&](size_t at) -> std::optional<uint64_t> {
    if (args.size() <= at) return std::nullopt;
    try {
      return std::stoull(args[at]);
    } catch (...) {
      return std::nullopt;
    }
  };
  if (cmd == "add") {
    if (args.size() < 3) return usage();
    TaskInfo t = TaskInfo::new_now();
    t.meta.name = args[2];
    size_t i = 3;
    // The ++i in a branch takes the option's value; an option with nothing after it matches no
    // branch and ends in the usage.
    for (; i < args.size() && args[i] != "--"; ++i) {
      if (args[i] == "--no-log") {
        t.cfg.no_log = true;
      } else if (args[i] == "--created-at" && i + 1 < args.size()) {
        t.meta.created_at = std::stoull(args[++i]);
      } else if (args[i] == "--max" && i + 1 < args.size()) {
        t.cfg.max_instances = static_cast<uint16_t>(std::stoul(args[++i]));
      } else {
        return usage();
      }
    }
    // i stands on "--" here, or at the end if there was none. For `DB add n -- ls -l` i is 3, the
    // task is args[4], "ls", and its arguments start at args[5]; a bare command leaves that range
    // empty.
    if (i + 1 >= args.size()) return usage();
    t.meta.task = args[i + 1];
    t.meta.args.assign(args.begin() + static_cast<ptrdiff_t>(i) + 2, args.end());
    auto id = orblib::block_on(save_task(*state, t, nullptr, std::nullopt));
    if (!id) {
      std::fprintf(stderr, "taskrun: %s\n", id.error().to_string().c_str());
      return 1;
    }
    fmt::print("{}\n", *id);
    return 0;
  }
  if (cmd == "list") {
    auto map = (*state)->tasks.lock();
    // Sorted so that the output does not hang on the map's order. The lock is kept through the
    // printing because m refers into the map.
    std::vector<uint64_t> ids;
    for (const auto& [id, e] : *map) ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    for (auto id : ids) {
      const auto& m = map->at(id).info.meta;
      std::string line = fmt::format("{}\t{}\t{}", id, m.name, m.task);
      for (const auto& a : m.args) line += " " + a;
      fmt::print("{}\n", line);
    }
    return 0;
  }
  // The commands from here on need an id in args[2]; add and list, which do not, have returned
  // above.
  const auto id = parse_id(2);
  if (!id) return usage();
  if (cmd == "row") {
    auto row = orblib::block_on(stored_row_hex(manager, *id));
    if (!row) {
      std::fprintf(stderr, "taskrun: %s\n", row.error().to_string().c_str());
      return 1;
    }
    fmt::print("{}\n", *row);
    return 0;
  }
  if (cmd == "rm") {
    std::optional<TaskInfo> info;
    // The lock lasts for this if statement alone: the clone outlives it, and remove_task runs
    // without the map locked here.
    if (auto map = (*state)->tasks.lock(); map->contains(*id)) info = map->at(*id).info.clone();
    if (!info) {
      std::fprintf(stderr, "taskrun: no task %llu\n", static_cast<unsigned long long>(*id));
      return 1;
    }
    auto done = orblib::block_on(remove_task(*state, *id, *info));
    if (!done) {
      std::fprintf(stderr, "taskrun: %s\n", done.error().to_string().c_str());
      return 1;
    }
    return 0;
  }
  if (cmd == "run") {
    std::optional<long> stop_after;
    if (args.size() == 5 && args[3] == "--stop-after")
      stop_after = std::stol(args[4]);
    else if (args.size() != 3)
      return usage();
    auto run = orblib::block_on(launch_task(*state, *id));
    if (!run) {
      std::fprintf(stderr, "taskrun: %s\n", run.error().to_string().c_str());
      return 1;
    }
    // No error, yet no run id either: the task's limit held the launch back, which is told apart
    // from a launch that failed.
    if (!*run) {
      std::fprintf(stderr, "taskrun: the task runs as often as it may\n");
      return 1;
    }
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
      {
        // The run goes on elsewhere, so this looks for its id among the finished ones every 5 ms.
        // The block drops the lock before the sleep; otherwise the map would stay locked nearly
        // all the time.
        auto map = (*state)->tasks.lock();
        auto& e = map->at(*id);
        for (const auto& f : e.finished) {
          if (f.run_id == **run) {
            print_chunks(f);
            // The tool ends with 0 however the task ended; the task's own exit status is in the
            // printed line alone.
            if (f.status) {
              fmt::print("exited {}\n", *f.status);
            } else {
              fmt::print("failed\n");
            }
            return 0;
          }
        }
        // Past the limit this asks the run to stop but keeps looping, so its chunks and result are
        // still printed once it is finished. The time counts from the return of launch_task, and
        // the request repeats while the run is listed as running.
        if (stop_after &&
            std::chrono::steady_clock::now() - started >= std::chrono::milliseconds(*stop_after))
          if (auto it = e.running.find(**run); it != e.running.end()) it->second.stop.cancel();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return usage();
}
