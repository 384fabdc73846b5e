// Why every co_await in the tree awaits a named local as a statement of its own (the rule
// docs/ARCHITECTURE.md states and scripts/check enforces): g++ 12 miscompiles a co_await on
// the right of && in a loop condition. Unoptimised, the coroutine runs into a trap; with
// optimisation the loop stops advancing. The reproducer below needs nothing of ours, only
// a bare coroutine type. It is expected to misbehave on g++ 12 and to work everywhere else:
// when it starts working on the project's compiler, the rule can go.
#include <gtest/gtest.h>

#include <coroutine>
#include <cstdio>

#include "orblib/test_support/child_process.h"

namespace {

struct Bare {
  struct promise_type {
    Bare get_return_object() {
      return Bare{std::coroutine_handle<promise_type>::from_promise(*this)};
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() {}
  };
  std::coroutine_handle<promise_type> h;
};

struct AlwaysTrue {
  bool await_ready() { return false; }
  void await_suspend(std::coroutine_handle<>) {}
  bool await_resume() { return true; }
};

int g_rounds = 0;

Bare count_to_three() {
  while (g_rounds < 3 && co_await AlwaysTrue{}) ++g_rounds;  // NOLINT(await-rule): the reproducer
}

// Exit code 0 when the loop ran its three rounds and the coroutine finished.
void run_reproducer() {
  g_rounds = 0;
  Bare b = count_to_three();
  int resumes = 0;
  while (!b.h.done() && resumes < 10) {
    b.h.resume();
    ++resumes;
  }
  const bool right = b.h.done() && g_rounds == 3 && resumes == 4;
  b.h.destroy();
  std::fflush(nullptr);
  ::_exit(right ? 0 : 1);
}

TEST(AwaitRule, TheCompilerBugBehindItStillExists) {
  const auto r = orblib::test_support::run_in_child(run_reproducer);
  const bool right = r.signal == 0 && r.exit_code == 0;
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
  EXPECT_FALSE(right) << "g++ 12 compiles an await inside a loop condition correctly now: the "
                         "named-local await rule and its check in scripts/check can go";
#else
  EXPECT_TRUE(right) << "exit " << r.exit_code << ", signal " << r.signal;
#endif
}

}  // namespace
