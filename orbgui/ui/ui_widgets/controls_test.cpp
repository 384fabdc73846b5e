// The controls over the button: checkbox, select (with its transition layer) and the
// interface scale select.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "orbgui/app/app_event.h"
#include "orbgui/test_support/app_test_support.h"
#include "orbgui/test_support/gpu_fixture.h"
#include "orbgui/ui/ui_context/render_ops.h"
#include "orbgui/ui/ui_context/ui_view.h"
#include "orbgui/ui/ui_node/status_manager.h"
#include "orbgui/ui/ui_text/text_raw.h"
#include "orbgui/ui/ui_view/view_dispatch.h"
#include "orbgui/ui/ui_widgets/checkbox.h"
#include "orbgui/ui/ui_widgets/recorder_row.h"
#include "orbgui/ui/ui_widgets/select.h"
#include "orbgui/ui/ui_widgets/ui_scale_select.h"
#include "orblib/common/debug_text.h"

namespace orbgui {
namespace {

// Time for the select tests. It is a global because the clock hook takes a plain function, which
// cannot capture a fixture; SelectTest's SetUp resets it.
uint64_t g_ctl_now = 10'000'000;
uint64_t ctl_clock() {
  return g_ctl_now;
}

// One element of an ancestor list. UiWidgetAncestors is built from a pointer to these and a count,
// so the callers below keep the array alive in a local for as long as the list is used.
struct CtlEntry {
  UiWidget* widget;
};

// Discards what earlier frames recorded and aims drawing at buffer 0 of the last layer, so that
// the operations read afterwards come from the current step alone.
void ctl_fresh_pass(UiContextData& d) {
  d.new_frame_token();
  d.render.reset();
  d.render.for_each_layer([](RenderLayer& l) { l.reset(); });
  Renderers::switch_target(d, kLastLayer, 0);
}

// Flattens the recorded operations by layer, then buffer, then position in the buffer. Order
// within one buffer is therefore kept, which the drawing checks depend on.
std::vector<uint8_t> ctl_op_kinds(UiContextData& d) {
  std::vector<uint8_t> out;
  d.render.for_each_layer([&](RenderLayer& l) {
    for (const RenderBuf& b : l.bufs)
      for (const RenderOp& op : b.ops) out.push_back(op.kind);
  });
  return out;
}

UiEvent ctl_gesture(uint16_t kind, float x = 30, float y = 25) {
  return UiEvent::gesture(GestureEvent::at(kind, GestureEvent::kMouse, x, y));
}

// ---- checkbox --------------------------------------------------------------------------

struct CheckboxTest : test_support::AppLoopTest {
  CheckboxTest() { data().set_view_size(200, 100, 1.0f / 1.1f); }
  UiContextData& data() { return ctx.data_unlocked(); }
  template <class K>
  void click(CheckboxRaw<K>& cb) {
    // Focus is written straight into the node, because no status pass runs in these tests. The
    // assignment replaces the whole own status, including marks left by an earlier click.
    cb.button().node.ptr->lock()->own_status = UiNodeStatus::FOCUSED;
    CtlEntry entries[] = {{&cb}};
    UiWidgetAncestors a(entries, 1);
    // The event goes directly to the inner button, with the checkbox as its one ancestor.
    cb.button().handle_event(box_event_item(ctl_gesture(GestureEvent::Click), nullptr, 1), a, ctx);
  }
  template <class K>
  void frame(CheckboxRaw<K>& cb, Offset pos) {
    const UnitLayoutRes l = cb.layout({pos, 300, 300}, data().meta);
    const UiWidgetRect r = cb.place(l.rect(), data());
    // Comes after place and before prepare, so that prepare and render both record into the
    // emptied buffers.
    ctl_fresh_pass(data());
    cb.prepare_render(r, data());
    cb.render(data());
  }
  UiContext ctx = UiContext::create();
};

TEST_F(CheckboxTest, ClicksFlipThenReport) {
  struct Case {
    const char* name;
    bool disabled, with_callback;
    bool checked_after;
    // The values passed to on_change, in order.
    std::vector<bool> seen;
  };
  const Case cases[] = {
      {"the flip precedes on_change", false, true, true, {true}},
      {"disabled never toggles", true, true, false, {}},
      {"without on_change it still toggles", false, false, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<bool> seen;
    CheckboxRawProps<CheckboxOnChangeValue> p;
    p.disabled = c.disabled;
    if (c.with_callback) p.on_change = [&seen](bool v) { seen.push_back(v); };
    CheckboxRaw<CheckboxOnChangeValue> cb(std::move(p));
    // Start from a cleared status, so that a CHANGED bit found later must come from the click.
    cb.node.ptr->lock()->own_status = 0;
    click(cb);
    EXPECT_EQ(cb.props.checked, c.checked_after);
    EXPECT_EQ(seen, c.seen);
    // The box starts unchecked, so checked_after also tells whether a flip took place, and the
    // node must be marked changed in just those cases.
    EXPECT_EQ((cb.node.ptr->own_status() & UiNodeStatus::CHANGED) != 0, c.checked_after)
        << "redrawn";
  }

  // The full kind sees the checkbox; a replacement installed during the call is kept.
  std::vector<int> calls;
  CheckboxRawProps<CheckboxOnChangeFnFull> p;
  p.on_change = [&calls](CheckboxRaw<CheckboxOnChangeFnFull>& cb, UiWidgetAncestors&, UiContext&) {
    calls.push_back(cb.props.checked ? 1 : 0);
    // The running callback overwrites the very slot it was called from. The first click logs 1;
    // the replacement then logs 10 for the unchecked state and 11 for the checked one.
    cb.props.on_change = [&calls](CheckboxRaw<CheckboxOnChangeFnFull>& c, UiWidgetAncestors&,
                                  UiContext&) { calls.push_back(c.props.checked ? 11 : 10); };
  };
  CheckboxRaw<CheckboxOnChangeFnFull> full(std::move(p));
  for (int i = 0; i < 3; ++i) click(full);
  EXPECT_EQ(calls, (std::vector<int>{1, 10, 11}));
}

TEST_F(CheckboxTest, SizeAndDrawing) {
  CheckboxRaw<CheckboxOnChangeValue> cb(CheckboxRawProps<CheckboxOnChangeValue>{});
  // The size is fixed: neither a zero offer nor an infinite or NaN one may change the 16 × 16
  // result.
  for (float offered : {0.0f, 8.0f, 300.0f, INFINITY, NAN}) {
    EXPECT_EQ(cb.layout({{3, 4}, offered, offered}, data().meta),
              (UnitLayoutRes{{3, 4}, {16, 16}}));
  }
  std::vector<SizeHint> hints;
  cb.size_hints(data().meta, [&](const SizeHint& h) { hints.push_back(h); });
  EXPECT_EQ(hints,
            (std::vector<SizeHint>{{SizeHint::FixedWidth, 16, 0}, {SizeHint::FixedHeight, 16, 0}}));

  const UiTheme& th = data().meta.theme();
  struct Case {
    const char* name;
    bool checked, disabled;
    Offset pos;
    uint32_t box_bg;  // 0: nothing drawn
    bool mark;
  };
  const Case cases[] = {
      {"out of the clip: no operations", true, false, {500, 10}, 0, false},
      {"checked", true, false, {10, 10}, th.pri_color.to_u32(), true},
      {"unchecked",
       false,
       false,
       {10, 10},
       UiColor::last_bg_lerp_fg(0.08f).resolve_with(th),
       false},
      {"disabled and checked: the faint box with the mark",
       true,
       true,
       {10, 10},
       UiColor::last_bg_lerp_fg(0.2f).resolve_with(th),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckboxRawProps<CheckboxOnChangeValue> p;
    p.checked = c.checked;
    p.disabled = c.disabled;
    CheckboxRaw<CheckboxOnChangeValue> box(std::move(p));
    // The first row's position, x = 500, lies beyond the view's width of 200, which is why no
    // operation is expected.
    frame(box, c.pos);
    const std::vector<uint8_t> kinds = ctl_op_kinds(data());
    if (c.box_bg == 0) {
      EXPECT_TRUE(kinds.empty());
      continue;
    }
    // The 16 × 16 widget at 10, 10 ends at 26, and the drawn box is inset by 1 on each side.
    EXPECT_EQ(box.st.bg_rect, (Rect{11, 11, 25, 25}));
    // Button strip, box strip, then the mark (a red stand-in without a GPU texture).
    ASSERT_EQ(kinds.size(), c.mark ? 3u : 2u);
    const RenderBuf& b = Renderers::current(data());
    // Operation 1 is the box strip, and its field a indexes the vertex buffer, so this reads the
    // colour actually recorded for the box.
    EXPECT_EQ(data().render.vertexs[b.ops[1].a].color, c.box_bg);
  }
}

// ---- transition layer ------------------------------------------------------------------

struct TransitionLayerTest : test_support::AppLoopTest {
  // Replaces the default context with one on the headless GPU device. The assertion stops the
  // setup before an empty result could be dereferenced.
  void SetUp() override {
    AppLoopTest::SetUp();
    test_support::install_gpu_env();
    const test_support::HeadlessGpu& gpu = test_support::headless_gpu();
    auto made = UiContext::create_with_gpu(
        {gpu.device, gpu.queue, gpu::TextureFormat::Rgba8Unorm, 200, 100, 1.0f / 1.1f, 1});
    ASSERT_TRUE(made.has_value());
    ctx = std::move(*made);
  }
  UiContextData& d() { return ctx.data_unlocked(); }
  UiContext ctx;
};

TEST_F(TransitionLayerTest, DirectSnapshotOrNothing) {
  const Rect r{10, 10, 60, 40};
  // The first four flags and the opacity set up the layer. draws counts how often the content
  // closure runs in the measured render, and composite tells whether that render opened a layer.
  struct Case {
    const char* name;
    bool always, zero_size, ready, stale;
    float opacity;
    int draws;
    bool composite;
  };
  const Case cases[] = {
      {"transparent, not always composited: nothing", false, false, false, false, 0, 0, false},
      {"identity: direct", false, false, false, false, 1, 1, false},
      {"zero size: direct", true, true, false, false, 0.5f, 1, false},
      {"first frame: a fresh snapshot", true, false, false, false, 0.5f, 1, true},
      {"ready and not stale: reused", true, false, true, false, 0.5f, 0, false},
      {"a context change: a fresh snapshot", true, false, true, true, 0.5f, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LayerProps props;
    props.always_composite = c.always;
    props.transition = SnapshotTransition::Fade;
    ctl_fresh_pass(d());
    // Cleared for each row, so that a context change is seen only where stale sets one.
    d().changes = 0;
    LayerCache::update_rect(*props.cache, props, true, c.zero_size ? Rect{10, 10, 10, 10} : r, d());
    AnimatedLayer::apply(props, c.opacity);
    if (c.ready) {
      // An extra render creates the snapshot that the ready rows are meant to reuse. It has its
      // own closure and so does not add to draws.
      AnimatedLayer::render(props, true, d(), [&] { Renderer::fill_rect(d(), r, 0xFF0000FF); });
      // No replay runs here, so the flag is set by hand; the fresh pass that follows removes the
      // operations of this preparatory render from the later checks.
      props.cache->valid = 1;  // as the replay leaves it
      ctl_fresh_pass(d());
    }
    // Set after the preparatory render, so that the change affects the measured one.
    if (c.stale) d().changes = UiCtxMetaChanges::THEME;
    int draws = 0;
    AnimatedLayer::render(props, false, d(), [&] {
      ++draws;
      Renderer::fill_rect(d(), r, 0xFF0000FF);
    });
    EXPECT_EQ(draws, c.draws);
    const std::vector<uint8_t> kinds = ctl_op_kinds(d());
    const bool has15 =
        std::find(kinds.begin(), kinds.end(), RenderOpKind::BeginLayer) != kinds.end();
    EXPECT_EQ(has15, c.composite);
    // A reused snapshot also has zero draws, so the count cannot tell it from a transparent layer.
    // The transparent case must in addition record nothing at all.
    if (c.opacity == 0) {
      EXPECT_TRUE(kinds.empty());
    }
  }
  d().changes = 0;
}

TEST_F(TransitionLayerTest, BeginAndEndShareTheirBuffer) {
  LayerProps props;
  props.always_composite = true;
  props.transition = SnapshotTransition::Fade;
  ctl_fresh_pass(d());
  LayerCache::update_rect(*props.cache, props, true, {10, 10, 60, 40}, d());
  AnimatedLayer::apply(props, 0.5f);
  // A child that leaves the target on a newer buffer of the layer.
  AnimatedLayer::render(props, true, d(), [&] {
    Renderer::fill_rect(d(), {10, 10, 60, 40}, 0xFF0000FF);
    RenderLayer& l = Renderers::layer(d(), kLastLayer);
    const uint32_t top = RenderLayers::layer_at(l, 0, true, 99);
    // Leaves the target on another buffer on purpose. If the layer's end were recorded wherever
    // drawing stopped, it would land there, away from its beginning.
    Renderers::switch_target(d(), kLastLayer, top);
    Renderer::fill_rect(d(), {0, 0, 5, 5}, 0xFF00FF00);
  });
  EXPECT_EQ(d().current_render_buffer, 0u) << "back where the layer began";
  const RenderBuf& b = Renderers::layer(d(), kLastLayer).bufs[0];
  // Counts the nesting within buffer 0: an end before its beginning drives the count below 0, and
  // a missing end leaves it above 0.
  int open = 0;
  for (const RenderOp& op : b.ops) {
    if (op.kind == RenderOpKind::BeginLayer) ++open;
    if (op.kind == RenderOpKind::EndLayer) --open;
    EXPECT_GE(open, 0);
  }
  EXPECT_EQ(open, 0);
  EXPECT_EQ(b.ops.back().kind, RenderOpKind::EndLayer);
}

// ---- select ----------------------------------------------------------------------------

// An option: a leaf of a fixed size (NaN allowed) that counts how often it was built.
int g_sel_built = 0;
class SelLeaf final : public UiWidgetBase<SelLeaf> {
 public:
  // Counts constructions, not layouts, so the tests can tell a rebuilt option from one that was
  // kept.
  explicit SelLeaf(Size s) : size(s) { ++g_sel_built; }
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta&) override {
    // Ignores the space offered; a NaN width is thus passed on to the select unchanged.
    return {info.pos, size};
  }
  void debug_fmt(std::string& out) const { out += "SelLeaf"; }
  WidgetNode node;
  Size size;
};

using TestSelect = Select<int, int, UiWidgetBox>;

// Items are option widths; key = the width, duplicates allowed.
TestSelect::ListProps sel_list(std::vector<int> widths) {
  TestSelect::ListProps p;
  p.items = std::move(widths);
  // The three functions give an item's key, a flag that is false for every item here, and its
  // widget.
  p.inflator = WidgetInflatorFns<int, int, UiWidgetBox>{
      [](const int& w, size_t) { return w; }, [](const int&) { return false; },
      [](int& w, size_t) {
        // A negative number stands for a NaN width: -1 becomes a leaf of NaN × 14.
        return make_widget<SelLeaf>(Size{w < 0 ? NAN : static_cast<float>(w), 14});
      }};
  return p;
}

// The tree root: its child laid out unbounded at `at`.
class SelHost final : public UiWidgetBase<SelHost> {
 public:
  explicit SelHost(UiWidgetBox c) : kids_(std::move(c)) {}
  UiWidgetChildren& children() override { return kids_; }
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) override {
    // Stored because place_impl positions the child from this result and not from the host's rect.
    // Layout must therefore have run before place.
    lay_ = kids_.child.run_layout({at, INFINITY, INFINITY}, meta);
    // The host fills the space offered whatever the child's size, so the child may lie partly
    // outside it.
    return {info.pos, {info.width, info.height}};
  }
  UiWidgetRect place_impl(const Rect& rect, UiContextData& ctx) override {
    rects_ = kids_.child.run_place(lay_.rect(), ctx);
    return UiWidgetRect::both(rect);
  }
  void prepare_render_impl(const UiWidgetRect& r, UiContextData& ctx) override {
    register_node_rect(r, ctx);
    kids_.child.run_prepare_render(rects_, ctx);
  }
  void render_impl(UiContextData& ctx) override { kids_.child.run_render(ctx); }
  void debug_fmt(std::string& out) const { out += "SelHost"; }
  WidgetNode node;
  Offset at{20, 20};

 private:
  OneChild kids_;
  UnitLayoutRes lay_;
  UiWidgetRect rects_;
};

struct SelectTest : test_support::AppLoopTest {
  void SetUp() override {
    AppLoopTest::SetUp();
    g_ctl_now = 10'000'000;
    // The hook outlives a single test, so TearDown has to put back the null clock.
    set_button_clock(&ctl_clock);
  }
  void TearDown() override {
    set_button_clock(nullptr);
    AppLoopTest::TearDown();
  }
  // A view of 400 × 300 at scale 1 over a host holding `w`.
  void mount(UiWidgetBox w) {
    // The new tree comes with a new context, so a test can mount repeatedly in a loop without
    // carrying over state. The closing pass leaves the widget measured and laid out.
    root = make_widget<SelHost>(std::move(w));
    ctx = UiContext::create();
    ctx.lock()->set_view_size(400, 300, 1.0f / 1.1f);
    pass();
  }
  SelHost& host() { return *root.as_any_mut().downcast<SelHost>(); }
  template <class S>
  S& child() {
    // Child 0 of the host is the mounted widget. The downcast result is dereferenced unchecked, so
    // S must be its exact type.
    return *host().children().get_mut(0).widget_mut().as_any_mut().template downcast<S>();
  }
  // Status passes and one frame, as the window runs them.
  // (A view's frame without a UiView: making one installs the view tree's event handling
  // for the whole process.)
  void pass() {
    // Runs once before the frame, for changes made by events since the last pass, and once after
    // it, for what the frame itself marked.
    StatusManager::update(0, true, root, ctx);
    {
      UiContextData& d = ctx.data_unlocked();
      d.render_generation = static_cast<uint16_t>(d.render_generation + 1);
      d.render.reset();
      d.render.for_each_layer([](RenderLayer& l) { l.reset(); });
      // The order matters: update and layout come first, place takes the layout's rect, prepare
      // takes the rects from place, and rendering follows last.
      root.update(d);
      const UnitLayoutRes l =
          root.layout({{0, 0}, d.meta.view_scale.width, d.meta.view_scale.height}, d.meta);
      root.prepare_render(root.place(l.rect(), d), d);
      UiView::clear_root_status(UiNodeStatus::NEED_LAYOUT, root, UiNodeStatus::NEED_RENDER);
      UiView::render_root(root, d, false);
      // A context change lasts for one frame. Without this reset each later pass would see the
      // theme change again, and the measurement counts below would keep rising.
      d.changes = 0;
    }
    StatusManager::update(0, true, root, ctx);
  }
  UiEventResult to(UiWidget& target, UiEvent ev) {
    std::vector<UiWidget*> chain;
    // Fills the chain with the widgets from the root down to the target.
    EXPECT_TRUE(chain_to_node(root, *target.widget_mut().ui_node(), chain));
    std::vector<CtlEntry> entries;
    // The target is passed separately for dispatch, so it must not appear among its own ancestors.
    chain.pop_back();  // the target itself
    for (UiWidget* w : chain) entries.push_back({w});
    UiWidgetAncestors a(entries.data(), entries.size());
    return dispatch_to_target_and_bubble(box_event_item(std::move(ev), nullptr, g_ctl_now), a,
                                         target, ctx);
  }
  void tick(TestSelect& s, uint64_t now) {
    // The clock moves first, so that code reading the button clock and the now argument agree. The
    // pass then applies what the tick changed.
    g_ctl_now = now;
    CtlEntry e[] = {{&root}};
    UiWidgetAncestors a(e, 1);
    s.on_tick(now, a, ctx);
    pass();
  }
  void animations(bool on) { ctx.lock()->meta.animations_enabled = on ? 1 : 0; }
  UiContext ctx = UiContext::create();
  UiWidgetBox root;
};

// Returns an owning raw pointer, which the callers wrap in a unique_ptr at once. With chosen null
// the callback stays empty; otherwise it logs the index of each choice.
TestSelect* make_select(std::vector<int> widths, std::optional<int> current,
                        std::vector<size_t>* chosen = nullptr) {
  TestSelect::OnSelect cb;
  if (chosen) {
    cb = [chosen](TestSelect&, size_t i, UiWidgetAncestors&, UiContext&) { chosen->push_back(i); };
  }
  return new TestSelect(sel_list(std::move(widths)), current, false, std::move(cb));
}

TEST_F(SelectTest, MeasuresOncePerContextChangeAndSizesTheSlots) {
  struct Case {
    const char* name;
    std::vector<int> widths;
    std::optional<int> current;
    Size slot;
    std::optional<size_t> selected;
  };
  // The slot takes the largest usable width: 50 from 30, NaN and 50. The keys equal the widths, so
  // 40 matches items 0 and 1, and the first one wins.
  const Case cases[] = {
      {"no match: an empty 18 × 12 slot", {}, 5, {18, 12}, std::nullopt},
      {"widest option; NaN ignored", {30, -1, 50}, 30, {50, 14}, 0},
      {"duplicate keys: the first", {40, 40, 20}, 40, {40, 14}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mount(UiWidgetBox(std::unique_ptr<TestSelect>(make_select(c.widths, c.current))));
    TestSelect& s = child<TestSelect>();
    EXPECT_EQ(s.st.options_max_size, c.slot);
    EXPECT_EQ(s.st.selected, c.selected);
    auto* content = s.content_widget().as_any_mut().downcast<SizedBoxRaw>();
    ASSERT_TRUE(content);
    EXPECT_EQ(content->size, c.slot);
    auto* chevron = s.chevron_widget().as_any_mut().downcast<SizedBoxRaw>();
    ASSERT_TRUE(chevron);
    // The chevron is a square whose side is the slot's height, 14 with options and 12 without.
    EXPECT_EQ(chevron->size, (Size{c.slot.height, c.slot.height}));
    EXPECT_EQ(s.children().len(), 1u);
    // Taken after mounting, so the checks below compare against the first measurement instead of a
    // fixed number.
    const uint32_t measures = s.measures;
    pass();
    pass();
    EXPECT_EQ(s.measures, measures) << "not every frame";
    ctx.lock()->set_theme(UiTheme::for_mode(true));
    pass();
    EXPECT_EQ(s.measures, measures + 1) << "again after a context change";
  }
  // Many options: each built once per measurement (plus the list's own and the content).
  std::vector<int> many(10'000, 25);
  g_sel_built = 0;
  mount(UiWidgetBox(std::unique_ptr<TestSelect>(make_select(many, 25))));
  // Allows one build per option for measuring, one for the list, and 4 spare. Another full rebuild
  // of 10,000 would exceed it.
  EXPECT_LE(g_sel_built, 2 * 10'000 + 4);
}

TEST_F(SelectTest, OpensAnimatesAndCloses) {
  std::vector<size_t> chosen;
  mount(UiWidgetBox(std::unique_ptr<TestSelect>(make_select({30, 40, 50}, 99, &chosen))));
  TestSelect& s = child<TestSelect>();
  const uint64_t dur = anim_duration(ctx.data_unlocked().meta);
  // With a duration of 0 the half-way states below could not be observed.
  ASSERT_GT(dur, 0u);
  struct Row {
    const char* state;
    bool shown, trans;
    size_t children;
  };
  // Compares the three visible signs of a state. The child count is 1 while closed, and 3 while
  // the popup is shown or still animating.
  auto check = [&](const Row& r) {
    SCOPED_TRACE(r.state);
    EXPECT_EQ(s.st.shown.has_value(), r.shown);
    EXPECT_EQ(s.st.trans.has_value(), r.trans);
    EXPECT_EQ(s.children().len(), r.children);
  };
  check({"closed", false, false, 1});
  // A raw tap is only swallowed; the tap (even with no match) opens.
  EXPECT_EQ(to(s.button(), ctl_gesture(GestureEvent::Click)).code, 1);
  EXPECT_EQ(to(s.button(), ctl_gesture(GestureEvent::Tap)).code, 3);
  pass();
  check({"opening", true, true, 3});
  // The stamp taken at opening is compared later to show that a reversal keeps it.
  const uint64_t ts = *s.st.options_ts;
  EXPECT_TRUE(s.option_list_mut().node.ptr->status() &
              (UiNodeStatus::FOCUSED | UiNodeStatus::FOCUS_TOGGLE));
  // The argument is worked out before tick moves the clock, so this step is half a duration and
  // the next adds a full one, 1.5 in total.
  tick(s, g_ctl_now + dur / 2);
  check({"still opening", true, true, 3});
  tick(s, g_ctl_now + dur);
  check({"open", true, false, 3});
  // A tap on the mask closes.
  EXPECT_EQ(to(s.mask(), ctl_gesture(GestureEvent::Tap, 300, 250)).code, 1);
  pass();
  // Closing clears shown at once, while the transition keeps the popup's children until it ends.
  check({"closing", false, true, 3});
  // A tap while closing reverses, keeping the time stamp (and so the layer's place).
  g_ctl_now += dur / 4;
  // The clock has advanced by a quarter of the duration, so the closing is under way but not
  // finished when the tap arrives.
  to(s.button(), ctl_gesture(GestureEvent::Tap));
  pass();
  check({"reopening", true, true, 3});
  EXPECT_EQ(*s.st.shown, ts);
  // A cleared REVERSE flag means that the same transition runs forwards again.
  EXPECT_FALSE(s.st.trans->controller.flags & AnimationController::REVERSE);
  tick(s, g_ctl_now + dur);
  check({"open again", true, false, 3});
  // Closing to the end releases the transition and the stamp.
  to(s.mask(), ctl_gesture(GestureEvent::Tap, 300, 250));
  pass();
  tick(s, g_ctl_now + dur);
  pass();
  check({"closed again", false, false, 1});
  EXPECT_FALSE(s.st.options_ts);
  EXPECT_FALSE(s.st.options_rect);
  // Opening and dismissing through the mask must not report a choice.
  EXPECT_TRUE(chosen.empty());
}

TEST_F(SelectTest, ChoosingByTapOrKeys) {
  std::vector<size_t> chosen;
  mount(UiWidgetBox(std::unique_ptr<TestSelect>(make_select({30, 40, 50}, 40, &chosen))));
  TestSelect& s = child<TestSelect>();
  // Without animations one pass is enough to open or close, so no ticks are needed in this test.
  animations(false);
  ASSERT_EQ(s.st.selected, 1u);
  // Noted after mounting, so that a rebuild of the content would show up as a higher count.
  const int built = g_sel_built;
  to(s.button(), ctl_gesture(GestureEvent::Tap));
  pass();
  ASSERT_TRUE(s.is_open()) << "without animation: at once";
  EXPECT_FALSE(s.st.trans);
  // Choosing the selected item: on_select, closed, nothing rebuilt.
  TestSelect::List& list = s.option_list_mut();
  list.set_active(1);
  // The newline text chooses the active row, here the one already selected.
  to(list, UiEvent::text("\n"));
  pass();
  EXPECT_EQ(chosen, (std::vector<size_t>{1}));
  EXPECT_FALSE(s.is_open());
  EXPECT_EQ(s.children().len(), 1u);
  EXPECT_EQ(g_sel_built, built) << "the content is kept";
  // Another item by a tap on its row: the content is rebuilt.
  to(s.button(), ctl_gesture(GestureEvent::Tap));
  pass();
  ASSERT_TRUE(s.is_open());
  // Read after the pass that opened the popup, as row positions come from layout. One below the
  // top edge is inside row 2.
  const float row_y = list.st.wg_infos.at(2).top + 1;
  to(list, ctl_gesture(GestureEvent::Tap, 30, row_y));
  pass();
  EXPECT_EQ(chosen, (std::vector<size_t>{1, 2}));
  EXPECT_EQ(s.st.selected, 2u);
  EXPECT_FALSE(s.is_open());
  // select_key: the first match; no match keeps the selection.
  s.select_key(30);
  EXPECT_EQ(s.st.selected, 0u);
  s.select_key(77);
  EXPECT_EQ(s.st.selected, 0u);
}

TEST_F(SelectTest, TallPopupsAreClippedAndMovedUp) {
  struct Case {
    const char* name;
    int rows;
    float at_y;
    float want_top, want_height;
  };
  // Rows of 14 inside 3 + 3 of padding; the view is 300 high.
  const Case cases[] = {
      // From the select's visible top (1 above it: the shadow's room).
      {"fits below", 3, 20, 19, 48},
      {"clipped at 90 % and moved up", 40, 100, 300 - 15 - 270, 270},
      {"moved up to 5 % above the bottom", 3, 280, 300 - 15 - 48, 48},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mount(UiWidgetBox(std::unique_ptr<TestSelect>(make_select(std::vector<int>(c.rows, 30), 30))));
    // The host was mounted at its default position, so another pass is needed to move the select
    // before it is opened.
    host().at = {20, c.at_y};
    animations(false);
    pass();
    TestSelect& s = child<TestSelect>();
    to(s.button(), ctl_gesture(GestureEvent::Tap));
    pass();
    ASSERT_TRUE(s.st.options_rect);
    EXPECT_FLOAT_EQ(s.st.options_rect->top, c.want_top);
    EXPECT_FLOAT_EQ(s.st.options_rect->height(), c.want_height);
  }
}

TEST_F(SelectTest, ScaleSelectFollowsAndPosts) {
  std::vector<float> changes;
  UiScaleSelectProps props;
  props.on_change = [&changes](float f) { changes.push_back(f); };
  std::vector<UiScaleItem> items = {{100, "100%"}, {125, "125%"}, {150, "150%"}, {255, "max"}};
  mount(make_widget<UiScaleSelect>(std::move(props), items));
  UiScaleSelect& u = child<UiScaleSelect>();
  struct Case {
    float zoom;
    std::optional<size_t> selected;
  };
  // The rows build on one another: 1.37 matches no item and so keeps index 0 from the row before
  // it. 2.6 is cut to 255 and finds the last item.
  const Case cases[] = {
      {1.25f, 1}, {2.6f, 3}, {1.0f, 0}, {1.37f, 0} /* no match: unchanged */, {1.5f, 2},
  };
  for (const Case& c : cases) {
    // Changes the zoom behind the widget's back; the following pass has to pick it up.
    ctx.lock()->meta.view_scale.ui_zoom = c.zoom;
    pass();
    EXPECT_EQ(u.select().st.selected, c.selected) << c.zoom;
  }
  EXPECT_TRUE(changes.empty()) << "a scale changed elsewhere calls no on_select";
  EXPECT_EQ(ui_scale_percent(1.25f), 125);
  // 260 exceeds the largest value and is cut to 255, while negative and NaN scales give 0.
  EXPECT_EQ(ui_scale_percent(2.6f), 255);
  EXPECT_EQ(ui_scale_percent(-1), 0);
  EXPECT_EQ(ui_scale_percent(NAN), 0);

  // Choosing 150 posts the scale × 1024 and reports 1.5.
  animations(false);
  // The loop ended at 1.5, so the scale goes back to 1.0 to make choosing 150 a real change.
  ctx.lock()->meta.view_scale.ui_zoom = 1.0f;
  pass();
  UiScaleSelectInner& s = u.select();
  to(s.button(), ctl_gesture(GestureEvent::Tap));
  pass();
  ASSERT_TRUE(s.is_open());
  // The result is dropped: this empties the queue, so that the later call returns just the events
  // posted by the choice.
  test_support::collect_posted_events();
  s.option_list_mut().set_active(2);
  to(s.option_list_mut(), UiEvent::text("\n"));
  pass();
  EXPECT_EQ(changes, (std::vector<float>{1.5f}));
  bool posted = false;
  for (AppEvent& e : test_support::collect_posted_events()) {
    // 1.5 × 1024 = 1536. If several scale events were posted, the last one would decide.
    if (auto* p = e.get_if<app_ev::SetUiScale>()) posted = p->scale_x1024 == 1536;
  }
  EXPECT_TRUE(posted);
}

TEST(RecorderRow, LabelAndButtonsFollowTheState) {
  namespace t = recorder_row_texts;
  struct Case {
    std::string what;
    const char* shortcut;  // null: none set
    bool recording;
    UiStr label;
    size_t buttons;
  } cases[] = {{"no shortcut", nullptr, false, UiStr::lc(LcText{t::kNoShortcut, {}}), 2},
               {"a shortcut", "Control+Space", false, UiStr::string("Control+Space"), 2},
               {"recording", "Control+Space", true, UiStr::lc(LcText{t::kRecording, {}}), 1}};
  for (Case& c : cases) {
    RecorderRowState st;
    // A null shortcut leaves the state's field untouched, which is how the row sees that none is
    // set.
    if (c.shortcut) st.shortcut = c.shortcut;
    st.recording = c.recording;
    UiWidgetBox row = build_shared_text_row(st, nullptr, nullptr);
    UiWidgetChildren& kids = row.children();
    // The label is child 0 and the buttons follow it, so the length is one more than their number.
    ASSERT_EQ(kids.len(), 1 + c.buttons) << c.what;
    TextRaw* label = kids.get_mut(0).widget_mut().as_any_mut().downcast<TextRaw>();
    ASSERT_NE(label, nullptr) << c.what;
    // Compares debug text, which covers both localized labels and plain strings. std::get throws
    // if the label holds another kind of text.
    EXPECT_EQ(orblib::to_debug(std::get<UiStr>(label->props.text)), orblib::to_debug(c.label))
        << c.what;
  }
  // The row replaces the content whole and marks the node structurally.
  UiWidgetBox content = build_shared_text_row(RecorderRowState{}, nullptr, nullptr);
  UiNodePtr node = UiNode::new_node();
  // The bit must be clear beforehand, or finding it set after the replacement would prove nothing.
  ASSERT_EQ(node->own_status() & UiNodeStatus::CHANGED, 0);
  RecorderRowState recording;
  recording.recording = true;
  replace_recorder_row(content, *node, build_shared_text_row(recording, nullptr, nullptr));
  // A recording row has the label and one button; the idle row it replaces had three children.
  EXPECT_EQ(content.children().len(), 2u);
  EXPECT_NE(node->own_status() & UiNodeStatus::CHANGED, 0);
}

}  // namespace
}  // namespace orbgui
