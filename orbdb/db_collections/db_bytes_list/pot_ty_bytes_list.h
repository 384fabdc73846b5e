// A bytes list whose rows each hold one value of T in the self-describing encoding
// (orblib/serialize/pot.h), written by T::serialize and read back with
// BytesListSerializableWrapper<T>::load.
//
//   PotTyBytesList<TaskInfo> tasks(list);
//   auto ed = co_await tasks.open_editor(view);                  // the list's three locks
//   uint64_t id = co_await ed->push(view, info);                 // the new row index
//   co_await PotTyBytesList<TaskInfo>::rearrange(std::move(*ed), view);   // locks released
#pragma once

#include <concepts>
#include <cstdint>
#include <utility>
#include <vector>

#include "orbdb/db_collections/db_bytes_list/bytes_list_editor.h"
#include "orbdb/db_collections/db_bytes_list/bytes_list_serializable.h"

namespace orbdb {

template <class T>
concept PotValue = PotRecord<T> && requires(const T& t) {
  { t.serialize() } -> std::convertible_to<std::vector<uint8_t>>;
};

template <PotValue T>
class PotTyBytesList {
 public:
  // The list's editor, with the list: rows are T values in their stored form.
  struct Editor {
    BytesListCore list;
    BytesListCoreEditor editor;

    // The value's new row index (the smallest free one).
    template <BoxContext C>
    orblib::Future<DBResult<uint64_t>> push(C& ctx, const T& value) {
      const std::vector<uint8_t> row = value.serialize();
      auto pf = editor.push(ctx, row);
      auto r = co_await pf;
      co_return r;
    }
    // Replaces the value at idx; false when there is none.
    template <BoxContext C>
    orblib::Future<DBResult<bool>> set(C& ctx, const T& value, uint64_t idx) {
      const std::vector<uint8_t> row = value.serialize();
      auto sf = editor.set(ctx, row, idx);
      auto r = co_await sf;
      co_return r;
    }
    template <BoxContext C>
    orblib::Future<DBResult<bool>> remove(C& ctx, uint64_t idx) {
      auto rf = editor.remove(ctx, idx);
      auto r = co_await rf;
      co_return r;
    }
  };

  explicit PotTyBytesList(BytesListCore list) : list_(std::move(list)) {}
  const BytesListCore& list() const { return list_; }

  template <BoxContext C>
  orblib::Future<DBResult<Editor>> open_editor(C& ctx) const {
    auto of = BytesListCoreEditor::open(list_, ctx);
    auto ed = co_await of;
    if (!ed) co_return std::unexpected(std::move(ed).error());
    co_return Editor{list_, std::move(*ed)};
  }

  // The foreground compaction (BytesListCoreEditor::rearrange); the editor ends with it.
  static orblib::Future<DBResult<void>> rearrange(Editor ed, DBContextWriteView& ctx) {
    // A local, not the parameter: it ends when the body does, not with the returned future.
    Editor mine = std::move(ed);
    auto rf = mine.editor.rearrange(ctx);
    auto r = co_await rf;
    co_return r;
  }

 private:
  BytesListCore list_;
};

}  // namespace orbdb
