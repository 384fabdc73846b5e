// The image widget and its caches: fits, header probes, decoding by visibility through a
// priority queue of one, one decode per picture, animations stepped while drawn, bad
// files, and pixels drawn on llvmpipe and read back.
#include "orbgui/ui/image/image_widget.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "orbgui/gpu/readback.h"
#include "orbgui/gpu/surface.h"
#include "orbgui/test_support/app_test_support.h"
#include "orbgui/test_support/gpu_fixture.h"
#include "orbgui/ui/image/image_viewer.h"
#include "orbgui/ui/ui_components/dialog/dialog.h"
#include "orbgui/ui/ui_context/ui_view.h"
#include "orbgui/ui/ui_node/status_manager.h"
#include "orbgui/ui/ui_view/view_root.h"
#include "orbgui/ui/ui_view/view_runtime.h"
#include "orbgui/ui/ui_widgets/button.h"
#include "orbgui/ui/ui_widgets/containers.h"
#include "orblib/sync/data_notifier.h"
#include "orblib/test_support/child_process.h"
#include "orblib/utils/image/test_support/image_fixtures.h"

namespace orbgui {
namespace {

namespace fx = orblib::image_utils::test;
using orblib::image_utils::anim_frame_pause_ns;

std::shared_ptr<const ImageSource> imgw_bytes(std::vector<uint8_t> b) {
  return std::make_shared<const ImageSource>(
      ImageSource::shared_bytes(std::make_shared<const std::vector<uint8_t>>(std::move(b))));
}

std::vector<uint8_t> imgw_png(uint32_t w, uint32_t h) {
  return fx::encode_png(w, h, fx::pattern_rgba(w, h, true));
}

// Waits for background work to reach the slot (a real event; the bound only stops a hang).
template <class F>
bool imgw_wait(F&& done) {
  for (int i = 0; i < 5000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

bool imgw_slot_ready(const ImageWidget& w) {
  if (!w.st.decoding) return true;
  auto g = w.st.decoding->data.lock();
  return g->finished || g->still || g->anim;
}

struct ImgwTest : ::testing::Test {
  ImgwTest() {
    data().set_view_size(200, 480, 1 / ViewScale::kDefaultZoom);
    data().changes = 0;
  }
  void TearDown() override {
    set_image_decode_queue(nullptr);
    set_image_decode_start_hook(nullptr);
    set_image_viewer_opener(nullptr);
  }
  UiContextData& data() { return ctx.data_unlocked(); }
  void status(ImageWidget& w) {
    UiWidgetAncestors none;
    w.on_status_change(none, ctx);
  }
  // Lays out at (x, y) in a w × h box and runs the prepare pass there.
  void prepare_at(ImageWidget& w, float y, float size = 48) {
    const Rect r{0, y, size, y + size};
    w.prepare_render(w.place(r, data()), data());
  }
  // Probe, then a visible decode, each awaited and taken.
  void load(ImageWidget& w) {
    ASSERT_TRUE(imgw_wait([&] { return imgw_slot_ready(w); }));
    status(w);
    prepare_at(w, 0);
    ASSERT_TRUE(imgw_wait([&] { return imgw_slot_ready(w); }));
    status(w);
  }
  UiContext ctx = UiContext::create();
  std::filesystem::path dir =
      std::filesystem::path(::testing::TempDir()) / ("imgw_" + std::to_string(::getpid()));
  void write(const std::filesystem::path& p, const std::vector<uint8_t>& b) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
};

TEST(ImageWidgetFit, TableOfModes) {
  struct Case {
    ObjectFit mode;
    Size img;
    Size want;
  };
  const Case cases[] = {
      {ObjectFit::Contain, {200, 100}, {100, 50}},   {ObjectFit::Cover, {200, 100}, {200, 100}},
      {ObjectFit::Fill, {200, 100}, {100, 100}},     {ObjectFit::None, {200, 100}, {200, 100}},
      {ObjectFit::ScaleDown, {200, 100}, {100, 50}}, {ObjectFit::ScaleDown, {50, 25}, {50, 25}},
      {ObjectFit::Contain, {50, 100}, {50, 100}},    {ObjectFit::Cover, {50, 100}, {100, 200}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    EXPECT_EQ(object_fit_size(c.mode, {100, 100}, c.img), c.want);
  }
}

// The header's size per format; a size past the RGBA budget or zero is an error, a format
// without a size we read is none.
TEST(ImageWidgetProbe, HeaderSizesAndLies) {
  const auto rgba = fx::pattern_rgba(7, 5, true);
  std::vector<uint8_t> huge_png = fx::encode_png(7, 5, rgba);
  for (int i = 16; i < 24; ++i) huge_png[static_cast<size_t>(i)] = 0;
  huge_png[17] = 0x01;  // 65536 × 65536
  huge_png[21] = 0x01;
  std::vector<uint8_t> zero_gif = fx::solid_frames_gif(3, 2, 1);
  zero_gif[6] = zero_gif[7] = 0;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool ok;
    std::optional<ImageSize> size;
  };
  const Case cases[] = {
      {"png", fx::encode_png(7, 5, rgba), true, ImageSize{7, 5}},
      {"jpeg", fx::encode_jpeg(7, 5, rgba), true, ImageSize{7, 5}},
      {"gif", fx::solid_frames_gif(9, 4, 2), true, ImageSize{9, 4}},
      {"webp", fx::encode_webp_lossless(7, 5, rgba), true, ImageSize{7, 5}},
      {"webp anim",
       fx::encode_webp_anim(6, 3, {fx::pattern_rgba(6, 3), fx::pattern_rgba(6, 3, true)}, {50, 50}),
       true, ImageSize{6, 3}},
      {"bmp", fx::encode_bmp(7, 5, rgba), true, ImageSize{7, 5}},
      {"tga", fx::encode_tga(7, 5, rgba), true, std::nullopt},
      {"huge png", huge_png, false, std::nullopt},
      {"zero gif", zero_gif, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = probe_image_size(c.bytes);
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.size);
    }
  }
}

// GIF always animates (one frame too); WebP only with the animation flag; a short file is
// an error.
TEST(ImageWidgetAnim, AnimatedKindTable) {
  using orblib::image_utils::AnimKind;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::optional<AnimKind> kind;
  };
  const Case cases[] = {
      {"gif of one frame", fx::solid_frames_gif(2, 2, 1), AnimKind::Gif},
      {"webp still", fx::encode_webp_lossless(4, 4, fx::pattern_rgba(4, 4)), AnimKind::None},
      {"webp anim",
       fx::encode_webp_anim(4, 4, {fx::pattern_rgba(4, 4), fx::pattern_rgba(4, 4, true)}, {30, 30}),
       AnimKind::WebP},
      {"png", imgw_png(4, 4), AnimKind::None},
      {"short", {'G', 'I', 'F'}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto k = probe_anim_kind(*imgw_bytes(c.bytes));
    ASSERT_EQ(k.has_value(), c.kind.has_value());
    if (c.kind) {
      EXPECT_EQ(*k, *c.kind);
    }
  }
}

TEST(ImageWidgetAnim, ShortDelaysCountAsATenthOfASecond) {
  const std::pair<uint64_t, uint64_t> cases[] = {{0, 100'000'000},
                                                 {10'000'000, 100'000'000},
                                                 {19'999'999, 100'000'000},
                                                 {20'000'000, 20'000'000},
                                                 {70'000'000, 70'000'000}};
  for (auto [in, out] : cases) EXPECT_EQ(anim_frame_pause_ns(in), out) << in;
}

// Tap (5) opens only above 32 at trigger 1; double tap (7) and long press (8) at any size;
// trigger 0 never; the event is consumed only when it opens.
TEST_F(ImgwTest, ViewerTriggerTable) {
  auto src = imgw_bytes(imgw_png(4, 4));
  int opened = 0;
  set_image_viewer_opener([&](UiNodePtr, ImageSource s) {
    ++opened;
    EXPECT_TRUE(s.open_reader().has_value());
  });
  struct Case {
    uint8_t trigger;
    float side;
    uint16_t kind;
    bool opens;
  };
  const Case cases[] = {
      {1, 24, GestureEvent::Tap, false},      {1, 64, GestureEvent::Tap, true},
      {1, 24, GestureEvent::DoubleTap, true}, {1, 24, GestureEvent::LongPress, true},
      {1, 64, GestureEvent::Click, false},    {2, 24, GestureEvent::Tap, true},
      {0, 64, GestureEvent::Tap, false},      {0, 64, GestureEvent::LongPress, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.trigger) + " " + std::to_string(c.side) + " " +
                 std::to_string(c.kind));
    ImageWidgetProps p;
    p.src = src;
    p.viewer_trigger = c.trigger;
    ImageWidget w = ImageWidget::new_cached(std::move(p));
    EXPECT_EQ((w.node.ptr->own_ev_flags() & WidgetEventFlags::GESTURE) != 0, c.trigger != 0);
    (void)w.place({0, 0, c.side, c.side}, data());
    const int before = opened;
    UiWidgetAncestors none;
    auto res = w.handle_event(
        box_event_item(UiEvent::gesture(GestureEvent::at(c.kind, GestureEvent::kMouse, 1, 1)),
                       nullptr, 1),
        none, ctx);
    EXPECT_EQ(res.consumed(), c.opens);
    EXPECT_EQ(opened - before, c.opens ? 1 : 0);
  }
}

// Rows 48 high in a 200 × 480 view: rows 0–9 visible, 10–14 near (the clip grown by 200),
// the rest far. Through a queue of one held by a gate, every visible decode starts before
// any near one, and far rows never decode; a near row that goes far is cancelled.
TEST_F(ImgwTest, DecodesByVisibilityVisibleFirstFarNever) {
  auto que = orblib::PrioTaskQue::create(1);
  set_image_decode_queue(que);
  std::mutex mu;
  std::vector<int32_t> started;
  set_image_decode_start_hook([&](int32_t p) {
    std::lock_guard lock(mu);
    started.push_back(p);
  });
  orblib::DataNotifier<> gate;
  auto gate_handle = que->push(1000, [](orblib::DataNotifier<> g) -> orblib::Future<void> {
    auto w = g.wait();
    co_await w;
  }(gate));

  const auto png = imgw_png(4, 4);
  std::vector<std::unique_ptr<ImageWidget>> rows;
  for (int i = 0; i < 1000; ++i) {
    ImageWidgetProps p;
    p.src = imgw_bytes(png);  // each row its own buffer: its own picture
    rows.push_back(std::make_unique<ImageWidget>(ImageWidget::new_cached(std::move(p))));
  }
  for (auto& w : rows) {
    ASSERT_TRUE(imgw_wait([&] { return imgw_slot_ready(*w); }));
    status(*w);
    EXPECT_EQ(w->st.size, (ImageSize{4, 4}));
  }
  // Near rows first in list order would start first without the priorities.
  for (int i = 999; i >= 0; --i) prepare_at(*rows[static_cast<size_t>(i)], 48.0f * i);
  int queued = 0;
  for (auto& w : rows) queued += w->st.decode_handle.has_value();
  EXPECT_EQ(queued, 15);
  // Row 14 leaves for far before anything runs: its queued decode is dropped.
  prepare_at(*rows[14], 48.0f * 400);
  EXPECT_FALSE(rows[14]->st.decode_handle);
  gate.notify();
  ASSERT_TRUE(imgw_wait([&] {
    std::lock_guard lock(mu);
    return started.size() >= 14 && que->running() == 0 && que->waiting() == 0;
  }));
  std::lock_guard lock(mu);
  ASSERT_EQ(started.size(), 14u);
  for (size_t i = 0; i < started.size(); ++i) {
    EXPECT_EQ(started[i], i < 10 ? kImageDecodeVisible : kImageDecodeNear) << i;
  }
  for (size_t i = 0; i < 14; ++i) {
    ASSERT_TRUE(imgw_wait([&] { return imgw_slot_ready(*rows[i]); }));
    status(*rows[i]);
    EXPECT_TRUE(rows[i]->st.img) << i;
  }
  for (size_t i = 14; i < rows.size(); ++i) EXPECT_FALSE(rows[i]->st.img) << i;
}

// A thousand widgets on one source decode it once, share the pixels, and a widget made
// afterwards starts with them; the variant leaves the index with the last holder.
TEST_F(ImgwTest, OneSourceOneDecodeSharedAndShownAtOnce) {
  auto src = imgw_bytes(imgw_png(6, 3));
  const ImageSourceId id = src->identity(src.get());
  const uint64_t before = image_decode_counters().still.load();
  std::vector<std::unique_ptr<ImageWidget>> ws;
  for (int i = 0; i < 1000; ++i) {
    ImageWidgetProps p;
    p.src = src;
    ws.push_back(std::make_unique<ImageWidget>(ImageWidget::new_cached(std::move(p))));
  }
  for (auto& w : ws) {
    ASSERT_TRUE(imgw_wait([&] { return imgw_slot_ready(*w); }));
    status(*w);
  }
  for (auto& w : ws) prepare_at(*w, 0);
  for (auto& w : ws) {
    ASSERT_TRUE(imgw_wait([&] { return imgw_slot_ready(*w); }));
    status(*w);
    ASSERT_TRUE(w->st.img);
    EXPECT_EQ(w->st.img->still.pixels, ws[0]->st.img->still.pixels);
  }
  EXPECT_EQ(image_decode_counters().still.load() - before, 1u);
  ASSERT_TRUE(px_variants_of(image_source_key(id)));

  ImageWidgetProps p;
  p.src = src;
  ImageWidget late = ImageWidget::new_cached(std::move(p));
  ASSERT_TRUE(late.st.img);
  EXPECT_FALSE(late.st.decoding);
  EXPECT_EQ(late.st.img->still.pixels, ws[0]->st.img->still.pixels);
  EXPECT_EQ(late.layout({{0, 0}, INFINITY, INFINITY}, data().meta).size, (Size{200, 100}));

  ws.clear();
  EXPECT_TRUE(px_variants_of(image_source_key(id)));  // `late` holds it still
  { ImageWidget gone = std::move(late); }
  EXPECT_FALSE(px_variants_of(image_source_key(id)));
}

// A GIF loops through its frames, reopening at the end without a new decode task; while
// far it asks for no frame, and back on screen it goes on where it was.
TEST_F(ImgwTest, AnimatedGifLoopsAndHoldsWhileFar) {
  ImageWidgetProps p;
  p.src = imgw_bytes(fx::solid_frames_gif(3, 2, 3, 0));
  ImageWidget w = ImageWidget::new_cached(std::move(p));
  const uint64_t anims = image_decode_counters().animated.load();
  load(w);
  ASSERT_TRUE(w.st.img && w.st.img->anim);
  std::vector<fx::Rgb> seen;
  auto step = [&] {
    w.st.img->anim->due_us = 0;  // the frame's pause is the timer's business
    prepare_at(w, 0);
    EXPECT_TRUE(w.st.img->anim->requested);
    ASSERT_TRUE(imgw_wait([&] { return w.st.anim_slot->data.lock()->frame.has_value(); }));
    status(w);
    if (!w.st.img->anim->requested) {
      const auto& px = *w.st.img->still.pixels;
      seen.push_back({px[0], px[1], px[2]});
    } else {
      ASSERT_TRUE(imgw_wait([&] { return w.st.anim_slot->data.lock()->frame.has_value(); }));
    }
  };
  for (int i = 0; i < 3; ++i) step();
  // Zero delays pause for 100 ms.
  const auto now_us = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                std::chrono::steady_clock::now().time_since_epoch())
                                                .count());
  EXPECT_GE(w.st.img->anim->due_us, now_us + 90'000);
  // The end: the next request fails past the last frame and restarts at the first.
  w.st.img->anim->due_us = 0;
  prepare_at(w, 0);
  ASSERT_TRUE(imgw_wait([&] { return w.st.anim_slot->data.lock()->frame.has_value(); }));
  status(w);
  EXPECT_EQ(w.st.img->anim->next_frame, 1u);
  step();
  // Far: nothing is asked for.
  w.st.img->anim->due_us = 0;
  prepare_at(w, 5000);
  EXPECT_FALSE(w.st.img->anim->requested);
  step();
  ASSERT_EQ(seen.size(), 5u);
  const int order[] = {0, 1, 2, 0, 1};
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], fx::solid_frames_colour(order[i]));
  EXPECT_EQ(image_decode_counters().animated.load() - anims, 1u);
  EXPECT_FALSE(w.st.err);
}

