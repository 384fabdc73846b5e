// Window surfaces on a private Xvfb: the frame reaches the window with the UI's top-left at
// the window's top-left, through the frame copy pipeline and through the plain copy (a blit
// with the rows reversed).
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include "orbgui/gpu/encoder.h"
#include "orbgui/gpu/window_gpu.h"
#include "orbgui/platform/x11/x11_shell.h"
#include "orbgui/platform/x11/x11_window.h"
#include "orbgui/test_support/gpu_fixture.h"
#include "orbgui/test_support/x_server.h"
#include "orbgui/ui/ui_context/ui_gpu.h"

namespace orbgui::gpu {
namespace {

using test_support::XServer;

// The sides differ, so a mix-up of width and height changes the result.
constexpr uint32_t kW = 32;
constexpr uint32_t kH = 24;

// The window's pixel as (r, g, b) from a ZPixmap GetImage (BGRX bytes).
std::array<uint8_t, 3> window_pixel(xcb_connection_t* c, xcb_window_t w, uint32_t x, uint32_t y) {
  // Asks for a single pixel with all planes set in the mask.
  auto cookie = xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, w, static_cast<int16_t>(x),
                              static_cast<int16_t>(y), 1, 1, ~0u);
  // The reply is heap memory that passes to the caller, hence the free() below; a null reply means
  // the request failed.
  xcb_get_image_reply_t* r = xcb_get_image_reply(c, cookie, nullptr);
  // Black stands for a failed read. The tests expect pure red or pure blue, so a failure can't
  // pass for a match.
  std::array<uint8_t, 3> px{0, 0, 0};
  if (r != nullptr) {
    const uint8_t* d = xcb_get_image_data(r);
    if (xcb_get_image_data_length(r) >= 3) px = {d[2], d[1], d[0]};
    free(r);
  }
  return px;
}

// Delivers the UI's render target to the window in two ways and probes the same three pixels after
// each. The window is read back through the X server rather than from the GPU, so the check covers
// presentation and row order as well as the drawing commands.
TEST(WindowSurface, FrameLandsTopLeftThroughTheCopyPipelineAndTheBlit) {
  auto server = XServer::start();
  ASSERT_NE(server, nullptr) << "Xvfb did not start";
  test_support::install_gpu_env();
  auto shell = x11::Shell::connect(server->display().c_str());
  ASSERT_TRUE(shell.has_value());
  WindowAttributes a;
  a.inner_size = PhysicalSize{kW, kH};
  a.position = PhysicalPosition{0, 0};
  auto win = (*shell)->create_window(a);
  ASSERT_TRUE(win.has_value());
  // GetImage fails with a Match error on a window that isn't viewable, so the test waits for
  // visibility before it goes on.
  ASSERT_TRUE(test_support::pump_until(**shell, [&] { return (*win)->is_visible(); }));
  xcb_connection_t* c = (*shell)->conn()->c();

  auto instance = GpuInstance::for_xcb(c, 0);
  ASSERT_TRUE(instance.has_value()) << instance.error().message();
  auto surface = (*instance)->create_surface((*win)->handle());
  ASSERT_TRUE(surface.has_value()) << surface.error().message();
  auto gpu = configure_window_gpu(**instance, **surface, kW, kH, false, MemoryHints::MemoryUsage);
  ASSERT_TRUE(gpu.has_value()) << gpu.error().message();
  EXPECT_EQ(gpu->format, TextureFormat::Rgba8Unorm);
  // Transparency isn't asked for, so this is simply the first mode the surface lists.
  EXPECT_EQ(gpu->alpha_mode, CompositeAlphaMode::Opaque);

  auto ui = UiContextGpu::create({gpu->device, gpu->queue, gpu->format, kW, kH, 0.5f, 4});
  ASSERT_TRUE(ui.has_value()) << ui.error().message();
  UiContextGpu& g = **ui;
  // The frame: blue, with a red 8 × 6 rectangle at the UI's top-left.
  const uint32_t red = 0xFF0000FF;
  // Strip order: top-left, bottom-left, top-right, bottom-right. The two triangles share the
  // diagonal from (0, 6) to (8, 0); listing the corners around the edge instead would leave part
  // of the rectangle uncovered.
  const UiVertex quad[] = {{red, 0, 0}, {red, 0, 6}, {red, 8, 0}, {red, 8, 6}};
  auto vb = g.device->create_buffer_init({"quad", sizeof quad, BufferUsage::Vertex},
                                         {reinterpret_cast<const uint8_t*>(quad), sizeof quad});
  {
    CommandEncoder enc = g.device->create_command_encoder();
    RenderPassDescriptor pd;
    // The multisampled view is the one drawn to and the render view is its resolve target. The
    // pipeline round samples that view, and the blit round copies from the render texture.
    pd.color_attachment = {
        g.targets.msaa_view.get(), g.targets.render_view.get(), LoadOp::Clear, {0, 0, 1, 1}};
    pd.depth_stencil_attachment = RenderPassDepthStencilAttachment{g.targets.stencil_view.get()};
    auto pass = enc.begin_render_pass(pd);
    pass->set_pipeline(*g.triangle_strip_pipeline);
    pass->set_bind_group(0, *g.ui_meta_bind_group);
    pass->set_vertex_buffer(0, *vb);
    pass->draw(4);
  }
  auto sampler = g.device->create_sampler({"frame copy sampler"});
  BindGroupDescriptor bd{"frame copy group", g.frame_cp_bind_group_layout.get(), {}};
  bd.entries.push_back({0, {nullptr, 0, 0, g.targets.render_view.get(), nullptr}});
  bd.entries.push_back({1, {nullptr, 0, 0, nullptr, sampler.get()}});
  auto group = g.device->create_bind_group(bd);

  // The pipeline round comes first, then the blit; each acquires and presents a frame of its own.
  for (bool blit : {false, true}) {
    auto acquired = (*surface)->get_current_texture();
    ASSERT_TRUE(std::holds_alternative<SurfaceTexture>(acquired));
    SurfaceTexture frame = std::get<SurfaceTexture>(acquired);
    CommandEncoder enc = g.device->create_command_encoder();
    if (blit) {
      // Copies the full 32 × 24 texels one to one, with no sampler or vertex data involved.
      enc.copy_texture_to_texture({g.targets.render_texture.get(), 0, {}},
                                  {frame.texture().get(), 0, {}}, {kW, kH, 1});
    } else {
      auto view = frame.texture()->create_view();
      RenderPassDescriptor pd;
      // Cleared to black, so a pixel the copy quad fails to cover matches neither expected colour.
      pd.color_attachment = {view.get(), nullptr, LoadOp::Clear, {0, 0, 0, 1}};
      // The pass is local to this branch and goes out of scope before enc.finish() below.
      auto pass = enc.begin_render_pass(pd);
      pass->set_pipeline(*g.frame_copy_pipeline);
      pass->set_bind_group(0, *group);
      pass->set_vertex_buffer(0, *g.buffer_ui_view_vertexs);
      pass->draw(4);
    }
    g.queue->submit(enc.finish());
    frame.present();
    // The probes sit one pixel in from the edges: (1, 1) is inside the 8 × 6 rectangle, (1, 22)
    // below it and (30, 1) to its right. A vertical flip would move the rectangle to rows 18 to 23
    // and turn the second probe red; a mirrored frame would fill columns 24 to 31 and turn the
    // third red.
    const auto top_left = window_pixel(c, (*win)->id(), 1, 1);
    const auto bottom_left = window_pixel(c, (*win)->id(), 1, kH - 2);
    const auto right = window_pixel(c, (*win)->id(), kW - 2, 1);
    EXPECT_EQ(top_left, (std::array<uint8_t, 3>{255, 0, 0})) << (blit ? "blit" : "pipeline");
    EXPECT_EQ(bottom_left, (std::array<uint8_t, 3>{0, 0, 255})) << (blit ? "blit" : "pipeline");
    EXPECT_EQ(right, (std::array<uint8_t, 3>{0, 0, 255})) << (blit ? "blit" : "pipeline");
  }
  // Read after both rounds, so an error raised in either one counts.
  EXPECT_EQ(g.device->gl_error_count(), 0u);
}

// Configures the surface for a size the window doesn't have and expects the next acquire to report
// it as outdated. The window itself keeps its size throughout.
TEST(WindowSurface, AChangedSizeIsOutdated) {
  auto server = XServer::start();
  ASSERT_NE(server, nullptr) << "Xvfb did not start";
  test_support::install_gpu_env();
  auto shell = x11::Shell::connect(server->display().c_str());
  ASSERT_TRUE(shell.has_value());
  WindowAttributes a;
  a.inner_size = PhysicalSize{kW, kH};
  auto win = (*shell)->create_window(a);
  ASSERT_TRUE(win.has_value());
  ASSERT_TRUE(test_support::pump_until(**shell, [&] { return (*win)->is_visible(); }));
  auto instance = GpuInstance::for_xcb((*shell)->conn()->c(), 0);
  ASSERT_TRUE(instance.has_value());
  auto surface = (*instance)->create_surface((*win)->handle());
  ASSERT_TRUE(surface.has_value()) << surface.error().message();
  auto gpu = configure_window_gpu(**instance, **surface, kW, kH, true, MemoryHints::MemoryUsage);
  ASSERT_TRUE(gpu.has_value());
  // A 24-bit window blends nothing: transparency asked for is not granted.
  EXPECT_EQ(gpu->alpha_mode, CompositeAlphaMode::Opaque);
  EXPECT_FALSE(gpu->transparent);
  // The control case: with matching sizes an acquire yields a texture, so the status below can be
  // put down to the changed width.
  EXPECT_TRUE(std::holds_alternative<SurfaceTexture>((*surface)->get_current_texture()));
  SurfaceConfiguration other = gpu->config;
  // The surface is now set for 42 pixels against the window's 32.
  other.width = kW + 10;
  (*surface)->configure(gpu->device, other);
  auto r = (*surface)->get_current_texture();
  ASSERT_TRUE(std::holds_alternative<SurfaceStatus>(r));
  EXPECT_EQ(std::get<SurfaceStatus>(r), SurfaceStatus::Outdated);
}

// Checks which alpha modes follow from a 32-bit and a 24-bit window handle. No X server is
// started: the handles are written by hand and the surfaces are asked for their capabilities but
// not configured. Whole vectors are compared, so order counts too; Opaque in front is what
// choose_alpha_mode returns when transparency isn't wanted.
TEST(WindowSurface, AnArgbWindowOffersPremultiplied) {
  const auto& g = test_support::headless_gpu();
  NativeWindowHandle argb{nullptr, 1, 0x40, 32};
  WindowSurface surface(g.instance, argb, nullptr, nullptr);
  EXPECT_EQ(surface.capabilities(*g.adapter).alpha_modes,
            (std::vector<CompositeAlphaMode>{CompositeAlphaMode::Opaque,
                                             CompositeAlphaMode::PreMultiplied}));
  NativeWindowHandle rgb{nullptr, 1, 0x21, 24};
  WindowSurface plain(g.instance, rgb, nullptr, nullptr);
  EXPECT_EQ(plain.capabilities(*g.adapter).alpha_modes,
            std::vector<CompositeAlphaMode>{CompositeAlphaMode::Opaque});
  EXPECT_EQ(plain.capabilities(*g.adapter).formats,
            std::vector<TextureFormat>{TextureFormat::Rgba8Unorm});  // no sRGB config given
}

}  // namespace
}  // namespace orbgui::gpu
