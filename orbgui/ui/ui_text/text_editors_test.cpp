// The text field and the text area as widgets: their update, layout, prepare and render
// passes, the event handling through the view's dispatch, the clear button, the change and
// commit callbacks, composition and the caret blink.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "orbgui/app/event_loop.h"
#include "orbgui/platform/key_code.h"
#include "orbgui/platform/x11/x11_shell.h"
#include "orbgui/services/clipboard.h"
#include "orbgui/test_support/app_test_support.h"
#include "orbgui/test_support/fake_xim.h"
#include "orbgui/test_support/font_fixture.h"
#include "orbgui/test_support/x_app_fixture.h"
#include "orbgui/text/edit/test_support/fake_ed_owner.h"
#include "orbgui/ui/ui_context/ui_context_meta.h"
#include "orbgui/ui/ui_context/ui_view.h"
#include "orbgui/ui/ui_input/app_window_create.h"
#include "orbgui/ui/ui_node/status_manager.h"
#include "orbgui/ui/ui_text/text_area.h"
#include "orbgui/ui/ui_text/text_area_hooks.h"
#include "orbgui/ui/ui_text/text_field.h"
#include "orbgui/ui/ui_text/text_selector.h"
#include "orbgui/ui/ui_view/view_dispatch.h"
#include "orbgui/ui/ui_view/view_root.h"
#include "orbgui/ui/ui_view/view_runtime.h"

namespace orbgui {
namespace {

// Both are statics, built in this order because the shaper refers to the font system. They last
// for the process, so the raw pointers the editors keep stay valid.
test_support::FixtureShaper& ed_widget_shaper() {
  static test_support::TestFontSystem ts(test_support::shared_font_fixture());
  static test_support::FixtureShaper s(ts);
  return s;
}

// A controllable UI clock for the blink and the scroll windows.
struct EdWidgetClock {
  // The installed function captures `this`. Tests declare the clock before their views, so that it
  // is destroyed after them and the default clock returns last.
  EdWidgetClock() {
    set_text_ed_clock([this] { return now; });
  }
  ~EdWidgetClock() { set_text_ed_clock(nullptr); }
  // Time stands still unless a test moves this value, so a blink comes due only when a test says
  // so.
  uint64_t now = 1'000'000;
};

// A page that hosts one editor at a fixed place. Layout stores the child's rectangle, and placing
// and preparing reuse it, so the layout pass has to come first.
class EdWidgetPage final : public UiWidgetBase<EdWidgetPage> {
 public:
  EdWidgetPage(UiWidgetBox w, float width) : kids_(std::move(w)), width_(width) {}
  UiWidgetChildren& children() override { return kids_; }
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) override {
    // The width is the test's and the height is the one offered to the page, so an editor's own
    // height rules can be observed.
    UiLayoutInfo in{{10, 10}, width_, info.height};
    const UnitLayoutRes r = kids_.child.layout_with_hints(in, meta);
    child_rect_ = r.rect();
    // The page reports the whole offer as its size, not the editor's; the editor's size is read
    // from `child_rect_`.
    return {info.pos, {info.width, info.height}};
  }
  UiWidgetRect place_impl(const Rect& rect, UiContextData& ctx) override {
    (void)kids_.child.place(child_rect_, ctx);
    return UiWidgetRect::both(rect);
  }
  void prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) override {
    register_node_rect(rect, ctx);
    kids_.child.prepare_render(UiWidgetRect::both(child_rect_), ctx);
  }
  void render_impl(UiContextData& ctx) override { kids_.child.render(ctx); }
  void debug_fmt(std::string& out) const { out += "EdWidgetPage"; }
  WidgetNode node;
  OneChild kids_;
  // Public because `EdWidgetView::rect` hands it to the tests, which aim their gestures and check
  // sizes with it.
  Rect child_rect_;

 private:
  float width_;
};

// One editor at (10, 10) in a view of 400 × 300 at scale 1, its events delivered as the
// window's input queue delivers them; the clipboard is a fake.
template <class W>
struct EdWidgetView {
  explicit EdWidgetView(std::unique_ptr<W> w, float width = 300)
      : view(UiContext::create(), make_widget<ViewRoot>()) {
    view.ctx.lock()->set_view_size(400, 300, 1.0f / 1.1f);
    view.window.surface = &surface;
    // Set before the `frame()` at the end of this constructor, so that the first layout already
    // shapes with the fixture's fonts.
    w->st.shaper = &ed_widget_shaper();
    // Taken before the ownership moves into the page. Like `page_`, it is borrowed and valid while
    // the view holds the layer.
    ed = w.get();
    auto page = make_widget<EdWidgetPage>(UiWidgetBox(std::move(w)), width);
    page_ = page.as_any_mut().template downcast<EdWidgetPage>();
    view_root_of(view)->push_layer(std::move(page), view.input_focus, view.ctx);
    // The first frame runs here, so callbacks for the initial props are already in a test's log
    // when the constructor returns.
    frame();
  }
  // Runs before the members are destroyed, so callbacks still posted, such as the clear button's,
  // are collected while the view and its editor exist.
  ~EdWidgetView() { test_support::collect_posted_events(); }

  // Statuses such as focus are brought up to date before the passes, so the passes work with the
  // new ones.
  void frame() {
    StatusManager::update(0, true, view.root, view.ctx);
    view.run_frame_passes(false);
  }
  // Runs what the widget posted for after the pass (the clear button's visibility).
  void run_posted() {
    // Made on the first use and then shared by the views of this editor type.
    static AppCtxRef app = test_support::make_test_ctx();
    test_support::run_one_iteration(app);
  }
  // Sends the event straight to the editor's node path, without hit testing and whether or not it
  // has the focus. The frame afterwards lets the widget settle before a test looks at it.
  uint8_t deliver(UiEvent ev) {
    const NodeDelivery d =
        deliver_to_node_path(view, *ed->node.ptr, box_event_item(std::move(ev), ed->node.ptr, 1));
    frame();
    return d.code;
  }
  uint8_t type(std::string text) { return deliver(UiEvent::text(std::move(text))); }
  uint8_t key(std::string_view name, uint32_t mods = 0) {
    ui_ev::Key k;
    // `value()` throws for a name without a code, so a misspelt key fails the test instead of
    // sending a wrong key.
    k.physical_key = {true, key_code_from_name(name).value(), 0};
    k.modifiers = mods;
    return deliver(UiEvent::key(k));
  }
  uint8_t focus(bool gained) { return deliver(UiEvent::focus(gained)); }
  // Unlike `deliver`, this finds its target by hit testing, so a click can land on a child such as
  // the clear button. 255 means that no node takes gestures at the point.
  uint8_t click(float x, float y, uint16_t count = 0) {
    GestureEvent g = GestureEvent::at(GestureEvent::Click, GestureEvent::kMouse, x, y);
    g.count = count;
    UiNodePtr n = hit_node(view, x, y, nullptr, WidgetEventFlags::GESTURE);
    if (!n) return 255;
    const NodeDelivery d =
        deliver_to_node_path(view, *n, box_event_item(UiEvent::gesture(g), n, 1));
    frame();
    return d.code;
  }
  Rect rect() const { return page_->child_rect_; }

