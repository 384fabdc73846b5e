// A loop budget for loops whose end depends on data (text layout's line breaking): each
// iteration takes one unit; a spent budget logs "Loop reach limit" at Warn and ends the
// loop instead of spinning forever on input the loop's author did not foresee.
//
//   orblib::common_tools::LoopLimit limit(budget);
//   while (limit.next()) { ... }
#pragma once

#include <cstdint>

namespace orblib::common_tools {

class LoopLimit {
 public:
  explicit LoopLimit(uint64_t budget) : left_(budget) {}
  // Takes one unit: true while the budget lasts; the first refusal logs the warning.
  bool next() {
    if (left_ > 0) [[likely]] {
      --left_;
      return true;
    }
    if (!reported_) report();
    return false;
  }
  uint64_t left() const { return left_; }
  bool spent() const { return left_ == 0; }

 private:
  void report();
  uint64_t left_;
  bool reported_ = false;
};

}  // namespace orblib::common_tools
