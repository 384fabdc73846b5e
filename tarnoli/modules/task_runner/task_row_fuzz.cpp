// Fuzz target: the task row decoder. It must never read past its input or abort, and a row
// that decodes must be the very bytes its record encodes to.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "orblib/common/fatal.h"
#include "tarnoli/modules/task_runner/task_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tarnoli::task_runner::TaskInfo;
  auto info = TaskInfo::deserialize(std::span(data, size));
  if (!info) return 0;
  const auto bytes = info->serialize();
  ORB_ASSERT(bytes.size() == size && std::equal(bytes.begin(), bytes.end(), data),
             "a decoded task row is not in its written form");
  return 0;
}