  // Declared before `view`, which holds a pointer to it, so that it is destroyed after the view.
  gpu::OffscreenSurface surface;
  UiView view;
  W* ed = nullptr;

 private:
  EdWidgetPage* page_ = nullptr;
};

using FieldView = EdWidgetView<TextField>;

// The clipboard service's backend in memory; a read can fail as a capped transfer does.
struct EdWidgetClipboard final : ClipboardBackend {
  std::expected<std::string, std::string> read_text() override {
    if (fail_read) return std::unexpected(std::string("the clipboard text is over 64 MiB"));
    return text;
  }
  std::expected<void, std::string> write_text(std::string t) override {
    text = std::move(t);
    return {};
  }
  // Tests write it directly to prepare a paste and read it to see what a copy stored.
  std::string text;
  bool fail_read = false;
};

// `changes` and `froms` grow together, so entries at the same index belong to one report.
struct EdCallbackLog {
  std::vector<std::string> changes;
  std::vector<TextOnChangeFrom> froms;
  int full = 0;
  std::vector<std::string> commits;
  std::vector<int> observed;  // TextFieldEv kinds
};

// The callbacks hold a reference to `log`, so it must outlive the field; tests declare it before
// the view.
TextFieldProps logged_field_props(EdCallbackLog& log) {
  TextFieldProps p;
  p.on_change = [&log](std::string_view t, TextOnChangeFrom f) {
    log.changes.emplace_back(t);
    log.froms.push_back(f);
  };
  p.on_change_full = [&log](TextField&, TextOnChangeFrom) { ++log.full; };
  p.on_commit = [&log](std::string_view t, UiContext&) { log.commits.emplace_back(t); };
  p.on_ev = [&log](const TextFieldEv& e, TextField&, UiWidgetAncestors&, UiContext&) {
    log.observed.push_back(static_cast<int>(e.kind));
  };
  return p;
}

class TextFieldWidget : public test_support::AppLoopTest {};

// Follows a field from its first frame through focus and typing to the arrival of the clear
// button, checking the callbacks on the way.
TEST_F(TextFieldWidget, BuiltShownAndTypedInto) {
  EdWidgetClock clock;
  EdCallbackLog log;
  TextFieldProps p = logged_field_props(log);
  p.placeholder = UiStr::str("Search");
  FieldView v(TextField::create(std::move(p)));
  TextField& f = *v.ed;
  // The first update of a field without a text tells the owner once, with `Props`.
  EXPECT_EQ(log.changes, (std::vector<std::string>{""}));
  EXPECT_EQ(log.froms, (std::vector<TextOnChangeFrom>{TextOnChangeFrom::Props}));
  // Height: 16 × the theme's line height + 5 + 5; the whole offered width.
  EXPECT_FLOAT_EQ(v.rect().height(), 16 * f.st.t_style.line_height_ratio + 10);
  EXPECT_FLOAT_EQ(v.rect().width(), 300);
  ASSERT_TRUE(f.st.placeholder);
  EXPECT_EQ(f.st.placeholder->text, "Search");
  EXPECT_EQ(f.children().len(), 0u);

  v.focus(true);
  EXPECT_TRUE(f.focused());
  EXPECT_EQ(v.type("héllo"), UiEventResult::STOP);
  EXPECT_EQ(f.text(), "héllo");
  // The caret counts bytes, not characters: "é" takes two, so the five letters of "héllo" end at
  // 6.
  EXPECT_EQ(f.st.st.caret, 6u);
  EXPECT_EQ(log.changes.back(), "héllo");
  EXPECT_EQ(log.froms.back(), TextOnChangeFrom::Edit);
  // `on_change_full` is told once for each `on_change`, the initial report included.
  EXPECT_EQ(log.full, static_cast<int>(log.changes.size()));
  // The clear button comes one frame after the first character: its visibility is posted.
  EXPECT_EQ(f.children().len(), 0u);
  // The posted callback only sets the flag's new value in motion; the frame after it is what
  // builds the button as a child.
  v.run_posted();
  v.frame();
  EXPECT_TRUE(f.st.show_clear_btn);
  EXPECT_EQ(f.children().len(), 1u);
}

TEST_F(TextFieldWidget, NewTextClearButtonAndDisabledField) {
  EdWidgetClock clock;
  EdCallbackLog log;
  TextFieldProps p = logged_field_props(log);
  p.text = UiStr::str("abc");
  FieldView v(TextField::create(std::move(p)));
  TextField& f = *v.ed;
  // A text from the props: two `Props` reports of the same text, the caret at its end, and
  // one undo step back to the empty text.
  EXPECT_EQ(log.changes, (std::vector<std::string>{"abc", "abc"}));
  EXPECT_EQ(log.froms,
            (std::vector<TextOnChangeFrom>{TextOnChangeFrom::Props, TextOnChangeFrom::Props}));
  EXPECT_EQ(f.st.st.caret, 3u);
  f.set_text("hello");
  v.frame();
  // The two initial reports plus two more for the new text.
  EXPECT_EQ(log.changes.size(), 4u);
  EXPECT_EQ(log.changes.back(), "hello");
  EXPECT_EQ(f.st.st.caret, 5u);
  // Called on the editing state itself, past the widget's event handling. One undo brings back
  // "abc", so `set_text` made a single step.
  f.st.st.undo();
  EXPECT_EQ(f.text(), "abc");
  f.st.st.redo();
  EXPECT_EQ(f.text(), "hello");
  // Lets the widget take up the undo and redo made behind its back before the button is looked at.
  v.frame();

  // The clear button: shown through the posted callback, a click empties the text in one
  // undoable step told as `Edit` to both callbacks.
  v.run_posted();
  v.frame();
  ASSERT_TRUE(f.st.show_clear_btn);
  const EdRect box = f.st.st.clear_button_rect();
  // The button's width follows the content height; a pixel of tolerance leaves room for rounding.
  EXPECT_NEAR(box.width(), 0.9f * f.st.st.content_rect().height(), 1.0f);
  EXPECT_LE(box.r, f.st.st.content_rect().r + 0.5f);
  // Counts are taken afresh here, so the checks below measure the click alone and not the undo and
  // redo before it.
  const size_t before = log.changes.size();
  const int full_before = log.full;
  // Aimed at the middle of the box, so hit testing delivers it to the button's node.
  EXPECT_EQ(v.click((box.l + box.r) / 2, (box.t + box.b) / 2), UiEventResult::STOP);
  EXPECT_EQ(f.text(), "");
  EXPECT_EQ(log.changes.size(), before + 1);
  EXPECT_EQ(log.froms.back(), TextOnChangeFrom::Edit);
  EXPECT_EQ(log.full, full_before + 1);
  // Hiding is posted just like showing, so it too needs the callback and then a frame.
  v.run_posted();
  v.frame();
  EXPECT_FALSE(f.st.show_clear_btn);
  EXPECT_FALSE(f.st.clear_btn.btn) << "the hidden button is dropped";
  // The text the button removed comes back whole with one undo.
  f.st.st.undo();
  EXPECT_EQ(f.text(), "hello");

  // Disabled: never a clear button, and a thin bottom line even when focused.
  TextFieldProps dp;
  dp.disabled = true;
  dp.text = UiStr::str("x");
  FieldView d(TextField::create(std::move(dp)));
  // Focus is given on purpose: being disabled has to win over being focused.
  d.focus(true);
  d.run_posted();
  d.frame();
  EXPECT_FALSE(d.ed->st.show_clear_btn);
  EXPECT_FALSE(d.ed->st.clear_btn.btn);
  // The initialisers are in the order focused, disabled, so this first one is focused and disabled
  // at once.
  EXPECT_EQ(ed_bottom_line_height({true, true}), 1.0f);
  EXPECT_EQ(ed_bottom_line_height({true, false}), 2.0f);
  EXPECT_EQ(ed_bottom_line_height({false, false}), 1.0f);
  const UiContextMeta& meta = d.view.ctx.data_unlocked().meta;
  // A focused but disabled field has the same line colour as an unfocused one.
  EXPECT_EQ(ed_bottom_line_color(meta, {true, true}), ed_bottom_line_color(meta, {false, false}));
  EXPECT_NE(ed_bottom_line_color(meta, {true, false}), ed_bottom_line_color(meta, {false, false}));
}

