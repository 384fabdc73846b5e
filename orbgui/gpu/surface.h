// Surfaces: what a frame is presented to. A window surface is an EGL window surface over an
// xcb window (present = eglSwapBuffers, vsync = eglSwapInterval(1)); an offscreen surface is
// a texture behind the same interface, for headless frames and benchmarks, whose acquire
// status tests can set.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "orbgui/gpu/device.h"
#include "orbgui/gpu/gpu_types.h"
#include "orbgui/gpu/objects.h"

namespace orbgui::gpu {

struct SurfaceCapabilities {
  std::vector<TextureFormat> formats;
  std::vector<PresentMode> present_modes;
  std::vector<CompositeAlphaMode> alpha_modes;
  uint32_t usages = 0;
};

struct SurfaceConfiguration {
  uint32_t usage = TextureUsage::RenderAttachment | TextureUsage::CopyDst;
  TextureFormat format = TextureFormat::Rgba8Unorm;
  uint32_t width = 1;
  uint32_t height = 1;
  PresentMode present_mode = PresentMode::AutoVsync;
  uint32_t desired_maximum_frame_latency = 2;
  CompositeAlphaMode alpha_mode = CompositeAlphaMode::Opaque;
  std::vector<TextureFormat> view_formats;
};

// How acquiring a frame went. Timeout and Occluded never occur here; Outdated means the
// window's size differs from the configured one, Lost a lost context or a bad surface.
enum class SurfaceStatus : uint8_t { Good, Suboptimal, Timeout, Outdated, Lost, Occluded };

class Surface;

// The frame's texture until it is presented or dropped.
class SurfaceTexture {
 public:
  SurfaceTexture(Surface* surface, std::shared_ptr<Texture> texture, bool suboptimal)
      : surface_(surface), texture_(std::move(texture)), suboptimal_(suboptimal) {}
  const std::shared_ptr<Texture>& texture() const { return texture_; }
  bool suboptimal() const { return suboptimal_; }
  void present();

 private:
  Surface* surface_;
  std::shared_ptr<Texture> texture_;
  bool suboptimal_;
};

class Surface {
 public:
  virtual ~Surface() = default;
  virtual SurfaceCapabilities capabilities(const Adapter& adapter) const = 0;
  // Applies the configuration; a window surface on the main thread.
  virtual void configure(const std::shared_ptr<Device>& device,
                         const SurfaceConfiguration& config) = 0;
  // The frame's texture, or the status that stops it.
  virtual std::variant<SurfaceTexture, SurfaceStatus> get_current_texture() = 0;
  virtual const std::optional<SurfaceConfiguration>& configuration() const = 0;

 protected:
  friend class SurfaceTexture;
  virtual void present() = 0;
};

class OffscreenSurface final : public Surface {
 public:
  explicit OffscreenSurface(std::vector<TextureFormat> formats = {TextureFormat::Rgba8Unorm,
                                                                  TextureFormat::Rgba8UnormSrgb},
                            std::vector<CompositeAlphaMode> alpha_modes =
                                {CompositeAlphaMode::Opaque, CompositeAlphaMode::PreMultiplied})
      : formats_(std::move(formats)), alpha_modes_(std::move(alpha_modes)) {}

  SurfaceCapabilities capabilities(const Adapter& adapter) const override;
  void configure(const std::shared_ptr<Device>& device,
                 const SurfaceConfiguration& config) override;
  std::variant<SurfaceTexture, SurfaceStatus> get_current_texture() override;
  const std::optional<SurfaceConfiguration>& configuration() const override { return config_; }

  // What the next acquisitions answer (Good hands out the texture).
  void set_acquire_status(SurfaceStatus status) { status_ = status; }
  // The texture frames are drawn into ("offscreen surface texture"); readable with copies.
  const std::shared_ptr<Texture>& texture() const { return texture_; }
  uint32_t present_count() const { return presents_; }

 protected:
  void present() override { ++presents_; }

 private:
  std::vector<TextureFormat> formats_;
  std::vector<CompositeAlphaMode> alpha_modes_;
  std::optional<SurfaceConfiguration> config_;
  std::shared_ptr<Texture> texture_;
  SurfaceStatus status_ = SurfaceStatus::Good;
  uint32_t presents_ = 0;
};

class WindowSurface final : public Surface {
 public:
  WindowSurface(std::shared_ptr<GpuInstance> instance, const NativeWindowHandle& window,
                void* config, void* srgb_config);
  ~WindowSurface() override;

  SurfaceCapabilities capabilities(const Adapter& adapter) const override;
  void configure(const std::shared_ptr<Device>& device,
                 const SurfaceConfiguration& config) override;
  std::variant<SurfaceTexture, SurfaceStatus> get_current_texture() override;
  const std::optional<SurfaceConfiguration>& configuration() const override { return config_; }

 protected:
  void present() override;

 private:
  void destroy_egl_surface();
  std::shared_ptr<GpuInstance> instance_;
  NativeWindowHandle window_;
  void* egl_config_;
  void* egl_srgb_config_;  // null without EGL_KHR_gl_colorspace
  void* egl_surface_ = nullptr;
  bool lost_ = false;
  std::shared_ptr<Device> device_;
  std::optional<SurfaceConfiguration> config_;
};

}  // namespace orbgui::gpu
