// A bytes-list block in memory and its stored form.
//
// A block keeps many values in one byte string (its data) and is stored as one image:
//
//   payload P | free area F | row list I | terminator 1
//
// The payload is the data, compressed by the list's method (0: as it is). The row list holds,
// as reverse varints read from its end, the row count and the row indexes. The free area's
// last bytes hold F itself and, when F > 2, the block's recorded free amount, the hole count
// and the (pos, len) holes; its first bytes are zero. The image is cut into pieces of
// piece_size bytes, each ending with the reverse varint of its link: 2 x (next piece + 1),
// 0 on the last piece, plus 1 on the first. The terminator's byte becomes the last link.
//
//   bytes_list_image::PieceChain chain(first, slot_count);
//   while (auto s = chain.next()) chain.take(read_slot(*s), content);
//   bytes_list_image::parse_content(content, settings, true, blk);
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

#include "orbdb/db_types/db_err.h"
#include "orblib/compression/compression.h"

namespace orbdb {

struct BytesListBlk {
  std::vector<uint8_t> data;
  // Ordered, so that writing the same block twice gives the same image.
  std::set<uint64_t> blk_idxs;
  std::vector<std::pair<uint64_t, uint64_t>> free_segs;  // holes (pos, len), in no order
  uint64_t free_len = 0;                                 // F of the stored image
  uint64_t fmap_free = 0;  // the amount the free-information map holds for the block; 0: none
  std::vector<uint64_t> piece_ids;  // first piece (the block id) first
  std::vector<uint8_t> cbuf;        // the last compressed payload
  int64_t free = 0;                 // estimate of the value bytes the block can still take
  bool loaded = false;
  bool dirty = false;

  // The block id; the block has a piece.
  uint64_t id() const;
  // Places a value in the first hole that holds it, else at the end; its position.
  uint64_t put(std::span<const uint8_t> value);
  // Forgets row idx at [pos, pos + len): its bytes become a hole, or the data is cut back
  // when they end it, or everything goes with the last row. Whether idx was in the block.
  DBResult<bool> take_row(uint64_t idx, uint64_t pos, uint64_t len);
  // A hole past the data's end is InvalidParam.
  DBResult<void> add_hole(uint64_t pos, uint64_t len);
  // free = the holes + the free area in raw bytes (free_len x raw_sum / cmp_sum, cmp_sum > 0);
  // holes longer than the data together are DBDataErr.
  DBResult<void> set_free_pos(uint64_t cmp_sum, uint64_t raw_sum);
  // Empty, not loaded, not dirty; the buffers keep their capacity.
  void clear();
  uint64_t hole_sum() const;
};

namespace bytes_list_image {

struct Settings {
  uint32_t piece_size = 0;
  orblib::CompressMethod method = orblib::CompressMethod::Plain;
  uint8_t level = 0;
};

// The link that ends piece k of a block carried by `ids`.
uint64_t link_of(std::span<const uint64_t> ids, size_t k);

// Walks a block's pieces from its first slot. Each slot is taken once, below `slot_count`;
// the first piece must carry the first-piece mark and no other may: a chain that loops,
// leaves the list or is marked wrongly is DBDataErr.
class PieceChain {
 public:
  PieceChain(uint64_t first, uint64_t slot_count) : next_(first), count_(slot_count) {}
  // The slot to read next; none once the last piece was taken.
  std::optional<uint64_t> next() const { return next_; }
  // The piece read from next(): its bytes before the link go to `content`. A piece whose
  // slot is free is passed as empty.
  DBResult<void> take(std::span<const uint8_t> piece, std::vector<uint8_t>& content);
  // The slots taken, first first.
  const std::vector<uint64_t>& ids() const { return ids_; }
  std::vector<uint64_t> take_ids() && { return std::move(ids_); }

 private:
  std::optional<uint64_t> next_;
  uint64_t count_;
  std::vector<uint64_t> ids_;
  std::unordered_set<uint64_t> seen_;  // once the chain is long
};

// Reads a block's content (its pieces without their links) into `blk`: the row list, F,
// and with `want_free` the free information; then the payload, decompressed into
// blk.data. `content` is used up (it may become blk.data). Every count is bounded by the
// bytes that hold it, the free information must lie inside F and every hole inside the
// data: DBDataErr, CompactIntErr for a number that does not decode, IOErr for the codec.
// blk's other fields are left as they are.
DBResult<void> parse_content(std::vector<uint8_t>& content, const Settings& s, bool want_free,
                             BytesListBlk& blk);

// Appends the row list and free area behind the payload in `buf` (P bytes): the image
// (P + F + I + 1 bytes) with its terminator. The numbers must fit: CompactIntErr.
DBResult<void> write_trailer(std::vector<uint8_t>& buf, uint64_t F, uint64_t I, uint64_t M,
                             const BytesListBlk& blk);

// Piece k of an image: the piece_size bytes from offset `o` with its link written into their
// end. Returns the offset of piece k + 1.
size_t cut_piece(std::span<const uint8_t> image, size_t o, std::span<const uint64_t> ids, size_t k,
                 uint32_t piece_size, std::vector<uint8_t>& out);

}  // namespace bytes_list_image
}  // namespace orbdb