// Bad files end in the error flag without aborting or hanging: the header size stays when
// one was read, else the layout is empty.
TEST_F(ImgwTest, BadSourcesEndInTheErrorFlag) {
  auto png = imgw_png(8, 8);
  std::vector<uint8_t> truncated(png.begin(), png.begin() + 40);
  std::vector<uint8_t> huge = png;
  huge[16] = 0x7F;  // width ~2 billion
  const auto fifo = dir / "fifo.png";
  std::filesystem::create_directories(dir);
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  write(dir / "gone.png", png);
  struct Case {
    const char* name;
    std::shared_ptr<const ImageSource> src;
    bool keeps_size;
  };
  const Case cases[] = {
      {"truncated", imgw_bytes(truncated), true},
      {"lying size", imgw_bytes(huge), false},
      {"empty", imgw_bytes({}), false},
      {"not an image", imgw_bytes(std::vector<uint8_t>(64, 'x')), false},
      {"directory", std::make_shared<const ImageSource>(ImageSource::path(dir)), false},
      {"fifo", std::make_shared<const ImageSource>(ImageSource::path(fifo)), false},
      {"missing", std::make_shared<const ImageSource>(ImageSource::path(dir / "none.png")), false},
      {"vanishes", std::make_shared<const ImageSource>(ImageSource::path(dir / "gone.png")), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImageWidgetProps p;
    p.src = c.src;
    ImageWidget w = ImageWidget::new_cached(std::move(p));
    ASSERT_TRUE(imgw_wait([&] { return imgw_slot_ready(w); }));
    status(w);
    if (std::string_view(c.name) == "vanishes") std::filesystem::remove(dir / "gone.png");
    prepare_at(w, 0);
    ASSERT_TRUE(imgw_wait([&] { return imgw_slot_ready(w); }));
    status(w);
    EXPECT_TRUE(w.st.err);
    EXPECT_FALSE(w.st.img);
    const Size s = w.layout({{0, 0}, 100, 100}, data().meta).size;
    EXPECT_EQ(s.width > 0, c.keeps_size);
    // The spent handle stays: no second try while the widget lives.
    prepare_at(w, 0);
    EXPECT_FALSE(w.st.decoding);
  }
  ::unlink(fifo.c_str());
}

// A GIF of 10,000 one-pixel frames steps like any other.
TEST_F(ImgwTest, TenThousandFrameGifSteps) {
  ImageWidgetProps p;
  p.src = imgw_bytes(fx::solid_frames_gif(1, 1, 10'000, 5));
  ImageWidget w = ImageWidget::new_cached(std::move(p));
  load(w);
  ASSERT_TRUE(w.st.img && w.st.img->anim);
  for (int i = 0; i < 3; ++i) {
    w.st.img->anim->due_us = 0;
    prepare_at(w, 0);
    ASSERT_TRUE(imgw_wait([&] { return w.st.anim_slot->data.lock()->frame.has_value(); }));
    status(w);
  }
  EXPECT_EQ(w.st.img->anim->next_frame, 4u);
}

// ---- drawn on llvmpipe ----

class ImgwScene final : public UiWidgetBase<ImgwScene> {
 public:
  explicit ImgwScene(std::vector<ImageWidget*> ws) : items(std::move(ws)) {}
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta&) override {
    return {info.pos, {info.width, info.height}};
  }
  void prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) override {
    register_node_rect(rect, ctx);
    float x = 0;
    for (ImageWidget* w : items) {
      (void)w->layout({{x, 0}, 16, 16}, ctx.meta);
      w->prepare_render(w->place({x, 0, x + 16, 16}, ctx), ctx);
      x += 16;
    }
  }
  void render_impl(UiContextData& ctx) override {
    Renderer::fill_rect(ctx, {0, 0, 32, 16}, 0xFFFFFFFF);
    for (ImageWidget* w : items) w->render(ctx);
  }
  void debug_fmt(std::string& out) const { out += "ImgwScene"; }
  WidgetNode node;
  std::vector<ImageWidget*> items;
};

// Two widgets on one picture in one window: one texture, and the picture's colours drawn
// stretched over each 16 × 16 box (Fill).
TEST_F(ImgwTest, DrawnOnTheGpuWithOneSharedTexture) {
  const auto& gpu = test_support::headless_gpu();
  std::vector<uint8_t> red(4 * 4 * 4);
  for (size_t i = 0; i < red.size(); i += 4) {
    red[i] = 250;
    red[i + 3] = 255;
  }
  auto src = imgw_bytes(fx::encode_png(4, 4, red));
  ImageWidgetProps p;
  p.src = src;
  p.object_fit = ObjectFit::Fill;
  ImageWidget a = ImageWidget::new_cached(p);
  ImageWidget b = ImageWidget::new_cached(p);
  load(a);
  load(b);
  ASSERT_TRUE(a.st.img && b.st.img);
  const size_t textures = image_texture_cache().len();
  auto made = UiContext::create_with_gpu(
      {gpu.device, gpu.queue, gpu::TextureFormat::Rgba8Unorm, 32, 16, 1 / 1.1f, 1});
  ASSERT_TRUE(made.has_value());
  {
    UiView view(std::move(*made), make_widget<ImgwScene>(std::vector<ImageWidget*>{&a, &b}));
    gpu::OffscreenSurface surface;
    gpu::SurfaceConfiguration sc;
    sc.format = gpu::TextureFormat::Rgba8Unorm;
    sc.width = 32;
    sc.height = 16;
    sc.usage = gpu::TextureUsage::RenderAttachment | gpu::TextureUsage::CopyDst |
               gpu::TextureUsage::CopySrc;
    surface.configure(gpu.device, sc);
    view.run_frame_passes(false);
    {
      auto lock = view.ctx.lock();
      ASSERT_TRUE(UiView::render_to_gpu(*lock, surface));
    }
    const auto px = gpu::read_texture_rgba(gpu.device, *surface.texture());
    ASSERT_EQ(px.size(), 32u * 16 * 4);
    EXPECT_EQ(image_texture_cache().len(), textures + 1);
    ASSERT_TRUE(a.st.texture && b.st.texture);
    EXPECT_EQ(*a.st.texture, *b.st.texture);
    for (uint32_t x : {2u, 13u, 18u, 29u}) {
      const uint8_t* q = px.data() + (size_t{8} * 32 + x) * 4;
      EXPECT_GT(q[0], 240) << x;
      EXPECT_LT(q[1], 10) << x;
    }
    a.st.texture.reset();
    b.st.texture.reset();
  }
  // The window's context went: its entries went with it (on a worker).
  EXPECT_TRUE(imgw_wait([&] { return image_texture_cache().len() == textures; }));
}

// ---- the viewer ----

struct ImgvTest : ::testing::Test {
  ImgvTest() {
    data().set_view_size(1000, 750, 1 / ViewScale::kDefaultZoom);
    data().changes = 0;
  }
  void TearDown() override { set_image_viewer_post(nullptr); }
  UiContextData& data() { return ctx.data_unlocked(); }
  // A viewer over an area with a picture of w × h, its first fit done.
  std::unique_ptr<ImageViewer> viewer(uint32_t w, uint32_t h, Rect area = {0, 0, 1000, 750},
                                      bool tools = false) {
    ImageViewerProps p;
    p.show_tool_bar = tools;
    auto v = std::make_unique<ImageViewer>(std::move(p));
    (void)v->place(area, data());
    // No GPU here: the geometry needs the size only, not the pixels.
    v->set_still(w, h, std::make_shared<const std::vector<uint8_t>>(4, 0xFF));
    frame(*v);
    return v;
  }
  void frame(ImageViewer& v) {
    v.update(data());
    v.prepare_render(UiWidgetRect::both(v.area()), data());
  }
  UiEventResult send(ImageViewer& v, UiEvent ev, uint64_t t = 1) {
    UiWidgetAncestors none;
    return v.handle_event(box_event_item(std::move(ev), nullptr, t), none, ctx);
  }
  static UiEvent gesture(uint16_t kind, float x, float y) {
    return UiEvent::gesture(GestureEvent::at(kind, GestureEvent::kMouse, x, y));
  }
  UiContext ctx = UiContext::create();
};

// The bars' rule: one bar's 8 px can call for the other.
TEST(ImageViewerGeometry, BarsTable) {
  struct Case {
    Size content;
    ViewerBars want;
  };
  const Case cases[] = {
      {{100, 100}, {false, false}}, {{200, 100}, {false, false}}, {{196, 150}, {true, true}},
      {{150, 150}, {false, true}},  {{250, 96}, {true, true}},    {{250, 80}, {true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.content.width) + "x" + std::to_string(c.content.height));
    EXPECT_EQ(viewer_bars_needed(c.content, {200, 100}), c.want);
  }
  EXPECT_EQ(viewer_viewport({0, 0, 200, 100}, {true, true}), (Rect{0, 0, 192, 92}));
}

// The thumb never passes its track and is never NaN, also when the content is no longer
// than the track (a bar the other one's 8 px made necessary).
TEST(ImageViewerGeometry, ThumbStaysInsideItsTrack) {
  struct Case {
    float track, content, pan, min_len;
    float offset, len;
  };
  const Case cases[] = {
      {100, 200, 0, 20, 0, 60}, {100, 200, 100, 20, 40, 60},   {100, 100, 0, 20, 0, 100},
      {100, 96, 5, 20, 0, 100}, {100, 1e6f, 1e6f, 20, 80, 20}, {0, 50, 0, 20, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.track) + " " + std::to_string(c.content));
    const ViewerThumb t = viewer_thumb(c.track, c.content, c.pan, c.min_len);
    EXPECT_NEAR(t.offset, c.offset, 0.01f);
    EXPECT_NEAR(t.len, c.len, 0.01f);
    EXPECT_LE(t.offset + t.len, c.track + 1e-3f);
  }
}

