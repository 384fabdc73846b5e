// The select region: drags across several labels either way, scrolling during a drag, word
// selection, copying with its notices, the wrap rule, lost ends and a large subtree.
#include "orbgui/ui/ui_text/select_region.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "orbgui/services/clipboard.h"
#include "orbgui/test_support/app_test_support.h"
#include "orbgui/test_support/font_fixture.h"
#include "orbgui/ui/ui_context/ui_view.h"
#include "orbgui/ui/ui_node/status_manager.h"
#include "orbgui/ui/ui_text/text_selector.h"
#include "orbgui/ui/ui_view/view_dispatch.h"
#include "orbgui/ui/ui_view/view_root.h"
#include "orbgui/ui/ui_view/view_runtime.h"
#include "orbgui/ui/ui_widgets/flex_container.h"
#include "orbgui/ui/ui_widgets/scroll_box.h"

namespace orbgui {
namespace {

struct SelRegionFonts {
  // The shaper is built from `ts`, so `ts` has to be declared before it: members are initialised
  // in declaration order.
  SelRegionFonts() : ts(test_support::shared_font_fixture()), shaper(ts) {}
  test_support::TestFontSystem ts;
  test_support::FixtureShaper shaper;
};

SelRegionFonts& sel_region_fonts() {
  // One instance for the whole run. Labels keep a plain pointer to its shaper, so it has to
  // outlive every view.
  static SelRegionFonts f;
  return f;
}

UiWidgetBox sel_region_label(const std::string& text) {
  TextRawProps p;
  p.text = UiStr::string(text);
  p.selectable = true;
  auto w = std::make_unique<TextRaw>(std::move(p));
  // Set before the first layout, so that labels are measured with the fixture's fonts and caret
  // positions are repeatable.
  w->st.text.para.shaper = &sel_region_fonts().shaper;
  return UiWidgetBox(std::move(w));
}

struct SelRegionClipboard final : ClipboardBackend {
  std::expected<std::string, std::string> read_text() override { return text; }
  std::expected<void, std::string> write_text(std::string t) override {
    // A refused write leaves the earlier text in place, so a test can tell it from a write that
    // went through.
    if (fail) return std::unexpected(std::string("denied"));
    text = std::move(t);
    return {};
  }
  std::string text;
  bool fail = false;
};

struct SelRegionToasts final : CopyToasts {
  void show_error_toast(std::string_view t, std::string_view m) override {
    // Errors are logged as title, colon, message, so tests can match the title as a prefix;
    // successes become "ok" and the key.
    log.push_back(std::string(t) + ": " + std::string(m));
  }
  void show_success_toast(uint32_t key) override { log.push_back("ok " + std::to_string(key)); }
  std::vector<std::string> log;
};

// A page laying its one child out at (10, 10), 300 wide and `height` high.
class SelRegionPage final : public UiWidgetBase<SelRegionPage> {
 public:
  SelRegionPage(UiWidgetBox child, float height) : kids_(std::move(child)), height_(height) {}
  UiWidgetChildren& children() override { return kids_; }
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) override {
    // The child's slot ignores the space offered: with the default height of 260 it runs from (10,
    // 10) to (310, 270), which leaves a free margin inside a 400 by 300 view.
    const UnitLayoutRes r = kids_.child.run_layout({{10, 10}, 300, height_}, meta);
    child_rect_ = r.rect();
    return {info.pos, {info.width, info.height}};
  }
  UiWidgetRect place_impl(const Rect& rect, UiContextData& ctx) override {
    child_rects_ = kids_.child.run_place(child_rect_, ctx);
    return UiWidgetRect::both(rect);
  }
  void prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) override {
    // The page registers before its child, so a hit test finds the child's widgets above it.
    register_node_rect(rect, ctx);
    kids_.child.run_prepare_render(child_rects_, ctx);
  }
  void render_impl(UiContextData& ctx) override { kids_.child.run_render(ctx); }
  void debug_fmt(std::string& out) const { out += "SelRegionPage"; }
  WidgetNode node;
  OneChild kids_;

 private:
  float height_;
  Rect child_rect_;
  UiWidgetRect child_rects_;
};

