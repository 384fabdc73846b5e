// Fuzz target: rasterising arbitrary bytes as an SVG icon. The first byte picks the mask
// edge (1 to 64); a success appends exactly edge x edge bytes.
// fuzz-seed: orbgui/ui/tools/app_icon/orb.svg
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "orbgui/ui/icon/icon_svg.h"
#include "orblib/common/fatal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint32_t edge = 1 + data[0] % 64;
  std::vector<uint8_t> mask;
  auto r = orbgui::ui::IconSvg::parse_attrs(std::span(data + 1, size - 1), edge, mask);
  if (r) ORB_ASSERT(mask.size() == size_t{edge} * edge, "mask of the wrong size");
  if (!r) ORB_ASSERT(mask.empty(), "a failure appended bytes");
  return 0;
}
