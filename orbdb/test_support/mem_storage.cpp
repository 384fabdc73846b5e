#include "orbdb/test_support/mem_storage.h"

#include <algorithm>
#include <cstring>
#include <random>

#include "orbdb/db_storage/file_storage.h"
#include "orblib/common/fatal.h"
#include "orblib/common/try.h"

namespace orbdb::test_support {

namespace {

DBErr io_err(int code) {
  return DBErr::io_err(IoError{code});
}

uint64_t total(std::span<const iovec> bufs) {
  uint64_t n = 0;
  for (const iovec& b : bufs) n += b.iov_len;
  return n;
}

}  // namespace

std::unique_ptr<StorageUnit> file_unit(const std::string& path) {
  auto unit = FileStorage::lock(path);
  if (!unit) ORB_FATAL("cannot open {}: {}", path, unit.error());
  return std::make_unique<FileStorage>(std::move(*unit));
}

StorageIo file_io(const std::string& path) {
  return StorageIo(file_unit(path));
}

std::vector<uint8_t> bytes_of(const StorageIo& io) {
  std::vector<uint8_t> out(static_cast<size_t>(io.len()));
  if (!io.read(0, out)) ORB_FATAL("cannot read {}", io.name());
  return out;
}

DBResult<DBStorageSingle> storage_with_table(std::unique_ptr<StorageUnit> unit,
                                             const std::vector<ChunkEntry>& table,
                                             const SSingleHeadPtrs& p, uint64_t file_len) {
  StorageIo io(std::move(unit));
  ORB_TRY(io.set_len(file_len));
  std::vector<uint8_t> bytes;
  for (const auto& e : table) (void)orblib::cs::append(bytes, e);
  io.write(p.table_start, bytes);
  return DBStorageSingle::load(std::move(io).unit_ptr(), p, 0.5);
}

DBResult<void> MemStorage::read(uint64_t pos, std::span<uint8_t> buf) const {
  std::memcpy(buf.data(), bytes_->data() + pos, buf.size());
  return {};
}

DBResult<uint64_t> MemStorage::write(uint64_t pos, std::span<const iovec> bufs) {
  uint64_t at = pos;
  for (const iovec& b : bufs) {
    std::memcpy(bytes_->data() + at, b.iov_base, b.iov_len);
    at += b.iov_len;
  }
  return at - pos;
}

DBResult<void> MemStorage::set_len(uint64_t new_len) {
  bytes_->resize(static_cast<size_t>(new_len), 0);
  return {};
}

bool FaultUnit::cut(uint64_t op) {
  if (plan_->crashed) return true;
  if (plan_->crash_at && *plan_->crash_at == op) {
    crash();
    return true;
  }
  return false;
}

void FaultUnit::crash() {
  crash_len_ = inner_->len();
  plan_->crashed = true;
  if (plan_->crash_mode == CrashMode::Keep) return;
  std::mt19937_64 rng(plan_->tear_seed);
  constexpr uint64_t kSector = 512;
  for (auto it = unsynced_.rbegin(); it != unsynced_.rend(); ++it) {
    const uint64_t end = it->pos + it->old.size();
    for (uint64_t s = it->pos & ~(kSector - 1); s < end; s += kSector) {
      if (plan_->crash_mode == CrashMode::Tear && rng() % 2 == 0) continue;  // this sector landed
      const uint64_t from = std::max(s, it->pos);
      const uint64_t to = std::min(s + kSector, end);
      if (from >= inner_->len()) continue;
      const uint64_t n = std::min(to, inner_->len()) - from;
      const iovec v{it->old.data() + (from - it->pos), static_cast<size_t>(n)};
      (void)inner_->write(from, std::span(&v, 1));
    }
  }
  if (plan_->crash_mode == CrashMode::Drop && synced_len_) (void)inner_->set_len(*synced_len_);
  unsynced_.clear();
}

DBResult<void> FaultUnit::read(uint64_t pos, std::span<uint8_t> buf) const {
  const uint64_t op = plan_->ops++;
  // A crash here stops every later change; the read itself still sees the medium.
  if (!plan_->crashed && plan_->crash_at == op) const_cast<FaultUnit*>(this)->crash();
  if (plan_->crashed && (pos > inner_->len() || buf.size() > inner_->len() - pos)) {
    return std::unexpected(io_err(EIO));  // lost with the crash
  }
  if (!plan_->crashed && plan_->fail_reads && plan_->fail_at == op) {
    plan_->failed = true;
    return std::unexpected(io_err(plan_->fail_errno));
  }
  return inner_->read(pos, buf);
}

DBResult<uint64_t> FaultUnit::land(uint64_t pos, std::span<const iovec> bufs, uint64_t n) {
  std::vector<iovec> part;
  uint64_t left = n;
  for (const iovec& b : bufs) {
    if (left == 0) break;
    const size_t take = static_cast<size_t>(std::min<uint64_t>(left, b.iov_len));
    part.push_back({b.iov_base, take});
    left -= take;
  }
  Undo undo{pos, std::vector<uint8_t>(static_cast<size_t>(n))};
  ORB_TRY(inner_->read(pos, undo.old));
  const uint64_t written = ORB_TRY(inner_->write(pos, part));
  undo.old.resize(static_cast<size_t>(written));
  unsynced_.push_back(std::move(undo));
  return written;
}

DBResult<uint64_t> FaultUnit::write(uint64_t pos, std::span<const iovec> bufs) {
  const uint64_t op = plan_->ops++;
  const uint64_t n = total(bufs);
  if (!plan_->crashed && plan_->crash_at == op && plan_->torn_bytes > 0) {
    // The process dies inside this write: its first bytes are in the page cache.
    ORB_TRY(land(pos, bufs, std::min<uint64_t>(n, plan_->torn_bytes)));
  }
  if (cut(op)) return std::unexpected(io_err(EIO));
  if (plan_->fail_at == op) {
    plan_->failed = true;
    return std::unexpected(io_err(plan_->fail_errno));
  }
  if (plan_->log_writes) plan_->write_log.emplace_back(op, pos);
  // A short write lands the first half, as one cut short by a signal or a full device would.
  return land(pos, bufs, plan_->short_at == op && n > 1 ? n / 2 : n);
}

DBResult<void> FaultUnit::set_len(uint64_t new_len) {
  const uint64_t op = plan_->ops++;
  if (cut(op)) return std::unexpected(io_err(EIO));
  if (plan_->fail_at == op) {
    plan_->failed = true;
    return std::unexpected(io_err(plan_->fail_errno));
  }
  if (new_len > inner_->len() && new_len > plan_->len_limit) {
    return std::unexpected(io_err(ENOSPC));
  }
  if (!synced_len_) synced_len_ = inner_->len();
  return inner_->set_len(new_len);
}

DBResult<void> FaultUnit::sync(Sync kind) {
  const uint64_t op = plan_->ops++;
  if (cut(op)) return std::unexpected(io_err(EIO));
  if (plan_->fail_at == op) {
    plan_->failed = true;
    return std::unexpected(io_err(plan_->fail_errno));
  }
  ORB_TRY(inner_->sync(kind));
  unsynced_.clear();
  synced_len_.reset();
  ++plan_->syncs;
  return {};
}

}  // namespace orbdb::test_support
