/*
 * Implements the GPU layer's objects on top of GL names, and the per-device caches that connect
 * them. Buffers, textures, samplers, shader modules and pipelines each hold a shared pointer to
 * their device and enter a DeviceScope in their destructor before deleting anything. DeviceGl
 * caches framebuffers by texture ids, compiled stages by module id and entry name, and linked
 * programs by both stages' keys; the destructors of textures and modules remove the entries that
 * depend on them. Pipeline creation fills the stage and program caches on demand, while
 * PipelineLayout turns group and binding pairs into GL's flat binding points and texture units.
 */
#include "orbgui/gpu/objects.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "orbgui/gpu/device.h"
#include "orbgui/gpu/gl_internal.h"
#include "orblib/common/fatal.h"
#include "orblib/macros/logger.h"

namespace orbgui::gpu {

namespace {
constexpr std::string_view kLogTarget = "orbgui::gpu::objects";

// Starts at 1 because DeviceGl::framebuffer() uses 0 in its keys for a missing attachment.
// Textures and shader modules of all devices draw from this one counter.
std::atomic<uint64_t> g_next_object_id{1};

// Relaxed order is enough: callers need only a distinct number, and no other data is published
// through it. Ids are not handed out again, unlike GL names, so an old cache key can't match a
// newer object.
uint64_t next_id() {
  return g_next_object_id.fetch_add(1, std::memory_order_relaxed);
}

// Needs the object's context to be current. Programs and shaders have separate GL queries, so the
// flag must match the kind of object passed.
std::string info_log(GLuint object, bool program) {
  GLint len = 0;
  if (program) {
    glGetProgramiv(object, GL_INFO_LOG_LENGTH, &len);
  } else {
    glGetShaderiv(object, GL_INFO_LOG_LENGTH, &len);
  }
  // GL reports length 0 when there is no log, so the buffer is kept at one character or more. A
  // reported length includes the terminating NUL.
  std::string log(static_cast<size_t>(std::max(len, 1)), '\0');
  GLsizei written = 0;
  if (program) {
    glGetProgramInfoLog(object, len, &written, log.data());
  } else {
    glGetShaderInfoLog(object, len, &written, log.data());
  }
  // The written count leaves out the NUL. If GL wrote nothing it is still 0 and the result is
  // empty.
  log.resize(static_cast<size_t>(std::max(written, 0)));
  while (!log.empty() && (log.back() == '\n' || log.back() == '\0')) log.pop_back();
  return log;
}

}  // namespace

// ---- GL mappings ----

GlFormat gl_format(TextureFormat format) {
  // Each result is the sized internal format, then the pixel format and component type used for
  // transfers.
  switch (format) {
    case TextureFormat::Rgba8Unorm:
    case TextureFormat::Bgra8Unorm:  // never offered: GLES has no BGRA render format here
      return {GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE};
    case TextureFormat::Rgba8UnormSrgb:
    case TextureFormat::Bgra8UnormSrgb:
      return {GL_SRGB8_ALPHA8, GL_RGBA, GL_UNSIGNED_BYTE};
    case TextureFormat::R8Unorm:
      return {GL_R8, GL_RED, GL_UNSIGNED_BYTE};
    case TextureFormat::Stencil8:
      return {GL_STENCIL_INDEX8, GL_STENCIL_INDEX, GL_UNSIGNED_BYTE};
  }
  // Reached only by a value outside the enum. The switch has no default, so compiler warnings can
  // point out an enumerator that was added without a case.
  return {GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE};
}

// The table is indexed by the enumerator's value, so its order must follow CompareFunction:
// LessEqual is 3 and picks GL_LEQUAL. A new enumerator needs an entry at the same position, or the
// lookup reads past the end.
GLenum gl_compare(CompareFunction f) {
  static constexpr GLenum kMap[] = {GL_NEVER,   GL_LESS,     GL_EQUAL,  GL_LEQUAL,
                                    GL_GREATER, GL_NOTEQUAL, GL_GEQUAL, GL_ALWAYS};
  return kMap[static_cast<size_t>(f)];
}

// Follows the order of StencilOperation. GL's plain GL_INCR and GL_DECR are the clamping forms, so
// IncrementClamp (4) maps to GL_INCR and IncrementWrap (6) to GL_INCR_WRAP.
GLenum gl_stencil_op(StencilOperation op) {
  static constexpr GLenum kMap[] = {GL_KEEP, GL_ZERO, GL_REPLACE,   GL_INVERT,
                                    GL_INCR, GL_DECR, GL_INCR_WRAP, GL_DECR_WRAP};
  return kMap[static_cast<size_t>(op)];
}

// Follows the order of BlendFactor, for example SrcAlpha (2) to GL_SRC_ALPHA.
GLenum gl_blend_factor(BlendFactor f) {
  static constexpr GLenum kMap[] = {GL_ZERO, GL_ONE, GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA};
  return kMap[static_cast<size_t>(f)];
}

GLenum gl_filter(FilterMode f) {
  return f == FilterMode::Linear ? GL_LINEAR : GL_NEAREST;
}

GLenum gl_address(AddressMode m) {
  switch (m) {
    case AddressMode::Repeat:
      return GL_REPEAT;
    case AddressMode::MirrorRepeat:
      return GL_MIRRORED_REPEAT;
    case AddressMode::ClampToEdge:
      break;
  }
  return GL_CLAMP_TO_EDGE;
}

// ---- device GL state ----

GLuint DeviceGl::framebuffer(const Texture* color, const Texture* stencil) {
  // 0 is GL's name for the default framebuffer, which needs no object of its own.
  if ((color == nullptr || color->is_default_framebuffer()) && stencil == nullptr) return 0;
  // A colour texture with id 7 and no stencil gives the key {7, 0}. Two attachments used in
  // another pairing get a framebuffer of their own.
  const std::pair key{color ? color->id() : 0, stencil ? stencil->id() : 0};
  auto it = fbos.find(key);
  if (it != fbos.end()) return it->second;
  GLuint fbo = 0;
  glGenFramebuffers(1, &fbo);
  // A newly made framebuffer is left bound on return, while a cache hit binds nothing, so callers
  // have to bind the returned name themselves.
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  if (color != nullptr) {
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, color->gl_target(),
                           color->gl_name(), 0);
  }
  if (stencil != nullptr) {
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_STENCIL_ATTACHMENT, stencil->gl_target(),
                           stencil->gl_name(), 0);
  }
  const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
  // An incomplete framebuffer is logged but still cached and returned, so the message appears once
  // for each pair and not on each use.
  if (status != GL_FRAMEBUFFER_COMPLETE) {
    ORB_ERROR("framebuffer of {} and {} is incomplete: 0x{:x}", color ? color->label() : "-",
              stencil ? stencil->label() : "-", status);
  }
  fbos.emplace(key, fbo);
  return fbo;
}

