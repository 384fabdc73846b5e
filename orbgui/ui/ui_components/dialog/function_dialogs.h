// Function dialogs: asynchronous code asks a question with a dialog and awaits the answer as
// a value. The content's buttons answer through the result slot (confirm 1, cancel 0, first
// answer wins); the close guard answers 0 when the dialog closes any other way, so the tasks
// never wait past the dialog's close.
//
//   auto [cfg, dlg] = new_dialog_state();
//   auto slot = new_dialog_result_slot(dlg);
//   DialogContentSpec desc;  desc.content = ...;  desc.footer = buttons_using(slot);
//   (void)orblib::task::spawn(dialog_close_guard(slot));
//   uint8_t answer = co_await dialog_result_task(opener, slot, std::move(desc), std::move(cfg));
#pragma once

#include <cstdint>
#include <memory>

#include "orbgui/ui/ui_components/dialog/dialog.h"
#include "orblib/task/future.h"

namespace orbgui {

// The stored answer, or 0 when the dialog never showed.
orblib::Future<uint8_t> dialog_result_task(UiNodePtr opener, std::shared_ptr<DialogResultSlot> slot,
                                           DialogContentSpec desc, DialogCfg tmpl);
// True once the dialog showed and was answered or dismissed; false when it never showed.
orblib::Future<bool> dialog_alert_task(UiNodePtr opener, std::shared_ptr<DialogResultSlot> slot,
                                       DialogContentSpec desc, DialogCfg tmpl);
// Answers 0 when the slot's dialog starts closing without an answer.
orblib::Future<void> dialog_close_guard(std::shared_ptr<DialogResultSlot> slot);

}  // namespace orbgui
