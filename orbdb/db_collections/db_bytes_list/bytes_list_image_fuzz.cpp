// Fuzz target: reading a block from its pieces. Byte 0 picks whether the free information
// is read (bit 0) and the compression method (bits 1-3, modulo 6), byte 1 the piece size
// (32 + its value), byte 2 the first slot; the rest are the pieces, back to back. A block
// that reads has its holes inside its data and no more rows than bytes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "orbdb/db_collections/db_bytes_list/bytes_list_blk.h"
#include "orblib/common/fatal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const bool want_free = (data[0] & 1) != 0;
  const auto method = static_cast<orblib::CompressMethod>(((data[0] >> 1) & 7) % 6);
  const uint32_t w = 32 + data[1];
  const std::span<const uint8_t> pieces(data + 3, size - 3);
  const uint64_t count = pieces.size() / w;
  orbdb::bytes_list_image::PieceChain chain(data[2], count);
  std::vector<uint8_t> content;
  while (chain.next()) {
    const uint64_t s = *chain.next();
    const auto piece = s < count ? pieces.subspan(s * w, w) : std::span<const uint8_t>{};
    if (!chain.take(piece, content)) return 0;
  }
  ORB_ASSERT(chain.ids().size() <= count, "a chain longer than the slots");
  ORB_ASSERT(content.size() <= count * w, "content past the pieces");
  const size_t content_len = content.size();
  orbdb::BytesListBlk blk;
  if (!orbdb::bytes_list_image::parse_content(content, {w, method, 0}, want_free, blk)) return 0;
  ORB_ASSERT(blk.blk_idxs.size() <= content_len, "more rows than bytes");
  ORB_ASSERT(blk.free_len <= content_len, "a free area past the content");
  for (const auto& [p, l] : blk.free_segs) {
    ORB_ASSERT(p <= blk.data.size() && l <= blk.data.size() - p, "a hole past the data");
  }
  return 0;
}
