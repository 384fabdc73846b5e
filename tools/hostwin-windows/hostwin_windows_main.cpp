// hostwin-windows: the native window module on the current $DISPLAY.
//   hostwin-windows list          the window list as indented JSON
//   hostwin-windows activate KEY  activates the window of that key; prints the result code
//                                 (0 done, 1 gone, 3 not on the manager's list) and exits with it
//   hostwin-windows watch         prints the key of the front window at every focus change
#include <poll.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "native/windows/hostwin_windows.h"

namespace {

// Re-spaces the text in one pass without parsing it. It expects compact JSON, because white space
// outside strings is copied through on top of what is added here.
void print_indented(std::string_view json) {
  std::string out;
  int depth = 0;
  bool in_string = false;
  const auto newline = [&] {
    out.push_back('\n');
    out.append(static_cast<size_t>(depth) * 2, ' ');
  };
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (in_string) {
      out.push_back(c);
      if (c == '\\' && i + 1 < json.size()) {
        out.push_back(json[++i]);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        out.push_back(c);
        break;
      case '{':
      case '[':
        out.push_back(c);
        // An empty object or array stays on one line as {} or []. Its closing bracket is consumed
        // here, so depth is left alone.
        if (i + 1 < json.size() && (json[i + 1] == '}' || json[i + 1] == ']')) {
          out.push_back(json[++i]);
        } else {
          ++depth;
          newline();
        }
        break;
      case '}':
      case ']':
        // Lowered before the line break so that the closing bracket lines up with the line that
        // opened it.
        --depth;
        newline();
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline();
        break;
      case ':':
        out += ": ";
        break;
      default:
        out.push_back(c);
    }
  }
  std::printf("%s\n", out.c_str());
}

// A poll loop with timers on the monotonic clock: the watcher's host loop.
struct Loop {
  struct Fd {
    void (*fn)(void*);
    void* arg;
  };
  std::map<int, Fd> fds;
  // Keyed by due time in milliseconds; a multimap, because several jobs may fall due at the same
  // moment.
  std::multimap<uint64_t, std::pair<void (*)(void*), void*>> timers;

  // Milliseconds on a clock that does not jump when the time of day is set: 12 s and 345678901 ns
  // give 12345.
  static uint64_t now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
  }
  void run() {
    while (true) {
      // Read once per round, so a job that re-arms itself with a delay of at least 1 ms waits for
      // a later round and the descriptors get their turn.
      const uint64_t t = now();
      while (!timers.empty() && timers.begin()->first <= t) {
        auto job = timers.begin()->second;
        // Removed before the call, since the job may add a timer that sorts first and begin()
        // would then be another entry.
        timers.erase(timers.begin());
        job.first(job.second);
      }
      // -1 waits without limit when no timer is pending. Otherwise the clock is read again,
      // because the jobs just run took time, and an overdue timer gives 0.
      int timeout = -1;
      if (!timers.empty()) {
        const uint64_t due = timers.begin()->first;
        const uint64_t at = now();
        timeout = due > at ? static_cast<int>(due - at) : 0;
      }
      // A snapshot, so callbacks are free to add or remove descriptors while the results are
      // walked.
      std::vector<pollfd> p;
      for (const auto& [fd, _] : fds) p.push_back({fd, POLLIN, 0});
      if (p.empty() && timers.empty()) return;
      ::poll(p.data(), p.size(), timeout);
      for (const pollfd& q : p) {
        // Looked up again because an earlier callback in this round may have removed it. Any event
        // counts, so errors and hang-ups reach the callback too.
        auto it = fds.find(q.fd);
        if (q.revents != 0 && it != fds.end()) it->second.fn(it->second.arg);
      }
    }
  }
};

void print_key(uint64_t key) {
  std::printf("%llu\n", static_cast<unsigned long long>(key));
  // Flushed per key so that a reader on a pipe sees each change at once.
  std::fflush(stdout);
}

int usage() {
  std::fprintf(stderr, "usage: hostwin-windows list | activate KEY | watch\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view cmd = argv[1];
  if (cmd == "list" && argc == 2) {
    HostStringHandle h = hostwin_list_windows_json();
    print_indented({reinterpret_cast<const char*>(h.ptr), h.len});
    hostwin_free_string(h.ptr);
    return 0;
  }
  if (cmd == "activate" && argc == 3) {
    char* end = nullptr;
    // Base 0 takes decimal, hexadecimal with 0x and octal with a leading 0, so 010 means 8. The
    // check below refuses text without digits or with anything after them.
    const unsigned long long key = std::strtoull(argv[2], &end, 0);
    if (end == argv[2] || *end != '\0') return usage();
    const int32_t code = hostwin_activate_window(key);
    std::printf("%d\n", code);
    return code;
  }
  if (cmd == "watch" && argc == 2) {
    if (std::getenv("DISPLAY") == nullptr) {
      std::fprintf(stderr, "hostwin-windows: no $DISPLAY\n");
      return 1;
    }
    static Loop loop;
    HostLoop l{};
    l.ctx = &loop;
    // The lambdas capture nothing, so they convert to plain function pointers; the Loop comes back
    // to them through ctx. Adding a descriptor that is already present replaces its callback.
    l.add_fd = [](void* ctx, int fd, void (*fn)(void*), void* arg) {
      static_cast<Loop*>(ctx)->fds[fd] = {fn, arg};
    };
    l.run_later = [](void* ctx, uint32_t delay, void (*fn)(void*), void* arg) {
      static_cast<Loop*>(ctx)->timers.emplace(Loop::now() + delay, std::pair{fn, arg});
    };
    l.remove_fd = [](void* ctx, int fd) { static_cast<Loop*>(ctx)->fds.erase(fd); };
    // The loop is installed before the watcher starts, so the watcher can register with it.
    hostwin_set_host_loop(&l);
    hostwin_start_frontmost_watcher(print_key);
    loop.run();
    // Reached only when no descriptor and no timer is left, meaning the watch has ended; hence the
    // failure code.
    return 1;
  }
  return usage();
}
