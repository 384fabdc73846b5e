/*
 * These tests drive the registry's lookup and intern with two tiny types, covering reuse, type
 * conflicts, box lifetime and racing threads, and then check which box types each collection kind
 * accepts. The registry tests need only bare box records, while the type check creates its boxes
 * in an in-memory database. Since the registry is shared by the process, the fixture clears it
 * after each test.
 */
#include "orbdb/db_collections/types/collection_rw_lock.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "orbdb/db_collections/db_collection_common/db_collection_common.h"
#include "orbdb/test_support/box_ctx.h"
#include "orbdb/test_support/db_tx.h"
#include "orbdb/test_support/mem_storage.h"

namespace orbdb {
namespace {

// debug_fmt is needed because printing a SingletonColl prints the object it holds; n tells apart
// which instance was kept.
struct A {
  int n = 0;
  void debug_fmt(std::string& out) const { out += "A"; }
};
struct B {
  int n = 0;
};

// Needs no database. Each call gives a new identity even for a repeated id, since the registry
// compares record addresses.
std::shared_ptr<DBBox> new_box(BoxId id) {
  return DBBox::create(std::nullopt, id, 0, DBBoxDataType::None, 4096);
}

class CollectionRegistryTest : public ::testing::Test {
 protected:
  void TearDown() override { collection_rw_lock::reset_for_tests(); }
};

TEST_F(CollectionRegistryTest, OneObjectPerBoxAndKey) {
  auto box = new_box(1), other = new_box(2);
  // A free key is a success holding nothing, not an error, and the lookup leaves the key free for
  // the intern that follows.
  EXPECT_FALSE(collection_rw_lock::lookup<A>(box, 5).value().has_value());
  auto first = collection_rw_lock::intern(SingletonColl(std::make_shared<A>(A{1})), box, 5);
  ASSERT_TRUE(first);
  auto second_obj = std::make_shared<A>(A{2});
  // The weak pointer watches the object without owning it, and the move below hands over the last
  // strong reference kept here.
  std::weak_ptr<A> second_weak = second_obj;
  auto second = collection_rw_lock::intern(SingletonColl(std::move(second_obj)), box, 5);
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ((*second)->n, 1);
  EXPECT_TRUE(second_weak.expired()) << "the second handle is dropped";
  EXPECT_EQ(*collection_rw_lock::lookup<A>(box, 5).value(), *first);
  EXPECT_EQ(orblib::to_debug(*first), "SingletonColl { v: A }");
  // Another key or another box is another entry.
  auto key3 = collection_rw_lock::intern(SingletonColl(std::make_shared<A>(A{3})), box, 3);
  auto box2 = collection_rw_lock::intern(SingletonColl(std::make_shared<A>(A{4})), other, 5);
  EXPECT_EQ((*key3)->n, 3);
  EXPECT_EQ((*box2)->n, 4);
}

TEST_F(CollectionRegistryTest, AnotherTypeUnderTheKeyFails) {
  auto box = new_box(1);
  ASSERT_TRUE(collection_rw_lock::intern(SingletonColl(std::make_shared<A>()), box, 5));
  // Taken after the first intern, so the later comparison shows that neither failed call added an
  // entry.
  const size_t before = collection_rw_lock::size();
  auto looked = collection_rw_lock::lookup<B>(box, 5);
  ASSERT_FALSE(looked);
  EXPECT_EQ(looked.error().to_string(), "Err: Type key duplicated");
  auto interned = collection_rw_lock::intern(SingletonColl(std::make_shared<B>()), box, 5);
  ASSERT_FALSE(interned);
  EXPECT_EQ(interned.error().to_string(), "Err: Type key duplicated");
  EXPECT_EQ(collection_rw_lock::size(), before);
  // The conflict must also leave the original object registered under its own type.
  EXPECT_TRUE(collection_rw_lock::lookup<A>(box, 5).value().has_value());
}

TEST_F(CollectionRegistryTest, AnEntryKeepsItsBoxIdentity) {
  std::weak_ptr<DBBox> weak;
  {
    auto box = new_box(7);
    weak = box;
    ASSERT_TRUE(collection_rw_lock::intern(SingletonColl(std::make_shared<A>()), box, 0));
  }
  // The local box pointer is gone by now, so the registry entry alone keeps the record alive until
  // the reset.
  EXPECT_FALSE(weak.expired()) << "a later box cannot take the freed address";
  collection_rw_lock::reset_for_tests();
  EXPECT_TRUE(weak.expired());
}

TEST_F(CollectionRegistryTest, RacingOpenersEndWithOneObject) {
  auto box = new_box(1);
  constexpr int kThreads = 6;
  std::vector<std::shared_ptr<A>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // The threads race over four keys, and every call offers a fresh object of which at most
        // one per key is kept.
        auto r = collection_rw_lock::intern(SingletonColl(std::make_shared<A>(A{t})), box,
                                            static_cast<uint16_t>(i % 4));
        // 199 % 4 is 3, so every thread saves its handle for key 3 and the results can be
        // compared. Each writes only its own slot, so got needs no lock.
        if (i == 199) got[t] = r->ptr();
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(got[t], got[0]);
}

TEST(CheckBoxTypeTest, KindsAcceptTheirTypeAndTheListedOnes) {
  auto db = test_support::create_on(std::make_unique<test_support::MemStorage>(
                                        std::make_shared<std::vector<uint8_t>>()))
                .value();
  test_support::PlainBoxCtx p(db);
  using T = DBBoxDataType;
  struct Case {
    uint8_t kind;
    T type;
    bool fits;
  };
  // Acceptance is not symmetric: kind 8 takes a BytesList box, but kind 3 refuses a LooseList box.
  const Case cases[] = {
      {8, T::LooseList, true},      {8, T::BytesList, true},  {8, T::FixedBytesList, false},
      {2, T::FixedBytesList, true}, {3, T::LooseList, false}, {7, T::VarintStack, true},
      {1, T::ClusterList, true},    {0, T::None, false},
  };
  for (const Case& c : cases) {
    auto box = p.create_box(0);
    // For None the box is left with the type it was created with.
    if (c.type != T::None) {
      ASSERT_TRUE(orblib::block_on(p.ctx().set_box_type(box, c.type)));
    }
    EXPECT_EQ(orblib::block_on(
                  db_collection_common::check_box_type(p.ctx(), box, CollectionKind{c.kind})),
              c.fits)
        << int(c.kind) << " " << box_data_type_name(c.type);
  }
}

}  // namespace
}  // namespace orbdb
