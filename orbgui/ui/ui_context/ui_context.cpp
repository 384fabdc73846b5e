// The GPU half of the ui context: construction, targets, locales and the frame token.
#include "orbgui/ui/glyph/glyph_cache.h"
#include "orbgui/ui/ui_context/shadow_cache.h"
#include "orbgui/ui/ui_context/ui_context_data.h"
#include "orbgui/ui/ui_context/ui_gpu.h"
#include "orblib/macros/logger.h"

namespace orbgui {

namespace {
constexpr std::string_view kLogTarget = "orbgui::ui::ui_context";

orblib::TinyLockRaw<std::function<void(const std::vector<std::string>&)>>& locales_hook() {
  static auto* hook =
      new orblib::TinyLockRaw<std::function<void(const std::vector<std::string>&)>>();
  return *hook;
}

}  // namespace

void set_ui_locales_hook(std::function<void(const std::vector<std::string>&)> hook) {
  *locales_hook().lock() = std::move(hook);
}

orblib::Result<UiContext> UiContext::create_with_gpu(const UiGpuInit& init) {
  // 1. The view scale: zoom 1.1 and the window's factor, clamped.
  const ViewScale view = ViewScale::make(init.width_px, init.height_px, init.scale_factor);
  // 2-9. The GPU objects, the targets last.
  auto gpu = UiContextGpu::create(init);
  if (!gpu) {
    ORB_ERROR("ui context: {}", gpu.error().message());
    return std::unexpected(gpu.error());
  }
  // 10. The rest: locales ["en-US"], the default theme, an empty translation store, the
  // clock, the first (invalid) frame token and clear flags come with the data's defaults.
  UiContext ctx = UiContext::create(UiTheme::for_mode(false));
  {
    auto data = ctx.lock();
    data->meta.view_scale = view;
    data->meta.layout_try_limit = UiContextMeta::kDefaultLayoutTryLimit;
    data->meta.fallback_width = view.width;
    data->meta.fallback_height = view.height;
    data->gpu = Boxed<UiContextGpu>(gpu->release(), [](UiContextGpu* g) { delete g; });
    data->glyph_cache = Boxed<GlyphCache>(new GlyphCache(std::make_unique<GlGlyphGpu>(*data->gpu)),
                                          [](GlyphCache* c) { delete c; });
  }
  return ctx;
}

void UiContextData::new_frame_token() {
  if (frame_token) {
    frame_token->lock.lock();
    frame_token->valid = 0;
    frame_token->lock.unlock();
  }
  frame_token = std::make_shared<UiFrameToken>();
  frame_token->valid = 1;
}

void UiContextData::set_locales(std::vector<std::string> list) {
  {
    auto hook = locales_hook().lock();
    if (*hook) (*hook)(list);
  }
  locales = std::move(list);
  changes |= UiCtxMetaChanges::LOCALES;
}

orblib::Result<void> UiContextData::create_targets(uint32_t width_px, uint32_t height_px) {
  if (!gpu) return orblib::make_error("ui context without a GPU device");
  auto targets = gpu->create_targets(width_px, height_px);
  if (!targets) return std::unexpected(targets.error());
  // The old record goes after the new one is in place; GL deletion never blocks.
  UiRenderTargets old = std::exchange(gpu->targets, std::move(*targets));
  // Masks were rendered for the old scale and size.
  if (shadow_cache) shadow_cache->clear();
  gpu->write_ui_meta(meta.view_scale);
  return {};
}

uint64_t UiContextData::device_id() const {
  return gpu ? gpu->device->id() : 0;
}

uint32_t UiContextData::max_texture_array_layers() const {
  return gpu ? gpu->device->limits().max_texture_array_layers : 0;
}

}  // namespace orbgui
