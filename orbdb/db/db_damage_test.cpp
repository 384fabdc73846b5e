// Damaged files: every value taken from the file is checked before it sizes a buffer, steers
// a loop or names a place to write; a damaged file is a DBErr, and a failed recovery leaves
// the file as the crash left it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "orbdb/db/db.h"
#include "orbdb/db/db_open.h"
#include "orbdb/test_support/alloc_cap.h"
#include "orbdb/test_support/damage.h"
#include "orbdb/test_support/db_tx.h"
#include "orbdb/test_support/mem_storage.h"
#include "orbdb/test_support/raw_file.h"
#include "orbdb/test_support/temp_dir.h"
#include "orblib/task/block_on.h"

namespace orbdb {
namespace {

using namespace test_support;

DBErr::Kind load_err(const std::string& path) {
  auto r = orblib::block_on(ORBDBWith::load({}, path));
  return r ? DBErr::Kind::Err : r.error().kind();
}

// A stored box length above the capacity of the box's chunks is refused where the record is
// read, so no reader ever sizes a buffer from it.
TEST(DBDamageTest, RecordLengthAboveCapacityIsDataErr) {
  TempDir dir;
  const std::string path = dir.file("db");
  BoxId id;
  {
    DBRef db = create_db(path);
    id = run_tx(db, {create_op(pattern(1, 100))}, TxEnd::ApplyAndSyncCommit)->at(0);
  }
  for (const uint64_t len : {uint64_t{129}, uint64_t{~0ull - 10}, uint64_t{~0ull}}) {
    RawFile f = RawFile::read(path);
    f.set_u64(f.record_pos(id) + 4, len);  // 2 chunks of 64 B hold 128 bytes
    f.write(path + ".bad");
    DBRef db = load_db(path + ".bad");
    auto got = read_box(db, id);
    ASSERT_FALSE(got) << len;
    EXPECT_EQ(got.error().kind(), DBErr::Kind::DBDataErr) << len;
    EXPECT_FALSE(db->is_dirty());
  }
}

// A box record that names a chunk inside another box's chain would let two boxes share
// bytes: refused when the box is loaded.
TEST(DBDamageTest, RecordInsideAnotherBoxIsDataErr) {
  TempDir dir;
  const std::string path = dir.file("db");
  std::vector<BoxId> ids;
  {
    DBRef db = create_db(path);
    ids = run_tx(db, {create_op(pattern(1, 200)), create_op(pattern(2, 10))},
                 TxEnd::ApplyAndSyncCommit)
              .value();
  }
  RawFile f = RawFile::read(path);
  const uint32_t a_first = f.u32(f.record_pos(ids[0]));
  const uint32_t inside = f.entry(a_first).next;  // the second of a's four chunks
  ASSERT_NE(inside, 0xFFFFFFFFu);
  f.set_u32(f.record_pos(ids[1]), inside);
  f.write(path + ".bad");
  DBRef db = load_db(path + ".bad");
  EXPECT_EQ(read_box(db, ids[1]).error().kind(), DBErr::Kind::DBDataErr);
  EXPECT_EQ(read_box(db, ids[0]).value(), pattern(1, 200));
}

// A storage journal chain that comes back to a chunk it has read is refused before it has
// gathered more bytes than the file holds.
TEST(DBDamageTest, JournalChainThatRevisitsAChunkIsDataErr) {
  TempDir dir;
  const std::string path = dir.file("db");
  {
    DBRef db = create_db(path);
    ASSERT_TRUE(run_tx(db, {create_op(pattern(1, 200000))}, TxEnd::ApplyAndSyncCommit));
  }
  RawFile f = RawFile::read(path);
  const uint64_t at = (f.head_size() + 4095) & ~uint64_t{4095};
  const uint64_t payload = f.bytes.size() - at - 12;
  for (const uint64_t next : {at, f.head_size()}) {
    RawFile g = f;
    g.set_u64(g.backup_pos_at(), at);
    g.set_u32(at, static_cast<uint32_t>(payload));
    g.set_u64(at + 4, next);
    if (next != at) {  // a two-chunk loop
      g.set_u32(next, 64);
      g.set_u64(next + 4, at);
    }
    g.write(path + ".bad");
    EXPECT_EQ(load_err(path + ".bad"), DBErr::Kind::DBDataErr) << next;
  }
}

// Chunk-table entries that claim the same bytes, in use or free, are refused at load.
TEST(DBDamageTest, OverlappingChunksAreDataErr) {
  TempDir dir;
  const std::string path = dir.file("db");
  {
    DBRef db = create_db(path);
    ASSERT_TRUE(run_tx(db, {create_op(pattern(1, 100)), create_op(pattern(2, 3000))},
                       TxEnd::ApplyAndSyncCommit));
  }
  const RawFile f = RawFile::read(path);
  // Two entries of one class with their positions, in use and free.
  std::vector<uint32_t> used64, free64, used512;
  for (uint32_t i = 0; i < f.entries(); ++i) {
    const RawEntry e = f.entry(i);
    const bool free = (e.pos >> 63) != 0;
    if (e.shift == 6) (free ? free64 : used64).push_back(i);
    if (e.shift == 9 && !free) used512.push_back(i);
  }
  ASSERT_GE(used64.size(), 2u);
  ASSERT_GE(free64.size(), 2u);
  ASSERT_GE(used512.size(), 1u);
  struct Case {
    uint32_t victim, like;
    uint64_t shift_by;
  };
  const Case cases[] = {
      {free64[1], free64[0], 0},    // two free entries at one position
      {used64[1], used64[0], 0},    // two used entries at one position
      {free64[0], used64[0], 0},    // a free entry over a used one
      {used64[0], used512[0], 64},  // a small chunk inside a larger one
  };
  for (const Case& c : cases) {
    RawFile g = f;
    RawEntry e = g.entry(c.victim);
    e.pos = (e.pos & (1ull << 63)) | ((g.entry(c.like).pos & ~(1ull << 63)) + c.shift_by);
    g.set_entry(c.victim, e);
    g.write(path + ".bad");
    EXPECT_EQ(load_err(path + ".bad"), DBErr::Kind::DBDataErr) << c.victim << " " << c.like;
  }
}

// A file whose interrupted flush needs an undo, with the list-box backup's pointer damaged:
// the recovery is checked whole before it writes, so the failed open leaves every byte as
// the crash left it.
TEST(DBDamageTest, RecoveryThatFailsValidationWritesNothing) {
  auto base = std::make_shared<std::vector<uint8_t>>();
  BoxId a;
  {
    DBRef db = create_on(std::make_unique<MemStorage>(base)).value();
    a = run_tx(db, {create_op(pattern(1, 3000)), create_op(pattern(2, 100))},
               TxEnd::ApplyAndSyncCommit)
            ->at(0);
  }
  // The last cut of the next flush that still names all three backups: its in-place writes
  // are done, so an undo changes bytes.
  std::optional<RawFile> cut;
  for (uint64_t k = 0; k < 200; ++k) {
    auto bytes = std::make_shared<std::vector<uint8_t>>(*base);
    auto plan = std::make_shared<FaultPlan>();
    plan->crash_at = k;
    {
      auto db = load_on(std::make_unique<FaultUnit>(std::make_unique<MemStorage>(bytes), plan));
      if (db) {
        (void)run_tx(*db, {write_op(a, 10, pattern(5, 2000)), create_op(pattern(6, 50))},
                     TxEnd::ApplyAndSyncCommit);
        wait_contexts_done(*db);
      }
    }
    const RawFile f{*bytes};
    if (f.u64(f.cache_ptrs() + 1) != 0 && f.u32(f.bak_ptrs() + 1) != 0 &&
        f.u64(f.backup_pos_at()) != 0) {
      cut = f;
    }
    if (!plan->crashed) break;
  }
  ASSERT_TRUE(cut);
  RawFile f = *cut;
  f.set_u32(f.bak_ptrs() + 1, 0x7FFFFFFF);  // longer than any backup area
  auto bad = std::make_shared<std::vector<uint8_t>>(f.bytes);
  auto r = load_on(std::make_unique<MemStorage>(bad));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), DBErr::Kind::DBDataErr);
  EXPECT_EQ(*bad, f.bytes);
  // Undamaged, the same file recovers to the last commit.
  DBRef db =
      load_on(std::make_unique<MemStorage>(std::make_shared<std::vector<uint8_t>>(cut->bytes)))
          .value();
  EXPECT_EQ(read_box(db, a).value(), pattern(1, 3000));
}

