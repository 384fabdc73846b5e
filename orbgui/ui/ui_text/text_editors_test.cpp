// The text field and the text area as widgets: their update, layout, prepare and render
// passes, the event handling through the view's dispatch, the clear button, the change and
// commit callbacks, composition and the caret blink.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "orbgui/platform/key_code.h"
#include "orbgui/services/clipboard.h"
#include "orbgui/test_support/app_test_support.h"
#include "orbgui/test_support/font_fixture.h"
#include "orbgui/text/edit/test_support/fake_ed_owner.h"
#include "orbgui/ui/ui_context/ui_context_meta.h"
#include "orbgui/ui/ui_context/ui_view.h"
#include "orbgui/ui/ui_node/status_manager.h"
#include "orbgui/ui/ui_text/text_field.h"
#include "orbgui/ui/ui_view/view_dispatch.h"
#include "orbgui/ui/ui_view/view_root.h"
#include "orbgui/ui/ui_view/view_runtime.h"

namespace orbgui {
namespace {

test_support::FixtureShaper& ed_widget_shaper() {
  static test_support::TestFontSystem ts(test_support::shared_font_fixture());
  static test_support::FixtureShaper s(ts);
  return s;
}

// A controllable UI clock for the blink and the scroll windows.
struct EdWidgetClock {
  EdWidgetClock() {
    set_text_ed_clock([this] { return now; });
  }
  ~EdWidgetClock() { set_text_ed_clock(nullptr); }
  uint64_t now = 1'000'000;
};

class EdWidgetPage final : public UiWidgetBase<EdWidgetPage> {
 public:
  EdWidgetPage(UiWidgetBox w, float width) : kids_(std::move(w)), width_(width) {}
  UiWidgetChildren& children() override { return kids_; }
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) override {
    UiLayoutInfo in{{10, 10}, width_, info.height};
    const UnitLayoutRes r = kids_.child.layout_with_hints(in, meta);
    child_rect_ = r.rect();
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
    w->st.shaper = &ed_widget_shaper();
    ed = w.get();
    auto page = make_widget<EdWidgetPage>(UiWidgetBox(std::move(w)), width);
    page_ = page.as_any_mut().template downcast<EdWidgetPage>();
    view_root_of(view)->push_layer(std::move(page), view.input_focus, view.ctx);
    frame();
  }
  ~EdWidgetView() { test_support::collect_posted_events(); }

  void frame() {
    StatusManager::update(0, true, view.root, view.ctx);
    view.run_frame_passes(false);
  }
  // Runs what the widget posted for after the pass (the clear button's visibility).
  void run_posted() {
    static AppCtxRef app = test_support::make_test_ctx();
    test_support::run_one_iteration(app);
  }
  uint8_t deliver(UiEvent ev) {
    const NodeDelivery d =
        deliver_to_node_path(view, *ed->node.ptr, box_event_item(std::move(ev), ed->node.ptr, 1));
    frame();
    return d.code;
  }
  uint8_t type(std::string text) { return deliver(UiEvent::text(std::move(text))); }
  uint8_t key(std::string_view name, uint32_t mods = 0) {
    ui_ev::Key k;
    k.physical_key = {true, key_code_from_name(name).value(), 0};
    k.modifiers = mods;
    return deliver(UiEvent::key(k));
  }
  uint8_t focus(bool gained) { return deliver(UiEvent::focus(gained)); }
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

  gpu::OffscreenSurface surface;
  UiView view;
  W* ed = nullptr;

 private:
  EdWidgetPage* page_ = nullptr;
};

using FieldView = EdWidgetView<TextField>;

struct EdCallbackLog {
  std::vector<std::string> changes;
  std::vector<TextOnChangeFrom> froms;
  int full = 0;
  std::vector<std::string> commits;
  std::vector<int> observed;  // TextFieldEv kinds
};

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
  EXPECT_EQ(f.st.st.caret, 6u);
  EXPECT_EQ(log.changes.back(), "héllo");
  EXPECT_EQ(log.froms.back(), TextOnChangeFrom::Edit);
  EXPECT_EQ(log.full, static_cast<int>(log.changes.size()));
  // The clear button comes one frame after the first character: its visibility is posted.
  EXPECT_EQ(f.children().len(), 0u);
  v.run_posted();
  v.frame();
  EXPECT_TRUE(f.st.show_clear_btn);
  EXPECT_EQ(f.children().len(), 1u);
}

}  // namespace
}  // namespace orbgui