// A blink recolours the recorded caret quad in place, so the widget's pass counters must stay
// where they are while the caret toggles.
TEST_F(TextFieldWidget, BlinkRewritesOnlyTheCaretQuad) {
  EdWidgetClock clock;
  FieldView v(TextField::create(TextFieldProps{}));
  TextField& f = *v.ed;
  v.focus(true);
  v.type("ab");
  v.frame();
  ASSERT_TRUE(f.st.caret_vs_buf);
  // Snapshots taken after the field has settled; the blinks below must leave all three unchanged.
  const uint64_t prepares = f.st.prepares;
  const uint64_t renders = f.st.renders;
  const uint64_t layouts = f.st.line_layouts;
  // `blink` answers whether it toggled the caret, and before `caret_switch` it does not.
  EXPECT_FALSE(f.blink(v.view.ctx)) << "not due yet";
  // Set to the exact switch time, which already counts as due.
  clock.now = f.st.st.caret_switch;
  EXPECT_TRUE(f.blink(v.view.ctx));
  EXPECT_FALSE(f.st.st.caret_shown());
  // One period after the first toggle the second is due, which shows the caret again and brings
  // the rewrites to 2.
  clock.now += EdState<TextLine>::kBlinkPeriod;
  EXPECT_TRUE(f.blink(v.view.ctx));
  EXPECT_TRUE(f.st.st.caret_shown());
  EXPECT_EQ(f.st.blink_rewrites, 2u);
  EXPECT_EQ(f.st.prepares, prepares);
  EXPECT_EQ(f.st.renders, renders);
  EXPECT_EQ(f.st.line_layouts, layouts);
  // A selection holds the blink.
  f.st.st.select_range(0, 2, false);
  v.frame();
  // Two whole periods pass, enough for a toggle if the selection did not hold it.
  clock.now += 2 * EdState<TextLine>::kBlinkPeriod;
  EXPECT_FALSE(f.blink(v.view.ctx));
  // A switch one microsecond in the past gives now + 7; the next line's switch, still 3 ahead, is
  // returned as it is.
  EXPECT_EQ(ed_blink_due(clock.now - 1, clock.now, 7), clock.now + 7);
  EXPECT_EQ(ed_blink_due(clock.now + 3, clock.now, 7), clock.now + 3);
}

TEST_F(TextFieldWidget, PasteKeepsLineBreaksAndRefusesFailedReads) {
  EdWidgetClock clock;
  auto clip = std::make_unique<EdWidgetClipboard>();
  // Borrowed: the service owns the backend after `install`, so this pointer is good only until
  // `Clipboard::close`.
  EdWidgetClipboard* board = clip.get();
  Clipboard::install(std::move(clip));
  EdCallbackLog log;
  FieldView v(TextField::create(logged_field_props(log)));
  v.focus(true);
  board->text = "one\ntwo\r\nthree";
  // The paste goes through the key handling and the clipboard service down to the fake backend,
  // not through a shortcut into the editor.
  v.key("KeyV", modifier_bits::kControl);
  // A paste into the single-line field keeps "\n" and "\r\n" as they are, unlike
  // `insert_converted`, which drops line breaks for a single line.
  EXPECT_EQ(v.ed->text(), "one\ntwo\r\nthree");
  // A read that fails (the clipboard's cap) inserts nothing at all.
  board->fail_read = true;
  // Compared afterwards, because a failed read must not report a change either.
  const size_t changes = log.changes.size();
  v.key("KeyV", modifier_bits::kControl);
  EXPECT_EQ(v.ed->text(), "one\ntwo\r\nthree");
  EXPECT_EQ(log.changes.size(), changes);
  // A long paste is one step, undone whole.
  board->fail_read = false;
  board->text = std::string(1 << 16, 'm');
  v.key("KeyV", modifier_bits::kControl);
  // The text already there is 3 + 1 + 3 + 2 + 5 = 14 bytes, and the paste adds 65,536.
  EXPECT_EQ(v.ed->text().size(), 14u + (1u << 16));
  // One Ctrl+Z has to take back all 65,536 bytes and leave the earlier paste alone.
  v.key("KeyZ", modifier_bits::kControl);
  EXPECT_EQ(v.ed->text(), "one\ntwo\r\nthree");
  Clipboard::close();
}

