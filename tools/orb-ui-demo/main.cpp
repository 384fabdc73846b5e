// orb-ui-demo editors --png OUT [--scale S] [--x11 MS]: the same for the editors: an empty
// field with its placeholder, a focused field with a selection and its clear button, a field
// composing "にほん" with its underline, and a text area; with --x11 the first field is typed
// into in the window, and every change of its text is printed as "text: ...".
//
// orb-ui-demo images --png OUT: the image widget's grid of fits and formats (images_scene.cpp).
// orb-ui-demo dialogs --png OUT, region --x11 MS: the dialog scenes and the select
// region in a window (dialogs_scene.cpp).
//
// orb-ui-demo text --png OUT [--scale S] [--x11 MS]: draws the text widget's scene on the
// headless GPU (EGL surfaceless, llvmpipe) and writes it as a PNG: a label wrapped to its
// width, a cut line ending in "...", a selected range, a button-like styled box around a
// caption, and the success and info toasts as they are drawn over a window. Prints what it
// drew. --x11 then shows the scene (without the sample toasts) in a window on $DISPLAY for MS
// milliseconds with the clipboard open, so that a copied selection raises the real toast.
#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "orbgui/app/app_ctx.h"
#include "orbgui/app/event_loop.h"
#include "orbgui/gpu/device.h"
#include "orbgui/gpu/objects.h"
#include "orbgui/gpu/readback.h"
#include "orbgui/gpu/surface.h"
#include "orbgui/localization/framework_resource.h"
#include "orbgui/localization/tr_templates.h"
#include "orbgui/platform/x11/x11_shell.h"
#include "orbgui/services/clipboard.h"
#include "orbgui/test_support/app_test_support.h"
#include "orbgui/timer/timer_service.h"
#include "orbgui/ui/ui_context/render_ops.h"
#include "orbgui/ui/ui_context/ui_gpu.h"
#include "orbgui/ui/ui_context/ui_view.h"
#include "orbgui/ui/ui_input/app_window_create.h"
#include "orbgui/ui/ui_text/text_area.h"
#include "orbgui/ui/ui_text/text_field.h"
#include "orbgui/ui/ui_text/text_raw.h"
#include "orbgui/ui/ui_text/text_styles.h"
#include "orbgui/ui/ui_text/toasts.h"
#include "orbgui/ui/ui_view/view_runtime.h"
#include "orbgui/ui/ui_widgets/styled_box.h"
#include "orbgui/window/x11_native_window.h"
#include "orblib/task/task.h"
#include "tools/orb-ui-demo/dialogs_scene.h"

namespace orbgui {
int run_images(const std::string& out);
namespace {

constexpr float kDemoW = 320;
constexpr float kDemoH = 300;

// The scene's rows, top to bottom, each at its own width (and height when given), 12 apart,
// on a white page.
class DemoColumn final : public UiWidgetBase<DemoColumn> {
 public:
  struct Row {
    float width;
    float height;  // 0: the row's own
  };
  UiWidgetChildren& children() override { return kids_; }
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) override {
    float y = 12;
    rects_.clear();
    for (size_t i = 0; i < kids_.items.size(); ++i) {
      const Row r = rows_[i];
      const UnitLayoutRes l =
          kids_.items[i].layout({{12, y}, r.width, r.height > 0 ? r.height : info.height}, meta);
      Rect rect = l.rect();
      if (r.height > 0) rect.bottom = rect.top + r.height;
      rects_.push_back(rect);
      y = rect.bottom + 12;
    }
    return {info.pos, {info.width, info.height}};
  }
  UiWidgetRect place_impl(const Rect& rect, UiContextData& ctx) override {
    for (size_t i = 0; i < kids_.items.size(); ++i) (void)kids_.items[i].place(rects_[i], ctx);
    return UiWidgetRect::both(rect);
  }
  void prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) override {
    register_node_rect(rect, ctx);
    page_ = rect.visible;
    for (size_t i = 0; i < kids_.items.size(); ++i) {
      kids_.items[i].prepare_render(UiWidgetRect::both(rects_[i]), ctx);
    }
  }
  void render_impl(UiContextData& ctx) override {
    Renderer::fill_rect(ctx, page_, 0xFFFFFFFF);
    for (UiWidgetBox& k : kids_.items) k.render(ctx);
  }
  void add(UiWidgetBox w, Row r) {
    kids_.items.push_back(std::move(w));
    rows_.push_back(r);
  }
  void debug_fmt(std::string& out) const { out += "DemoColumn"; }
  WidgetNode node;
  std::vector<Rect> rects_;

