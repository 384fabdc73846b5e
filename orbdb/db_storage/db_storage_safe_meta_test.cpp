#include "orbdb/db_storage/db_storage_safe_meta.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "orbdb/db_storage/storage_manager/storage_manager_single/storage_manager_single.h"
#include "orbdb/db_structure/db_head.h"
#include "orbdb/test_support/mem_storage.h"
#include "orbdb/test_support/temp_dir.h"
#include "orblib/common/try.h"

namespace orbdb {
namespace {

using test_support::TempDir;

MetaCopy sample(uint64_t data_size) {
  MetaCopy m;
  m.cache = {2, 300};
  m.bak = {1, 40};
  m.head = {105, 26, 1024, data_size, 0};
  return m;
}

TEST(MetaCopyTest, EncodesToItsFixedLayout) {
  const auto bytes = orblib::cs::to_bytes(sample(512));
  const std::vector<uint8_t> want{2,    0x2C, 1, 0, 0,    0, 0, 0, 0, 1, 0x28, 0, 0, 0,
                                  0x69, 0,    0, 0, 0x1A, 0, 0, 0, 0, 4, 0,    0, 0, 2,
                                  0,    0,    0, 0, 0,    0, 0, 0, 0, 0, 0,    0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), want);
  EXPECT_EQ(orblib::cs::deserialize_from<MetaCopy>(bytes).value(), sample(512));
  EXPECT_EQ(orblib::cs::size_of<SafeMetaDup>, 85u);
  EXPECT_EQ(orblib::cs::size_of<DBHeadInfo>, 16u);
  EXPECT_EQ(orblib::cs::size_of<DBRootInfo>, 13u);
}

TEST(MetaCopyTest, SpareNamesTheCopyToOverwrite) {
  SafeMetaDup b{sample(1), false, sample(2)};
  EXPECT_EQ(b.valid(), sample(2));
  b.spare = true;
  EXPECT_EQ(b.valid(), sample(1));
}

class HeadFileTest : public ::testing::Test {
 protected:
  // A file laid out as a new database lays out its head: geometry, the root box as the
  // first allocation, the head, the meta block.
  void make_db() {
    auto sm = DBStorageSingle::create(test_support::file_unit(path_), 0.5);
    ASSERT_TRUE(sm.unit().set_len(105));
    write_head_meta(sm.unit());
    auto root = sm.alloc(13).value();
    DBHeadInfo head;
    head.root_box = root.first_index();
    write_db_head(sm.unit(), head);
    MetaCopy m;
    m.head = sm.head_ptrs();
    SafeMetaDup::uniform(m).write_whole(sm.unit(), SafeMetaDup::kPos);
    ASSERT_TRUE(sm.unit().sync());
  }
  void poke(uint64_t pos, uint8_t byte) {
    auto u = test_support::file_io(path_);
    u.write(pos, std::span(&byte, 1));
  }
  DBResult<void> open_checks() {
    auto u = test_support::file_io(path_);
    ORB_TRY(read_db_head(u));
    return check_head_meta(u);
  }

