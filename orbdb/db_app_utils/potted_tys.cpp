/*
 * Keeps the table of which type owns which row, and stores encoded values in those rows. The
 * templates in the header reduce a type to its key, tag address and decoder, so the code here
 * works without knowing the type. A set first resolves its row through registered, then hands the
 * encoded bytes to write_row; load takes its rows from regs_by_row.
 */
#include "orbdb/db_app_utils/potted_tys.h"

#include <fmt/format.h>

#include "orbdb/db_collections/db_bytes_list/bytes_list_editor.h"
#include "orbdb/db_context/context_write.h"

namespace orbdb {

const std::shared_ptr<orblib::TaskEvent<PottedTysChange>>& PottedTys::changes() {
  // The heap pointer is never deleted, so the channel stays usable even while other statics are
  // being destroyed at exit.
  static auto* event = new std::shared_ptr<orblib::TaskEvent<PottedTysChange>>(
      orblib::TaskEvent<PottedTysChange>::create());
  return *event;
}

orblib::Result<void> PottedTys::register_key(PottedKey key, uint32_t id, const void* tag,
                                             Decoder decode) {
  auto regs = regs_.lock();
  // The map is ordered by key alone, so finding a taken row needs a full scan.
  for (const auto& [k, r] : *regs) {
    // Two types in one row would overwrite each other's records.
    if (k == key || r.id == id) {
      return orblib::make_error("PottedTys type or row {} registered twice", id);
    }
  }
  regs->emplace(key, Reg{id, tag, decode});
  return {};
}

// Returns a copy, so load can suspend between rows without holding the lock. Rows are unique by
// register_key, so emplace drops nothing.
std::map<uint32_t, std::pair<PottedKey, PottedTys::Reg>> PottedTys::regs_by_row() const {
  std::map<uint32_t, std::pair<PottedKey, Reg>> out;
  auto regs = regs_.lock();
  for (const auto& [k, r] : *regs) out.emplace(r.id, std::pair{k, r});
  return out;
}

orblib::Result<uint32_t> PottedTys::registered(PottedKey key, const void* tag) const {
  auto regs = regs_.lock();
  auto it = regs->find(key);
  // The tag check refuses a different type that declares the same key.
  if (it == regs->end() || it->second.tag != tag) {
    return std::unexpected(orblib::Error(std::string(kPottedNotRegistered)));
  }
  return it->second.id;
}

orblib::Future<DBResult<void>> PottedTys::write_row(BytesListCore list, DBContextWriteView& ctx,
                                                    uint32_t id, std::vector<uint8_t> bytes) {
  auto ef = BytesListCoreEditor::open(std::move(list), ctx);
  auto ed = co_await ef;
  if (!ed) co_return std::unexpected(std::move(ed).error());
  // A push takes the smallest free row, so at most id + 1 pushes reach the row; more would
  // mean a row index that contradicts itself.
  for (uint64_t pushes = 0;; ++pushes) {
    auto gf = ed->get(ctx, id);
    auto got = co_await gf;
    if (!got) co_return std::unexpected(std::move(got).error());
    if (*got) break;
    // With id 3 and an empty list, four pushes create rows 0 to 3 and the fifth get succeeds. The
    // 64-bit counter cannot wrap even for the largest id.
    if (pushes > id) {
      co_return std::unexpected(DBErr::db_data_err("PottedTys row not reached by pushes"));
    }
    auto pf = ed->push(ctx, {});
    auto pushed = co_await pf;
    if (!pushed) co_return std::unexpected(std::move(pushed).error());
  }
  auto sf = ed->set(ctx, bytes, id);
  auto set = co_await sf;
  if (!set) co_return std::unexpected(std::move(set).error());
  // The list's compaction comes with its foreground rearrange.
  auto vf = ed->save(ctx);
  auto saved = co_await vf;
  co_return saved;
}

}  // namespace orbdb
