// A window's ui context: the record every pass hands to the widgets, behind one byte lock.
// `UiContextCore` is the part that needs no GPU (provider stacks and scale, change flags,
// frame counter and render generation, the current render target, localisation);
// `UiContextData` adds the GPU half (device, pipelines, render data) to it.
//
//   UiContext ctx = UiContext::create(UiTheme::for_mode(false));
//   ctx.lock()->meta.theme();
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "orbgui/app/app_types.h"
#include "orbgui/platform/window_event.h"
#include "orbgui/ui/ui_context/render_ops.h"
#include "orbgui/ui/ui_context/ui_context_drop.h"
#include "orbgui/ui/ui_context/ui_context_meta.h"
#include "orblib/common/error.h"
#include "orblib/sync/tiny_lock.h"

namespace orbgui {

class TrTemplates;
class UiContextGpu;
class GlyphCache;
struct UiGpuInit;
class ShadowCacheV4;
class RenderBufCache;

// The keyboard as a window's view sees it: whether the window has the focus and since
// when, the modifiers, and the keys held with the modifiers of their press.
struct UiKeyboardState {
  bool key_focus = false;
  uint64_t last_focus_change_us = 0;
  Modifiers modifiers;
  std::unordered_map<uint64_t, Modifiers> pressed;  // by physical key
};

struct UiContextCore {
  explicit UiContextCore(UiTheme root_theme = UiTheme::for_mode(false));

  UiContextMeta meta;
  // UiCtxMetaChanges bits since the last render pass.
  uint8_t changes = 0;
  uint32_t frame_counter = 0;      // render passes run
  uint16_t render_generation = 0;  // stamped on nodes as they register for a frame
  bool frozen = false;             // stops node region registration
  // The render target nodes register with: layer 0xFFFFFFFF is the view's base target.
  uint32_t current_render_layer = 0xFFFFFFFF;
  uint32_t current_render_buffer = 0;
  std::vector<std::string> locales{"en-US"};
  std::shared_ptr<const TrTemplates> tr_templates;  // the translation store
  uint64_t created_us = 0;                          // UI clock at construction
  UiKeyboardState keyboard;

  // Replaces the root theme; change flag 0x4.
  void set_theme(UiTheme theme);
  // Physical size and system factor: the logical size and scale follow; change flag 0x2.
  void set_view_size(uint32_t width_px, uint32_t height_px, float system_factor);
  void set_shared_handle(std::shared_ptr<const TrTemplates> store);
};

// The frame a render record's vertices belong to; replaced at the start of every render
// pass (the first one, made with the context, is not valid).
struct UiFrameToken {
  orblib::TinyLockByte lock;
  uint8_t valid = 0;
  uint8_t uploaded = 0;
};

struct UiRenderFlags {
  uint8_t view_resized = 0;      // set with each size or scale change; no drawing while set
  uint8_t surface_outdated = 0;  // the surface reported outdated or suboptimal
  uint8_t transparent_bg = 0;    // clear to (0, 0, 0, 0) instead of the theme background
};

// What the font system does with a context's new locale list (under its own lock); empty
// until the font system installs it.
void set_ui_locales_hook(std::function<void(const std::vector<std::string>&)> hook);

class UiContextData : public UiContextCore {
 public:
  using UiContextCore::UiContextCore;
  static constexpr uint64_t kRenderBufCacheThreshold = 0x800000;

  // The GPU half (orbgui/ui/ui_context/ui_gpu.h); null in a context made without a device.
  Boxed<UiContextGpu> gpu{nullptr, nullptr};
  // The window's glyph cache and its two atlases (orbgui/ui/glyph); made with the GPU half.
  Boxed<GlyphCache> glyph_cache{nullptr, nullptr};
  UiRenderFlags render_flags;
  std::shared_ptr<UiFrameToken> frame_token = std::make_shared<UiFrameToken>();
  // Frames submitted and not yet reported done; the work-done callback decrements it.
  std::shared_ptr<std::atomic<uint32_t>> in_flight = std::make_shared<std::atomic<uint32_t>>(0);
  uint64_t render_buf_cache_threshold = kRenderBufCacheThreshold;
  // This frame's render data (render_ops.h), reset by every render pass.
  RenderBufs render;
  // Stencil clips open in the current buffer: the level and each clip's shape.
  uint8_t stencil_level = 0;
  std::vector<std::pair<uint64_t, uint64_t>> stencil_shapes;
  // Raised while a child renders inside a composited layer.
  bool composite = false;
  // Shadow masks by key (shadow_cache.h); emptied with the targets.
  std::shared_ptr<ShadowCacheV4> shadow_cache;
  // Cached GPU objects by id (render_to_gpu.h).
  std::shared_ptr<RenderBufCache> render_buf_cache;

  // A valid token for the render pass that starts.
  void new_frame_token();
  // Hands the list to the font system's hook, keeps it; change flag 0x8.
  void set_locales(std::vector<std::string> locales);
  // Replaces the render targets record for a physical size; the UiMeta follows the view.
  orblib::Result<void> create_targets(uint32_t width_px, uint32_t height_px);
  // The owning `UiContext::identity`, for caches purged when the context goes (null in data
  // made outside a context).
  const void* context_identity = nullptr;
  // The GPU device's identity (0 without one) and its texture array layer limit.
  uint64_t device_id() const;
  uint32_t max_texture_array_layers() const;
};

// The shared handle around one window's context data and its byte lock.
class UiContext {
  struct Shared {
    template <class... Args>
    explicit Shared(Args&&... args) : data(std::forward<Args>(args)...) {
      data.context_identity = this;
    }
    // Listeners learn the identity on a worker thread, after the data is gone.
    ~Shared() { notify_ui_context_dropped(this); }
    orblib::TinyLockByte lock;
    UiContextData data;
  };

 public:
  // A window's context: the GPU half built in its order (shaders, pipelines, buffers, the
  // targets), the view scale at zoom 1.1, the layout-try limit 512. Fails when the driver
  // does not compile or link a shader.
  static orblib::Result<UiContext> create_with_gpu(const UiGpuInit& init);

  template <class... Args>
  static UiContext create(Args&&... args) {
    UiContext c;
    c.shared_ = std::make_shared<Shared>(std::forward<Args>(args)...);
    return c;
  }

  class Guard {
   public:
    explicit Guard(UiContext& c) : s_(c.shared_.get()) { s_->lock.lock(); }
    ~Guard() { s_->lock.unlock(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    UiContextData* operator->() const { return &s_->data; }
    UiContextData& operator*() const { return s_->data; }

   private:
    Shared* s_;
  };
  Guard lock() { return Guard(*this); }
  // The data without the lock: for the thread that holds it through a guard elsewhere.
  UiContextData& data_unlocked() { return shared_->data; }
  const void* identity() const { return shared_.get(); }
  explicit operator bool() const { return shared_ != nullptr; }

 private:
  friend class Guard;
  std::shared_ptr<Shared> shared_;
};

// ---- Entered contexts ----------------------------------------------------------------
// Each thread keeps a stack of the contexts it has entered; text shown without a context at
// hand translates through the innermost one.
class EnteredUiContext {
 public:
  explicit EnteredUiContext(UiContextCore& ctx);
  ~EnteredUiContext();
  EnteredUiContext(const EnteredUiContext&) = delete;
  EnteredUiContext& operator=(const EnteredUiContext&) = delete;
};
// The innermost entered context of the calling thread, or null.
UiContextCore* innermost_ui_context();
size_t entered_ui_context_depth();

}  // namespace orbgui
