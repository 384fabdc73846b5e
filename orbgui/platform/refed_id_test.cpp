#include "orbgui/platform/refed_id.h"

#include <gtest/gtest.h>

#include "orblib/common/debug_text.h"

namespace orbgui {
namespace {

TEST(RefedIdTable, TheMostRecentlyFreedIdIsHandedOutNext) {
  RefedIdTable t;
  const RefedIdRaw a = t.acquire();
  const RefedIdRaw b = t.acquire();
  const RefedIdRaw c = t.acquire();
  EXPECT_EQ((std::vector<uint32_t>{a.id, b.id, c.id}), (std::vector<uint32_t>{0, 1, 2}));
  t.release(a);
  EXPECT_EQ(t.acquire(), a);  // acquire, acquire, release the first, acquire: the first again
  t.release(c);
  t.release(b);
  EXPECT_EQ(t.acquire(), b);  // freed last, reused first
  EXPECT_EQ(t.acquire(), c);
  EXPECT_EQ(t.acquire().id, 3u);  // no free id: a new one past the end
}

TEST(RefedIdTable, AnIdHeldTwiceStaysInUseUntilBothReleaseIt) {
  RefedIdTable t;
  const RefedIdRaw a = t.acquire();
  t.retain(a);
  EXPECT_EQ(t.count(a), 2u);
  t.release(a);
  EXPECT_EQ(t.count(a), 1u);
  EXPECT_EQ(t.acquire().id, 1u);  // `a` is still in use
  t.release(a);
  EXPECT_EQ(t.count(a), 0u);
  EXPECT_EQ(t.acquire(), a);
}

TEST(RefedId, CopiesShareTheIdAndTheLastDropFreesIt) {
  uint32_t id;
  {
    RefedId a = RefedId::acquire();
    id = a.id();
    RefedId b = a;
    RefedId moved = std::move(a);
    EXPECT_EQ(refed_id_table().count(b.raw()), 2u);
    EXPECT_EQ(orblib::to_debug(b.raw()), fmt::format("RefedIdRaw({})", id));
  }
  EXPECT_EQ(refed_id_table().count(RefedIdRaw{id}), 0u);
  RefedId again = RefedId::acquire();
  EXPECT_EQ(again.id(), id);
}

}  // namespace
}  // namespace orbgui
