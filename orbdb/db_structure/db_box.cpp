#include "orbdb/db_structure/db_box.h"

#include <algorithm>
#include <cstring>

#include "orbdb/db_storage/storage_manager/storage_manager_single/storage_manager_single.h"
#include "orblib/common/try.h"

namespace orbdb {

namespace {
constexpr std::string_view kRemovedBox = "Cannot access on removed db box meta";

// Fills `page` (the page at box position `start`) from storage: the bytes below `limit`,
// zeros from there on.
DBResult<void> fill_from_storage(const DBStorageSingle& storage, const BoxParts& p, uint64_t limit,
                                 uint64_t start, std::span<uint8_t> page) {
  std::fill(page.begin(), page.end(), uint8_t{0});
  if (start >= limit) return {};
  return storage.read(
      p, start, page.first(static_cast<size_t>(std::min<uint64_t>(page.size(), limit - start))));
}

}  // namespace

DBResult<const BoxParts*> DBBoxState::parts_or_err() const {
  if (!parts) return std::unexpected(DBErr::err_msg(std::string(kRemovedBox)));
  return &*parts;
}

DBResult<void> DBBoxState::read_cached(const DBStorageSingle& storage, uint64_t pos,
                                       std::span<uint8_t> buf) const {
  const BoxParts& p = *ORB_TRY(parts_or_err());
  // Bytes past the stored length may hold anything: a shrink keeps the chunks.
  const uint64_t limit = std::min(p.capacity(), stored_len);
  DBResult<void> r;
  const bool ok = for_each_page_piece(
      cached_pages.page_size(), pos, buf.size(),
      [&](uint64_t start, uint64_t off, uint64_t done, uint64_t n) {
        if (!r) return;
        auto out = buf.subspan(static_cast<size_t>(done), static_cast<size_t>(n));
        if (auto page = cached_pages.get(start)) {
          std::memcpy(out.data(), page->data() + off, out.size());
          return;
        }
        const uint64_t at = start + off;
        const uint64_t have = at >= limit ? 0 : std::min(n, limit - at);
        std::fill(out.begin() + static_cast<ptrdiff_t>(have), out.end(), uint8_t{0});
        if (have != 0) r = storage.read(p, at, out.first(static_cast<size_t>(have)));
      });
  if (!ok) return std::unexpected(DBErr(DBErr::Kind::InvalidRange));
  return r;
}

DBResult<void> DBBoxState::write_cached(const DBStorageSingle& storage, uint64_t pos,
                                        std::span<const uint8_t> data) {
  const BoxParts& p = *ORB_TRY(parts_or_err());
  const uint64_t limit = std::min(p.capacity(), stored_len);
  const uint64_t page_size = cached_pages.page_size();
  DBResult<void> r;
  const bool ok = for_each_page_piece(
      page_size, pos, data.size(), [&](uint64_t start, uint64_t off, uint64_t done, uint64_t n) {
        if (!r) return;
        auto [page, created] = cached_pages.get_or_insert(start);
        if (created && !(off == 0 && n == page_size)) {
          // A reused slot holds another page's bytes: none of them may reach the file.
          r = fill_from_storage(storage, p, limit, start, page);
          if (!r) return;
        }
        std::memcpy(page.data() + off, data.data() + done, static_cast<size_t>(n));
      });
  if (!ok) return std::unexpected(DBErr(DBErr::Kind::InvalidRange));
  return r;
}

DBResult<uint64_t> DBBoxState::zero_cached(const DBStorageSingle& storage, uint64_t from,
                                           uint64_t to) {
  const BoxParts& p = *ORB_TRY(parts_or_err());
  const uint64_t limit = std::min(p.capacity(), stored_len);
  const uint64_t page_size = cached_pages.page_size();
  uint64_t added = 0;
  DBResult<void> r;
  (void)for_each_page_piece(page_size, from, to > from ? to - from : 0,
                            [&](uint64_t start, uint64_t off, uint64_t, uint64_t n) {
                              if (!r) return;
                              auto page = cached_pages.get(start);
                              if (!page) {
                                // Nothing cached and storage holds zeros from here: nothing to do.
                                if (start + off >= limit) return;
                                auto [fresh, created] = cached_pages.get_or_insert(start);
                                (void)created;
                                ++added;
                                r = fill_from_storage(storage, p, std::min(limit, from), start,
                                                      fresh);
                                page = fresh;
                              }
                              std::fill_n(page->begin() + static_cast<ptrdiff_t>(off),
                                          static_cast<size_t>(n), uint8_t{0});
                            });
  if (!r) return std::unexpected(std::move(r).error());
  return added;
}

void discard_pending(BoxPageStore& pending) {
  if (pending.buffer_pages() < 8) {
    if (!pending.empty()) pending.clear();
  } else {
    pending.release();
  }
}

DBResult<BoxInfoPiece> box_info_from(const DBBoxState& box) {
  const BoxParts& p = *ORB_TRY(box.parts_or_err());
  return BoxInfoPiece{p.first_index(), box.stored_len, static_cast<DBBoxDataType>(box.stored_type)};
}

}  // namespace orbdb