// Zooms from the fit and the tool bar's presses: a tiny picture starts far above 20 and
// goes up from there; 19 goes to 20, 0.06 to 0.05; presses at a limit change nothing.
TEST_F(ImgvTest, ZoomTable) {
  auto tiny = viewer(10, 10);
  EXPECT_FLOAT_EQ(tiny->st.zoom, 67.5f);
  // Up to the whole-picture fit (75), not down to 20; then no further.
  tiny->tool_action(0);
  EXPECT_FLOAT_EQ(tiny->st.zoom, 75.0f);
  tiny->tool_action(0);
  EXPECT_FLOAT_EQ(tiny->st.zoom, 75.0f);
  tiny->tool_action(1);
  EXPECT_FLOAT_EQ(tiny->st.zoom, 60.0f);

  struct Case {
    float from;
    uint8_t action;
    float want;
  };
  const Case cases[] = {{19, 0, 20},       {20, 0, 20},   {0.06f, 1, 0.05f},
                        {0.05f, 1, 0.05f}, {1, 0, 1.25f}, {1, 1, 0.8f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " " + std::to_string(c.action));
    auto v = viewer(4000, 3000);
    v->st.zoom = c.from;
    v->tool_action(c.action);
    EXPECT_NEAR(v->st.zoom, c.want, 1e-5f);
    const float at_limit = v->st.zoom;
    v->tool_action(c.action);
    if (c.want == 20 || c.want == 0.05f) {
      EXPECT_EQ(v->st.zoom, at_limit);
      EXPECT_FALSE(v->zoom_to(at_limit * (c.action == 0 ? 2 : 0.5f), {0, 0}));
    }
  }
  // Reset: scale 1 and no pan, then the next pass fits again.
  auto v = viewer(4000, 3000);
  const float fit = v->st.zoom;
  v->tool_action(0);
  v->st.pan = {30, 30};
  v->tool_action(2);
  EXPECT_EQ(v->st.zoom, 1);
  EXPECT_EQ(v->st.pan.x, 0);
  frame(*v);
  EXPECT_FLOAT_EQ(v->st.zoom, fit);
}

