#include "orbdb/db_structure/db_box.h"

#include <algorithm>
#include <cstring>

#include "orbdb/db_storage/storage_manager/storage_manager_single/storage_manager_single.h"
#include "orblib/common/try.h"

namespace orbdb {

namespace {
constexpr std::string_view kRemovedBox = "Cannot access on removed db box meta";

}  // namespace

DBResult<const BoxParts*> DBBoxState::parts_or_err() const {
  if (!parts) return std::unexpected(DBErr::err_msg(std::string(kRemovedBox)));
  return &*parts;
}

DBResult<void> DBBoxState::read_cached(const DBStorageSingle& storage, uint64_t pos,
                                       std::span<uint8_t> buf) const {
  const BoxParts& p = *ORB_TRY(parts_or_err());
  const uint64_t limit = p.capacity();
  for_each_page_piece(cached_pages.page_size(), pos, buf.size(),
                      [&](uint64_t start, uint64_t off, uint64_t done, uint64_t n) {
                        auto out = buf.subspan(static_cast<size_t>(done), static_cast<size_t>(n));
                        if (auto page = cached_pages.get(start)) {
                          std::memcpy(out.data(), page->data() + off, out.size());
                          return;
                        }
                        const uint64_t at = start + off;
                        if (at >= limit) return;
                        storage.read(p, at,
                                     out.first(static_cast<size_t>(std::min(n, limit - at))));
                      });
  return {};
}

DBResult<void> DBBoxState::write_cached(const DBStorageSingle& storage, uint64_t pos,
                                        std::span<const uint8_t> data) {
  const BoxParts& p = *ORB_TRY(parts_or_err());
  const uint64_t limit = p.capacity();
  const uint64_t page_size = cached_pages.page_size();
  for_each_page_piece(
      page_size, pos, data.size(), [&](uint64_t start, uint64_t off, uint64_t done, uint64_t n) {
        auto [page, created] = cached_pages.get_or_insert(start);
        if (created && !(off == 0 && n == page_size)) {
          // A reused slot holds another page's bytes: none of them may reach
          // the file, so what storage does not supply reads as zeros.
          std::fill(page.begin(), page.end(), uint8_t{0});
          if (start < limit) {
            storage.read(p, start,
                         page.first(static_cast<size_t>(std::min(page_size, limit - start))));
          }
        }
        std::memcpy(page.data() + off, data.data() + done, static_cast<size_t>(n));
      });
  return {};
}

DBResult<BoxInfoPiece> box_info_from(const DBBoxState& box) {
  const BoxParts& p = *ORB_TRY(box.parts_or_err());
  return BoxInfoPiece{p.first_index(), box.stored_len, static_cast<DBBoxDataType>(box.stored_type)};
}

}  // namespace orbdb
