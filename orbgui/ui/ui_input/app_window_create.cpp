#include "orbgui/ui/ui_input/app_window_create.h"

#include <mutex>

#include "orbgui/app/app_ctx.h"
#include "orbgui/app/dock_icon.h"
#include "orbgui/app/event_loop.h"
#include "orbgui/gpu/device.h"
#include "orbgui/timer/timer_service.h"
#include "orbgui/ui/theme/theme.h"
#include "orbgui/ui/ui_context/ui_gpu.h"
#include "orbgui/ui/ui_context/ui_view.h"
#include "orbgui/ui/ui_input/frame_schedule.h"
#include "orbgui/ui/ui_input/input_host.h"
#include "orbgui/ui/ui_input/window_queue.h"
#include "orbgui/ui/ui_view/view_root.h"
#include "orbgui/ui/ui_view/view_runtime.h"
#include "orbgui/window/window_shell.h"
#include "orblib/task/task.h"

namespace orbgui {
namespace {

constexpr uint64_t kPurposeSurface = 1;

// The main thread's part of step one: the window and its surface, and what creation reads
// of them while the round trip is there anyway.
struct NativeCreated {
  std::shared_ptr<NativeWindow> window;
  std::unique_ptr<gpu::Surface> surface;
  WindowId id = 0;
  PhysicalPosition inner_position;
  PhysicalSize inner_size;
  double scale = 1;
};

struct NativeState {
  bool maximized = false;
  Theme theme = Theme::Light;
};

std::expected<MadeNativeWindow, std::string> shell_window(const WindowAttributes& attrs) {
  auto made = create_native_window(attrs);
  if (!made) return std::unexpected(made.error().message);
  const WindowId id = (*made)->id();
  return MadeNativeWindow{std::move(*made), id};
}

orblib::Result<NativeCreated> create_on_main(const WindowAttributes& attrs,
                                             const NativeWindowFactory& factory,
                                             gpu::GpuInstance& instance) {
  auto made = factory ? factory(attrs) : shell_window(attrs);
  if (!made) return std::unexpected(orblib::Error(std::move(made.error())));
  NativeCreated out;
  out.window = std::move(made->window);
  out.id = made->id;
  auto surface = instance.create_surface(out.window->native_handle());
  if (!surface) return std::unexpected(surface.error());
  out.surface = std::move(*surface);
  out.inner_position = out.window->inner_position();
  out.inner_size = out.window->inner_size();
  out.scale = out.window->scale_factor();
  return out;
}

orblib::Error no_answer(std::string_view what) {
  return orblib::Error(fmt::format("the main thread did not answer ({})", what));
}

}  // namespace

SurfaceState::~SurfaceState() {
  if (std::shared_ptr<UiView> v = view_.lock()) {
    std::lock_guard lk(v->lock);
    if (v->window.surface == surface_.get()) v->window.surface = nullptr;
  }
}

orblib::Future<orblib::Result<std::shared_ptr<AppWindow>>> AppWindow::create(AppCtxRef ctx,
                                                                             WindowAttributes attrs,
                                                                             ViewParts parts) {
  if (!attrs.no_dock_icon) update_dock_icon(true);
  std::shared_ptr<gpu::GpuInstance> instance;
  std::vector<std::string> locales;
  std::shared_ptr<const TrTemplates> tr;
  MemoryHints hints = MemoryHints::MemoryUsage;
  {
    auto g = ctx->lock().lock();
    instance = g->gpu_instance;
    locales = g->locales.empty() ? std::vector<std::string>{g->locale} : g->locales;
    tr = g->tr_templates;
    if (g->app) hints = g->app->gpu_memory_hints();
  }
  if (!instance) co_return orblib::make_error("no GPU instance to make the window's surface with");

  // The native window and its surface.
  auto creating =
      run_with_reply([attrs, factory = parts.native, instance](ActiveEventLoop&, const AppCtxRef&) {
        return create_on_main(attrs, factory, *instance);
      });
  std::optional<orblib::Result<NativeCreated>> answered = co_await creating;
  // The loop is gone (shutting down): a broken invariant where the loop always answers,
  // here an error, since the caller can do nothing with a half-made window either way.
  if (!answered) co_return std::unexpected(no_answer("window creation"));
  if (!*answered) co_return std::unexpected(answered->error());
  NativeCreated made = std::move(**answered);
  const uint32_t width = std::max<uint32_t>(made.inner_size.width, 1);
  const uint32_t height = std::max<uint32_t>(made.inner_size.height, 1);

  // The device and the surface's configuration (applied on the main thread inside).
  gpu::Surface* surface = made.surface.get();
  auto configuring = orblib::task::spawn_blocking(
      [instance, surface, width, height, transparent = attrs.transparent, hints] {
        return gpu::configure_window_gpu(*instance, *surface, width, height, transparent, hints);
      });
  orblib::Result<gpu::WindowGpu> gpu = co_await configuring;
  if (!gpu) co_return std::unexpected(gpu.error());

  // What the window says of itself once it exists; the shell's title gives way to the one
  // the creator resolves.
  auto reading = run_with_reply([native = made.window](ActiveEventLoop&, const AppCtxRef&) {
    native->set_title("");
    return NativeState{native->is_maximized(), native->theme()};
  });
  std::optional<NativeState> state = co_await reading;
  if (!state) co_return std::unexpected(no_answer("window state"));

  // The ui context and the view.
  auto building = orblib::task::spawn_blocking([&gpu, &made, width, height] {
    return UiContext::create_with_gpu(
        {gpu->device, gpu->queue, gpu->format, width, height, static_cast<float>(made.scale), 4});
  });
  orblib::Result<UiContext> ui = co_await building;
  if (!ui) co_return std::unexpected(ui.error());
  {
    auto g = ui->lock();
    g->set_locales(locales);
    g->set_theme(UiTheme::for_mode(state->theme == Theme::Dark));
    g->render_flags.transparent_bg = gpu->transparent ? 1 : 0;
    g->set_shared_handle(tr);
  }
  auto view = std::make_shared<UiView>(*ui, make_widget<ViewRoot>());
  {
    std::lock_guard lk(view->lock);
    ViewWindowRecord& w = view->window;
    w.surface = surface;
    w.device = gpu->device;
    w.config = gpu->config;
    w.inner_width = made.inner_size.width;
    w.inner_height = made.inner_size.height;
    w.max_surface_px = gpu->device->limits().max_texture_dimension_2d;
  }

  auto surface_state = make_boxed<SurfaceState>(std::move(made.surface), std::move(*gpu));
  surface_state->bind_view(view);
  State st;
  st.native_window = made.window;
  st.surface_state.emplace(std::move(surface_state));
  st.view = view;
  auto window =
      std::make_shared<AppWindow>(made.id, attrs.panel, attrs.no_dock_icon, std::move(st));
  if (attrs.main_window) window->mark_main_window();
  // Nothing else knows the window yet: the main-thread fields are filled here.
  WindowRuntime& rt = window->runtime();
  rt.maximized = state->maximized;
  rt.theme = state->theme;
  rt.inner_position = made.inner_position;
  rt.inner_size = made.inner_size;

  // Into the map, on the main thread (the frame interval reads the shell's displays there),
  // then the content, the first sizing 30 ms later and the focus. The content is mounted
  // only now, so what it starts on mount (a frame restore) finds its window in the map.
  auto entering =
      run_with_reply([window, view, content = std::move(parts.content), active = attrs.active,
                      visible = attrs.visible](ActiveEventLoop&, const AppCtxRef& c) mutable {
        window_input(*window);
        update_frame_interval(*window);
        c->insert_window(window);
        // The shell focuses a window when it is mapped, which can be before it was in the map,
        // where its focus event found no window: without this its keys would wait for the
        // next focus change.
        if (std::shared_ptr<NativeWindow> n = window->native(); n && n->is_key()) {
          auto g = view->ctx.lock();
          g->keyboard.key_focus = true;
          g->keyboard.last_focus_change_us = input_host().now_us();
        }
        if (content) {
          std::lock_guard lk(view->lock);
          if (ViewRoot* root = view_root_of(*view)) {
            root->push_layer(std::move(content), view->input_focus, view->ctx);
          }
        }
        input_host().activity_probe(c);
        // A new root has pending bits from its construction, so its mark wakes nothing: the
        // first status pass is asked for here.
        if (UiNodePtr root = window->view_root()) {
          root->mark(true);
          input_host().post(app_ev::RequestStatusUpdate{root});
        }
        timer_service().schedule_window_event(kPurposeSurface, window->id(),
                                              app_ev::ApplySurfaceSize{window->id(), 0, 0});
        // X11 maps the window asynchronously: visibility is the attribute's until the map
        // notification arrives, and the shell raises and focuses once it is mapped.
        std::shared_ptr<NativeWindow> native = window->native();
        if (active && visible && native && !native->is_minimized()) native->focus();
      });
  std::optional<orblib::Unit> entered = co_await entering;
  if (!entered) co_return std::unexpected(no_answer("window entry"));
  co_return window;
}

}  // namespace orbgui
