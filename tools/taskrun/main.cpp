// taskrun: the task runner core from the command line, over a file of its own holding the two
// stored lists.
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
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "orblib/task/block_on.h"
#include "tarnoli/modules/task_runner/ansi_escape.h"
#include "tarnoli/modules/task_runner/task_state.h"

using namespace tarnoli::task_runner;
using orblib::Result;

namespace {

// Both lists in one file, rewritten whole (through a temporary and a rename) at each commit:
// "TASKRUN1", then per list its next index, its row count and each row (index, length, bytes).
class FileStore final : public TaskListStore {
 public:
  static Result<std::unique_ptr<FileStore>> open(std::string path) {
    auto s = std::unique_ptr<FileStore>(new FileStore(std::move(path)));
    std::ifstream in(s->path_, std::ios::binary);
    if (!in) return s;  // a new file
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t pos = 0;
    auto take = [&](size_t n) -> const uint8_t* {
      if (b.size() - pos < n) return nullptr;
      pos += n;
      return b.data() + pos - n;
    };
    auto u64 = [&](uint64_t& v) {
      const uint8_t* p = take(8);
      if (!p) return false;
      std::memcpy(&v, p, 8);
      return true;
    };
    const uint8_t* magic = take(8);
    if (!magic || std::memcmp(magic, "TASKRUN1", 8) != 0)
      return orblib::make_error("{}: not a taskrun file", s->path_);
    for (auto list : {TaskList::Tasks, TaskList::Icons}) {
      uint64_t next = 0, count = 0;
      if (!u64(next) || !u64(count)) return orblib::make_error("{}: cut short", s->path_);
      auto& l = s->mem_[static_cast<size_t>(list)];
      l.next = next;
      for (uint64_t i = 0; i < count; ++i) {
        uint64_t index = 0, len = 0;
        if (!u64(index) || !u64(len)) return orblib::make_error("{}: cut short", s->path_);
        const uint8_t* p = take(len);
        if (!p || index >= next) return orblib::make_error("{}: damaged row", s->path_);
        l.rows[index].assign(p, p + len);
      }
    }
    s->pending_[0] = s->mem_[0];
    s->pending_[1] = s->mem_[1];
    return s;
  }

  Result<uint64_t> push(TaskList list, std::span<const uint8_t> row) override {
    auto& l = pending_[static_cast<size_t>(list)];
    l.rows[l.next].assign(row.begin(), row.end());
    return l.next++;
  }
  Result<void> set(TaskList list, uint64_t index, std::span<const uint8_t> row) override {
    auto& l = pending_[static_cast<size_t>(list)];
    auto it = l.rows.find(index);
    if (it == l.rows.end()) return orblib::make_error("no row at index {}", index);
    it->second.assign(row.begin(), row.end());
    return {};
  }
  Result<void> remove(TaskList list, uint64_t index) override {
    pending_[static_cast<size_t>(list)].rows.erase(index);
    return {};
  }
  Result<void> rearrange(TaskList) override { return {}; }
  Result<void> commit() override {
    std::string out = "TASKRUN1";
    auto put = [&](uint64_t v) { out.append(reinterpret_cast<const char*>(&v), 8); };
    for (const auto& l : pending_) {
      put(l.next);
      put(l.rows.size());
      for (const auto& [i, r] : l.rows) {
        put(i);
        put(r.size());
        out.append(r.begin(), r.end());
      }
    }
    const std::string tmp = path_ + ".tmp";
    {
      std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
      f.write(out.data(), static_cast<std::streamsize>(out.size()));
      if (!f.flush()) return orblib::make_error("{}: cannot write", tmp);
    }
    std::error_code ec;
    std::filesystem::rename(tmp, path_, ec);
    if (ec) return orblib::make_error("{}: {}", path_, ec.message());
    mem_[0] = pending_[0];
    mem_[1] = pending_[1];
    return {};
  }
  void rollback() override {
    pending_[0] = mem_[0];
    pending_[1] = mem_[1];
  }
  Result<std::vector<std::pair<uint64_t, std::vector<uint8_t>>>> rows(
      TaskList list) const override {
    const auto& l = mem_[static_cast<size_t>(list)];
    return std::vector<std::pair<uint64_t, std::vector<uint8_t>>>(l.rows.begin(), l.rows.end());
  }
  Result<std::vector<uint8_t>> row(TaskList list, uint64_t index) const override {
    const auto& l = mem_[static_cast<size_t>(list)];
    auto it = l.rows.find(index);
    if (it == l.rows.end()) return orblib::make_error("no row at index {}", index);
    return it->second;
  }

 private:
  explicit FileStore(std::string path) : path_(std::move(path)) {}
  struct List {
    std::map<uint64_t, std::vector<uint8_t>> rows;
    uint64_t next = 0;
  };
  std::string path_;
  List mem_[2];
  List pending_[2];
};

int usage() {
  std::fprintf(stderr,
               "usage: taskrun DB add NAME [--created-at MS] [--max N] [--no-log] -- CMD ARGS...\n"
               "       taskrun DB list | row ID | run ID [--stop-after MS] | rm ID\n");
  return 2;
}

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

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  std::vector<std::string> args(argv + 1, argv + argc);
  auto store = FileStore::open(args[0]);
  if (!store) {
    std::fprintf(stderr, "taskrun: %s\n", store.error().to_string().c_str());
    return 1;
  }
  auto manager = std::make_shared<TaskListManager>(std::move(*store));
  auto state = orblib::block_on(TaskRunnerState::create(manager, LaunchEnv::from_process()));
  if (!state) {
    std::fprintf(stderr, "taskrun: %s\n", state.error().to_string().c_str());
    return 1;
  }
  const std::string& cmd = args[1];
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
  const auto id = parse_id(2);
  if (!id) return usage();
  if (cmd == "row") {
    auto g = manager->lock().lock_blocking();
    auto row = (*g)->row(TaskList::Tasks, *id);
    if (!row) {
      std::fprintf(stderr, "taskrun: %s\n", row.error().to_string().c_str());
      return 1;
    }
    std::string hex;
    for (uint8_t b : *row) hex += fmt::format("{}{:02X}", hex.empty() ? "" : " ", b);
    fmt::print("{}\n", hex);
    return 0;
  }
  if (cmd == "rm") {
    std::optional<TaskInfo> info;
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
    if (!*run) {
      std::fprintf(stderr, "taskrun: the task runs as often as it may\n");
      return 1;
    }
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
      {
        auto map = (*state)->tasks.lock();
        auto& e = map->at(*id);
        for (const auto& f : e.finished) {
          if (f.run_id == **run) {
            print_chunks(f);
            if (f.status) {
              fmt::print("exited {}\n", *f.status);
            } else {
              fmt::print("failed\n");
            }
            return 0;
          }
        }
        if (stop_after &&
            std::chrono::steady_clock::now() - started >= std::chrono::milliseconds(*stop_after))
          if (auto it = e.running.find(**run); it != e.running.end()) it->second.stop.cancel();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return usage();
}