// Labels in a column inside a scroll box whose content the installed wrap puts into a region.
struct SelRegionView {
  explicit SelRegionView(const std::vector<std::string>& texts, float height = 260)
      : view(UiContext::create(), make_widget<ViewRoot>()) {
    view.ctx.lock()->set_view_size(400, 300, 1.0f / 1.1f);
    view.window.surface = &surface;
    // The hook must be in place before the scroll box is built, because wrapping happens while it
    // is constructed. It is removed below so that later scroll boxes are not wrapped by accident.
    install_select_region_wrap();
    FlexColumn::Props col;
    for (const std::string& t : texts) col.children.items.push_back(sel_region_label(t));
    ScrollBoxProps sp;
    sp.child = make_widget<FlexColumn>(std::move(col));
    auto scroll = make_widget<VScrollBox>(std::move(sp));
    // Taken before the box moves into the page; the widget itself lives on the heap, so the
    // pointer stays good.
    box = scroll.as_any_mut().downcast<VScrollBox>();
    view_root_of(view)->push_layer(make_widget<SelRegionPage>(std::move(scroll), height),
                                   view.input_focus, view.ctx);
    set_select_region_wrap(nullptr);
    // Labels have no usable rects until a frame has run, and `at` reads them.
    frame();
    region = box->children().get_mut(0).widget_mut().as_any_mut().downcast<SelectRegion>();
  }
  void frame() {
    StatusManager::update(0, true, view.root, view.ctx);
    view.run_frame_passes(false);
  }
  TextRaw& label(size_t i) {
    // Two steps down: child 0 of the region is the column, and the column's children are the
    // labels in the order of the texts.
    UiWidgetChildren& col = region->children().get_mut(0).widget_mut().children();
    return *col.get_mut(i).widget_mut().as_any_mut().downcast<TextRaw>();
  }
  // A point inside label i at byte `at` of its first line.
  Offset at(size_t i, uint32_t byte) {
    TextRaw& l = label(i);
    const CaretPos c = TextRaw::caret_pos(l.st.text, byte, 1);
    const float lh = l.st.style.font_size * l.st.style.line_height_ratio;
    return {l.st.rect.left + c.x + 0.3f, l.st.rect.top + c.y + lh / 2};
  }
  // Sends a gesture through the hit test and along the node path, then runs a frame so that the
  // next point is read from a fresh layout. A result of 255 means that no node there takes
  // gestures.
  uint8_t gesture(GestureEvent g) {
    UiNodePtr n = hit_node(view, g.x, g.y, nullptr, WidgetEventFlags::GESTURE);
    if (!n) return 255;
    const NodeDelivery d =
        deliver_to_node_path(view, *n, box_event_item(UiEvent::gesture(std::move(g)), n, 1));
    frame();
    return d.code;
  }
  GestureEvent drag(uint16_t kind, Offset p) {
    GestureEvent g = GestureEvent::at(kind, GestureEvent::kMouse, p.x, p.y);
    // The position is given twice, as the gesture's own and as a sample; a move may differ in the
    // two, as the handle drag below shows.
    g.samples.push_back({p.x, p.y, 1});
    return g;
  }

  gpu::OffscreenSurface surface;
  UiView view;
  VScrollBox* box = nullptr;
  SelectRegion* region = nullptr;
};

// Plain ASCII, so byte and character offsets agree. In the first row byte 6 follows "alpha ", and
// in the last it follows "fourth" directly.
const std::vector<std::string> kSelRegionTexts = {"alpha beta gamma", "second row here",
                                                  "third row there", "fourth line ends"};

class SelectRegionTest : public test_support::AppLoopTest {};

// Dragging upwards gives the middle rows a reversed range, 15 to 0 for "second row here", yet the
// copied text must be the same, because pieces are read in tree order.
TEST_F(SelectRegionTest, DragsAcrossRowsSelectTailWholeRowsAndHeadEitherWay) {
  struct Case {
    const char* name;
    bool upwards;
  } cases[] = {{"down", false}, {"up", true}};
  for (const Case& c : cases) {
    // A new view for each case, so that no range or drag start carries over.
    SelRegionView v(kSelRegionTexts);
    ASSERT_NE(v.region, nullptr) << "the scroll box wraps its content";
    const Offset p = v.at(0, 6);  // before "beta"
    const Offset q = v.at(3, 6);  // before "line"
    const Offset from = c.upwards ? q : p;
    const Offset to = c.upwards ? p : q;
    // 4 is the code for a consumed drag start; a plain STOP would fail here.
    EXPECT_EQ(v.gesture(v.drag(GestureEvent::DragStart, from)), 4) << c.name;
    (void)v.gesture(v.drag(GestureEvent::DragMove, to));
    EXPECT_TRUE(v.region->st.dragging) << c.name;
    (void)v.gesture(v.drag(GestureEvent::DragEnd, to));
    EXPECT_FALSE(v.region->st.dragging) << c.name;
    ASSERT_TRUE(v.region->has_selection()) << c.name;
    EXPECT_EQ(v.region->selected_text(), "beta gamma\nsecond row here\nthird row there\nfourth")
        << c.name;
    // The joined text alone would not show that each label holds its own part, so one middle row
    // is asked directly.
    EXPECT_EQ(v.label(1).selected_text(), "second row here") << c.name;
  }
}