// The damaged-file loop: seeded damage of a committed database and of one cut in the middle
// of a flush (bit flips in the head, the meta block, the chunk table, the box-record list,
// the root record, the journal and anywhere, fields set to extreme values, truncations,
// zeroed pages, garbage appended), each opened, read, written and opened again under an
// allocation cap of the file's size and a little more. Every open gives an answer: an error,
// or a database that reads (the committed state itself when only garbage was appended).
//   ORB_DAMAGE_CASES (default 6000), ORB_DAMAGE_MS (time bound, default 30000),
//   ORB_DAMAGE_SEED (default 37); ORB_DAMAGE_DUMP=dir writes every case there.
uint64_t env_or(const char* name, uint64_t dflt) {
  const char* v = std::getenv(name);
  return v ? std::strtoull(v, nullptr, 10) : dflt;
}

TEST(DBDamageLoopTest, RandomDamageIsAnswered) {
  const DamageBase bases[] = {committed_base(), crashed_base()};
  const uint64_t cases = env_or("ORB_DAMAGE_CASES", 6000);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(env_or("ORB_DAMAGE_MS", 30000));
  std::mt19937_64 rng(env_or("ORB_DAMAGE_SEED", 37));
  const char* dump = std::getenv("ORB_DAMAGE_DUMP");
  if (dump) {
    RawFile{bases[0].bytes}.write(std::string(dump) + "/committed.base");
    RawFile{bases[1].bytes}.write(std::string(dump) + "/crashed.base");
  }
  std::map<std::string, std::map<std::string, int>> stats;
  size_t largest = 0;
  uint64_t n = 0;
  // The time bound trims a long run on a slow or loaded machine, never below the cases the
  // check below counts on.
  constexpr uint64_t kMinCases = 201;
  for (; n < cases && (n < kMinCases || std::chrono::steady_clock::now() < deadline); ++n) {
    const DamageBase& base = bases[n % 2];
    const Damage d = random_damage(base.bytes, rng);
    const std::vector<uint8_t> bytes = d.apply(base.bytes);
    if (dump) {
      const std::string name =
          fmt::format("{}/case{:05}-{}", dump, n, n % 2 == 0 ? "committed" : "crashed");
      RawFile{bytes}.write(name + ".db");
      std::ofstream(name + ".txt") << d.to_text();
    }
    Outcome o;
    {
      AllocCap cap(std::max(bytes.size(), base.bytes.size()) + (1 << 20));
      o = run_damaged(base, bytes, d.harmless());
      largest = std::max(largest, AllocCap::largest());
    }
    ++stats[d.where][outcome_name(o)];
  }
  EXPECT_GE(n, std::min(cases, kMinCases));
  std::string line;
  for (const auto& [where, by] : stats) {
    line += fmt::format("  {:<12}", where);
    for (const auto& [what, count] : by) line += fmt::format(" {} {}", what, count);
    line += "\n";
  }
  std::printf("damaged files: %llu cases (seed %llu), largest allocation %zu bytes\n%s",
              static_cast<unsigned long long>(n),
              static_cast<unsigned long long>(env_or("ORB_DAMAGE_SEED", 37)), largest,
              line.c_str());
}

