// Fuzz target: decoding arbitrary bytes as TIFF files through libtiff. A decoded image must have
// the pixels its size names, within the RGBA budget.
#include <cstddef>
#include <cstdint>
#include <span>

#include "orblib/common/fatal.h"
#include "orblib/utils/image/more_decoders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto img = orblib::image_utils::decode_tiff(std::span(data, size));
  if (img) {
    ORB_ASSERT(img->pixels.size() == size_t{img->width} * img->height * 4, "pixel count");
    ORB_ASSERT(img->pixels.size() <= orblib::image_utils::kMaxRgbaBytes, "over the budget");
  }
  return 0;
}
