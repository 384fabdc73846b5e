// How tasks reach widgets: they never touch one. They mark its node, post a closure the main
// thread runs with the widget (`post_callback`, `with_widget`) or with the window's context
// (`ui_call_with_context`), and may wait for the closure's answer through a one-shot slot.
// An error answer is logged and shown on the window as an overlay row for 5 seconds.
//
//   auto rx = ui_call_with_context<int>(node, [](UiContextData& d) -> UiCallResult<int> {
//     return d.frame_counter;
//   });
//   std::optional<int> n = co_await rx;   // nullopt: the window is gone, or an error
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "orbgui/app/app_event.h"
#include "orbgui/app/event_loop.h"
#include "orbgui/ui/ui_str/ui_str.h"
#include "orbgui/ui/ui_view/view_runtime.h"
#include "orbgui/ui/ui_widget/ui_widget_base.h"
#include "orbgui/utils/answer_slot.h"
#include "orblib/task/future.h"

namespace orbgui {

template <class T>
using UiCallResult = std::expected<T, std::string>;

// How long an error overlay stays.
inline constexpr uint64_t kErrorOverlayMs = 5000;

// Where error overlays come from and how their removal is timed; tests replace both.
struct UiErrorHooks {
  std::function<UiWidgetBox(std::string title, std::string text)> make_overlay;
  std::function<void(uint64_t delay_ms, std::function<void()> fn)> after;
  std::function<void(AppEvent)> post;
};
UiErrorHooks& ui_error_hooks();

// An overlay row with a title and a text, on the window of `node`, for 5000 ms.
void show_error_overlay(UiNode& node, std::string title, std::string text);
void show_error(UiNode& node, std::string text);
// The titled error notice: the title is translated on the UI thread (a call with a reply),
// then the message is logged at Error (as data) and shown under the title.
orblib::Future<void> show_ui_error_notice(UiNodePtr node, UiStr title, std::string message);
// Spawns that notice for the node; returns at once.
void box_two_and_run(UiNode& node, UiStr title, std::string message);

// Posts `fn` to run with the widget owning `node` (or with nothing); nobody waits.
void post_callback(UiNode& node, std::function<void(WidgetAccess*)> fn);
// Ui event 20 with the message, from the node's parent up (`BubbleEvent`).
void post_command(UiNode& node, UiEvent message);

// Runs `op` with the widget of type T owning `node`; answers whether one was found. A widget
// of another type is a broken invariant.
template <class T, class Op>
AnswerReceiver<bool> with_widget(UiNode& node, Op op) {
  auto [tx, rx] = make_answer_slot<bool>();
  post_callback(node, [op = std::move(op), tx = std::make_shared<AnswerSender<bool>>(
                                               std::move(tx))](WidgetAccess* a) mutable {
    if (!a) {
      tx->answer(false);
      return;
    }
    T* w = a->widget->widget_mut().as_any_mut().template downcast<T>();
    if (!w) ORB_FATAL("internal error: widget of another type (orbgui/src/ui/ui_widget/mod:298)");
    op(*w, *a->ancestors, *a->ctx);
    tx->answer(true);
  });
  return std::move(rx);
}

namespace widget_task_detail {
void report_error(const UiNodePtr& node, const std::string& text);
}

// Runs `fn` with the ui context data of `node`'s window on the main thread; an error
// answer is logged (as data) and shown as an overlay, and the waiter gets nullopt.
template <class T, class F>
AnswerReceiver<T> ui_call_with_context(UiNode& node, F fn) {
  auto [tx, rx] = make_answer_slot<T>();
  UiNodePtr n = node.self();
  UiNodePtr root = node.root();
  ui_error_hooks().post(app_ev::RunWithUiContext{
      std::move(root),
      [fn = std::move(fn), n = std::move(n),
       tx = std::make_shared<AnswerSender<T>>(std::move(tx))](UiContextData* d) mutable {
        if (!d) {
          tx.reset();  // closes the slot now: the waiter sees nullopt
          return;
        }
        UiCallResult<T> r = fn(*d);
        if (r) {
          tx->answer(std::move(*r));
        } else {
          widget_task_detail::report_error(n, r.error());
        }
      }});
  return std::move(rx);
}

// Sets the slot to `value` only when it is still unanswered.
template <class T>
void notify_if_pending(AnswerSender<T>& slot, T value) {
  if (slot) slot.answer(std::move(value));
}

// Answers the overlay's slot with 2 (removed) unless it was answered, and asks the window to
// remove the overlay row owning `node`.
void request_overlay_removal(AnswerSender<uint8_t>& slot, UiNode& node);

// A byte with an optional change callback.
class UiNotifyCell {
 public:
  uint8_t get() const { return v_; }
  void set(uint8_t v) {
    const uint8_t old = std::exchange(v_, v);
    if (old != v && on_change_) on_change_(v);
  }
  void set_callback(std::function<void(uint8_t)> cb) { on_change_ = std::move(cb); }

 private:
  uint8_t v_ = 0;
  std::function<void(uint8_t)> on_change_;
};

// The state byte of a widget's one loading task: 0 idle, 1 running, 2 finished.
struct WidgetTaskOnce {
  std::shared_ptr<std::atomic<uint8_t>> state = std::make_shared<std::atomic<uint8_t>>(0);
};
// Starts the task once: when it is running (false) or finished (true) answers that and does
// nothing; otherwise shows the placeholder and spawns `task` (which finishes the state).
std::optional<bool> spawn_widget_task_once(
    WidgetTaskOnce& once, const std::function<void()>& placeholder,
    std::function<void(std::shared_ptr<std::atomic<uint8_t>>)> task);

// A restartable task: a new cancel flag each start, the previous one cancelled first.
struct WidgetTaskCancel {
  std::shared_ptr<std::atomic<bool>> cancelled;
};
void restart_widget_task(WidgetTaskCancel& slot,
                         std::function<void(std::shared_ptr<std::atomic<bool>>)> task);

// A fresh node marked structurally next to a boxed child, for widgets that need a node of
// their own before they are attached.
struct NodeHolder {
  WidgetNode node{UiNode::new_marked()};
  UiWidgetBox child;
};

}  // namespace orbgui
