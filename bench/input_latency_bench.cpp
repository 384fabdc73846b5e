// Key to frame on a private Xvfb with llvmpipe: an XTEST key press until the frame that shows
// it is presented (eglSwapBuffers returned), for a window made by AppWindow::create whose
// widget flips its fill colour on each typed key; the whole path runs: the shell, the process
// loop, the input layer, the status pass and redraw delays, the frame passes, the render.
// Keys 50 ms apart, and bursts of keys 16 ms apart (each press until the first frame showing
// it).
//
// The floor in the same run: a bare xcb + EGL client of the same size on its own connection
// and thread that clears to the other colour and swaps on each KeyPress. The two take the
// keyboard focus in turns, in blocks. p50, p95 and p99 in milliseconds. Use a Release build.
//
// --field: our window holds a real TextField with a 200-character line instead, focused by
// a first key; each typed character is shown when a presented frame drew the line holding it.
// --idle S: after the keys, the window stays focused and idle for S seconds; prints the
// layout, prepare and render passes of the field in that time (the blink only rewrites the
// caret's quad) and the process's CPU time as a share of one core (without --field: the
// same window's floor with nothing blinking).
//
//   build/release/bench/input_latency_bench [--quick] [--field] [--idle 60]
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl32.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "orbgui/app/app_ctx.h"
#include "orbgui/app/event_loop.h"
#include "orbgui/app/shell_dispatch.h"
#include "orbgui/app/ui_app.h"
#include "orbgui/gpu/device.h"
#include "orbgui/test_support/x_server.h"
#include "orbgui/timer/timer_service.h"
#include "orbgui/ui/ui_context/render_ops.h"
#include "orbgui/ui/ui_input/app_window_create.h"
#include "orbgui/ui/ui_text/text_field.h"
#include "orbgui/ui/ui_view/view_runtime.h"
#include "orbgui/ui/ui_widget/ui_widget_base.h"
#include "orbgui/window/window_shell.h"
#include "orblib/task/task.h"
#include "xtest_keys.h"

namespace {

using namespace orbgui;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kW = 400;
constexpr uint32_t kH = 300;
constexpr size_t kMaxKeys = 100'000;

int g_keys = 200;   // spaced keys for each side
int g_bursts = 10;  // bursts for each side
int g_burst_len = 12;
bool g_field = false;
int g_idle_s = 0;
constexpr size_t kFieldLine = 200;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// When each key was first shown: index k is set once a frame showing k keys returned.
struct Shown {
  std::atomic<uint64_t> count{0};
  std::vector<Clock::time_point> at = std::vector<Clock::time_point>(kMaxKeys);
  // The presenting thread: every key up to `keys` is shown now.
  void presented(uint64_t keys) {
    const uint64_t before = count.load(std::memory_order_relaxed);
    if (keys <= before) return;
    const auto now = Clock::now();
    for (uint64_t k = before + 1; k <= keys && k < kMaxKeys; ++k) at[k] = now;
    count.store(keys, std::memory_order_release);
  }
  bool wait_for(uint64_t keys, std::chrono::milliseconds bound = std::chrono::seconds(5)) {
    const auto until = Clock::now() + bound;
    while (count.load(std::memory_order_acquire) < keys) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
  }
};

Shown g_ours;
Shown g_peer;
Shown g_typed_at;                   // when our widget received each key
Shown g_drawn_at;                   // when a render pass first drew it
std::atomic<uint64_t> g_typed{0};   // keys our widget received
std::atomic<uint64_t> g_drawn{0};   // keys the last render of our widget showed
std::atomic<uint64_t> g_frames{0};  // our frames presented

// The whole view filled, its colour flipped by each typed key.
class KeyFill final : public UiWidgetBase<KeyFill> {
 public:
  KeyFill() {
    node.ptr->add_ev_flags(WidgetEventFlags::KEY_FOCUS | WidgetEventFlags::FALLBACK_KEY);
  }
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) override {
    return {info.pos, {meta.view_scale.width, meta.view_scale.height}};
  }
  void render_impl(UiContextData& ctx) override {
    const uint64_t keys = g_typed.load(std::memory_order_relaxed);
    Renderer::fill_rect(ctx, {0, 0, ctx.meta.view_scale.width, ctx.meta.view_scale.height},
                        keys % 2 ? 0xFF3060C0 : 0xFFC06030);
    g_drawn.store(keys, std::memory_order_relaxed);
    g_drawn_at.presented(keys);
  }
  UiEventResult handle_event(UiEventItemBox item, UiWidgetAncestors&, UiContext&) override {
    if (item->ev.kind != UiEventKind::TEXT) return {UiEventResult::NOT_CONSUMED, std::move(item)};
    g_typed_at.presented(g_typed.fetch_add(1, std::memory_order_relaxed) + 1);
    node.ptr->mark(false);
    return {UiEventResult::STOP, nullptr};
  }
  void debug_fmt(std::string& out) const { out += "KeyFill"; }
  WidgetNode node;
};

