/*
 * Drives two nested VerifyMsgArea widgets around one VerifyMsgDisplay and checks how a form error
 * message gets from a bubbled event to the display. The nearer area takes the content out of the
 * message and holds it as pending, and a posted callback then delivers it to the registered
 * display. The fixture swaps the global post hook for a queue, so a test decides when each round
 * of callbacks runs. Mounting must be followed by one round that registers the display and, if a
 * message is waiting, a second that delivers it.
 */
#include "orbgui/ui/ui_components/arc_state_form/verify_msg.h"

#include <gtest/gtest.h>

#include <vector>

#include "orbgui/app/app_event.h"
#include "orbgui/ui/ui_view/view_dispatch.h"
#include "orbgui/ui/ui_view/widget_tasks.h"
#include "orbgui/ui/ui_widgets/widgets_test_leaf.h"
#include "orblib/test_support/child_process.h"
#include "orblib/test_support/count_of.h"

namespace orbgui {
namespace {

using orblib::test_support::count_of;
using test_support::probe_box;

// outer area ⊃ inner area ⊃ display; posted events are held and played by hand.
struct VmFixture {
  VmFixture() {
    saved = ui_error_hooks().post;
    // The hook captures the fixture by address, so the fixture must stay where it was built. The
    // destructor puts the saved hook back before the queue the lambda writes to is destroyed.
    ui_error_hooks().post = [this](AppEvent ev) { posted.push_back(std::move(ev)); };
    auto d = std::make_unique<VerifyMsgDisplay>();
    display = d.get();
    auto in = std::make_unique<VerifyMsgArea>(UiWidgetBox(std::move(d)));
    inner = in.get();
    outer = std::make_unique<VerifyMsgArea>(UiWidgetBox(std::move(in)));
  }
  ~VmFixture() { ui_error_hooks().post = saved; }

  // Runs the posted callbacks on the display (the only widget that posts them).
  void run_callbacks() {
    // The queue is emptied before it is played, since a callback may post again; what it posts
    // waits for the next call.
    auto evs = std::move(posted);
    posted.clear();
    for (AppEvent& ev : evs) {
      auto* w = ev.get_if<app_ev::RunWithWidget>();
      if (!w) {
        others.push_back(std::move(ev));
        continue;
      }
      // A failed ASSERT returns from this helper alone, and the calling test carries on.
      ASSERT_EQ(w->node.get(), display->ui_node().get());
      struct E {
        UiWidget* widget;
      } entries[] = {{outer.get()}, {inner}};
      UiWidgetAncestors a(entries, 2);
      WidgetAccess access{display, &a, &ctx};
      w->fn(&access);
    }
  }
  // The message bubbles from the display's place: inner area first, then outer.
  void bubble(UiEvent ev) {
    struct E {
      UiWidget* widget;
    } entries[] = {{outer.get()}};
    UiWidgetAncestors a(entries, 1);
    dispatch_to_target_and_bubble(box_event_item(std::move(ev), nullptr, 1), a, *inner, ctx);
  }
  // The width serves as the message's identity: shown_width reads it back to tell which message is
  // on display.
  static std::shared_ptr<FormCReqErrMsg> msg(float w, bool ensure) {
    auto m = std::make_shared<FormCReqErrMsg>();
    m->msg.get_mut_unlocked() = FormMsgContent{probe_box({w, 10}), ensure};
    m->ensure_visible = ensure;
    return m;
  }

