// A window's GPU set-up: the adapter, its own device and queue, and the surface's
// configuration (format, alpha mode, vsync), applied on the main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "orbgui/app/ui_app.h"
#include "orbgui/gpu/device.h"
#include "orbgui/gpu/surface.h"
#include "orblib/common/error.h"

namespace orbgui::gpu {

inline constexpr std::string_view kDeviceLabel = "device_for_window";

// The first offered format that is not sRGB; the first offered one when all are. The list
// must not be empty.
TextureFormat choose_surface_format(std::span<const TextureFormat> offered);
// Transparent: the first offered mode that blends (post- or premultiplied), else the first
// offered; otherwise the first offered. The list must not be empty.
CompositeAlphaMode choose_alpha_mode(std::span<const CompositeAlphaMode> offered, bool transparent);

struct WindowGpu {
  std::shared_ptr<Adapter> adapter;
  std::shared_ptr<Device> device;
  std::shared_ptr<Queue> queue;
  SurfaceConfiguration config;
  TextureFormat format = TextureFormat::Rgba8Unorm;
  CompositeAlphaMode alpha_mode = CompositeAlphaMode::Opaque;
  // Asked for and the chosen mode blends.
  bool transparent = false;
};

// Requests the adapter and a device of its own for the window's surface and configures the
// surface (width and height in physical pixels) on the main thread. Errors: "Failed to find
// an appropriate adapter", "Failed to create device", or a surface that offers no format
// or alpha mode. Never on the main thread's loop while it must answer: it waits for it.
orblib::Result<WindowGpu> configure_window_gpu(GpuInstance& instance, Surface& surface,
                                               uint32_t width, uint32_t height, bool transparent,
                                               MemoryHints memory_hints);

}  // namespace orbgui::gpu
