/*
 * Restores and records the frame of the window whose root it wraps. Mounting either schedules a
 * save at once or spawns a task that applies the stored record; when that task finds nothing to
 * apply, it returns to the widget through an app event and schedules the first save. Later window
 * events feed the same saver or, on leaving the maximized state, spawn a second restore. Both
 * tasks and the saver share one frame key lock.
 */
#include "orbgui/ui/main_window/window_rects_widget.h"

#include "orbgui/app/app_event.h"
#include "orbgui/app/event_loop.h"
#include "orbgui/ui/ui_view/view_runtime.h"
#include "orblib/common/debug_text.h"
#include "orblib/task/task.h"

namespace orbgui {

namespace {

// With no record the window's first frame is saved, so the next start finds one.
orblib::Future<void> mount_task(UiNodePtr node, FrameKeyLock lock) {
  // nullopt lets the record's own maximized flag decide; unmaximized_task passes false to override
  // it.
  auto restoring = restore_window_frame(node->root(), std::move(lock), std::nullopt);
  orblib::Result<bool> applied = co_await restoring;
  if (!applied) {
    log_window_frame_error(applied.error());
    co_return;
  }
  if (*applied) co_return;
  // The task holds the node, not the widget, so the widget is looked up when the event runs; a
  // null access or another widget type ends it without a save.
  send_app_event(app_ev::RunWithWidget{std::move(node), [](WidgetAccess* a) {
                                         if (a == nullptr) return;
                                         UiAnyRef any = a->widget->widget_mut().as_any_mut();
                                         if (auto* w = any.downcast<WindowRectsWidget>()) {
                                           w->schedule_frame_save();
                                         }
                                       }});
}

// Both parameters are taken by value, so they live in the coroutine frame across the co_await.
orblib::Future<void> unmaximized_task(UiNodePtr root, FrameKeyLock lock) {
  auto restoring = restore_window_frame(std::move(root), std::move(lock), false);
  orblib::Result<bool> applied = co_await restoring;
  if (!applied) log_window_frame_error(applied.error());
}

}  // namespace

// saver_ must copy the lock before lock_ moves it away, which holds because saver_ is declared
// ahead of lock_ in the class.
WindowRectsWidget::WindowRectsWidget(UiWidgetBox wg, FrameKeyLock lock, FrameSaveTiming timing,
                                     FrameOnMount on_mount)
    : children_(std::move(wg)),
      // Asked when the save runs: the node is in its window's tree by then.
      saver_(
          lock, [n = node.ptr] { return query_window_frame_by_root(n->root())(); }, timing),
      lock_(std::move(lock)),
      on_mount_(on_mount) {
  node.ptr->add_ev_flags(WidgetEventFlags::WINDOW);
}

void WindowRectsWidget::on_mounted(UiContext&) {
  if (on_mount_ == FrameOnMount::Keep) {
    schedule_frame_save();
    return;
  }
  (void)orblib::task::spawn(mount_task(node.ptr, lock_));
}

UiEventResult WindowRectsWidget::handle_event(UiEventItemBox item, UiWidgetAncestors&, UiContext&) {
  const UiEvent& ev = item->ev;
  if (ev.kind == UiEventKind::WINDOW_STATE) {
    const uint32_t* flags = std::get_if<uint32_t>(&ev.payload);
    if (flags && (*flags & (WindowRuntime::kMoved | WindowRuntime::kResized))) {
      schedule_frame_save();
    }
  } else if (ev.kind == UiEventKind::MAXIMIZED) {
    const bool* maximized = std::get_if<bool>(&ev.payload);
    if (maximized && !*maximized)
      (void)orblib::task::spawn(unmaximized_task(node.ptr->root(), lock_));
  }
  return UiEventResult{UiEventResult::NOT_CONSUMED, std::move(item)};
}

void WindowRectsWidget::schedule_frame_save() {
  saver_.schedule();
}

void WindowRectsWidget::debug_fmt(std::string& out) const {
  orblib::DebugStruct(out, "WindowRectsWidget")
      .field("ui_node", node)
      .field("wg", children_.child)
      .finish();
}

}  // namespace orbgui
