// The GPU instance, adapter, device and queue over EGL and OpenGL ES 3.2.
//
// Instance = one EGL display (platform xcb for windows, Mesa's surfaceless platform headless);
// adapter = the display's GLES 3.2 support with its limits; device and queue = one GLES 3.2
// context. A GL context is current on one thread at a time, so every call of the layer runs
// inside a `DeviceScope`: it takes the device's lock and makes its context current on the
// calling thread, and nests (the same device again costs a counter; another device is made
// current and the previous one restored at the end). Calls run at once; there is no GPU
// thread of ours: fences polled by `Device::poll` run the work-done callbacks.
//
//   auto instance = GpuInstance::headless();
//   auto adapter = (*instance)->request_adapter(nullptr);
//   auto [device, queue] = *adapter->request_device(DeviceDescriptor{...});
//   auto buffer = device->create_buffer({"vertices", 4096, BufferUsage::Vertex});
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "orbgui/app/ui_app.h"
#include "orbgui/gpu/gpu_types.h"
#include "orbgui/platform/window_attributes.h"
#include "orblib/common/error.h"

namespace orbgui::gpu {

class Device;
class Queue;
class Surface;
class BindGroup;
class PipelineLayout;
class RenderPipeline;
class CommandEncoder;
struct DeviceGl;

// Error texts of the set-up, written by window creation's log line.
inline constexpr std::string_view kNoAdapterText = "Failed to find an appropriate adapter";
inline constexpr std::string_view kNoDeviceText = "Failed to create device";

// The native window a surface is made for: the window shell's xcb connection and window.
using NativeWindowHandle = orbgui::NativeWindowHandle;

class GpuInstance : public std::enable_shared_from_this<GpuInstance> {
 public:
  ~GpuInstance();
  GpuInstance(const GpuInstance&) = delete;
  GpuInstance& operator=(const GpuInstance&) = delete;

  // Mesa's surfaceless platform: no display server, offscreen surfaces only.
  static orblib::Result<std::shared_ptr<GpuInstance>> headless();
  // The EGL display of an xcb connection (the window shell's), for window surfaces.
  static orblib::Result<std::shared_ptr<GpuInstance>> for_xcb(void* xcb_connection, int screen);

  // The adapter, or "Failed to find an appropriate adapter" when the display has no GLES 3.2.
  // `compatible_surface`, when given, must be a surface of this instance.
  orblib::Result<std::shared_ptr<class Adapter>> request_adapter(const Surface* compatible_surface);
  // Main thread: a window surface for a native window of this instance's connection.
  orblib::Result<std::unique_ptr<Surface>> create_surface(const NativeWindowHandle& window);

  void* egl_display() const { return display_; }
  bool headless_platform() const { return headless_; }
  // EGL_KHR_gl_colorspace: window surfaces may be sRGB.
  bool has_gl_colorspace() const { return gl_colorspace_; }

 private:
  GpuInstance() = default;
  static orblib::Result<std::shared_ptr<GpuInstance>> open(unsigned platform, void* native_display,
                                                           const int* attribs, bool headless);
  void* display_ = nullptr;
  bool headless_ = false;
  bool gl_colorspace_ = false;
};

struct AdapterInfo {
  std::string name;    // GL_RENDERER
  std::string driver;  // GL_VERSION
  std::string vendor;  // GL_VENDOR
};

struct DeviceDescriptor {
  std::string label;
  Limits required_limits = Limits::downlevel_defaults();
  MemoryHints memory_hints = MemoryHints::MemoryUsage;  // accepted; GL has no such knob
};

class Adapter {
 public:
  ~Adapter();
  const AdapterInfo& info() const { return info_; }
  const Limits& limits() const { return limits_; }
  // 4 when colour and stencil attachments take 4 samples, else 1.
  uint32_t max_multisample_count() const { return max_samples_; }

  // The device and its queue; "Failed to create device" (with the missing limits logged)
  // when a required limit exceeds the adapter's.
  orblib::Result<std::pair<std::shared_ptr<Device>, std::shared_ptr<Queue>>> request_device(
      const DeviceDescriptor& desc);

 private:
  friend class GpuInstance;
  Adapter() = default;
  std::shared_ptr<GpuInstance> instance_;
  void* context_ = nullptr;  // the probe context, handed to the first device
  AdapterInfo info_;
  Limits limits_;
  uint32_t max_samples_ = 1;
};

// Makes the device's context current on this thread for the scope's life.
class DeviceScope {
 public:
  explicit DeviceScope(const Device& device);
  ~DeviceScope();
  DeviceScope(const DeviceScope&) = delete;
  DeviceScope& operator=(const DeviceScope&) = delete;