// Inputs that once made the engine crash, hang or allocate without bound, kept beside the
// base they damage: each is answered.
TEST(DBDamageLoopTest, KeptDamagedInputsAreAnswered) {
  const std::string dir = std::string(ORB_SOURCE_ROOT) + "/orbdb/db/testdata/damaged";
  // The bases as they were when the inputs were found; their boxes read as the open shows
  // them. They predate the schema's collections made at create: the storage open reads
  // them, and their boxes have ids below a new base's (two own boxes, not kOwnBoxes).
  const DamageBase made = committed_base();
  auto stored = [&](const std::string& name) {
    DamageBase b;
    b.bytes = RawFile::read(dir + "/" + name).bytes;
    DBRef db = open_storage_on(
                   std::make_unique<MemStorage>(std::make_shared<std::vector<uint8_t>>(b.bytes)))
                   .value();
    for (BoxId id : made.ids) b.ids.push_back(id - (kOwnBoxes - 2));
    for (BoxId id : b.ids) b.contents.push_back(read_box(db, id).value());
    wait_contexts_done(db);
    return b;
  };
  const DamageBase committed = stored("committed.base");
  const DamageBase crashed = stored("crashed.base");
  EXPECT_EQ(committed.contents, made.contents);
  EXPECT_EQ(crashed.contents, made.contents);  // the cut flush is undone
  int kept = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".txt") continue;
    std::ifstream in(entry.path());
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    const auto d = Damage::parse(text);
    ASSERT_TRUE(d) << entry.path();
    const bool on_crashed = entry.path().filename().string().find("crashed") != std::string::npos;
    const DamageBase& base = on_crashed ? crashed : committed;
    const std::vector<uint8_t> bytes = d->apply(base.bytes);
    AllocCap cap(std::max(bytes.size(), base.bytes.size()) + (1 << 20));
    (void)run_damaged(base, bytes, d->harmless(), OpenWith::Storage);
    ++kept;
  }
  EXPECT_GT(kept, 0);
}

}  // namespace
}  // namespace orbdb