// Called by ~Texture before the GL name goes. The texture may be either half of a key and may
// appear in several, so the whole map is walked; erase() returns the next position, which is why
// the loop advances only in the other branch.
void DeviceGl::forget_texture(uint64_t id) {
  for (auto it = fbos.begin(); it != fbos.end();) {
    if (it->first.first == id || it->first.second == id) {
      glDeleteFramebuffers(1, &it->second);
      it = fbos.erase(it);
    } else {
      ++it;
    }
  }
}

// Enters no DeviceScope itself, so the caller must have the context current. The maps are cleared
// along with the GL objects, so no cached name outlives what it referred to.
void DeviceGl::release_all() {
  for (auto& [key, fbo] : fbos) glDeleteFramebuffers(1, &fbo);
  fbos.clear();
  for (auto& [key, program] : programs) glDeleteProgram(program->program);
  programs.clear();
  for (auto& [key, stage] : stages) glDeleteShader(stage);
  stages.clear();
  // GL ignores the name 0 here, so a copy framebuffer that was never created does no harm.
  glDeleteFramebuffers(1, &copy_read_fbo);
  glDeleteFramebuffers(1, &copy_draw_fbo);
}

// ---- buffer ----

Buffer::Buffer(std::shared_ptr<Device> device, const BufferDescriptor& desc, uint32_t name)
    : device_(std::move(device)),
      label_(desc.label),
      size_(desc.size),
      usage_(desc.usage),
      name_(name) {}

