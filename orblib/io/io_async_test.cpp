#include <gtest/gtest.h>
#include <signal.h>

#include <deque>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "orblib/io/async_fd.h"
#include "orblib/io/child_process.h"
#include "orblib/io/line_reader.h"
#include "orblib/task/block_on.h"
#include "orblib/task/task.h"
#include "orblib/task/timer.h"
#include "orblib/test_support/eventually.h"
#include "orblib/test_support/test_waker.h"

namespace orblib::io {
namespace {

// A source that hands out scripted reads: bytes, "pending once", or an error.
class ScriptedSource final : public AsyncRead {
 public:
  struct Step {
    std::string bytes;
    bool pending = false;
    bool error = false;
  };
  explicit ScriptedSource(std::deque<Step> steps) : steps_(std::move(steps)) {}
  Poll<IoResult<size_t>> poll_read(Context& cx, std::span<uint8_t> buf, task::IoWaiter&) override {
    if (steps_.empty()) return IoResult<size_t>(0);
    Step s = steps_.front();
    steps_.pop_front();
    if (s.pending) {
      cx.waker().wake_by_ref();
      return kPending;
    }
    if (s.error) return IoResult<size_t>(std::unexpected(os_error(EIO)));
    EXPECT_LE(s.bytes.size(), buf.size());
    std::copy(s.bytes.begin(), s.bytes.end(), buf.begin());
    return IoResult<size_t>(s.bytes.size());
  }

 private:
  std::deque<Step> steps_;
};

using Piece = IoResult<std::optional<size_t>>;

// Reads every piece until the end or an error; each entry is the piece's text, or
// "<error: ...>" for an error.
std::vector<std::string> read_all(std::deque<ScriptedSource::Step> steps, size_t limit,
                                  LineReader::Split split = LineReader::Split::FirstNewline,
                                  size_t read_size = LineReader::kReadBufferSize) {
  LineReader r(std::make_unique<ScriptedSource>(std::move(steps)), limit, split, read_size);
  std::vector<std::string> out;
  for (;;) {
    auto f = r.read_new_bytes();
    Piece p = block_on_leaf(f);
    if (!p) {
      out.push_back("<error: " + p.error().to_string() + ">");
      break;
    }
    if (!*p) break;
    auto b = r.buffer().first(**p);
    out.emplace_back(b.begin(), b.end());
    r.consume(**p);
  }
  return out;
}

TEST(LineReader, PiecesEndAtTheFirstNewNewlineTheLimitOrTheEnd) {
  // Two lines in one read: the first piece is "a\n"; "b\n" is searched again only after
  // more input or the end.
  EXPECT_EQ(read_all({{"a\nb\n"}}, 0), (std::vector<std::string>{"a\n", "b\n"}));
  EXPECT_EQ(read_all({{"a\nb\n"}, {"c"}, {"d\n"}}, 0),
            (std::vector<std::string>{"a\n", "b\ncd\n"}));
  // Split lines and waits in between come together.
  EXPECT_EQ(read_all({{"he"}, {"", true}, {"llo\nwor"}, {"ld"}}, 0),
            (std::vector<std::string>{"hello\n", "world"}));
  EXPECT_EQ(read_all({}, 0), (std::vector<std::string>{}));
  // A read error ends the piece with the error; what was read stays accumulated.
  EXPECT_EQ(read_all({{"x"}, {"", false, true}}, 0),
            (std::vector<std::string>{"<error: Input/output error (os error 5)>"}));
  // A small limit cuts a long run without newline.
  EXPECT_EQ(read_all({{"abc"}, {"def"}, {"g\n"}}, 4), (std::vector<std::string>{"abcdef", "g\n"}));
}

TEST(LineReader, ThroughTheLastNewlineHandsOutEveryCompleteLineAtOnce) {
  constexpr auto kLast = LineReader::Split::LastNewline;
  EXPECT_EQ(read_all({{"a\nb\nc"}, {"", true}, {"d\n"}}, 0, kLast),
            (std::vector<std::string>{"a\nb\n", "cd\n"}));
  EXPECT_EQ(read_all({{"x"}, {"y"}}, 0, kLast), (std::vector<std::string>{"xy"}));
  EXPECT_EQ(read_all({{"abc"}, {"def"}, {"g\nh"}}, 4, kLast),
            (std::vector<std::string>{"abcdef", "g\n", "h"}));
}

TEST(LineReader, SmallReadsKeepEveryByteInOrderAcrossCompactionAndGrowth) {
  // Lines of many lengths, among them runs longer than several reads, so that leftovers
  // are moved to the front and the buffer grows while bytes are still unconsumed.
  std::string input;
  for (size_t i = 0; i < 200; ++i)
    input += std::string(i % 23, static_cast<char>('a' + i % 26)) + "\n";
  input += "tail";
  constexpr size_t kRead = 5;
  for (auto split : {LineReader::Split::FirstNewline, LineReader::Split::LastNewline}) {
    std::deque<ScriptedSource::Step> steps;
    for (size_t i = 0; i < input.size(); i += kRead) {
      steps.push_back({input.substr(i, kRead)});
      if (i % 7 == 0) steps.push_back({"", true});
    }
    const auto pieces = read_all(steps, 0, split, kRead);
    std::string joined;
    for (size_t i = 0; i < pieces.size(); ++i) {
      if (i + 1 < pieces.size()) {
        EXPECT_EQ(pieces[i].back(), '\n') << i;
      }
      joined += pieces[i];
    }
    EXPECT_EQ(joined, input);
    EXPECT_EQ(pieces.back(), "tail");
  }
  // The limit is checked after each read, so a piece may pass it by less than one read.
  EXPECT_EQ(read_all({{"abcde"}, {"fghij"}, {"klmno"}, {"p\n"}}, 12,
                     LineReader::Split::FirstNewline, kRead),
            (std::vector<std::string>{"abcdefghijklmno", "p\n"}));
}

TEST(LineReader, FortyThousandBytesWithoutNewlineGiveAPieceAtTheDefaultLimit) {
  std::deque<ScriptedSource::Step> steps;
  size_t left = 40000;
  while (left > 0) {
    const size_t n = std::min<size_t>(left, LineReader::kReadBufferSize);
    steps.push_back({std::string(n, 'x')});
    left -= n;
  }
  auto pieces = read_all(steps, 0);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].size(), 32768u);  // the limit was reached after the fourth read
  EXPECT_EQ(pieces[1].size(), 40000u - 32768u);
}

