/*
 * Checks context creation with and without a GPU, target recreation, locale changes, the
 * layout-try limit and the drop listeners. The GPU tests share one headless device, and the tests
 * that inspect a context's data hold its lock while they do so.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "orbgui/gpu/encoder.h"
#include "orbgui/gpu/readback.h"
#include "orbgui/test_support/font_fixture.h"
#include "orbgui/test_support/gpu_fixture.h"
#include "orbgui/ui/ui_context/ui_context_data.h"
#include "orbgui/ui/ui_context/ui_gpu.h"

namespace orbgui {
namespace {

using test_support::headless_gpu;

UiGpuInit init(uint32_t w, uint32_t h, float factor) {
  const auto& g = headless_gpu();
  return {g.device, g.queue, gpu::TextureFormat::Rgba8Unorm, w, h, factor, 4};
}

TEST(UiContextNew, BuildsTheGpuHalfWithItsDefaults) {
  auto ctx = UiContext::create_with_gpu(init(800, 600, 2.0f));
  ASSERT_TRUE(ctx.has_value()) << ctx.error().message();
  auto d = ctx->lock();
  EXPECT_EQ(d->meta.layout_try_limit, 512u);
  EXPECT_FLOAT_EQ(d->meta.view_scale.ui_zoom, 1.1f);
  EXPECT_FLOAT_EQ(d->meta.view_scale.scale, 2.2f);
  // The fallback is the logical width: 800 / 2.2 = 363.6, floored to 363.
  EXPECT_FLOAT_EQ(d->meta.fallback_width, std::floor(800 / 2.2f));
  EXPECT_EQ(d->locales, std::vector<std::string>{"en-US"});
  EXPECT_EQ(d->render_buf_cache_threshold, 0x800000u);
  EXPECT_EQ(d->frame_token->valid, 0);  // the first token is not valid
  EXPECT_EQ(d->render_flags.view_resized + d->render_flags.surface_outdated +
                d->render_flags.transparent_bg,
            0);
  EXPECT_EQ(d->in_flight->load(), 0u);
  EXPECT_EQ(d->device_id(), headless_gpu().device->id());
  EXPECT_GE(d->max_texture_array_layers(), 256u);
  ASSERT_TRUE(d->gpu);
  EXPECT_EQ(d->gpu->targets.render_texture->width(), 800u);
  d->new_frame_token();
  EXPECT_EQ(d->frame_token->valid, 1);
}

TEST(UiContextNew, CreateTargetsReplacesTheRecordAndTheMeta) {
  auto ctx = UiContext::create_with_gpu(init(40, 30, 1.0f));
  ASSERT_TRUE(ctx.has_value());
  auto d = ctx->lock();
  auto old = d->gpu->targets.render_texture;
  auto module = d->gpu->targets.gradient_shader;
  // The view keeps the zero size as given, while the textures and the uniform computed from it
  // both treat zero as 1.
  d->meta.view_scale.set_physical_size(0, 0);
  ASSERT_TRUE(d->create_targets(0, 0).has_value());
  EXPECT_NE(d->gpu->targets.render_texture, old);
  EXPECT_EQ(d->gpu->targets.render_texture->width(), 1u);
  EXPECT_EQ(d->gpu->targets.gradient_shader, module);  // compiled once per context
  // UiMeta follows the view: (2 scale / w, 2 scale / h, scale / w, scale / h) with w = h = 1.
  auto bytes = headless_gpu().device->create_buffer(
      {"meta copy", 16, gpu::BufferUsage::MapRead | gpu::BufferUsage::CopyDst});
  auto enc = headless_gpu().device->create_command_encoder();
  enc.copy_buffer_to_buffer(*d->gpu->buffer_ui_meta, 0, *bytes, 0, 16);
  UiMeta m;
  auto data = bytes->read_mapped();
  std::memcpy(&m, data.data(), 16);
  // The scale is 1.1 × 1, so r is 2 × 1.1 / 1 = 2.2 and r_tex is 1.1 / 1.
  EXPECT_FLOAT_EQ(m.r[0], 2.2f);
  EXPECT_FLOAT_EQ(m.r_tex[1], 1.1f);
}

TEST(UiContextData, SetLocalesCallsTheHookAndFlags) {
  std::vector<std::string> seen;
  set_ui_locales_hook([&](const std::vector<std::string>& l) { seen = l; });
  auto ctx = UiContext::create(UiTheme::for_mode(false));
  auto d = ctx.lock();
  // Clears whatever creation left set, so the last check can demand the LOCALES flag alone.
  d->changes = 0;
  d->set_locales({"zh-Hans", "en-US"});
  // The hook writes to `seen` by reference, so it is cleared before that local goes out of scope.
  set_ui_locales_hook(nullptr);
  EXPECT_EQ(seen, (std::vector<std::string>{"zh-Hans", "en-US"}));
  EXPECT_EQ(d->locales, seen);
  EXPECT_EQ(d->changes, UiCtxMetaChanges::LOCALES);
}

TEST(UiContextData, LayoutTriesExceededWarnsAtTheLimit) {
  auto ctx = UiContext::create(UiTheme::for_mode(false));
  auto d = ctx.lock();
  // The limit itself counts as exceeded: 511 is below 512 and gives false, 512 gives true and
  // logs.
  EXPECT_FALSE(d->meta.layout_tries_exceeded(511));
  std::string out =
      test_support::captured_stdout([&] { EXPECT_TRUE(d->meta.layout_tries_exceeded(512)); });
  EXPECT_NE(out.find("WARN  [orbgui::ui::ui_context] Ui layout try times reach limit 512: 512"),
            std::string::npos)
      << out;
}

TEST(UiContextDrop, ListenersGetTheIdentityOnAWorkerThread) {
  std::atomic<const void*> got{nullptr};
  std::atomic<bool> on_worker{false};
  const auto main_id = std::this_thread::get_id();
  const uint64_t token = add_ui_context_drop_listener([&](const void* identity) {
    on_worker = std::this_thread::get_id() != main_id;
    got = identity;
  });
  const void* identity = nullptr;
  {
    // Leaving this inner scope drops the context. The saved identity is only compared afterwards,
    // never dereferenced.
    auto ctx = UiContext::create(UiTheme::for_mode(false));
    identity = ctx.identity();
  }
  // The listener runs asynchronously, so this yields up to 20000 times for it. The listener stores
  // `got` after `on_worker`, so a non-null `got` means the flag is already set.
  for (int i = 0; i < 20000 && got.load() == nullptr; ++i) std::this_thread::yield();
  remove_ui_context_drop_listener(token);
  EXPECT_EQ(got.load(), identity);
  EXPECT_TRUE(on_worker.load());
}

}  // namespace
}  // namespace orbgui
