// orb-controls-demo [--screenshot-dir DIR] [--ms MS]: a window on $DISPLAY with a button, a
// checkbox and a select, for driving with xdotool. Prints where each control is (window
// pixels) once laid out, then what happens: clicks, hover changes, the checkbox's value,
// the select opening, open, closing, closed and the index chosen. With a screenshot
// directory it saves the screen (xwd files) 0, 150 and 300 ms after the button's hover
// begins, while the select's popup unfolds and once it is open.
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "orbgui/app/app_ctx.h"
#include "orbgui/app/event_loop.h"
#include "orbgui/platform/x11/x11_shell.h"
#include "orbgui/test_support/app_test_support.h"
#include "orbgui/timer/timer_service.h"
#include "orbgui/ui/ui_input/app_window_create.h"
#include "orbgui/ui/ui_text/text_raw.h"
#include "orbgui/ui/ui_view/view_runtime.h"
#include "orbgui/ui/ui_widgets/checkbox.h"
#include "orbgui/ui/ui_widgets/select.h"
#include "orbgui/window/x11_native_window.h"
#include "orblib/task/task.h"

extern char** environ;

namespace orbgui {
namespace {

using DemoSelect = Select<int, int, UiWidgetBox>;
const char* const kDemoChoices[] = {"Light", "Dark", "System", "High contrast"};

// The controls at fixed places on a white page; remembers the scale it was drawn at.
class DemoPage final : public UiWidgetBase<DemoPage> {
 public:
  UiWidgetChildren& children() override { return kids; }
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) override {
    lays.clear();
    for (size_t i = 0; i < kids.items.size(); ++i) {
      lays.push_back(kids.items[i].layout({at[i], INFINITY, INFINITY}, meta).rect());
    }
    return {info.pos, {info.width, info.height}};
  }
  UiWidgetRect place_impl(const Rect& rect, UiContextData& ctx) override {
    rects.clear();
    for (size_t i = 0; i < kids.items.size(); ++i)
      rects.push_back(kids.items[i].place(lays[i], ctx));
    page = rect;
    return UiWidgetRect::both(rect);
  }
  void prepare_render_impl(const UiWidgetRect& r, UiContextData& ctx) override {
    scale = ctx.meta.view_scale.scale;
    register_node_rect(r, ctx);
    for (size_t i = 0; i < kids.items.size(); ++i) kids.items[i].prepare_render(rects[i], ctx);
  }
  void render_impl(UiContextData& ctx) override {
    Renderer::fill_rect(ctx, page, 0xFFFFFFFF);
    for (UiWidgetBox& k : kids.items) k.render(ctx);
  }
  void debug_fmt(std::string& out) const { out += "DemoPage"; }
  WidgetNode node;
  ChildList kids;
  std::vector<Offset> at;
  std::vector<Rect> lays;
  std::vector<UiWidgetRect> rects;
  Rect page;
  float scale = 0;
};

void demo_say(const std::string& line) {
  fmt::print("{}\n", line);
  std::fflush(stdout);
}

// The whole screen into DIR/NAME.xwd (xwd is run directly, no shell).
void demo_shot(const std::string& dir, const std::string& name) {
  if (dir.empty()) return;
  const std::string out = dir + "/" + name + ".xwd";
  std::vector<std::string> args = {"xwd", "-root", "-silent", "-out", out};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "xwd", nullptr, nullptr, argv.data(), environ) != 0) {
    demo_say("screenshot " + name + " failed: no xwd");
    return;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  demo_say("screenshot " + name);
}

