// Decodes arbitrary bytes as a font cache file: every input decodes or fails, never reads
// past its input, never allocates beyond what it holds; a decoded table encodes back to a
// file that decodes to the same table.
// fuzz-seed: orbgui/text/font_db/testdata/font-cache-seed.bin
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "orbgui/text/font_db/font_cache_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto t = orbgui::decode_font_cache(std::span(data, size));
  if (t) {
    auto again = orbgui::decode_font_cache(orbgui::encode_font_cache(*t));
    if (!again || !(*again == *t)) std::abort();
  }
  return 0;
}
