// The view's services in a window: the root's answers to taps and commands, the insets'
// clip, the error notice with a title, the surface set up again after it went out of date,
// the input method released when the focus leaves the tree.
#include <gtest/gtest.h>

#include <mutex>

#include "orbgui/test_support/input_test_support.h"
#include "orbgui/test_support/ui_test_widgets.h"
#include "orbgui/ui/ui_view/view_dispatch.h"
#include "orbgui/ui/ui_view/view_root.h"
#include "orbgui/ui/ui_view/widget_tasks.h"
#include "orblib/test_support/child_process.h"
#include "orblib/test_support/eventually.h"

namespace orbgui {
namespace {

using test_support::InputWindow;
using test_support::Pad;
using Logs = std::vector<std::string>;

class ViewServicesTest : public test_support::AppLoopTest {};

// The hooks' posts go into the test host; the overlays' titles and texts are recorded.
struct HookedPosts {
  // The current hooks are copied before they are replaced; make_overlay still needs the saved one,
  // and the destructor restores them.
  explicit HookedPosts(test_support::FakeInputHost& host) : saved(ui_error_hooks()) {
    ui_error_hooks().post = [this, &host](AppEvent ev) {
      // Posts can arrive from another thread, so the host's queue is guarded by mu here, and tests
      // that poll it during such work must take mu too.
      std::lock_guard lk(mu);
      host.post(std::move(ev));
    };
    // Records the text first, as both strings are moved into the saved hook afterwards. That hook
    // runs with mu held, and mu is not recursive, so it must not call back into a hook that locks
    // it.
    ui_error_hooks().make_overlay = [this](std::string title, std::string text) {
      std::lock_guard lk(mu);
      overlays.push_back(title + ": " + text);
      return saved.make_overlay(std::move(title), std::move(text));
    };
    // Drops the timer, so no removal of an overlay turns up among the posts being counted.
    ui_error_hooks().after = [](uint64_t, std::function<void()>) {};
  }
  ~HookedPosts() { ui_error_hooks() = saved; }
  size_t overlay_count() {
    std::lock_guard lk(mu);
    return overlays.size();
  }
  UiErrorHooks saved;
  std::mutex mu;
  Logs overlays;
};

TEST_F(ViewServicesTest, ATapNothingTookReleasesTheViewsFocus) {
  for (bool taken : {false, true}) {
    InputWindow w;
    Pad& a = w.pad("a", {20, 20, 120, 120}, WidgetEventFlags::GESTURE);
    if (taken) {
      // Takes the Tap alone and returns 0 for other gestures, so the two runs differ only in who
      // got the tap.
      a.answer = [](const UiEvent& e) -> uint8_t {
        return std::get<GestureEvent>(e.payload).kind == GestureEvent::Tap ? 1 : 0;
      };
    }
    w.frame();
    // Throws away what the setup posted, so that only events caused by the tap are counted.
    test_support::collect_posted_events();
    w.move(50, 50);
    // Press and release at one point, with the queue pumped after each, are what makes a tap here.
    w.button(true);
    w.host.pump(w.ctx);
    w.button(false);
    w.host.pump(w.ctx);
    size_t releases = 0;
    for (AppEvent& e : test_support::collect_posted_events()) {
      const auto* r = e.get_if<app_ev::ReleaseImeFocus>();
      // Counts only releases aimed at this window's root, as the collector may hold events of
      // other kinds.
      releases += r && r->root == w.root() ? 1 : 0;
    }
    EXPECT_EQ(releases, taken ? 0u : 1u) << (taken ? "the pad took the tap" : "nobody took it");
  }
}

TEST_F(ViewServicesTest, ACommandBubblesToTheRootWhichScrollsItsRectIntoView) {
  InputWindow w;
  HookedPosts hooks(w.host);
  Pad& a = w.pad("a", {0, 0, 400, 600}, WidgetEventFlags::BUBBLED);
  // Without flags of its own, deep is only where the command starts; the first receiver is its
  // parent.
  Pad& deep = a.add("deep", {0, 250, 400, 280}, 0);
  w.view->ctx.lock()->meta.safe_area = {0, 0, 400, 200};  // an inset of 100 at the bottom
  w.frame();
  // Only queues a BubbleEvent. Nothing is delivered until the pump below, which is why the queue
  // can be checked in between.
  post_command(deep.n(), UiEvent{UiEventKind::BUBBLED, Rect{0, 250, 400, 280}});
  ASSERT_EQ(w.host.posted.size(), 1u);
  EXPECT_EQ(w.host.posted[0].kind(), AppEventKind::BubbleEvent);
  w.host.pump(w.ctx);
  EXPECT_EQ(w.log, (Logs{"a:kind 20"})) << "the parent first, then the root";
  // The rect ends at 280 and the inset area at 200, so the stack scrolls by 280 - 200 = 80, within
  // the 100 available.
  EXPECT_EQ(view_root_of(*w.view)->scroll_y(), 80) << "the rect's bottom meets the safe area's";
}

TEST_F(ViewServicesTest, PageLayersArePreparedInsideTheInsets) {
  InputWindow w;
  Pad& a = w.pad("a", {0, 0, 400, 300}, WidgetEventFlags::POINTER);
  w.view->ctx.lock()->meta.safe_area = {0, 50, 400, 250};
  // The insets changed behind the widget's back, so it is marked to have the next frame prepare it
  // again with the new clip.
  a.n().mark(false);
  w.frame();
  std::lock_guard lk(w.view->lock);
  // The pad covers the full height, so only the clip from 50 to 250 can tell the probes apart: 100
  // hits, 20 and 280 do not.
  EXPECT_EQ(hit_node(*w.view, 10, 100, nullptr, WidgetEventFlags::POINTER), a.n().self());
  EXPECT_NE(hit_node(*w.view, 10, 20, nullptr, WidgetEventFlags::POINTER), a.n().self())
      << "under the top inset";
  EXPECT_NE(hit_node(*w.view, 10, 280, nullptr, WidgetEventFlags::POINTER), a.n().self())
      << "under the bottom inset";
}

TEST_F(ViewServicesTest, TheTitledErrorNoticeTranslatesOnTheUiThreadAndLogsTheMessageAsData) {
  InputWindow w;
  HookedPosts hooks(w.host);
  Pad& a = w.pad("a", {0, 0, 10, 10}, 0);
  w.frame();
  std::string out;
  {
    orblib::test_support::StdoutCapture cap;
    // Comes back before the title is known; the rest is done through posts, so the test has to
    // wait twice and act as the UI thread in between.
    a.n().show_error(UiStr::string("Load failed"), orblib::Error("disk {} full"));
    // The title is asked of the UI thread: the test's pump is that thread.
    ASSERT_TRUE(orblib::test_support::eventually([&] {
      std::lock_guard lk(hooks.mu);
      return !w.host.posted.empty();
    }));
    std::vector<AppEvent> asked;
    {
      std::lock_guard lk(hooks.mu);
      asked = std::move(w.host.posted);
      // A vector that was moved from is in an unspecified state, so it is emptied explicitly
      // before the next wait looks at it.
      w.host.posted.clear();
    }
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].kind(), AppEventKind::RunWithUiContext);
    handle_view_app_event(w.ctx, asked[0]);
    // The overlay is made before its event is posted: wait for the post.
    ASSERT_TRUE(orblib::test_support::eventually([&] {
      std::lock_guard lk(hooks.mu);
      return !w.host.posted.empty();
    }));
    out = cap.take();
  }
  EXPECT_EQ(hooks.overlays, (Logs{"Load failed: disk {} full"}));
  // The braces must survive in the log line as well as in the overlay, since the message is data
  // and no format.
  EXPECT_NE(out.find("ERROR [orbgui::ui::ui_node] disk {} full"), std::string::npos) << out;
  std::lock_guard lk(hooks.mu);
  ASSERT_EQ(w.host.posted.size(), 1u);
  EXPECT_EQ(w.host.posted[0].kind(), AppEventKind::AddOverlay);
}

