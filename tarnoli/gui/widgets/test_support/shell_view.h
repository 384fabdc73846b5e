// The shell widgets drawn offscreen: a view of one widget tree on the headless GPU (EGL
// surfaceless, llvmpipe) with the launcher's translations, read back as RGBA. The widget
// tests, `tools/shell-widgets-png` and `bench/home_grid_bench` share it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "orbgui/gpu/device.h"
#include "orbgui/gpu/surface.h"
#include "orbgui/localization/tr_templates.h"
#include "orbgui/ui/ui_context/ui_view.h"
#include "orbgui/ui/ui_widget/ui_widget.h"

namespace tarnoli::gui::test_support {

// The framework's and the launcher's texts for `locale` ("en-US", "zh-Hans").
std::shared_ptr<const orbgui::TrTemplates> shell_tr_store(const std::string& locale);

class ShellView {
 public:
  // `width` x `height` device pixels at `scale`; `gpu` keeps device and queue.
  ShellView(std::shared_ptr<orbgui::gpu::Device> device, std::shared_ptr<orbgui::gpu::Queue> queue,
            orbgui::UiWidgetBox root, uint32_t width, uint32_t height, float scale = 1,
            const std::string& locale = "en-US");
  bool ok() const { return view_ != nullptr; }
  orbgui::UiView& view() { return *view_; }
  orbgui::UiWidget& root() { return view_->root; }
  // The status pass (pending updates), then the frame passes.
  void passes();
  // `passes`, drawn and read back: width x height RGBA, row 0 the top. Empty on failure.
  std::vector<uint8_t> frame();
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }

 private:
  std::shared_ptr<orbgui::gpu::Device> device_;
  uint32_t width_;
  uint32_t height_;
  std::unique_ptr<orbgui::UiView> view_;
  orbgui::gpu::OffscreenSurface surface_;
};

}  // namespace tarnoli::gui::test_support