  TempDir dir_;
  std::string path_ = dir_.file("db");
};

TEST_F(HeadFileTest, NewFileStartsWithMagicVersionRootAndTypes) {
  make_db();
  auto u = test_support::file_io(path_);
  const auto all = test_support::bytes_of(u);
  const auto b = std::span(all).first(16);
  EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.end()),
            (std::vector<uint8_t>{0xD3, 0xB9, 0x76, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  auto [head, meta] = read_db_head(u).value();
  EXPECT_EQ(head.root_box, 0u);
  EXPECT_EQ(meta.valid().head.head_size, 1024u);
  EXPECT_TRUE(check_head_meta(u));
}

TEST_F(HeadFileTest, DamagedHeadsAreRefused) {
  const struct {
    const char* why;
    uint64_t pos;
    uint8_t byte;
    std::string text;
  } cases[] = {
      {"no magic", 0, 0x00, "Unknown format, selected file is not db file."},
      {"storage type 1", 14, 1, "Unsupported db type: Unmatched storage type"},
      {"safe type 2", 15, 2, "Unsupported db type: Unmatched safe type"},
      {"safe type 0", 15, 0, "Unsupported db type: Unmatched safe type"},
      {"safe type 3", 15, 3,
       "DB const size serialize err: TryFromPrimitive err: No discriminant in enum "
       "`SafeMetaType` matches the value `3`"},
      {"storage type 2", 14, 2,
       "DB const size serialize err: TryFromPrimitive err: No discriminant in enum "
       "`DBStorageType` matches the value `2`"},
      {"spare byte 2", 58, 2,
       "DB const size serialize err: Unexpected byte data when deserialize bool from data: 2."},
      {"five chunk levels", 103, 5,
       "Encounter meta data that dosen't match current db options or db version: HeadMeta { "
       "box_index_ty: List, chunk_seperate_ind: 3, chunk_ind_levels: 5, chunk_min_ind: 6 }"},
      {"box index type 1", 101, 1,
       "DB const size serialize err: TryFromPrimitive err: No discriminant in enum "
       "`BoxIndexType` matches the value `1`"},
  };
  for (const auto& c : cases) {
    make_db();
    if (c.pos == 0) {
      for (uint64_t i = 0; i < 4; ++i) poke(i, 0);
    } else {
      poke(c.pos, c.byte);
    }
    auto r = open_checks();
    ASSERT_FALSE(r) << c.why;
    EXPECT_EQ(r.error().to_string(), c.text) << c.why;
  }
}

TEST_F(HeadFileTest, EmptyAndShortFiles) {
  {
    auto u = test_support::file_io(path_);
    EXPECT_EQ(read_db_head(u).error().to_string(),
              "err msg: Cannot load db on total empty (not inited) data source");
    ASSERT_TRUE(u.set_len(60));
    const uint8_t magic[] = {0xD3, 0xB9, 0x76, 0x00};
    u.write(0, magic);
    EXPECT_EQ(read_db_head(u).error().kind(), DBErr::Kind::DBDataErr);
  }
}

TEST_F(HeadFileTest, RootRecordChecks) {
  TempDir dir;
  auto sm = DBStorageSingle::create(test_support::file_unit(dir.file("db")), 0.5);
  auto root = sm.alloc(64).value();
  DBRootInfo info{3, DBSchemaType::Tree, 1, 2};
  sm.write(root, 0, orblib::cs::to_bytes(info));
  const RecoveryPlan none;
  EXPECT_EQ(read_root_info(sm, root, none).value(), info);
  const uint8_t bad = 1;
  sm.write(root, 4, std::span(&bad, 1));
  EXPECT_EQ(read_root_info(sm, root, none).error().kind(), DBErr::Kind::CSSerializeErr);
  EXPECT_EQ(read_root_info(sm, sm.alloc(0).value(), none).error().kind(), DBErr::Kind::DBDataErr);
}

// A crash at every write and sync of the update, with the cut write landing any number of
// its bytes and what was not synced kept, dropped or torn, leaves a block whose valid copy is
// the complete old or the complete new value; once the second sync has returned it is the
// new one.
TEST(SafeMetaCrashTest, TwoPhaseWriteSurvivesEveryCut) {
  using test_support::CrashMode;
  const MetaCopy old_v = sample(512), new_v = sample(4096);
  int crashes = 0;
  for (uint64_t ops = 0; ops < 5; ++ops) {
    for (size_t torn : {size_t{0}, size_t{1}, size_t{20}, size_t{42}, size_t{43}, size_t{84}}) {
      for (CrashMode mode : {CrashMode::Keep, CrashMode::Drop, CrashMode::Tear}) {
        auto bytes = std::make_shared<std::vector<uint8_t>>(105);
        SafeMetaDup b = SafeMetaDup::uniform(old_v);
        {
          StorageIo io(std::make_unique<test_support::MemStorage>(bytes));
          b.write_whole(io, SafeMetaDup::kPos);
          ASSERT_TRUE(b.write(io, SafeMetaDup::kPos, old_v));  // spare is now 1
        }
        auto plan = std::make_shared<test_support::FaultPlan>();
        plan->crash_at = ops;
        plan->crash_mode = mode;
        plan->torn_bytes = torn;
        plan->tear_seed = ops * 7 + torn;
        StorageIo io(std::make_unique<test_support::FaultUnit>(
            std::make_unique<test_support::MemStorage>(bytes), plan));
        const bool ok = b.write(io, SafeMetaDup::kPos, new_v).has_value();
        EXPECT_EQ(ok, !plan->crashed);
        crashes += plan->crashed;
        auto got_b = orblib::cs::deserialize_from<SafeMetaDup>(std::span(*bytes).subspan(16));
        ASSERT_TRUE(got_b) << ops << "/" << torn;
        const MetaCopy got = got_b->valid();
        EXPECT_TRUE(got == old_v || got == new_v) << ops << "/" << torn;
        if (!plan->crashed || ops >= 4 || (ops == 3 && mode == CrashMode::Keep)) {
          EXPECT_EQ(got, new_v) << ops << "/" << torn;
        }
        if (ops < 2) {
          EXPECT_EQ(got, old_v) << ops << "/" << torn;
        }
      }
    }
  }
  EXPECT_EQ(crashes, 4 * 6 * 3);
}

}  // namespace
}  // namespace orbdb
