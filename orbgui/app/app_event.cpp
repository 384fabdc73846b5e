#include "orbgui/app/app_event.h"

namespace orbgui {

namespace {

constexpr std::array<std::string_view, 39> kKindNames{
    "Exit",
    "RunWithApp",
    "RunWithUiContext",
    "RunWithWindow",
    "RunWithWidget",
    "RedrawOtherWindows",
    "RedrawView",
    "HandleQueuedWindowEvents",
    "RequestTick",
    "SetRenderFlags",
    "TickFrame",
    "Repaint",
    "RequestStatusUpdate",
    "StatusUpdate",
    "PushTopLayer",
    "RemoveTopLayer",
    "AddOverlay",
    "RemoveOverlay",
    "FrameTick",
    "QueueWindowEvent",
    "LongPressTimer",
    "SetImeCursorArea",
    "SetImeAllowed",
    "TranslationsChanged",
    "FontsChanged",
    "BubbleEvent",
    "DeferAfterFrame",
    "ApplySurfaceSize",
    "WindowStateChanged",
    "RequestAttention",
    "SetThemeMode",
    "SetUiScale",
    "InputToFocus",
    "DropOnMainThread",
    "ResetIme",
    "FocusedNodeDetached",
    "ReleaseImeFocus",
    "SetSafeAreaInsets",
    "ClearSafeAreaInsets",
};

}  // namespace

std::string_view app_event_kind_name(AppEventKind kind) {
  const auto i = static_cast<size_t>(kind);
  return i < kKindNames.size() ? kKindNames[i] : "?";
}

void AppEvent::debug_fmt(std::string& out) const {
  out += "AppEvent::";
  out += kind_name();
}

}  // namespace orbgui
