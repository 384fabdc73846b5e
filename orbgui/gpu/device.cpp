/*
 * Opens an EGL display, measures what a GLES 3.2 context on it offers, and hands out a device and
 * queue that turn WebGPU-style calls into GL. Control runs from GpuInstance::open through
 * request_adapter to request_device, and the context made for measuring passes to the first
 * device. GL work on a device runs inside a DeviceScope, which locks the device and makes its
 * context current on the calling thread. Completion callbacks wait behind fences until poll finds
 * them signalled and runs them.
 */
#include "orbgui/gpu/device.h"

#include <dlfcn.h>
#include <fmt/format.h>
#include <link.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "orbgui/gpu/encoder.h"
#include "orbgui/gpu/gl_internal.h"
#include "orbgui/gpu/objects.h"
#include "orbgui/gpu/surface.h"
#include "orblib/common/fatal.h"
#include "orblib/macros/logger.h"

namespace orbgui::gpu {

namespace {
constexpr std::string_view kLogTarget = "orbgui::gpu::device";

// Starts at 1, so 0 is not handed out as an id. Relaxed order is enough because the number has to
// be unique and orders no other memory.
std::atomic<uint64_t> g_next_device_id{1};

// The device whose context this thread has current, and how deep its scopes nest.
thread_local const Device* t_current = nullptr;
thread_local uint32_t t_depth = 0;

// Compares whole space-separated names. A plain substring search would find EGL_KHR_image inside
// EGL_KHR_image_base and report an extension that is absent. A null list, which eglQueryString
// returns on failure, counts as having none.
bool has_extension(const char* list, std::string_view name) {
  if (list == nullptr) return false;
  std::string_view all(list);
  size_t pos = 0;
  while (pos < all.size()) {
    size_t end = all.find(' ', pos);
    // The last name may have no space after it, so it runs to the end of the list.
    if (end == std::string_view::npos) end = all.size();
    if (all.substr(pos, end - pos) == name) return true;
    pos = end + 1;
  }
  return false;
}

// A failed query leaves v at 0, and a negative answer becomes 0 instead of wrapping to a huge
// unsigned limit.
uint32_t gl_uint(GLenum name) {
  GLint v = 0;
  glGetIntegerv(name, &v);
  return v < 0 ? 0 : static_cast<uint32_t>(v);
}

// Whether `format` renders with `samples` samples.
bool takes_samples(GLenum target, GLenum format, GLint samples) {
  GLint count = 0;
  // Asked twice: first for how many sample counts exist, then for the counts themselves into a
  // vector of that size.
  glGetInternalformativ(target, format, GL_NUM_SAMPLE_COUNTS, 1, &count);
  if (count <= 0) return false;
  std::vector<GLint> counts(static_cast<size_t>(count));
  glGetInternalformativ(target, format, GL_SAMPLES, count, counts.data());
  // The match is exact: a format offering 8 and 2 does not pass for 4.
  return std::find(counts.begin(), counts.end(), samples) != counts.end();
}

void GL_APIENTRY on_gl_debug(GLenum /*source*/, GLenum type, GLuint id, GLenum severity,
                             GLsizei length, const GLchar* message, const void* user) {
  // Notifications are dropped before the type is looked at, so they are neither logged nor
  // counted.
  if (severity == GL_DEBUG_SEVERITY_NOTIFICATION) return;
  // A negative length marks a null-terminated message; otherwise the given length bounds it.
  std::string_view text(message, length < 0 ? std::strlen(message) : static_cast<size_t>(length));
  if (type == GL_DEBUG_TYPE_ERROR) {
    // GL hands the user pointer back as const, though it was registered from a mutable device, so
    // casting the const away is valid.
    const_cast<Device*>(static_cast<const Device*>(user))->count_gl_error();
  }
  ORB_ERROR("GL debug message {}: {}", id, text);
}

// Returns null on failure and leaves the EGL error for the caller to read. The context is tied to
// no config, which lets it be used with surfaces of differing configs; open checks the extension
// this needs.
void* create_context(EGLDisplay display) {
  // The bound API is per-thread state that eglCreateContext obeys, so it is set on each call,
  // whichever thread makes it.
  eglBindAPI(EGL_OPENGL_ES_API);
  const EGLint attribs[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 2, EGL_NONE};
  EGLContext ctx = eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attribs);
  return ctx == EGL_NO_CONTEXT ? nullptr : ctx;
}

}  // namespace

// ---- plain records ----

bool is_srgb(TextureFormat format) {
  return format == TextureFormat::Rgba8UnormSrgb || format == TextureFormat::Bgra8UnormSrgb;
}

// write_texture derives its row size and pitch checks from this. A format added to the enum falls
// into the 4-byte case unless it gets its own.
uint32_t texel_bytes(TextureFormat format) {
  switch (format) {
    case TextureFormat::R8Unorm:
    case TextureFormat::Stencil8:
      return 1;
    default:
      return 4;
  }
}

