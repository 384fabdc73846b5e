/*
 * Narrows integers by comparing in the wide type before casting, so an oversized value is reported
 * and not truncated. Three of the fallible functions get their error from one helper that also
 * logs it, while the asserting pair has no error path.
 */
#include "orblib/utils/sequence_tools/common.h"

#include <limits>

#include "orblib/common/fatal.h"
#include "orblib/common/type_name.h"
#include "orblib/macros/logger.h"

namespace orblib::sequence_tools {

namespace {

constexpr std::string_view kLogTarget = "orblib::utils::sequence_tools::common";

// Logs as it builds the error, so a caller that discards the result still leaves a warning.
Error cast_failure(std::string_view from_type) {
  Error e(fmt::format("Failed to cast num from {}", from_type));
  ORB_WARN("{}", e);
  return e;
}

}  // namespace

// Accepts 65535, refuses 65536, and logs nothing. The matcher's walk calls this only past 0xFFFF
// and reads error() unchecked, so the limit must not rise alone.
std::expected<uint16_t, Error> to_u16_len(size_t len) {
  if (len > 0xFFFF) return std::unexpected(Error("Len exceed"));
  return static_cast<uint16_t>(len);
}

std::expected<uint16_t, Error> size_to_u16(size_t v) {
  if (v > std::numeric_limits<uint16_t>::max()) return std::unexpected(cast_failure(kUsizeName));
  return static_cast<uint16_t>(v);
}

std::expected<uint32_t, Error> size_to_u32(size_t v) {
  if (v > std::numeric_limits<uint32_t>::max()) return std::unexpected(cast_failure(kUsizeName));
  return static_cast<uint32_t>(v);
}

// The matcher's chains() likewise takes error() unchecked after its own test against this limit.
std::expected<uint32_t, Error> u64_to_u32(uint64_t v) {
  if (v > std::numeric_limits<uint32_t>::max())
    return std::unexpected(cast_failure(type_name<uint64_t>()));
  return static_cast<uint32_t>(v);
}

uint32_t u64_to_u32_checked(uint64_t v) {
  ORB_ASSERT(v <= std::numeric_limits<uint32_t>::max(), "Failed to cast num from u64: {}", v);
  return static_cast<uint32_t>(v);
}

uint16_t size_to_u16_checked(size_t v) {
  ORB_ASSERT(v <= std::numeric_limits<uint16_t>::max(), "Failed to cast num from usize: {}", v);
  return static_cast<uint16_t>(v);
}

}  // namespace orblib::sequence_tools
