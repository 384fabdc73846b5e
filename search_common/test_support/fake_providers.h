// Pronunciation providers for tests: answers from a table, with a count of the lookups, a
// set of segments whose lookup fails, and an option to suspend each lookup once.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "orblib/task/future.h"
#include "orblib/task/poll.h"
#include "search_common/search_and_methods/pronunciation_provider.h"

namespace search_common::test_support {

// Pending at the first poll (waking the task at once), ready at the next.
struct PendingOnce {
  bool polled = false;
  orblib::Poll<orblib::Unit> poll(orblib::Context& cx) {
    if (polled) return orblib::Unit{};
    polled = true;
    cx.waker().wake_by_ref();
    return orblib::kPending;
  }
};

class TableProvider final : public PronunciationProvider {
 public:
  std::map<std::string, std::vector<std::string>> table;
  std::set<std::string> failing;  // these append their candidates, then fail
  bool suspend = false;
  std::map<std::string, int> calls;
  int total_calls = 0;

  void debug_fmt(std::string& out) const override { out += "TableProvider"; }
  orblib::Future<orblib::Result<void>> lookup(std::string segment,
                                              std::vector<std::string>* out) override {
    ++calls[segment];
    ++total_calls;
    if (suspend) {
      PendingOnce once;
      co_await once;
    }
    if (const auto it = table.find(segment); it != table.end())
      out->insert(out->end(), it->second.begin(), it->second.end());
    if (failing.count(segment) != 0) co_return orblib::make_error("no reading");
    co_return orblib::Result<void>{};
  }
  void prepare_char_map(std::string_view, CharMap&) override {}
};

}  // namespace search_common::test_support