// The content moves up by one row between press and move. The start has to be shifted by the same
// amount, or it would land one row too low.
TEST_F(SelectRegionTest, ScrollingDuringTheDragKeepsTheStartOnItsCharacter) {
  std::vector<std::string> texts;
  for (int i = 0; i < 30; ++i) texts.push_back("row number " + std::to_string(i));
  SelRegionView v(texts, 120);
  const Offset p = v.at(1, 4);  // before "number" of row 1
  (void)v.gesture(v.drag(GestureEvent::DragStart, p));
  // The distance between two tops includes any gap between rows, so the scroll is exactly one row.
  const float row = v.label(1).st.rect.top - v.label(0).st.rect.top;
  v.box->scroll_box_set_offset(row);
  // Without this frame the labels' rects would still be those from before the scroll, and so would
  // the next point.
  v.frame();
  // The pointer now stands over row 2's text: the start stays in row 1.
  (void)v.gesture(v.drag(GestureEvent::DragMove, v.at(3, 3)));
  ASSERT_TRUE(v.region->has_selection());
  EXPECT_EQ(v.region->st.select_start->node.get(), v.label(1).node.ptr.get());
  // Byte 4 of "row number 1" is the "n", which is why the copied text begins with "number 1".
  EXPECT_EQ(v.region->st.select_start->pos.bytes, 4u);
  EXPECT_EQ(v.region->selected_text(), "number 1\nrow number 2\nrow");
}

TEST_F(SelectRegionTest, DoubleClickSelectsOneWordAndAPressClears) {
  SelRegionView v(kSelRegionTexts);
  GestureEvent dbl = GestureEvent::at(GestureEvent::Click, GestureEvent::kMouse, 0, 0);
  // Bytes 6 to 8 hold "row", so 7 lies between its letters and the word has to grow in both
  // directions.
  const Offset w = v.at(2, 7);  // inside "row" of "third row there"
  dbl.x = w.x;
  dbl.y = w.y;
  // A count of 1 marks the second click of a double click; the copy below with 0 is a single one.
  dbl.count = 1;
  (void)v.gesture(dbl);
  ASSERT_TRUE(v.region->has_selection());
  EXPECT_EQ(v.region->selected_text(), "row");
  // The cycle that follows the word search must not spill into the neighbouring row.
  EXPECT_EQ(v.label(1).selected_text(), "");
  GestureEvent once = dbl;
  once.count = 0;
  (void)v.gesture(once);
  EXPECT_FALSE(v.region->has_selection());
  EXPECT_EQ(v.label(2).selected_text(), "");
}

TEST_F(SelectRegionTest, CopyJoinsPiecesAndReportsTheClipboard) {
  SelRegionView v(kSelRegionTexts);
  auto clip = std::make_unique<SelRegionClipboard>();
  // The raw pointer is kept because ownership passes to the clipboard; it is valid only until the
  // close below.
  SelRegionClipboard* board = clip.get();
  Clipboard::install(std::move(clip));
  SelRegionToasts toasts;
  (void)v.region->select_cycle(v.at(1, 7), v.at(2, 5), false);
  ASSERT_TRUE(v.region->has_selection());
  EXPECT_TRUE(v.region->copy_selection(toasts));
  EXPECT_EQ(board->text, "row here\nthird");
  EXPECT_EQ(toasts.log, (std::vector<std::string>{"ok 47"}));
  // The three outcomes run in order on one log, each adding one entry: written, refused, then no
  // clipboard at all.
  board->fail = true;
  EXPECT_FALSE(v.region->copy_selection(toasts));
  ASSERT_EQ(toasts.log.size(), 2u);
  EXPECT_EQ(toasts.log[1].rfind("Operation failed", 0), 0u) << toasts.log[1];
  Clipboard::close();
  EXPECT_FALSE(v.region->copy_selection(toasts));
  ASSERT_EQ(toasts.log.size(), 3u);
  EXPECT_EQ(toasts.log[2].rfind("Cannot connect to clipboard", 0), 0u) << toasts.log[2];
  EXPECT_TRUE(v.region->has_selection()) << "a failed copy keeps the selection";
}