// The last reference may be dropped on any thread, so the scope makes the context current first.
// It closes at the end of the body, before the device_ member is released.
Buffer::~Buffer() {
  DeviceScope scope(*device_);
  glDeleteBuffers(1, &name_);
}

std::vector<uint8_t> Buffer::read_mapped(uint64_t offset, uint64_t size) const {
  if (offset > size_) return {};
  // Size 0, or one running past the end, means the rest of the buffer: with 16 bytes and offset 4,
  // both 0 and 100 become 12. Comparing with size_ - offset can't wrap, as the check above ensures
  // offset is at most size_.
  if (size == 0 || size > size_ - offset) size = size_ - offset;
  std::vector<uint8_t> out(size);
  // GL treats mapping an empty range as an error, so an empty read ends here.
  if (size == 0) return out;
  DeviceScope scope(*device_);
  glBindBuffer(GL_COPY_READ_BUFFER, name_);
  void* p = glMapBufferRange(GL_COPY_READ_BUFFER, static_cast<GLintptr>(offset),
                             static_cast<GLsizeiptr>(size), GL_MAP_READ_BIT);
  // On failure the caller still gets a vector of the full size, filled with zeros; only the log
  // tells the difference.
  if (p == nullptr) {
    ORB_ERROR("mapping buffer {} failed", label_);
  } else {
    std::memcpy(out.data(), p, size);
    glUnmapBuffer(GL_COPY_READ_BUFFER);
  }
  glBindBuffer(GL_COPY_READ_BUFFER, 0);
  return out;
}

// ---- textures and samplers ----

Texture::Texture(std::shared_ptr<Device> device, const TextureDescriptor& desc, uint32_t name)
    : device_(std::move(device)), desc_(desc), name_(name), id_(next_id()) {}

// Cached framebuffers that attach this texture are dropped first, while the context is current.
// Without that their entries would stay in the map for good, since no later texture gets the same
// id.
Texture::~Texture() {
  DeviceScope scope(*device_);
  device_->gl().forget_texture(id_);
  if (name_ != 0) glDeleteTextures(1, &name_);
}

// The sample count is tested first, so a multisampled texture uses the multisample target whatever
// its dimension says. DeviceGl::framebuffer() attaches textures through this value.
uint32_t Texture::gl_target() const {
  if (desc_.sample_count > 1) return GL_TEXTURE_2D_MULTISAMPLE;
  return desc_.dimension == TextureDimension::D2Array ? GL_TEXTURE_2D_ARRAY : GL_TEXTURE_2D;
}

// The texture must already be owned by a shared_ptr, or shared_from_this() throws.
std::shared_ptr<TextureView> Texture::create_view() {
  return std::make_shared<TextureView>(shared_from_this());
}

Sampler::Sampler(std::shared_ptr<Device> device, const SamplerDescriptor& desc, uint32_t name)
    : device_(std::move(device)), desc_(desc), name_(name) {}

Sampler::~Sampler() {
  DeviceScope scope(*device_);
  glDeleteSamplers(1, &name_);
}

// ---- shader modules ----

ShaderModule::ShaderModule(std::shared_ptr<Device> device, const ShaderModuleDescriptor& desc)
    : device_(std::move(device)), desc_(desc), id_(next_id()) {}

// Deletes the stages compiled from this module, one for each entry used. Programs already linked
// from them keep working, because create_render_pipeline() detaches the stages after linking.
ShaderModule::~ShaderModule() {
  DeviceScope scope(*device_);
  DeviceGl& gl = device_->gl();
  for (auto it = gl.stages.begin(); it != gl.stages.end();) {
    if (it->first.first == id_) {
      glDeleteShader(it->second);
      it = gl.stages.erase(it);
    } else {
      ++it;
    }
  }
}

std::string ShaderModule::entry_source(const std::string& entry) const {
  const std::string& src = desc_.source;
  size_t eol = src.find('\n');
  // rfind() with position 0 is a prefix test. A source without the version line gets one added in
  // front.
  if (src.rfind("#version", 0) != 0 || eol == std::string::npos) {
    return fmt::format("#version 320 es\n#define ENTRY_{}\n{}", entry, src);
  }
  // Keep the line numbers of the file in the driver's messages.
  return fmt::format("{}#define ENTRY_{}\n#line 2\n{}", src.substr(0, eol + 1), entry,
                     src.substr(eol + 1));
}

