// Fuzz target: folding and highlighting arbitrary bytes. The first byte picks the folding
// options, the rest is a query and a text split at the first NUL. Offsets must describe the
// folded text, and ranges must be non-empty, ordered and inside the text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orblib/common/fatal.h"
#include "search_common/normalize/char_map.h"
#include "search_common/utils/range_tools.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  search_common::CharMap options;
  options.lowercase = data[0] & 1;
  options.iteration_marks = data[0] & 2;
  options.chinese_variants = data[0] & 4;
  options.kana_fold = data[0] & 8;
  options.han_compat = data[0] & 16;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t nul = in.find('\0');
  const std::string_view query = in.substr(0, nul);
  const std::string_view text =
      nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);

  auto q = search_common::normalize_query(options, query);
  search_common::CharMap cfg;
  cfg.chinese_variants = data[0] & 32;
  cfg.merge(q.char_map);
  std::string buf, folded;
  std::vector<uint32_t> offsets;
  const std::string_view target = search_common::normalize_target(cfg, text, buf);
  search_common::normalize_target_with_offsets(cfg, text, folded, offsets);
  if (cfg.folds_anything()) ORB_ASSERT(target == folded, "two foldings differ");
  ORB_ASSERT(offsets.size() == folded.size() + 1, "offset table of the wrong length");
  for (size_t i = 1; i < offsets.size(); ++i)
    ORB_ASSERT(offsets[i - 1] <= offsets[i], "offsets out of order");
  ORB_ASSERT(offsets.back() == text.size(), "offset table does not end at the text's end");

  uint32_t last_end = 0;
  for (const auto& r : search_common::highlight_ranges(q.text, q.char_map)(text)) {
    ORB_ASSERT(r.start < r.end && r.end <= text.size(), "range empty or outside the text");
    ORB_ASSERT(r.start >= last_end, "ranges overlap or out of order");
    last_end = r.end;
  }
  return 0;
}