 private:
  ChildList kids_;
  std::vector<Row> rows_;
  Rect page_;
};

UiWidgetBox demo_label(std::string text, TextOverflow overflow, bool selectable,
                       std::unique_ptr<UiTextStyle> style = nullptr) {
  TextRawProps p;
  p.text = UiStr::string(std::move(text));
  p.text_overflow = overflow;
  p.selectable = selectable;
  if (style) p.style = std::move(style);
  return make_widget<TextRaw>(std::move(p));
}

UiWidgetBox build_text_scene(bool with_toasts) {
  auto column = make_widget<DemoColumn>();
  DemoColumn* col = column.as_any_mut().downcast<DemoColumn>();
  col->add(demo_label("Every label, title and row of the launcher is a text widget: it wraps "
                      "to the width it is given.",
                      TextOverflow::None, false),
           {296, 0});
  col->add(demo_label("A long line that does not fit is cut where its room ends, and the "
                      "symbol follows it",
                      TextOverflow::Ellipsis, false),
           {200, 17});
  col->add(demo_label("Select part of this text and copy it", TextOverflow::None, true), {296, 0});
  StyledBoxRawProps button;
  button.padding = {6, 14, 6, 14};
  button.style.bg = UiColor::primary();
  button.style.radius = BorderRadius::all(4);
  button.child =
      demo_label("Open", TextOverflow::None, false,
                 std::make_unique<TextStyleUiColor>(UiColor::val(Color::from_u32(0xffffffff))));
  col->add(make_widget<StyledBoxRaw>(std::move(button)), {80, 0});
  if (!with_toasts) return column;
  col->add(build_toast({new_text_boxed(UiStr::str("Content copied")), kToastMs}, kSuccessToastBg,
                       kSuccessToastFg)
               .widget,
           {120, 0});
  col->add(build_toast({new_text_boxed(UiStr::str("Shortcut recorded")), kToastMs}, kInfoToastBg,
                       kInfoToastFg)
               .widget,
           {140, 0});
  return column;
}

int usage() {
  fmt::print(stderr,
             "usage: orb-ui-demo text|editors --png OUT [--scale S] [--x11 MS]\n"
             "       orb-ui-demo images --png OUT\n"
             "       orb-ui-demo dialogs --png OUT\n"
             "       orb-ui-demo region --x11 MS\n");
  return 2;
}