TEST_F(SelectRegionTest, WrapNeverNestsAndALostEndIsReportedNotFatal) {
  UiWidgetBox inner = select_region_wrap(sel_region_label("x"));
  SelectRegion* r = inner.as_any_mut().downcast<SelectRegion>();
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(inner.aux_flag());
  UiWidgetBox outer = select_region_wrap(std::move(inner));
  // Comparing with the pointer from before the move shows that the same widget came back, not a
  // new region around it.
  EXPECT_EQ(outer.as_any_mut().downcast<SelectRegion>(), r);
  // A scroll box inside the region's scroll box makes no second region around a region.
  install_select_region_wrap();
  ScrollBoxProps sp;
  sp.child = std::move(outer);
  VScrollBox nested(std::move(sp));
  set_select_region_wrap(nullptr);
  // The region passes through the scroll box's own wrapping unchanged as well.
  EXPECT_EQ(nested.children().get_mut(0).widget_mut().as_any_mut().downcast<SelectRegion>(), r);

  SelRegionView v(kSelRegionTexts);
  (void)v.region->select_cycle(v.at(0, 2), v.at(1, 3), false);
  ASSERT_TRUE(v.region->has_selection());
  // An end whose widget left the subtree: the cycle keeps the points and says so.
  UiNodePtr gone = UiNode::new_node();
  v.region->st.select_start->node = gone;
  EXPECT_FALSE(v.region->locate(*v.region->st.select_start));
  // Keeping the start is essential: otherwise the first round would replace the stray end by the
  // nearest caret and nothing would be lost. Here round 1 reports the loss and round 2 ends the
  // cycle.
  const SelectCycleReport rep = v.region->select_cycle(v.at(0, 2), v.at(1, 3), true);
  EXPECT_TRUE(rep.lost_end);
  EXPECT_LE(rep.rounds, 8);
  // Clearing does not depend on the ends being located, so it works with one of them stray.
  v.region->clear_selection();
  EXPECT_FALSE(v.region->has_selection());
}

