/*
 * Draws a widget tree without a window: the constructor builds a UI context, gives it
 * translations, wraps it with the root widget in a view and configures an offscreen surface. A
 * frame then runs the update passes, renders to that surface and reads the pixels back. If the
 * context can't be created the view stays null, and the later calls return early on that.
 */
#include "tarnoli/gui/widgets/test_support/shell_view.h"

#include "orbgui/gpu/readback.h"
#include "orbgui/localization/framework_resource.h"
#include "orbgui/ui/ui_node/status_manager.h"
#include "tarnoli/gui/launcher_resource.h"

namespace tarnoli::gui::test_support {

std::shared_ptr<const orbgui::TrTemplates> shell_tr_store(const std::string& locale) {
  orbgui::TrTemplates::RebuildInputs in;
  // Lookup order of locales: "zh-Hans" gives zh-Hans then en-US, while "en-US" gives a single
  // entry.
  in.chain = {locale};
  if (locale != "en-US") in.chain.push_back("en-US");
  in.resources = {orbgui::framework_tr_resource(), launcher_tr_resource()};
  return orbgui::TrTemplates::build_store(in);
}

ShellView::ShellView(std::shared_ptr<orbgui::gpu::Device> device,
                     std::shared_ptr<orbgui::gpu::Queue> queue, orbgui::UiWidgetBox root,
                     uint32_t width, uint32_t height, float scale, const std::string& locale)
    : device_(device), width_(width), height_(height) {
  auto ctx = orbgui::UiContext::create_with_gpu(
      {device, queue, orbgui::gpu::TextureFormat::Rgba8Unorm, width, height,
       scale / orbgui::ViewScale::kDefaultZoom, 1});
  if (!ctx) return;
  {
    // The lock is confined to this block so that it is released before the context is moved into
    // the view.
    auto g = ctx->lock();
    g->set_shared_handle(shell_tr_store(locale));
    g->locales = {locale};
  }
  view_ = std::make_unique<orbgui::UiView>(std::move(*ctx), std::move(root));
  orbgui::gpu::SurfaceConfiguration sc;
  sc.format = orbgui::gpu::TextureFormat::Rgba8Unorm;
  sc.width = width;
  sc.height = height;
  // CopySrc is what allows frame to copy the texture back after drawing.
  sc.usage = orbgui::gpu::TextureUsage::RenderAttachment | orbgui::gpu::TextureUsage::CopyDst |
             orbgui::gpu::TextureUsage::CopySrc;
  surface_.configure(device, sc);
}

void ShellView::passes() {
  if (!view_) return;
  orbgui::StatusManager::update(0, true, view_->root, view_->ctx);
  view_->run_frame_passes(false);
}

std::vector<uint8_t> ShellView::frame() {
  if (!view_) return {};
  passes();
  {
    auto g = view_->ctx.lock();
    if (!orbgui::UiView::render_to_gpu(*g, surface_)) return {};
  }
  return orbgui::gpu::read_texture_rgba(device_, *surface_.texture());
}

}  // namespace tarnoli::gui::test_support