// A zoom about a point keeps that point of the picture under it (inside the pan range).
TEST_F(ImgvTest, ZoomAboutAFocusKeepsThePointInPlace) {
  auto v = viewer(4000, 3000);
  ASSERT_TRUE(v->zoom_to(1, {0, 0}));
  v->st.pan = {1000, 800};
  const Offset focus{300, 200};
  const float px = (focus.x + v->st.pan.x) / v->st.zoom;
  ASSERT_TRUE(v->zoom_to(2, focus));
  EXPECT_NEAR((focus.x + v->st.pan.x) / v->st.zoom, px, 1e-3f);
  // Clamped at the far end: no pan past the picture.
  ASSERT_TRUE(v->zoom_to(0.2f, focus));
  EXPECT_LE(v->st.pan.x, v->max_pan().x);
}

// The area's resize refits only until the user first pans or zooms.
TEST_F(ImgvTest, ResizeRefitsUntilTheFirstUserChange) {
  auto v = viewer(2000, 1500);
  const float first = v->st.zoom;
  (void)v->place({0, 0, 500, 375}, data());
  v->prepare_render(UiWidgetRect::both({0, 0, 500, 375}), data());
  // The bars the picture needed at the old zoom take their 8 px first.
  EXPECT_NEAR(v->st.zoom, 0.9f * std::min(492.0f / 2000, 367.0f / 1500), 1e-5f);
  EXPECT_LT(v->st.zoom, first);
  v->tool_action(0);
  EXPECT_TRUE(v->st.user_adjusted);
  const float adjusted = v->st.zoom;
  (void)v->place({0, 0, 1000, 750}, data());
  v->prepare_render(UiWidgetRect::both({0, 0, 1000, 750}), data());
  EXPECT_EQ(v->st.zoom, adjusted);
}

