// The console logger's line into a reusable buffer, for the logger itself and its benchmark.
#pragma once

#include <fmt/format.h>

#include <cstdint>

#include "orblib/macros/logger.h"

namespace orblib::logger::detail {

void format_line_into(fmt::memory_buffer& out, const Record& record, int64_t unix_ms, bool color);

}  // namespace orblib::logger::detail