// The switch has no default, so a compiler can warn when a format lacks a name. The "?" is reached
// by a value outside the enum.
const char* format_name(TextureFormat format) {
  switch (format) {
    case TextureFormat::Rgba8Unorm:
      return "Rgba8Unorm";
    case TextureFormat::Rgba8UnormSrgb:
      return "Rgba8UnormSrgb";
    case TextureFormat::Bgra8Unorm:
      return "Bgra8Unorm";
    case TextureFormat::Bgra8UnormSrgb:
      return "Bgra8UnormSrgb";
    case TextureFormat::R8Unorm:
      return "R8Unorm";
    case TextureFormat::Stencil8:
      return "Stencil8";
  }
  return "?";
}

// Returns one text per unmet limit and goes through them all, so a refused request can log
// everything that is lacking at once. An empty result means the adapter suffices.
std::vector<std::string> missing_limits(const Limits& required, const Limits& adapter) {
  std::vector<std::string> out;
  auto at_least = [&](const char* name, uint64_t need, uint64_t have) {
    if (have < need) out.push_back(fmt::format("{} (needs {}, has {})", name, need, have));
  };
  // Alignments run the other way, since a smaller one is less strict. With 256 required, an
  // adapter at 64 passes and one at 512 is reported.
  auto at_most = [&](const char* name, uint64_t need, uint64_t have) {
    if (have > need) out.push_back(fmt::format("{} (needs {}, has {})", name, need, have));
  };
  at_least("max_texture_dimension_1d", required.max_texture_dimension_1d,
           adapter.max_texture_dimension_1d);
  at_least("max_texture_dimension_2d", required.max_texture_dimension_2d,
           adapter.max_texture_dimension_2d);
  at_least("max_texture_dimension_3d", required.max_texture_dimension_3d,
           adapter.max_texture_dimension_3d);
  at_least("max_texture_array_layers", required.max_texture_array_layers,
           adapter.max_texture_array_layers);
  at_least("max_bind_groups", required.max_bind_groups, adapter.max_bind_groups);
  at_least("max_sampled_textures_per_shader_stage", required.max_sampled_textures_per_shader_stage,
           adapter.max_sampled_textures_per_shader_stage);
  at_least("max_samplers_per_shader_stage", required.max_samplers_per_shader_stage,
           adapter.max_samplers_per_shader_stage);
  at_least("max_storage_buffers_per_shader_stage", required.max_storage_buffers_per_shader_stage,
           adapter.max_storage_buffers_per_shader_stage);
  at_least("max_uniform_buffers_per_shader_stage", required.max_uniform_buffers_per_shader_stage,
           adapter.max_uniform_buffers_per_shader_stage);
  at_least("max_uniform_buffer_binding_size", required.max_uniform_buffer_binding_size,
           adapter.max_uniform_buffer_binding_size);
  at_least("max_storage_buffer_binding_size", required.max_storage_buffer_binding_size,
           adapter.max_storage_buffer_binding_size);
  at_least("max_vertex_buffers", required.max_vertex_buffers, adapter.max_vertex_buffers);
  at_least("max_vertex_attributes", required.max_vertex_attributes, adapter.max_vertex_attributes);
  at_least("max_vertex_buffer_array_stride", required.max_vertex_buffer_array_stride,
           adapter.max_vertex_buffer_array_stride);
  at_most("min_uniform_buffer_offset_alignment", required.min_uniform_buffer_offset_alignment,
          adapter.min_uniform_buffer_offset_alignment);
  at_most("min_storage_buffer_offset_alignment", required.min_storage_buffer_offset_alignment,
          adapter.min_storage_buffer_offset_alignment);
  at_least("max_color_attachments", required.max_color_attachments, adapter.max_color_attachments);
  at_least("max_inter_stage_shader_components", required.max_inter_stage_shader_components,
           adapter.max_inter_stage_shader_components);
  at_least("max_buffer_size", required.max_buffer_size, adapter.max_buffer_size);
  return out;
}

// For sources whose colour is not yet multiplied by alpha. Alpha itself uses One: half-transparent
// over opaque gives 0.5 + 1 × 0.5 = 1, so the target stays opaque. With SrcAlpha there it would
// drop to 0.25 + 0.5 = 0.75.
BlendState BlendState::alpha_blending() {
  return {{BlendFactor::SrcAlpha, BlendFactor::OneMinusSrcAlpha, BlendOperation::Add},
          {BlendFactor::One, BlendFactor::OneMinusSrcAlpha, BlendOperation::Add}};
}
// For sources already multiplied by alpha, such as half-transparent red held as (0.5, 0, 0, 0.5).
// Scaling by alpha again would darken them.
BlendState BlendState::premultiplied_alpha_blending() {
  return {{BlendFactor::One, BlendFactor::OneMinusSrcAlpha, BlendOperation::Add},
          {BlendFactor::One, BlendFactor::OneMinusSrcAlpha, BlendOperation::Add}};
}
// The target's old value is multiplied by zero, so even a fully transparent source overwrites it.
BlendState BlendState::replace() {
  return {{BlendFactor::One, BlendFactor::Zero, BlendOperation::Add},
          {BlendFactor::One, BlendFactor::Zero, BlendOperation::Add}};
}