// Draws `scene` on the headless GPU at `scale` into the PNG `out`: `setup` runs after the
// first passes (selections, focus), `report` after the frame.
int render_png(UiWidgetBox scene, const std::string& out, float scale,
               const std::function<void(UiView&)>& setup,
               const std::function<void(UiView&)>& report) {
  const auto width = static_cast<uint32_t>(std::ceil(kDemoW * scale));
  const auto height = static_cast<uint32_t>(std::ceil(kDemoH * scale));
  auto instance = gpu::GpuInstance::headless();
  if (!instance) {
    fmt::print(stderr, "orb-ui-demo: {}\n", instance.error().message());
    return 1;
  }
  auto adapter = (*instance)->request_adapter(nullptr);
  if (!adapter) {
    fmt::print(stderr, "orb-ui-demo: {}\n", adapter.error().message());
    return 1;
  }
  auto device = (*adapter)->request_device(gpu::DeviceDescriptor{"device_for_window"});
  if (!device) {
    fmt::print(stderr, "orb-ui-demo: {}\n", device.error().message());
    return 1;
  }
  auto [dev, queue] = *device;
  // The window factor that, with the default zoom, gives the asked scale.
  auto ctx = UiContext::create_with_gpu(
      {dev, queue, gpu::TextureFormat::Rgba8Unorm, width, height, scale / 1.1f, 4});
  if (!ctx) {
    fmt::print(stderr, "orb-ui-demo: {}\n", ctx.error().message());
    return 1;
  }

  UiView view(std::move(*ctx), std::move(scene));
  view.run_frame_passes(false);
  setup(view);
  view.run_frame_passes(false);

  gpu::OffscreenSurface surface;
  gpu::SurfaceConfiguration sc;
  sc.format = gpu::TextureFormat::Rgba8Unorm;
  sc.width = width;
  sc.height = height;
  sc.usage =
      gpu::TextureUsage::RenderAttachment | gpu::TextureUsage::CopyDst | gpu::TextureUsage::CopySrc;
  surface.configure(dev, sc);
  view.run_frame_passes(false);
  {
    auto g = view.ctx.lock();
    if (!UiView::render_to_gpu(*g, surface)) {
      fmt::print(stderr, "orb-ui-demo: the frame was not drawn\n");
      return 1;
    }
  }
  const std::vector<uint8_t> image = gpu::read_texture_rgba(dev, *surface.texture());
  if (auto w = gpu::write_png(out, width, height, image); !w) {
    fmt::print(stderr, "orb-ui-demo: {}\n", w.error().message());
    return 1;
  }
  fmt::print("{}x{} at scale {}\n", width, height, scale);
  report(view);
  return 0;
}

template <class W>
W* demo_row(UiView& view, size_t i) {
  return view.root.widget_mut().children().get_mut(i).widget_mut().as_any_mut().downcast<W>();
}

int run_text(const std::string& out, float scale) {
  auto setup = [](UiView& view) {
    // The selection: "part of this" (bytes 7 to 19) of the third label.
    if (auto* third = demo_row<TextRaw>(view, 2))
      third->select(std::pair<uint32_t, uint32_t>{7, 19});
  };
  auto report = [scale](UiView& view) {
    if (auto* cut = demo_row<TextRaw>(view, 1)) {
      fmt::print("cut line: kept {} bytes, symbol at {:.1f}\n", cut->st.text.info.kept_end,
                 cut->st.text.trunc.ellipsis_x / scale);
    }
    if (auto* third = demo_row<TextRaw>(view, 2)) {
      fmt::print("selected \"{}\" in {} rectangle(s)\n", third->selected_text(),
                 third->st.sel.selections.size());
    }
  };
  return render_png(build_text_scene(true), out, scale, setup, report);
}

// The editors' scene: an empty field with its placeholder, a focused field with a selection
// and its clear button, a field composing with the input method, and a text area.
UiWidgetBox build_editors_scene(std::function<void(std::string_view)> on_change) {
  auto column = make_widget<DemoColumn>();
  DemoColumn* col = column.as_any_mut().downcast<DemoColumn>();
  TextFieldProps empty;
  empty.placeholder = UiStr::str("Search apps and files");
  empty.on_change = [on_change](std::string_view t, TextOnChangeFrom) {
    if (on_change) on_change(t);
  };
  col->add(TextField::boxed(std::move(empty)), {296, 0});
  TextFieldProps sel;
  sel.text = UiStr::str("h\u00e9llo w\u00f6rld");
  col->add(TextField::boxed(std::move(sel)), {296, 0});
  TextFieldProps ime;
  ime.text = UiStr::str("Type ");
  col->add(TextField::boxed(std::move(ime)), {296, 0});
  TextAreaProps area;
  area.text = UiStr::str("echo one\necho two, which is long enough to wrap inside the area");
  area.min_height = 60;
  col->add(TextArea::boxed(std::move(area)), {296, 0});
  return column;
}

void demo_deliver(UiView& view, UiWidgetCore& w, UiEvent ev) {
  UiWidgetAncestors none;
  (void)w.handle_event(box_event_item(std::move(ev), w.ui_node(), 1), none, view.ctx);
}