// A real text field holding a 200-character line at the top of the view; a key is shown
// once a render drew the line that holds it.
class FieldPage final : public UiWidgetBase<FieldPage> {
 public:
  FieldPage() {
    TextFieldProps p;
    p.text = UiStr::string(std::string(kFieldLine, 'x'));
    p.input_layer_fallback = true;
    p.on_change = [](std::string_view t, TextOnChangeFrom from) {
      if (from != TextOnChangeFrom::Edit || t.size() <= kFieldLine) return;
      const uint64_t keys = t.size() - kFieldLine;
      g_typed.store(keys, std::memory_order_relaxed);
      g_typed_at.presented(keys);
    };
    auto f = TextField::create(std::move(p));
    field = f.get();
    kids_.child = UiWidgetBox(std::move(f));
  }
  UiWidgetChildren& children() override { return kids_; }
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) override {
    UiLayoutInfo in{{10, 10}, meta.view_scale.width - 20, info.height};
    rect_ = kids_.child.layout_with_hints(in, meta).rect();
    return {info.pos, {meta.view_scale.width, meta.view_scale.height}};
  }
  UiWidgetRect place_impl(const Rect& rect, UiContextData& ctx) override {
    (void)kids_.child.place(rect_, ctx);
    return UiWidgetRect::both(rect);
  }
  void prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) override {
    register_node_rect(rect, ctx);
    kids_.child.prepare_render(UiWidgetRect::both(rect_), ctx);
  }
  void render_impl(UiContextData& ctx) override {
    Renderer::fill_rect(ctx, {0, 0, ctx.meta.view_scale.width, ctx.meta.view_scale.height},
                        0xFFFFFFFF);
    kids_.child.render(ctx);
    const size_t n = field->text().size();
    const uint64_t keys = n > kFieldLine ? n - kFieldLine : 0;
    g_drawn.store(keys, std::memory_order_relaxed);
    g_drawn_at.presented(keys);
  }
  void debug_fmt(std::string& out) const { out += "FieldPage"; }
  WidgetNode node;
  TextField* field = nullptr;

 private:
  OneChild kids_;
  Rect rect_;
};
std::atomic<FieldPage*> g_page{nullptr};

class BenchApp final : public UiApp {
 public:
  std::string debug_text() const override { return "input_latency_bench"; }
};

// The default host, noting when a frame returned from its swap.
class PresentHost final : public ViewFrameHost {
 public:
  std::mutex mu;
  std::vector<double> render_ms;  // replay, copy and swap of each frame
  bool render(UiContextData& ctx, gpu::Surface& surface) override {
    const uint64_t keys = g_drawn.load(std::memory_order_relaxed);
    const auto t0 = Clock::now();
    const bool ok = ViewFrameHost::render(ctx, surface);
    {
      std::lock_guard lk(mu);
      render_ms.push_back(ms_between(t0, Clock::now()));
    }
    if (ok) {
      g_frames.fetch_add(1, std::memory_order_relaxed);
      g_ours.presented(keys);
    }
    return ok;
  }
};

// ---- the bare client ---------------------------------------------------------------------

