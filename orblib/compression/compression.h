// Compression by method code. Every compressed block of the system is tagged with a
// one-byte CompressMethod and goes through compress / decompress here:
//   0 Plain        the bytes unchanged
//   1 Deflate      a raw deflate stream (no zlib or gzip wrapper)
//   2 Lz4Frame     one LZ4 frame: 64 KB linked blocks, content checksum, no content size
//   3 SnappyFrame  a Snappy framed stream (chunks of at most 64 KiB with masked CRC-32C)
//   4 Lz4Block     the raw length as a varint, then one LZ4 block
//   5 Zstd         one zstd frame
// Failures are I/O errors whose text comes from the codec.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "orblib/io/reader.h"
#include "orblib/serialize/const_size_serialize.h"

namespace orblib {

enum class CompressMethod : uint8_t {
  Plain = 0,
  Deflate = 1,
  Lz4Frame = 2,
  SnappyFrame = 3,
  Lz4Block = 4,
  Zstd = 5,
};

template <>
struct CSEnumInfo<CompressMethod> {
  static constexpr std::string_view short_name = "CompressMethod";
  static constexpr bool is_valid(uint8_t v) { return v <= 5; }
};
ORB_PRIMITIVE_TYPE_NAME(CompressMethod, "orblib::compression::CompressMethod");

// How an owner compresses its blocks.
struct CompressSettings {
  CompressMethod method = CompressMethod::Plain;
  // Deflate: 0 stores only, 1 fastest .. 9 best, 10 and above the slowest search.
  // Lz4Frame: the LZ4 frame level. Zstd: min(level, the library's maximum). Else ignored.
  uint8_t level = 0;
  uint32_t blk_cap = 0;  // the size the owner's blocks are built to
};

// One block to compress; the caller owns everything. The totals run over all blocks of the
// owner (its compression ratio is their quotient).
struct CompressJob {
  const CompressSettings& settings;
  std::span<const uint8_t> raw;
  std::vector<uint8_t>& out;   // reused from block to block
  uint64_t& compressed_total;  // bytes produced
  uint64_t& raw_total;         // raw bytes consumed
};

namespace compression {

// Replaces job.out's contents with the compressed form of job.raw and adds to the totals.
// On failure the totals are unchanged.
io::IoResult<void> compress(CompressJob& job);
io::IoResult<void> compress(CompressMethod method, uint8_t level, std::span<const uint8_t> raw,
                            std::vector<uint8_t>& out);

// Appends the expanded form of `stored` to `out` (earlier bytes untouched). Damaged data
// fails; bytes already appended may stay.
io::IoResult<void> decompress(CompressMethod method, std::span<const uint8_t> stored,
                              std::vector<uint8_t>& out);

}  // namespace compression

}  // namespace orblib
