// orb-ui-demo prefs --png OUT [--scale S] [--x11 MS]: the UI preferences page (theme, zoom,
// workers and the tray rows) as built over an empty data directory of its own; with --x11
// the page is then shown in a dialog of a window on $DISPLAY over the real data directory,
// printing where its controls and the rows of an open select are.
//
// orb-ui-demo form --png OUT [--width W] [--scale S]: a task-editor-like form at width W
// (default 320) whose timeout field holds "1a", with its parse message shown under it; the
// rows stack up-down below 240 and sit side by side from 360.
//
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

#include <chrono>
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
#include "orbgui/ui/ui_components/arc_state_form/form_simple_row.h"
#include "orbgui/ui/ui_components/arc_state_form/form_widget_simple.h"
#include "orbgui/ui/ui_components/dialog/dialog.h"
#include "orbgui/ui/ui_components/ui_preferences/ui_preferences.h"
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
#include "orbgui/ui/ui_widgets/checkbox.h"
#include "orbgui/ui/ui_widgets/flex_container.h"
#include "orbgui/ui/ui_widgets/select.h"
#include "orbgui/ui/ui_widgets/styled_box.h"
#include "orbgui/ui/ui_widgets/ui_scale_select.h"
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
             "       orb-ui-demo region --x11 MS\n"
             "       orb-ui-demo prefs --png OUT [--scale S] [--x11 MS]\n"
             "       orb-ui-demo form --png OUT [--width W] [--scale S]\n");
  return 2;
}