// ---- instance and adapter ----

namespace {
// EGL hands out one display per platform and native display, so instances of the same one
// share it; the last to go terminates it.
std::mutex g_displays_mu;
// How many instances hold each display, guarded by the mutex above.
std::map<void*, uint32_t> g_display_refs;

// Drops one reference. The count is lowered inside the condition, and the function returns while
// others remain or when the display is unknown. Termination stays under the lock so that open
// cannot initialise the same display between the last release and eglTerminate.
void release_display(void* display) {
  std::lock_guard lock(g_displays_mu);
  auto it = g_display_refs.find(display);
  if (it == g_display_refs.end() || --it->second > 0) return;
  g_display_refs.erase(it);
  eglTerminate(display);
}

// The shared objects the process has loaded, by path.
std::set<std::string> loaded_objects() {
  std::set<std::string> names;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        // The main program is listed with an empty name and is skipped, as it is never unloaded.
        if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') {
          static_cast<std::set<std::string>*>(out)->insert(info->dlpi_name);
        }
        // Zero tells dl_iterate_phdr to go on to the next object.
        return 0;
      },
      &names);
  return names;
}

// Mesa's drivers are not made to be unloaded, yet eglTerminate closes the driver that
// eglInitialize opened: what the driver set up once per load (its processor topology) is then
// left allocated with nothing pointing at it, a leak in code no longer mapped, which no
// suppression can name. So the objects eglInitialize brought in stay loaded for the process's
// life (a later display also skips loading them again).
void keep_loaded_since(const std::set<std::string>& before) {
  for (const std::string& name : loaded_objects()) {
    if (before.contains(name)) continue;
    // RTLD_NOLOAD yields a handle if the object is still loaded and never loads it anew.
    // RTLD_NODELETE sticks to the object, so dlclose gives back the reference just taken without
    // undoing the pin.
    if (void* h = dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE)) dlclose(h);
  }
}

// llvmpipe allocates and frees its binning buffers around every draw flush. With glibc's
// default trim threshold (128 KiB) each free hands the heap's top back to the kernel and the
// next draw faults those pages in again: in a frame of a few hundred draws that was most of
// the main thread's time. Keeping up to 16 MiB of free top costs at most that much memory.
void keep_heap_top_for_the_driver() {
  // The setting covers the whole process, so one call serves however many instances are opened.
  static std::once_flag once;
  std::call_once(once, [] { mallopt(M_TRIM_THRESHOLD, 16 << 20); });
}
}  // namespace

// The display is set once its reference has been counted, so this releases exactly what open took.
GpuInstance::~GpuInstance() {
  if (display_ != nullptr) release_display(display_);
}

// Common path for both kinds of display. Failures log the detail and return the same general text.
// Extensions of the client are checked before a display exists, those of the display after it is
// initialised.
orblib::Result<std::shared_ptr<GpuInstance>> GpuInstance::open(unsigned platform,
                                                               void* native_display,
                                                               const int* attribs, bool headless) {
  keep_heap_top_for_the_driver();
  // Without a display this lists the client extensions, which say what platforms a display can be
  // requested for.
  const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  const char* needed = headless ? "EGL_MESA_platform_surfaceless" : "EGL_EXT_platform_xcb";
  auto get_display = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
      eglGetProcAddress("eglGetPlatformDisplayEXT"));
  // Both tests are needed: eglGetProcAddress may return a non-null pointer for a function that is
  // not supported.
  if (get_display == nullptr || !has_extension(client, needed)) {
    ORB_ERROR("EGL lacks {}", needed);
    return orblib::make_error("{}", kNoAdapterText);
  }
  EGLDisplay display = get_display(platform, native_display, attribs);
  if (display == EGL_NO_DISPLAY) {
    ORB_ERROR("EGL display failed: 0x{:x}", eglGetError());
    return orblib::make_error("{}", kNoAdapterText);
  }
  {
    // eglInitialize of a display already initialised is a no-op, under the same lock that
    // decides termination.
    std::lock_guard lock(g_displays_mu);
    // Must be taken before eglInitialize, as the driver's objects are recognised by being absent
    // from this set.
    const std::set<std::string> before = loaded_objects();
    if (!eglInitialize(display, nullptr, nullptr)) {
      ORB_ERROR("eglInitialize failed: 0x{:x}", eglGetError());
      // No reference has been counted yet, so there is nothing to give back.
      return orblib::make_error("{}", kNoAdapterText);
    }
    keep_loaded_since(before);
    ++g_display_refs[display];
  }
  std::shared_ptr<GpuInstance> instance(new GpuInstance());
  // From here the instance owns the reference counted above, and the early return below releases
  // it through the destructor.
  instance->display_ = display;
  instance->headless_ = headless;
  const char* ext = eglQueryString(display, EGL_EXTENSIONS);
  // Recorded but not required, unlike the two extensions below.
  instance->gl_colorspace_ = has_extension(ext, "EGL_KHR_gl_colorspace");
  // create_context passes no config, and contexts are made current here without a surface, so
  // neither extension can be done without.
  if (!has_extension(ext, "EGL_KHR_no_config_context") ||
      !has_extension(ext, "EGL_KHR_surfaceless_context")) {
    ORB_ERROR("EGL lacks EGL_KHR_no_config_context or EGL_KHR_surfaceless_context");
    return orblib::make_error("{}", kNoAdapterText);
  }
  return instance;
}

