#include "orbdb/db_storage/file_storage.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <vector>

#include "orbdb/db_storage/storage_unit.h"
#include "orbdb/test_support/temp_dir.h"
#include "orblib/common/fatal.h"
#include "orblib/test_support/child_process.h"

namespace orbdb {
namespace {

using orblib::test_support::run_in_child;
using test_support::TempDir;

// The file as the engine uses it.
StorageIo io_at(const std::string& path) {
  auto unit = FileStorage::lock(path);
  if (!unit) ORB_FATAL("lock: {}", unit.error());
  return StorageIo(std::make_unique<FileStorage>(std::move(*unit)));
}

std::vector<uint8_t> read_at(const StorageIo& io, uint64_t pos, size_t n) {
  std::vector<uint8_t> out(n);
  EXPECT_TRUE(io.read(pos, out));
  return out;
}

TEST(FileStorageTest, CreatesEmptyPrivateFile) {
  TempDir dir;
  const std::string path = dir.file("db");
  auto unit = FileStorage::lock(path);
  ASSERT_TRUE(unit) << unit.error().to_string();
  EXPECT_EQ(unit->len(), 0u);
  EXPECT_EQ(unit->path(), path);
  EXPECT_TRUE(unit->sync(StorageUnit::Sync::Full));  // nothing to sync
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(FileStorageTest, GrowsWithZerosAndKeepsWrittenBytes) {
  TempDir dir;
  const std::string path = dir.file("db");
  {
    StorageIo unit = io_at(path);
    ASSERT_TRUE(unit.set_len(1536));
    EXPECT_EQ(read_at(unit, 1500, 36), std::vector<uint8_t>(36, 0));
    const std::vector<uint8_t> data{1, 2, 3};
    unit.write(1533, data);
    ASSERT_TRUE(unit.sync());
    ASSERT_TRUE(unit.set_len(4096));  // remaps; the written bytes survive
    EXPECT_EQ(read_at(unit, 1533, 3), data);
    ASSERT_TRUE(unit.set_len(2048));
    EXPECT_EQ(unit.len(), 2048u);
  }
  auto again = FileStorage::lock(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->len(), 2048u);
  EXPECT_EQ(again->bytes()[1535], 3);
}

TEST(FileStorageTest, SyncCountCountsDiskSyncs) {
  TempDir dir;
  StorageIo unit = io_at(dir.file("db"));
  const uint64_t start = FileStorage::sync_count();
  ASSERT_TRUE(unit.sync());  // an empty file has nothing to make durable
  EXPECT_EQ(FileStorage::sync_count(), start);
  ASSERT_TRUE(unit.set_len(4096));
  const std::vector<uint8_t> bytes{1, 2, 3};
  unit.write(4000, bytes);
  // A resize does not sync, and keeps what was written through the old mapping.
  ASSERT_TRUE(unit.set_len(1 << 20));
  EXPECT_EQ(FileStorage::sync_count(), start);
  EXPECT_EQ(read_at(unit, 4000, 3), bytes);
  ASSERT_TRUE(unit.sync());
  ASSERT_TRUE(unit.set_len(8192));
  ASSERT_TRUE(unit.sync());
  EXPECT_EQ(FileStorage::sync_count(), start + 2);
}

TEST(FileStorageTest, SecondOpenInProcessIsRefusedUntilFirstDropped) {
  TempDir dir;
  const std::string path = dir.file("db");
  auto first = FileStorage::lock(path);
  ASSERT_TRUE(first);
  auto second = FileStorage::lock(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), DBErr::Kind::ResOccupied);
  EXPECT_EQ(second.error().to_string(),
            "Try access on occupied resource: Failed to lock db file: " + path);
  first = std::unexpected(DBErr(DBErr::Kind::DBDestoried));  // drops the unit
  EXPECT_TRUE(FileStorage::lock(path));
}

// The lock guards against other processes: a child that tries to open a locked file fails
// at once with the lock message.
TEST(FileStorageTest, SecondProcessCannotLock) {
  TempDir dir;
  const std::string path = dir.file("db");
  auto unit = FileStorage::lock(path);
  ASSERT_TRUE(unit);
  const auto child = run_in_child([&] {
    auto other = FileStorage::lock(path);
    if (other) _exit(1);
    _exit(other.error().to_string() ==
                  "Try access on occupied resource: Failed to lock db file: " + path
              ? 0
              : 2);
  });
  EXPECT_EQ(child.exit_code, 0);
}

TEST(FileStorageTest, UnopenableFileIsIOErr) {
  TempDir dir;
  auto missing_dir = FileStorage::lock(dir.file("no/such/db"));
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error().kind(), DBErr::Kind::IOErr);
  if (::geteuid() != 0) {  // root ignores permission bits
    const std::string path = dir.file("ro");
    { ASSERT_TRUE(FileStorage::lock(path)); }
    ASSERT_EQ(::chmod(path.c_str(), 0400), 0);
    auto ro = FileStorage::lock(path);
    ASSERT_FALSE(ro);
    EXPECT_EQ(ro.error().kind(), DBErr::Kind::IOErr);
  }
}

// A mapping that cannot be made (here: the address space is capped) leaves the unit with its
// old length and mapping, and the file at its old length.
TEST(FileStorageTest, FailedRemapKeepsLengthAndMappingInLine) {
  TempDir dir;
  const std::string path = dir.file("db");
  const auto child = run_in_child([&] {
    auto unit = FileStorage::lock(path);
    if (!unit || !unit->set_len(4096)) _exit(10);
    rlimit lim{};
    ::getrlimit(RLIMIT_AS, &lim);
    // 16 GiB above what is mapped now (a sanitizer's shadow is already counted, and its own
    // later allocations still fit): far below a 64 GiB mapping.
    unsigned long long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%llu", &pages) != 1) pages = 0;
      std::fclose(f);
    }
    lim.rlim_cur = pages * static_cast<unsigned long long>(::sysconf(_SC_PAGESIZE)) + (1ull << 34);
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_cur > lim.rlim_max) lim.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_AS, &lim) != 0) _exit(11);
    auto r = unit->set_len(1ull << 36);
    if (r) _exit(12);
    if (unit->len() != 4096) _exit(13);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || st.st_size != 4096) _exit(14);
    std::vector<uint8_t> buf(16);
    if (!unit->read(4080, buf)) _exit(15);  // still mapped
    if (!unit->sync(StorageUnit::Sync::Full)) _exit(16);
  });
  EXPECT_EQ(child.exit_code, 0);
}

