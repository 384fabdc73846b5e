#include "orbdb/db/db_open.h"

#include <gtest/gtest.h>

#include "orbdb/common_storage/common_loose_list.h"
#include "orbdb/db_cache/db_cache_write/cache_backup.h"
#include "orbdb/test_support/mem_storage.h"
#include "orbdb/test_support/temp_dir.h"

namespace orbdb {
namespace {

using test_support::CrashMode;
using test_support::FaultPlan;
using test_support::FaultUnit;
using test_support::MemStorage;
using SharedBytes = std::shared_ptr<std::vector<uint8_t>>;

DBResult<OpenedStorage> open_bytes(const SharedBytes& b, const DBOptions& options = {}) {
  return open_storage(options, std::make_unique<MemStorage>(b));
}

std::vector<uint8_t> bytes_of(uint8_t seed, size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

// A small database laid out by hand: root box, box-record list with one record, a data box
// of 300 bytes and a second box, all flushed. The data box is the first record (id 0).
struct Layout {
  uint32_t data_first;
  uint32_t other_first;
};

Layout build(const SharedBytes& bytes) {
  auto sm = DBStorageSingle::create(std::make_unique<MemStorage>(bytes), 0.5);
  EXPECT_TRUE(sm.unit().set_len(105));
  write_head_meta(sm.unit());
  auto root = sm.alloc(13).value();
  auto list = sm.alloc(16).value();
  auto data = sm.alloc(300).value();
  auto other = sm.alloc(40).value();
  sm.write(data, 0, bytes_of(1, 300));
  StorageLooseListBox lbox(sm, list);
  lbox.write(0, orblib::cs::to_bytes(CLooseListInfo{})).value();
  CLooseList::load(lbox).value().insert({data.first_index(), 300, DBBoxDataType::Binary}).value();
  sm.write(root, 0, orblib::cs::to_bytes(DBRootInfo{list.first_index(), DBSchemaType::Tree, 0, 0}));
  DBHeadInfo head;
  head.root_box = root.first_index();
  write_db_head(sm.unit(), head);
  sm.persist();
  MetaCopy m;
  m.head = sm.head_ptrs();
  SafeMetaDup::uniform(m).write_whole(sm.unit(), SafeMetaDup::kPos);
  EXPECT_TRUE(sm.unit().sync());
  return {data.first_index(), other.first_index()};
}

// One flush in the order the write cache runs it: backups, storage journal, first meta
// write, in-place writes, table, second meta write. The data box gets new bytes in two pages,
// the list's info page changes, and the other box grows into a new class.
void interrupted_flush(std::unique_ptr<StorageUnit> unit, const Layout& l) {
  auto o_r = open_storage(DBOptions{}, std::move(unit));
  if (!o_r) return;
  auto& o = *o_r;
  DBStorageSingle& sm = o.storage;
  const BoxParts data = sm.parts_of(l.data_first).value();
  BoxPageStore pages(128);
  const auto fresh = bytes_of(100, 300);
  for (uint64_t p : {0u, 128u}) {
    auto page = pages.get_or_insert(p).first;
    std::copy_n(fresh.begin() + p, 128, page.begin());
  }
  CacheBackupWriter w(7, 512);
  if (!w.add_box(sm, data, 300, pages)) return;
  const auto rec = w.finish();
  const auto cb = sm.alloc_backup(rec.size());
  if (!cb) return;
  const auto [carea, ccls] = *cb;
  sm.write_backup(carea, 0, rec);

  BoxPageStore list_pages(128);
  auto lp = list_pages.get_or_insert(0).first;
  if (!sm.read(o.list_parts, 0, lp.first(64))) return;
  lp[0] = 42;  // a changed info record
  const auto lrec =
      build_list_backup(sm, o.list_parts, o.list_parts.capacity(), list_pages).value();
  const auto lb = sm.alloc_backup(lrec.size());
  if (!lb) return;
  const auto [larea, lcls] = *lb;
  sm.write_backup(larea, 0, lrec);

  const BoxParts other = sm.parts_of(l.other_first).value();
  if (!sm.resize(other, 40, 5000)) return;
  std::vector<MovedChunk> moved;
  if (!sm.write_storage_journal(moved)) return;
  MetaCopy m1{{carea, rec.size()}, {larea, static_cast<uint32_t>(lrec.size())}, sm.head_ptrs()};
  if (!o.meta.write(sm.unit(), SafeMetaDup::kPos, m1)) return;
  pages.for_each([&](uint64_t p, std::span<const uint8_t> b) { sm.write(data, p, b); });
  sm.write(o.list_parts, 0, lp.first(64));
  sm.persist();
  MetaCopy m2;
  m2.head = sm.head_ptrs();
  (void)o.meta.write(sm.unit(), SafeMetaDup::kPos, m2);
}

struct Seen {
  std::vector<uint8_t> data;
  uint8_t list0;
  uint64_t other_cap;
};

Seen look(OpenedStorage& o, const Layout& l) {
  Seen s;
  const auto data = o.storage.parts_of(l.data_first).value();
  s.data.resize(256);
  EXPECT_TRUE(o.storage.read(data, 0, s.data));
  uint8_t b = 0;
  EXPECT_TRUE(o.storage.read(o.list_parts, 0, std::span(&b, 1)));
  s.list0 = b;
  s.other_cap = o.storage.parts_of(l.other_first).value().capacity();
  return s;
}

TEST(OpenStorageTest, CleanOpenAndRefusals) {
  const SharedBytes bytes = std::make_shared<std::vector<uint8_t>>();
  const Layout l = build(bytes);
  {
    auto o = open_bytes(bytes);
    ASSERT_TRUE(o) << o.error().to_string();
    EXPECT_FALSE(o->undone);
    EXPECT_EQ(o->settings.page_shift, 7);
    EXPECT_EQ(o->root.box_list_index, o->list_parts.first_index());
    const auto stored = bytes_of(1, 300);
    EXPECT_EQ(look(*o, l).data, std::vector<uint8_t>(stored.begin(), stored.begin() + 256));
  }
  DBOptions bad;
  bad.cache_p_size = 100;
  EXPECT_EQ(open_bytes(bytes, bad).error().to_string(),
            "Invalid db config: cache_p_size must be `2 ^ n`");
}

// The flush cut at every I/O, with what was not synced kept, dropped or torn: the open shows
// the state before it or, once its commit point is on disk, after it; and a second open
// shows the same.
TEST(OpenStorageTest, InterruptedFlushIsRolledBackAtEveryCut) {
  constexpr CrashMode kModes[] = {CrashMode::Keep, CrashMode::Drop, CrashMode::Tear};
  const SharedBytes base = std::make_shared<std::vector<uint8_t>>();
  const Layout l = build(base);
  const Seen before = [&] {
    auto o = open_bytes(base).value();
    return look(o, l);
  }();
  Seen after;
  int cuts = 0;
  for (uint64_t k = 0;; ++k) {
    const SharedBytes bytes = std::make_shared<std::vector<uint8_t>>(*base);
    auto plan = std::make_shared<FaultPlan>();
    plan->crash_at = k;
    plan->crash_mode = kModes[k % 3];
    plan->tear_seed = k;
    interrupted_flush(std::make_unique<FaultUnit>(std::make_unique<MemStorage>(bytes), plan), l);
    Seen first;
    {
      auto o = open_bytes(bytes);
      ASSERT_TRUE(o) << "cut " << k << ": " << o.error().to_string();
      first = look(*o, l);
      const MetaCopy v = o->meta.valid();
      EXPECT_EQ(v.cache, CacheWritePtrs{});
      EXPECT_EQ(v.bak, BakPtrs{});
      EXPECT_EQ(v.head.backup_pos, 0u);
    }
    if (!plan->crashed) {
      after = first;
      break;
    }
    ++cuts;
    auto again = open_bytes(bytes).value();
    EXPECT_FALSE(again.undone);
    const Seen second = look(again, l);
    EXPECT_EQ(second.data, first.data) << "cut " << k;
    EXPECT_EQ(second.list0, first.list0) << "cut " << k;
    const bool is_before = first.data == before.data && first.list0 == before.list0 &&
                           first.other_cap == before.other_cap;
    const bool is_after =
        first.data == bytes_of(100, 256) && first.list0 == 42 && first.other_cap == 8192;
    EXPECT_TRUE(is_before || is_after) << "cut " << k;
  }
  EXPECT_EQ(after.list0, 42);
  EXPECT_GT(cuts, 10);
  std::printf("open-with-undo crash points tried: %d\n", cuts);
}

}  // namespace
}  // namespace orbdb
