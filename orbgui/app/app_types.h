// Names the app core passes along without building them: the view tree, the window shell,
// the GPU layer and the translations define these types. A boxed value of such a type
// carries its own deleter, so code that only moves it needs no definition.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "orbgui/ui/ui_node/ui_node_ptr.h"

namespace orbgui {

// The id the window shell gives a native window; unique among the windows alive together.
using WindowId = uint64_t;

// A node of a view tree (UiNodePtr, counted); its identity names a view's root in app events.

class UiWidget;       // a widget of the view tree
class UiContextData;  // a window's ui context data
struct WidgetAccess;  // a widget reached by its node: the widget, its ancestors, the context
struct WindowEv;      // a queued window input event
struct GesturePress;  // the press record of a long-press check
struct UiCommand;     // the payload of a command bubbled up the tree
struct FocusInput;    // input aimed at the focus path
class SurfaceState;   // a window's GPU surface and what renders into it
class TrTemplates;    // the translation store
class UiStr;          // a ui text, plain or translated when shown
struct WindowInput;   // a window's pointer queue, gestures, captures and file drag
struct ViewParts;     // what a window's view is built from

namespace gpu {
class GpuInstance;  // the GPU instance every window shares (orbgui/gpu/device.h)
}  // namespace gpu

class ActiveEventLoop;
class AppCtxRef;
class AppWindow;

// An owned value with its deleter: moving or dropping it needs no definition of T.
template <class T>
using Boxed = std::unique_ptr<T, void (*)(T*)>;

template <class T, class... Args>
Boxed<T> make_boxed(Args&&... args) {
  return Boxed<T>(new T(std::forward<Args>(args)...), [](T* p) { delete p; });
}

// An owned value of any type, dropped wherever its last owner lets go of it.
using AnyBox = std::unique_ptr<void, void (*)(void*)>;

template <class T>
AnyBox make_any_box(T value) {
  return AnyBox(new T(std::move(value)), [](void* p) { delete static_cast<T*>(p); });
}

}  // namespace orbgui
