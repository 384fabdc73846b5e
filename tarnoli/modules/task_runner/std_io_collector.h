// Output collection of one piped stream of a run: an asynchronous reading task cuts the
// stream into timestamped chunks and keeps the newest ones, at most `limit` bytes, in a
// shared queue that viewers read while a change notifier tells them of new chunks.
//
//   auto out = StdIoCollector::start(std::move(pipe), StdIoKind::Stdout, kCollectorLimit);
//   auto fin = StdIoCollector::finish(std::move(out));
//   std::optional<std::shared_ptr<const LogQueue>> log = co_await fin;
//
// A piece is handed out through the last newline read so far, so no complete line waits
// for later output; what is left when the reading is cancelled is kept as a last chunk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "orblib/io/async_fd.h"
#include "orblib/sync/async_rw_lock.h"
#include "orblib/sync/cancel_flag.h"
#include "orblib/sync/cycle_notifier.h"
#include "orblib/task/future.h"
#include "orblib/task/task.h"

namespace tarnoli::task_runner {

enum class StdIoKind : uint8_t { Stdout, Stderr };

// Bytes a stream log keeps.
inline constexpr size_t kCollectorLimit = 524288;
// Bytes accumulated without a newline before they are handed out anyway.
inline constexpr size_t kMaxAccumulation = 16777216;

struct LogChunk {
  uint64_t ts = 0;             // ms since the Unix epoch; strictly increasing per stream
  std::vector<uint8_t> bytes;  // as read: escapes, CRs and invalid UTF-8 included
};

using LogQueue = std::deque<std::shared_ptr<const LogChunk>>;
using StreamLog = orblib::AsyncRwLock<LogQueue>;
using MillisClock = std::function<uint64_t()>;

// Buffers of evicted chunks kept for new chunks: at most four, holding at most a stream
// limit's worth of capacity.
using SpareBuffers = std::vector<std::vector<uint8_t>>;

// Appends a chunk of at most `limit` bytes stamped `now` (or one past the newest chunk when
// `now` is not later), evicting the oldest chunks while `total` would exceed `limit`. The
// bytes of an evicted chunk that nobody else holds go to `spares` (when given), for reuse.
void append_chunk(LogQueue& queue, size_t& total, std::vector<uint8_t> bytes, uint64_t now,
                  size_t limit, SpareBuffers* spares = nullptr);

class StdIoCollector {
 public:
  // Spawns the reading task on the global runtime. `clock` defaults to the wall clock.
  static StdIoCollector start(orblib::io::AsyncFd pipe, StdIoKind kind, size_t limit,
                              MillisClock clock = {});
  // Lets output still in the pipe arrive (100 ms), stops the reading task, waits for it and
  // moves the queue out. None without a collector, at once.
  static orblib::Future<std::optional<std::shared_ptr<const LogQueue>>> finish(
      std::optional<StdIoCollector> collector);

  const std::shared_ptr<StreamLog>& logs() const { return logs_; }
  const std::shared_ptr<orblib::CycleNotifier>& notifier() const { return notifier_; }
  // The reading task has ended (end of input, or cancelled).
  bool reading_ended() const { return reader_.is_finished(); }

 private:
  StdIoCollector() = default;
  std::shared_ptr<StreamLog> logs_;
  std::shared_ptr<orblib::CycleNotifier> notifier_;
  orblib::CancelFlag cancel_;  // the owner's side
  orblib::Task<void> reader_;
};

}  // namespace tarnoli::task_runner