// ---- bind groups and layouts ----

const BindGroupLayoutEntry* BindGroupLayout::entry(uint32_t binding) const {
  // The returned pointer refers into this layout's own descriptor, so it must not be kept longer
  // than the layout.
  for (const auto& e : desc_.entries) {
    if (e.binding == binding) return &e;
  }
  return nullptr;
}

// GL has no groups, so each kind of resource is numbered straight through all groups. If groups 0
// and 1 each hold a uniform buffer at binding 0 and a texture at binding 1, the buffers get points
// 0 and 1 and the textures units 0 and 1. The three counters are declared outside the loop for
// that reason. Shaders have to use the same numbering.
PipelineLayout::PipelineLayout(const PipelineLayoutDescriptor& desc) : label_(desc.label) {
  uint32_t units = 0;
  uint32_t uniforms = 0;
  uint32_t storages = 0;
  for (const BindGroupLayout* layout : desc.bind_group_layouts) {
    std::vector<BindGroupLayoutEntry> entries = layout->descriptor().entries;
    // Numbers and sampler pairing depend on binding order, so sorting makes the result independent
    // of how the descriptor lists its entries.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.binding < b.binding; });
    std::map<uint32_t, Slot> slots;
    std::map<uint32_t, std::vector<uint32_t>> samplers;
    // Units of the textures met since the last sampler. A sampler takes all of them: with textures
    // at 1 and 2, a sampler at 3 and a texture at 4, the sampler gets the units of 1 and 2, and
    // the texture at 4 is paired with none. The list starts afresh in each group, so pairing
    // doesn't cross groups.
    std::vector<uint32_t> unsampled;
    for (const auto& e : entries) {
      switch (e.type) {
        case BindingType::UniformBuffer:
          slots[e.binding] = {e.type, uniforms++};
          break;
        case BindingType::StorageBuffer:
          slots[e.binding] = {e.type, storages++};
          break;
        case BindingType::Texture:
          slots[e.binding] = {e.type, units};
          unsampled.push_back(units++);
          break;
        case BindingType::Sampler:
          // The 0 is only a filler: a sampler has no unit of its own and is reached through
          // sampler_units().
          slots[e.binding] = {e.type, 0};
          samplers[e.binding] = std::move(unsampled);
          // A moved-from vector has unspecified contents, so it is emptied before collecting for
          // the next sampler.
          unsampled.clear();
          break;
      }
    }
    // Pushed even when the group is empty, so that the position in the vector stays equal to the
    // group number.
    groups_.push_back(std::move(slots));
    sampler_units_.push_back(std::move(samplers));
  }
}

const PipelineLayout::Slot* PipelineLayout::slot(uint32_t group, uint32_t binding) const {
  if (group >= groups_.size()) return nullptr;
  auto it = groups_[group].find(binding);
  return it == groups_[group].end() ? nullptr : &it->second;
}

const std::vector<uint32_t>& PipelineLayout::sampler_units(uint32_t group, uint32_t binding) const {
  // Static, so the reference returned for an unknown group or binding stays valid and callers can
  // loop over it without a check.
  static const std::vector<uint32_t> kNone;
  if (group >= sampler_units_.size()) return kNone;
  auto it = sampler_units_[group].find(binding);
  return it == sampler_units_[group].end() ? kNone : it->second;
}

size_t BindGroup::dynamic_count() const {
  return static_cast<size_t>(
      std::count_if(entries_.begin(), entries_.end(), [](const Bound& b) { return b.dynamic; }));
}