// Long press, handles, and the four options on an editor of either kind.
template <class W>
void ed_overlay_run(EdWidgetView<W>& v, EdWidgetClipboard* board) {
  v.focus(true);
  // Ten bytes, with the caret at 10, so a press near the left edge is away from it.
  v.type("alpha beta");
  W& f = *v.ed;
  const Rect r = v.rect();
  // Sends a touch gesture to whatever node lies under the point, so the same helper reaches the
  // editor and the overlay's options.
  auto touch = [&](uint16_t kind, float x, float y) {
    GestureEvent g = GestureEvent::at(kind, GestureEvent::kTouch, x, y);
    UiNodePtr n = hit_node(v.view, x, y, nullptr, WidgetEventFlags::GESTURE);
    if (!n) return uint8_t{255};
    const NodeDelivery d =
        deliver_to_node_path(v.view, *n, box_event_item(UiEvent::gesture(g), n, 1));
    v.frame();
    return d.code;
  };
  // A long press away from the caret: an empty range, and the overlay as the last child.
  const float mid_y = (r.top + r.bottom) / 2;
  touch(GestureEvent::LongPress, r.left + 4, mid_y);
  ASSERT_TRUE(f.st.show_selector);
  ASSERT_TRUE(f.selector);
  UiWidgetChildren& kids = f.children();
  // At least one and not exactly one, because a field can also have its clear button as a child.
  ASSERT_GE(kids.len(), 1u);
  // Compared by node: the last child has to be the overlay's own.
  EXPECT_EQ(kids.get_mut(kids.len() - 1).widget_mut().ui_node(), f.selector->core.node.ptr);
  SelectorCore& sel = f.selector->core;
  ASSERT_EQ(sel.options.options.size(), 4u);
  // `apply_ed_selector_action` switches on these ids: 0 clears, 1 copies, 2 cuts, 3 pastes.
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(sel.options.options[i].item_id, i);
  ASSERT_EQ(sel.options.item_rects.size(), 4u);
  // Taps the centre of the option's rectangle, which is known only after a frame with the overlay
  // shown.
  auto option = [&](size_t i) {
    const Offset c = sel.options.item_rects[i].center();
    return touch(GestureEvent::Tap, c.x, c.y);
  };
  // Dragging the second handle to the end selects the whole text.
  SelectorHandle& h = sel.handles[1];
  const Offset from = h.st.hited_bottom_center;
  // The action is handed to the editor directly, so this checks how it answers a drag and not the
  // handle's own gesture tracking.
  SelectorAction drag;
  drag.kind = SelectorAction::kDrag;
  drag.a = {sel.handles[0].st.hited_bottom_center.x, sel.handles[0].st.hited_bottom_center.y};
  // Two pixels inside the right edge is beyond the end of the text, so the point maps to the last
  // position, 10.
  drag.b = {r.right - 2, from.y};
  f.on_selector_action(drag, v.view.ctx);
  v.frame();
  // The first handle stands where the long press was, at position 0, which gives the span 0 to 10.
  ASSERT_EQ(f.st.st.selection_span(), (std::pair<uint32_t, uint32_t>{0, 10}));
  // Copy keeps the overlay and the text.
  option(1);
  EXPECT_EQ(board->text, "alpha beta");
  EXPECT_TRUE(f.st.show_selector);
  // Cut takes the text and hides it.
  option(2);
  EXPECT_EQ(f.text(), "");
  EXPECT_FALSE(f.st.show_selector);
  // Paste from a new overlay puts it back; Clear empties the field.
  touch(GestureEvent::LongPress, r.left + 4, mid_y);
  ASSERT_TRUE(f.st.show_selector);
  // Pastes what the cut stored; the overlay is hidden again, as only Copy and a drag keep it.
  option(3);
  EXPECT_EQ(f.text(), "alpha beta");
  EXPECT_FALSE(f.st.show_selector);
  touch(GestureEvent::LongPress, r.left + 4, mid_y);
  // No selection is made first: Clear replaces the span from 0 to the end of the text whatever is
  // selected.
  option(0);
  EXPECT_EQ(f.text(), "");
  EXPECT_FALSE(f.st.show_selector);
  // Typing hides an overlay that is shown.
  touch(GestureEvent::LongPress, r.left + 4, mid_y);
  ASSERT_TRUE(f.st.show_selector);
  v.type("x");
  EXPECT_FALSE(f.st.show_selector);
}

// Runs the same overlay script on a field and on an area, with one fake clipboard behind both.
TEST_F(TextFieldWidget, TouchOverlayCopyKeepsItClearCutAndPasteHideIt) {
  EdWidgetClock clock;
  auto clip = std::make_unique<EdWidgetClipboard>();
  EdWidgetClipboard* board = clip.get();
  Clipboard::install(std::move(clip));
  EdCallbackLog log;
  {
    SCOPED_TRACE("field");
    // The scope ends this view before the area's is built, and both are gone before the clipboard
    // is closed.
    FieldView v(TextField::create(logged_field_props(log)));
    ed_overlay_run(v, board);
  }
  {
    SCOPED_TRACE("area");
    EdWidgetView<TextArea> v(TextArea::create(TextAreaProps{}));
    ed_overlay_run(v, board);
    // The run above ended with the overlay hidden by typing, so the press below opens a new one.
    v.focus(true);
    GestureEvent g = GestureEvent::at(GestureEvent::LongPress, GestureEvent::kTouch,
                                      v.rect().left + 4, v.rect().top + 4);
    // Delivered to the area's node directly, so the result does not depend on hit testing.
    deliver_to_node_path(v.view, *v.ed->node.ptr,
                         box_event_item(UiEvent::gesture(g), v.ed->node.ptr, 1));
    v.frame();
    ASSERT_EQ(v.ed->children().len(), 1u) << "the overlay is the area's only child";
    EXPECT_EQ(v.ed->children().get_mut(0).widget_mut().ui_node(), v.ed->selector->core.node.ptr);
  }
  Clipboard::close();
}

// One editor of either kind with everything it tells its owner recorded.
template <class W>
struct EdSideBySide {
  // Declared before `v`, so that the log outlives the view whose callbacks write to it.
  EdCallbackLog log;
  std::unique_ptr<EdWidgetView<W>> v;
  int intercepted = 0;

  // The callbacks capture `this`, so the object must stay where it was built. On return the editor
  // is focused and the log is empty.
  EdSideBySide(std::string text, bool accept_tab, bool with_commit, bool intercept_ctrl_a) {
    auto on_change = [this](std::string_view t, TextOnChangeFrom f) {
      log.changes.emplace_back(t);
      log.froms.push_back(f);
    };
    auto on_commit = [this](std::string_view t, UiContext&) { log.commits.emplace_back(t); };
    // The two props types are unrelated, so each branch compiles only for its own widget.
    if constexpr (std::is_same_v<W, TextField>) {
      TextFieldProps p = logged_field_props(log);
      p.text = UiStr::string(std::move(text));
      p.accept_tab = accept_tab;
      // Removed rather than left as a logger, because the mere presence of `on_commit` changes
      // what Enter does.
      if (!with_commit) p.on_commit = nullptr;
      if (intercept_ctrl_a) p.intercept_key_ev = interceptor<TextField>();
      v = std::make_unique<EdWidgetView<W>>(TextField::create(std::move(p)));
    } else {
      TextAreaProps p;
      p.text = UiStr::string(std::move(text));
      p.accept_tab = accept_tab;
      p.on_change = on_change;
      if (with_commit) p.on_commit = on_commit;
      if (intercept_ctrl_a) p.intercept_key_ev = interceptor<TextArea>();
      v = std::make_unique<EdWidgetView<W>>(TextArea::create(std::move(p)));
    }
    v->focus(true);
    // Drops the reports of building and focusing, so the counts cover only what the test does
    // next.
    log = EdCallbackLog{};
  }
  template <class X>
  std::function<bool(X&, const ui_ev::Key&)> interceptor() {
    // Counts each key it is shown, claimed or not, and claims only Ctrl+A by returning true.
    return [this](X&, const ui_ev::Key& k) {
      ++intercepted;
      return k.physical_key.code == key_codes::kKeyA && (k.modifiers & modifier_bits::kControl);
    };
  }
  W& ed() { return *v->ed; }
  // The selected bytes, or an empty string when there is no selection.
  std::string selected() {
    const auto s = ed().st.st.selection_span();
    return s ? ed().text().substr(s->first, s->second - s->first) : "";
  }
};