class BarePeer {
 public:
  explicit BarePeer(const std::string& display) : display_(display) {}
  xcb_window_t window() const { return window_.load(); }
  void start() {
    thread_ = std::thread([this] { run(); });
  }
  void stop() {
    stop_ = true;
    // A client message wakes the thread's wait.
    xcb_connection_t* c = xcb_connect(display_.c_str(), nullptr);
    xcb_client_message_event_t m{};
    m.response_type = XCB_CLIENT_MESSAGE;
    m.format = 32;
    m.window = window_;
    xcb_send_event(c, 0, window_, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&m));
    xcb_flush(c);
    thread_.join();
    xcb_disconnect(c);
  }

 private:
  void run() {
    xcb_connection_t* c = xcb_connect(display_.c_str(), nullptr);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t w = xcb_generate_id(c);
    const uint32_t mask = XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_EXPOSURE |
                          XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_FOCUS_CHANGE;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 500, 0, kW, kH, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_EVENT_MASK, &mask);
    xcb_map_window(c, w);
    xcb_flush(c);

    const EGLAttrib dattr[] = {EGL_PLATFORM_XCB_SCREEN_EXT, 0, EGL_NONE};
    EGLDisplay d = eglGetPlatformDisplay(EGL_PLATFORM_XCB_EXT, c, dattr);
    eglInitialize(d, nullptr, nullptr);
    eglBindAPI(EGL_OPENGL_ES_API);
    const EGLint cattr[] = {EGL_SURFACE_TYPE,
                            EGL_WINDOW_BIT,
                            EGL_RENDERABLE_TYPE,
                            EGL_OPENGL_ES3_BIT,
                            EGL_RED_SIZE,
                            8,
                            EGL_GREEN_SIZE,
                            8,
                            EGL_BLUE_SIZE,
                            8,
                            EGL_NONE};
    EGLConfig cfg = nullptr;
    EGLint n = 0;
    eglChooseConfig(d, cattr, &cfg, 1, &n);
    const EGLint xattr[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 2, EGL_NONE};
    EGLContext ctx = eglCreateContext(d, cfg, EGL_NO_CONTEXT, xattr);
    uint32_t win = w;
    EGLSurface s = eglCreatePlatformWindowSurface(d, cfg, &win, nullptr);
    eglMakeCurrent(d, s, s, ctx);
    eglSwapInterval(d, 1);  // as ours: the surface asks for vsync
    auto draw = [&](uint64_t keys) {
      if (keys % 2) {
        glClearColor(0.19f, 0.38f, 0.75f, 1);
      } else {
        glClearColor(0.75f, 0.38f, 0.19f, 1);
      }
      glClear(GL_COLOR_BUFFER_BIT);
      eglSwapBuffers(d, s);
    };
    draw(0);
    window_ = w;
    uint64_t keys = 0;
    while (!stop_) {
      xcb_generic_event_t* ev = xcb_wait_for_event(c);
      if (ev == nullptr) break;
      const uint8_t t = ev->response_type & 0x7f;
      std::free(ev);
      if (t == XCB_KEY_PRESS) {
        draw(++keys);
        g_peer.presented(keys);
      } else if (t == XCB_EXPOSE) {
        draw(keys);
      }
    }
    eglMakeCurrent(d, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglDestroySurface(d, s);
    eglDestroyContext(d, ctx);
    eglTerminate(d);
    xcb_disconnect(c);
  }

  std::string display_;
  std::thread thread_;
  std::atomic<xcb_window_t> window_{0};
  std::atomic<bool> stop_{false};
};

// ---- the driver ----------------------------------------------------------------------------

struct Samples {
  std::vector<double> spaced, burst;
  std::vector<double> to_widget, to_render;  // stages of the spaced keys (ours)
};

class Driver {
 public:
  Driver(const std::string& display, xcb_window_t ours, xcb_window_t peer)
      : c_(xcb_connect(display.c_str(), nullptr)),
        key_(bench::keycode_of_sym(c_, 'a')),
        ours_(ours),
        peer_(peer) {}
  ~Driver() { xcb_disconnect(c_); }

