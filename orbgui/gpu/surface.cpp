/*
 * Implements frame acquisition and presentation for two kinds of surface, one backed by a texture
 * and one by an EGL window surface. A surface must be configured before it hands out frames; until
 * then acquiring answers Lost. Each acquired frame points back to its surface, and presenting it
 * ends there in a counter or a buffer swap. For windows, a failed creation or swap is remembered
 * in a flag that acquisition reports and the next configuration clears by building a new EGL
 * surface.
 */
#include "orbgui/gpu/surface.h"

#include <algorithm>

#include "orbgui/gpu/gl_internal.h"
#include "orblib/macros/logger.h"

namespace orbgui::gpu {

namespace {
constexpr std::string_view kLogTarget = "orbgui::gpu::surface";

constexpr uint32_t kSurfaceUsages = TextureUsage::RenderAttachment | TextureUsage::CopyDst;

// Describes the frame in the configured size and format without allocating storage; the window
// path passes name 0, the default framebuffer.
std::shared_ptr<Texture> frame_texture(const std::shared_ptr<Device>& device,
                                       const SurfaceConfiguration& config, uint32_t name) {
  TextureDescriptor desc;
  desc.label = "surface texture";
  desc.size = {config.width, config.height, 1};
  desc.format = config.format;
  desc.usage = config.usage;
  return std::make_shared<Texture>(device, desc, name);
}

}  // namespace

// Clearing the pointer makes a second call on the same object do nothing. The pointer doesn't own
// the surface, so the surface must outlive the frame.
void SurfaceTexture::present() {
  if (surface_ != nullptr) surface_->present();
  surface_ = nullptr;
}

// ---- offscreen ----

SurfaceCapabilities OffscreenSurface::capabilities(const Adapter& /*adapter*/) const {
  return {formats_, {PresentMode::Fifo, PresentMode::AutoVsync}, alpha_modes_, kSurfaceUsages};
}

// Creates a new texture on each call, even for an unchanged configuration. Frames acquired earlier
// keep the old one alive through their shared pointer.
void OffscreenSurface::configure(const std::shared_ptr<Device>& device,
                                 const SurfaceConfiguration& config) {
  config_ = config;
  // Zero sizes are raised to 1, so 0x600 is stored and allocated as 1x600.
  config_->width = std::max<uint32_t>(config.width, 1);
  config_->height = std::max<uint32_t>(config.height, 1);
  TextureDescriptor desc;
  desc.label = "offscreen surface texture";
  desc.size = {config_->width, config_->height, 1};
  desc.format = config.format;
  // Readable, so tests and benchmarks can check what a frame presented.
  desc.usage = config.usage | TextureUsage::CopySrc | TextureUsage::TextureBinding;
  texture_ = device->create_texture(desc);
}

std::variant<SurfaceTexture, SurfaceStatus> OffscreenSurface::get_current_texture() {
  // Checked before the status set by tests, so an unconfigured surface answers Lost even when that
  // status is Good.
  if (!config_ || !texture_) return SurfaceStatus::Lost;
  switch (status_) {
    case SurfaceStatus::Good:
      return SurfaceTexture(this, texture_, false);
    case SurfaceStatus::Suboptimal:
      return SurfaceTexture(this, texture_, true);
    default:
      return status_;
  }
}

// ---- window ----

orblib::Result<std::unique_ptr<Surface>> GpuInstance::create_surface(
    const NativeWindowHandle& window) {
  if (headless_ || window.connection == nullptr || window.window == 0) {
    return orblib::make_error("window surface needs an xcb window of an xcb instance");
  }
  // Only a 32-bit window has room for alpha; depth 24 asks for 0 bits.
  const EGLint alpha = window.depth == 32 ? 8 : 0;
  const EGLint attribs[] = {EGL_SURFACE_TYPE,
                            EGL_WINDOW_BIT,
                            EGL_RENDERABLE_TYPE,
                            EGL_OPENGL_ES3_BIT,
                            EGL_RED_SIZE,
                            8,
                            EGL_GREEN_SIZE,
                            8,
                            EGL_BLUE_SIZE,
                            8,
                            EGL_ALPHA_SIZE,
                            alpha,
                            EGL_NONE};
  EGLint count = 0;
  // The first call only counts the matches, the second fills the list. If counting fails, count
  // stays 0 and the search below ends in the error.
  eglChooseConfig(display_, attribs, nullptr, 0, &count);
  std::vector<EGLConfig> configs(static_cast<size_t>(std::max(count, 0)));
  if (count > 0) eglChooseConfig(display_, attribs, configs.data(), count, &count);
  EGLConfig chosen = nullptr;
  for (EGLConfig c : configs) {
    EGLint visual = 0;
    EGLint a = 0;
    eglGetConfigAttrib(display_, c, EGL_NATIVE_VISUAL_ID, &visual);
    eglGetConfigAttrib(display_, c, EGL_ALPHA_SIZE, &a);
    // EGL treats the requested alpha size as a minimum, so a request for 0 also returns configs
    // with 8 bits. The exact comparison drops those.
    if (a != alpha) continue;
    // The config's visual has to be the one the window was created with. A visual id of 0 leaves
    // it open and takes the first config with the right alpha.
    if (window.visual_id == 0 || static_cast<uint32_t>(visual) == window.visual_id) {
      chosen = c;
      break;
    }
  }
  if (chosen == nullptr) {
    ORB_ERROR("no EGL config for visual 0x{:x} of depth {}", window.visual_id, window.depth);
    return orblib::make_error("no EGL config for the window's visual");
  }
  // The same config serves linear and sRGB surfaces, as the colour space is chosen at surface
  // creation. The last argument therefore acts as a flag: null means sRGB can't be offered.
  return std::unique_ptr<Surface>(std::make_unique<WindowSurface>(
      shared_from_this(), window, chosen, gl_colorspace_ ? chosen : nullptr));
}

WindowSurface::WindowSurface(std::shared_ptr<GpuInstance> instance,
                             const NativeWindowHandle& window, void* config, void* srgb_config)
    : instance_(std::move(instance)),
      window_(window),
      egl_config_(config),
      egl_srgb_config_(srgb_config) {}

WindowSurface::~WindowSurface() {
  destroy_egl_surface();
}

// Detaches the surface from the device before destroying it, so the device doesn't keep a dead
// handle, but leaves a different draw surface alone. Calling it again is harmless because the
// handle is nulled.
void WindowSurface::destroy_egl_surface() {
  if (egl_surface_ == nullptr) return;
  if (device_ && device_->draw_surface() == egl_surface_) device_->set_draw_surface(nullptr);
  eglDestroySurface(instance_->egl_display(), egl_surface_);
  egl_surface_ = nullptr;
}

SurfaceCapabilities WindowSurface::capabilities(const Adapter& /*adapter*/) const {
  SurfaceCapabilities caps;
  caps.formats.push_back(TextureFormat::Rgba8Unorm);
  if (egl_srgb_config_ != nullptr) caps.formats.push_back(TextureFormat::Rgba8UnormSrgb);
  caps.present_modes = {PresentMode::Fifo, PresentMode::AutoVsync, PresentMode::AutoNoVsync,
                        PresentMode::Immediate};
  caps.alpha_modes = {CompositeAlphaMode::Opaque};
  // A compositor blends 32-bit ARGB windows as premultiplied colours.
  if (window_.depth == 32) caps.alpha_modes.push_back(CompositeAlphaMode::PreMultiplied);
  caps.usages = kSurfaceUsages;
  return caps;
}

void WindowSurface::configure(const std::shared_ptr<Device>& device,
                              const SurfaceConfiguration& config) {
  // The colour space is fixed when an EGL surface is created, so switching between linear and sRGB
  // needs a new one, as does another device or a lost surface. A change of size or present mode
  // alone keeps the existing surface.
  const bool recreate = !config_ || !device_ || device_ != device ||
                        is_srgb(config_->format) != is_srgb(config.format) || lost_;
  if (recreate) {
    // Must come before device_ is replaced, since it detaches from the old device, and before
    // creation, since EGL refuses a second surface on the same window.
    destroy_egl_surface();
    device_ = device;
    const bool srgb = is_srgb(config.format) && egl_srgb_config_ != nullptr;
    // Starts as an empty list; with the extension, the first two slots become a key and value and
    // the third remains the terminator.
    EGLAttrib attribs[3] = {EGL_NONE, EGL_NONE, EGL_NONE};
    if (instance_->has_gl_colorspace()) {
      attribs[0] = EGL_GL_COLORSPACE_KHR;
      attribs[1] = srgb ? EGL_GL_COLORSPACE_SRGB_KHR : EGL_GL_COLORSPACE_LINEAR_KHR;
    }
    // The xcb platform takes a pointer to the window id.
    uint32_t win = window_.window;
    egl_surface_ =
        eglCreatePlatformWindowSurface(instance_->egl_display(), egl_config_, &win, attribs);
    // There is no return value to carry a failure, so it shows up as Lost at the next acquire, and
    // the next configure tries again.
    lost_ = egl_surface_ == EGL_NO_SURFACE;
    if (lost_) {
      ORB_ERROR("eglCreatePlatformWindowSurface failed: 0x{:x}", eglGetError());
      egl_surface_ = nullptr;
    }
  }
  config_ = config;
  config_->width = std::max<uint32_t>(config.width, 1);
  config_->height = std::max<uint32_t>(config.height, 1);
  if (egl_surface_ != nullptr) {
    // eglSwapInterval acts on the draw surface bound to the calling thread's context, so the
    // surface is set and the scope entered first.
    device_->set_draw_surface(egl_surface_);
    DeviceScope scope(*device_);
    const bool vsync =
        config.present_mode == PresentMode::AutoVsync || config.present_mode == PresentMode::Fifo;
    eglSwapInterval(instance_->egl_display(), vsync ? 1 : 0);
  }
}

std::variant<SurfaceTexture, SurfaceStatus> WindowSurface::get_current_texture() {
  if (lost_ || egl_surface_ == nullptr || !config_) return SurfaceStatus::Lost;
  EGLint w = 0;
  EGLint h = 0;
  if (!eglQuerySurface(instance_->egl_display(), egl_surface_, EGL_WIDTH, &w) ||
      !eglQuerySurface(instance_->egl_display(), egl_surface_, EGL_HEIGHT, &h)) {
    return SurfaceStatus::Lost;
  }
  // After a resize from 800x600 to 1024x600, frames are refused as Outdated until configure is
  // called with the new size.
  if (static_cast<uint32_t>(w) != config_->width || static_cast<uint32_t>(h) != config_->height) {
    return SurfaceStatus::Outdated;
  }
  return SurfaceTexture(this, frame_texture(device_, *config_, 0), false);
}

// Losing the context, surface or window marks the surface lost, so later acquires answer Lost
// until it is reconfigured. Other swap errors are logged and the next frame proceeds as usual.
void WindowSurface::present() {
  if (egl_surface_ == nullptr || !device_) return;
  DeviceScope scope(*device_);
  if (!eglSwapBuffers(instance_->egl_display(), egl_surface_)) {
    const EGLint err = eglGetError();
    ORB_ERROR("eglSwapBuffers failed: 0x{:x}", err);
    if (err == EGL_CONTEXT_LOST || err == EGL_BAD_SURFACE || err == EGL_BAD_NATIVE_WINDOW) {
      lost_ = true;
    }
  }
}

}  // namespace orbgui::gpu