// Draws `scene` on the headless GPU at `scale` into the PNG `out`: `setup` runs after the
// first passes (selections, focus), `report` after the frame.
int render_png(UiWidgetBox scene, const std::string& out, float scale,
               const std::function<void(UiView&)>& setup,
               const std::function<void(UiView&)>& report, Size page = {kDemoW, kDemoH}) {
  const auto width = static_cast<uint32_t>(std::ceil(page.width * scale));
  const auto height = static_cast<uint32_t>(std::ceil(page.height * scale));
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

// The preferences page over a data directory of its own, with a tray manager assumed.
int run_prefs(const std::string& out, float scale) {
  test_support::ScopedDataHome home;
  UiPreferencesEnv env;
  env.tray_ready = [] { return true; };
  env.set_tray_visible = [](bool) {};
  env.reapply_dock_policy = [] {};
  constexpr Size kPrefsPage{560, 330};
  auto column = make_widget<DemoColumn>();
  column.as_any_mut().downcast<DemoColumn>()->add(UiPreferences::build(env).widget,
                                                  {kPrefsPage.width - 24, 0});
  // The page's texts are the framework's.
  AppCtxRef ctx = test_support::make_test_ctx();
  TrTemplates::set_locale(*ctx);
  TrTemplates::add_resource(*ctx, framework_tr_resource());
  std::shared_ptr<const TrTemplates> tr = TrTemplates::current(*ctx);
  auto setup = [tr](UiView& view) { view.ctx.lock()->set_shared_handle(tr); };
  auto report = [](UiView& view) {
    const Rect r = view.root.widget_mut().as_any_mut().downcast<DemoColumn>()->rects_.at(0);
    fmt::print("page: {:.0f} x {:.0f}\n", r.width(), r.height());
  };
  return render_png(std::move(column), out, scale, setup, report, kPrefsPage);
}

// A task editor's record and form: a name, a timeout parsed from its text, a shell choice.
struct DemoTaskCfg {
  std::string name;
  uint16_t timeout = 30;
  uint8_t shell = 0;
};

int run_form(const std::string& out, float width, float scale) {
  auto st = FormStateData<DemoTaskCfg>::create({});
  std::vector<VerifyMsgArea*> areas;
  std::vector<VerifyMsgDisplay*> displays;
  TextField* timeout = nullptr;
  auto row = [&](const char* label, UiWidgetBox input) {
    UiWidgetBox r = form_row_with_msg(FormRowWidthTy::Normal, new_text_boxed(UiStr::str(label)),
                                      std::move(input));
    areas.push_back(r.as_any_mut().downcast<VerifyMsgArea>());
    r.widget_mut().children().get_mut(0).widget_mut().children().for_each_mut([&](UiWidget& c) {
      if (auto* d = c.widget_mut().as_any_mut().downcast<VerifyMsgDisplay>()) displays.push_back(d);
    });
    return r;
  };
  FlexContainerRawProps<ChildList> p;
  p.flex = {FlexMainSize::Min, FlexMainAlign::Start, FlexCrossAlign::Stretch};
  p.ch_margin = 10;
  TextFieldProps name;
  name.text = UiStr::str("Build the docs");
  p.children.items.push_back(row("Name", TextField::boxed(std::move(name))));
  TextFieldProps t;
  t.text = UiStr::str("1a");
  t.on_change_full =
      bind_u16_field<DemoTaskCfg>(st, [](DemoTaskCfg& c, uint16_t v) { c.timeout = v; });
  UiWidgetBox tf = TextField::boxed(std::move(t));
  timeout = tf.as_any_mut().downcast<TextField>();
  p.children.items.push_back(row("Timeout in seconds", std::move(tf)));
  TextFieldProps shell;
  shell.text = UiStr::str("/bin/sh");
  p.children.items.push_back(row("Shell", TextField::boxed(std::move(shell))));
  auto form = make_widget<ArcStateFormSimple<DemoTaskCfg>>(
      FlexContainerRaw<UiAxisVertical, ChildList>::new_boxed(std::move(p)), st);
  auto column = make_widget<DemoColumn>();
  column.as_any_mut().downcast<DemoColumn>()->add(std::move(form), {width - 24, 0});

  auto setup = [&](UiView& view) {
    // The field's change runs the binding; its message goes up to the row's area and on to
    // the display, as the posted steps would carry it in a window.
    test_support::collect_posted_events();
    timeout->props.on_change_full(*timeout, TextOnChangeFrom::Edit);
    for (AppEvent& ev : test_support::collect_posted_events()) {
      auto* up = ev.get_if<app_ev::BubbleEvent>();
      if (!up) continue;
      UiWidgetAncestors none;
      (void)areas[1]->handle_event(box_event_item(std::move(up->command->message), nullptr, 1),
                                   none, view.ctx);
    }
    areas[1]->register_display(displays[1]->node.ptr);
    struct Entry {
      UiWidget* widget;
    } entries[] = {{areas[1]}};
    UiWidgetAncestors a(entries, 1);
    displays[1]->deliver(a);
    test_support::collect_posted_events();
  };
  auto report = [&](UiView&) {
    fmt::print("width {:.0f}: timeout {} message {}\n", width, st->record->lock()->timeout,
               displays[1]->msg() ? "shown" : "none");
  };
  return render_png(std::move(column), out, scale, setup, report, {width, 260});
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

// Takes all it is offered.
class DemoFill final : public UiWidgetBase<DemoFill> {
 public:
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) override {
    const float w = std::isinf(info.width) ? meta.view_scale.width : info.width;
    const float h = std::isinf(info.height) ? meta.view_scale.height : info.height;
    return {info.pos, {w, h}};
  }
  void debug_fmt(std::string& out) const { out += "DemoFill"; }
  WidgetNode node;
};

void demo_say(const std::string& line) {
  fmt::print("{}\n", line);
  std::fflush(stdout);
}

// Every widget of type W under `w`, in tree order.
template <class W>
void demo_collect(UiWidgetCore& w, std::vector<W*>& out) {
  if (auto* hit = w.as_any_mut().template downcast<W>()) out.push_back(hit);
  w.for_each_child([&](UiWidget& c) { demo_collect<W>(c.widget_mut(), out); });
}

using DemoByteSelect = Select<uint8_t, uint8_t, UiWidgetBox>;
using DemoWorkerSelect = Select<int64_t, int64_t, UiWidgetBox>;
using DemoCheckbox = CheckboxRaw<CheckboxOnChangeValue>;

// What a page shows: the theme item, the scale percentage, the worker item and the tray box.
std::string describe_prefs(UiWidgetCore& page) {
  std::vector<DemoByteSelect*> bytes;
  std::vector<UiScaleSelect*> scales;
  std::vector<DemoWorkerSelect*> workers;
  std::vector<DemoCheckbox*> checks;
  demo_collect(page, bytes);
  demo_collect(page, scales);
  demo_collect(page, workers);
  demo_collect(page, checks);
  auto idx = [](const std::optional<size_t>& i) { return i ? std::to_string(*i) : "none"; };
  std::string scale = "none";
  if (!scales.empty() && scales[0]->select().st.selected) {
    UiScaleSelectInner& s = scales[0]->select();
    scale = std::to_string(s.option_list_mut().items_state().second[*s.st.selected].first);
  }
  return fmt::format("theme {} scale {} workers {} tray {}",
                     bytes.empty() ? "none" : idx(bytes[0]->st.selected), scale,
                     workers.empty() ? "none" : idx(workers[0]->st.selected),
                     checks.empty() ? "none" : (checks[0]->props.checked ? "on" : "off"));
}

// The preferences page in a dialog of a window on `display`: prints where its controls are
// and where the rows of an open select are (window pixels), the scale and theme the window
// draws with as they change, and once the tray box has been switched, what a page built
// anew shows.
int show_prefs_in_x11(const char* display, int ms) {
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
  AppCtxRef ctx = test_support::make_test_ctx();
  ctx->lock().lock()->gpu_instance = *instance;
  TrTemplates::set_locale(*ctx);
  TrTemplates::add_resource(*ctx, framework_tr_resource());
  WindowAttributes attrs;
  attrs.title = "orb-ui-demo";
  attrs.inner_size = PhysicalSize{600, 420};
  x11::Shell& sh = **shell;
  NativeWindowFactory native =
      [&sh](const WindowAttributes& a) -> std::expected<MadeNativeWindow, std::string> {
    auto n = create_shell_window(sh, a);
    if (!n) return std::unexpected(n.error().message);
    const WindowId id = (*n)->id();
    return MadeNativeWindow{std::move(*n), id};
  };
  // The window's page in the theme's background, so that a theme change shows everywhere.
  StyledBoxRawProps bg;
  bg.style.bg = UiColor::bg();
  bg.child = make_widget<DemoFill>();
  UiWidgetBox scene = make_widget<StyledBoxRaw>(std::move(bg));
  UiNodePtr root_node = scene.ui_node();
  int tray_switches = 0;
  UiPreferencesEnv env;
  env.tray_ready = [] { return true; };
  env.set_tray_visible = [&tray_switches](bool on) {
    ++tray_switches;
    demo_say(fmt::format("tray {}", on ? "on" : "off"));
  };
  env.reapply_dock_policy = [] { demo_say("dock policy"); };
  UiWidgetBox page_box = UiPreferences::build(env).widget;
  // Found before the page moves into the dialog: the widgets stay where they are.
  std::vector<DemoByteSelect*> bytes;
  std::vector<UiScaleSelect*> scales;
  std::vector<DemoWorkerSelect*> workers;
  std::vector<DemoCheckbox*> checks;
  demo_collect(page_box, bytes);
  demo_collect(page_box, scales);
  demo_collect(page_box, workers);
  demo_collect(page_box, checks);
  auto [cfg, dlg] = new_dialog_state(std::move(page_box));
  (void)dlg;

  auto out = std::make_shared<std::optional<orblib::Result<std::shared_ptr<AppWindow>>>>();
  (void)orblib::task::spawn(
      [](AppCtxRef c, WindowAttributes a, ViewParts p, decltype(out) o) -> orblib::Future<void> {
        auto making = AppWindow::create(std::move(c), std::move(a), std::move(p));
        *o = co_await making;
      }(ctx, attrs, ViewParts{std::move(scene), native}, out));
  test_support::run_until(
      ctx, [&] { return out->has_value(); }, std::chrono::seconds(20));
  if (!out->has_value() || !out->value()) {
    fmt::print(stderr, "orb-ui-demo: no window\n");
    return 1;
  }
  std::shared_ptr<AppWindow> window = *out->value();
  UiDialogRef dialog;
  build_dialog(dialog, std::move(cfg), root_node);

  struct Watched {
    const char* name;
    UiNode* node;
    bool open = false;
    bool told = false;
  };
  std::vector<Watched> watched = {{"theme", bytes.at(0)->node.ptr.get()},
                                  {"scale", scales.at(0)->select().node.ptr.get()},
                                  {"workers", workers.at(0)->node.ptr.get()},
                                  {"tray", checks.at(0)->node.ptr.get()}};
  bool told = false;
  float last_scale = 0;
  std::chrono::steady_clock::time_point scaled_at;
  int last_mode = -1;
  int reported_switches = 0;
  std::shared_ptr<UiView> view = ui_view_of(*window);
  auto option_rows = [&](auto* sel, const char* name, Watched& w, float scale) {
    const bool open = sel->is_open() && !sel->st.trans && sel->st.options_rect;
    if (!open) {
      w.open = false;
      return;
    }
    if (w.open) return;
    w.open = true;
    auto& list = sel->option_list_mut();
    const float x = sel->st.options_rect->center().x;
    for (size_t i = 0; i < list.st.wg_infos.size(); ++i) {
      const OptionWgInfo& r = list.st.wg_infos[i];
      const float y = r.top + list.row_height(r) / 2;
      demo_say(fmt::format("{} option {} at {:.0f} {:.0f}", name, i, x * scale, y * scale));
    }
  };
  test_support::run_until(
      ctx,
      [&] {
        if (!view) return false;
        float scale = 0;
        int mode = 0;
        {
          auto g = view->ctx.lock();
          scale = g->meta.view_scale.scale;
          mode = g->meta.theme().ty == ThemeType::Dark ? 1 : 0;
        }
        if (scale != last_scale) {
          last_scale = scale;
          told = false;
          scaled_at = std::chrono::steady_clock::now();
          demo_say(fmt::format("view scale {:.3f}", scale));
        }
        // The places once the frames at the new scale have been laid out.
        const bool settled =
            std::chrono::steady_clock::now() - scaled_at > std::chrono::milliseconds(300);
        if (mode != last_mode) {
          last_mode = mode;
          demo_say(mode ? "theme dark" : "theme light");
        }
        if (!told && settled) {
          bool all = true;
          for (Watched& w : watched) all = all && w.node->visible_rect().width() > 0;
          if (all) {
            for (Watched& w : watched) {
              const Rect r = w.node->visible_rect();
              const Offset c = r.center();
              demo_say(fmt::format("{} at {:.0f} {:.0f}", w.name, c.x * scale, c.y * scale));
              // Where the widget must be drawn, for the end-to-end test to look at its pixels.
              demo_say(fmt::format("{} box {:.0f} {:.0f} {:.0f} {:.0f}", w.name, r.left * scale,
                                   r.top * scale, r.right * scale, r.bottom * scale));
            }
            told = true;
          }
        }
        option_rows(bytes[0], "theme", watched[0], scale);
        option_rows(&scales[0]->select(), "scale", watched[1], scale);
        option_rows(workers[0], "workers", watched[2], scale);
        if (tray_switches != reported_switches) {
          reported_switches = tray_switches;
          UiWidgetBox fresh = UiPreferences::build(env).widget;
          demo_say("rebuilt: " + describe_prefs(fresh.widget_mut()));
        }
        return false;
      },
      std::chrono::milliseconds(ms));
  const WindowId id = window->id();
  view.reset();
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
  if (mode != "text" && mode != "editors" && mode != "prefs" && mode != "form") return usage();
  std::string out;
  float scale = 1;
  float form_width = 320;
  int x11_ms = 0;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--png" && i + 1 < argc) {
      out = argv[++i];
    } else if (a == "--scale" && i + 1 < argc) {
      char* end = nullptr;
      scale = std::strtof(argv[++i], &end);
      if (end == nullptr || *end != '\0' || !(scale >= 1) || scale > 8) return usage();
    } else if (a == "--width" && i + 1 < argc && mode == "form") {
      char* end = nullptr;
      form_width = std::strtof(argv[++i], &end);
      if (end == nullptr || *end != '\0' || !(form_width >= 100) || form_width > 4000) {
        return usage();
      }
    } else if (a == "--x11" && i + 1 < argc && mode != "form") {
      x11_ms = std::atoi(argv[++i]);
      if (x11_ms <= 0 || x11_ms > 600000) return usage();
    } else {
      return usage();
    }
  }
  if (out.empty()) return usage();
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
  setenv("LP_NUM_THREADS", "2", 0);
  // The page's handlers and the form's messages post to the process loop.
  if (mode == "prefs" || mode == "form") {
    create_event_loop();
    const int rc = mode == "prefs" ? run_prefs(out, scale) : run_form(out, form_width, scale);
    if (rc != 0 || x11_ms == 0) return rc;
    const char* display = std::getenv("DISPLAY");
    if (!display) {
      fmt::print(stderr, "orb-ui-demo: --x11 needs DISPLAY\n");
      return 1;
    }
    timer_thread_entry();
    return show_prefs_in_x11(display, x11_ms);
  }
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
