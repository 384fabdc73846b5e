/*
 * Converts between row index slots and values, and vets list settings before use. decode_slot
 * reads a slot into inline bytes or, through BytesListRow::from_bytes, a row; slice_of then cuts
 * that row's value out of block data the caller supplies. Nothing here keeps state, and bad input
 * comes back as an error value.
 */
#include "orbdb/db_collections/db_bytes_list/bytes_list_types.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace orbdb {

DBResult<BytesListRow> BytesListRow::from_bytes(std::span<const uint8_t> b) {
  auto r = orblib::cs::deserialize_from<BytesListRow>(b);
  if (!r) return std::unexpected(DBErr(std::move(r).error()));
  return *r;
}

DBResult<std::span<const uint8_t>> BytesListRow::slice_of(std::span<const uint8_t> data) const {
  // Widening pos first keeps the sum in 64 bits: pos 0xFFFFFFFF with len 2 would wrap to 1 in 32
  // bits and pass.
  if (uint64_t{pos} + len > data.size()) {
    return std::unexpected(DBErr::db_data_err(std::string(bytes_list::kRowPastData)));
  }
  return data.subspan(pos, len);
}

namespace bytes_list {

DBResult<Slot> decode_slot(std::span<const uint8_t> elem, uint8_t tag) {
  if ((tag & kInlineTag) != 0) {
    // Six bits can claim up to 63 bytes, so the length is checked before the copy: tag 0x4F gives
    // 15 and passes, 0x50 gives 16 and fails.
    const size_t n = tag & 0x3F;
    if (n > kInlineMax || n > elem.size()) {
      return std::unexpected(
          DBErr::db_data_err(fmt::format("BytesList inline value of {} bytes", n)));
    }
    InlineValue v;
    std::copy_n(elem.begin(), n, v.data.begin());
    v.len = static_cast<uint8_t>(n);
    return Slot(v);
  }
  auto row = BytesListRow::from_bytes(elem);
  if (!row) return std::unexpected(std::move(row).error());
  return Slot(*row);
}

// The length is not in the element, so the caller must keep it in the tag. Input past 15 bytes is
// cut off silently.
std::array<uint8_t, kRowSize> inline_elem(std::span<const uint8_t> value) {
  std::array<uint8_t, kRowSize> e{};
  std::copy_n(value.begin(), std::min(value.size(), kInlineMax), e.begin());
  return e;
}

DBResult<void> check_settings(const BLInfo<>& s) {
  auto bad = [](std::string_view what) {
    return std::unexpected(DBErr::db_data_err(fmt::format("BytesList settings damaged: {}", what)));
  };
  if (s.piece_size < kMinPieceSize) return bad("piece size below 32");
  // NaN compares false with everything, hence the explicit isfinite test.
  if (!std::isfinite(s.cmp_ratio) || !(s.cmp_ratio > 0.0f) || s.cmp_ratio > kMaxCmpRatio) {
    return bad("compression ratio outside (0, 16]");
  }
  if (!std::isfinite(s.free_ratio) || s.free_ratio < 0.0f) return bad("free ratio below 0");
  return {};
}

DBResult<void> check_cfg(const BytesListCfg& cfg) {
  uint32_t span = 0;
  const auto pieces = static_cast<uint16_t>(cfg.extra_pieces + 1);
  // Only the overflow flag matters; span is discarded. A piece size of 0x80000000 with one extra
  // piece gives 2^32 and is refused.
  if (__builtin_mul_overflow(cfg.piece_size, uint32_t{pieces}, &span)) {
    return std::unexpected(DBErr::invalid_opt(kCfgOverflow));
  }
  if (cfg.piece_size < kMinPieceSize) {
    return std::unexpected(DBErr::invalid_opt("BytesList cfg piece size below 32"));
  }
  if (!std::isfinite(cfg.free_ratio) || cfg.free_ratio < 0.0f) {
    return std::unexpected(DBErr::invalid_opt("BytesList cfg free ratio below 0"));
  }
  if (!orblib::CSEnumInfo<orblib::CompressMethod>::is_valid(cfg.compress_method)) {
    return std::unexpected(DBErr::invalid_opt("BytesList cfg compress method unknown"));
  }
  return {};
}

}  // namespace bytes_list
}  // namespace orbdb