// One script with the results expected from each editor. The steps are stored twice because a
// `std::function` has one signature and the two views are different types.
struct EdSeqCase {
  std::string name;
  std::string text;
  bool accept_tab = false;
  bool with_commit = false;
  std::function<uint8_t(EdWidgetView<TextField>&)> run_field;
  std::function<uint8_t(EdWidgetView<TextArea>&)> run_area;
  // The cases fill this by position: text, caret in bytes, selected text, change reports, commits,
  // and the code of the last event.
  struct Want {
    std::string text;
    uint32_t caret;
    std::string selected;
    size_t changes;
    size_t commits;
    uint8_t code;
  } field, area;
};

// Each check builds a fresh editor, focused and with the caret at the end of the text, so the
// cases do not affect one another.
template <class W>
void ed_seq_check(const EdSeqCase& c, const EdSeqCase::Want& want,
                  const std::function<uint8_t(EdWidgetView<W>&)>& run, const char* kind) {
  EdSideBySide<W> s(c.text, c.accept_tab, c.with_commit, false);
  const uint8_t code = run(*s.v);
  EXPECT_EQ(s.ed().text(), want.text) << c.name << " " << kind;
  EXPECT_EQ(s.ed().st.st.caret, want.caret) << c.name << " " << kind;
  EXPECT_EQ(s.selected(), want.selected) << c.name << " " << kind;
  EXPECT_EQ(s.log.changes.size(), want.changes) << c.name << " " << kind;
  EXPECT_EQ(s.log.commits.size(), want.commits) << c.name << " " << kind;
  EXPECT_EQ(code, want.code) << c.name << " " << kind;
}

class TextEditorEvents : public test_support::AppLoopTest {};

TEST_F(TextEditorEvents, SequencesFieldAndAreaSideBySide) {
  EdWidgetClock clock;
  constexpr uint8_t kStop = UiEventResult::STOP;
  constexpr uint8_t kNot = UiEventResult::NOT_CONSUMED;
  constexpr uint32_t kCtrl = modifier_bits::kControl;
  // Makes a script that presses the keys in order and returns the last one's code. `ks` is
  // captured by value because the script runs long after this call.
  auto keys = [](std::vector<std::pair<std::string, uint32_t>> ks) {
    return [ks](auto& v) {
      uint8_t code = 0;
      for (const auto& [k, m] : ks) code = v.key(k, m);
      return code;
    };
  };
  // Copies the generic lambda into a pair, one half for each view type.
  auto both = [](auto f) { return std::pair{f, f}; };
  std::vector<EdSeqCase> cases;
  auto add = [&](std::string name, std::string text, bool tab, bool commit, auto runs,
                 EdSeqCase::Want field, EdSeqCase::Want area) {
    cases.push_back(
        {std::move(name), std::move(text), tab, commit, runs.first, runs.second, field, area});
  };
  add("tab without accept_tab goes back", "ab", false, false, both(keys({{"Tab", 0}})),
      {"ab", 2, "", 0, 0, kNot}, {"ab", 2, "", 0, 0, kNot});
  add("tab with accept_tab inserts", "ab", true, false, both(keys({{"Tab", 0}})),
      {"ab\t", 3, "", 1, 0, kStop}, {"ab\t", 3, "", 1, 0, kStop});
  // Without `on_commit` the field consumes Enter and does nothing, while the area inserts a line
  // break, its one change.
  add("enter without on_commit", "ab", false, false, both(keys({{"Enter", 0}})),
      {"ab", 2, "", 0, 0, kStop}, {"ab\n", 3, "", 1, 0, kStop});
  // With `on_commit` Enter commits once in both editors and leaves the text alone, even in the
  // area.
  add("enter with on_commit", "ab", false, true, both(keys({{"Enter", 0}})),
      {"ab", 2, "", 0, 1, kStop}, {"ab", 2, "", 0, 1, kStop});
  // The letters go in first and the line feed then acts as Enter: the field ends with one change,
  // the area with "abcd", then "abcd\n", so two.
  add("committed line feed is enter", "ab", false, false,
      both([](auto& v) { return v.type("\ncd"); }), {"abcd", 4, "", 1, 0, kStop},
      {"abcd\n", 5, "", 2, 0, kStop});
  // The same order as for the line feed: "xy" is inserted first and the tab after it, making two
  // changes and "xy\t".
  add("tab then letters inserts, then tabs", "", true, false,
      both([](auto& v) { return v.type("\txy"); }), {"xy\t", 3, "", 2, 0, kStop},
      {"xy\t", 3, "", 2, 0, kStop});
  add("application shortcuts consumed without effect", "ab", false, false,
      both(keys({{"KeyQ", kCtrl}, {"KeyS", kCtrl}, {"Equal", kCtrl}})), {"ab", 2, "", 0, 0, kStop},
      {"ab", 2, "", 0, 0, kStop});
  // The second argument is where the caret goes, so it stands at 0, the start of the selection,
  // and has nowhere further left to go.
  add("left with a selection at the start collapses it", "abc", false, false, both([](auto& v) {
        v.ed->st.st.select_range(2, 0, false);
        return v.key("ArrowLeft");
      }),
      {"abc", 0, "", 0, 0, kStop}, {"abc", 0, "", 0, 0, kStop});
  // Here the caret is at 2, so Left ends at 1 and not at the selection's start, 0.
  add("left with the caret elsewhere moves one left of it", "abc", false, false, both([](auto& v) {
        v.ed->st.st.select_range(0, 2, false);
        return v.key("ArrowLeft");
      }),
      {"abc", 1, "", 0, 0, kStop}, {"abc", 1, "", 0, 0, kStop});
  // Selecting reports nothing; the cut and the paste are one change each. The caret ends at byte
  // 6.
  add("select all, cut, paste back", "héllo", false, false,
      both(keys({{"KeyA", kCtrl}, {"KeyX", kCtrl}, {"KeyV", kCtrl}})),
      {"héllo", 6, "", 2, 0, kStop}, {"héllo", 6, "", 2, 0, kStop});
  // The thumb and its skin tone are two code points of four bytes each; one Backspace removes all
  // eight.
  add("backspace removes an emoji cluster whole", "a\U0001F44D\U0001F3FD", false, false,
      both(keys({{"Backspace", 0}})), {"a", 1, "", 1, 0, kStop}, {"a", 1, "", 1, 0, kStop});
  // "e" and the combining accent are three bytes in two code points, and Delete at 0 takes them
  // together.
  add("delete removes a combining sequence whole", "e\u0301x", false, false, both([](auto& v) {
        v.ed->st.st.caret_to(0);
        return v.key("Delete");
      }),
      {"x", 0, "", 1, 0, kStop}, {"x", 0, "", 1, 0, kStop});
  // There is nothing to scroll, so the item comes back unchanged as not consumed, not as replaced.
  add("a wheel over a text that fits is handed back", "ab", false, false, both([](auto& v) {
        return v.deliver({UiEventKind::SCROLL, ui_ev::Scroll{-30, -30}});
      }),
      {"ab", 2, "", 0, 0, kNot}, {"ab", 2, "", 0, 0, kNot});
  add("escape gives up the focus", "ab", false, false, both(keys({{"Escape", 0}})),
      {"ab", 2, "", 0, 0, kStop}, {"ab", 2, "", 0, 0, kStop});

  auto clip = std::make_unique<EdWidgetClipboard>();
  // One backend serves all cases. What an earlier one leaves in it does no harm, since the case
  // that pastes cuts first.
  Clipboard::install(std::move(clip));
  for (const EdSeqCase& c : cases) {
    ed_seq_check<TextField>(c, c.field, c.run_field, "field");
    ed_seq_check<TextArea>(c, c.area, c.run_area, "area");
  }
  Clipboard::close();
}

