// A bytes list of records in the self-describing encoding (orblib/serialize/pot.h), read
// whole: every row decoded as T, in the iterator's order.
//
//   auto rows = co_await BytesListSerializableWrapper<TaskInfo>::load(list, ctx);
//   // DBResult<std::vector<std::pair<uint64_t, TaskInfo>>>
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "orbdb/db_collections/db_bytes_list/bytes_list_iter.h"

namespace orbdb {

// A record that decodes itself from its stored bytes; its failure has a Display text.
template <class T>
concept PotRecord = requires(std::span<const uint8_t> b) {
  { T::deserialize(b).has_value() } -> std::convertible_to<bool>;
  { T::deserialize(b).error().to_string() } -> std::convertible_to<std::string>;
};

template <PotRecord T>
struct BytesListSerializableWrapper {
  // A row that does not decode is DBDataErr "bytes list pot fail: " and the decoder's text.
  template <BoxContext C>
  static orblib::Future<DBResult<std::vector<std::pair<uint64_t, T>>>> load(BytesListCore list,
                                                                            C& ctx) {
    auto itf = list.val_iter(ctx);
    auto it = co_await itf;
    if (!it) co_return std::unexpected(std::move(it).error());
    std::vector<std::pair<uint64_t, T>> out;
    while (true) {
      auto nf = it->next(ctx);
      auto n = co_await nf;
      if (!n) co_return std::unexpected(std::move(n).error());
      if (!*n) break;
      auto rec = T::deserialize((*n)->second);
      if (!rec) {
        co_return std::unexpected(
            DBErr::db_data_err(fmt::format("bytes list pot fail: {}", rec.error().to_string())));
      }
      out.emplace_back((*n)->first, std::move(*rec));
    }
    co_return out;
  }
};

}  // namespace orbdb