// Wheel, drag, bar drag, magnify and touch pinch.
TEST_F(ImgvTest, EventsPanAndZoom) {
  auto v = viewer(4000, 3000);
  ASSERT_TRUE(v->zoom_to(1, {0, 0}));
  const Offset m = v->max_pan();
  ASSERT_GT(m.x, 0);
  // The wheel pans; what passes the end comes back with the event.
  auto r = send(*v, UiEvent{UiEventKind::SCROLL, ui_ev::Scroll{0, -100}});
  EXPECT_TRUE(r.consumed());
  EXPECT_EQ(v->st.pan.y, 100);
  r = send(*v, UiEvent{UiEventKind::SCROLL, ui_ev::Scroll{0, 150}});
  ASSERT_FALSE(r.consumed());
  ASSERT_TRUE(r.item);
  EXPECT_FLOAT_EQ(std::get<ui_ev::Scroll>(r.item->ev.payload).dy, 50);
  EXPECT_EQ(v->st.pan.y, 0);
  // A drag in the picture moves the pan against the pointer.
  send(*v, gesture(GestureEvent::DragStart, 500, 300), 1000);
  send(*v, gesture(GestureEvent::DragMove, 400, 250), 2000);
  EXPECT_EQ(v->st.pan.x, 100);
  EXPECT_EQ(v->st.pan.y, 50);
  send(*v, gesture(GestureEvent::DragEnd, 400, 250), 3000);
  EXPECT_FALSE(v->st.is_dragging);
  // On the vertical bar's band the drag moves the thumb: L × L / C long.
  const Rect vp = v->viewport();
  const float L = vp.height();
  const float C = v->content_size().height;
  send(*v, gesture(GestureEvent::DragStart, 995, 10), 4000);
  EXPECT_TRUE(v->st.is_v_scrolling);
  send(*v, gesture(GestureEvent::DragMove, 995, 20), 5000);
  EXPECT_NEAR(v->st.pan.y, 50 + 10 / (L - L * L / C) * (C - L), 1e-2f);
  send(*v, gesture(GestureEvent::DragEnd, 995, 20), 6000);
  // Magnify about the pointer: (1 + accumulated) × base.
  send(*v, UiEvent::pointer_move(0, 0));
  v->st.pan = {0, 0};
  send(*v, UiEvent{UiEventKind::PINCH_GESTURE, ui_ev::Pinch{0, 0}});
  send(*v, UiEvent{UiEventKind::PINCH_GESTURE, ui_ev::Pinch{0.5, 1}});
  EXPECT_FLOAT_EQ(v->st.zoom, 1.5f);
  send(*v, UiEvent{UiEventKind::PINCH_GESTURE, ui_ev::Pinch{0.5, 2}});
  EXPECT_FLOAT_EQ(v->st.zoom, 2.0f);
  EXPECT_FALSE(v->st.pinch_active);
  // A changed phase without a start does nothing.
  send(*v, UiEvent{UiEventKind::PINCH_GESTURE, ui_ev::Pinch{0.5, 1}});
  EXPECT_FLOAT_EQ(v->st.zoom, 2.0f);
  // Touch pinch: the scale since its start times the zoom at its start.
  send(*v, UiEvent{UiEventKind::PINCH_TOUCH, ui_ev::PinchTouch{1, 0, 0, 0}});
  send(*v, UiEvent{UiEventKind::PINCH_TOUCH, ui_ev::PinchTouch{0.5f, 0, 0, 1}});
  EXPECT_FLOAT_EQ(v->st.zoom, 1.0f);
  EXPECT_TRUE(v->st.user_adjusted);
}

