// What a bytes list stores outside its blocks: the row record of a block value, the tags of
// the row index's slots, the settings checks, and the texts of its errors.
//
// A row index slot holds either an inline value (tag 0x40 + n, the n value bytes padded with
// zeros to 16) or a BytesListRow naming the block, position and length of a longer value
// (tag 0). Values shorter than 16 bytes are always inline.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>

#include "orbdb/db_collections/db_loose_list/db_loose_list.h"
#include "orbdb/db_collections/types/bytes_list_cfg.h"
#include "orbdb/db_types/db_err.h"
#include "orblib/serialize/const_size_serialize.h"

namespace orbdb {

// The row index's element: the value at [pos, pos + len) of block `blk`'s data.
struct BytesListRow {
  uint64_t blk = 0;  // slot of the block's first piece in the data list
  uint32_t pos = 0;
  uint32_t len = 0;
  ORB_CONST_SIZE_FIELDS(blk, pos, len)
  friend bool operator==(const BytesListRow&, const BytesListRow&) = default;

  // Fewer than 16 bytes: CSSerializeErr.
  static DBResult<BytesListRow> from_bytes(std::span<const uint8_t> b);
  std::array<uint8_t, 16> to_bytes() const { return orblib::cs::to_bytes(*this); }
  // The value's bytes in a block's data; past its end: DBDataErr.
  DBResult<std::span<const uint8_t>> slice_of(std::span<const uint8_t> data) const;
};

// The data list (pieces, with the settings in its record) and the row index.
using DBVecLooseListWithMeta = DBLooseListCoreWithMeta<loose_list::BLMInfo>;
using DBLooseListWithMeta = DBLooseListCoreWithMeta<loose_list::MInfo<>>;

namespace bytes_list {

inline constexpr CollectionKind kBytesListKind{3};
inline constexpr uint32_t kRowSize = 16;
// Values of this length and more live in blocks.
inline constexpr size_t kInlineMax = 15;
inline constexpr uint8_t kInlineTag = 0x40;
inline constexpr uint8_t kRowTag = 0;
// A piece must hold its link (at most 10 bytes) and carry content besides, or sizing and
// room-making never end.
inline constexpr uint32_t kMinPieceSize = 32;
inline constexpr float kMaxCmpRatio = 16.0f;

inline constexpr std::string_view kRowPastData = "BytesList row info overceed blk data range";
inline constexpr std::string_view kHolePastData = "BytesList free seg overceed data range";
inline constexpr std::string_view kHoleSumPastData = "BytesList blk free_seg info error";
inline constexpr std::string_view kWrongFreeLen = "Wrong bytes list free len info";
inline constexpr std::string_view kRowsNotMatch = "BytesList blk idxs row info not match";
inline constexpr std::string_view kCachedRowsNotMatch =
    "BytesList cached blk idxs row info not match";
inline constexpr std::string_view kHolesOverlap = "BytesList free_segs overllap";
inline constexpr std::string_view kRowPosNotMatch = "BytesList blk row pos info not match";
inline constexpr std::string_view kDLOverflow = "BytesList DL overflow";
inline constexpr std::string_view kIdxsNotComplete = "BytesList block idxs not complete";
inline constexpr std::string_view kIndexNotComplete = "BytesList index idx not complete";
inline constexpr std::string_view kCfgOverflow = "BytesList cfg block pos may overflow";
inline constexpr std::string_view kIterRowFree = "Bytes list idx row of blk idx";
inline constexpr std::string_view kIterRowInline = "Bytes list row of blk idx be stored in idx";

// A row index slot's value, copied out of the slot.
struct InlineValue {
  std::array<uint8_t, kInlineMax> data{};
  uint8_t len = 0;
  std::span<const uint8_t> bytes() const { return std::span(data).first(len); }
};
using Slot = std::variant<InlineValue, BytesListRow>;

// Bit 6 of the tag tells an inline value (its length in the low bits, at most 15) from a
// block row; an inline length the slot cannot hold is DBDataErr.
DBResult<Slot> decode_slot(std::span<const uint8_t> elem, uint8_t tag);
// The slot element of an inline value of at most 15 bytes.
std::array<uint8_t, kRowSize> inline_elem(std::span<const uint8_t> value);

// Stored settings the editor divides by or steps with: a piece size of at least 32, a
// compression ratio finite in (0, 16], a finite free ratio of at least 0. DBDataErr.
DBResult<void> check_settings(const BLInfo<>& s);
// The same for a new list's settings, InvalidOpt; first that piece_size times
// (extra_pieces + 1), in 32 bits, does not overflow.
DBResult<void> check_cfg(const BytesListCfg& cfg);

}  // namespace bytes_list
}  // namespace orbdb

namespace orblib {
ORB_PRIMITIVE_TYPE_NAME(orbdb::BytesListRow,
                        "orbdb::db_collections::db_bytes_list::types::LooseRowInfo<u32>");
}  // namespace orblib
