/*
 * Drives OptionList directly, without a window or event loop. The fixture builds a list whose
 * items are row heights, runs the passes in frame() and hands events straight to handle_event,
 * while the callbacks append to activated and selected for comparison. A frame has to run before
 * pointer or tap events, since rows exist from the first layout on. The last test wraps the list
 * in a VScrollBox and carries the posted request to it by hand.
 */
#include "orbgui/ui/ui_widgets/option_list.h"

#include <gtest/gtest.h>

#include <vector>

#include "orbgui/app/app_event.h"
#include "orbgui/ui/ui_node/status_manager.h"
#include "orbgui/ui/ui_view/view_dispatch.h"
#include "orbgui/ui/ui_widgets/widgets_test_leaf.h"

namespace orbgui {
namespace {

using test_support::ProbeLeaf;
using OlList = OptionList<float, float, ProbeLeaf>;

// Items are the heights of their rows' widgets (100 wide).
struct OlFixture {
  // The callbacks capture this, so the fixture has to stay where it was built.
  explicit OlFixture(std::vector<float> heights, BoxInsets pad = {}) {
    ctx.data_unlocked().set_view_size(400, 400, 1);
    ctx.data_unlocked().changes = 0;
    OptionListProps<float, float, ProbeLeaf> p;
    p.items = std::move(heights);
    p.padding = pad;
    p.inflator = WidgetInflatorFns<float, float, ProbeLeaf>{
        [](const float& h, size_t) { return h; }, [](const float&) { return false; },
        [](float& h, size_t) {
          return ProbeLeaf({100, h}, {}, true);
        }};
    p.on_active = [this](ProbeLeaf&, size_t i, std::span<float>) { activated.push_back(i); };
    p.on_select = [this](OlList&, size_t i, UiWidgetAncestors&, UiContext&) {
      selected.push_back(i);
    };
    list = std::make_unique<OlList>(std::move(p));
  }
  UiContextData& data() { return ctx.data_unlocked(); }
  // Passes run in the order the list needs: layout, place, prepare_render. The status bits are
  // cleared at the end, so a later CHANGED bit comes from an event and not from the frame.
  UnitLayoutRes frame(Rect r = {0, 0, 200, 400}) {
    UnitLayoutRes lr = list->layout({r.pos(), r.width(), r.height()}, data().meta);
    list->prepare_render(list->place(r, data()), data());
    StatusManager::replace_bits(*list, UiNodeStatus::CHANGED | UiNodeStatus::CHILDREN_CHANGED, 0);
    return lr;
  }
  UiEventResult send(UiEvent ev) {
    UiWidgetAncestors none;
    return list->handle_event(box_event_item(std::move(ev), nullptr, 1), none, ctx);
  }
  UiEventResult arrow(const char* name, ElementState s) {
    ui_ev::Key k;
    k.physical_key = {true, key_code_from_name(name).value(), 0};
    k.state = s;
    return send(UiEvent::key(k));
  }
  // Declared before list and so destroyed after it.
  UiContext ctx = UiContext::create();
  std::unique_ptr<OlList> list;
  std::vector<size_t> activated;
  std::vector<size_t> selected;
};

TEST(OptionListTest, EmptyListIsFlatAndSwallowsArrows) {
  OlFixture f({});
  EXPECT_EQ(f.frame().size, (Size{0, 0}));
  EXPECT_EQ(f.arrow("ArrowDown", ElementState::Released).code, UiEventResult::STOP);
  EXPECT_EQ(f.arrow("ArrowUp", ElementState::Pressed).code, UiEventResult::STOP);
  EXPECT_FALSE(f.list->st.actived);
}

TEST(OptionListTest, ArrowsMoveOnReleaseAndWrap) {
  struct Step {
    const char* key;
    ElementState state;
    // The value 99 stands for no active row.
    size_t want;
  } steps[] = {
      {"ArrowDown", ElementState::Pressed, 99}, {"ArrowDown", ElementState::Released, 0},
      {"ArrowDown", ElementState::Released, 1}, {"ArrowDown", ElementState::Released, 2},
      {"ArrowDown", ElementState::Released, 0}, {"ArrowUp", ElementState::Released, 2},
      {"ArrowUp", ElementState::Pressed, 2},    {"ArrowUp", ElementState::Released, 1},
  };
  OlFixture f({20, 20, 20});
  f.frame();
  for (const Step& s : steps) {
    EXPECT_EQ(f.arrow(s.key, s.state).code, UiEventResult::STOP);
    if (s.want == 99) {
      EXPECT_FALSE(f.list->st.actived);
    } else {
      EXPECT_EQ(f.list->st.actived, s.want) << s.key;
    }
  }
  // Six releases, six reports; the presses add none.
  EXPECT_EQ(f.activated, (std::vector<size_t>{0, 1, 2, 0, 2, 1}));
  OlFixture up({20, 20});
  up.frame();
  up.arrow("ArrowUp", ElementState::Released);
  EXPECT_EQ(up.list->st.actived, 0u) << "nothing active: both arrows choose the first";
}

TEST(OptionListTest, PointerPicksRowsByBinarySearch) {
  // The 10 high item gets padding_y 1 on each side to reach the minimum of 12.
  OlFixture f({20, 30, 10, 40});  // rows of 20, 30, 12, 40 from y 0
  f.frame();
  // The marks field tells whether the move changes the active row: 49 is still in row 1 (20..50)
  // and 61.9 in row 2 (50..62), while 102 is the bottom edge of the last row, which belongs to no
  // row.
  struct Case {
    float y;
    std::optional<size_t> want;
    bool marks;
  } cases[] = {
      {25, 1, true}, {49, 1, false},           {50, 2, true}, {61.9f, 2, false}, {62, 3, true},
      {0, 0, true},  {102, std::nullopt, true}};
  for (const Case& c : cases) {
    f.activated.clear();
    EXPECT_EQ(f.send(UiEvent::pointer_move(10, c.y)).code, UiEventResult::NOT_CONSUMED);
    EXPECT_EQ(f.list->st.actived, c.want) << c.y;
    EXPECT_EQ((f.list->ui_node()->own_status() & UiNodeStatus::CHANGED) != 0, c.marks) << c.y;
    EXPECT_EQ(f.activated.size(), c.want && c.marks ? 1u : 0u) << c.y;
    // Cleared so that the next case sees its own mark.
    StatusManager::replace_bits(*f.list, UiNodeStatus::CHANGED, 0);
  }
}

TEST(OptionListTest, EnterTapAndNewlineChooseOnce) {
  OlFixture f({20, 20});
  f.frame();
  auto enter = [] {
    ui_ev::Key k;
    k.physical_key = {true, key_code_from_name("Enter").value(), 0};
    return UiEvent::key(k);
  };
  // Code 3 is what choosing returns, even with nothing to report.
  EXPECT_EQ(f.send(enter()).code, 3);
  EXPECT_TRUE(f.selected.empty()) << "nothing active";
  f.list->set_active(1);
  EXPECT_EQ(f.send(enter()).code, 3);
  EXPECT_EQ(f.send(UiEvent::text("\n")).code, 3);
  EXPECT_EQ(f.send(UiEvent::text("x")).code, UiEventResult::NOT_CONSUMED);
  // The tap at y 5 makes row 0 active before it chooses, hence the final 0 in selected.
  EXPECT_EQ(f.send(UiEvent::gesture(GestureEvent::at(GestureEvent::Tap, 0, 5, 5))).code, 3);
  EXPECT_EQ(f.send(UiEvent::gesture(GestureEvent::at(GestureEvent::Click, 0, 5, 5))).code,
            UiEventResult::STOP);
  EXPECT_EQ(f.selected, (std::vector<size_t>{1, 1, 0}));
}

TEST(OptionListTest, TouchRowsAreAtLeast44High) {
  for (bool touch : {false, true}) {
    OlFixture f({20});
    f.data().meta.pointer_mode = touch ? 4 : 0;
    // In touch mode (44 - 20) / 2 = 12 goes on each side; otherwise the minimum of 12 is already
    // met by 20.
    EXPECT_EQ(f.frame().size.height, touch ? 44 : 20);
    EXPECT_EQ(f.list->st.wg_infos[0].padding_y, touch ? 12 : 0);
  }
  // A width wider than the widest row records the narrower one.
  OlFixture w({20}, {0, 4, 0, 6});
  // 100 plus the horizontal insets 4 and 6, out of 200 offered.
  EXPECT_EQ(w.frame().size.width, 110);
  EXPECT_EQ(w.list->st.last_lay_w, 110);
}

TEST(OptionListTest, ActiveRowOutsideTheViewportIsBroughtIntoTheScrollBox) {
  std::vector<AppEvent> posted;
  auto saved = ui_error_hooks().post;
  // The hook is shared, so it is put back at the end of the test.
  ui_error_hooks().post = [&](AppEvent ev) { posted.push_back(std::move(ev)); };
  OlFixture f(std::vector<float>(20, 20));  // 400 high
  f.list->props.ensure_visible = true;
  // Taken before the list moves into the box, for reaching it afterwards.
  OlList* list = f.list.get();
  ScrollBoxProps sp;
  // With this the box provides the viewport that the list looks for.
  sp.inherit = true;
  sp.child = UiWidgetBox(std::move(f.list));
  VScrollBox box(std::move(sp));
  UiContextData& d = f.data();
  auto frame = [&] {
    box.layout({{0, 0}, 200, 100}, d.meta);
    box.prepare_render(box.place({0, 0, 200, 100}, d), d);
  };
  frame();
  list->set_active(2);
  frame();
  EXPECT_TRUE(posted.empty()) << "row 2 is in view";
  list->set_active(10);
  frame();
  ASSERT_EQ(posted.size(), 1u);
  auto* bubble = posted[0].get_if<app_ev::BubbleEvent>();
  ASSERT_TRUE(bubble);
  EXPECT_EQ(bubble->node.get(), list->ui_node().get());
  UiWidgetAncestors none;
  // Takes the place of the event loop: the posted request goes to the box, which adds 220 - 100 =
  // 120 to its offset of 0.
  UiEventResult r = box.handle_event(
      box_event_item(std::move(bubble->command->message), nullptr, 1), none, f.ctx);
  EXPECT_TRUE(r.consumed());
  EXPECT_EQ(box.st.scroll_pos.raw, 120) << "row 10 (200..220) ends the view";
  ui_error_hooks().post = saved;
}

}  // namespace
}  // namespace orbgui
