// Window creation: the native window and its GPU surface on the main thread, the device,
// the ui context and the view on the creating worker, then the window enters the context's
// map, gets its frame interval, its activity probe and, 30 ms later, its first surface size.
//
//   auto made = AppWindow::create(ctx, attrs, ViewParts{make_widget<Page>()});
//   auto window = co_await made;   // Result<shared_ptr<AppWindow>>
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "orbgui/app/app_window.h"
#include "orbgui/gpu/window_gpu.h"
#include "orbgui/ui/ui_widget/ui_widget.h"

namespace orbgui {

class UiView;

// A native window made for creation, with the id the window map keys it by.
struct MadeNativeWindow {
  std::shared_ptr<NativeWindow> window;
  WindowId id = 0;
};
// Makes the native window on the main thread; an error text when the shell cannot.
using NativeWindowFactory =
    std::function<std::expected<MadeNativeWindow, std::string>(const WindowAttributes&)>;

struct ViewParts {
  // The view's first page layer.
  UiWidgetBox content;
  // Null: the process's window shell makes the window.
  NativeWindowFactory native;
};

// The window's surface with the device that draws onto it. Dropping it takes the surface
// away from the view under the view's lock first, so no frame is mid-way onto a surface
// that is gone.
class SurfaceState {
 public:
  SurfaceState(std::unique_ptr<gpu::Surface> surface, gpu::WindowGpu gpu)
      : surface_(std::move(surface)), gpu_(std::move(gpu)) {}
  ~SurfaceState();
  SurfaceState(const SurfaceState&) = delete;
  SurfaceState& operator=(const SurfaceState&) = delete;

  gpu::Surface& surface() { return *surface_; }
  const gpu::WindowGpu& gpu() const { return gpu_; }
  void bind_view(std::weak_ptr<UiView> view) { view_ = std::move(view); }

 private:
  std::unique_ptr<gpu::Surface> surface_;
  gpu::WindowGpu gpu_;
  std::weak_ptr<UiView> view_;
};

}  // namespace orbgui