// Makes no GL calls; it gathers owning references that are used when the group is bound. A missing
// layout, an unknown binding or a resource of the wrong kind is a programming error and hits an
// assert, not a returned error.
std::shared_ptr<BindGroup> Device::create_bind_group(const BindGroupDescriptor& desc) {
  ORB_ASSERT(desc.layout != nullptr, "bind group {} without a layout", desc.label);
  std::vector<BindGroup::Bound> bound;
  for (const BindGroupEntry& e : desc.entries) {
    const BindGroupLayoutEntry* le = desc.layout->entry(e.binding);
    ORB_ASSERT(le != nullptr, "bind group {}: binding {} is not in its layout", desc.label,
               e.binding);
    // Type and dynamic flag come from the layout, while offset and size are copied unchanged from
    // the entry, so a size of 0 is still to be read as "to the end".
    BindGroup::Bound b{
        e.binding, le->type, le->has_dynamic_offset, nullptr, e.resource.offset, e.resource.size,
        nullptr,   nullptr};
    switch (le->type) {
      case BindingType::UniformBuffer:
      case BindingType::StorageBuffer:
        ORB_ASSERT(e.resource.buffer != nullptr, "bind group {}: binding {} needs a buffer",
                   desc.label, e.binding);
        // Bound resources stay alive with the group, as WebGPU's do.
        b.buffer = e.resource.buffer->shared_from_this();
        break;
      case BindingType::Texture:
        ORB_ASSERT(e.resource.texture_view != nullptr, "bind group {}: binding {} needs a view",
                   desc.label, e.binding);
        // Keeps the view's texture, not the view, so the view itself may go away before the group
        // does.
        b.texture = e.resource.texture_view->texture();
        break;
      case BindingType::Sampler:
        ORB_ASSERT(e.resource.sampler != nullptr, "bind group {}: binding {} needs a sampler",
                   desc.label, e.binding);
        b.sampler = e.resource.sampler->shared_from_this();
        break;
    }
    bound.push_back(std::move(b));
  }
  // Puts dynamic entries in binding order, whatever order the descriptor used.
  std::sort(bound.begin(), bound.end(),
            [](const auto& a, const auto& b) { return a.binding < b.binding; });
  return std::make_shared<BindGroup>(desc.label, std::move(bound));
}

// ---- pipelines ----

RenderPipeline::RenderPipeline(std::shared_ptr<Device> device, const RenderPipelineDescriptor& desc,
                               std::shared_ptr<GlProgram> program, uint32_t vao)
    : device_(std::move(device)),
      label_(desc.label),
      sample_count_(desc.sample_count),
      depth_stencil_(desc.depth_stencil),
      target_(desc.targets.empty() ? ColorTargetState{} : desc.targets.front()),
      topology_(desc.topology),
      layout_(*desc.layout),
      buffers_(desc.buffers),
      program_(std::move(program)),
      vao_(vao) {}

// Deletes only the vertex array, which belongs to this pipeline alone. The program stays, since
// the device's cache and other pipelines may share it.
RenderPipeline::~RenderPipeline() {
  DeviceScope scope(*device_);
  glDeleteVertexArrays(1, &vao_);
}

namespace {

// Compiles an entry on first use and returns the cached shader afterwards. The stage kind is not
// part of the key, so one entry name of a module must not serve as both vertex and fragment stage.
// The cache owns the shader; callers must not delete it.
orblib::Result<GLuint> compile_stage(DeviceGl& gl, const ShaderModule& module,
                                     const std::string& entry, ShaderStageKind kind) {
  const std::pair key{module.id(), entry};
  auto it = gl.stages.find(key);
  if (it != gl.stages.end()) return it->second;
  const GLuint shader =
      glCreateShader(kind == ShaderStageKind::Vertex ? GL_VERTEX_SHADER : GL_FRAGMENT_SHADER);
  const std::string src = module.entry_source(entry);
  const char* text = src.c_str();
  glShaderSource(shader, 1, &text, nullptr);
  glCompileShader(shader);
  GLint ok = 0;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  // The log is read before the shader is deleted. Failures are not cached, so another attempt
  // compiles and reports again.
  if (!ok) {
    const std::string log = info_log(shader, false);
    glDeleteShader(shader);
    ORB_ERROR("shader {} entry {} failed to compile: {}", module.label(), entry, log);
    return orblib::make_error("Failed to compile shader {} entry {}: {}", module.label(), entry,
                              log);
  }
  gl.stages.emplace(key, shader);
  return shader;
}

// Writes into whichever vertex array is bound, so the caller binds one first. Only formats and
// slots are recorded; the buffer and its stride are supplied later, when a buffer is bound to the
// slot.
void set_vertex_formats(const std::vector<VertexBufferLayout>& buffers) {
  for (size_t slot = 0; slot < buffers.size(); ++slot) {
    for (const VertexAttribute& a : buffers[slot].attributes) {
      glEnableVertexAttribArray(a.shader_location);
      switch (a.format) {
        case VertexFormat::Uint32:
          glVertexAttribIFormat(a.shader_location, 1, GL_UNSIGNED_INT, a.offset);
          break;
        case VertexFormat::Float32:
          glVertexAttribFormat(a.shader_location, 1, GL_FLOAT, GL_FALSE, a.offset);
          break;
        case VertexFormat::Float32x2:
          glVertexAttribFormat(a.shader_location, 2, GL_FLOAT, GL_FALSE, a.offset);
          break;
        case VertexFormat::Float32x4:
          glVertexAttribFormat(a.shader_location, 4, GL_FLOAT, GL_FALSE, a.offset);
          break;
      }
      glVertexAttribBinding(a.shader_location, static_cast<GLuint>(slot));
    }
    // Divisor 0 advances the slot once per vertex, not per instance.
    glVertexBindingDivisor(static_cast<GLuint>(slot), 0);
  }
}

}  // namespace