  void run(Samples& ours, Samples& peer) {
    if (g_field) {
      // The field takes the focus with the first key.
      focus(ours_);
      key(true);
      key(false);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    const int block = 20;
    for (int done = 0; done < g_keys; done += block) {
      const int n = std::min(block, g_keys - done);
      spaced(ours_, g_ours, n, ours.spaced, &ours);
      spaced(peer_, g_peer, n, peer.spaced, nullptr);
    }
    for (int b = 0; b < g_bursts; ++b) {
      burst(ours_, g_ours, ours.burst);
      burst(peer_, g_peer, peer.burst);
    }
  }

 private:
  void focus(xcb_window_t w) {
    xcb_set_input_focus(c_, XCB_INPUT_FOCUS_PARENT, w, XCB_CURRENT_TIME);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    // Let the focus change and what it starts (state broadcasts, redraws) settle.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  void key(bool press) { bench::fake_key(c_, key_, press); }
  void spaced(xcb_window_t w, Shown& shown, int n, std::vector<double>& out, Samples* stages) {
    focus(w);
    for (int i = 0; i < n; ++i) {
      const uint64_t want = shown.count.load(std::memory_order_acquire) + 1;
      const auto t0 = Clock::now();
      key(true);
      if (shown.wait_for(want)) {
        out.push_back(ms_between(t0, shown.at[want]));
        if (stages && g_typed_at.count.load(std::memory_order_acquire) >= want &&
            g_drawn_at.count.load(std::memory_order_acquire) >= want) {
          stages->to_widget.push_back(ms_between(t0, g_typed_at.at[want]));
          stages->to_render.push_back(ms_between(t0, g_drawn_at.at[want]));
        }
      }
      key(false);
      std::this_thread::sleep_until(t0 + std::chrono::milliseconds(50));
    }
  }
  void burst(xcb_window_t w, Shown& shown, std::vector<double>& out) {
    focus(w);
    const uint64_t first = shown.count.load(std::memory_order_acquire) + 1;
    std::vector<Clock::time_point> sent;
    auto next = Clock::now();
    for (int i = 0; i < g_burst_len; ++i) {
      sleep_until_precise(next);
      sent.push_back(Clock::now());
      key(true);
      key(false);
      next += std::chrono::milliseconds(16);
    }
    if (!shown.wait_for(first + g_burst_len - 1)) return;
    for (int i = 0; i < g_burst_len; ++i) out.push_back(ms_between(sent[i], shown.at[first + i]));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  static void sleep_until_precise(Clock::time_point t) {
    if (t - Clock::now() > std::chrono::milliseconds(2)) {
      std::this_thread::sleep_until(t - std::chrono::milliseconds(1));
    }
    while (Clock::now() < t) {
    }
  }

  xcb_connection_t* c_;
  xcb_keycode_t key_;
  xcb_window_t ours_, peer_;
};

void print_row(const char* what, const std::vector<double>& v, const char* unit = "keys") {
  if (v.empty()) {
    fmt::print("  {:<26} no samples\n", what);
    return;
  }
  fmt::print("  {:<26} p50 {:6.2f} ms  p95 {:6.2f} ms  p99 {:6.2f} ms  ({} {})\n", what,
             pct(v, 0.5), pct(v, 0.95), pct(v, 0.99), v.size(), unit);
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The field focused and idle: its passes and the blink's rewrites, read on the UI thread.
struct IdleCounts {
  uint64_t layouts = 0, prepares = 0, renders = 0, blinks = 0;
};
IdleCounts read_idle_counts() {
  std::atomic<bool> done{false};
  IdleCounts c;
  process_event_loop()->main_loop.post_job([&] {
    if (FieldPage* p = g_page.load()) {
      c = {p->field->st.line_layouts, p->field->st.prepares, p->field->st.renders,
           p->field->st.blink_rewrites};
    }
    done = true;
  });
  while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return c;
}
IdleCounts g_idle_before, g_idle_after;
double g_idle_cpu = 0, g_idle_wall = 0;

void idle_check(Driver&, xcb_window_t) {
  // The last frames of the keys settle first.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  g_idle_before = read_idle_counts();
  const double c0 = cpu_seconds();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(g_idle_s));
  g_idle_cpu = cpu_seconds() - c0;
  g_idle_wall = ms_between(t0, Clock::now()) / 1000;
  g_idle_after = read_idle_counts();
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      g_keys = 40;
      g_bursts = 3;
    } else if (std::strcmp(argv[i], "--field") == 0) {
      g_field = true;
    } else if (std::strcmp(argv[i], "--idle") == 0 && i + 1 < argc) {
      g_idle_s = std::max(0, std::atoi(argv[++i]));
    }
  }
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
  setenv("LP_NUM_THREADS", "4", 0);
  auto server = test_support::XServer::start();
  if (!server) {
    fmt::print(stderr, "input_latency_bench: Xvfb did not start\n");
    return 1;
  }
  create_event_loop();
  timer_thread_entry();
  MainLoop& loop = process_event_loop()->main_loop;
  auto shell = start_window_shell(loop, server->display().c_str());
  if (!shell) {
    fmt::print(stderr, "input_latency_bench: {}\n", shell.error().message);
    return 1;
  }
  auto instance = gpu::GpuInstance::for_xcb((*shell)->connection(), 0);
  if (!instance) {
    fmt::print(stderr, "input_latency_bench: {}\n", instance.error().message());
    return 1;
  }
  AppCtxRef ctx =
      AppCtxRef::create(AppCtxInit{std::make_unique<BenchApp>(), "en-US", nullptr, nullptr});
  ctx->lock().lock()->gpu_instance = *instance;
  PresentHost host;
  ScopedFrameHost scoped(host);

  BarePeer peer(server->display());
  peer.start();

  std::atomic<WindowId> ours{0};
  Samples ours_samples, peer_samples;
  std::thread driver([&] {
    while (ours.load() == 0 || peer.window() == 0 || g_frames.load() == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The first frame and the first sizing.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Driver d(server->display(), static_cast<xcb_window_t>(ours.load()), peer.window());
    d.run(ours_samples, peer_samples);
    if (g_idle_s > 0) idle_check(d, static_cast<xcb_window_t>(ours.load()));
    loop.post_job([&loop] { loop.request_exit(); });
  });

  WindowAttributes attrs;
  attrs.title = "input latency";
  attrs.inner_size = PhysicalSize{kW, kH};
  attrs.position = PhysicalPosition{0, 0};
  attrs.no_dock_icon = true;
  (void)orblib::task::spawn(
      [](AppCtxRef c, WindowAttributes a, std::atomic<WindowId>* out) -> orblib::Future<void> {
        UiWidgetBox content = make_widget<KeyFill>();
        if (g_field) {
          content = make_widget<FieldPage>();
          g_page = content.as_any_mut().downcast<FieldPage>();
        }
        auto making = AppWindow::create(c, std::move(a), ViewParts{std::move(content), nullptr});
        auto made = co_await making;
        if (!made) {
          fmt::print(stderr, "input_latency_bench: {}\n", made.error().message());
          std::_Exit(1);
        }
        out->store((*made)->id());
      }(ctx, attrs, &ours));

  AppShellAdapter adapter(ctx, loop);
  loop.run(adapter);
  driver.join();
  peer.stop();

  fmt::print("Xvfb {}, llvmpipe LP_NUM_THREADS={}, {} x {}; XTEST key press to frame presented\n",
             server->display(), std::getenv("LP_NUM_THREADS"), kW, kH);
  fmt::print(" ours ({}, input layer, redraw, render, swap):\n",
             g_field ? "TextField with a 200-character line" : "AppWindow");
  print_row("keys 50 ms apart", ours_samples.spaced);
  print_row("  of which to the widget", ours_samples.to_widget);
  print_row("  to the render pass", ours_samples.to_render);
  {
    std::lock_guard lk(host.mu);
    print_row("  a frame's GPU part", host.render_ms, "frames");
  }
  print_row("bursts, keys 16 ms apart", ours_samples.burst);
  fmt::print(" floor (bare xcb + EGL: clear and swap on KeyPress):\n");
  print_row("keys 50 ms apart", peer_samples.spaced);
  print_row("bursts, keys 16 ms apart", peer_samples.burst);
  if (!ours_samples.spaced.empty() && !peer_samples.spaced.empty()) {
    const double o50 = pct(ours_samples.spaced, 0.5), f50 = pct(peer_samples.spaced, 0.5);
    fmt::print(" targets: p95 {:.2f} ms (<= 16.7), p50 {:.2f} ms against floor + 4 = {:.2f} ms\n",
               pct(ours_samples.spaced, 0.95), o50, f50 + 4);
  }
  if (g_idle_s > 0) {
    fmt::print(
        " focused and idle for {:.1f} s: {} line layouts, {} prepares, {} renders, {} caret "
        "rewrites; CPU {:.2f} % of a core\n",
        g_idle_wall, g_idle_after.layouts - g_idle_before.layouts,
        g_idle_after.prepares - g_idle_before.prepares,
        g_idle_after.renders - g_idle_before.renders, g_idle_after.blinks - g_idle_before.blinks,
        g_idle_wall > 0 ? 100 * g_idle_cpu / g_idle_wall : 0.0);
  }
  std::fflush(stdout);
  server.reset();
  std::_Exit(0);
}
