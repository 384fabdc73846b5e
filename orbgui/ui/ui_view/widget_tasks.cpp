/*
 * Moves work from tasks to the window by posting app events, so the code here never reaches into
 * the live widget tree. An error notice first has its title translated through a posted call, then
 * logs the message, builds a row, posts its addition and schedules its removal. The posts and the
 * delay go through one shared hook table. The two starters at the end hand work to the global pool
 * and share an atomic with it, which outlives the widget if the task does.
 */
#include "orbgui/ui/ui_view/widget_tasks.h"

#include "orbgui/timer/timer_service.h"
#include "orblib/macros/logger.h"
#include "orblib/task/task.h"
#include "orblib/taskpool/max_worker_task_pool.h"

namespace orbgui {
namespace {

constexpr std::string_view kLogTarget = "orbgui::ui::ui_node";

// The error overlay until the text widgets exist: a row that holds its title and text.
class ErrorNoticeRow final : public UiWidgetBase<ErrorNoticeRow> {
 public:
  ErrorNoticeRow(std::string title, std::string text)
      : title(std::move(title)), text(std::move(text)) {}
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta&) override {
    // An unbounded width becomes 0, so the result stays finite: width 300 gives 300 by 40,
    // infinity gives 0 by 40.
    return {info.pos, {std::isinf(info.width) ? 0 : info.width, 40}};
  }
  void debug_fmt(std::string& out) const { out += "ErrorNoticeRow(" + title + ": " + text + ")"; }
  WidgetNode node;
  std::string title;
  std::string text;
};

}  // namespace

UiErrorHooks& ui_error_hooks() {
  // Built on the first call and handed out by mutable reference, so a replaced hook affects every
  // later call.
  static UiErrorHooks hooks{[](std::string title, std::string text) {
                              return make_widget<ErrorNoticeRow>(std::move(title), std::move(text));
                            },
                            [](uint64_t delay_ms, std::function<void()> fn) {
                              timer_service().add_timed_callback(delay_ms,
                                                                 [fn = std::move(fn)] { fn(); });
                            },
                            [](AppEvent ev) { send_app_event(std::move(ev)); }};
  return hooks;
}

void show_error_overlay(UiNode& node, std::string title, std::string text) {
  UiErrorHooks& h = ui_error_hooks();
  UiWidgetBox row = h.make_overlay(std::move(title), std::move(text));
  // Taken before `take()` below, which clears the box's core pointer that `ui_node()` goes
  // through.
  UiNodePtr row_node = row.ui_node();
  UiNodePtr root = node.root();
  auto [tx, rx] = make_answer_slot<bool>();
  h.post(app_ev::AddOverlay{
      root,
      {Boxed<UiWidget>(row.take().release(), [](UiWidget* w) { delete w; }), std::move(tx)},
      nullptr});
  // Captures owning node pointers, not `node`, whose reference may be dead after the delay. The
  // hook table is looked up again when the timer fires.
  h.after(kErrorOverlayMs, [root, row_node] {
    ui_error_hooks().post(app_ev::RemoveOverlay{root, row_node});
  });
}

void show_error(UiNode& node, std::string text) {
  show_error_overlay(node, std::string(), std::move(text));
}

// Parameters are taken by value because the coroutine suspends: node and message must live in its
// frame until it resumes.
orblib::Future<void> show_ui_error_notice(UiNodePtr node, UiStr title, std::string message) {
  auto translating = ui_call_with_context<std::string>(
      *node, [title = std::move(title)](UiContextData& d) -> UiCallResult<std::string> {
        return title.to_text(d);
      });
  // If translation itself fails, `ui_call_with_context` reports that error in an untitled row, and
  // this wait ends with nullopt.
  std::optional<std::string> text = co_await translating;
  ORB_ERROR("{}", message);
  // Without an answer the window has gone: the log line is all that is left to do.
  if (!text) co_return;
  show_error_overlay(*node, std::move(*text), std::move(message));
}

void box_two_and_run(UiNode& node, UiStr title, std::string message) {
  (void)orblib::task::spawn(
      show_ui_error_notice(node.self(), std::move(title), std::move(message)));
}

void UiNode::show_error(const UiStr& title, const orblib::Error& error) {
  box_two_and_run(*this, title, error.message());
}

namespace widget_task_detail {
void report_error(const UiNodePtr& node, const std::string& text) {
  ORB_ERROR("{}", text);
  show_error(*node, text);
}
}  // namespace widget_task_detail

void post_callback(UiNode& node, std::function<void(WidgetAccess*)> fn) {
  ui_error_hooks().post(
      app_ev::RunWithWidget{node.self(), [fn = std::move(fn)](WidgetAccess* a) { fn(a); }});
}

void post_command(UiNode& node, UiEvent message) {
  ui_error_hooks().post(
      app_ev::BubbleEvent{node.self(), make_boxed<UiCommand>(std::move(message))});
}

void request_overlay_removal(AnswerSender<uint8_t>& slot, UiNode& node) {
  // The braces make the literal a `uint8_t`; a plain 2 would deduce int and clash with the slot's
  // type.
  notify_if_pending(slot, uint8_t{2});
  ui_error_hooks().post(app_ev::RemoveOverlay{node.root(), node.self()});
}

std::optional<bool> spawn_widget_task_once(
    WidgetTaskOnce& once, const std::function<void()>& placeholder,
    std::function<void(std::shared_ptr<std::atomic<uint8_t>>)> task) {
  // Load and store are separate steps, so calls for one `once` must not overlap.
  const uint8_t s = once.state->load();
  if (s == 1 || s == 2) return s == 2;
  // Set before the placeholder runs, so a nested call from it gets false and does not start a
  // second task.
  once.state->store(1);
  if (placeholder) placeholder();
  orblib::taskpool::global_pool().spawn(
      [task = std::move(task), state = once.state]() mutable { task(state); });
  return std::nullopt;
}

void restart_widget_task(WidgetTaskCancel& slot,
                         std::function<void(std::shared_ptr<std::atomic<bool>>)> task) {
  auto fresh = std::make_shared<std::atomic<bool>>(false);
  // The exchange installs the new flag and yields the old one, null on the first start. Cancelling
  // only sets that flag; the earlier task stops when it reads it.
  if (auto old = std::exchange(slot.cancelled, fresh)) old->store(true);
  orblib::taskpool::global_pool().spawn(
      [task = std::move(task), fresh]() mutable { task(std::move(fresh)); });
}

}  // namespace orbgui
