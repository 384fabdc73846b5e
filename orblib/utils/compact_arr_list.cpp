/*
 * Turns raw bytes into a text view without copying, so the view lives only as long as the bytes;
 * input that fails the UTF-8 check is logged and yields an empty view.
 */
#include "orblib/utils/compact_arr_list.h"

#include <fmt/ranges.h>

#include "orblib/common/utf8.h"
#include "orblib/macros/logger.h"

namespace orblib::compact_arr_list_detail {

namespace {
constexpr std::string_view kLogTarget = "orblib::utils::compact_arr_list";
}  // namespace

std::string_view bytes_as_str(std::span<const uint8_t> bytes) {
  if (!utf8::validate(bytes)) {
    ORB_ERROR("SortedDeltaListItemStr get method encounter illegal utf8 bytes: [{}]",
              fmt::join(bytes, ", "));
    return {};
  }
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace orblib::compact_arr_list_detail
