// Dialogs and popups: the placement rule, the feedback and close orderings (twice, before the
// attach, after it, a window that has gone), dismissal by mask, Escape and the close cross, the
// transitions and the backdrop's fade, the function dialogs over the result slot;
// popup placement, showing and hiding, and the confirm popup's two paths.
#include "orbgui/ui/ui_components/dialog/dialog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "orbgui/test_support/app_test_support.h"
#include "orbgui/ui/theme/theme_box.h"
#include "orbgui/ui/ui_components/dialog/function_dialogs.h"
#include "orbgui/ui/ui_components/popup/popup.h"
#include "orbgui/ui/ui_context/ui_view.h"
#include "orbgui/ui/ui_node/status_manager.h"
#include "orbgui/ui/ui_text/text_raw.h"
#include "orbgui/ui/ui_view/view_root.h"
#include "orbgui/ui/ui_view/view_runtime.h"
#include "orbgui/ui/ui_widgets/button.h"
#include "orbgui/ui/ui_widgets/containers.h"
#include "orbgui/ui/ui_widgets/styled_box.h"
#include "orblib/task/task.h"

namespace orbgui {
namespace {

// A view whose app events the test handles as the UI thread would, from any thread's posts.
struct DialogView {
  explicit DialogView(float width = 600, bool animations = false, uint32_t height = 400)
      : view(UiContext::create(), make_widget<ViewRoot>()) {
    {
      auto g = view.ctx.lock();
      g->set_view_size(static_cast<uint32_t>(width), height, 1.0f / 1.1f);
      g->meta.animations_enabled = animations ? 1 : 0;
    }
    view.window.surface = &surface;
    auto base = make_widget<EmptyBox>();
    opener = base.ui_node();
    view_root_of(view)->push_layer(std::move(base), view.input_focus, view.ctx);
    // The hook may be called from any thread, so it only queues the event under the lock; nothing
    // touches the view until pump() runs on the test's own thread. It captures this, so a
    // DialogView must stay where it was built.
    set_dialog_post([this](AppEvent ev) {
      std::lock_guard lk(mu);
      posted.push_back(std::move(ev));
    });
    frame();
  }
  ~DialogView() {
    // The hook goes first so that no later post reaches this object. The queue is emptied here
    // because posted is declared before view and would otherwise outlive it, along with the
    // widgets still waiting in its packets.
    set_dialog_post(nullptr);
    std::lock_guard lk(mu);
    posted.clear();
  }
  void frame() {
    StatusManager::update(0, true, view.root, view.ctx);
    view.run_frame_passes(false);
  }
  // Handles what was posted; returns how many events of each kind ran.
  std::map<AppEventKind, int> pump() {
    std::map<AppEventKind, int> ran;
    // One event is taken per turn and the lock is released before it is handled. Handling may post
    // again, which would deadlock on the plain mutex, and what it posts is then run by this same
    // loop.
    for (;;) {
      std::optional<AppEvent> ev;
      {
        std::lock_guard lk(mu);
        if (posted.empty()) break;
        ev.emplace(std::move(posted.front()));
        posted.pop_front();
      }
      ++ran[ev->kind()];
      if (auto* p = ev->get_if<app_ev::PushTopLayer>()) {
        // A closed window is played by destroying the packet's widget without attaching it. The
        // ordering tests expect this to resolve the feedback to 0 and to set on_closed.
        if (window_gone) {
          p->packet.widget.reset();
        } else {
          // The widget leaves its packet through release() and is owned again at once by the new
          // box, so the layer becomes its only owner.
          view_root_of(view)->push_layer(
              UiWidgetBox(std::unique_ptr<UiWidget>(p->packet.widget.release())), view.input_focus,
              view.ctx);
        }
      } else if (auto* r = ev->get_if<app_ev::RemoveTopLayer>()) {
        (void)view_root_of(view)->remove_layer(r->node.get());
      } else if (auto* w = ev->get_if<app_ev::RunWithWidget>()) {
        // The callback still runs when the window or the node is gone, with null in place of the
        // access, so a poster waiting for it is not left hanging.
        if (window_gone || !w->node) {
          w->fn(nullptr);
        } else {
          run_with_widget(view, *w->node, [&](WidgetAccess* a) { w->fn(a); });
        }
      }
    }
    // The frame comes after the queue is empty, and also when nothing was posted. Events posted
    // during this frame wait for the next pump.
    frame();
    return ran;
  }
  size_t layers() { return view_root_of(view)->layers().size(); }
  // Expects at least one layer, which the base page pushed by the constructor provides. The result
  // is null when the top layer is not a Dialog, so callers check it before use.
  Dialog* top_dialog() {
    auto& ls = view_root_of(view)->layers();
    return ls.back().widget.as_any_mut().downcast<Dialog>();
  }
  // Hands the event straight to the dialog with its own node as the target and no ancestors, so no
  // hit testing or routing takes part in the result.
  UiEventResult send(Dialog& d, UiEvent ev) {
    UiWidgetAncestors none;
    return d.handle_event(box_event_item(std::move(ev), d.node.ptr, 1), none, view.ctx);
  }

