/*
 * Takes a window's surface to the point where it can be drawn to: it requests an adapter for that
 * surface, opens a device on it, asks what the surface offers, picks a format and an alpha mode
 * and applies the configuration. The two choosers read the front of their list, so the set-up
 * refuses empty lists before it calls them. Only the final configure step goes to the main thread,
 * and the caller waits for it.
 */
#include "orbgui/gpu/window_gpu.h"

#include <algorithm>

#include "orbgui/platform/main_queue.h"
#include "orblib/macros/logger.h"

namespace orbgui::gpu {

namespace {
constexpr std::string_view kLogTarget = "orbgui::app";
}  // namespace

TextureFormat choose_surface_format(std::span<const TextureFormat> offered) {
  auto it =
      std::find_if(offered.begin(), offered.end(), [](TextureFormat f) { return !is_srgb(f); });
  return it != offered.end() ? *it : offered.front();
}

CompositeAlphaMode choose_alpha_mode(std::span<const CompositeAlphaMode> offered,
                                     bool transparent) {
  if (transparent) {
    // An X11 compositor blends ARGB windows as premultiplied, which serves where the
    // post-multiplied mode is asked for; either one that is offered makes the window see-through.
    for (CompositeAlphaMode want :
         {CompositeAlphaMode::PostMultiplied, CompositeAlphaMode::PreMultiplied}) {
      // The wanted modes form the outer loop, so their order beats the surface's: offered
      // {PreMultiplied, PostMultiplied} gives PostMultiplied.
      if (std::find(offered.begin(), offered.end(), want) != offered.end()) return want;
    }
  }
  return offered.front();
}

orblib::Result<WindowGpu> configure_window_gpu(GpuInstance& instance, Surface& surface,
                                               uint32_t width, uint32_t height, bool transparent,
                                               MemoryHints memory_hints) {
  WindowGpu out;
  auto adapter = instance.request_adapter(&surface);
  if (!adapter) return orblib::make_error("{}", kNoAdapterText);
  out.adapter = *adapter;
  DeviceDescriptor desc;
  desc.label = std::string(kDeviceLabel);
  desc.required_limits = Limits::downlevel_defaults();
  // The three texture dimensions take the adapter's own maximum in place of the downlevel default;
  // the other limits stay at that default.
  desc.required_limits.max_texture_dimension_1d = out.adapter->limits().max_texture_dimension_1d;
  desc.required_limits.max_texture_dimension_2d = out.adapter->limits().max_texture_dimension_2d;
  desc.required_limits.max_texture_dimension_3d = out.adapter->limits().max_texture_dimension_3d;
  desc.memory_hints = memory_hints;
  auto device = out.adapter->request_device(desc);
  if (!device) return std::unexpected(device.error());
  out.device = device->first;
  out.queue = device->second;

  const SurfaceCapabilities caps = surface.capabilities(*out.adapter);
  if (caps.formats.empty() || caps.alpha_modes.empty()) {
    return orblib::make_error("The surface offers no format or alpha mode");
  }
  out.format = choose_surface_format(caps.formats);
  out.alpha_mode = choose_alpha_mode(caps.alpha_modes, transparent);
  // Records what was granted, not what was asked: with {Opaque} as the only offer, a request for
  // transparency ends as false here.
  out.transparent = transparent && out.alpha_mode != CompositeAlphaMode::Opaque;
  out.config.usage = TextureUsage::RenderAttachment | TextureUsage::CopyDst;
  out.config.format = out.format;
  out.config.width = width;
  out.config.height = height;
  out.config.present_mode = PresentMode::AutoVsync;
  out.config.desired_maximum_frame_latency = 2;
  out.config.alpha_mode = out.alpha_mode;

  std::shared_ptr<Device> dev = out.device;
  SurfaceConfiguration config = out.config;
  // The closure owns copies of the device pointer and the configuration but holds the surface by
  // reference, so the surface must outlive its run.
  auto done = MainQueue::run_sync([&surface, dev, config] { surface.configure(dev, config); });
  if (!done) {
    ORB_ERROR("the main thread did not configure the window's surface");
    return orblib::make_error("The main thread did not configure the surface");
  }
  return out;
}

}  // namespace orbgui::gpu
