// App events: the records every thread posts to the main thread, which owns all user
// interface state. A kind byte (the variant's index, 0 to 38) and at most seven words of
// payload inline; larger payloads are boxed. Dropping an event that was never handled drops
// its payload: a closure is dropped without running, a reply is closed, so its waiter sees
// a failure.
//
//   send_app_event(app_ev::RunWithApp{[](ActiveEventLoop&, const AppCtxRef& ctx) { ... }});
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "orbgui/app/active_event_loop.h"
#include "orbgui/app/app_ctx_ref.h"
#include "orbgui/app/app_types.h"
#include "orbgui/utils/answer_slot.h"

namespace orbgui {

class AppEvent;

enum class AppEventKind : uint8_t {
  Exit = 0,
  RunWithApp = 1,
  RunWithUiContext = 2,
  RunWithWindow = 3,
  RunWithWidget = 4,
  RedrawOtherWindows = 5,
  RedrawView = 6,
  HandleQueuedWindowEvents = 7,
  RequestTick = 8,
  SetRenderFlags = 9,
  TickFrame = 10,
  Repaint = 11,
  RequestStatusUpdate = 12,
  StatusUpdate = 13,
  PushTopLayer = 14,
  RemoveTopLayer = 15,
  AddOverlay = 16,
  RemoveOverlay = 17,
  FrameTick = 18,
  QueueWindowEvent = 19,
  LongPressTimer = 20,
  SetImeCursorArea = 21,
  SetImeAllowed = 22,
  TranslationsChanged = 23,
  FontsChanged = 24,
  BubbleEvent = 25,
  DeferAfterFrame = 26,
  ApplySurfaceSize = 27,
  WindowStateChanged = 28,
  RequestAttention = 29,
  SetThemeMode = 30,
  SetUiScale = 31,
  InputToFocus = 32,
  DropOnMainThread = 33,
  ResetIme = 34,
  FocusedNodeDetached = 35,
  ReleaseImeFocus = 36,
  SetSafeAreaInsets = 37,
  ClearSafeAreaInsets = 38,
};

std::string_view app_event_kind_name(AppEventKind kind);

// The payload of each kind, in tag order. A root is the root node of a window's view (the
// window is found by comparing it with each open window's view root); a node is any node.
namespace app_ev {

using AppFn = std::move_only_function<void(ActiveEventLoop&, const AppCtxRef&)>;

// The widget of a new layer and the answer its poster waits for: true once attached, false
// when the window is gone. The event alone owns it, so the handler always may take it.
struct LayerPacket {
  Boxed<UiWidget> widget;
  AnswerSender<bool> reply;
};

struct Exit {};
struct RunWithApp {
  AppFn fn;
};
struct RunWithUiContext {
  UiNodePtr root;
  std::move_only_function<void(UiContextData*)> fn;  // null when no window matches
};
struct RunWithWindow {
  UiNodePtr root;
  std::move_only_function<void(const AppCtxRef&, AppWindow*)> fn;  // null window: none matches
};
struct RunWithWidget {
  UiNodePtr node;
  std::move_only_function<void(WidgetAccess*)> fn;  // null when the widget is not reached
};
struct RedrawOtherWindows {
  WindowId window;
};
struct RedrawView {
  UiNodePtr root;
};
struct HandleQueuedWindowEvents {
  WindowId window;
};
struct RequestTick {
  UiNodePtr root;
};
struct SetRenderFlags {
  uint8_t flags;
  UiNodePtr root;
};
struct TickFrame {
  UiNodePtr root;
};
struct Repaint {
  UiNodePtr root;
  UiNodePtr node;  // optional: null repaints the whole view
};
struct RequestStatusUpdate {
  UiNodePtr root;
};
struct StatusUpdate {
  UiNodePtr root;
};
struct PushTopLayer {
  UiNodePtr root;
  LayerPacket packet;
};
struct RemoveTopLayer {
  UiNodePtr root;
  UiNodePtr node;
};
// Whether an overlay is still wanted when it arrives (a toast whose time ran out is not).
class OverlayGate {
 public:
  virtual ~OverlayGate() = default;
  virtual bool still_wanted() const = 0;
};
struct AddOverlay {
  UiNodePtr root;
  LayerPacket packet;
  std::shared_ptr<const OverlayGate> gate;  // none: always shown
};
struct RemoveOverlay {
  UiNodePtr root;
  UiNodePtr node;
};
struct FrameTick {
  uint64_t time_us;
};
struct QueueWindowEvent {
  WindowId window;
  Boxed<WindowEv> ev;
};
struct LongPressTimer {
  WindowId window;
  Boxed<GesturePress> press;
};
struct SetImeCursorArea {
  float x, y, width, height;  // view units
  UiNodePtr root;
};
struct SetImeAllowed {
  UiNodePtr root;
  bool allowed;
};
struct TranslationsChanged {};
struct FontsChanged {};
struct BubbleEvent {
  UiNodePtr node;
  Boxed<UiCommand> command;
};
struct DeferAfterFrame {
  UiNodePtr root;
  Boxed<AppEvent> ev;
};
struct ApplySurfaceSize {
  WindowId window;
  uint32_t has_scale;
  uint32_t scale_x1024;
};
struct WindowStateChanged {
  WindowId window;
};
struct RequestAttention {
  UiNodePtr root;
  bool request;  // false cancels
};
struct SetThemeMode {
  uint8_t mode;  // 0 light, 1 dark, 2 follow the system
  UiNodePtr root;
};
struct SetUiScale {
  UiNodePtr root;
  uint32_t scale_x1024;
};
struct InputToFocus {
  WindowId window;
  Boxed<FocusInput> input;
};
struct DropOnMainThread {
  UiNodePtr root;
  AnyBox payload;
};
struct ResetIme {
  UiNodePtr root;
};
struct FocusedNodeDetached {
  UiNodePtr node;
};
struct ReleaseImeFocus {
  UiNodePtr root;
};
struct SetSafeAreaInsets {
  UiNodePtr root;
  std::array<float, 4> insets;
};
struct ClearSafeAreaInsets {
  UiNodePtr root;
};

}  // namespace app_ev

class AppEvent {
 public:
  // Alternatives in tag order: the index is the kind.
  using Payload = std::variant<
      app_ev::Exit, app_ev::RunWithApp, app_ev::RunWithUiContext, app_ev::RunWithWindow,
      app_ev::RunWithWidget, app_ev::RedrawOtherWindows, app_ev::RedrawView,
      app_ev::HandleQueuedWindowEvents, app_ev::RequestTick, app_ev::SetRenderFlags,
      app_ev::TickFrame, app_ev::Repaint, app_ev::RequestStatusUpdate, app_ev::StatusUpdate,
      app_ev::PushTopLayer, app_ev::RemoveTopLayer, app_ev::AddOverlay, app_ev::RemoveOverlay,
      app_ev::FrameTick, app_ev::QueueWindowEvent, app_ev::LongPressTimer, app_ev::SetImeCursorArea,
      app_ev::SetImeAllowed, app_ev::TranslationsChanged, app_ev::FontsChanged, app_ev::BubbleEvent,
      app_ev::DeferAfterFrame, app_ev::ApplySurfaceSize, app_ev::WindowStateChanged,
      app_ev::RequestAttention, app_ev::SetThemeMode, app_ev::SetUiScale, app_ev::InputToFocus,
      app_ev::DropOnMainThread, app_ev::ResetIme, app_ev::FocusedNodeDetached,
      app_ev::ReleaseImeFocus, app_ev::SetSafeAreaInsets, app_ev::ClearSafeAreaInsets>;

  template <class P>
  requires(!std::same_as<std::remove_cvref_t<P>, AppEvent> && std::is_constructible_v<Payload, P&&>)
      AppEvent(P&& payload)  // NOLINT
      : payload_(std::forward<P>(payload)) {}
  AppEvent(AppEvent&&) noexcept = default;
  AppEvent& operator=(AppEvent&&) noexcept = default;

  AppEventKind kind() const { return static_cast<AppEventKind>(payload_.index()); }
  std::string_view kind_name() const { return app_event_kind_name(kind()); }
  Payload& payload() { return payload_; }
  template <class P>
  P* get_if() {
    return std::get_if<P>(&payload_);
  }
  void debug_fmt(std::string& out) const;

 private:
  Payload payload_;
};

static_assert(sizeof(AppEvent) <= 64, "an app event is at most 64 bytes: box larger payloads");
static_assert(std::variant_size_v<AppEvent::Payload> == 39);

}  // namespace orbgui
