/*
 * Checks the containers' geometry and callbacks on a context without a window, by writing the view
 * size straight into the metadata and calling layout, prepare and the callbacks by hand. Tables of
 * cases sit on both sides of the thresholds at 400 and 480. The fixture's context is shared by the
 * steps of one test, so a step that depends on the view size sets it first, and a pushed theme is
 * taken off again.
 */
#include "orbgui/ui/ui_widgets/containers.h"

#include <gtest/gtest.h>

#include "orbgui/ui/ui_widgets/widgets_test_leaf.h"

namespace orbgui {
namespace {

using test_support::probe_box;
using test_support::ProbeLeaf;

struct ContainersTest : ::testing::Test {
  UiContextData& data() { return ctx.data_unlocked(); }
  UiContextMeta& meta() { return data().meta; }
  void view(float w, float h) {
    meta().view_scale.width = w;
    meta().view_scale.height = h;
  }
  UiContext ctx = UiContext::create();
};

TEST_F(ContainersTest, ContentWidthCentresBoundedContent) {
  struct Case {
    float view_w, content_w;
    float want_x, want_w;
  };
  // The free width is split evenly: (1000 - 600) / 2 = 200. Wider content is cut to the view less
  // its margin, 1000 - 16 = 984 at x = 8 and 400 - 6 = 394 at x = 3.
  const Case cases[] = {
      {1000, 600, 200, 600},
      {1000, 2000, 8, 984},
      {400, 500, 3, 394},
      {400, 100, 150, 100},
  };
  for (const Case& c : cases) {
    view(c.view_w, 600);
    ContentWidth cw(probe_box({c.content_w, 50}));
    UnitLayoutRes r = cw.layout({{0, 0}, c.view_w, 600}, meta());
    EXPECT_EQ(r.pos.x, c.want_x) << c.view_w << " " << c.content_w;
    EXPECT_EQ(r.size.width, c.want_w) << c.view_w << " " << c.content_w;
  }
}

TEST_F(ContainersTest, DialogFrameCallbacks) {
  struct Case {
    float view_w;
    float want_width;
  };
  // 1300 / 1.3 is 1000; 700 / 1.3 is 538.46, rounded to 538; at 400 the floor of 480 is cut back
  // to 394.
  for (const Case& c : {Case{1300, 1000}, Case{700, 538}, Case{400, 394}}) {
    view(c.view_w, 900);
    UiLayoutInfo in = dialog_width_input({{0, 0}, c.view_w, 900}, meta(), 1.3f, 480);
    EXPECT_EQ(in.width, c.want_width) << c.view_w;
    EXPECT_EQ(in.pos.x, std::round((c.view_w - c.want_width) * 0.5f)) << c.view_w;
    EXPECT_EQ(in.height, 884);
  }
  view(1000, 900);
  // Here 1000 / 2 is above the floor of 240, so the quotient decides.
  EXPECT_EQ(dialog_width_input({{0, 0}, 1000, 900}, meta(), 2, 240).width, 500);

  struct MinCase {
    float view_w, want_min;
  };
  for (const MinCase& c : {MinCase{400, 280}, MinCase{401, 300}, MinCase{1200, 300}}) {
    view(c.view_w, 500);
    EXPECT_EQ(dialog_min_width_limits(meta()).width.min, c.want_min) << c.view_w;
    EXPECT_EQ(dialog_min_width_limits(meta()).width.max, INFINITY);
  }

  // The provider count is noted so that the pushed theme can be dropped afterwards.
  const size_t n = meta().provider_len();
  dialog_theme(meta());
  EXPECT_EQ(meta().theme().text.font_size, 22.0f);
  meta().truncate_providers(n);

  // The padding callback follows the view width unless told to always pad.
  for (bool always : {false, true}) {
    for (float w : {479.0f, 480.0f}) {
      ResponsiveProps p;
      p.child.emplace(StyledBoxRawProps{});
      p.callback = dialog_padding_callback(always);
      Responsive r(std::move(p));
      view(w, 500);
      UiWidgetAncestors none;
      // False is expected even when the padding has just changed, since the callback marks the box
      // itself.
      EXPECT_FALSE(r.callback(r, none, ctx));
      const bool padded = always || w >= 480;
      EXPECT_EQ(r.styled_box()->padding, padded ? (BoxInsets{8, 12, 8, 12}) : BoxInsets{});
    }
  }
}

TEST_F(ContainersTest, ResponsiveCallsOncePerPendingRequest) {
  int calls = 0;
  ResponsiveProps p;
  p.call_after_mounted = true;
  p.child.emplace(StyledBoxRawProps{});
  p.callback = [&calls](Responsive&, UiWidgetAncestors&, UiContext&) {
    ++calls;
    return false;
  };
  Responsive r(std::move(p));
  UiWidgetAncestors none;
  r.on_mounted(ctx);
  // Mounting raises the flag without calling; the count stays at 0 until the status change.
  EXPECT_TRUE(r.st.callback);
  const UiWidgetRect rect = UiWidgetRect::both({0, 0, 100, 50});
  r.prepare_render(rect, data());  // the first prepare asks too: one call serves both
  r.on_status_change(none, ctx);
  r.on_status_change(none, ctx);
  EXPECT_EQ(calls, 1);
  r.prepare_render(rect, data());  // unchanged size
  r.on_status_change(none, ctx);
  EXPECT_EQ(calls, 1);
  // A height one larger is enough to request another call.
  r.prepare_render(UiWidgetRect::both({0, 0, 100, 51}), data());
  r.on_status_change(none, ctx);
  EXPECT_EQ(calls, 2);
  // A view resize event calls back at once and passes on.
  UiEventResult res =
      r.handle_event(box_event_item(UiEvent::view_resized(5), nullptr, 5), none, ctx);
  EXPECT_FALSE(res.consumed());
  // The third call came from the event handler itself, with no status change in between.
  EXPECT_EQ(calls, 3);
}

TEST_F(ContainersTest, CloseButtonPlacementAndOverlays) {
  view(800, 600);
  struct Case {
    Rect content;
    float view_w;
    Rect want;
  };
  // First row: x = 500 + 12 and y = 100 - 12 - 24. Second: 792 is cut to 800 - 12 - 24 = 764 and y
  // is raised from -36 to 12. Third: the upper limit 30 - 12 - 24 = -6 lies under the lower one,
  // so x is 12.
  const Case cases[] = {
      {{100, 100, 500, 400}, 800, {512, 64, 536, 88}},
      {{100, 0, 780, 400}, 800, {764, 12, 788, 36}},  // kept 12 inside
      {{0, 100, 10, 400}, 30, {12, 64, 36, 88}},      // narrower than s + 24: the low bound
  };
  for (const Case& c : cases) {
    view(c.view_w, 600);
    EXPECT_EQ(dialog_close_placement(c.content, meta(), 24), c.want);
  }

  view(800, 600);
  // LayOver with only an overlay is a plain wrapper of it.
  LayOver only(LayOverProps{{}, probe_box({30, 20}, {{SizeHint::FixedWidth, 30, 0}}, true)});
  // The missing base takes no index, so the overlay is child 0.
  EXPECT_EQ(only.children().len(), 1u);
  EXPECT_EQ(only.layout({{5, 5}, 100, 100}, meta()).size, (Size{30, 20}));
  std::vector<SizeHint> hints;
  only.size_hints(meta(), [&](const SizeHint& h) { hints.push_back(h); });
  EXPECT_EQ(hints.size(), 1u);
  LayOver none(LayOverProps{});
  EXPECT_EQ(none.layout({{5, 5}, 100, 100}, meta()), UnitLayoutRes{});
  // RelativeBox without a child: an empty result at the origin.
  RelativeBox rb(RelativeBoxProps{});
  EXPECT_EQ(rb.layout({{5, 5}, 100, 100}, meta()), UnitLayoutRes{});
  RelativeBoxProps rp;
  rp.child = probe_box({1000, 1000});
  rp.size = [](UiWidgetBox&, const UiLayoutInfo& in, const UiContextMeta& m) {
    return dialog_width_input(in, m, 1.3f, 480);
  };
  RelativeBox sized(std::move(rp));
  // 800 / 1.3 is 615.38, rounded to 615, and the height is 600 - 16.
  EXPECT_EQ(sized.layout({{0, 0}, 800, 600}, meta()).size, (Size{615, 584}));
  // SafeArea clips to the visible area; without a child it is an empty widget.
  meta().safe_area = {0, 40, 800, 600};
  UiWidgetBox safe = SafeArea::new_boxed(probe_box({1000, 1000}));
  // The visible area starts at 40, so the origin moves down by 40 and the height shrinks from 600
  // to 560.
  EXPECT_EQ(safe.layout({{0, 0}, 800, 600}, meta()), (UnitLayoutRes{{0, 40}, {800, 560}}));
  EXPECT_NE(SafeArea::new_boxed({}).as_any_mut().downcast<EmptyBox>(), nullptr);
}

}  // namespace
}  // namespace orbgui
