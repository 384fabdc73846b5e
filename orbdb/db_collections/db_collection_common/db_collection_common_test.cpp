#include "orbdb/db_collections/db_collection_common/db_collection_common.h"

#include <gtest/gtest.h>

#include <string>

#include "orbdb/test_support/box_ctx.h"
#include "orbdb/test_support/db_tx.h"
#include "orbdb/test_support/temp_dir.h"

namespace orbdb::db_collection_common {
namespace {

using orblib::block_on;
using T = DBBoxDataType;
using test_support::PlainBoxCtx;
using test_support::TempDir;
using test_support::WriteBoxCtx;

struct Case {
  const char* why;
  T start;
  uint8_t kind;
  T after;  // the box's type afterwards
  bool refused;
};

const Case kCases[] = {
    {"a fresh box takes the kind's type", T::None, 8, T::LooseList, false},
    {"a schema placeholder takes it", T::SchemaNone, 2, T::FixedBytesList, false},
    {"a direct-access placeholder takes it", T::DirectAccessNone, 7, T::VarintStack, false},
    {"a loose list opens a bytes list box as it is", T::BytesList, 8, T::BytesList, false},
    {"a fixed bytes list kind accepts its own type", T::FixedBytesList, 4, T::FixedBytesList,
     false},
    {"the same type twice is refused without a listing", T::LooseList, 8, T::LooseList, true},
    {"a bytes list does not accept a loose list box", T::LooseList, 3, T::LooseList, true},
    {"binary twice", T::Binary, 0, T::Binary, true},
};

void expect_outcome(const Case& c, const DBResult<void>& r, const std::string& where) {
  if (!c.refused) {
    EXPECT_TRUE(r) << c.why << where << ": " << r.error().to_string();
    return;
  }
  ASSERT_FALSE(r) << c.why << where;
  EXPECT_EQ(r.error(), DBErr::box_already_inited(c.start, CollectionKind{c.kind}.box_data_type()))
      << c.why << where;
}

// Where the write context finds the box's starting type.
enum class Start { PendingInSameContext, AppliedToCache, Flushed };
const char* const kStartNames[] = {"pending in the same context", "applied to the cache",
                                   "flushed"};

TEST(InitBoxTypeTest, WriteContextSeesPendingThenCachedThenStoredType) {
  TempDir dir;
  int n = 0;
  for (const Start start : {Start::PendingInSameContext, Start::AppliedToCache, Start::Flushed}) {
    for (const Case& c : kCases) {
      const std::string where = std::string(" (") + kStartNames[static_cast<int>(start)] + ")";
      const std::string path = dir.file("db" + std::to_string(n++));
      BoxId id;
      {
        DBRef db = test_support::create_db(path);
        DBResult<void> r;
        {
          WriteBoxCtx w(db);
          BoxRef box = w.create_box(64);
          id = box->id();
          if (c.start != T::None) {
            ASSERT_TRUE(block_on(w.ctx().set_box_type(box, c.start)));
          }
          if (start == Start::PendingInSameContext) {
            r = block_on(init_box_type(w.ctx(), box, CollectionKind{c.kind}));
          } else if (start == Start::Flushed) {
            ASSERT_TRUE(block_on(w.ctx().apply_and_sync()));
          }
          ASSERT_TRUE(w.commit());
        }
        if (start != Start::PendingInSameContext) {
          WriteBoxCtx w(db);
          BoxRef box = block_on(w.ctx().get_box(id)).value();
          r = block_on(init_box_type(w.ctx(), box, CollectionKind{c.kind}));
          ASSERT_TRUE(w.commit());
        }
        expect_outcome(c, r, where);
        ASSERT_TRUE(block_on(db->sync_locked()));
        test_support::wait_contexts_done(db);
      }
      // What the flush wrote is what a reopened database sees.
      DBRef db = test_support::load_db(path);
      WriteBoxCtx w(db);
      BoxRef box = block_on(w.ctx().get_box(id)).value();
      EXPECT_EQ(block_on(db_box::data_type(box, w.ctx())), c.after) << c.why << where;
    }
  }
}

TEST(InitBoxTypeTest, PlainContextStoresTheType) {
  TempDir dir;
  DBRef db = test_support::create_db(dir.file("db"));
  PlainBoxCtx p(db);
  for (const Case& c : kCases) {
    BoxRef box = p.create_box(64);
    if (c.start != T::None) {
      ASSERT_TRUE(block_on(p.ctx().set_box_type(box, c.start)));
    }
    auto r = block_on(init_box_type(p.ctx(), box, CollectionKind{c.kind}));
    expect_outcome(c, r, " (plain)");
    EXPECT_EQ(p.ctx().state().box(box).stored_type, static_cast<uint16_t>(c.after)) << c.why;
  }
}

}  // namespace
}  // namespace orbdb::db_collection_common
