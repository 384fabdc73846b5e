// Logging: one line per record on standard output,
//   2024-05-01T08:30:00.125Z WARN  [orblib::task::task] message
// The console logger starts lazily on the first statement of any thread, with the pending
// level (Warn unless `logger::set_level` changed it first). A disabled statement costs a
// flag load, a level load and two comparisons: its arguments are neither evaluated nor
// formatted.
//
// Every source file that logs names its target once:
//   namespace { constexpr std::string_view kLogTarget = "orblib::task::task"; }
//   ORB_WARN("worker {} stopped", id);
//   ORB_WARN_T("orblib::common::common_tools", "Loop reach limit");   // explicit target
#pragma once

#include <fmt/core.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace orblib::logger {

// The facade's numbering, used as a level filter: a message passes a filter when its
// number is at most the filter's.
enum class Level : uint32_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);  // "ERROR", "WARN", ..., "OFF"

struct Record {
  Level level;
  std::string_view target;  // the line shows module_path when this is empty
  std::string_view module_path;
  const char* file;
  uint32_t line;
  std::string_view message;
};

// The process-wide logger the facade hands records to.
class Log {
 public:
  virtual ~Log() = default;
  virtual bool enabled(Level level) const = 0;
  virtual void log(const Record& record) = 0;
};

// Starts the console logger once; cheap when already started.
void ensure_init();
// The pending level filter, read without its lock.
uint32_t current_level();
// Before the start: the level the logger will start with. After: only the facade's global
// maximum, so the level in force can be lowered but not raised above the starting one.
void set_level(uint32_t filter);
inline void set_level(Level filter) {
  set_level(static_cast<uint32_t>(filter));
}

// ---- facade -------------------------------------------------------------------------
// Registers the process-wide logger; false when one is already registered.
bool set_logger(std::unique_ptr<Log> log);
void set_max_level(uint32_t filter);
uint32_t max_level();

// ---- console logger pieces, exposed for tests -------------------------------------
namespace detail {

// Whether the level field is coloured, from CLICOLOR_FORCE, NO_COLOR, CLICOLOR (null when
// unset) and whether standard output is a terminal.
bool color_choice(const char* clicolor_force, const char* no_color, const char* clicolor,
                  bool stdout_is_tty);
// The whole line, newline included, for a record written at `unix_ms` (the buffer form is
// in logger_line.h).
std::string format_line(const Record& record, int64_t unix_ms, bool color);

inline constinit std::atomic<bool> g_started{false};
inline constinit std::atomic<uint32_t> g_pending_level{2};
inline constinit std::atomic<uint32_t> g_max_level{0};

void ensure_init_slow();
void dispatch(const Record& record);
// Formats the message and dispatches the record; out of line, so that a statement costs
// its call site no formatting code.
void vlog_statement(Level level, std::string_view target, std::string_view module_path,
                    const char* file, uint32_t line, fmt::string_view f, fmt::format_args args);

inline bool statement_enabled(Level level) {
  if (!g_started.load(std::memory_order_acquire)) [[unlikely]]
    ensure_init_slow();
  const auto n = static_cast<uint32_t>(level);
  return g_pending_level.load(std::memory_order_relaxed) >= n &&
         g_max_level.load(std::memory_order_relaxed) >= n;
}

template <class... Args>
[[gnu::noinline, gnu::cold]] void log_statement(Level level, std::string_view target,
                                                std::string_view module_path, const char* file,
                                                uint32_t line, fmt::format_string<Args...> f,
                                                Args&&... args) {
  vlog_statement(level, target, module_path, file, line, fmt::string_view(f),
                 fmt::make_format_args(args...));
}

}  // namespace detail
}  // namespace orblib::logger

#define ORB_LOG_AT(level, target, ...)                                                       \
  do {                                                                                       \
    if (::orblib::logger::detail::statement_enabled(level)) [[unlikely]]                     \
      ::orblib::logger::detail::log_statement(level, target, kLogTarget, __FILE__, __LINE__, \
                                              __VA_ARGS__);                                  \
  } while (0)

#define ORB_ERROR(...) ORB_LOG_AT(::orblib::logger::Level::Error, kLogTarget, __VA_ARGS__)
#define ORB_WARN(...) ORB_LOG_AT(::orblib::logger::Level::Warn, kLogTarget, __VA_ARGS__)
#define ORB_INFO(...) ORB_LOG_AT(::orblib::logger::Level::Info, kLogTarget, __VA_ARGS__)
#define ORB_DEBUG(...) ORB_LOG_AT(::orblib::logger::Level::Debug, kLogTarget, __VA_ARGS__)
#define ORB_TRACE(...) ORB_LOG_AT(::orblib::logger::Level::Trace, kLogTarget, __VA_ARGS__)

#define ORB_ERROR_T(target, ...) ORB_LOG_AT(::orblib::logger::Level::Error, target, __VA_ARGS__)
#define ORB_WARN_T(target, ...) ORB_LOG_AT(::orblib::logger::Level::Warn, target, __VA_ARGS__)
#define ORB_INFO_T(target, ...) ORB_LOG_AT(::orblib::logger::Level::Info, target, __VA_ARGS__)
#define ORB_DEBUG_T(target, ...) ORB_LOG_AT(::orblib::logger::Level::Debug, target, __VA_ARGS__)
#define ORB_TRACE_T(target, ...) ORB_LOG_AT(::orblib::logger::Level::Trace, target, __VA_ARGS__)