TEST_F(TextEditorEvents, InterceptObserveAndFocus) {
  EdWidgetClock clock;
  // An interceptor that claims Ctrl+A stops it; other keys go on.
  EdSideBySide<TextField> f("abc", false, false, true);
  EXPECT_EQ(f.v->key("KeyA", modifier_bits::kControl), UiEventResult::STOP);
  // Select all never ran, otherwise this would be "abc".
  EXPECT_EQ(f.selected(), "");
  EXPECT_EQ(f.v->key("ArrowLeft"), UiEventResult::STOP);
  // Both keys passed through the interceptor, including the arrow it did not claim.
  EXPECT_EQ(f.intercepted, 2);
  EdSideBySide<TextArea> a("abc", false, false, true);
  EXPECT_EQ(a.v->key("KeyA", modifier_bits::kControl), UiEventResult::STOP);
  EXPECT_EQ(a.selected(), "");
  // Up and Down reach `on_ev` and the field still handles them; focus changes too.
  EXPECT_EQ(f.v->key("ArrowUp"), UiEventResult::STOP);
  EXPECT_EQ(f.v->key("ArrowDown"), UiEventResult::STOP);
  f.v->focus(false);
  f.v->focus(true);
  const int key = static_cast<int>(TextFieldEv::Kind::Key);
  // Ctrl+A and Left are absent: of the keys pressed, only Up and Down are told to `on_ev`. The
  // constructor's focus is missing too, because the log was cleared after it.
  EXPECT_EQ(f.log.observed, (std::vector<int>{key, key, static_cast<int>(TextFieldEv::Kind::Blur),
                                              static_cast<int>(TextFieldEv::Kind::Focus)}));
  // Focus: the blink is armed on the timer while focused, without frame ticks; the preedit
  // record is cleared on the loss.
  TextField& w = f.ed();
  EXPECT_TRUE(w.blink_armed());
  // The blink is posted to the timer, so the node must not ask for ticks.
  EXPECT_FALSE(w.node.ptr->own_ev_flags() & WidgetEventFlags::TICK);
  // Nine bytes: three characters of three bytes each, with the cursor at the end.
  f.v->deliver(UiEvent::preedit("にほん", std::pair<size_t, size_t>{9, 9}));
  EXPECT_EQ(w.st.preedit.text, "にほん");
  f.v->focus(false);
  EXPECT_EQ(w.st.preedit.text, "");
  EXPECT_FALSE(w.st.preedit.cursor_range);
  EXPECT_FALSE(w.focused());
}

// With the fallback switched on, an unfocused field picks up keys and text meant for the page; a
// key and a committed text are treated differently.
TEST_F(TextEditorEvents, KeysOfThePageFallBackToTheField) {
  EdWidgetClock clock;
  EdCallbackLog log;
  TextFieldProps p = logged_field_props(log);
  p.input_layer_fallback = true;
  FieldView v(TextField::create(std::move(p)));
  TextField& f = *v.ed;
  EXPECT_TRUE(f.node.ptr->own_ev_flags() & WidgetEventFlags::FALLBACK_KEY);
  // Building the field has already reported once, so the count is compared and not expected to be
  // 0.
  const size_t changes = log.changes.size();
  // The first key only takes the focus.
  EXPECT_EQ(v.key("KeyA"), UiEventResult::STOP);
  v.frame();
  EXPECT_TRUE(f.node.ptr->own_status() & UiNodeStatus::FOCUSED);
  EXPECT_EQ(f.text(), "");
  EXPECT_EQ(log.changes.size(), changes);
  EXPECT_EQ(v.type("b"), UiEventResult::STOP);
  EXPECT_EQ(f.text(), "b");
  // Unfocused again, a committed text takes the focus and is inserted.
  f.node.ptr->release_focus();
  // The release is given two frames to reach the status; the assertion below makes sure the next
  // text really meets an unfocused field.
  v.frame();
  v.frame();
  ASSERT_FALSE(f.node.ptr->own_status() & UiNodeStatus::FOCUSED);
  EXPECT_EQ(v.type("c"), UiEventResult::STOP);
  // Unlike the first key, which was spent on taking the focus, the text goes in, after the "b".
  EXPECT_EQ(f.text(), "bc");
}

