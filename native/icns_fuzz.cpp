// Fuzz target: .icns decoding. Any bytes give nothing or exactly size × size × 4 pixels whose
// colour never exceeds their alpha (premultiplied).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "native/icns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (const uint32_t side : {16u, 37u}) {
    const auto px = orbhost::icns_to_rgba(std::span(data, size), side);
    if (!px) continue;
    if (px->size() != size_t(side) * side * 4) std::abort();
    for (size_t i = 0; i < px->size(); i += 4) {
      const uint8_t a = (*px)[i + 3];
      if ((*px)[i] > a || (*px)[i + 1] > a || (*px)[i + 2] > a) std::abort();
    }
  }
  return 0;
}
