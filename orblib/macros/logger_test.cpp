#include "orblib/macros/logger.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <barrier>
#include <regex>
#include <thread>
#include <vector>

#include "orblib/test_support/child_process.h"

namespace {

constexpr std::string_view kLogTarget = "orblib::macros::logger_test";

using orblib::logger::Level;
using orblib::logger::Record;
using orblib::test_support::run_in_child;

// Counts how often it is formatted.
struct Counted {
  int* formats;
};

}  // namespace

template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
  auto format(const Counted& c, fmt::format_context& ctx) const {
    ++*c.formats;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace {

const std::regex kLine(
    R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z (ERROR|WARN |INFO |DEBUG|TRACE) \[[^\]]+\] .*\n$)");

std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    if (nl == std::string::npos) nl = s.size() - 1;
    out.push_back(s.substr(start, nl - start + 1));
    start = nl + 1;
  }
  return out;
}

TEST(LoggerLine, ExactLayoutOfTheDocumentedExample) {
  // 2024-05-01T08:30:00.125Z
  const int64_t ms = 1714552200125;
  Record r{Level::Warn, "orblib::task::task", "orblib::task::task", "f.cpp", 1, "worker stopped"};
  EXPECT_EQ(orblib::logger::detail::format_line(r, ms, false),
            "2024-05-01T08:30:00.125Z WARN  [orblib::task::task] worker stopped\n");
}

TEST(LoggerLine, EveryLevelMatchesTheStrictPattern) {
  for (Level l : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
    Record r{l, "a::b", "a::b", "f.cpp", 1, "m [x] y"};
    const std::string line = orblib::logger::detail::format_line(r, 0, false);
    EXPECT_TRUE(std::regex_match(line, kLine)) << line;
  }
  Record r{Level::Info, "a", "a", "f", 1, ""};
  EXPECT_EQ(orblib::logger::detail::format_line(r, 999, false),
            "1970-01-01T00:00:00.999Z INFO  [a] \n");
}

TEST(LoggerLine, EmptyTargetShowsTheModulePath) {
  Record r{Level::Error, "", "orbdb::db", "f.cpp", 1, "x"};
  EXPECT_EQ(orblib::logger::detail::format_line(r, 0, false),
            "1970-01-01T00:00:00.000Z ERROR [orbdb::db] x\n");
}

TEST(LoggerLine, ColourWrapsThePaddedLevelField) {
  struct Case {
    Level level;
    std::string field;
  } cases[] = {
      {Level::Error, "\x1b[31mERROR\x1b[0m"},
      {Level::Warn, "\x1b[33mWARN \x1b[0m"},
      {Level::Info, "\x1b[36mINFO \x1b[0m"},
      {Level::Debug, "\x1b[35mDEBUG\x1b[0m"},
      {Level::Trace, "TRACE"},  // trace has no colour
  };
  for (const auto& c : cases) {
    Record r{c.level, "t", "t", "f", 1, "m"};
    EXPECT_EQ(orblib::logger::detail::format_line(r, 0, true),
              "1970-01-01T00:00:00.000Z " + c.field + " [t] m\n");
  }
}

TEST(LoggerColour, EnvironmentRulesTable) {
  struct Case {
    const char* name;
    const char* force;
    const char* no_color;
    const char* clicolor;
    bool tty;
    bool want;
  } cases[] = {
      {"force wins over NO_COLOR and a pipe", "1", "1", "0", false, true},
      {"force 0 is no force", "0", nullptr, nullptr, true, true},
      {"force 0 with a pipe", "0", nullptr, nullptr, false, false},
      {"NO_COLOR with any value", nullptr, "", nullptr, true, false},
      {"terminal, nothing set", nullptr, nullptr, nullptr, true, true},
      {"pipe, nothing set", nullptr, nullptr, nullptr, false, false},
      {"CLICOLOR 0 on a terminal", nullptr, nullptr, "0", true, false},
      {"CLICOLOR 1 on a terminal", nullptr, nullptr, "1", true, true},
      {"CLICOLOR 1 on a pipe", nullptr, nullptr, "1", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(orblib::logger::detail::color_choice(c.force, c.no_color, c.clicolor, c.tty), c.want)
        << c.name;
  }
}

TEST(LoggerStart, DefaultLevelWritesWarnAndSkipsInfoWithoutFormatting) {
  auto r = run_in_child([] {
    int formats = 0;
    int evaluated = 0;
    ORB_INFO("{} {}", Counted{&formats}, ++evaluated);
    ORB_DEBUG("{}", Counted{&formats});
    if (formats != 0 || evaluated != 0) ::_exit(3);
    ORB_WARN("value {}", 7);
    if (orblib::logger::current_level() != 2) ::_exit(4);
  });
  ASSERT_EQ(r.exit_code, 0);
  auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 1u) << r.out;
  EXPECT_TRUE(std::regex_match(lines[0], kLine)) << lines[0];
  EXPECT_NE(lines[0].find("WARN  [orblib::macros::logger_test] value 7\n"), std::string::npos);
}

TEST(LoggerStart, SetLevelBeforeStartEnablesDebug) {
  auto r = run_in_child([] {
    orblib::logger::set_level(Level::Debug);
    ORB_DEBUG("shown");
    ORB_TRACE("hidden");
  });
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_EQ(lines_of(r.out).size(), 1u) << r.out;
  EXPECT_NE(r.out.find("DEBUG [orblib::macros::logger_test] shown"), std::string::npos);
}

TEST(LoggerStart, SetLevelAfterStartCannotRaiseTheLevel) {
  auto r = run_in_child([] {
    ORB_ERROR("first");  // starts the logger at Warn
    orblib::logger::set_level(Level::Debug);
    ORB_DEBUG("not shown");
    orblib::logger::set_level(Level::Error);
    ORB_WARN("lowered away");
    ORB_ERROR("still shown");
  });
  ASSERT_EQ(r.exit_code, 0);
  auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_NE(lines[0].find("] first"), std::string::npos);
  EXPECT_NE(lines[1].find("] still shown"), std::string::npos);
}

TEST(LoggerStart, ManyThreadsLoggingFirstStartItOnce) {
  auto r = run_in_child([] {
    constexpr int kThreads = 16;
    std::barrier sync(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&sync, i] {
        sync.arrive_and_wait();
        ORB_WARN("thread {}", i);
      });
    }
    for (auto& t : threads) t.join();
  });
  // A second registration would have ended the child through the broken-invariant path.
  ASSERT_EQ(r.exit_code, 0) << r.out;
  auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 16u) << r.out;
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, kLine)) << l;
}

TEST(LoggerStart, ExplicitTargetIsShown) {
  auto r = run_in_child([] { ORB_WARN_T("orbdb::db", "Sync db change error: {}", "x"); });
  EXPECT_NE(r.out.find("WARN  [orbdb::db] Sync db change error: x\n"), std::string::npos) << r.out;
}

}  // namespace
