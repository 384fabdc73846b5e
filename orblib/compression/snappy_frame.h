// The Snappy framing format over libsnappy's raw blocks: a stream identifier chunk, then one
// chunk per 64 KiB of input, each compressed (or stored when that does not pay) and carrying
// the masked CRC-32C of its uncompressed bytes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "orblib/io/reader.h"

namespace orblib::snappy_frame {

// Appends the framed stream of `raw` to `out`.
void encode(std::span<const uint8_t> raw, std::vector<uint8_t>& out);
// Appends the data of a framed stream to `out`, verifying every chunk's checksum.
io::IoResult<void> decode(std::span<const uint8_t> stored, std::vector<uint8_t>& out);

}  // namespace orblib::snappy_frame