// The tool bar: three icon buttons at the bottom-right corner, inset by 10, each running
// its action on the viewer above it.
TEST_F(ImgvTest, ToolBarButtons) {
  auto v = viewer(4000, 3000, {0, 0, 1000, 750}, true);
  const float fit = v->st.zoom;
  // Three buttons of 16 with insets of 3, 4 apart, padded by 10, inset 10 from the corner.
  EXPECT_EQ(v->tool_box(), Rect::from_xywh(1000 - 10 - 94, 750 - 10 - 42, 94, 42));
  std::vector<ButtonRaw<ButtonOnClickFull>*> buttons;
  std::function<void(UiWidget&)> find = [&](UiWidget& w) {
    if (auto* b = w.widget_mut().as_any_mut().downcast<ButtonRaw<ButtonOnClickFull>>()) {
      buttons.push_back(b);
      return;
    }
    w.widget_mut().for_each_child(find);
  };
  v->for_each_child(find);
  ASSERT_EQ(buttons.size(), 3u);
  struct ImgvAncestor {
    UiWidget* widget;
  };
  auto press = [&](size_t i) {
    ImgvAncestor up{v.get()};
    UiWidgetAncestors a(&up, 1);
    buttons[i]->props.on_click(*buttons[i], a, ctx);
  };
  press(0);
  EXPECT_NEAR(v->st.zoom, fit * 1.25f, 1e-4f);
  press(1);
  EXPECT_NEAR(v->st.zoom, fit, 1e-4f);
  press(2);
  EXPECT_EQ(v->st.zoom, 1);
  EXPECT_TRUE(v->st.zoom_need_init);
  // A tap on the picture itself does nothing.
  send(*v, gesture(GestureEvent::Tap, 500, 300));
  EXPECT_EQ(v->st.zoom, 1);
}