orblib::Result<std::shared_ptr<GpuInstance>> GpuInstance::headless() {
  return open(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr, true);
}

orblib::Result<std::shared_ptr<GpuInstance>> GpuInstance::for_xcb(void* xcb_connection,
                                                                  int screen) {
  const EGLint attribs[] = {EGL_PLATFORM_XCB_SCREEN_EXT, screen, EGL_NONE};
  return open(EGL_PLATFORM_XCB_EXT, xcb_connection, attribs, false);
}

orblib::Result<std::shared_ptr<Adapter>> GpuInstance::request_adapter(
    const Surface* compatible_surface) {
  (void)compatible_surface;  // every surface of this display takes the display's contexts
  // Limits can be read only from a current context, so a real one is made. It stays with the
  // adapter for the first request_device to take.
  void* ctx = create_context(display_);
  if (ctx == nullptr) {
    ORB_ERROR("no GLES 3.2 context: 0x{:x}", eglGetError());
    return orblib::make_error("{}", kNoAdapterText);
  }
  if (!eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, ctx)) {
    eglDestroyContext(display_, ctx);
    return orblib::make_error("{}", kNoAdapterText);
  }
  std::shared_ptr<Adapter> adapter(new Adapter());
  adapter->instance_ = shared_from_this();
  adapter->context_ = ctx;
  // glGetString returns null on error, which becomes an empty string, since building a std::string
  // from null is undefined.
  auto str = [](GLenum name) {
    const GLubyte* s = glGetString(name);
    return s ? std::string(reinterpret_cast<const char*>(s)) : std::string();
  };
  adapter->info_ = {str(GL_RENDERER), str(GL_VERSION), str(GL_VENDOR)};
  Limits& l = adapter->limits_;
  l.max_texture_dimension_2d = gl_uint(GL_MAX_TEXTURE_SIZE);
  // GLES has no 1D textures, so the 2D limit stands in.
  l.max_texture_dimension_1d = l.max_texture_dimension_2d;
  l.max_texture_dimension_3d = gl_uint(GL_MAX_3D_TEXTURE_SIZE);
  l.max_texture_array_layers = gl_uint(GL_MAX_ARRAY_TEXTURE_LAYERS);
  l.max_sampled_textures_per_shader_stage = gl_uint(GL_MAX_TEXTURE_IMAGE_UNITS);
  // In GL a sampler is bound to a texture unit, so there are as many sampler slots as texture
  // slots.
  l.max_samplers_per_shader_stage = l.max_sampled_textures_per_shader_stage;
  l.max_storage_buffers_per_shader_stage = gl_uint(GL_MAX_FRAGMENT_SHADER_STORAGE_BLOCKS);
  // The smaller of the two stages, so that the number holds in either: 14 for vertex and 12 for
  // fragment give 12.
  l.max_uniform_buffers_per_shader_stage =
      std::min(gl_uint(GL_MAX_VERTEX_UNIFORM_BLOCKS), gl_uint(GL_MAX_FRAGMENT_UNIFORM_BLOCKS));
  l.max_uniform_buffer_binding_size = gl_uint(GL_MAX_UNIFORM_BLOCK_SIZE);
  l.max_storage_buffer_binding_size = gl_uint(GL_MAX_SHADER_STORAGE_BLOCK_SIZE);
  l.max_vertex_buffers = gl_uint(GL_MAX_VERTEX_ATTRIB_BINDINGS);
  l.max_vertex_attributes = gl_uint(GL_MAX_VERTEX_ATTRIBS);
  l.max_vertex_buffer_array_stride = gl_uint(GL_MAX_VERTEX_ATTRIB_STRIDE);
  l.min_uniform_buffer_offset_alignment = gl_uint(GL_UNIFORM_BUFFER_OFFSET_ALIGNMENT);
  l.min_storage_buffer_offset_alignment = gl_uint(GL_SHADER_STORAGE_BUFFER_OFFSET_ALIGNMENT);
  l.max_color_attachments = gl_uint(GL_MAX_COLOR_ATTACHMENTS);
  l.max_inter_stage_shader_components = gl_uint(GL_MAX_VARYING_COMPONENTS);
  // GL does not state a buffer size limit; the baseline's is assumed.
  const bool msaa4 = gl_uint(GL_MAX_SAMPLES) >= 4 &&
                     takes_samples(GL_TEXTURE_2D_MULTISAMPLE, GL_RGBA8, 4) &&
                     takes_samples(GL_TEXTURE_2D_MULTISAMPLE, GL_STENCIL_INDEX8, 4);
  // Four samples need both the colour and the stencil format to take them, as the attachments of a
  // framebuffer must agree. Otherwise rendering falls back to one sample; no other count is
  // offered.
  adapter->max_samples_ = msaa4 ? 4 : 1;
  // A context can be current on one thread at a time, so it is let go for the device to use it
  // from any thread. This leaves the thread without a context and t_current untouched, so the
  // method belongs outside a DeviceScope.
  eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  return adapter;
}