TEST_F(TextEditorEvents, CompositionCommitsOnceWithOneUndoStep) {
  EdWidgetClock clock;
  for (int kind = 0; kind < 2; ++kind) {
    // A generic lambda, so the same steps run on the field and on the area.
    auto run = [&](auto& s) {
      auto& v = *s.v;
      // The input method's states: no change callback for any of them.
      v.deliver(UiEvent::preedit("に", std::pair<size_t, size_t>{3, 3}));
      v.deliver(UiEvent::preedit("にほ", std::pair<size_t, size_t>{6, 6}));
      EXPECT_EQ(v.deliver(UiEvent::preedit("にほん", std::pair<size_t, size_t>{9, 9})),
                UiEventResult::STOP);
      // The composition is part of `text()`, and each new state replaces the one before.
      EXPECT_EQ(s.ed().text(), "xにほん");
      EXPECT_TRUE(s.log.changes.empty());
      // The composition's underline extent, for the drawing.
      ASSERT_EQ(s.ed().st.st.composing_rects.size(), 1u);
      EXPECT_GT(s.ed().st.st.composing_rects[0].width(), 0.0f);
      // A commit arrives after an empty preedit: it replaces the composition.
      v.deliver(UiEvent::preedit("", std::nullopt));
      EXPECT_EQ(v.type("日本"), UiEventResult::STOP);
      EXPECT_EQ(s.ed().text(), "x日本");
      // Neither the preedits nor the empty one before the commit reported anything; the commit is
      // the single change.
      EXPECT_EQ(s.log.changes, (std::vector<std::string>{"x日本"}));
      EXPECT_TRUE(s.ed().st.st.composing_rects.empty());
      s.ed().st.st.undo();
      // The undo goes straight to the text before the composition, with no stop at one of its
      // states.
      EXPECT_EQ(s.ed().text(), "x");
      // A long preedit is drawn and dropped whole.
      std::string long_pre;
      // 4096 characters of three bytes each, 12,288 bytes in all.
      for (int i = 0; i < 4096; ++i) long_pre += "あ";
      v.deliver(UiEvent::preedit(long_pre, std::pair<size_t, size_t>{1, 5}));
      EXPECT_EQ(s.ed().text().size(), 1u + long_pre.size());
      // The cursor offset 1 lies inside the first character and goes back to 0; behind the one
      // byte of "x" that makes 1.
      EXPECT_EQ(s.ed().st.st.caret, 1u) << "the cursor inside a character goes back to its start";
      v.deliver(UiEvent::preedit("", std::nullopt));
      EXPECT_EQ(s.ed().text(), "x");
      // A preedit cursor past the end comes back to a boundary, never inside a character.
      v.deliver(UiEvent::preedit("日", std::pair<size_t, size_t>{2, 400}));
      // Offset 2 is inside the three bytes of "日", so it goes back to 0, and the caret stands
      // right after "x".
      EXPECT_EQ(s.ed().st.st.caret, 1u);
      EXPECT_EQ(s.ed().text(), "x日");
    };
    if (kind == 0) {
      EdSideBySide<TextField> f("x", false, false, false);
      run(f);
    } else {
      EdSideBySide<TextArea> a("x", false, false, false);
      run(a);
    }
  }
}

class TextAreaWidget : public test_support::AppLoopTest {};

// Checks the area's size for several texts and minimums, then how a new text is reported and how a
// wheel scroll is split.
TEST_F(TextAreaWidget, HeightsAndWidths) {
  EdWidgetClock clock;
  struct Case {
    std::string name;
    float min_width;
    float min_height;
    std::string text;
    float want_w;      // < 0: at least -want_w
    float want_lines;  // content height in lines; < 0: at least
    float want_h = 0;  // when set: the exact height
  };
  // The editor adds 10 pixels to its content's height, so a minimum of 100 gives 110. The last
  // text has 39 line feeds, which make 40 lines, so it must be taller than 39 lines although the
  // view is only 300 high.
  const Case cases[] = {
      {"empty: three lines", 0, 0, "", 300, 3},
      {"min_height 100", 0, 100, "", 300, 0, 110},
      {"min_width 200 with a short text", 200, 0, "ab", 200, 3},
      {"min_width grows with the text up to the offer", 200, 0, std::string(80, 'w'), 300, -2},
      {"the offered height does not limit", 0, 0, std::string(39, '\n'), 300, -39},
  };
  for (const Case& c : cases) {
    TextAreaProps p;
    p.min_width = c.min_width;
    p.min_height = c.min_height;
    p.text = UiStr::string(c.text);
    EdWidgetView<TextArea> v(TextArea::create(std::move(p)));
    const Rect r = v.rect();
    EXPECT_FLOAT_EQ(r.width(), c.want_w) << c.name;
    const float line = v.ed->line_height();
    // An exact height takes precedence, then an exact number of lines; a negative number of lines
    // is a lower bound.
    if (c.want_h > 0) {
      EXPECT_FLOAT_EQ(r.height(), c.want_h) << c.name;
    } else if (c.want_lines > 0) {
      EXPECT_NEAR(r.height(), 10 + c.want_lines * line, 0.5f) << c.name;
    } else {
      EXPECT_GT(r.height(), 10 + -c.want_lines * line) << c.name;
      EXPECT_GT(r.height(), 10 + 2 * line) << c.name;
    }
  }
  // A new text: `Props` once.
  std::vector<TextOnChangeFrom> froms;
  TextAreaProps p;
  p.on_change = [&](std::string_view, TextOnChangeFrom f) { froms.push_back(f); };
  EdWidgetView<TextArea> v(TextArea::create(std::move(p)));
  v.ed->set_text("one\ntwo");
  v.frame();
  // Building an area without a text reported nothing, and the new text is told once, where a field
  // tells it twice.
  EXPECT_EQ(froms, (std::vector<TextOnChangeFrom>{TextOnChangeFrom::Props}));
  // Four bytes with the line feed and three after it: the caret is at the end.
  EXPECT_EQ(v.ed->st.st.caret, 7u);
  // A wheel over a tall text scrolls vertically and hands on what it did not use.
  v.ed->set_text(std::string(60, '\n'));
  v.frame();
  UiWidgetAncestors none;
  v.ed->st.st.rect.b = v.ed->st.st.rect.t + 100;  // as a scroll box would clip it
  // Called directly because `deliver` runs a frame, while the rectangle set above has to hold for
  // this event and the checks after it.
  auto r = v.ed->handle_event(
      box_event_item({UiEventKind::SCROLL, ui_ev::Scroll{7, -40}}, nullptr, 1), none, v.view.ctx);
  EXPECT_EQ(r.code, UiEventResult::REPLACED);
  // A delta of -40 moves the text up, so the scroll position grows by 40.
  EXPECT_FLOAT_EQ(v.ed->st.st.scroll_p.y, 40);
  // The same item comes back with its payload replaced by the rest of the scroll.
  ASSERT_TRUE(r.item);
  const auto* rest = std::get_if<ui_ev::Scroll>(&r.item->ev.payload);
  ASSERT_TRUE(rest);
  EXPECT_FLOAT_EQ(rest->dx, 7) << "horizontal deltas go on untouched";
  EXPECT_FLOAT_EQ(rest->dy, 0);
}