TEST(AsyncPipe, BytesWrittenOnOneEndArriveOnTheOther) {
  auto p = pipe();
  ASSERT_TRUE(p);
  auto& [rd, wr] = *p;
  // More than a pipe holds, so the writer waits for room and the reader for data.
  std::string payload(300000, 'q');
  for (size_t i = 0; i < payload.size(); i += 97) payload[i] = '\n';
  auto writer = task::spawn([](AsyncFd wr, std::string data) -> Future<bool> {
    auto write =
        wr.write_all(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
    auto r = co_await write;
    co_return r.has_value();
  }(std::move(wr), payload));
  std::string got = block_on([](AsyncFd rd) -> Future<std::string> {
    std::string s;
    uint8_t buf[4096];
    for (;;) {
      auto read = rd.read(buf);
      auto n = co_await read;
      if (!n || *n == 0) break;
      s.append(reinterpret_cast<char*>(buf), *n);
    }
    co_return s;
  }(std::move(rd)));
  EXPECT_TRUE(block_on(into_future(std::move(writer))));
  EXPECT_EQ(got, payload);
}

std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(AsyncPipe, AReadOutlivesTheHandleItWasMadeFrom) {
  auto p = pipe();
  ASSERT_TRUE(p);
  auto& [rd, wr] = *p;
  uint8_t buf[8];
  auto read = rd.read(buf);
  { AsyncFd gone = std::move(rd); }  // the read still holds the descriptor
  auto write = wr.write(bytes_of("hi"));
  ASSERT_EQ(block_on_leaf(write).value(), 2u);
  auto n = block_on_leaf(read);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "hi");
}

TEST(AsyncPipe, EveryWaitingReaderIsWokenAndADroppedOneLeavesNothing) {
  auto p = pipe();
  ASSERT_TRUE(p);
  auto& [rd, wr] = *p;
  uint8_t b1[4], b2[4], b3[4];
  test_support::TestCx a, b, c;
  auto r1 = rd.read(b1);
  auto r2 = rd.read(b2);
  EXPECT_TRUE(r1.poll(a.cx).is_pending());
  EXPECT_TRUE(r2.poll(b.cx).is_pending());
  {
    auto r3 = rd.read(b3);
    EXPECT_TRUE(r3.poll(c.cx).is_pending());
    EXPECT_EQ(c.target.refs(), 2);
  }
  EXPECT_EQ(c.target.refs(), 1);  // the dropped read took its waker along
  auto write = wr.write(bytes_of("x"));
  ASSERT_EQ(block_on_leaf(write).value(), 1u);
  ASSERT_TRUE(test_support::eventually([&] { return a.target.wakes() == 1; }));
  ASSERT_TRUE(test_support::eventually([&] { return b.target.wakes() == 1; }));
  // One of them gets the byte; the other finds nothing and waits again.
  auto p1 = r1.poll(a.cx);
  auto p2 = r2.poll(b.cx);
  EXPECT_NE(p1.is_ready(), p2.is_ready());
  EXPECT_EQ(c.target.wakes(), 0);
}