// An overlay is shown while its gate still wants it; one that comes too late, or for a
// window that has gone, is dropped.
TEST_F(ViewServicesTest, AnOverlayIsShownOnlyWhileItsGateWantsIt) {
  struct Gate final : app_ev::OverlayGate {
    bool wanted = true;
    bool still_wanted() const override { return wanted; }
  };
  InputWindow w;
  ViewRoot* vr = view_root_of(*w.view);
  ASSERT_NE(vr, nullptr);
  // Returns whether the event found its window, not whether the overlay was shown: an expired gate
  // still gives true, an unknown root gives false. The answer slot's receiver is not used.
  auto add = [&](UiNodePtr root, std::shared_ptr<Gate> gate) {
    auto [tx, rx] = make_answer_slot<bool>();
    (void)rx;
    AppEvent ev(app_ev::AddOverlay{
        std::move(root),
        {Boxed<UiWidget>(new test_support::TestWidget("toast"), [](UiWidget* p) { delete p; }),
         std::move(tx)},
        std::move(gate)});
    return handle_view_app_event(w.ctx, ev);
  };
  auto gate = std::make_shared<Gate>();
  EXPECT_TRUE(add(w.root(), gate));
  EXPECT_EQ(vr->top_layer().rows().size(), 1u);
  // The gate is asked when the event is handled, so switching it off between two events is enough
  // to drop the second one.
  gate->wanted = false;
  EXPECT_TRUE(add(w.root(), gate));
  EXPECT_EQ(vr->top_layer().rows().size(), 1u) << "expired before it arrived";
  EXPECT_TRUE(add(w.root(), nullptr));
  EXPECT_EQ(vr->top_layer().rows().size(), 2u) << "no gate: always shown";
  EXPECT_FALSE(add(UiNode::new_node(), std::make_shared<Gate>())) << "no such window";
  EXPECT_EQ(vr->top_layer().rows().size(), 2u);
}

