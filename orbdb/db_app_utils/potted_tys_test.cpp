#include "orbdb/db_app_utils/potted_tys.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>

#include "orbdb/db_collections/db_bytes_list/bytes_list_editor.h"
#include "orbdb/db_collections/types/collection_rw_lock.h"
#include "orbdb/db_context/context_write.h"
#include "orbdb/test_support/box_ctx.h"
#include "orbdb/test_support/db_tx.h"
#include "orbdb/test_support/mem_storage.h"
#include "orblib/serialize/pot.h"
#include "orblib/task/block_on.h"
#include "orblib/test_support/eventually.h"

namespace orbdb {
namespace {

using orblib::block_on;
using PotBytes = std::vector<uint8_t>;

struct Dirs {
  static constexpr PottedKey kPottedKey{0x0d1e'9a40'11ee'5f2c, 0x0242'ac12'0002'8c3a};
  std::vector<std::string> paths;
  PotBytes serialize() const {
    orblib::pot::PotWriter w;
    w.begin_sequence(paths.size());
    for (const auto& p : paths) w.write_str(p);
    return std::move(w).finish();
  }
};

struct Flags {
  static constexpr PottedKey kPottedKey{7, 7};
  bool on = false;
  PotBytes serialize() const {
    orblib::pot::PotWriter w;
    w.write_bool(on);
    return std::move(w).finish();
  }
};

// Read back by load: a bool that must be the whole row.
struct Switch {
  static constexpr PottedKey kPottedKey{5, 5};
  bool on = false;
  PotBytes serialize() const {
    orblib::pot::PotWriter w;
    w.write_bool(on);
    return std::move(w).finish();
  }
  static orblib::pot::PotResult<Switch> deserialize(std::span<const uint8_t> b) {
    auto r = orblib::pot::PotReader::open(b);
    if (!r) return std::unexpected(r.error());
    auto v = r->read_bool();
    if (!v) return std::unexpected(v.error());
    if (auto f = r->finish(); !f) return std::unexpected(f.error());
    return Switch{*v};
  }
};
static_assert(PottedDecodable<Switch> && !PottedDecodable<Dirs>);

// Its encoding fails.
struct Broken {
  static constexpr PottedKey kPottedKey{9, 9};
  orblib::Result<PotBytes> serialize() const { return orblib::make_error("cannot encode"); }
};

class PottedTysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto token = orblib::make_listener_token();
    PottedTys::changes()->lock_listeners()->listeners.insert(
        token, orblib::task_event_listener<PottedTysChange>([this](const PottedTysChange& c) {
          std::lock_guard l(m_);
          events_.push_back(c);
        }));
    reg_ = orblib::TaskEventRegistration<PottedTysChange>(PottedTys::changes(), token);
  }
  void TearDown() override { collection_rw_lock::reset_for_tests(); }

  std::vector<PottedTysChange> events() {
    std::lock_guard l(m_);
    return events_;
  }
  bool events_reach(size_t n) {
    return orblib::test_support::eventually([&] { return events().size() >= n; });
  }

  DBRef db_ = test_support::create_on(std::make_unique<test_support::MemStorage>(
                                          std::make_shared<std::vector<uint8_t>>()))
                  .value();

 private:
  std::mutex m_;
  std::vector<PottedTysChange> events_;
  orblib::TaskEventRegistration<PottedTysChange> reg_;
};

// Every row of the list up to `end`: its value, none for a free row.
std::vector<std::optional<PotBytes>> rows(const BytesListCore& list, DBContextWriteView& v,
                                          uint64_t end) {
  auto ed = block_on(BytesListCoreEditor::open(list, v)).value();
  std::vector<std::optional<PotBytes>> out;
  for (uint64_t i = 0; i < end; ++i) {
    auto g = block_on(ed.get(v, i)).value();
    out.push_back(g ? std::optional(PotBytes(g->begin(), g->end())) : std::nullopt);
  }
  return out;
}

TEST_F(PottedTysTest, ASetPadsTheRowsBeforeItsOwnOnceAndAnnouncesItself) {
  test_support::WriteBoxCtx w(db_);
  const BytesListCore list =
      block_on(BytesListLoose::open(w.ctx(), DBPath({DBPathSeg("potted")}), {})).value();
  auto reg = PottedTys::create();
  ASSERT_TRUE(reg->register_type<Dirs>(3));
  reg->set_cfg(Dirs{{"/Applications", "/opt/apps"}});
  ASSERT_TRUE(block_on(reg->set<Dirs>(list, w.ctx())));
  const PotBytes first = Dirs{{"/Applications", "/opt/apps"}}.serialize();
  EXPECT_EQ(rows(list, w.ctx(), 5), (std::vector<std::optional<PotBytes>>{
                                        PotBytes{}, PotBytes{}, PotBytes{}, first, std::nullopt}));
  ASSERT_TRUE(events_reach(1));
  {
    const auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].registry, reg);
    EXPECT_EQ(ev[0].id, 3u);
    EXPECT_EQ(ev[0].key, Dirs::kPottedKey);
  }
  // Again: row 3 only.
  reg->set_cfg(Dirs{{"/x"}});
  ASSERT_TRUE(block_on(reg->set<Dirs>(list, w.ctx())));
  EXPECT_EQ(rows(list, w.ctx(), 5),
            (std::vector<std::optional<PotBytes>>{PotBytes{}, PotBytes{}, PotBytes{},
                                                  Dirs{{"/x"}}.serialize(), std::nullopt}));
  ASSERT_TRUE(events_reach(2));
  // A row below one that exists is taken by padding first, then by its own set.
  ASSERT_TRUE(reg->register_type<Flags>(1));
  reg->set_cfg(Flags{true});
  ASSERT_TRUE(block_on(reg->set<Flags>(list, w.ctx())));
  EXPECT_EQ(rows(list, w.ctx(), 5)[1], Flags{true}.serialize());
  EXPECT_EQ(rows(list, w.ctx(), 5)[4], std::nullopt);
  ASSERT_TRUE(events_reach(3));
  ASSERT_TRUE(w.commit());
}