TEST(TextAreaHooks, InsertConverted) {
  // Declared before the editing states, which are built on both and have to be destroyed first.
  test::FakeEdOwner owner;
  test::FakeClipboard clip;
  EdState<TextLine> line(owner, clip);
  line.ed.shaper = &ed_widget_shaper();
  // The length is given because the text starts with a zero byte. Cleaning for a single line
  // removes it and the line feed, so nothing is left to insert.
  EXPECT_FALSE(text_area_hooks::insert_converted(line, std::string("\0\n", 2)));
  EXPECT_EQ(line.text(), "");
  EXPECT_TRUE(text_area_hooks::insert_converted(line, "a\nb\xff"));
  // The line feed is dropped, and the byte 0xFF, which is not valid UTF-8, becomes the replacement
  // character.
  EXPECT_EQ(line.text(), "ab\uFFFD");
  EdState<TextParagraph> para(owner, clip);
  para.ed.shaper = &ed_widget_shaper();
  EXPECT_TRUE(text_area_hooks::insert_converted(para, "a\r\nb"));
  // A paragraph keeps the line break but stores "\r\n" as "\n".
  EXPECT_EQ(para.text(), "a\nb");
}

// A field in a real window on a private Xvfb, composing through the scripted input method.
class TextFieldXim : public test_support::XAppTest {
 protected:
  void SetUp() override {
    XAppTest::SetUp();
    start(/*window_manager=*/false);
  }
  // Bluish pixels of the window (blue above red by 60: the primary colour's lines, however
  // the surface encodes it), from the X server's copy of it.
  int bluish_pixels(uint32_t window) {
    // Reads an xwd dump: 25 big-endian header words, then 12 bytes for each colour entry, then the
    // rows. It takes four bytes per pixel and swaps the channels by the header's byte order, so a
    // pixel with blue 200 and red 40 counts, since 200 > 40 + 60.
    static constexpr const char* kCount =
        "import struct,sys\n"
        "d=sys.stdin.buffer.read();h=struct.unpack('>25I',d[:100])\n"
        "w,hh,bo,bpl,nc=h[4],h[5],h[7],h[12],h[19];base=h[0]+nc*12;n=0\n"
        "for y in range(hh):\n"
        " r=d[base+y*bpl:base+y*bpl+w*4]\n"
        " for x in range(w):\n"
        "  p=r[x*4:x*4+4];b,g,rr=(p[0],p[1],p[2]) if bo==0 else (p[3],p[2],p[1])\n"
        "  n+=b>rr+60\n"
        "print(n)\n";
    // The process id keeps test processes that run at the same time from sharing the script file.
    const std::string script = testing::TempDir() + "/ed_bluish_" + std::to_string(::getpid());
    if (FILE* f = std::fopen(script.c_str(), "w")) {
      std::fputs(kCount, f);
      std::fclose(f);
    }
    const std::string cmd = fmt::format("xwd -display {} -id {} -silent | python3 {}",
                                        server_->display(), window, script);
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return -1;
    int n = -1;
    // If a tool is missing or prints no number, the result stays -1, which the test's check on its
    // first count rejects.
    if (std::fscanf(p, "%d", &n) != 1) n = -1;
    ::pclose(p);
    // Removed only after `pclose` has waited for the commands, since Python reads the file while
    // they run.
    std::remove(script.c_str());
    return n;
  }
};

TEST_F(TextFieldXim, PreeditThenCommitIsOneEditWithItsUnderline) {
  EdCallbackLog log;
  TextFieldProps p = logged_field_props(log);
  p.text = UiStr::str("a");
  auto field_box = TextField::boxed(std::move(p));
  // Taken before the box moves into the page; valid while the window keeps its view.
  TextField* f = field_box.as_any_mut().downcast<TextField>();
  WindowAttributes attrs;
  // Room for the page's editor: 200 wide at x = 10 leaves 10 pixels on either side.
  attrs.inner_size = PhysicalSize{220, 60};
  attrs.position = PhysicalPosition{0, 0};
  attrs.no_dock_icon = true;
  std::shared_ptr<AppWindow> w =
      XAppTest::create(std::move(attrs), make_widget<EdWidgetPage>(std::move(field_box), 200));
  ASSERT_NE(w, nullptr);
  std::shared_ptr<UiView> view = ui_view_of(*w);
  static int serial = 0;
  // Unique through the process id and a counter, so the connection below finds this input method
  // and no other.
  const std::string name = fmt::format("orbed{}_{}", ::getpid(), ++serial);
  auto im = test_support::FakeXim::start(server_->display(), {.name = name});
  ASSERT_NE(im, nullptr);
  shell_->start_input_method(("@im=" + name).c_str());
  f->node.ptr->request_focus();
  send_app_event(app_ev::SetUiScale{w->view_root(), 1024});
  // Drives the scripted input method between the loop's steps; without it the two sides would wait
  // for each other's messages.
  const auto pumped = [&](const std::function<bool()>& done) {
    return run_until([&] {
      im->pump();
      return done();
    });
  };
  // Composition starts only once the focus has settled: the field, the window and the
  // input method's context.
  ASSERT_TRUE(pumped([&] { return f->focused() && w->native()->is_key() && im->focused(); }));
  // Gives the focused look time to reach the screen before its pixels are counted.
  run_for(std::chrono::milliseconds(60));
  // Forgets the reports of the initial "a", so that the log holds only what the composition
  // causes.
  log.changes.clear();
  log.froms.clear();
  // The baseline: the primary-coloured pixels that are there without a composition.
  const int before = bluish_pixels(w->id());
  ASSERT_GT(before, 0) << "the focused bottom line";

  im->send_preedit("にほん", 3, 0, 0);
  // Waits for the rectangles as well as the text, because the underline is drawn from them.
  ASSERT_TRUE(pumped([&] { return f->text() == "aにほん" && !f->st.st.composing_rects.empty(); }))
      << f->text();
  run_for(std::chrono::milliseconds(100));  // the frame that draws it is presented
  // The underline spans three full-width characters and is one logical pixel high, so it adds well
  // over 20 pixels.
  EXPECT_GT(bluish_pixels(w->id()), before + 20) << "the underline under the composition";
  EXPECT_TRUE(log.changes.empty()) << "no change callback for a preedit";

  im->send_commit("日本");
  ASSERT_TRUE(pumped([&] { return f->text() == "a日本"; })) << f->text();
  EXPECT_EQ(log.changes, (std::vector<std::string>{"a日本"}));
  EXPECT_EQ(log.froms, (std::vector<TextOnChangeFrom>{TextOnChangeFrom::Edit}));
  run_for(std::chrono::milliseconds(100));
  // A margin of two pixels around the baseline; a leftover underline would exceed it by far.
  EXPECT_LE(bluish_pixels(w->id()), before + 2) << "the underline goes with the composition";
  f->st.st.undo();
  EXPECT_EQ(f->text(), "a") << "the commit is one undo step";
}
}  // namespace
}  // namespace orbgui