TEST_F(ViewServicesTest, AnOutdatedSurfaceIsConfiguredAgainForTheWindowsSize) {
  InputWindow w;
  w.view->window.inner_width = 420;
  w.view->window.inner_height = 310;
  w.view->ctx.lock()->render_flags.surface_outdated = 1;
  // One second later, so pacing cannot put off the render that is meant to notice the flag.
  w.host.now += 1'000'000;
  {
    std::lock_guard lk(w.view->lock);
    paced_render(*w.view, w.frames);
  }
  // Exactly one configuration, with the window's current inner size; the flag is then cleared so
  // that the next frame does not repeat it.
  EXPECT_EQ(w.frames.configured, (std::vector<std::pair<uint32_t, uint32_t>>{{420, 310}}));
  EXPECT_EQ(w.view->ctx.lock()->render_flags.surface_outdated, 0);
}

TEST_F(ViewServicesTest, TheFocusLeavingTheViewReleasesTheWindowsInputMethod) {
  InputWindow w;
  Pad& f = w.pad("f", {0, 0, 100, 40}, WidgetEventFlags::KEY_FOCUS);
  w.frame();
  f.n().request_focus();
  // A focus request takes effect in a status pass, so one is run before the FOCUSED bit is
  // checked.
  w.link();
  ASSERT_TRUE(f.n().own_status() & UiNodeStatus::FOCUSED);
  // Set by hand to stand for a window whose input method is already on; otherwise there would be
  // nothing to switch off.
  w.window->runtime().ime_allowed = true;
  f.n().release_focus();
  w.host.now += 1'000'000;
  // The release too is only carried out by a status pass, here brought about through the event
  // queue as in the running application.
  w.host.posted.emplace_back(app_ev::StatusUpdate{w.root()});
  w.host.pump(w.ctx);
  EXPECT_EQ(w.native->calls, (Logs{"ime disallowed"}));
  EXPECT_FALSE(w.window->runtime().ime_allowed);
}

