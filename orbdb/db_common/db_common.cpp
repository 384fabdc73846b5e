/*
 * move_data copies a byte range within one box through a buffer of at most kMoveBufMax bytes,
 * picking the direction that keeps overlapping source bytes intact. The template body lives here,
 * so the context types that can use it are the ones instantiated at the end.
 */
#include "orbdb/db_common/db_common.h"

#include "orbdb/db_context/context.h"
#include "orbdb/db_context/context_write.h"

namespace orbdb::db_common {

template <BoxContext C>
orblib::Future<DBResult<void>> move_data(C& ctx, const std::shared_ptr<DBBox>& box, uint64_t from,
                                         uint64_t to, uint64_t len) {
  uint64_t end_from, end_to;
  // Both range ends are checked before any read or write, so a wrapping range changes nothing.
  if (__builtin_add_overflow(from, len, &end_from) || __builtin_add_overflow(to, len, &end_to)) {
    co_return std::unexpected(DBErr(DBErr::Kind::InvalidRange));
  }
  // A zero length gives an empty buffer, and the loop below does not run.
  std::vector<uint8_t> buf(static_cast<size_t>(std::min(len, kMoveBufMax)));
  const uint64_t step = buf.size();
  // Moving towards the end over its own source: the tail goes first so that no piece is
  // read after a write has covered it.
  const bool backward = to > from && to < end_from && step < len;
  uint64_t done = 0;
  while (done < len) {
    const uint64_t n = std::min(step, len - done);
    // With len 10 and step 4, backward offsets are 6, 2, 0 and forward ones 0, 4, 8; the last
    // piece has 2 bytes.
    const uint64_t off = backward ? len - done - n : done;
    auto piece = std::span(buf).first(static_cast<size_t>(n));
    auto rf = db_box::read(box, ctx, from + off, piece);
    auto r = co_await rf;
    if (!r) co_return std::unexpected(DBErr::err(std::move(r).error()));
    auto wf = db_box::write(box, ctx, to + off, std::span<const uint8_t>(piece));
    auto w = co_await wf;
    // Pieces written before a failure are not undone here.
    if (!w) co_return std::unexpected(DBErr::err(std::move(w).error()));
    done += n;
  }
  co_return DBResult<void>{};
}

template orblib::Future<DBResult<void>> move_data<DBContext>(DBContext&,
                                                             const std::shared_ptr<DBBox>&,
                                                             uint64_t, uint64_t, uint64_t);
template orblib::Future<DBResult<void>> move_data<DBContextWriteView>(DBContextWriteView&,
                                                                      const std::shared_ptr<DBBox>&,
                                                                      uint64_t, uint64_t, uint64_t);

}  // namespace orbdb::db_common