TEST_F(SelectRegionTest, ThousandsOfLabelsWalkOnlyTheOverlappingOnes) {
  // SEL_REGION_LABELS=10000 runs the full-size case; the suite keeps to a few thousand.
  const char* env = std::getenv("SEL_REGION_LABELS");
  std::vector<std::string> texts(env ? std::strtoul(env, nullptr, 10) : 3'000, "word word");
  SelRegionView v(texts);
  // From byte 1 of row 2 to byte 6 of row 4: "ord word", the whole of row 3, then "word w".
  const SelectCycleReport rep = v.region->select_cycle(v.at(2, 1), v.at(4, 6), false);
  EXPECT_LE(rep.rounds, 8);
  EXPECT_EQ(v.region->selected_text(), "ord word\nword word\nword w");
  // The column, its three rows and their near neighbours, not the whole list.
  EXPECT_LT(v.region->walk_visits, 12u);
}

TEST_F(SelectRegionTest, LongPressShowsTheOverlayWhoseCopyMatchesTheKeys) {
  // Rows enough below the word for the knobs to hang under the carets.
  std::vector<std::string> texts = kSelRegionTexts;
  texts.insert(texts.end(), 6, "more");
  SelRegionView v(texts);
  auto clip = std::make_unique<SelRegionClipboard>();
  SelRegionClipboard* board = clip.get();
  Clipboard::install(std::move(clip));
  SelRegionToasts toasts;
  // The hook captures the local log by reference, so it is removed before the test ends.
  set_copy_toasts_for([&](UiNode&) -> CopyToasts* { return &toasts; });
  EXPECT_EQ(v.region->children().len(), 1u);
  const Offset w = v.at(1, 8);  // inside "row"
  // The touch source matters: the same word chosen by mouse would show no overlay.
  EXPECT_EQ(v.gesture(GestureEvent::at(GestureEvent::LongPress, GestureEvent::kTouch, w.x, w.y)),
            UiEventResult::STOP);
  ASSERT_EQ(v.region->selected_text(), "row");
  ASSERT_TRUE(v.region->st.show_selector);
  ASSERT_EQ(v.region->children().len(), 2u);
  SelectorCore& sel = v.region->selector->core;
  // The overlay is child 1, after the content, and its node is the selector's own.
  EXPECT_EQ(v.region->children().get_mut(1).widget_mut().ui_node(), sel.node.ptr);
  // Both areas are the region clipped to the view; the handles sit on the word's ends.
  EXPECT_EQ(sel.vis_area, v.region->node.ptr->visible_rect().clip_to({0, 0, 400, 300}));
  EXPECT_EQ(sel.vis_area, sel.select_area);
  const Rect start = *v.region->locate(*v.region->st.select_start);
  EXPECT_FLOAT_EQ(sel.handles[0].st.hited_bottom_center.x, (start.left + start.right) / 2);
  // The handle's rect is 2 wide around the caret's middle, whatever the caret itself measures.
  EXPECT_FLOAT_EQ(sel.handles[0].st.hited.width(), 2);

  // The bar's "Copy" gives what Ctrl+C gives.
  ASSERT_EQ(sel.options.item_rects.size(), 1u);
  const Offset copy = sel.options.item_rects[0].center();
  EXPECT_EQ(v.gesture(GestureEvent::at(GestureEvent::Tap, GestureEvent::kTouch, copy.x, copy.y)),
            UiEventResult::STOP);
  EXPECT_EQ(board->text, "row");
  // Emptied first, so that the second copy has to write the text again to pass.
  board->text.clear();
  ASSERT_TRUE(v.region->apply_edit(TextEditEv::of(EditCmd::Copy)));
  EXPECT_EQ(board->text, "row");

  // Dragging the end handle one row down extends the selection across the rows.
  SelectorHandle& end = sel.handles[1];
  // Grabbed by the knob, which hangs below the caret, so the handle has to allow for that offset
  // when it reports its point.
  const Offset grab = end.st.knob.center();
  GestureEvent ds = GestureEvent::at(GestureEvent::DragStart, GestureEvent::kTouch, grab.x, grab.y);
  ds.samples = {{grab.x, grab.y, 1}};
  EXPECT_EQ(v.gesture(ds), 4);
  const float dy = v.label(2).st.rect.top - v.label(1).st.rect.top;
  GestureEvent dm = GestureEvent::at(GestureEvent::DragMove, GestureEvent::kTouch, grab.x, grab.y);
  // Only the sample moves, by one row; the gesture's own position stays at the grab.
  dm.samples = {{grab.x, grab.y + dy, 2}};
  // Sent straight to the handle's node and not through a hit test, as a captured drag goes on
  // wherever the pointer is.
  deliver_to_node_path(v.view, *end.node.ptr,
                       box_event_item(UiEvent::gesture(dm), end.node.ptr, 1));
  v.frame();
  const std::string across = v.region->selected_text();
  // Only the prefix is fixed, since the byte reached in the lower row depends on the fonts'
  // widths.
  EXPECT_EQ(across.rfind("row here\nthird ", 0), 0u) << across;
  // "row here" and the line break take 9 bytes, so the rest must be what label 2 itself holds.
  EXPECT_EQ(v.label(2).selected_text(), across.substr(9));

  // Hiding keeps the highlighted selection; a new press clears it.
  EXPECT_EQ(v.gesture(GestureEvent::at(GestureEvent::Tap, GestureEvent::kTouch, 395, 295)),
            UiEventResult::STOP);
  EXPECT_FALSE(v.region->st.show_selector);
  EXPECT_EQ(v.region->children().len(), 1u);
  EXPECT_EQ(v.region->selected_text(), across);
  // The same place as the long press, but with the mouse: the press drops the ends and leaves no
  // overlay behind.
  GestureEvent press = GestureEvent::at(GestureEvent::Click, GestureEvent::kMouse, w.x, w.y);
  (void)v.gesture(press);
  EXPECT_FALSE(v.region->has_selection());
  set_copy_toasts_for(nullptr);
  Clipboard::close();
}

}  // namespace
}  // namespace orbgui
