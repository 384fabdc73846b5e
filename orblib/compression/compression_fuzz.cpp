// Fuzz target: decompression of damaged blocks of every method (the first byte picks the
// method), round trips of the input through every method, and valid blocks with one byte
// changed.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "orblib/common/fatal.h"
#include "orblib/compression/compression.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  using orblib::CompressMethod;
  namespace compression = orblib::compression;
  const auto method = static_cast<CompressMethod>(data[0] % 6);
  const std::span<const uint8_t> body(data + 1, size - 1);

  std::vector<uint8_t> out{7};
  (void)compression::decompress(method, body, out);
  ORB_ASSERT(!out.empty() && out[0] == 7, "earlier output bytes changed");

  std::vector<uint8_t> stored;
  const uint8_t level = size > 1 ? data[1] % 12 : 1;
  if (!compression::compress(method, level, body, stored)) ORB_FATAL("compress failed");
  std::vector<uint8_t> back;
  if (!compression::decompress(method, stored, back)) ORB_FATAL("own output does not expand");
  ORB_ASSERT(back.size() == body.size() && std::equal(back.begin(), back.end(), body.begin()),
             "round trip changed the data");

  // Damage one byte of a valid block, so the decoders' deeper paths see bad data too.
  if (size > 3 && !stored.empty()) {
    stored[data[2] % stored.size()] ^= static_cast<uint8_t>(data[3] | 1);
    back.clear();
    (void)compression::decompress(method, stored, back);
  }
  return 0;
}