TEST(ChildProcess, OutputReadThroughTheReactorAndExitAwaited) {
  Command cmd{.program = "sh", .args = {"-c", "printf 'one\\ntwo\\n'; echo err >&2; exit 3"}};
  cmd.stdout_mode = StdioMode::Piped;
  cmd.stderr_mode = StdioMode::Piped;
  auto child = Child::spawn(cmd);
  ASSERT_TRUE(child) << child.error().to_string();
  auto out = block_on([](AsyncFd out, AsyncFd err, Child* c) -> Future<std::vector<std::string>> {
    LineReader lines(std::make_unique<AsyncFd>(std::move(out)), 0);
    LineReader errs(std::make_unique<AsyncFd>(std::move(err)), 0);
    std::vector<std::string> got;
    for (LineReader* r : {&lines, &errs}) {
      for (;;) {
        auto read = r->read_new_bytes();
        auto n = co_await read;
        if (!n || !*n) break;
        auto b = r->buffer().first(**n);
        got.emplace_back(b.begin(), b.end());
        r->consume(**n);
      }
    }
    auto wait = c->wait();
    auto st = co_await wait;
    got.push_back(st ? st->to_string() : st.error().to_string());
    co_return got;
  }(std::move(*child->take_stdout()), std::move(*child->take_stderr()), &*child));
  EXPECT_EQ(out, (std::vector<std::string>{"one\n", "two\n", "err\n", "exit status: 3"}));
}

TEST(ChildProcess, EnvironmentDirectoryKillAndMissingProgram) {
  Command cmd{.program = "sh", .args = {"-c", "echo \"$ORB_X\"; pwd"}};
  cmd.env = std::vector<std::string>{"ORB_X=seen", "PATH=/usr/bin:/bin"};
  cmd.cwd = "/";
  cmd.stdout_mode = StdioMode::Piped;
  auto child = Child::spawn(cmd);
  ASSERT_TRUE(child);
  // The descriptor is taken out before the coroutine: g++ 12 loses the moved-from value of
  // `std::move(*c->take_stdout())` inside a coroutine at -O3 (a temporary in the frame).
  std::string text = block_on([](AsyncFd fd, Child* c) -> Future<std::string> {
    std::string s;
    uint8_t buf[256];
    for (;;) {
      auto read = fd.read(buf);
      auto n = co_await read;
      if (!n || *n == 0) break;
      s.append(reinterpret_cast<char*>(buf), *n);
    }
    auto wait = c->wait();
    auto st = co_await wait;
    EXPECT_TRUE(st->success());
    co_return s;
  }(std::move(*child->take_stdout()), &*child));
  EXPECT_EQ(text, "seen\n/\n");

  Command sleeper{.program = "sleep", .args = {"30"}};
  auto s = Child::spawn(sleeper);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->kill(SIGTERM));
  auto st = block_on(into_future(s->wait()));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGTERM);
  EXPECT_EQ(st->to_string(), "signal: 15");

  auto missing = Child::spawn(Command{.program = "orb-no-such-program-here"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "No such file or directory (os error 2)");
}

// A child started as a group leader takes its own children down with it on kill_group.
TEST(ChildProcess, KillGroupReachesTheChildsChildren) {
  Command cmd{.program = "sh", .args = {"-c", "sleep 100 & echo $!; wait"}};
  cmd.stdout_mode = StdioMode::Piped;
  cmd.new_process_group = true;
  auto child = Child::spawn(cmd);
  ASSERT_TRUE(child);
  EXPECT_EQ(::getpgid(child->id()), child->id());
  std::string line = block_on([](AsyncFd fd) -> Future<std::string> {
    std::string s;
    uint8_t buf[64];
    while (s.find('\n') == std::string::npos) {
      auto read = fd.read(buf);
      auto n = co_await read;
      if (!n || *n == 0) break;
      s.append(reinterpret_cast<char*>(buf), *n);
    }
    co_return s;
  }(std::move(*child->take_stdout())));
  const pid_t sleeper = std::stoi(line);
  EXPECT_EQ(::getpgid(sleeper), child->id());
  ASSERT_TRUE(child->kill_group(SIGKILL));
  auto st = block_on(into_future(child->wait()));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_TRUE(child->reaped());
  EXPECT_FALSE(child->kill_group(SIGKILL));  // reaped: the group id may be reused
  // The sleeper is gone, or a zombie waiting for init.
  EXPECT_TRUE(orblib::test_support::eventually([&] {
    if (::kill(sleeper, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(sleeper) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    return close != std::string::npos && text.compare(close, 3, ") Z") == 0;
  }));
}

TEST(ChildProcess, DroppedChildIsReapedInTheBackground) {
  pid_t pid;
  {
    auto c = Child::spawn(Command{.program = "true"});
    ASSERT_TRUE(c);
    pid = c->id();
  }
  // The background reaper collects it: the pid stops existing as our child.
  block_on([](pid_t pid) -> Future<void> {
    while (::kill(pid, 0) == 0) {
      auto pause = task::sleep_for(std::chrono::milliseconds(1));
      co_await pause;
    }
  }(pid));
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace orblib::io