// The decoder behind `start_load`: a PNG file arrives as a still, a GIF as an animation
// with frames, a broken file is logged and shows nothing.
TEST_F(ImgvTest, StartLoadDecodesFiles) {
  const auto dir =
      std::filesystem::path(::testing::TempDir()) / ("imgv_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto put = [&](const char* name, const std::vector<uint8_t>& b) {
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    return dir / name;
  };
  std::mutex mu;
  std::vector<std::pair<UiNodePtr, std::function<void(ImageViewer&)>>> posted;
  set_image_viewer_post([&](UiNodePtr node, std::function<void(ImageViewer&)> fn) {
    std::lock_guard lock(mu);
    posted.emplace_back(std::move(node), std::move(fn));
  });
  // Runs what was posted to `v`; a previous case's animation may still post frames to its
  // viewer, which are dropped as the real post would drop them.
  auto run_posted = [&](ImageViewer& v) {
    std::vector<std::pair<UiNodePtr, std::function<void(ImageViewer&)>>> fns;
    {
      std::lock_guard lock(mu);
      fns.swap(posted);
    }
    bool ran = false;
    for (auto& [node, f] : fns) {
      if (node.get() != v.node.ptr.get()) continue;
      f(v);
      ran = true;
    }
    return ran;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool loads;
    bool animated;
  };
  std::vector<uint8_t> broken = fx::encode_png(9, 9, fx::pattern_rgba(9, 9));
  broken.resize(50);
  const Case cases[] = {
      {"a.png", fx::encode_png(9, 7, fx::pattern_rgba(9, 7)), true, false},
      {"a.jpg", fx::encode_jpeg(9, 7, fx::pattern_rgba(9, 7, true)), true, false},
      {"a.gif", fx::solid_frames_gif(5, 4, 3, 2), true, true},
      {"a.webp",
       fx::encode_webp_anim(6, 3, {fx::pattern_rgba(6, 3), fx::pattern_rgba(6, 3, true)}, {40, 40}),
       true, true},
      {"bad.png", broken, false, false},
      {"fifo", {}, false, false},
  };
  const auto fifo = dir / "fifo.gif";
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImageViewerProps p;
    // A FIFO is refused at once rather than waited on.
    p.src = ImageViewerSrc::path(std::string_view(c.name) == "fifo" ? fifo : put(c.name, c.bytes));
    auto owned = std::make_unique<ImageViewer>(std::move(p));
    ImageViewer* v = owned.get();
    UiView view(ctx, make_widget<OptionWidget>(UiWidgetBox(std::move(owned))));
    std::optional<orblib::test_support::StdoutCapture> cap;
    if (!c.loads) cap.emplace();
    StatusManager::update(0, true, view.root, view.ctx);
    if (!c.loads) {
      std::string logged;
      const bool found = imgw_wait([&] {
        logged = cap->peek();
        return logged.find("Failed to decode image") != std::string::npos;
      });
      cap.reset();
      ASSERT_TRUE(found) << logged;
      EXPECT_FALSE(run_posted(*v));
      EXPECT_FALSE(v->st.img);
      continue;
    }
    ASSERT_TRUE(imgw_wait([&] { return run_posted(*v); }));
    if (c.animated) {
      EXPECT_TRUE(v->st.anim);
      // Frames keep coming past the last one: the animation loops.
      int frames = 0;
      const void* last = nullptr;
      ASSERT_TRUE(imgw_wait([&] {
        run_posted(*v);
        if (v->st.pixels.get() != last) {
          last = v->st.pixels.get();
          frames += last != nullptr;
        }
        return frames > 3;  // more than either file has
      }));
      EXPECT_TRUE(v->st.first_frame_loaded);
    }
    ASSERT_TRUE(v->st.img);
    EXPECT_TRUE(v->st.pixels && !v->st.pixels->empty());
    EXPECT_TRUE(v->st.zoom_need_init);
    view.run_frame_passes(false);
    EXPECT_FALSE(v->st.zoom_need_init);
  }
}