// A file over the size limit is IOErr with the system's error (a full disk is its sibling,
// ENOSPC); a write the kernel refuses is not lost silently: every later sync reports it, so
// a flush that wrote it never reaches its commit point.
TEST(FileStorageTest, FileSizeLimitIsIOErrAndSurfacesAtEverySync) {
  TempDir dir;
  const std::string path = dir.file("db");
  const auto child = run_in_child([&] {
    StorageIo unit = io_at(path);
    if (!unit.set_len(8192)) _exit(2);
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit lim{4096, 4096};
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(3);
    auto grow = unit.set_len(1 << 20);
    if (grow || grow.error().kind() != DBErr::Kind::IOErr ||
        grow.error().payload() != DBErr::Payload(IoError{EFBIG}))
      _exit(4);
    const std::vector<uint8_t> bytes(100, 1);
    unit.write(100, bytes);  // below the limit: fine
    if (!unit.sync()) _exit(5);
    unit.write(5000, bytes);  // refused (EFBIG)
    const std::vector<StorageIo::Piece> pieces{{200, bytes}};
    unit.write_gather(pieces);
    for (int i = 0; i < 2; ++i) {
      auto r = unit.sync();
      if (r || r.error().kind() != DBErr::Kind::IOErr ||
          r.error().to_string().find("File too large") == std::string::npos)
        _exit(6 + i);
    }
  });
  EXPECT_EQ(child.exit_code, 0);
}

// Pieces next to each other go out together; the bytes land where each piece says.
TEST(FileStorageTest, GatheredWriteLandsEveryPiece) {
  TempDir dir;
  StorageIo unit = io_at(dir.file("db"));
  ASSERT_TRUE(unit.set_len(4096));
  const std::vector<uint8_t> a(10, 1), b(20, 2), c(5, 3);
  const std::vector<StorageIo::Piece> pieces{{0, a}, {10, b}, {1000, c}};
  unit.write_gather(pieces);
  ASSERT_TRUE(unit.sync());
  std::vector<uint8_t> want(30, 2);
  std::fill_n(want.begin(), a.size(), 1);
  EXPECT_EQ(read_at(unit, 0, 30), want);
  EXPECT_EQ(read_at(unit, 1000, 6), (std::vector<uint8_t>{3, 3, 3, 3, 3, 0}));
}

TEST(FileStorageDeathTest, RangesPastTheEndAreBrokenInvariants) {
  TempDir dir;
  StorageIo unit = io_at(dir.file("db"));
  ASSERT_TRUE(unit.set_len(64));
  std::vector<uint8_t> buf(8);
  EXPECT_DEATH((void)unit.read(60, buf), "out of range");
  EXPECT_DEATH(unit.write(UINT64_MAX - 2, buf), "out of range");
}

}  // namespace
}  // namespace orbdb