// Null once a device has taken the context, which that device then destroys.
Adapter::~Adapter() {
  if (context_ != nullptr) eglDestroyContext(instance_->egl_display(), context_);
}

orblib::Result<std::pair<std::shared_ptr<Device>, std::shared_ptr<Queue>>> Adapter::request_device(
    const DeviceDescriptor& desc) {
  // Checked before the context is taken, so a refused request leaves it for a later one.
  std::vector<std::string> missing = missing_limits(desc.required_limits, limits_);
  if (!missing.empty()) {
    for (const std::string& m : missing) ORB_ERROR("device limit not met: {}", m);
    return orblib::make_error("{}", kNoDeviceText);
  }
  // The first device takes the context used for measuring; later requests find null here and
  // create their own.
  void* ctx = context_;
  context_ = nullptr;
  if (ctx == nullptr) ctx = create_context(instance_->egl_display());
  if (ctx == nullptr) {
    ORB_ERROR("no GLES 3.2 context: 0x{:x}", eglGetError());
    return orblib::make_error("{}", kNoDeviceText);
  }
  std::shared_ptr<Device> device(new Device());
  device->id_ = g_next_device_id.fetch_add(1, std::memory_order_relaxed);
  device->label_ = desc.label;
  device->instance_ = instance_;
  device->display_ = instance_->egl_display();
  device->context_ = ctx;
  // The device keeps what was asked for, not what the adapter has. With 2048 required on an
  // adapter capable of 16384, create_texture clamps to 2048.
  device->limits_ = desc.required_limits;
  device->info_ = info_;
  device->max_samples_ = max_samples_;
  device->gl_ = std::make_unique<DeviceGl>();
  {
    DeviceScope scope(*device);
    glEnable(GL_DEBUG_OUTPUT);
    // Messages arrive inside the GL call that caused them, on its own thread, while the device's
    // scope is still held.
    glEnable(GL_DEBUG_OUTPUT_SYNCHRONOUS);
    // The callback gets a bare pointer and keeps no reference, so the device must outlive its
    // context; ~Device destroys the context itself.
    glDebugMessageCallback(on_gl_debug, device.get());
    // GL's default of 4 pads rows to a multiple of four bytes. A one-byte format 3 texels wide
    // would then be read at 4 bytes per row and come out skewed.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glGenFramebuffers(1, &device->gl_->copy_read_fbo);
    glGenFramebuffers(1, &device->gl_->copy_draw_fbo);
  }
  // Made before the return, which moves the device out.
  auto queue = std::make_shared<Queue>(device);
  return std::pair{std::move(device), std::move(queue)};
}

// ---- scope ----

DeviceScope::DeviceScope(const Device& device) : device_(device) {
  // The device is already current on this thread and its lock held, so a nested scope just counts.
  // This lets methods that open a scope call one another.
  if (t_current == &device) {
    nested_ = true;
    ++t_depth;
    return;
  }
  // Another device may be current. Its state is kept for the destructor to restore, and its lock
  // stays held meanwhile. Scopes must therefore end in reverse order on the thread that opened
  // them.
  previous_ = t_current;
  previous_depth_ = t_depth;
  // Locked before eglMakeCurrent, which fails if the context is still current on another thread.
  // The draw surface is read under the same lock.
  device.mu_.lock();
  EGLSurface draw = device.draw_surface_ ? device.draw_surface_ : EGL_NO_SURFACE;
  if (!eglMakeCurrent(device.display_, draw, draw, device.context_)) {
    ORB_FATAL("eglMakeCurrent failed: 0x{:x}", eglGetError());
  }
  t_current = &device;
  t_depth = 1;
}

