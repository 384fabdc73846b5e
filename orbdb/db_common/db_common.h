// Helpers the collections share on top of the box operations: their const-size meta records
// at position 0 of a box, and moving a run of bytes inside a box.
//
//   auto rf = db_common::read_box_record<MInfo>(view, box);
//   auto info = co_await rf;                          // DBResult<MInfo>
//   auto wf = db_common::write_meta(view, box, *info);
//
// The other records kept at position 0 have writers of their own: the duplicated meta block
// of the file head (SafeMetaDup) and the common loose list's information record
// (CLooseList::write_info).
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "orbdb/db_context/box_ops.h"
#include "orbdb/db_types/db_err.h"
#include "orblib/serialize/const_size_serialize.h"
#include "orblib/task/future.h"

namespace orbdb::db_common {

// Decodes a record from the first bytes of the box. A box shorter than the record fails
// with CSSerializeErr (UnexpectedDataEnd naming T), as does a damaged record; a failing
// read is DBErr Err carrying the general error.
template <orblib::ConstSizeSerialize T, BoxContext C>
orblib::Future<DBResult<T>> read_box_record(C& ctx, const std::shared_ptr<DBBox>& box) {
  auto lf = db_box::len(box, ctx);
  const uint64_t len = co_await lf;
  std::vector<uint8_t> buf(static_cast<size_t>(std::min<uint64_t>(len, orblib::cs::size_of<T>)));
  auto rf = db_box::read(box, ctx, 0, buf);
  auto r = co_await rf;
  if (!r) co_return std::unexpected(DBErr::err(std::move(r).error()));
  auto decoded = orblib::cs::deserialize_from<T>(buf);
  if (!decoded) co_return std::unexpected(DBErr(std::move(decoded).error()));
  co_return std::move(*decoded);
}

// Writes the record's bytes at position 0; the box must already be that long. A failing
// write is DBErr Err carrying the general error.
template <orblib::ConstSizeSerialize T, BoxContext C>
orblib::Future<DBResult<void>> write_meta(C& ctx, const std::shared_ptr<DBBox>& box,
                                          const T& record) {
  const auto bytes = orblib::cs::to_bytes(record);
  auto wf = db_box::write(box, ctx, 0, bytes);
  auto r = co_await wf;
  if (!r) co_return std::unexpected(DBErr::err(std::move(r).error()));
  co_return DBResult<void>{};
}

// write_meta through a write context, the form the maps and boxes with meta call.
template <orblib::ConstSizeSerialize T>
orblib::Future<DBResult<void>> write_const_record(DBContextWriteView& view,
                                                  const std::shared_ptr<DBBox>& box,
                                                  const T& record) {
  return write_meta(view, box, record);
}

// The largest copy buffer of move_data.
inline constexpr uint64_t kMoveBufMax = 0x500000;

// Copies `len` bytes of the box from `from` to `to`; the ranges may overlap. Holds at most
// kMoveBufMax bytes at a time. A range past 2^64 is InvalidRange; a failing read or write is
// DBErr Err carrying the general error, and what was copied before it stays copied.
template <BoxContext C>
orblib::Future<DBResult<void>> move_data(C& ctx, const std::shared_ptr<DBBox>& box, uint64_t from,
                                         uint64_t to, uint64_t len);

}  // namespace orbdb::db_common
