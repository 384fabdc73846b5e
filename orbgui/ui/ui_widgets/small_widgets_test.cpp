/*
 * Checks the small widgets by running their layout, place, prepare and render steps by hand
 * against one context with a 300 by 200 view. Drawing is judged by the vertices a render call
 * appends: a test notes the vertex count, renders, then looks at what came after. The last test
 * compares the popup and theme routines with tables of expected values and checks the two-child
 * collection and the default box.
 */
#include "orbgui/ui/ui_widgets/small_widgets.h"

#include <gtest/gtest.h>

#include "orbgui/ui/ui_context/render_ops.h"
#include "orbgui/ui/ui_widgets/widgets_test_leaf.h"

namespace orbgui {
namespace {

using test_support::probe_box;

// ctx is initialised before the constructor body runs, although it is declared last, so the body
// can already set the view size through it.
struct SmallWidgetsTest : ::testing::Test {
  SmallWidgetsTest() {
    meta().view_scale.width = 300;
    meta().view_scale.height = 200;
  }
  UiContextData& data() { return ctx.data_unlocked(); }
  UiContextMeta& meta() { return data().meta; }
  // The colours of the vertices drawn since `from`.
  std::vector<uint32_t> colours_from(size_t from) {
    std::vector<uint32_t> out;
    for (size_t i = from; i < data().render.vertexs.size(); ++i) {
      // Only neighbouring repeats are merged, so an outline of one colour gives one entry, while a
      // colour that returns after another is listed again.
      if (out.empty() || out.back() != data().render.vertexs[i].color) {
        out.push_back(data().render.vertexs[i].color);
      }
    }
    return out;
  }
  UiContext ctx = UiContext::create();
};

TEST_F(SmallWidgetsTest, SortCellOutlineColours) {
  const UiTheme& theme = meta().theme();
  const uint32_t green = Color::rgba(0x22, 0xC5, 0x5E, 0xFF).to_u32();
  struct Case {
    bool first, second;
    std::vector<uint32_t> want;
  };
  // With both marks set the primary colour is wanted, which pins the precedence. The unmarked case
  // wants no vertices, so it also shows that the child draws none.
  const Case cases[] = {
      {false, false, {}},
      {false, true, {green}},
      {true, false, {theme.pri_color.to_u32()}},
      {true, true, {theme.pri_color.to_u32()}},
  };
  for (const Case& c : cases) {
    auto st = SortCell::new_state(c.second);
    st->first_mark = c.first;
    SortCell cell(probe_box({10, 10}), st);
    cell.prepare_render(UiWidgetRect::both({10, 10, 90, 50}), data());
    // Counted after preparing, so only what render appends is compared.
    const size_t before = data().render.vertexs.size();
    cell.render(data());
    EXPECT_EQ(colours_from(before), c.want) << c.first << c.second;
    EXPECT_EQ(st->rect, (Rect{10, 10, 90, 50}));
  }
  // A new rect is tessellated again before it is drawn.
  auto st = SortCell::new_state(true);
  SortCell cell(probe_box({10, 10}), st);
  cell.prepare_render(UiWidgetRect::both({0, 0, 40, 40}), data());
  // A copy is needed because the next prepare replaces the outline in the shared state.
  const std::vector<Offset> small = st->outline;
  cell.prepare_render(UiWidgetRect::both({0, 0, 80, 40}), data());
  EXPECT_NE(st->outline, small);
  float right = 0;
  for (const Offset& p : st->outline) right = std::max(right, p.x);
  // The largest x matches the width of 80, so the 2-wide stroke stays within the rect apart from
  // the tolerance.
  EXPECT_NEAR(right, 80, 0.01);
}

TEST_F(SmallWidgetsTest, SettingHoverRowLineAndFrames) {
  // One width and one height hint, so zero padding is shown to leave both axes unchanged.
  const std::vector<SizeHint> hints{{SizeHint::FixedWidth, 50, 0}, {SizeHint::MinHeight, 9, 0}};
  SettingHoverRow plain(probe_box({10, 10}, hints), {});
  std::vector<SizeHint> got;
  plain.size_hints(meta(), [&](const SizeHint& h) { got.push_back(h); });
  EXPECT_EQ(got, hints);

  // The insets add 10 on the left and right, and 4 above and 1 below, which turns the 100 by 20
  // child into 120 by 25.
  SettingHoverRow row(probe_box({100, 20}), {4, 10, 1, 10});
  EXPECT_EQ(row.layout({{0, 0}, 300, 100}, meta()).size, (Size{120, 25}));
  UiWidgetRect r = row.place({0, 0, 120, 25}, data());
  row.prepare_render(r, data());
  EXPECT_EQ(row.st.line_rect, (Rect{10, 23, 110, 25}));  // inside although the pad is 1

  UiWidgetAncestors none;
  auto send = [&](UiEvent ev) {
    UiEventResult res = row.handle_event(box_event_item(std::move(ev), nullptr, 0), none, ctx);
    EXPECT_EQ(res.code, UiEventResult::NOT_CONSUMED);
  };
  // False means the pointer is inside. Of the three events only this first one changes the state,
  // hence a single frame request.
  send(UiEvent::hover(false));
  send(UiEvent::hover(false));  // moving within the row
  send(UiEvent::pointer_move(3, 3));
  EXPECT_TRUE(row.st.hovered);
  EXPECT_EQ(row.frame_requests, 1u);
  const size_t before = data().render.vertexs.size();
  row.render(data());
  EXPECT_EQ(colours_from(before),
            (std::vector<uint32_t>{meta().theme().pri_color.with_alpha(0x78).to_u32()}));
  send(UiEvent::hover(true));
  EXPECT_EQ(row.frame_requests, 2u);
  // The count must not grow once the pointer has left, as the line is the only thing this row
  // draws.
  const size_t after = data().render.vertexs.size();
  row.render(data());
  EXPECT_EQ(data().render.vertexs.size(), after);
}

TEST_F(SmallWidgetsTest, RoutinesTable) {
  struct Case {
    Rect anchor;
    bool match;
    uint8_t side;
    Rect want;
  };
  // The view shrinks to {5, 5, 295, 195}. For side 3 an anchor at 0 gives -5, which is raised to 5
  // and leaves an empty area. The last row shows that side 1 ignores the width match.
  const Case cases[] = {
      {{100, 50, 150, 80}, false, 1, {155, 5, 295, 195}},
      {{250, 50, 300, 80}, false, 1, {295, 5, 295, 195}},  // at the right edge: empty
      {{100, 50, 150, 80}, false, 2, {5, 85, 295, 195}},
      {{100, 50, 150, 80}, true, 2, {100, 85, 150, 195}},
      {{100, 50, 150, 80}, false, 3, {5, 5, 95, 195}},
      {{0, 50, 2, 80}, false, 3, {5, 5, 5, 195}},
      {{100, 50, 150, 80}, true, 0, {100, 5, 150, 45}},
      {{100, 50, 150, 80}, true, 1, {155, 5, 295, 195}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(popup_side_area(c.anchor, c.match, c.side, meta()), c.want) << int(c.side);
  }

  struct Accent {
    ThemeType ty;
    Color want;
  };
  const Color outside = UiTheme::for_mode(false).pri_color;
  // The value 7 stands for a type the routine does not handle, so the colour from outside must
  // survive.
  for (const Accent& a : {Accent{ThemeType::Light, Color::rgba(21, 101, 192, 255)},
                          Accent{ThemeType::Dark, Color::rgba(61, 135, 217, 255)},
                          Accent{static_cast<ThemeType>(7), outside}}) {
    UiTheme t = UiTheme::for_mode(false);
    t.ty = a.ty;
    // Two themes are pushed per pass, the test's own and the accent one. Cutting back to this
    // length drops both before the next pass.
    const size_t n = meta().provider_len();
    meta().provide_theme(t);
    settings_accent_theme(meta());
    EXPECT_EQ(meta().theme().pri_color, a.want) << int(a.ty);
    meta().truncate_providers(n);
  }

  TwoChildren two(probe_box({1, 1}), probe_box({2, 2}));
  EXPECT_EQ(two.len(), 2u);
  EXPECT_EQ(&two.get_mut(1), static_cast<UiWidget*>(&two.second));
  UiWidgetBox wrapped = build_widget_with_defaults(probe_box({7, 8}, {}, true));
  ASSERT_NE(wrapped.as_any_mut().downcast<StyledBoxRaw>(), nullptr);
  EXPECT_EQ(wrapped.as_any_mut().downcast<StyledBoxRaw>()->style, BoxStyle{});
  // The default style adds no space, so the wrapped box keeps the child's 7 by 8.
  EXPECT_EQ(wrapped.layout({{0, 0}, 100, 100}, meta()).size, (Size{7, 8}));
  std::string dbg;
  Rect{1, 2, 3, 4}.debug_fmt(dbg);
  EXPECT_EQ(dbg.substr(0, 4), "Rect");
}

}  // namespace
}  // namespace orbgui
