/*
 * Asks a question through a dialog and hands the answer back to the awaiting coroutine. An asking
 * task first waits to learn whether the dialog showed, and only then waits on the slot's notifier.
 * The guard runs as a separate task on the same slot, turning a close without an answer into a 0
 * that releases the waiting task.
 */
#include "orbgui/ui/ui_components/dialog/function_dialogs.h"

#include <utility>

namespace orbgui {

namespace {

// Opens the dialog; whether it showed.
orblib::Future<bool> function_dialog_shown(const UiNodePtr& opener, DialogContentSpec desc,
                                           DialogCfg tmpl) {
  UiDialogRef dlg;
  build_dialog(dlg, dialog_frame(std::move(desc), std::move(tmpl)), opener);
  auto waiting = dialog_wait_result(std::move(dlg));
  const uint8_t shown = co_await waiting;
  co_return shown == 1;
}

}  // namespace

orblib::Future<uint8_t> dialog_result_task(UiNodePtr opener, std::shared_ptr<DialogResultSlot> slot,
                                           DialogContentSpec desc, DialogCfg tmpl) {
  auto opening = function_dialog_shown(opener, std::move(desc), std::move(tmpl));
  const bool shown = co_await opening;
  if (!shown) co_return 0;
  orblib::DataNotifier<uint8_t> result = slot->result;
  auto answer = result.wait();
  const uint8_t& v = co_await answer;
  co_return v;
}

orblib::Future<bool> dialog_alert_task(UiNodePtr opener, std::shared_ptr<DialogResultSlot> slot,
                                       DialogContentSpec desc, DialogCfg tmpl) {
  auto opening = function_dialog_shown(opener, std::move(desc), std::move(tmpl));
  const bool shown = co_await opening;
  // Without a shown dialog there is nobody to answer, so the wait below is skipped.
  if (!shown) co_return false;
  orblib::DataNotifier<uint8_t> result = slot->result;
  auto answer = result.wait();
  (void)co_await answer;
  co_return true;
}

orblib::Future<void> dialog_close_guard(std::shared_ptr<DialogResultSlot> slot) {
  const UiDialogRef dlg = slot->dlg.get_clone();
  auto closing = dlg.on_closed.wait();
  co_await closing;
  // After a button has stored 1, this 0 changes nothing, because the first answer wins.
  UiDialogRef::close_with_result(slot, 0);
}

}  // namespace orbgui
