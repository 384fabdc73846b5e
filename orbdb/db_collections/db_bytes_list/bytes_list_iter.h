// Every value of a bytes list, once each: row indexes ascending, except that when a block is
// read, its rows with higher indexes come right after (while the set of rows so delivered
// early stays within one entry per 32 bytes of a piece), and the scan skips them later.
// The iterator holds the data list's and the row index's locks until it is dropped; after a
// failure it should not be used again.
//
//   auto it = co_await list.val_iter(ctx);
//   while (true) {
//     auto nf = it->next(ctx);
//     auto n = co_await nf;             // DBResult<optional<(row index, bytes)>>
//     if (!n || !*n) break;
//   }
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

#include "orbdb/db_collections/db_bytes_list/bytes_list_core.h"

namespace orbdb {

class BytesListValIter {
 public:
  using DataGuard = BytesListCore::DataGuard;
  using IndexGuard = BytesListCore::IndexGuard;
  // A row index and its value, valid until the next call.
  using Item = std::pair<uint64_t, std::span<const uint8_t>>;

  BytesListValIter(BytesListCore l, DataGuard d, IndexGuard i)
      : list(std::move(l)), data(std::move(d)), index(std::move(i)) {
    delivered.reserve(128);
  }
  BytesListValIter(BytesListValIter&&) noexcept = default;

  // The next value; none once every row index has been passed.
  template <BoxContext C>
  orblib::Future<DBResult<std::optional<Item>>> next(C& ctx);

  BytesListCore list;
  DataGuard data;
  IndexGuard index;
  BytesListBlk blk;                        // the block read last
  std::vector<uint64_t> pending;           // rows of blk still to return (a stack)
  std::unordered_set<uint64_t> delivered;  // rows returned ahead of the scan
  uint64_t cur = 0;                        // the scan's next row index
  std::vector<uint8_t> out;                // an inline value
};

}  // namespace orbdb