// A tap on an image widget with a trigger opens the viewer in a dialog over the window,
// with the picture loading in it; Escape closes it.
TEST(ImageViewerDialog, TapOpensTheViewerInADialogThatCloses) {
  std::mutex mu;
  std::deque<AppEvent> posted;
  set_dialog_post([&](AppEvent ev) {
    std::lock_guard lk(mu);
    posted.push_back(std::move(ev));
  });
  set_image_viewer_opener(nullptr);  // the default: the viewer in a dialog
  UiView view(UiContext::create(), make_widget<ViewRoot>());
  {
    auto g = view.ctx.lock();
    g->set_view_size(400, 300, 1.0f);
    g->meta.animations_enabled = 0;  // the close transition ends at once
  }
  gpu::OffscreenSurface surface;
  view.window.surface = &surface;
  ImageWidgetProps p;
  p.src = imgw_bytes(imgw_png(64, 64));
  p.viewer_trigger = 2;
  auto owned = std::make_unique<ImageWidget>(ImageWidget::new_cached(std::move(p)));
  ImageWidget* image = owned.get();
  view_root_of(view)->push_layer(UiWidgetBox(std::move(owned)), view.input_focus, view.ctx);
  auto frame = [&] {
    StatusManager::update(0, true, view.root, view.ctx);
    view.run_frame_passes(false);
  };
  auto pump = [&] {
    std::deque<AppEvent> evs;
    {
      std::lock_guard lk(mu);
      evs.swap(posted);
    }
    // The viewer's decode results come through the process event loop.
    for (AppEvent& ev : test_support::collect_posted_events()) evs.push_back(std::move(ev));
    for (AppEvent& ev : evs) {
      if (auto* t = ev.get_if<app_ev::PushTopLayer>()) {
        view_root_of(view)->push_layer(
            UiWidgetBox(std::unique_ptr<UiWidget>(t->packet.widget.release())), view.input_focus,
            view.ctx);
      } else if (auto* r = ev.get_if<app_ev::RemoveTopLayer>()) {
        (void)view_root_of(view)->remove_layer(r->node.get());
      } else if (auto* w = ev.get_if<app_ev::RunWithWidget>()) {
        run_with_widget(view, *w->node, [&](WidgetAccess* a) { w->fn(a); });
      }
    }
    frame();
  };
  frame();
  UiWidgetAncestors none;
  auto res = image->handle_event(box_event_item(UiEvent::gesture(GestureEvent::at(
                                                    GestureEvent::Tap, GestureEvent::kMouse, 4, 4)),
                                                nullptr, 1),
                                 none, view.ctx);
  EXPECT_TRUE(res.consumed());
  ASSERT_TRUE(imgw_wait([&] {
    pump();
    return view_root_of(view)->layers().size() > 1;
  }));
  auto& layers = view_root_of(view)->layers();
  ASSERT_EQ(layers.size(), 2u);
  Dialog* dialog = layers.back().widget.as_any_mut().downcast<Dialog>();
  ASSERT_TRUE(dialog);
  ImageViewer* viewer = nullptr;
  std::function<void(UiWidget&)> find = [&](UiWidget& w) {
    if (auto* v = w.widget_mut().as_any_mut().downcast<ImageViewer>()) viewer = v;
    w.widget_mut().for_each_child(find);
  };
  dialog->for_each_child(find);
  ASSERT_TRUE(viewer);
  EXPECT_TRUE(viewer->props.show_tool_bar);
  ASSERT_TRUE(imgw_wait([&] {
    pump();
    return viewer->st.img.has_value();
  }));
  EXPECT_EQ(viewer->st.img, (ImageSize{64, 64}));
  ui_ev::Key esc;
  esc.physical_key = {true, 114, 0};
  esc.state = ElementState::Pressed;
  (void)dialog->handle_event(box_event_item(UiEvent::key(esc), dialog->node.ptr, 2), none,
                             view.ctx);
  ASSERT_TRUE(imgw_wait([&] {
    pump();
    return view_root_of(view)->layers().size() == 1;
  }));
  set_dialog_post(nullptr);
  set_image_viewer_opener(nullptr);
}

}  // namespace
}  // namespace orbgui
