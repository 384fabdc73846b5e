// Runs of consecutive numbers. The write-cache flush turns sorted page numbers into
// (start, count) runs; the B-tree editors group nodes with consecutive ids.
//
//   group_consecutive(std::vector<uint32_t>{3, 4, 5, 7, 7, 8})  // (3,3) (7,1) (7,2)
//   group_consecutive(std::move(nodes), [](const Node& n) { return n.id; })
//
// A value joins the current run only when it is exactly the previous value plus one; the
// largest value of the type has no successor, so nothing ever follows it in a run.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <ranges>
#include <type_traits>
#include <utility>
#include <vector>

namespace orblib::collection_helper {

struct ConsecutiveRun {
  uint32_t start = 0;
  uint32_t count = 0;
  friend bool operator==(const ConsecutiveRun&, const ConsecutiveRun&) = default;
};

namespace group_detail {
template <std::unsigned_integral K>
constexpr bool follows(K prev, K next) {
  return prev != std::numeric_limits<K>::max() && next == prev + 1;
}
}  // namespace group_detail

// One run per maximal stretch of values each one greater than the previous, in input
// order. A repeated value starts a new run. Any range of u32 serves (a vector, a span, an
// ArrayAsList).
template <std::ranges::input_range R>
requires std::same_as<std::remove_cvref_t<std::ranges::range_value_t<R>>, uint32_t>
    std::vector<ConsecutiveRun> group_consecutive(R&& values) {
  std::vector<ConsecutiveRun> runs;
  uint32_t prev = 0;
  for (uint32_t v : values) {
    if (!runs.empty() && group_detail::follows(prev, v)) {
      ++runs.back().count;
    } else {
      runs.push_back({v, 1});
    }
    prev = v;
  }
  return runs;
}

// Groups records by a u64 key: a group starts at the first record and at every record
// whose key is not the previous record's key plus one. Groups and their records keep the
// input order; an empty input gives no groups.
template <class T, class KeyFn>
requires std::convertible_to<std::invoke_result_t<KeyFn&, const T&>, uint64_t>
    std::vector<std::vector<T>> group_consecutive(std::vector<T> records, KeyFn key) {
  std::vector<std::vector<T>> groups;
  uint64_t prev = 0;
  for (T& rec : records) {
    const uint64_t k = std::invoke(key, std::as_const(rec));
    if (groups.empty() || !group_detail::follows(prev, k)) groups.emplace_back();
    groups.back().push_back(std::move(rec));
    prev = k;
  }
  return groups;
}

}  // namespace orblib::collection_helper