  std::function<void(AppEvent)> saved;
  std::vector<AppEvent> posted;
  std::vector<AppEvent> others;
  UiContext ctx = UiContext::create();
  VerifyMsgDisplay* display = nullptr;
  VerifyMsgArea* inner = nullptr;
  std::unique_ptr<VerifyMsgArea> outer;
};

// Gives -1 without a message, a value no test here uses as a width.
float shown_width(VerifyMsgDisplay& d) {
  if (!d.msg()) return -1;
  return d.msg()->widget_mut().as_any_mut().downcast<test_support::ProbeLeaf>()->natural.width;
}

TEST(VerifyMsgTest, MessageBeforeRegistrationShowsAtRegistration) {
  VmFixture f;
  auto m = VmFixture::msg(42, true);
  f.bubble(form_err_msg_event(m));
  EXPECT_TRUE(f.inner->has_pending());
  EXPECT_FALSE(f.outer->has_pending()) << "the nearer area took it";
  // The slot is empty now because its content moved to the area's pending place.
  EXPECT_FALSE(m->msg.get_mut_unlocked().has_value());
  EXPECT_TRUE(f.posted.empty()) << "no display yet";
  f.display->on_mounted(f.ctx);
  f.run_callbacks();  // registration: the pending message is posted for delivery
  f.run_callbacks();  // delivery
  EXPECT_EQ(shown_width(*f.display), 42);
  EXPECT_TRUE(f.display->st.ensure_vis);
  EXPECT_FALSE(f.inner->has_pending());

  // Registered: a new message goes straight to the display; none clears it.
  f.bubble(form_err_msg_event(VmFixture::msg(7, false)));
  // One round is enough here: with the display registered, the bubble itself posts the delivery.
  f.run_callbacks();
  EXPECT_EQ(shown_width(*f.display), 7);
  auto clear = std::make_shared<FormCReqErrMsg>();
  // A slot that holds content without a widget clears the display, unlike an empty slot, which the
  // next test shows to be ignored.
  clear->msg.get_mut_unlocked() = FormMsgContent{};
  f.bubble(form_err_msg_event(clear));
  f.run_callbacks();
  EXPECT_FALSE(f.display->msg());

  // Shown with ensure_vis: the prepare asks for its rect to be brought into view, once.
  f.bubble(form_err_msg_event(VmFixture::msg(9, true)));
  f.run_callbacks();
  UiContextData& d = f.ctx.data_unlocked();
  f.outer->layout({{0, 0}, 100, 100}, d.meta);
  f.outer->prepare_render(f.outer->place({0, 0, 100, 10}, d), d);
  // The second pass with the same rect must add no event, so the queue still holds one.
  f.outer->prepare_render(f.outer->place({0, 0, 100, 10}, d), d);
  ASSERT_EQ(f.posted.size(), 1u);
  auto* up = f.posted[0].get_if<app_ev::BubbleEvent>();
  ASSERT_TRUE(up);
  EXPECT_EQ(std::get<Rect>(up->command->message.payload), (Rect{0, 0, 100, 10}));
}

TEST(VerifyMsgTest, OtherPayloadsAndEmptySlotsChangeNothing) {
  VmFixture f;
  f.display->on_mounted(f.ctx);
  f.run_callbacks();
  struct Other {
    int x = 1;
  };
  UiWidgetAncestors none;
  // Called directly instead of through bubble, to look at the returned code and at the item, which
  // must come back with its payload intact.
  UiEventResult r = f.inner->handle_event(
      box_event_item({UiEventKind::BUBBLED, UiNodeMessage::of(std::make_shared<Other>())}, nullptr,
                     1),
      none, f.ctx);
  ASSERT_EQ(r.code, UiEventResult::NOT_CONSUMED);
  ASSERT_TRUE(r.item);
  EXPECT_TRUE(std::get<UiNodeMessage>(r.item->ev.payload).get<Other>());
  auto empty = std::make_shared<FormCReqErrMsg>();
  r = f.inner->handle_event(box_event_item(form_err_msg_event(empty), nullptr, 1), none, f.ctx);
  EXPECT_EQ(r.code, UiEventResult::NOT_CONSUMED) << "a message is never consumed";
  EXPECT_FALSE(f.inner->has_pending());
  EXPECT_TRUE(f.posted.empty());
  // An area without a child is an empty widget.
  VerifyMsgArea bare{UiWidgetBox()};
  EXPECT_EQ(bare.layout({{3, 4}, 50, 50}, f.ctx.data_unlocked().meta),
            (UnitLayoutRes{{3, 4}, {0, 0}}));
  EXPECT_EQ(bare.children().len(), 0u);
}

TEST(VerifyMsgTest, WarnsForAMissingAreaAndAForeignDisplay) {
  VmFixture f;
  std::string out;
  {
    orblib::test_support::StdoutCapture cap;
    UiWidgetAncestors none;
    // With no ancestors there is no area to register with, which gives the first warning.
    f.display->register_with(none);
    // Another display registered meanwhile: a delivery to this one is refused.
    f.inner->register_display(UiNode::new_node());
    f.bubble(form_err_msg_event(VmFixture::msg(5, false)));
    f.posted.clear();
    struct E {
      UiWidget* widget;
    } entries[] = {{f.outer.get()}, {f.inner}};
    UiWidgetAncestors a(entries, 2);
    // The refused message is not lost: it stays pending in the inner area, as the last check
    // confirms.
    f.display->deliver(a);
    out = cap.take();
  }
  EXPECT_EQ(count_of(out,
                     "[orbgui::ui::ui_components::arc_state_form::verify_msg_display] Must "
                     "wrap msg display inner msg area"),
            1u)
      << out;
  EXPECT_EQ(count_of(out,
                     "[orbgui::ui::ui_components::arc_state_form::verify_msg_area] "
                     "VerifyMsgArea send_msg unexpected not matched ui node"),
            1u)
      << out;
  EXPECT_FALSE(f.display->msg());
  EXPECT_TRUE(f.inner->has_pending());
}

}  // namespace
}  // namespace orbgui