int run_demo(const char* display, const std::string& shots, int ms) {
  auto shell = x11::Shell::connect(display);
  if (!shell) {
    fmt::print(stderr, "orb-controls-demo: {}\n", shell.error().message);
    return 1;
  }
  const MainLoop::SourceId source = (*shell)->attach(process_event_loop()->main_loop);
  auto instance = gpu::GpuInstance::for_xcb((*shell)->connection(), 0);
  if (!instance) {
    fmt::print(stderr, "orb-controls-demo: {}\n", instance.error().message());
    return 1;
  }
  AppCtxRef ctx = test_support::make_test_ctx();
  ctx->lock().lock()->gpu_instance = *instance;

  auto page_box = make_widget<DemoPage>();
  DemoPage* page = page_box.as_any_mut().downcast<DemoPage>();
  int clicks = 0;
  ButtonOpts<ButtonOnClickFull> bo;
  bo.child = new_text_boxed(UiStr::str("Hover or click me"));
  bo.on_click = [&clicks](Button&, UiWidgetAncestors&, UiContext&) {
    ++clicks;
    demo_say(fmt::format("button clicked {}", clicks));
  };
  page->kids.items.push_back(make_widget<Button>(Button::primary(std::move(bo))));
  page->at.push_back({20, 20});
  Button* button = page->kids.items.back().as_any_mut().downcast<Button>();

  CheckboxRawProps<CheckboxOnChangeValue> cp;
  cp.on_change = [](bool v) { demo_say(fmt::format("checkbox {}", v ? "checked" : "unchecked")); };
  page->kids.items.push_back(make_widget<CheckboxRaw<CheckboxOnChangeValue>>(std::move(cp)));
  page->at.push_back({20, 70});

  DemoSelect::ListProps lp;
  lp.items = {0, 1, 2, 3};
  lp.inflator = WidgetInflatorFns<int, int, UiWidgetBox>{
      [](const int& i, size_t) { return i; }, [](const int&) { return false; },
      [](int& i, size_t) { return new_text_boxed(UiStr::str(kDemoChoices[i])); }};
  auto sel = std::make_unique<DemoSelect>(
      std::move(lp), 0, false,
      DemoSelect::OnSelect([](DemoSelect&, size_t i, UiWidgetAncestors&, UiContext&) {
        demo_say(fmt::format("select index {}", i));
      }));
  DemoSelect* select = sel.get();
  page->kids.items.push_back(UiWidgetBox(std::move(sel)));
  page->at.push_back({20, 110});

  WindowAttributes attrs;
  attrs.title = "orb-controls-demo";
  attrs.inner_size = PhysicalSize{360, 320};
  x11::Shell& sh = **shell;
  NativeWindowFactory native =
      [&sh](const WindowAttributes& a) -> std::expected<MadeNativeWindow, std::string> {
    auto n = create_shell_window(sh, a);
    if (!n) return std::unexpected(n.error().message);
    const WindowId id = (*n)->id();
    return MadeNativeWindow{std::move(*n), id};
  };
  auto out = std::make_shared<std::optional<orblib::Result<std::shared_ptr<AppWindow>>>>();
  (void)orblib::task::spawn(
      [](AppCtxRef c, WindowAttributes a, ViewParts p, decltype(out) o) -> orblib::Future<void> {
        auto making = AppWindow::create(std::move(c), std::move(a), std::move(p));
        *o = co_await making;
      }(ctx, attrs, ViewParts{std::move(page_box), native}, out));
  test_support::run_until(
      ctx, [&] { return out->has_value(); }, std::chrono::seconds(20));
  if (!out->has_value() || !out->value()) {
    fmt::print(stderr, "orb-controls-demo: no window: {}\n",
               out->has_value() ? out->value().error().message() : "timed out");
    return 1;
  }
  std::shared_ptr<AppWindow> window = *out->value();

  using Clock = std::chrono::steady_clock;
  bool told = false, hovered = false;
  std::string select_state = "closed";
  std::optional<Clock::time_point> hover_at;
  int hover_shots = 0;
  bool mid_shot = false, open_shot = false, options_told = false;
  std::optional<Clock::time_point> opening_at;
  Clock::time_point open_at;
  bool checked = false;
  auto* checkbox = page->kids.items[1].as_any_mut().downcast<CheckboxRaw<CheckboxOnChangeValue>>();
  test_support::run_until(
      ctx,
      [&] {
        if (!told && page->scale > 0 && page->rects.size() == 3) {
          const char* names[] = {"button", "checkbox", "select"};
          for (size_t i = 0; i < 3; ++i) {
            const Offset c = page->rects[i].reactive.center();
            demo_say(
                fmt::format("{} at {:.0f} {:.0f}", names[i], c.x * page->scale, c.y * page->scale));
          }
          told = true;
        }
        if (button->st.hovered != hovered) {
          hovered = button->st.hovered;
          demo_say(hovered ? "button hover" : "button left");
          if (hovered) {
            hover_at = Clock::now();
            hover_shots = 0;
          }
        }
        if (hover_at && hover_shots < 3) {
          const int due[] = {0, 150, 300};
          if (Clock::now() - *hover_at >= std::chrono::milliseconds(due[hover_shots])) {
            demo_shot(shots, fmt::format("hover_{}", due[hover_shots]));
            ++hover_shots;
          }
        }
        if (checkbox && checkbox->props.checked != checked) checked = checkbox->props.checked;
        const std::string now = select->st.trans ? (select->st.shown ? "opening" : "closing")
                                                 : (select->st.shown ? "open" : "closed");
        if (now != select_state) {
          select_state = now;
          demo_say("select " + now);
          if (now == "opening") opening_at = Clock::now();
          if (now != "open") options_told = false;
        }
        // A frame or two after the state changed: what is on screen then.
        if (select_state == "opening" && !mid_shot &&
            Clock::now() - *opening_at >= std::chrono::milliseconds(60)) {
          demo_shot(shots, "select_mid");
          mid_shot = true;
        }
        if (options_told && !open_shot &&
            Clock::now() - open_at >= std::chrono::milliseconds(150)) {
          demo_shot(shots, "select_open");
          open_shot = true;
        }
        // Where the rows are, once the open popup has been laid out.
        if (select_state == "open" && !options_told && select->st.options_rect) {
          DemoSelect::List& list = select->option_list_mut();
          const float x = select->st.options_rect->center().x;
          for (size_t i = 0; i < list.st.wg_infos.size(); ++i) {
            const OptionWgInfo& r = list.st.wg_infos[i];
            const float y = r.top + list.row_height(r) / 2;
            demo_say(
                fmt::format("option {} at {:.0f} {:.0f}", i, x * page->scale, y * page->scale));
            options_told = true;
            open_at = Clock::now();
          }
        }
        return false;
      },
      std::chrono::milliseconds(ms));
  const WindowId id = window->id();
  window.reset();
  close_window(ctx, id);
  test_support::run_until(
      ctx, [] { return false; }, std::chrono::milliseconds(50));
  process_event_loop()->main_loop.remove_source(source);
  return 0;
}

}  // namespace
}  // namespace orbgui

int main(int argc, char** argv) {
  std::string shots;
  int ms = 20000;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--screenshot-dir" && i + 1 < argc) {
      shots = argv[++i];
    } else if (a == "--ms" && i + 1 < argc) {
      ms = std::atoi(argv[++i]);
      if (ms <= 0 || ms > 600000) ms = 20000;
    } else {
      fmt::print(stderr, "usage: orb-controls-demo [--screenshot-dir DIR] [--ms MS]\n");
      return 2;
    }
  }
  const char* display = std::getenv("DISPLAY");
  if (!display) {
    fmt::print(stderr, "orb-controls-demo: needs DISPLAY\n");
    return 1;
  }
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
  setenv("LP_NUM_THREADS", "2", 0);
  orbgui::create_event_loop();
  orbgui::timer_thread_entry();
  return orbgui::run_demo(display, shots, ms);
}
