/*
 * Drives the lazy row wrapper and the lazy list by hand, without a running UI loop. Each test
 * plays the passes itself: layout, place and prepare_render record what is wanted, and a status
 * pass then applies it, so the order of the calls is part of what is tested. Load jobs do not run
 * by themselves but wait in a queue until the test releases them, which lets a batch arrive late
 * or after a newer reload. Expected row counts follow from the theme's row floor, the view height
 * and the scroll position.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "orbgui/ui/ui_node/status_manager.h"
#include "orbgui/ui/ui_widgets/lazy_size_cache.h"
#include "orbgui/ui/ui_widgets/min_height_lazy_list.h"
#include "orbgui/ui/ui_widgets/widgets_test_leaf.h"
#include "orblib/test_support/child_process.h"
#include "orblib/test_support/count_of.h"

namespace orbgui {
namespace {

using test_support::probe_box;

TEST(LazySizeCacheTest, WidthKeysAndOverflow) {
  // 100.0004 × 1024 is about 102400.4 and rounds to 102400, the key of 100, while 100.001 × 1024
  // is about 102401.02 and gets the next key.
  EXPECT_EQ(lazy_width_key(100), lazy_width_key(100.0004f));
  EXPECT_NE(lazy_width_key(100), lazy_width_key(100.001f));
  EXPECT_EQ(lazy_width_key(100), 102'400u);
  EXPECT_EQ(lazy_width_key(NAN), 0u);
  EXPECT_EQ(lazy_width_key(-5), 0u);
  EXPECT_EQ(lazy_width_key(INFINITY), 0xFFFFFFFFu);
  EXPECT_EQ(lazy_width_key(1e12f), 0xFFFFFFFFu);

  LazySizeCache c;
  // Keys 0 to 255 fill the cache exactly to kMaxEntries, which is still allowed; only a further
  // distinct key overflows it.
  for (uint32_t k = 0; k < 256; ++k) c.store(k, {1, static_cast<float>(k)});
  c.store(5, {2, 2});  // a replacement is no new width
  EXPECT_FALSE(c.overflowed);
  EXPECT_EQ(c.find(5)->width, 2);
  c.store(256, {1, 1});
  EXPECT_TRUE(c.overflowed);
  EXPECT_TRUE(c.by_key.empty());
  // After the overflow store returns at once, so the key stays unknown although the map has room
  // again.
  c.store(7, {1, 1});
  EXPECT_FALSE(c.find(7));
}

struct LazyListTest : ::testing::Test {
  LazyListTest() {
    data().set_view_size(400, 2000, 1);
    // With change flags set, prepare_render would keep a row active wherever it lies, and the test
    // could not make it go inactive.
    data().changes = 0;
  }
  UiContextData& data() { return ctx.data_unlocked(); }
  UiContextMeta& meta() { return data().meta; }
  void status(UiWidget& w) { StatusManager::update(0, true, w, ctx); }
  UiContext ctx = UiContext::create();
};

using LazyRowWrapper = LazyDiffAxisCacheSizeWidgetRaw<UiAxisVertical>;

TEST_F(LazyListTest, RowWrapperAnswersFromItsCacheWhileInactive) {
  LazyRowWrapper w({probe_box({100, 40}, {}, true)});
  std::string out;
  {
    orblib::test_support::StdoutCapture cap;
    // A new row is inactive with an empty cache, so it answers a zero size at the given position
    // and asks to be activated.
    EXPECT_EQ(w.layout({{0, 5}, 100, INFINITY}, meta()), (UnitLayoutRes{{0, 5}, {0, 0}}));
    out = cap.take();
  }
  EXPECT_EQ(orblib::test_support::count_of(
                out,
                "[orbgui::ui::ui_widgets::lazy_wg_wrappers::lazy_size_cache] Failed to get "
                "any cached size for lazy widget when ch not active"),
            1u)
      << out;
  EXPECT_TRUE(w.st.pending_child_active);
  // The request only takes effect here; until this pass children() stays empty.
  status(w);
  ASSERT_TRUE(w.st.child_active);
  EXPECT_EQ(w.children().len(), 1u);
  EXPECT_EQ(w.layout({{0, 0}, 100, INFINITY}, meta()).size, (Size{100, 40}));
  EXPECT_EQ(w.layout({{0, 0}, 200, INFINITY}, meta()).size, (Size{100, 40}));
  // Far below the view: it goes inactive and answers from the cache, at the cached widths.
  const Rect far{0, 5000, 100, 5040};
  // The view is 2000 high, so the margin around the clip is 1000 and a row at 5000 is out of
  // reach. The row is still active during this call, so it also remembers its rectangle and the
  // size for width 100.
  w.prepare_render(w.place(far, data()), data());
  EXPECT_FALSE(w.st.pending_child_active);
  status(w);
  ASSERT_FALSE(w.st.child_active);
  EXPECT_EQ(w.children().len(), 0u);
  // 100.0004 shares its key with 100, so the size survives a tiny difference in width. Going
  // inactive keeps the entries; only activation clears them.
  EXPECT_EQ(w.layout({{0, 7}, 100.0004f, INFINITY}, meta()), (UnitLayoutRes{{0, 7}, {100, 40}}));
  // An inactive row shifts its remembered rectangle: from top 5000 to top 6000 it moves by 1000.
  EXPECT_EQ(w.place({0, 6000, 100, 6040}, data()).visible, (Rect{0, 6000, 100, 6040}));
  // Near the view again, or a view event: active.
  w.handle_event(box_event_item(UiEvent::view_resized(1), nullptr, 1),
                 *std::make_unique<UiWidgetAncestors>(), ctx);
  // The event switches the row on directly, with no status pass in between.
  EXPECT_TRUE(w.st.child_active);
}

// Rows of a fixed height numbered by generation × 1000 + index; loads wait in `jobs`.
struct LlSource final : LazyListSource<uint32_t> {
  size_t total = 0;
  uint32_t generation = 1;
  float row_h = 20;
  bool fail = false;
  std::vector<std::pair<size_t, size_t>> loads;
  std::vector<uint32_t> built;
  // Records the row values in build order, so a test can tell which rows became widgets and not
  // just how many.
  UiWidgetBox build_row(const uint32_t& row) override {
    built.push_back(row);
    return probe_box({100, row_h}, {}, true);
  }
  std::expected<std::vector<uint32_t>, std::string> load(size_t start, size_t count) override {
    loads.emplace_back(start, count);
    if (fail) return std::unexpected("disk gone");
    std::vector<uint32_t> rows;
    // A start at or past `total` yields no rows, and the list takes that empty batch as the end of
    // the data.
    for (size_t i = start; i < std::min(total, start + count); ++i) {
      rows.push_back(generation * 1000 + static_cast<uint32_t>(i));
    }
    return rows;
  }
};

struct LlFixture {
  explicit LlFixture(size_t total) : src(std::make_shared<LlSource>()) {
    src->total = total;
    MinHeightLazyListProps<uint32_t> p;
    p.data = src;
    // The job is only queued. The lambda holds `this`, so the fixture has to stay at its address
    // while the list lives.
    p.runner = [this](std::function<void()> job) { jobs.push_back(std::move(job)); };
    list = std::make_unique<MinHeightLazyList<uint32_t>>(std::move(p));
  }
  void run_jobs() {
    // The queue is moved out first, so a job added while these run waits for the next call and
    // does not disturb the loop.
    auto js = std::move(jobs);
    jobs.clear();
    for (auto& j : js) j();
  }
  size_t rows() { return list->column().props.children.len(); }
  std::shared_ptr<LlSource> src;
  std::vector<std::function<void()>> jobs;
  std::unique_ptr<MinHeightLazyList<uint32_t>> list;
};

TEST_F(LazyListTest, ShortBatchThenEmptyBatchEndsTheData) {
  for (bool fail : {false, true}) {
    LlFixture f(10);
    f.src->fail = fail;
    f.list->reload();
    std::string out;
    {
      orblib::test_support::StdoutCapture cap;
      f.run_jobs();
      status(*f.list);
      // Answers the follow-up request for rows from 10 with an empty batch. In the failing case
      // nothing is queued, as the error has already ended the data.
      f.run_jobs();
      status(*f.list);
      out = cap.take();
    }
    if (fail) {
      EXPECT_EQ(f.src->loads, (std::vector<std::pair<size_t, size_t>>{{0, 128}}));
      EXPECT_EQ(orblib::test_support::count_of(out, "Lazy list load failed: disk gone"), 1u);
      EXPECT_EQ(f.rows(), 0u);
    } else {
      // Row floor 11 × 1.5 + 6 = 22.5 and no rect: 500 px wanted, 23 rows, 13 more asked.
      EXPECT_EQ(f.src->loads, (std::vector<std::pair<size_t, size_t>>{{0, 128}, {10, 13}}));
      EXPECT_EQ(f.rows(), 10u);
    }
    EXPECT_TRUE(f.list->st.all_loaded);
    // Taking a batch cancels its flag, which is also how a finished load stops counting as in
    // flight.
    EXPECT_FALSE(f.list->st.load_in_flight());
    EXPECT_TRUE(f.jobs.empty());
  }
}

TEST_F(LazyListTest, ReloadInFlightDropsTheOldBatchAndRebuildsFromRowZero) {
  LlFixture f(50);
  f.list->reload();
  f.run_jobs();
  status(*f.list);
  // 500 px at 22.5 px a row need 23 rows; the other 27 loaded rows stay plain items.
  ASSERT_EQ(f.rows(), 23u);
  f.list->reload();  // its load is still out when the next reload comes
  f.src->generation = 2;
  f.src->total = 5;
  f.list->reload();
  // Cancelling a load does not withdraw its job. Both still run and deliver, and only the flag on
  // the first batch marks it as stale.
  ASSERT_EQ(f.jobs.size(), 2u);
  f.src->built.clear();
  f.run_jobs();  // the stale batch arrives first
  status(*f.list);
  EXPECT_EQ(f.list->st.items, (std::vector<uint32_t>{2000, 2001, 2002, 2003, 2004}));
  EXPECT_EQ(f.src->built, f.list->st.items) << "the shorter list is shown from its first row";
  EXPECT_EQ(f.rows(), 5u);
}

TEST_F(LazyListTest, BuildTargetsFollowTheViewAndTheFirstLoad) {
  struct Case {
    float view_h;
    bool first_load;
    // View 1000: 1.5 × 1000 = 1500 px give 67 rows. View 100: 100 + 300 = 400 px give 18. After
    // the first load the view height, clamped to 200..800, is added: 2300 px give 103 and 600 px
    // give 27.
    size_t rows;  // ceil(target / 22.5)
  } cases[] = {{1000, true, 67}, {100, true, 18}, {1000, false, 103}, {100, false, 27}};
  for (const Case& c : cases) {
    LlFixture f(1000);
    f.list->st.first_load = c.first_load;
    f.list->reload();
    const Rect r{0, 0, 300, c.view_h};
    f.list->layout({r.pos(), r.width(), r.height()}, meta());
    // Gives the list a visible rectangle before the batch arrives; without one the build would
    // assume a height of 200 and stop at 64 rows.
    f.list->prepare_render(f.list->place(r, data()), data());
    f.run_jobs();
    status(*f.list);
    EXPECT_EQ(f.rows(), c.rows) << c.view_h << " " << c.first_load;
    EXPECT_FALSE(f.list->st.first_load);
  }
}

TEST_F(LazyListTest, EstimateAndCaps) {
  // Rows of 20 + 6 (+ 3 between): within [m, 1.5 m], so estimated at m; rows of 60 + 6 by
  // their average.
  for (float row_h : {20.0f, 60.0f}) {
    LlFixture f(1000);
    f.src->row_h = row_h;
    f.list->st.first_load = false;
    f.list->reload();
    const Rect r{0, 0, 300, 200};
    auto frame = [&] {
      status(*f.list);
      f.list->update(data());
      f.list->layout({r.pos(), r.width(), r.height()}, meta());
      f.list->prepare_render(f.list->place(r, data()), data());
    };
    // The first frame places the still empty list, so the build after the load works with a real
    // view height.
    frame();
    f.run_jobs();
    status(*f.list);
    const size_t n = f.rows();
    // Lays out the new rows, so that content_len measures them before it is read.
    frame();
    const float c = f.list->scroll().st.scroll_pos.content_len;
    f.list->scroll().scroll_box_scroll_to(ScrollCause::Key, 1e9f);
    frame();
    EXPECT_TRUE(f.list->st.to_preparing_wgs_on_update);
    status(*f.list);
    // 32 rows of 26 with gaps of 3 average about 29, inside 22.5..33.75, so the floor is used;
    // rows of 66 average about 69 and count as measured.
    const float e = row_h == 20 ? 22.5f : c / static_cast<float>(n);
    const float display = f.list->scroll().st.scroll_pos.display;
    // 500 is the view of 200 plus the 300 margin, and the second 200 is the extra after the first
    // load. What is already built, c, is subtracted.
    const auto want = static_cast<size_t>(std::ceil((display + 500 + 200 - c) / e));
    EXPECT_EQ(f.rows() - n, want) << row_h;
  }
  // A row floor of 6 (text size 0): 256 rows at most with a rect, 64 without.
  UiTheme t = UiTheme::for_mode(false);
  // The floor becomes 0 + 6. Placed, 2000 px would need 334 rows, and unplaced, 700 px would need
  // 117, so both reach their cap.
  t.text.font_size = 0;
  meta().replace_root_theme(t);
  for (bool placed : {false, true}) {
    LlFixture f(5000);
    f.list->st.first_load = false;
    f.list->reload();
    if (placed) {
      const Rect r{0, 0, 300, 800};
      f.list->layout({r.pos(), r.width(), r.height()}, meta());
      f.list->prepare_render(f.list->place(r, data()), data());
    }
    f.run_jobs();
    status(*f.list);
    // Runs the follow-up load so that the source records it. No status pass comes after, so the
    // row count stays that of the first build.
    f.run_jobs();
    // Placed, 256 are wanted: the 128 loaded are built and 128 more asked for.
    EXPECT_EQ(f.rows(), placed ? 128u : 64u);
    EXPECT_EQ(f.src->loads.size(), placed ? 2u : 1u);
    if (placed) {
      EXPECT_EQ(f.src->loads[1], (std::pair<size_t, size_t>{128, 128}));
    }
  }
}

}  // namespace
}  // namespace orbgui
