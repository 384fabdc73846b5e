#include "tarnoli/modules/task_runner/std_io_collector.h"

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <string_view>

#include "orblib/io/line_reader.h"
#include "orblib/macros/logger.h"
#include "orblib/task/combinators.h"
#include "orblib/task/timer.h"
#include "orblib/time/timestamp.h"

namespace tarnoli::task_runner {

namespace {

constexpr std::string_view kLogTarget = "tarnoli::modules::task_runner::state::std_io_collector";
constexpr int kPipeSize = 1 << 20;
// One read takes what a fast writer leaves in the pipe in few calls, and stays well under
// the stream's limit so that a piece of complete lines is never too large to keep.
constexpr size_t kReadSize = 65536;
constexpr size_t kMaxSpares = 4;

// Polls a listener that outlives one select.
struct ListenRef {
  orblib::CancelListener* l;
  orblib::Poll<void> poll(orblib::Context& cx) { return l->poll(cx); }
};

struct Reading {
  std::shared_ptr<StreamLog> logs;
  std::shared_ptr<orblib::CycleNotifier> notifier;
  size_t limit;
  MillisClock clock;
  StdIoKind kind;
  size_t total = 0;
  bool warned = false;
  SpareBuffers spares;
};

orblib::Future<void> store(Reading& r, std::span<const uint8_t> piece) {
  if (piece.size() > r.limit) {
    if (!r.warned) {
      r.warned = true;
      ORB_WARN("{} chunk of {} bytes is over the limit of {} bytes and is dropped",
               r.kind == StdIoKind::Stdout ? "stdout" : "stderr", piece.size(), r.limit);
    }
    co_return;
  }
  // A buffer given back by an evicted chunk saves the allocator a fresh one per chunk: the
  // first that holds the piece, else the largest.
  std::vector<uint8_t> bytes;
  if (!r.spares.empty()) {
    auto pick = r.spares.begin();
    for (auto it = r.spares.begin(); it != r.spares.end(); ++it) {
      if (it->capacity() >= piece.size()) {
        pick = it;
        break;
      }
      if (it->capacity() > pick->capacity()) pick = it;
    }
    bytes = std::move(*pick);
    r.spares.erase(pick);
  }
  // Pieces from a fast writer are a read's size give or take a partial line; with a little
  // room to spare, one buffer keeps serving them instead of being swapped for a larger one.
  if (bytes.capacity() < piece.size() && piece.size() >= kReadSize / 2)
    bytes.reserve(std::max(piece.size(), kReadSize + kReadSize / 16));
  bytes.assign(piece.begin(), piece.end());
  {
    auto write = r.logs->write();
    auto q = co_await write;
    append_chunk(*q, r.total, std::move(bytes), r.clock(), r.limit, &r.spares);
  }
  r.notifier->notify();
}

orblib::Future<void> read_stream(orblib::io::AsyncFd pipe, Reading r, orblib::CancelFlag job) {
  {
    auto read = r.logs->read();
    auto q = co_await read;
    for (const auto& c : *q) r.total += c->bytes.size();
  }
  auto listener = job.listen();
  if (!listener) co_return;
  orblib::io::LineReader lines(std::make_unique<orblib::io::AsyncFd>(std::move(pipe)),
                               kMaxAccumulation, orblib::io::LineReader::Split::LastNewline,
                               kReadSize);
  for (;;) {
    auto sel = orblib::select(lines.read_new_bytes(), ListenRef{&*listener});
    auto got = co_await sel;
    if (got->index() == 1) {
      // Cancelled: what is accumulated is the stream's last piece.
      if (!lines.buffer().empty()) {
        auto last = store(r, lines.buffer());
        co_await last;
      }
      co_return;
    }
    auto& piece = std::get<0>(*got);
    if (!piece) {
      ORB_WARN("Read new bytes failed: {}", piece.error().to_string());
      continue;
    }
    if (!*piece) co_return;
    const size_t n = **piece;
    auto stored = store(r, lines.buffer().first(n));
    co_await stored;
    lines.consume(n);
  }
}

}  // namespace

void append_chunk(LogQueue& queue, size_t& total, std::vector<uint8_t> bytes, uint64_t now,
                  size_t limit, SpareBuffers* spares) {
  total += bytes.size();
  if (!queue.empty() && now <= queue.back()->ts) now = queue.back()->ts + 1;
  // Made mutable and shared as const, so that a chunk nobody else holds may give its
  // buffer back.
  std::shared_ptr<const LogChunk> chunk =
      std::make_shared<LogChunk>(LogChunk{now, std::move(bytes)});
  while (total > limit && !queue.empty()) {
    total -= queue.front()->bytes.size();
    if (spares && queue.front().use_count() == 1 && spares->size() < kMaxSpares) {
      size_t held = queue.front()->bytes.capacity();
      for (const auto& b : *spares) held += b.capacity();
      if (held <= limit) spares->push_back(std::move(const_cast<LogChunk&>(*queue.front()).bytes));
    }
    queue.pop_front();
  }
  queue.push_back(std::move(chunk));
}

StdIoCollector StdIoCollector::start(orblib::io::AsyncFd pipe, StdIoKind kind, size_t limit,
                                     MillisClock clock) {
  // A larger pipe lets a fast writer go on while the reading task waits for its turn on the
  // runtime; where the system refuses, the default size stays.
  (void)::fcntl(pipe.fd(), F_SETPIPE_SZ, kPipeSize);
  StdIoCollector c;
  c.logs_ = std::make_shared<StreamLog>();
  c.notifier_ = std::make_shared<orblib::CycleNotifier>();
  auto [owner, job] = orblib::cancel_flag_pair();
  c.cancel_ = std::move(owner);
  if (!clock) clock = [] { return orblib::timestamp_ms_now(); };
  Reading r{.logs = c.logs_,
            .notifier = c.notifier_,
            .limit = limit,
            .clock = std::move(clock),
            .kind = kind,
            .total = 0,
            .warned = false,
            .spares = {}};
  c.reader_ = orblib::task::spawn(read_stream(std::move(pipe), std::move(r), std::move(job)));
  return c;
}

orblib::Future<std::optional<std::shared_ptr<const LogQueue>>> StdIoCollector::finish(
    std::optional<StdIoCollector> collector) {
  if (!collector) co_return std::nullopt;
  auto pause = orblib::task::sleep_for(std::chrono::milliseconds(100));
  co_await pause;
  collector->cancel_.cancel();
  auto& reader = collector->reader_;
  co_await reader;
  LogQueue out;
  {
    auto write = collector->logs_->write();
    auto q = co_await write;
    out = std::move(*q);
    q->clear();
  }
  co_return std::make_shared<const LogQueue>(std::move(out));
}

}  // namespace tarnoli::task_runner