DeviceScope::~DeviceScope() {
  if (nested_) {
    --t_depth;
    return;
  }
  // Puts the outer device's context back. Its lock is still held by the outer scope, so its draw
  // surface can be read here.
  if (previous_ != nullptr) {
    EGLSurface draw = previous_->draw_surface_ ? previous_->draw_surface_ : EGL_NO_SURFACE;
    eglMakeCurrent(previous_->display_, draw, draw, previous_->context_);
  } else {
    eglMakeCurrent(device_.display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  }
  t_current = previous_;
  t_depth = previous_depth_;
  // Comes last: the context must have left this thread before another one waiting on the lock
  // makes it current.
  device_.mu_.unlock();
}

// ---- device ----

Device::~Device() {
  {
    // Deleting fences and GL objects needs the context current. The block ends the scope before
    // eglDestroyContext, which would merely defer the destruction of a context still in use.
    DeviceScope scope(*this);
    for (Pending& p : pending_) glDeleteSync(static_cast<GLsync>(p.fence));
    // Callbacks still waiting are dropped without being run.
    pending_.clear();
    gl_->release_all();
  }
  eglDestroyContext(display_, context_);
}

void Device::set_draw_surface(void* surface) {
  DeviceScope scope(*this);
  draw_surface_ = surface;
  EGLSurface draw = surface ? surface : EGL_NO_SURFACE;
  // The scope bound the surface set before, or nothing at all if it was nested, so the new one is
  // bound explicitly. Later scopes pick it up from draw_surface_; null means drawing without a
  // surface.
  eglMakeCurrent(display_, draw, draw, context_);
}

// The fence follows the commands issued so far, so the callback covers those and nothing issued
// later. It does not run by itself but in a later poll.
void Device::push_work_done(std::function<void()> callback) {
  DeviceScope scope(*this);
  GLsync fence = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
  // Sends the fence to the GPU; left in the command queue, it might not signal.
  glFlush();
  // Taken after the device's lock, in the same order as in poll; the reverse in one of them could
  // deadlock.
  std::lock_guard lock(pending_mu_);
  pending_.push_back({fence, std::move(callback)});
}

// Runs the callbacks of finished work and returns whether nothing was left waiting. That answer is
// fixed before the callbacks run, so work they add does not change it.
bool Device::poll(PollMode mode) {
  // Callbacks are gathered here and run after both locks are released, so that one may call
  // push_work_done or poll.
  std::vector<std::function<void()>> done;
  bool empty = false;
  {
    DeviceScope scope(*this);
    std::lock_guard lock(pending_mu_);
    // Where the next unfinished entry goes, and also the sign that one was found. With two
    // finished of four, the third and fourth move to places 0 and 1 and the list shrinks to 2.
    size_t kept = 0;
    for (size_t i = 0; i < pending_.size(); ++i) {
      auto fence = static_cast<GLsync>(pending_[i].fence);
      // Submission order is completion order: once one is pending, so are the later ones.
      bool signalled = false;
      if (kept == 0) {
        // In nanoseconds, so Wait gives each fence up to ten seconds. If that runs out, or the
        // wait fails, the entry stays queued and poll returns false.
        GLuint64 timeout = mode == PollMode::Wait ? 10'000'000'000ULL : 0;
        GLenum r = glClientWaitSync(fence, GL_SYNC_FLUSH_COMMANDS_BIT, timeout);
        signalled = r == GL_ALREADY_SIGNALED || r == GL_CONDITION_SATISFIED;
      }
      if (signalled) {
        glDeleteSync(fence);
        done.push_back(std::move(pending_[i].callback));
      } else {
        pending_[kept++] = std::move(pending_[i]);
      }
    }
    pending_.resize(kept);
    empty = kept == 0;
  }
  for (auto& cb : done) cb();
  return empty;
}

std::shared_ptr<Buffer> Device::create_buffer(const BufferDescriptor& desc) {
  return create_buffer_init(desc, {});
}

std::shared_ptr<Buffer> Device::create_buffer_init(const BufferDescriptor& desc,
                                                   std::span<const uint8_t> contents) {
  DeviceScope scope(*this);
  GLuint name = 0;
  glGenBuffers(1, &name);
  // The copy target is used so that vertex and uniform bindings are not disturbed.
  glBindBuffer(GL_COPY_WRITE_BUFFER, name);
  // The larger of the two wins: a descriptor of 16 bytes with 20 bytes of contents makes a buffer
  // of 20, and with 8 bytes the rest stays zero.
  const uint64_t size = std::max<uint64_t>(desc.size, contents.size());
  // Zeroed like WebGPU's; buffers are small (the largest the UI makes is 16 KiB).
  std::vector<uint8_t> init(size, 0);
  if (!contents.empty()) std::memcpy(init.data(), contents.data(), contents.size());
  const GLenum hint = (desc.usage & BufferUsage::MapRead) ? GL_STREAM_READ : GL_DYNAMIC_DRAW;
  glBufferData(GL_COPY_WRITE_BUFFER, static_cast<GLsizeiptr>(size), init.data(), hint);
  glBindBuffer(GL_COPY_WRITE_BUFFER, 0);
  // The buffer records the size really allocated, since write_buffer checks its bounds against it.
  BufferDescriptor d = desc;
  d.size = size;
  return std::make_shared<Buffer>(shared_from_this(), d, name);
}

// Bad sizes are adjusted, not refused: too large is logged and clamped, zero becomes 1 silently.
// The adjusted descriptor goes into the texture, so later bounds checks see the real size.
std::shared_ptr<Texture> Device::create_texture(const TextureDescriptor& in) {
  TextureDescriptor desc = in;
  Extent3d& s = desc.size;
  const uint32_t max_2d = limits_.max_texture_dimension_2d;
  if (s.width > max_2d || s.height > max_2d ||
      s.depth_or_array_layers > limits_.max_texture_array_layers) {
    ORB_ERROR("texture {} of {}x{}x{} exceeds the device's limits; clamped", desc.label, s.width,
              s.height, s.depth_or_array_layers);
  }
  s.width = std::clamp<uint32_t>(s.width, 1, max_2d);
  s.height = std::clamp<uint32_t>(s.height, 1, max_2d);
  s.depth_or_array_layers =
      std::clamp<uint32_t>(s.depth_or_array_layers, 1, limits_.max_texture_array_layers);
  desc.mip_level_count = std::max<uint32_t>(desc.mip_level_count, 1);
  desc.sample_count = std::max<uint32_t>(desc.sample_count, 1);
  DeviceScope scope(*this);
  GLuint name = 0;
  glGenTextures(1, &name);
  const GlFormat f = gl_format(desc.format);
  const auto w = static_cast<GLsizei>(s.width);
  const auto h = static_cast<GLsizei>(s.height);
  // Tested first, so a multisampled texture ignores its dimension and mip count; this kind of GL
  // texture has no mip levels.
  if (desc.sample_count > 1) {
    glBindTexture(GL_TEXTURE_2D_MULTISAMPLE, name);
    glTexStorage2DMultisample(GL_TEXTURE_2D_MULTISAMPLE, static_cast<GLsizei>(desc.sample_count),
                              f.internal_format, w, h, GL_TRUE);
    glBindTexture(GL_TEXTURE_2D_MULTISAMPLE, 0);
  } else if (desc.dimension == TextureDimension::D2Array) {
    glBindTexture(GL_TEXTURE_2D_ARRAY, name);
    glTexStorage3D(GL_TEXTURE_2D_ARRAY, static_cast<GLsizei>(desc.mip_level_count),
                   f.internal_format, w, h, static_cast<GLsizei>(s.depth_or_array_layers));
    // The index of the last level, so one level gives 0.
    glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MAX_LEVEL,
                    static_cast<GLint>(desc.mip_level_count - 1));
    glBindTexture(GL_TEXTURE_2D_ARRAY, 0);
  } else {
    glBindTexture(GL_TEXTURE_2D, name);
    glTexStorage2D(GL_TEXTURE_2D, static_cast<GLsizei>(desc.mip_level_count), f.internal_format, w,
                   h);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL,
                    static_cast<GLint>(desc.mip_level_count - 1));
    glBindTexture(GL_TEXTURE_2D, 0);
  }
  return std::make_shared<Texture>(shared_from_this(), desc, name);
}

