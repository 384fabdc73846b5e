// A bytes list made in memory and edited in one write context, for the bytes-list tests.
//
//   BytesListFixture f;                 // a plain (uncompressed) list and its editor
//   uint64_t r = f.push(pattern(1, 100));
//   EXPECT_EQ(f.row(r).blk, 0u);
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "orbdb/db_collections/db_bytes_list/bytes_list_core.h"
#include "orbdb/db_collections/db_bytes_list/bytes_list_editor.h"
#include "orbdb/test_support/box_ctx.h"
#include "orbdb/test_support/db_tx.h"
#include "orbdb/test_support/mem_storage.h"
#include "orblib/task/block_on.h"

namespace orbdb::test_support {

inline BytesListCfg plain_cfg() {
  BytesListCfg c;
  c.compress_method = 0;
  return c;
}

struct BytesListFixture {
  using Bytes = std::vector<uint8_t>;
  explicit BytesListFixture(BytesListCfg cfg = plain_cfg()) : db(mem_db()), w(db) {
    box = w.create_box(0);
    list.emplace(orblib::block_on(BytesListLoose::create(v(), box, cfg)).value());
    ed.emplace(orblib::block_on(BytesListCoreEditor::open(*list, v())).value());
  }
  DBContextWriteView& v() { return w.ctx(); }
  uint64_t push(const Bytes& b) { return orblib::block_on(ed->push(v(), b)).value(); }
  std::optional<Bytes> get(uint64_t i) {
    auto g = orblib::block_on(ed->get(v(), i)).value();
    if (!g) return std::nullopt;
    return Bytes(g->begin(), g->end());
  }
  // The row index's slot: element and tag.
  std::pair<Bytes, uint8_t> slot(uint64_t i) {
    return orblib::block_on(ed->index.get(v(), i)).value().value();
  }
  BytesListRow row(uint64_t i) { return BytesListRow::from_bytes(slot(i).first).value(); }
  Bytes piece(uint64_t s) { return orblib::block_on(ed->data.get(v(), s)).value().value().first; }

  DBRef db;
  WriteBoxCtx w;
  std::shared_ptr<DBBox> box;
  std::optional<BytesListCore> list;
  std::optional<BytesListCoreEditor> ed;
};

}  // namespace orbdb::test_support