int run_editors(const std::string& out, float scale) {
  auto setup = [](UiView& view) {
    if (auto* f = demo_row<TextField>(view, 1)) {
      demo_deliver(view, *f, UiEvent::focus(true));
      f->st.st.select_range(0, 6, false);
    }
    if (auto* f = demo_row<TextField>(view, 2)) {
      demo_deliver(view, *f, UiEvent::focus(true));
      demo_deliver(view, *f,
                   UiEvent::preedit("\u306b\u307b\u3093", std::pair<size_t, size_t>{9, 9}));
    }
    // The clear button's visibility is posted for after the pass.
    test_support::run_one_iteration(test_support::make_test_ctx());
  };
  auto report = [](UiView& view) {
    for (size_t i = 0; i < 3; ++i) {
      const TextField* f = demo_row<TextField>(view, i);
      if (!f) continue;
      fmt::print("field {}: \"{}\"{}{}{}\n", i, f->text(), f->st.placeholder ? " placeholder" : "",
                 f->st.show_clear_btn ? " clear-button" : "",
                 f->st.st.composing_rects.empty() ? "" : " composing");
    }
    if (const TextArea* a = demo_row<TextArea>(view, 3)) {
      fmt::print("area: {:.0f} high, {} bytes\n", a->st.st.rect.height(), a->text().size());
    }
  };
  return render_png(build_editors_scene(nullptr), out, scale, setup, report);
}

// The scene in a window of the X11 shell on `display` for `ms`, with the clipboard and the
// copy toasts of a running launcher; prints where the word "copy" of the third label is.
int show_in_x11(const char* display, int ms, bool editors) {
  auto shell = x11::Shell::connect(display);
  if (!shell) {
    fmt::print(stderr, "orb-ui-demo: {}\n", shell.error().message);
    return 1;
  }
  const MainLoop::SourceId source = (*shell)->attach(process_event_loop()->main_loop);
  auto instance = gpu::GpuInstance::for_xcb((*shell)->connection(), 0);
  if (!instance) {
    fmt::print(stderr, "orb-ui-demo: {}\n", instance.error().message());
    return 1;
  }
  if (auto ok = Clipboard::open(); !ok) {
    fmt::print(stderr, "orb-ui-demo: {}\n", ok.error().message());
    return 1;
  }
  install_text_copy_toasts();
  AppCtxRef ctx = test_support::make_test_ctx();
  ctx->lock().lock()->gpu_instance = *instance;
  // The toasts' texts are the framework's.
  TrTemplates::set_locale(*ctx);
  TrTemplates::add_resource(*ctx, framework_tr_resource());
  WindowAttributes attrs;
  attrs.title = "orb-ui-demo";
  attrs.inner_size = PhysicalSize{static_cast<uint32_t>(kDemoW), static_cast<uint32_t>(kDemoH)};
  x11::Shell& sh = **shell;
  NativeWindowFactory native =
      [&sh](const WindowAttributes& a) -> std::expected<MadeNativeWindow, std::string> {
    auto n = create_shell_window(sh, a);
    if (!n) return std::unexpected(n.error().message);
    const WindowId id = (*n)->id();
    return MadeNativeWindow{std::move(*n), id};
  };
  // Without the sample toasts: the one on screen is the copy's.
  UiWidgetBox scene = editors ? build_editors_scene([](std::string_view t) {
    fmt::print("text: {}\n", t);
    std::fflush(stdout);
  })
                              : build_text_scene(false);
  auto* third =
      editors
          ? nullptr
          : scene.widget_mut().children().get_mut(2).widget_mut().as_any_mut().downcast<TextRaw>();
  auto* field =
      editors
          ? scene.widget_mut().children().get_mut(0).widget_mut().as_any_mut().downcast<TextField>()
          : nullptr;
  auto out = std::make_shared<std::optional<orblib::Result<std::shared_ptr<AppWindow>>>>();
  (void)orblib::task::spawn(
      [](AppCtxRef c, WindowAttributes a, ViewParts p, decltype(out) o) -> orblib::Future<void> {
        auto making = AppWindow::create(std::move(c), std::move(a), std::move(p));
        *o = co_await making;
      }(ctx, attrs, ViewParts{std::move(scene), native}, out));
  test_support::run_until(
      ctx, [&] { return out->has_value(); }, std::chrono::seconds(20));
  if (!out->has_value() || !out->value()) {
    fmt::print(stderr, "orb-ui-demo: no window: {}\n",
               out->has_value() ? out->value().error().message() : "timed out");
    return 1;
  }
  std::shared_ptr<AppWindow> window = *out->value();
  bool told = false;
  test_support::run_until(
      ctx,
      [&] {
        if (!told && third && third->st.rect.right > third->st.rect.left) {
          const size_t at = third->text().find("copy");
          const CaretPos p =
              TextRaw::caret_pos(third->st.text, static_cast<uint32_t>(at + 2), 1.0f);
          // Window pixels: the view's logical units times its scale.
          const float scale = third->st.text.para.style.px_em / third->st.style.font_size;
          const float x = third->st.rect.left * scale + p.x;  // the caret is in pixels
          const float y = (third->st.rect.top + third->st.rect.bottom) / 2 * scale;
          fmt::print("word copy at {:.0f} {:.0f}\n", x, y);
          std::fflush(stdout);
          told = true;
        }
        if (!told && field && field->st.st.rect.r > field->st.st.rect.l) {
          const EdRect r = field->st.st.rect;
          const float scale = field->st.st.ed.px_em / field->st.t_style.font_size;
          fmt::print("field at {:.0f} {:.0f}\n", (r.l + 20) * scale, (r.t + r.b) / 2 * scale);
          std::fflush(stdout);
          told = true;
        }
        return false;
      },
      std::chrono::milliseconds(ms));
  const WindowId id = window->id();
  window.reset();
  close_window(ctx, id);
  test_support::run_until(
      ctx, [] { return false; }, std::chrono::milliseconds(50));
  Clipboard::close();
  process_event_loop()->main_loop.remove_source(source);
  return 0;
}

}  // namespace
}  // namespace orbgui

