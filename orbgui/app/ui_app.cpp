#include "orbgui/app/ui_app.h"

#include "orblib/common/fatal.h"

namespace orbgui {

void UiApp::launch(const AppCtxRef&) {}
void UiApp::on_resumed(const AppCtxRef&, bool) {}
void UiApp::on_suspended(const AppCtxRef&) {}
bool UiApp::can_close_window(const AppCtxRef&, WindowId) {
  return true;
}
bool UiApp::quit_on_last_window_closed(const AppCtxRef&) {
  return true;
}
void UiApp::on_exit(const AppCtxRef&) {}
void UiApp::on_memory_warning(ActiveEventLoop&, const AppCtxRef&) {}

void AppEventsFake::on_resumed(const AppCtxRef&, bool) {
  ORB_FATAL("internal error: entered unreachable code");
}

}  // namespace orbgui