// Reuses or builds the linked program, then makes a new vertex array for this pipeline. Shader
// mistakes come back as errors; a missing layout or module is an assert.
orblib::Result<std::shared_ptr<RenderPipeline>> Device::create_render_pipeline(
    const RenderPipelineDescriptor& desc) {
  ORB_ASSERT(
      desc.layout != nullptr && desc.vertex.module != nullptr && desc.fragment.module != nullptr,
      "pipeline {} lacks its layout or a stage", desc.label);
  DeviceScope scope(*this);
  DeviceGl& g = gl();
  // Sample count, blending and vertex layout are not in the key, so pipelines that differ only in
  // those share a program. Uniform values are stored in the program, so they are shared as well.
  const auto key = std::tuple{desc.vertex.module->id(), desc.vertex.entry_point,
                              desc.fragment.module->id(), desc.fragment.entry_point};
  std::shared_ptr<GlProgram> program;
  if (auto it = g.programs.find(key); it != g.programs.end()) {
    program = it->second;
  } else {
    auto vs =
        compile_stage(g, *desc.vertex.module, desc.vertex.entry_point, ShaderStageKind::Vertex);
    if (!vs) return std::unexpected(vs.error());
    auto fs = compile_stage(g, *desc.fragment.module, desc.fragment.entry_point,
                            ShaderStageKind::Fragment);
    // The vertex stage compiled above remains cached, so a later pipeline using it doesn't compile
    // it again.
    if (!fs) return std::unexpected(fs.error());
    const GLuint prog = glCreateProgram();
    glAttachShader(prog, *vs);
    glAttachShader(prog, *fs);
    glLinkProgram(prog);
    GLint ok = 0;
    glGetProgramiv(prog, GL_LINK_STATUS, &ok);
    if (!ok) {
      const std::string log = info_log(prog, true);
      glDeleteProgram(prog);
      ORB_ERROR("pipeline {} failed to link: {}", desc.label, log);
      return orblib::make_error("Failed to link pipeline {}: {}", desc.label, log);
    }
    // GL only marks a shader for deletion while it is attached to a program. Detaching lets
    // ~ShaderModule and release_all() really free it, and the linked program doesn't need it any
    // more.
    glDetachShader(prog, *vs);
    glDetachShader(prog, *fs);
    program = std::make_shared<GlProgram>();
    program->program = prog;
    // The location is -1 when the program has no such active uniform; GL silently ignores a
    // uniform set at -1.
    program->clip_y_sign = glGetUniformLocation(prog, "orb_clip_y_sign");
    g.programs.emplace(key, program);
  }
  GLuint vao = 0;
  glGenVertexArrays(1, &vao);
  glBindVertexArray(vao);
  set_vertex_formats(desc.buffers);
  // Unbound so that later attribute calls can't alter this pipeline's recorded formats.
  glBindVertexArray(0);
  return std::make_shared<RenderPipeline>(shared_from_this(), desc, std::move(program), vao);
}

}  // namespace orbgui::gpu
