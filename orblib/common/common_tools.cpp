#include "orblib/common/common_tools.h"

#include "orblib/macros/logger.h"

namespace orblib::common_tools {

namespace {
constexpr std::string_view kLogTarget = "orblib::common::common_tools";
}  // namespace

void LoopLimit::report() {
  reported_ = true;
  ORB_WARN("Loop reach limit");
}

}  // namespace orblib::common_tools
