// Fuzz target: the task row decoder. It must never read past its input or abort, and a row
// that decodes must encode to bytes that decode to the same record.
#include <cstddef>
#include <cstdint>
#include <span>

#include "orblib/common/fatal.h"
#include "tarnoli/modules/task_runner/task_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tarnoli::task_runner::TaskInfo;
  auto info = TaskInfo::deserialize(std::span(data, size));
  if (!info) return 0;
  auto again = TaskInfo::deserialize(info->serialize());
  ORB_ASSERT(again && *again == *info, "a decoded task row does not round-trip");
  return 0;
}