int main(int argc, char** argv) {
  using namespace orbgui;
  if (argc == 4 && std::string(argv[1]) == "images" && std::string(argv[2]) == "--png") {
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
    setenv("LP_NUM_THREADS", "2", 0);
    return run_images(argv[3]);
  }
  if (argc == 4 && std::string(argv[1]) == "dialogs" && std::string(argv[2]) == "--png") {
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
    setenv("LP_NUM_THREADS", "2", 0);
    create_event_loop();
    return run_dialogs(argv[3]);
  }
  if (argc == 4 && std::string(argv[1]) == "region" && std::string(argv[2]) == "--x11") {
    const int ms = std::atoi(argv[3]);
    const char* display = std::getenv("DISPLAY");
    if (ms <= 0 || ms > 600000 || !display) return usage();
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
    setenv("LP_NUM_THREADS", "2", 0);
    create_event_loop();
    timer_thread_entry();
    return show_region_in_x11(display, ms);
  }
  if (argc < 2) return usage();
  const std::string mode = argv[1];
  if (mode != "text" && mode != "editors") return usage();
  std::string out;
  float scale = 1;
  int x11_ms = 0;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--png" && i + 1 < argc) {
      out = argv[++i];
    } else if (a == "--scale" && i + 1 < argc) {
      char* end = nullptr;
      scale = std::strtof(argv[++i], &end);
      if (end == nullptr || *end != '\0' || !(scale >= 1) || scale > 8) return usage();
    } else if (a == "--x11" && i + 1 < argc) {
      x11_ms = std::atoi(argv[++i]);
      if (x11_ms <= 0 || x11_ms > 600000) return usage();
    } else {
      return usage();
    }
  }
  if (out.empty()) return usage();
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
  setenv("LP_NUM_THREADS", "2", 0);
  // The editors post to the process loop (their clear button, the input method's area).
  if (mode == "editors") create_event_loop();
  const int rc = mode == "text" ? run_text(out, scale) : run_editors(out, scale);
  if (rc != 0 || x11_ms == 0) return rc;
  const char* display = std::getenv("DISPLAY");
  if (!display) {
    fmt::print(stderr, "orb-ui-demo: --x11 needs DISPLAY\n");
    return 1;
  }
  if (mode == "text") create_event_loop();
  timer_thread_entry();  // frames are paced by the timer thread
  return show_in_x11(display, x11_ms, mode == "editors");
}