  // Guards posted and nothing else; the view is used only by the thread that pumps.
  std::mutex mu;
  std::deque<AppEvent> posted;
  // Read when an event is handled, not when it is posted, so a test sets it before the pump it
  // should affect.
  bool window_gone = false;
  // Declared before view, which keeps a pointer to it, so that it is destroyed after the view.
  gpu::OffscreenSurface surface;
  UiView view;
  // The base page's node, given to the dialogs as the place they are opened from.
  UiNodePtr opener;
};

UiEvent dialog_escape() {
  ui_ev::Key k;
  k.physical_key = {true, 114, 0};
  k.state = ElementState::Pressed;
  return UiEvent::key(k);
}
// The point (2, 2) lies near the view's corner, outside the card, so for a dialog this is a tap on
// the mask.
UiEvent dialog_tap() {
  return UiEvent::gesture(GestureEvent::at(GestureEvent::Tap, GestureEvent::kMouse, 2, 2));
}

class DialogTest : public test_support::AppLoopTest {};

TEST_F(DialogTest, PlaceRuleAndMinimumWidth) {
  // The width is the view's width over the divisor, raised to the minimum, then held inside the
  // view by a margin. For 1000 / 1.3 = 769.2 the left edge is (1000 - 769.2) / 2 = 115.4, so 115.
  // For 460 / 1.3 = 353.8 the minimum of 480 takes over and is cut to 460 - 6 = 454, leaving 3 on
  // each side.
  struct Case {
    const char* name;
    float view_width;
    float avail_width;
    float divisor, minimum;
    float want_x, want_width;
  } cases[] = {
      {"wide view, width / 1.3 (769.2 rounds down)", 1000, 1000, 1.3f, 480, 115, 769},
      {"wide view, half width", 1000, 1000, 2, 240, 250, 500},
      {"a 460 view keeps a margin of 6", 460, 460, 1.3f, 480, 3, 454},
      {"a 480 view takes the margin of 16", 480, 480, 1.3f, 480, 8, 464},
      {"half width with its minimum", 300, 300, 2, 240, 30, 240},
  };
  for (const Case& c : cases) {
    const Rect r =
        dialog_place_rule({0, 0, c.avail_width, 300}, c.view_width, c.divisor, c.minimum);
    EXPECT_EQ(r.left, c.want_x) << c.name;
    EXPECT_EQ(r.right - r.left, c.want_width) << c.name;
    EXPECT_EQ(r.top, 0) << c.name;
    EXPECT_EQ(r.bottom, 284) << c.name << ": 16 short of the bottom";
  }
  // Rounding is half away from zero on every side.
  const Rect half = dialog_place_rule({0.5f, 0.5f, 101.5f, 50.5f}, 600, 2, 40);
  // The card is 101 / 2 = 50.5 wide, so its left edge is 0.5 + 25.25 = 25.75 and rounds to 26. The
  // top of 0.5 is the telling one: it must become 1, where rounding half to even would give 0.
  EXPECT_EQ(half.left, 26);
  EXPECT_EQ(half.top, 1);
  UiContextMeta meta;
  meta.view_scale.width = 380;
  // A view of 380 gets 0.7 of its width, 380 * 0.7 = 266, while one of 401 gets the fixed 300. The
  // first is compared as a float because 0.7 has no exact binary form.
  EXPECT_FLOAT_EQ(dialog_min_width_limits(meta).width.min, 266);
  meta.view_scale.width = 401;
  EXPECT_EQ(dialog_min_width_limits(meta).width.min, 300);
}

TEST_F(DialogTest, FeedbackAndCloseOrderings) {
  struct Case {
    const char* name;
    bool close_before_attach;
    bool window_gone;
    int closes;
    // Feedback is 1 once the dialog was attached and stays 1 after it closes; it is 0 when the
    // dialog never came to be shown.
    uint8_t want_feedback;
    size_t want_layers;  // after everything ran (the base page is one)
  } cases[] = {
      {"closed twice after the attach", false, false, 2, 1, 1},
      {"closed before the attach never shows", true, false, 1, 0, 1},
      {"open and never closed", false, false, 0, 1, 2},
      {"window gone", false, true, 0, 0, 1},
  };
  for (const Case& c : cases) {
    DialogView v;
    v.window_gone = c.window_gone;
    auto [cfg, dlg] = new_dialog_state(make_widget<EmptyBox>());
    cfg.on_close = UiDialogRef::close_fn();
    UiDialogRef out;
    build_dialog(out, std::move(cfg), v.opener);
    EXPECT_EQ(out.node.get(), dlg.node.get()) << c.name;
    // build_dialog only posts the dialog. Until the event is handled nobody knows whether it will
    // be shown, so the feedback is still unset.
    EXPECT_EQ(out.feedback_now(), kDialogFeedbackUnset) << c.name;
    int closing_requests = 0;
    // pump() returns a map by value, and indexing it gives 0 when no such event ran, so pumps
    // without a closing request add nothing.
    auto pump = [&] { closing_requests += v.pump()[AppEventKind::RunWithWidget]; };
    if (c.close_before_attach) out.close();
    pump();
    for (int i = 0; i < c.closes; ++i) out.close();
    pump();
    // Each pump ends with a frame, so a second one is needed to handle whatever that last frame
    // posted.
    pump();
    // The conditional operator binds weaker than ||, so the whole condition selects between 1 and
    // 0. Two calls of close() must still give a single request.
    EXPECT_EQ(closing_requests, c.closes > 0 || c.close_before_attach ? 1 : 0)
        << c.name << ": one closing request";
    EXPECT_EQ(out.feedback_now(), c.want_feedback) << c.name;
    EXPECT_EQ(v.layers(), c.want_layers) << c.name;
    // on_closed is also set when the window is gone, although close() was never called, so those
    // who wait on it are released in that case too.
    EXPECT_EQ(out.on_closed.is_set(), c.closes > 0 || c.close_before_attach || c.window_gone)
        << c.name;
  }
}

TEST_F(DialogTest, DismissalsCallOnCloseOnlyWhenAllowed) {
  struct Case {
    const char* name;
    bool on_close;
    bool mask_close;
    bool escape;  // else a tap on the mask
    bool want_closed;
  } cases[] = {
      {"escape closes", true, true, true, true},
      {"a mask tap closes", true, true, false, true},
      {"a mask tap with mask_close off does nothing", true, false, false, false},
      {"escape without on_close does nothing", false, true, true, false},
      {"a tap without on_close does nothing", false, true, false, false},
  };
  // on_close is what makes a dialog dismissable: without it neither Escape nor a tap closes
  // anything, even with mask_close on. mask_close then governs the tap alone.
  for (const Case& c : cases) {
    DialogView v;
    auto [cfg, dlg] = new_dialog_state(make_widget<EmptyBox>());
    if (c.on_close) cfg.on_close = UiDialogRef::close_fn();
    cfg.mask_close = c.mask_close;
    UiDialogRef out;
    build_dialog(out, std::move(cfg), v.opener);
    (void)v.pump();
    Dialog* d = v.top_dialog();
    ASSERT_NE(d, nullptr) << c.name;
    const UiEventResult r = v.send(*d, c.escape ? dialog_escape() : dialog_tap());
    // Consumed is expected in all five cases, including those where nothing closes; otherwise the
    // page below would react to input meant for the dialog.
    EXPECT_TRUE(r.consumed()) << c.name << ": the dialog is modal";
    (void)v.pump();
    EXPECT_EQ(out.on_closed.is_set(), c.want_closed) << c.name;
    // One pump is enough here: animations are off, and the removal that follows the closing
    // request is taken by the same loop. The base page is the one layer that remains.
    EXPECT_EQ(v.layers(), c.want_closed ? 1u : 2u) << c.name;
  }
  // Wheel events pass through to whatever scrolls below.
  DialogView v;
  auto [cfg, dlg] = new_dialog_state(make_widget<EmptyBox>());
  UiDialogRef out;
  build_dialog(out, std::move(cfg), v.opener);
  (void)v.pump();
  // The same dialog that consumes taps and keys must leave a scroll unconsumed.
  const UiEventResult wheel = v.send(*v.top_dialog(), {UiEventKind::SCROLL, ui_ev::Scroll{0, 3}});
  EXPECT_FALSE(wheel.consumed());
}

TEST_F(DialogTest, CloseCrossCallsTheSharedCallbackWithItsDialog) {
  auto [cfg, dlg] = new_dialog_state();
  std::vector<UiNode*> seen;
  // The callback slot starts empty and is shared with the cross, so a callback put in after the
  // cross was built is still the one it calls. The lock covers the exchange.
  SharedDialogClose shared = std::make_shared<orblib::TinyLockRaw<DialogCloseCallback>>();
  UiWidgetBox cross = inline_svg_icon_widget(dlg, shared);
  UiWidgetAncestors none;
  UiContext ctx = UiContext::create();
  auto tap = [&] {
    // The cross answers to a Click, unlike the mask and the popups in these tests, which are
    // driven with a Tap.
    GestureEvent click = GestureEvent::at(GestureEvent::Click, GestureEvent::kMouse, 2, 2);
    return cross.handle_event(box_event_item(UiEvent::gesture(click), cross.ui_node(), 1), none,
                              ctx);
  };
  EXPECT_NE(cross.as_any_mut().downcast<Button2>(), nullptr) << "an icon button";
  EXPECT_TRUE(tap().consumed()) << "without a callback the press does nothing";
  *shared->lock() = [&](const UiDialogRef& d) { seen.push_back(d.node.get()); };
  EXPECT_TRUE(tap().consumed());
  // Exactly one entry: the press made before the callback was installed is not kept and replayed.
  // The callback receives the reference the cross was built with.
  EXPECT_EQ(seen, (std::vector<UiNode*>{dlg.node.get()}));
  EXPECT_TRUE(cross.ui_node()->own_ev_flags() & WidgetEventFlags::GESTURE);
}

TEST_F(DialogTest, TransitionsFadeTheBackdropAndReverseMidWay) {
  DialogView v(600, true);
  auto [cfg, dlg] = new_dialog_state(make_widget<EmptyBox>());
  cfg.on_close = UiDialogRef::close_fn();
  UiDialogRef out;
  build_dialog(out, std::move(cfg), v.opener);
  (void)v.pump();
  Dialog* d = v.top_dialog();
  ASSERT_TRUE(d->st.trans);
  // Times are in microseconds, so this is 250 ms.
  EXPECT_EQ(d->st.trans->layer.controller.duration_us, 250'000u);
  EXPECT_FALSE(d->st.trans->reversed());
  UiContextMeta& meta = v.view.ctx.data_unlocked().meta;
  // The backdrop's alpha follows the curve 1 − (1 − t)³ of the controller's value.
  struct Case {
    float value;
    uint32_t alpha;
  } cases[] = {{0, 0}, {0.5f, 42}, {1, 48}};
  // At 0.5 the curve gives 1 - 0.5 * 0.5 * 0.5 = 0.875, and 0.875 of the full alpha 48 is 42. A
  // linear fade would give 24, so the middle case is the one that tells the curves apart.
  for (const Case& c : cases) {
    d->st.trans->layer.controller.value = c.value;
    const BackdropQuad q = d->backdrop_quad(600, 400, meta);
    // Alpha is the top byte of the packed colour.
    EXPECT_EQ(q.color >> 24, c.alpha) << c.value;
    // The last corner lies at the far end of the view, so the backdrop covers all of it and not
    // just the card's surroundings.
    EXPECT_EQ(q.pos[3].x, 600);
    EXPECT_EQ(q.pos[3].y, 400);
  }
  // Closing half way turns the opening around from where it is, for 250 ms of travel.
  d->st.trans->layer.controller.value = 0.5f;
  out.close();
  (void)v.pump();
  // With animations on, closing does not remove the dialog at once; it stays in the tree with a
  // live transition until this has run back.
  ASSERT_TRUE(d->st.trans);
  EXPECT_TRUE(d->st.trans->reversed());
  // The value is kept at 0.5; a jump to 1 before running back would show as a flash of the full
  // backdrop.
  EXPECT_EQ(d->st.trans->layer.controller.value, 0.5f);
  // Finishing the reversed transition removes the dialog's layer.
  d->st.trans->layer.controller.value = 0;
  // A value of 0 with RUNNING cleared is the state of a reversed transition that has ended, which
  // the next tick detects. The cast brings the complement back from int to the flags' own type.
  d->st.trans->layer.controller.flags &= static_cast<uint8_t>(~AnimationController::RUNNING);
  UiWidgetAncestors none;
  d->on_tick(2'000'000, none, v.view.ctx);
  // The tick only posts the removal; the layer goes when the event is pumped.
  EXPECT_EQ(v.pump()[AppEventKind::RemoveTopLayer], 1);
  EXPECT_EQ(v.layers(), 1u);
}

TEST_F(DialogTest, FunctionDialogsAnswerThroughTheSlot) {
  struct Case {
    const char* name;
    int action;  // 0 confirm, 1 cancel, 2 escape, 3 mask tap, 4 closed before shown
    uint8_t want_result;
    // An alert only tells whether the dialog was shown and then ended in some way, so cancel,
    // Escape and a mask tap count as true as well. It is false only when the dialog was closed
    // before it could appear.
    bool want_alert;
  } cases[] = {
      {"confirm", 0, 1, true},
      {"cancel", 1, 0, true},
      {"escape dismisses", 2, 0, true},
      {"mask tap dismisses", 3, 0, true},
      {"closed before shown", 4, 0, false},
  };
  for (bool alert : {false, true}) {
    for (const Case& c : cases) {
      DialogView v;
      auto [tmpl, dlg] = new_dialog_state();
      // The slot is shared by the dialog task, the code that answers, and the guard started below,
      // which writes 0 once the dialog has closed. The first value written wins.
      auto slot = new_dialog_result_slot(dlg);
      DialogContentSpec desc;
      desc.content = make_widget<EmptyBox>();
      desc.on_close = UiDialogRef::close_fn();
      (void)orblib::task::spawn(dialog_close_guard(slot));
      // -1 means the task has not finished; both real answers are 0 or above, which is what the
      // wait below tests for.
      std::atomic<int> result{-1};
      // The coroutine lambda captures nothing and takes all it needs as parameters. Parameters are
      // kept in the coroutine's frame across suspensions, while captures live in the lambda
      // object, which is gone after this loop turn even if the task is not.
      auto run = [](UiNodePtr opener, std::shared_ptr<DialogResultSlot> slot,
                    DialogContentSpec desc, DialogCfg tmpl, bool alert,
                    std::atomic<int>* out) -> orblib::Future<void> {
        if (alert) {
          auto task = dialog_alert_task(opener, slot, std::move(desc), std::move(tmpl));
          const bool answered = co_await task;
          out->store(answered ? 1 : 0);
        } else {
          auto task = dialog_result_task(opener, slot, std::move(desc), std::move(tmpl));
          const uint8_t answer = co_await task;
          out->store(answer);
        }
      };
      // Closed before the task is even spawned, so the close is certain to come before the attach.
      if (c.action == 4) dlg.close();
      (void)orblib::task::spawn(
          run(v.opener, slot, std::move(desc), std::move(tmpl), alert, &result));
      // One deadline covers all the waits of a case, so a lost wake-up fails the test after ten
      // seconds and does not hang it.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      // The tasks post events and wait for their effects, so this thread has to keep pumping while
      // it waits; blocking on the result alone would stall both sides.
      auto pump_until = [&](auto done) {
        while (!done() && std::chrono::steady_clock::now() < deadline) {
          (void)v.pump();
          std::this_thread::yield();
        }
      };
      // For action 4 the condition holds from the start, as no second layer will appear to be
      // waited for.
      pump_until([&] { return c.action == 4 || v.layers() == 2; });
      if (c.action != 4) {
        ASSERT_EQ(v.layers(), 2u) << c.name;
        Dialog* d = v.top_dialog();
        // Confirm and cancel write the result through the slot themselves. Escape and the mask tap
        // write none, so their 0 comes from the guard once the dialog has closed.
        if (c.action == 0) UiDialogRef::close_with_result(slot, 1);
        if (c.action == 1) UiDialogRef::close_with_result(slot, 0);
        if (c.action == 2) (void)v.send(*d, dialog_escape());
        if (c.action == 3) (void)v.send(*d, dialog_tap());
      }
      pump_until([&] { return result.load() >= 0; });
      ASSERT_GE(result.load(), 0) << c.name;
      if (alert) {
        EXPECT_EQ(result.load(), c.want_alert ? 1 : 0) << c.name;
      } else {
        EXPECT_EQ(result.load(), c.want_result) << c.name;
      }
      // The answer can arrive before the removal has been handled, so the layer count is waited
      // for separately.
      pump_until([&] { return v.layers() == 1; });
      EXPECT_EQ(v.layers(), 1u) << c.name << ": the dialog is gone";
      // The guard's later 0 never replaces an answer.
      auto g = slot->result.lock();
      // A null value would mean that nothing was ever written to the slot.
      ASSERT_NE(g.value(), nullptr);
      EXPECT_EQ(*g.value(), c.want_result) << c.name;
    }
  }
}

TEST_F(DialogTest, ManyTasksOpeningAndClosingGetOneClosedEach) {
  DialogView v;
  constexpr int kDialogs = 16;
  // Sized before the threads start, so each thread writes only its own element and the vector
  // never reallocates under them.
  std::vector<UiDialogRef> refs(kDialogs);
  std::vector<std::thread> threads;
  std::atomic<int> fired{0};
  for (int i = 0; i < kDialogs; ++i) {
    threads.emplace_back([&, i] {
      auto [cfg, dlg] = new_dialog_state(make_widget<EmptyBox>());
      build_dialog(refs[i], std::move(cfg), v.opener);
      for (int k = 0; k < 3; ++k) refs[i].close();
    });
  }
  // The references may be read only after the joins, which order the threads' writes before the
  // reads below.
  for (auto& t : threads) t.join();
  for (int i = 0; i < kDialogs; ++i) {
    // No event has been pumped yet, so this shows that close() sets on_closed by itself, without
    // waiting for the UI thread.
    if (refs[i].on_closed.is_set()) ++fired;
  }
  // The queue mixes the attaches and closing requests of all threads in an arbitrary order. Since
  // each close() was called before this pump, no dialog may appear, whatever the order.
  const auto ran = v.pump();
  EXPECT_EQ(fired.load(), kDialogs);
  EXPECT_EQ(ran.at(AppEventKind::RunWithWidget), kDialogs) << "one closing request each";
  EXPECT_EQ(v.layers(), 1u) << "every dialog was closed before its attach";
  for (const UiDialogRef& r : refs) EXPECT_EQ(r.feedback_now(), 0);
}

// Declared ahead because the next test puts a confirm popup on its page, while the definition
// stands with the popup tests.
UiWidgetBox pop_confirm_page(PopConfirm** out, PopConfirmProps p);

TEST_F(DialogTest, ZeroSizedViewShowsADialogAndAPopupWithoutHarm) {
  // Width and height are both 0 and animations are on, so placement, transition and drawing all
  // meet an empty view.
  DialogView v(0, true, 0);
  auto [cfg, dlg] = new_dialog_state(make_widget<EmptyBox>());
  cfg.close_button = true;
  cfg.on_close = UiDialogRef::close_fn();
  UiDialogRef out;
  build_dialog(out, std::move(cfg), v.opener);
  (void)v.pump();
  EXPECT_EQ(out.feedback_now(), 1);
  PopConfirmProps p;
  // Points into the page that the view's layer owns, so it is valid only while that layer exists.
  PopConfirm* pc = nullptr;
  view_root_of(v.view)->push_layer(pop_confirm_page(&pc, std::move(p)), v.view.input_focus,
                                   v.view.ctx);
  v.frame();
  // set_shown only records the wish; the following frame applies it and places the popup.
  pc->popup().set_shown(true);
  v.frame();
  EXPECT_TRUE(pc->popup().st.popup_rect);
  out.close();
  (void)v.pump();
}

TEST_F(DialogTest, FrameAndTreeOfBuildDialog) {
  auto [tmpl, dlg] = new_dialog_state();
  DialogContentSpec desc;
  desc.header = make_widget<EmptyBox>();
  desc.content = make_widget<EmptyBox>();
  desc.footer = make_widget<EmptyBox>();
  // The flags are set here so that the checks below can show dialog_frame carrying them from the
  // spec into the config, while it wraps the three parts in their own boxes.
  desc.mask_close = false;
  desc.close_button = true;
  desc.on_close = UiDialogRef::close_fn();
  DialogCfg cfg = dialog_frame(std::move(desc), std::move(tmpl));
  EXPECT_TRUE(cfg.header.as_any_mut().downcast<ThemeBox>()) << "the header's font 22 theme";
  auto* content = cfg.content.as_any_mut().downcast<StyledBoxRaw>();
  ASSERT_NE(content, nullptr);
  EXPECT_EQ(content->padding, (BoxInsets{5, 6, 5, 6}));
  auto* footer = cfg.footer.as_any_mut().downcast<StyledBoxRaw>();
  ASSERT_NE(footer, nullptr);
  EXPECT_EQ(footer->padding, (BoxInsets{10, 6, 5, 6}));
  EXPECT_FALSE(cfg.mask_close);
  EXPECT_EQ(cfg.card_padding, (BoxInsets{6, 6, 6, 6}));
  EXPECT_EQ(cfg.placement, DialogPlacement::Width13);

  DialogView v(379);
  UiDialogRef out;
  build_dialog(out, std::move(cfg), v.opener);
  (void)v.pump();
  Dialog* d = v.top_dialog();
  ASSERT_NE(d, nullptr);
  // Masking with 0x17 and comparing with 0x17 demands all four of these bits and ignores further
  // flags; a plain test for non-zero would pass with one of them.
  EXPECT_EQ(d->node.ptr->own_ev_flags() & 0x17, 0x17);
  // Outermost first: the responsive box (view interest), its box, centre, scale region.
  UiWidget* w = &d->children().get_mut(0);
  auto* resp = w->widget_mut().as_any_mut().downcast<Responsive>();
  ASSERT_NE(resp, nullptr);
  EXPECT_TRUE(resp->node.ptr->own_ev_flags() & WidgetEventFlags::VIEW);
  w = &w->widget_mut().children().get_mut(0);  // StyledBoxRaw
  w = &w->widget_mut().children().get_mut(0);  // Center
  w = &w->widget_mut().children().get_mut(0);
  EXPECT_TRUE(w->widget_mut().as_any_mut().downcast<DialogScaleRegion>());
  EXPECT_EQ(out.feedback_now(), 1);
  EXPECT_EQ(new_shared_node_lists()->lock()->flag, false);
}

// ---- popups -------------------------------------------------------------------------

UiContextMeta& popup_meta(float w, float h) {
  // A single object serves all callers: each call overwrites the size and returns the same
  // reference. Other fields keep what an earlier test left in them, so a test that changes one has
  // to put it back.
  static UiContextMeta meta;
  meta.view_scale.width = w;
  meta.view_scale.height = h;
  return meta;
}

TEST_F(DialogTest, PopupPlacementTable) {
  // Popups keep 5 from their trigger and 5 from the view's edges. In the first row the trigger's
  // centre is x = 120, so a width of 80 spans 80 to 160, and the top is 120 + 5 = 125. In the
  // second, below would need 290 + 5 + 60 = 355 of 300, so it goes above, ending at 270 - 5 = 265,
  // and its left edge is moved from 0 to 5.
  struct Case {
    const char* name;
    Rect trigger;
    PopupSide place;
    // With 1 the asked side is kept even when it is too short. In the third row the popup starts
    // at 250 + 5 = 255 and would end at 315, so it is cut at 295.
    uint8_t adjust;
    Size size;
    PopupSide want_side;
    Rect want;
  } cases[] = {
      {"room below: below, centred",
       {100, 100, 140, 120},
       PopupSide::Below,
       0,
       {80, 60},
       PopupSide::Below,
       {80, 125, 160, 185}},
      {"near the bottom flips above",
       {20, 270, 60, 290},
       PopupSide::Below,
       0,
       {80, 60},
       PopupSide::Above,
       {5, 205, 85, 265}},
      {"place_adjust keeps below, clipped and shifted in",
       {20, 230, 60, 250},
       PopupSide::Below,
       1,
       {80, 60},
       PopupSide::Below,
       {5, 255, 85, 295}},
      {"no side fits, upper left, horizontal offset dominates",
       {10, 10, 30, 30},
       PopupSide::Above,
       0,
       {1000, 1000},
       PopupSide::Right,
       {35, 5, 395, 295}},
      {"no side fits, upper left, vertical offset dominates",
       {30, 10, 50, 30},
       PopupSide::Above,
       0,
       {1000, 1000},
       PopupSide::Below,
       {5, 35, 395, 295}},
      {"the right side when above and below are short",
       {5, 130, 25, 150},
       PopupSide::Above,
       0,
       {100, 200},
       PopupSide::Right,
       {30, 40, 130, 240}},
  };
  for (const Case& c : cases) {
    const PopupPlacement pl = popup_place(
        c.trigger, popup_meta(400, 300), c.place, c.adjust, false, [&](const Rect& avail) {
          // The widths in the table are at most 1000, so this returns the wanted size unchanged
          // whatever room is offered, and the clipping in the expected rects has to come from
          // popup_place. The inner max keeps a negative room from shrinking it.
          return Size{std::min(c.size.width, std::max(avail.width(), 0.0f) + 1000), c.size.height};
        });
    // Compared as integers so that a failure prints the side's number.
    EXPECT_EQ(static_cast<int>(pl.side), static_cast<int>(c.want_side)) << c.name;
    EXPECT_EQ(pl.rect, c.want) << c.name;
  }
  // A 0 × 0 view: nothing fits and nothing is left, but the rect stays finite.
  const PopupPlacement none =
      popup_place({0, 0, 0, 0}, popup_meta(0, 0), PopupSide::Above, 0, false, [](const Rect&) {
        return Size{10, 10};
      });
  EXPECT_TRUE(std::isfinite(none.rect.left) && std::isfinite(none.rect.bottom));
  // The width may come out negative, since the edge margins alone are more than the view has;
  // callers must not take it for a positive size.
  EXPECT_LE(none.rect.width(), 0.0f);
}

TEST_F(DialogTest, PopupShowsHidesAndTheMaskDecides) {
  std::vector<std::string> log;
  PopupRawProps p = default_popup_props();
  p.trigger = PopupTrigger::Tap;
  p.on_hide = [&](bool from_mask) { log.push_back(from_mask ? "hide mask" : "hide"); };
  p.on_animation_done = [&] { log.push_back("done"); };
  PopupRaw pop(std::move(p));
  // The constructor derives the event flags from the trigger kind, and the mask picks the low five
  // bits. The default popup of the next check differs, with 0x12.
  EXPECT_EQ(pop.node.ptr->own_ev_flags() & 0x1F, 0x14) << "tap trigger: gestures and keys";
  EXPECT_EQ(PopupRaw(default_popup_props()).node.ptr->own_ev_flags() & 0x1F, 0x12);
  UiContextMeta& meta = popup_meta(400, 300);
  // With animations off a change is complete as soon as apply_pending runs, so no ticks are needed
  // between the steps.
  meta.animations_enabled = 0;
  UiWidgetAncestors none;
  UiContext ctx = UiContext::create();
  auto send = [&](UiEvent ev) {
    return pop.handle_event(box_event_item(std::move(ev), pop.node.ptr, 1), none, ctx);
  };
  EXPECT_TRUE(send(dialog_tap()).consumed());
  // The tap only leaves a request behind; apply_pending is what changes shown and calls the
  // callbacks.
  pop.apply_pending(meta, 10);
  EXPECT_TRUE(pop.st.shown);
  EXPECT_EQ(pop.children().len(), 3u) << "trigger, mask, popup";
  // No layout pass has run in this test, so the two rects that the mask compares taps with are
  // filled in by hand.
  pop.st.popup_rect = Rect{100, 100, 200, 150};
  pop.trigger_rect = Rect{0, 0, 20, 20};
  auto mask_tap = [&](float x, float y) {
    return pop.mask_event(box_event_item(
        UiEvent::gesture(GestureEvent::at(GestureEvent::Tap, GestureEvent::kMouse, x, y)),
        pop.mask.node.ptr, 1));
  };
  (void)mask_tap(150, 120);
  // 2 stands for no request; a tap that hides would have left something else here.
  EXPECT_EQ(pop.st.pending_shown, 2) << "a tap inside the popup keeps it";
  (void)mask_tap(300, 250);
  (void)mask_tap(310, 250);
  pop.apply_pending(meta, 20);
  EXPECT_FALSE(pop.st.shown);
  // The "done" belongs to the showing. Both outside taps came before one apply_pending, so they
  // merge into a single request and on_hide is called once.
  EXPECT_EQ(log, (std::vector<std::string>{"done", "hide mask"})) << "one hide for two taps";
  // Escape while shown hides it with the mask flag; while hidden it goes on.
  log.clear();
  pop.set_shown(true);
  pop.apply_pending(meta, 30);
  // The earlier mask tap used this flag, so it is cleared to make sure that the "hide mask" below
  // is due to Escape.
  pop.st.mask_hidded = false;
  EXPECT_TRUE(send(dialog_escape()).consumed());
  pop.apply_pending(meta, 40);
  EXPECT_EQ(log, (std::vector<std::string>{"done", "hide mask"}));
  // A hidden popup must not swallow Escape, or a dialog around it could not be closed with the
  // key.
  EXPECT_FALSE(send(dialog_escape()).consumed());
  // A manual popup with mask_tap passes taps on its trigger through the mask.
  PopupRawProps mp = default_popup_props();
  mp.trigger = PopupTrigger::Manual;
  mp.mask_tap = true;
  PopupRaw manual(std::move(mp));
  manual.set_shown(true);
  manual.apply_pending(meta, 50);
  manual.trigger_rect = Rect{0, 0, 20, 20};
  const UiEventResult through = manual.mask_event(box_event_item(
      UiEvent::gesture(GestureEvent::at(GestureEvent::Tap, GestureEvent::kMouse, 5, 5)),
      manual.mask.node.ptr, 1));
  // The tap at (5, 5) lies inside the trigger's rect, so the mask lets it on to the trigger, where
  // the owner of a manual popup can act on it.
  EXPECT_EQ(through.code, UiEventResult::PASS_THROUGH);
  // Restores the shared static object for the tests that follow.
  meta.animations_enabled = 1;
}

// A page holding one confirm popup at (10, 10).
UiWidgetBox pop_confirm_page(PopConfirm** out, PopConfirmProps p) {
  // The pointer is taken before the box is moved into the centring parent. Moving the box hands
  // over ownership but leaves the widget at its address, so the pointer stays good.
  auto w = make_widget<PopConfirm>(std::move(p));
  *out = w.as_any_mut().downcast<PopConfirm>();
  CenterProps cp;
  cp.child = std::move(w);
  return make_widget<Center>(std::move(cp));
}

// Records the callbacks in call order. The props capture this, so the log has to stay in place for
// as long as the popup may call them.
struct PopConfirmLog {
  std::vector<std::string> calls;
  PopConfirmProps props() {
    PopConfirmProps p;
    p.on_confirm = [this] { calls.push_back("confirm"); };
    p.on_cancel = [this] { calls.push_back("cancel"); };
    p.on_result = [this](PopConfirmResult r) {
      calls.push_back(r == PopConfirmResult::Confirmed ? "result ok" : "result cancel");
    };
    p.on_hide = [this] { calls.push_back("hide"); };
    return p;
  }
};

TEST_F(DialogTest, PopConfirmDefaultsAndTaps) {
  PopConfirmProps only;
  only.on_confirm = [] {};
  PopConfirm pc(std::move(only));
  // Yields an empty string when the widget is not a text or its text is no plain string, so a
  // wrong kind shows up as a failed comparison.
  auto text_of = [](UiWidgetBox w) {
    auto* t = w.as_any_mut().downcast<TextRaw>();
    return t ? std::string(std::get<UiStr>(t->props.text).str_no_tr().value_or("")) : "";
  };
  auto key_of = [](UiWidgetBox w) {
    auto* t = w.as_any_mut().downcast<TextRaw>();
    const LcText* lc = t ? std::get<UiStr>(t->props.text).lc_text() : nullptr;
    // A text without a language key gives 0, which keeps the two button texts distinct from
    // literal strings.
    return lc ? lc->key : 0u;
  };
  EXPECT_EQ(text_of(pc.props.title()), "Confirm");
  EXPECT_EQ(text_of(pc.props.content()), "Are you sure?");
  EXPECT_EQ(key_of(pc.props.confirm_btn_text()), kPopConfirmOkText);
  EXPECT_EQ(key_of(pc.props.cancel_btn_text()), kPopConfirmCancelText);
  EXPECT_EQ(pc.node.ptr->own_ev_flags() & 0x14, 0x14);
  UiWidgetAncestors none;
  UiContext ctx = UiContext::create();
  auto send = [&](PopConfirm& w, UiEvent ev) {
    return w.handle_event(box_event_item(std::move(ev), w.node.ptr, 1), none, ctx);
  };
  // Two taps before the confirmation opens leave nothing pending.
  EXPECT_TRUE(send(pc, dialog_tap()).consumed());
  // The first tap marks the confirmation as pending and the second takes that back, since no frame
  // has run in between to open it.
  EXPECT_TRUE(pc.pending());
  EXPECT_TRUE(send(pc, dialog_tap()).consumed());
  EXPECT_FALSE(pc.pending());
  // Disabled: taps go on to whatever is below.
  PopConfirmProps off;
  off.disabled = true;
  PopConfirm disabled(std::move(off));
  EXPECT_FALSE(send(disabled, dialog_tap()).consumed());
  EXPECT_FALSE(disabled.pending());
  // Escape while pending cancels through the callbacks in order; a replacement installed
  // during a call is kept.
  PopConfirmLog log;
  PopConfirm esc(log.props());
  // The callback replaces itself while it is being called. If the popup put the running callback
  // back afterwards, the second round would log "cancel" again and not "cancel again".
  esc.props.on_cancel = [&] {
    log.calls.push_back("cancel");
    esc.props.on_cancel = [&] { log.calls.push_back("cancel again"); };
  };
  (void)send(esc, dialog_tap());
  EXPECT_TRUE(send(esc, dialog_escape()).consumed());
  (void)send(esc, dialog_tap());
  (void)send(esc, dialog_escape());
  EXPECT_EQ(log.calls, (std::vector<std::string>{"cancel", "result cancel", "hide", "cancel again",
                                                 "result cancel", "hide"}));
}

TEST_F(DialogTest, PopConfirmIsADialogBelow480AndAnchoredFrom480) {
  struct Case {
    float width;
    bool want_dialog;
  } cases[] = {{479, true}, {480, false}};
  // The two widths sit on either side of the limit, so 480 itself must already use the anchored
  // popup.
  for (const Case& c : cases) {
    DialogView v(c.width);
    std::vector<orblib::Future<void>> runs;
    // The hook keeps the futures and does not start them, so the test can count how many dialog
    // runs were asked for and choose when one begins.
    PopConfirm::set_run_spawn([&](orblib::Future<void> f) { runs.push_back(std::move(f)); });
    PopConfirmLog log;
    PopConfirm* pc = nullptr;
    view_root_of(v.view)->push_layer(pop_confirm_page(&pc, log.props()), v.view.input_focus,
                                     v.view.ctx);
    v.frame();
    UiWidgetAncestors none;
    (void)pc->handle_event(box_event_item(dialog_tap(), pc->node.ptr, 1), none, v.view.ctx);
    // The tap only sets the pending state; this frame decides between the dialog and the popup
    // from the view's width.
    v.frame();
    EXPECT_EQ(runs.size(), c.want_dialog ? 1u : 0u) << c.width;
    EXPECT_EQ(pc->popup().st.shown, !c.want_dialog) << c.width;
    if (c.want_dialog) {
      auto t = orblib::task::spawn(std::move(runs[0]));
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (v.layers() < 3 && std::chrono::steady_clock::now() < deadline) (void)v.pump();
      // The base page, the page with the confirm popup and the dialog itself.
      ASSERT_EQ(v.layers(), 3u) << "a confirmation dialog over the page";
      ASSERT_NE(v.top_dialog(), nullptr);
      (void)v.send(*v.top_dialog(), dialog_escape());
      while (log.calls.empty() && std::chrono::steady_clock::now() < deadline) (void)v.pump();
      EXPECT_EQ(log.calls, (std::vector<std::string>{"cancel", "result cancel", "hide"}));
    } else {
      ASSERT_TRUE(pc->popup().st.popup_rect);
      // The request is carried out by the next frame, which hides the popup and calls the
      // callbacks in the order checked below.
      pc->request_confirm();
      v.frame();
      EXPECT_FALSE(pc->popup().st.shown);
      EXPECT_EQ(log.calls, (std::vector<std::string>{"confirm", "result ok", "hide"}));
    }
    // The hook refers to the runs of this loop turn, so it must be removed before they go out of
    // scope.
    PopConfirm::set_run_spawn(nullptr);
  }
}

TEST_F(DialogTest, PopConfirmOnAClosedNarrowWindowEndsCancelledWithNoCallback) {
  DialogView v(300);
  // Set before the run starts, so the dialog's attach is the first thing to find the window gone.
  v.window_gone = true;
  PopConfirmLog log;
  PopConfirm* pc = nullptr;
  view_root_of(v.view)->push_layer(pop_confirm_page(&pc, log.props()), v.view.input_focus,
                                   v.view.ctx);
  std::atomic<bool> done{false};
  // As before, a coroutine lambda without captures: the node and the flag travel as parameters,
  // which outlive the lambda object.
  auto run = [](UiNodePtr n, std::atomic<bool>* done) -> orblib::Future<void> {
    auto inner = PopConfirm::run(n, n, new_text_boxed(UiStr::str("t")),
                                 new_text_boxed(UiStr::str("c")), new_text_boxed(UiStr::str("n")),
                                 new_text_boxed(UiStr::str("y")), PopConfirmStyle::Danger);
    co_await inner;
    done->store(true);
  };
  (void)orblib::task::spawn(run(pc->node.ptr, &done));
  // The wait keeps pumping because the run ends only after its dropped attach has been handled.
  // One more pump follows it, to handle a result event posted just before done was set.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done.load() && std::chrono::steady_clock::now() < deadline) (void)v.pump();
  (void)v.pump();
  EXPECT_TRUE(done.load()) << "the dialog's feedback resolved with the window gone";
  // The widget still exists on its page, but with the window gone the result event is given null
  // access, so neither cancel nor hide may be reported.
  EXPECT_TRUE(log.calls.empty()) << "the result found no widget and was dropped";
}

}  // namespace
}  // namespace orbgui
