#include "orblib/macros/logger.h"

#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "orblib/common/fatal.h"
#include "orblib/macros/logger_line.h"
#include "orblib/sync/tiny_lock.h"

namespace orblib::logger {

namespace {

// Lock order: start lock, then pending-level lock.
constinit TinyLockByte g_start_lock;
constinit TinyLockByte g_pending_lock;
constinit std::atomic<Log*> g_logger{nullptr};

constexpr std::string_view kReset = "\x1b[0m";

std::string_view level_color(Level level) {
  switch (level) {
    case Level::Error:
      return "\x1b[31m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Info:
      return "\x1b[36m";
    case Level::Debug:
      return "\x1b[35m";
    default:
      return {};
  }
}

int64_t unix_ms_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

// Writes every record its filter admits to standard output, one write per line so lines
// of different threads never interleave. A failed write is not reported.
class ConsoleLogger final : public Log {
 public:
  ConsoleLogger(uint32_t filter, bool color) : filter_(filter), color_(color) {}
  bool enabled(Level level) const override { return static_cast<uint32_t>(level) <= filter_; }
  void log(const Record& record) override {
    if (!enabled(record.level)) return;
    fmt::memory_buffer line;
    detail::format_line_into(line, record, unix_ms_now(), color_);
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      const ssize_t n = ::write(STDOUT_FILENO, p, left);
      if (n <= 0) return;
      p += n;
      left -= static_cast<size_t>(n);
    }
  }

 private:
  uint32_t filter_;
  bool color_;
};

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Off:
      return "OFF";
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "OFF";
}

bool set_logger(std::unique_ptr<Log> log) {
  Log* expected = nullptr;
  if (!g_logger.compare_exchange_strong(expected, log.get(), std::memory_order_acq_rel))
    return false;
  log.release();  // lives until the process ends
  return true;
}

void set_max_level(uint32_t filter) {
  detail::g_max_level.store(filter, std::memory_order_relaxed);
}
uint32_t max_level() {
  return detail::g_max_level.load(std::memory_order_relaxed);
}

void ensure_init() {
  if (detail::g_started.load(std::memory_order_acquire)) return;
  detail::ensure_init_slow();
}

uint32_t current_level() {
  return detail::g_pending_level.load(std::memory_order_relaxed);
}

void set_level(uint32_t filter) {
  g_pending_lock.lock();
  if (detail::g_started.load(std::memory_order_acquire)) {
    set_max_level(filter);
  } else {
    detail::g_pending_level.store(filter, std::memory_order_relaxed);
  }
  g_pending_lock.unlock();
}

namespace detail {

bool color_choice(const char* clicolor_force, const char* no_color, const char* clicolor,
                  bool stdout_is_tty) {
  if (clicolor_force != nullptr && std::strcmp(clicolor_force, "0") != 0) return true;
  if (no_color != nullptr) return false;
  const bool clicolor_ok = clicolor == nullptr || std::strcmp(clicolor, "0") != 0;
  return clicolor_ok && stdout_is_tty;
}

namespace {

void put_digits(char* p, unsigned v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

void append(fmt::memory_buffer& out, std::string_view s) {
  out.append(s.data(), s.data() + s.size());
}

}  // namespace

void format_line_into(fmt::memory_buffer& out, const Record& record, int64_t unix_ms, bool color) {
  const int64_t secs = unix_ms >= 0 ? unix_ms / 1000 : (unix_ms - 999) / 1000;
  const int64_t ms = unix_ms - secs * 1000;
  const time_t t = static_cast<time_t>(secs);
  tm utc{};
  ::gmtime_r(&t, &utc);
  // "YYYY-MM-DDTHH:MM:SS.mmmZ " written digit by digit: this is the hot part of a line.
  char stamp[] = "0000-00-00T00:00:00.000Z ";
  put_digits(stamp, static_cast<unsigned>(utc.tm_year + 1900) % 10000, 4);
  put_digits(stamp + 5, static_cast<unsigned>(utc.tm_mon + 1), 2);
  put_digits(stamp + 8, static_cast<unsigned>(utc.tm_mday), 2);
  put_digits(stamp + 11, static_cast<unsigned>(utc.tm_hour), 2);
  put_digits(stamp + 14, static_cast<unsigned>(utc.tm_min), 2);
  put_digits(stamp + 17, static_cast<unsigned>(utc.tm_sec), 2);
  put_digits(stamp + 20, static_cast<unsigned>(ms), 3);
  append(out, std::string_view(stamp, sizeof stamp - 1));

  const std::string_view c = color ? level_color(record.level) : std::string_view{};
  append(out, c);
  const std::string_view name = level_name(record.level);
  append(out, name);
  for (size_t i = name.size(); i < 5; ++i) out.push_back(' ');
  if (!c.empty()) append(out, kReset);
  append(out, " [");
  append(out, record.target.empty() ? record.module_path : record.target);
  append(out, "] ");
  append(out, record.message);
  out.push_back('\n');
}

void vlog_statement(Level level, std::string_view target, std::string_view module_path,
                    const char* file, uint32_t line, fmt::string_view f, fmt::format_args args) {
  fmt::memory_buffer buf;
  fmt::vformat_to(std::back_inserter(buf), f, args);
  dispatch(
      Record{level, target, module_path, file, line, std::string_view(buf.data(), buf.size())});
}

std::string format_line(const Record& record, int64_t unix_ms, bool color) {
  fmt::memory_buffer out;
  format_line_into(out, record, unix_ms, color);
  return fmt::to_string(out);
}

void ensure_init_slow() {
  g_start_lock.lock();
  if (!g_started.load(std::memory_order_relaxed)) {
    g_pending_lock.lock();
    const uint32_t filter = g_pending_level.load(std::memory_order_relaxed);
    const bool color = color_choice(std::getenv("CLICOLOR_FORCE"), std::getenv("NO_COLOR"),
                                    std::getenv("CLICOLOR"), ::isatty(STDOUT_FILENO) == 1);
    // The maximum is set before the logger is registered, as the facade does.
    set_max_level(filter);
    const bool installed = set_logger(std::make_unique<ConsoleLogger>(filter, color));
    g_pending_lock.unlock();
    if (!installed) {
      g_start_lock.unlock();
      ORB_FATAL("a process-wide logger is already registered");
    }
    g_started.store(true, std::memory_order_release);
  }
  g_start_lock.unlock();
}

void dispatch(const Record& record) {
  if (Log* log = g_logger.load(std::memory_order_acquire)) log->log(record);
}

}  // namespace detail
}  // namespace orblib::logger