 private:
  const Device& device_;
  bool nested_ = false;
  const Device* previous_ = nullptr;
  uint32_t previous_depth_ = 0;
};

enum class PollMode : uint8_t { Poll, Wait };

class Device : public std::enable_shared_from_this<Device> {
 public:
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // The device's identity: unique in the process, never reused.
  uint64_t id() const { return id_; }
  const std::string& label() const { return label_; }
  const Limits& limits() const { return limits_; }
  const AdapterInfo& adapter_info() const { return info_; }
  uint32_t max_multisample_count() const { return max_samples_; }
  // GL errors the driver reported (each also logged at Error).
  uint32_t gl_error_count() const { return gl_errors_.load(std::memory_order_relaxed); }

  DeviceScope scope() const { return DeviceScope(*this); }

  // Contents start zeroed.
  std::shared_ptr<Buffer> create_buffer(const BufferDescriptor& desc);
  std::shared_ptr<Buffer> create_buffer_init(const BufferDescriptor& desc,
                                             std::span<const uint8_t> contents);
  // A size of 0 in a dimension becomes 1.
  std::shared_ptr<Texture> create_texture(const TextureDescriptor& desc);
  std::shared_ptr<Sampler> create_sampler(const SamplerDescriptor& desc);
  std::shared_ptr<ShaderModule> create_shader_module(const ShaderModuleDescriptor& desc);
  std::shared_ptr<BindGroupLayout> create_bind_group_layout(const BindGroupLayoutDescriptor& desc);
  std::shared_ptr<PipelineLayout> create_pipeline_layout(const PipelineLayoutDescriptor& desc);
  std::shared_ptr<BindGroup> create_bind_group(const BindGroupDescriptor& desc);
  // Fails when the driver does not compile or link a stage (its info log is logged).
  orblib::Result<std::shared_ptr<RenderPipeline>> create_render_pipeline(
      const RenderPipelineDescriptor& desc);
  CommandEncoder create_command_encoder(std::string label = {});

  // Runs the callbacks of the work that has finished (all of it with Wait). True when no
  // submitted work is left.
  bool poll(PollMode mode);

  // ---- internals of the layer ----
  DeviceGl& gl() const { return *gl_; }
  // The EGL surface draws to the default framebuffer go to (none: surfaceless).
  void set_draw_surface(void* surface);
  void* draw_surface() const { return draw_surface_; }
  void* egl_display() const { return display_; }
  void count_gl_error() { gl_errors_.fetch_add(1, std::memory_order_relaxed); }
  void push_work_done(std::function<void()> callback);

 private:
  friend class Adapter;
  friend class DeviceScope;
  Device() = default;

  uint64_t id_ = 0;
  std::string label_;
  std::shared_ptr<GpuInstance> instance_;
  void* display_ = nullptr;
  void* context_ = nullptr;
  void* draw_surface_ = nullptr;
  Limits limits_;
  AdapterInfo info_;
  uint32_t max_samples_ = 1;
  std::atomic<uint32_t> gl_errors_{0};
  mutable std::mutex mu_;  // held while the context is current on some thread
  std::unique_ptr<DeviceGl> gl_;
  struct Pending {
    void* fence;
    std::function<void()> callback;
  };
  std::mutex pending_mu_;
  std::vector<Pending> pending_;
};

// A finished command buffer; passes already ran when their encoder recorded them.
struct CommandBuffer {};

class Queue {
 public:
  explicit Queue(std::shared_ptr<Device> device) : device_(std::move(device)) {}
  const std::shared_ptr<Device>& device() const { return device_; }

  void write_buffer(const Buffer& buffer, uint64_t offset, std::span<const uint8_t> data);
  // Rows of `layout.bytes_per_row` bytes (0: tight); row 0 is the top of the texture.
  void write_texture(const ImageCopyTexture& dst, std::span<const uint8_t> data,
                     const ImageDataLayout& layout, const Extent3d& size);
  // Hands the recorded work to the driver.
  void submit(std::span<CommandBuffer> buffers);
  void submit(CommandBuffer buffer) { submit(std::span<CommandBuffer>(&buffer, 1)); }
  // The callback runs from `Device::poll` once the work submitted so far has finished.
  void on_submitted_work_done(std::function<void()> callback);

 private:
  std::shared_ptr<Device> device_;
};

}  // namespace orbgui::gpu