std::shared_ptr<Sampler> Device::create_sampler(const SamplerDescriptor& desc) {
  DeviceScope scope(*this);
  GLuint name = 0;
  glGenSamplers(1, &name);
  glSamplerParameteri(name, GL_TEXTURE_MAG_FILTER, static_cast<GLint>(gl_filter(desc.mag_filter)));
  // GL packs the filter within a level and the filter between levels into one value, hence four
  // combinations. Magnification has no mip part and is set directly.
  GLenum min = 0;
  if (desc.min_filter == FilterMode::Linear) {
    min = desc.mipmap_filter == FilterMode::Linear ? GL_LINEAR_MIPMAP_LINEAR
                                                   : GL_LINEAR_MIPMAP_NEAREST;
  } else {
    min = desc.mipmap_filter == FilterMode::Linear ? GL_NEAREST_MIPMAP_LINEAR
                                                   : GL_NEAREST_MIPMAP_NEAREST;
  }
  glSamplerParameteri(name, GL_TEXTURE_MIN_FILTER, static_cast<GLint>(min));
  glSamplerParameteri(name, GL_TEXTURE_WRAP_S, static_cast<GLint>(gl_address(desc.address_mode_u)));
  glSamplerParameteri(name, GL_TEXTURE_WRAP_T, static_cast<GLint>(gl_address(desc.address_mode_v)));
  glSamplerParameteri(name, GL_TEXTURE_WRAP_R, static_cast<GLint>(gl_address(desc.address_mode_w)));
  glSamplerParameterf(name, GL_TEXTURE_MIN_LOD, desc.lod_min_clamp);
  glSamplerParameterf(name, GL_TEXTURE_MAX_LOD, desc.lod_max_clamp);
  return std::make_shared<Sampler>(shared_from_this(), desc, name);
}

std::shared_ptr<ShaderModule> Device::create_shader_module(const ShaderModuleDescriptor& desc) {
  return std::make_shared<ShaderModule>(shared_from_this(), desc);
}

std::shared_ptr<BindGroupLayout> Device::create_bind_group_layout(
    const BindGroupLayoutDescriptor& desc) {
  // Built from the descriptor alone, with no GL call, so no scope is needed.
  return std::make_shared<BindGroupLayout>(desc);
}