TEST(ViewServices, ChildrenSeeAnEventBeforeTheirParentTheTopMostFirst) {
  test_support::TestTree t;
  for (const char* name : {"a", "b", "c"}) {
    t.root.add(name).n().add_ev_flags(WidgetEventFlags::BUBBLED);
  }
  t.root.add("deaf");  // no interest: skipped
  t.pass();
  t.log.clear();
  // Child 1 is b. Its handler takes the event, and also checks that the parent was put on the
  // ancestor list for the child.
  t.root.child(1).on_event = [&t](test_support::TestWidget&, UiEventItemBox,
                                  UiWidgetAncestors& a) -> UiEventResult {
    EXPECT_EQ(a.parent(), &t.root);
    return {UiEventResult::STOP, nullptr};
  };
  UiWidgetAncestors none;
  auto item = box_event_item({UiEventKind::BUBBLED, std::monostate{}}, nullptr, 1);
  UiEventResult r = UiContextDispatch::dispatch_children_rev(std::move(item), t.root, none, t.ctx);
  EXPECT_EQ(r.code, UiEventResult::STOP);
  EXPECT_EQ(t.log, (Logs{"c:event", "b:event"})) << "a never saw it: b took it";
  t.log.clear();
  // Without the handler nobody takes the event, so it passes c, b and a, last added first, and
  // comes back with its item for the parent to use.
  t.root.child(1).on_event = nullptr;
  r = UiContextDispatch::dispatch_children_rev(
      box_event_item({UiEventKind::BUBBLED, std::monostate{}}, nullptr, 1), t.root, none, t.ctx);
  EXPECT_EQ(r.code, UiEventResult::NOT_CONSUMED);
  EXPECT_TRUE(r.item) << "handed back for the parent";
  EXPECT_EQ(t.log, (Logs{"c:event", "b:event", "a:event"}));
}

TEST(ViewServices, ATransitionRowsSnapshotTakesItsPlacedSize) {
  UiContext ctx = UiContext::create();
  auto g = ctx.lock();
  g->set_view_size(400, 300, 1.0f / 1.1f);
  LayerProps props;
  UiNodePtr row = UiNode::new_node();
  // The size follows from the placed rect: 250 - 50 = 200 wide and 140 - 40 = 100 high, with the
  // rect's top, 40, as the vertical origin.
  TopLayer::prepare_row(props, Rect{50, 40, 250, 140}, *row, *g);
  EXPECT_EQ(props.snapshot_size, (Size{200, 100}));
  EXPECT_EQ(props.aligned_size[0], 200);
  EXPECT_EQ(props.origin[1], 40);
  EXPECT_EQ(props.cache->valid, 0) << "a row that needs layout draws its snapshot again";
}

TEST(ViewServices, ALayerIsClaimedWhileARegionOnItProvidesIt) {
  UiContextMeta meta;
  // Providers form a stack. The length is noted before adding, so that truncating to it drops
  // exactly the regions provided since.
  const size_t n = meta.provider_len();
  EXPECT_FALSE(meta.layer_claimed({2, 0}));
  meta.provide(SelRegionOnLayer{{2, 0}});
  meta.provide(SelRegionOnLayer{{3, 1}});
  EXPECT_TRUE(meta.layer_claimed({2, 0}));
  EXPECT_TRUE(meta.layer_claimed({3, 1}));
  // Both parts of the layer key must match: {3, 1} is claimed, {3, 0} is not.
  EXPECT_FALSE(meta.layer_claimed({3, 0}));
  meta.truncate_providers(n);
  EXPECT_FALSE(meta.layer_claimed({2, 0}));
}

TEST(ViewServices, ANodesVisibleRectIsWhereItWasDrawn) {
  UiNodePtr n = UiNode::new_node();
  // A node that has not been drawn answers an empty rect, so callers need no separate check.
  EXPECT_EQ(n->visible_rect(), Rect{});
  n->lock()->visible_rect = {1, 2, 3, 4};
  n->lock()->render_layer = 5;
  EXPECT_EQ(n->visible_rect(), (Rect{1, 2, 3, 4}));
  EXPECT_EQ(n->render_target(), (std::pair<uint32_t, uint32_t>{5, 0}));
}

}  // namespace
}  // namespace orbgui
