// A window's ui context: the record every pass hands to the widgets, behind one byte lock.
// `UiContextCore` is the part that needs no GPU (provider stacks and scale, change flags,
// frame counter and render generation, the current render target, localisation);
// `UiContextData` adds the GPU half (device, pipelines, render data) to it.
//
//   UiContext ctx = UiContext::create(UiTheme::for_mode(false));
//   ctx.lock()->meta.theme();
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "orbgui/ui/ui_context/ui_context_meta.h"
#include "orblib/sync/tiny_lock.h"

namespace orbgui {

class TrTemplates;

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

  // Replaces the root theme; change flag 0x4.
  void set_theme(UiTheme theme);
  // Physical size and system factor: the logical size and scale follow; change flag 0x2.
  void set_view_size(uint32_t width_px, uint32_t height_px, float system_factor);
  void set_shared_handle(std::shared_ptr<const TrTemplates> store);
};

// The GPU half joins here (see the header comment); until then the core is the record.
class UiContextData : public UiContextCore {
 public:
  using UiContextCore::UiContextCore;
};

// The shared handle around one window's context data and its byte lock.
class UiContext {
  struct Shared {
    template <class... Args>
    explicit Shared(Args&&... args) : data(std::forward<Args>(args)...) {}
    orblib::TinyLockByte lock;
    UiContextData data;
  };

 public:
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