std::shared_ptr<PipelineLayout> Device::create_pipeline_layout(
    const PipelineLayoutDescriptor& desc) {
  return std::make_shared<PipelineLayout>(desc);
}

CommandEncoder Device::create_command_encoder(std::string label) {
  return CommandEncoder(shared_from_this(), std::move(label));
}

// ---- queue ----

void Queue::write_buffer(const Buffer& buffer, uint64_t offset, std::span<const uint8_t> data) {
  if (data.empty()) return;
  // Written as a subtraction because offset plus size could wrap round. Writing 8 bytes at 60 into
  // 64 is refused, as 8 exceeds the remaining 4.
  if (offset > buffer.size() || data.size() > buffer.size() - offset) {
    ORB_ERROR("write of {} bytes at {} overruns buffer {} of {} bytes", data.size(), offset,
              buffer.label(), buffer.size());
    return;
  }
  DeviceScope scope(*device_);
  glBindBuffer(GL_COPY_WRITE_BUFFER, buffer.gl_name());
  glBufferSubData(GL_COPY_WRITE_BUFFER, static_cast<GLintptr>(offset),
                  static_cast<GLsizeiptr>(data.size()), data.data());
  glBindBuffer(GL_COPY_WRITE_BUFFER, 0);
}

void Queue::write_texture(const ImageCopyTexture& dst, std::span<const uint8_t> data,
                          const ImageDataLayout& layout, const Extent3d& size) {
  const Texture& tex = *dst.texture;
  // An empty write is not an error. Returning here also keeps the subtractions of 1 below from
  // wrapping.
  if (size.width == 0 || size.height == 0 || size.depth_or_array_layers == 0) return;
  const uint32_t texel = texel_bytes(tex.format());
  const uint64_t row = static_cast<uint64_t>(size.width) * texel;
  // Zero in the layout means tightly packed rows, and likewise for rows per image below.
  const uint64_t pitch = layout.bytes_per_row ? layout.bytes_per_row : row;
  const uint64_t rows = layout.rows_per_image ? layout.rows_per_image : size.height;
  // The last row needs its texels but no padding. For 3x2 texels of 4 bytes at a pitch of 16, that
  // is 1 × 16 + 12 = 28 bytes, not 32.
  const uint64_t need =
      layout.offset + (rows * (size.depth_or_array_layers - 1) + (size.height - 1)) * pitch + row;
  const bool fits = dst.origin.x + size.width <= tex.width() &&
                    dst.origin.y + size.height <= tex.height() &&
                    dst.origin.z + size.depth_or_array_layers <= tex.array_layers();
  // The pitch must be a whole number of texels because GL takes the row length in texels, not
  // bytes: a pitch of 16 at 4 bytes each becomes 4.
  if (pitch < row || pitch % texel != 0 || data.size() < need || !fits) {
    ORB_ERROR("texture write to {} rejected: {} bytes for {}x{}x{} at ({}, {}, {})", tex.label(),
              data.size(), size.width, size.height, size.depth_or_array_layers, dst.origin.x,
              dst.origin.y, dst.origin.z);
    return;
  }
  DeviceScope scope(*device_);
  const GlFormat f = gl_format(tex.format());
  const GLenum target = tex.gl_target();
  glBindTexture(target, tex.gl_name());
  glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(pitch / texel));
  glPixelStorei(GL_UNPACK_IMAGE_HEIGHT, static_cast<GLint>(rows));
  const uint8_t* src = data.data() + layout.offset;
  if (target == GL_TEXTURE_2D_ARRAY) {
    glTexSubImage3D(target, static_cast<GLint>(dst.mip_level), static_cast<GLint>(dst.origin.x),
                    static_cast<GLint>(dst.origin.y), static_cast<GLint>(dst.origin.z),
                    static_cast<GLsizei>(size.width), static_cast<GLsizei>(size.height),
                    static_cast<GLsizei>(size.depth_or_array_layers), f.format, f.type, src);
  } else {
    glTexSubImage2D(target, static_cast<GLint>(dst.mip_level), static_cast<GLint>(dst.origin.x),
                    static_cast<GLint>(dst.origin.y), static_cast<GLsizei>(size.width),
                    static_cast<GLsizei>(size.height), f.format, f.type, src);
  }
  // Unpack settings belong to the context and outlast this call. Left set, they would skew the
  // next upload that relies on tight rows.
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glPixelStorei(GL_UNPACK_IMAGE_HEIGHT, 0);
  glBindTexture(target, 0);
}

// The buffers are not read: this flushes the GL commands already issued on the context.
void Queue::submit(std::span<CommandBuffer> /*buffers*/) {
  DeviceScope scope(*device_);
  glFlush();
}

// To cover a submission, call this after it, since the fence is placed at the moment of the call.
void Queue::on_submitted_work_done(std::function<void()> callback) {
  device_->push_work_done(std::move(callback));
}

}  // namespace orbgui::gpu
