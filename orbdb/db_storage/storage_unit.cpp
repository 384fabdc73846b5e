#include "orbdb/db_storage/storage_unit.h"

#include <algorithm>
#include <climits>
#include <utility>

#include "orblib/common/fatal.h"

namespace orbdb {

StorageIo::StorageIo(std::unique_ptr<StorageUnit> unit) : unit_(std::move(unit)) {
  ORB_ASSERT(unit_ != nullptr, "a storage without a unit");
  written_end_ = unit_->len();
}

void StorageIo::check_range(uint64_t pos, uint64_t n, const char* op) const {
  const uint64_t len = unit_->len();
  ORB_ASSERT(pos <= len && n <= len - pos, "storage {} out of range: pos {} len {} unit len {}", op,
             pos, n, len);
}

DBResult<void> StorageIo::read(uint64_t pos, std::span<uint8_t> buf) const {
  check_range(pos, buf.size(), "read");
  if (buf.empty()) return {};
  return unit_->read(pos, buf);
}

void StorageIo::write(uint64_t pos, std::span<const uint8_t> data) {
  const Piece p{pos, data};
  write_gather(std::span(&p, 1));
}

void StorageIo::write_gather(std::span<const Piece> pieces) {
  for (const Piece& p : pieces) check_range(p.pos, p.data.size(), "write");
  std::vector<iovec> iov;
  size_t i = 0;
  while (i < pieces.size()) {
    // One run of adjacent pieces, at most IOV_MAX of them.
    iov.clear();
    const uint64_t start = pieces[i].pos;
    uint64_t end = start;
    while (i < pieces.size() && pieces[i].pos == end && iov.size() < IOV_MAX) {
      if (!pieces[i].data.empty()) {
        iov.push_back({const_cast<uint8_t*>(pieces[i].data.data()), pieces[i].data.size()});
      }
      end += pieces[i].data.size();
      ++i;
    }
    write_run(start, iov);
  }
}

void StorageIo::write_run(uint64_t pos, std::vector<iovec>& iov) {
  uint64_t end = pos;
  for (const iovec& v : iov) end += v.iov_len;
  // Counted before the write: a write that fails may still have landed in part.
  written_end_ = std::max(written_end_, end);
  std::span<iovec> rest(iov);
  while (!rest.empty()) {
    const auto n = unit_->write(pos, rest);
    if (!n || *n == 0) {
      // Kept for the next sync, which reports it, as the kernel reports a failed write-back;
      // the flush that wrote these bytes then fails before its commit point.
      if (write_errno_ == 0) {
        const auto* io = n ? nullptr : std::get_if<IoError>(&n.error().payload());
        write_errno_ = io != nullptr && io->code != 0 ? io->code : EIO;
      }
      return;
    }
    pos += *n;
    uint64_t done = *n;
    while (!rest.empty() && done >= rest.front().iov_len) {
      done -= rest.front().iov_len;
      rest = rest.subspan(1);
    }
    if (done != 0) {
      rest.front().iov_base = static_cast<uint8_t*>(rest.front().iov_base) + done;
      rest.front().iov_len -= static_cast<size_t>(done);
    }
  }
}

DBResult<void> StorageIo::set_len(uint64_t new_len) {
  if (new_len == unit_->len()) return {};
  return unit_->set_len(new_len);
}

DBResult<StorageUnit::Sync> StorageIo::begin_sync() const {
  if (write_errno_ != 0) return std::unexpected(DBErr::io_err(IoError{write_errno_}));
  return unit_->len() == synced_len_ ? StorageUnit::Sync::Data : StorageUnit::Sync::Full;
}

DBResult<void> StorageIo::end_sync(StorageUnit::Sync kind, DBResult<void> r) {
  if (r && kind == StorageUnit::Sync::Full) synced_len_ = unit_->len();
  return r;
}

DBResult<void> StorageIo::sync() {
  const auto kind = begin_sync();
  if (!kind) return std::unexpected(kind.error());
  return end_sync(*kind, unit_->sync(*kind));
}

}  // namespace orbdb