TEST_F(PottedTysTest, RefusedSetsChangeNothing) {
  test_support::WriteBoxCtx w(db_);
  const BytesListCore list =
      block_on(BytesListLoose::open(w.ctx(), DBPath({DBPathSeg("potted")}), {})).value();
  auto reg = PottedTys::create();
  reg->set_cfg(Dirs{{"/a"}});
  auto unregistered = block_on(reg->set<Dirs>(list, w.ctx()));
  ASSERT_FALSE(unregistered);
  EXPECT_EQ(unregistered.error().message(), "PottedTys set on not exist id");
  ASSERT_TRUE(reg->register_type<Flags>(0));
  auto unset = block_on(reg->set<Flags>(list, w.ctx()));
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().message(), "Config value not set");
  ASSERT_TRUE(reg->register_type<Broken>(2));
  reg->set_cfg(Broken{});
  auto broken = block_on(reg->set<Broken>(list, w.ctx()));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "cannot encode");
  EXPECT_EQ(rows(list, w.ctx(), 3), (std::vector<std::optional<PotBytes>>(3)));
  // A key or a row registered twice is refused; the first registration stands.
  EXPECT_FALSE(reg->register_type<Flags>(5));
  EXPECT_FALSE(reg->register_type<Dirs>(0));
  ASSERT_TRUE(w.commit()) << "refusals do not poison the context";
  EXPECT_TRUE(events().empty());
}

TEST_F(PottedTysTest, LoadDecodesTheRowsOfDecodableTypesAndFailsWhole) {
  test_support::WriteBoxCtx w(db_);
  const BytesListCore list =
      block_on(BytesListLoose::open(w.ctx(), DBPath({DBPathSeg("potted")}), {})).value();
  {
    auto writer = PottedTys::create();
    ASSERT_TRUE(writer->register_type<Dirs>(0));
    ASSERT_TRUE(writer->register_type<Switch>(3));
    writer->set_cfg(Dirs{{"/a"}});
    writer->set_cfg(Switch{true});
    ASSERT_TRUE(block_on(writer->set<Switch>(list, w.ctx())));
    ASSERT_TRUE(block_on(writer->set<Dirs>(list, w.ctx())));
  }
  // Row 1 stays padded (empty), row 0 is Dirs' (no decoder), row 3 Switch's.
  auto reader = PottedTys::create();
  ASSERT_TRUE(reader->register_type<Dirs>(0));
  ASSERT_TRUE(reader->register_type<Flags>(1));
  ASSERT_TRUE(reader->register_type<Switch>(3));
  ASSERT_TRUE(block_on(reader->load(list, w.ctx())));
  ASSERT_NE(reader->find_cfg<Switch>(), nullptr);
  EXPECT_TRUE(reader->find_cfg<Switch>()->on);
  EXPECT_EQ(reader->find_cfg<Dirs>(), nullptr);
  EXPECT_EQ(reader->find_cfg<Flags>(), nullptr);
  // A damaged row fails the load with the decoder's text and changes no value.
  {
    auto ed = block_on(BytesListCoreEditor::open(list, w.ctx())).value();
    ASSERT_TRUE(block_on(ed.set(w.ctx(), PotBytes{'P', 'o', 't', 0, 0x03, 0x00}, 3)).value());
    ASSERT_TRUE(block_on(ed.save(w.ctx())));
  }
  reader->set_cfg(Switch{false});
  auto damaged = block_on(reader->load(list, w.ctx()));
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().message(), "extra data at end of input");
  EXPECT_FALSE(reader->find_cfg<Switch>()->on);
  // An unregistered row is not read at all.
  auto other = PottedTys::create();
  ASSERT_TRUE(other->register_type<Dirs>(0));
  EXPECT_TRUE(block_on(other->load(list, w.ctx())));
  ASSERT_TRUE(w.commit());
}

TEST(PottedTysCfgTest, AValueIsFoundOnlyAsTheTypeThatSetIt) {
  auto reg = PottedTys::create();
  EXPECT_EQ(reg->get_cfg<Flags>().error().message(), "Config value not set");
  reg->set_cfg(Flags{true});
  EXPECT_TRUE(reg->get_cfg<Flags>().value()->on);
  reg->set_cfg(Flags{false});
  EXPECT_FALSE(reg->find_cfg<Flags>()->on);
  EXPECT_EQ(reg->find_cfg<Dirs>(), nullptr);
}

}  // namespace
}  // namespace orbdb
