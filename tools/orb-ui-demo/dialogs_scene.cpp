// orb-ui-demo dialogs --png OUT: the dialog layer drawn headless. OUT is the open dialog;
// beside it OUT's stem with -transition (the opening half way), -popups (a popup on each side
// of its trigger), -confirm (an anchored confirmation) and -region (a selection dragged
// across three labels of a scrollable page).
//
// orb-ui-demo region --x11 MS: a scrollable page of labels in a 1000 wide window on
// $DISPLAY for MS milliseconds with the clipboard open; prints where a drag should start
// and end (window pixels) so that a script drives it with xdotool.
#include "tools/orb-ui-demo/dialogs_scene.h"

#include <fmt/format.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "orbgui/app/app_ctx.h"
#include "orbgui/app/event_loop.h"
#include "orbgui/gpu/device.h"
#include "orbgui/gpu/readback.h"
#include "orbgui/gpu/surface.h"
#include "orbgui/localization/framework_resource.h"
#include "orbgui/localization/tr_templates.h"
#include "orbgui/platform/x11/x11_shell.h"
#include "orbgui/services/clipboard.h"
#include "orbgui/test_support/app_test_support.h"
#include "orbgui/ui/ui_components/dialog/dialog.h"
#include "orbgui/ui/ui_components/popup/popup.h"
#include "orbgui/ui/ui_context/render_ops.h"
#include "orbgui/ui/ui_context/ui_view.h"
#include "orbgui/ui/ui_input/app_window_create.h"
#include "orbgui/ui/ui_node/status_manager.h"
#include "orbgui/ui/ui_text/select_region.h"
#include "orbgui/ui/ui_text/text_raw.h"
#include "orbgui/ui/ui_text/toasts.h"
#include "orbgui/ui/ui_view/view_root.h"
#include "orbgui/ui/ui_view/view_runtime.h"
#include "orbgui/ui/ui_widgets/flex_container.h"
#include "orbgui/ui/ui_widgets/layout_boxes.h"
#include "orbgui/ui/ui_widgets/scroll_box.h"
#include "orbgui/ui/ui_widgets/styled_box.h"
#include "orbgui/window/x11_native_window.h"
#include "orblib/task/task.h"

namespace orbgui {
namespace {

// Size in pixels of each scene's texture and PNG; the context, the surface and the writer must
// agree on it.
constexpr uint32_t kSceneW = 560;
constexpr uint32_t kSceneH = 400;

// A white page with its one child placed at a fixed rect.
class ScenePage final : public UiWidgetBase<ScenePage> {
 public:
  ScenePage(UiWidgetBox child, Rect at) : kids_(std::move(child)), at_(at) {}
  UiWidgetChildren& children() override { return kids_; }
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) override {
    // The child is measured against the fixed rectangle, whatever the page was offered, while the
    // page itself reports the full space.
    const UnitLayoutRes r = kids_.child.run_layout({at_.pos(), at_.width(), at_.height()}, meta);
    child_ = r.rect();
    return {info.pos, {info.width, info.height}};
  }
  UiWidgetRect place_impl(const Rect& rect, UiContextData& ctx) override {
    // Uses the rectangle saved by the layout pass and saves the placed one for
    // prepare_render_impl, so the passes must run in that order.
    rects_ = kids_.child.run_place(child_, ctx);
    return UiWidgetRect::both(rect);
  }
  void prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) override {
    register_node_rect(rect, ctx);
    // Kept for render_impl, which receives no rectangle.
    page_ = rect.visible;
    kids_.child.run_prepare_render(rects_, ctx);
  }
  void render_impl(UiContextData& ctx) override {
    // The background goes first so that the child is painted over it.
    Renderer::fill_rect(ctx, page_, 0xFFF4F4F4);
    kids_.child.run_render(ctx);
  }
  void debug_fmt(std::string& out) const { out += "ScenePage"; }
  WidgetNode node;

 private:
  OneChild kids_;
  // The requested rectangle, which never changes; the members below hold results of the layout,
  // place and prepare passes in turn.
  Rect at_;
  Rect child_;
  UiWidgetRect rects_;
  Rect page_;
};

// Four triggers in a cross, each with its popup on its own side.
class PopupCross final : public UiWidgetBase<PopupCross> {
 public:
  PopupCross() {
    // The index of a name is also cast to PopupSide below, so this order has to follow that enum
    // for a label to name the side its popup opens on.
    const char* names[] = {"above", "right", "below", "left"};
    for (uint8_t s = 0; s < 4; ++s) {
      PopupRawProps p = default_popup_props();
      StyledBoxRawProps tb;
      tb.padding = {4, 8, 4, 8};
      tb.style.bg = UiColor::primary();
      tb.style.radius = BorderRadius::all(3);
      tb.child = new_text_boxed(UiStr::str(names[s]));
      p.child = make_widget<StyledBoxRaw>(std::move(tb));
      CardProps card = default_box_props();
      card.padding = {6, 8, 6, 8};
      card.child = new_text_boxed(UiStr::string(fmt::format("popup {}", names[s])));
      p.popup = make_widget<Card>(std::move(card));
      p.place = static_cast<PopupSide>(s);
      p.place_adjust = 1;
      // With a manual trigger no pointer event is needed: set_shown(true) below opens the popup
      // for the headless picture.
      p.trigger = PopupTrigger::Manual;
      auto w = std::make_unique<PopupRaw>(std::move(p));
      w->set_shown(true);
      kids_.items.emplace_back(std::move(w));
    }
  }
  UiWidgetChildren& children() override { return kids_; }
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) override {
    // The triggers are placed around the centre of the offered area. For 600 × 400 at the origin
    // the centre is (300, 200), and the "above" trigger starts at (270, 50).
    const Offset c{info.pos.x + info.width / 2, info.pos.y + info.height / 2};
    const Offset at[4] = {
        {c.x - 30, c.y - 150}, {c.x + 60, c.y - 12}, {c.x - 30, c.y + 110}, {c.x - 170, c.y - 12}};
    for (size_t i = 0; i < 4; ++i) {
      // Infinite limits let each trigger take its natural size; the resulting rectangle is kept
      // for the place pass.
      rects_[i] = kids_.items[i].layout({at[i], INFINITY, INFINITY}, meta).rect();
    }
    return {info.pos, {info.width, info.height}};
  }
  UiWidgetRect place_impl(const Rect& rect, UiContextData& ctx) override {
    for (size_t i = 0; i < 4; ++i) placed_[i] = kids_.items[i].place(rects_[i], ctx);
    return UiWidgetRect::both(rect);
  }
  void prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) override {
    register_node_rect(rect, ctx);
    for (size_t i = 0; i < 4; ++i) kids_.items[i].prepare_render(placed_[i], ctx);
  }
  void render_impl(UiContextData& ctx) override {
    for (UiWidgetBox& k : kids_.items) k.render(ctx);
  }
  void debug_fmt(std::string& out) const { out += "PopupCross"; }
  WidgetNode node;

 private:
  ChildList kids_;
  // Indexed like the children: rects_ is written by layout and read by place, placed_ is written
  // by place and read by prepare_render.
  Rect rects_[4];
  UiWidgetRect placed_[4];
};

// The one device and queue that all scenes of a run share; each scene still gets a context and
// view of its own.
struct SceneGpu {
  std::shared_ptr<gpu::Device> dev;
  std::shared_ptr<gpu::Queue> queue;
};

// Status and frame passes until quiet (bounded), then one render into a PNG.
bool scene_png(UiView& view, const SceneGpu& g, const std::string& path) {
  // A status update can change what the next passes lay out, so the pair is repeated. All four
  // rounds run, with no early exit.
  for (int i = 0; i < 4; ++i) {
    StatusManager::update(0, true, view.root, view.ctx);
    view.run_frame_passes(false);
  }
  gpu::OffscreenSurface surface;
  gpu::SurfaceConfiguration sc;
  sc.format = gpu::TextureFormat::Rgba8Unorm;
  sc.width = kSceneW;
  sc.height = kSceneH;
  // CopySrc lets the finished texture be read back for the PNG.
  sc.usage =
      gpu::TextureUsage::RenderAttachment | gpu::TextureUsage::CopyDst | gpu::TextureUsage::CopySrc;
  surface.configure(g.dev, sc);
  view.window.surface = &surface;
  // Twice: a composited layer's cache is filled by the first frame and shown by the next.
  for (int i = 0; i < 2; ++i) {
    // The first round uses the passes already run above. The context lock belongs to one round, so
    // it is released before the passes run again.
    if (i == 1) view.run_frame_passes(false);
    auto d = view.ctx.lock();
    if (!UiView::render_to_gpu(*d, surface)) {
      fmt::print(stderr, "orb-ui-demo: the frame was not drawn\n");
      return false;
    }
  }
  // The surface is local to this function while the view lives on, so the view must not keep the
  // pointer.
  view.window.surface = nullptr;
  const std::vector<uint8_t> image = gpu::read_texture_rgba(g.dev, *surface.texture());
  if (auto w = gpu::write_png(path, kSceneW, kSceneH, image); !w) {
    fmt::print(stderr, "orb-ui-demo: {}\n", w.error().message());
    return false;
  }
  fmt::print("wrote {}\n", path);
  return true;
}

// Builds a view with the page as its only layer. Returns null, with the error printed, when no
// context can be made.
std::unique_ptr<UiView> scene_view(const SceneGpu& g, UiWidgetBox page, bool animations) {
  auto ctx = UiContext::create_with_gpu(
      {g.dev, g.queue, gpu::TextureFormat::Rgba8Unorm, kSceneW, kSceneH, 1.0f / 1.1f, 4});
  if (!ctx) {
    fmt::print(stderr, "orb-ui-demo: {}\n", ctx.error().message());
    return nullptr;
  }
  // Set before the page is pushed. It is on only for the half-open dialog, which needs a running
  // transition; the other scenes show their final state.
  ctx->lock()->meta.animations_enabled = animations ? 1 : 0;
  auto view = std::make_unique<UiView>(std::move(*ctx), make_widget<ViewRoot>());
  // The page becomes layer 0, which scene_open_dialog relies on.
  view_root_of(*view)->push_layer(std::move(page), view->input_focus, view->ctx);
  return view;
}

// One selectable label per string, in order. The region scenes find a label again by its index in
// this column, so nothing may be put between them.
UiWidgetBox scene_labels(const std::vector<std::string>& texts) {
  FlexColumn::Props col;
  col.ch_margin = 4;
  for (const std::string& t : texts) {
    TextRawProps p;
    p.text = UiStr::string(t);
    p.selectable = true;
    col.children.items.push_back(make_widget<TextRaw>(std::move(p)));
  }
  return make_widget<FlexColumn>(std::move(col));
}

// Opens a settings-like dialog on the view; the dialog widget.
Dialog* scene_open_dialog(UiView& view) {
  // No application loop runs here, so what the dialog posts is caught in this list and handled by
  // hand below.
  std::vector<AppEvent> posted;
  set_dialog_post([&](AppEvent ev) { posted.push_back(std::move(ev)); });
  auto [cfg, dlg] = new_dialog_state(scene_labels(
      {"Auto-close after launch", "Search window titles", "Pinyin search", "Icon size: 48"}));
  cfg.header = new_text_boxed(UiStr::str("Settings"));
  cfg.footer = new_text_boxed(UiStr::str("Changes are saved at once."));
  cfg.on_close = UiDialogRef::close_fn();
  cfg.close_button = true;
  UiDialogRef out;
  // The page's node is taken from layer 0, so the view must already hold its page.
  build_dialog(out, std::move(cfg), view_root_of(view)->layers()[0].widget.ui_node());
  // The hook refers to the local list, so it has to be removed before this function returns.
  set_dialog_post(nullptr);
  for (AppEvent& ev : posted) {
    // Only a request to push a top layer is carried out; other events are dropped. The widget is
    // released from its packet and owned by the new layer from here on.
    if (auto* p = ev.get_if<app_ev::PushTopLayer>()) {
      view_root_of(view)->push_layer(
          UiWidgetBox(std::unique_ptr<UiWidget>(p->packet.widget.release())), view.input_focus,
          view.ctx);
    }
  }
  // The new dialog is the topmost layer. If nothing was pushed this is still the page, which is no
  // Dialog, and callers test for null. The view owns the result.
  return view_root_of(view)->layers().back().widget.as_any_mut().downcast<Dialog>();
}

// Puts the suffix before the extension: "shot.png" with "-popups" gives "shot-popups.png". Without
// a dot the whole name is the stem, and the ending is .png in either case.
std::string scene_path(const std::string& out, const char* suffix) {
  const size_t dot = out.rfind('.');
  const std::string stem = dot == std::string::npos ? out : out.substr(0, dot);
  return stem + suffix + ".png";
}

}  // namespace

// Draws the scenes one after another on a shared device and returns 1 at the first that fails;
// pictures written before that stay on disk.
int run_dialogs(const std::string& out) {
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
  const SceneGpu g{device->first, device->second};
  const std::vector<std::string> body = {"A page behind the dialog", "with a few rows of text",
                                         "that the mask dims."};
  // The open dialog, and one half way through its opening.
  for (bool mid : {false, true}) {
    auto view =
        scene_view(g, make_widget<ScenePage>(scene_labels(body), Rect{20, 20, 400, 200}), mid);
    if (!view) return 1;
    Dialog* d = scene_open_dialog(*view);
    if (!d) return 1;
    // Sets the controller to the middle and applies the resulting value to the layer at once, so
    // that the picture does not depend on elapsed time. The controller must be set first, because
    // transition_value() is read after it.
    if (mid && d->st.trans) {
      d->st.trans->layer.controller.value = 0.5f;
      AnimatedLayer::apply(d->st.trans->layer.props, d->transition_value());
    }
    if (!scene_png(*view, g, mid ? scene_path(out, "-transition") : out)) return 1;
    fmt::print("dialog {}: transition value {:.3f}\n", mid ? "mid-transition" : "open",
               d->transition_value());
  }
  {
    auto view = scene_view(g,
                           make_widget<ScenePage>(make_widget<PopupCross>(),
                                                  Rect{0, 0, kSceneW * 1.1f, kSceneH * 1.1f}),
                           false);
    if (!view || !scene_png(*view, g, scene_path(out, "-popups"))) return 1;
  }
  {
    PopConfirmProps p;
    StyledBoxRawProps tb;
    tb.padding = {4, 8, 4, 8};
    tb.style.bg = UiColor::error();
    tb.style.radius = BorderRadius::all(3);
    tb.child = new_text_boxed(UiStr::str("Delete task"));
    p.child = make_widget<StyledBoxRaw>(std::move(tb));
    p.button_style = PopConfirmStyle::Danger;
    // The scene has no translations loaded: the button texts are given.
    p.confirm_btn_text = [] { return new_text_boxed(UiStr::str("Ok")); };
    p.cancel_btn_text = [] { return new_text_boxed(UiStr::str("Cancel")); };
    p.place = PopupSide::Below;
    auto pc = make_widget<PopConfirm>(std::move(p));
    // Taken before the box is moved into the page. The move hands over ownership only, so the
    // pointer stays good while the view lives.
    PopConfirm* w = pc.as_any_mut().downcast<PopConfirm>();
    auto view =
        scene_view(g, make_widget<ScenePage>(std::move(pc), Rect{180, 60, 400, 120}), false);
    if (!view) return 1;
    // The tap is passed straight to the widget with no ancestors. Its position (190, 70) lies just
    // inside the trigger, whose corner is at (180, 60), and it opens the confirmation before the
    // picture is taken.
    UiWidgetAncestors none;
    (void)w->handle_event(box_event_item(UiEvent::gesture(GestureEvent::at(
                                             GestureEvent::Tap, GestureEvent::kMouse, 190, 70)),
                                         w->node.ptr, 1),
                          none, view->ctx);
    if (!scene_png(*view, g, scene_path(out, "-confirm"))) return 1;
  }
  {
    std::vector<std::string> rows;
    for (int i = 0; i < 16; ++i) rows.push_back(fmt::format("Row {} of a scrollable page", i));
    // The wrap has to be in force while the scroll box is built: it puts a SelectRegion around the
    // content, which is looked up below. It is removed again right after, so later scroll boxes
    // are not affected.
    install_select_region_wrap();
    ScrollBoxProps sp;
    sp.child = scene_labels(rows);
    auto scroll = make_widget<VScrollBox>(std::move(sp));
    VScrollBox* box = scroll.as_any_mut().downcast<VScrollBox>();
    set_select_region_wrap(nullptr);
    auto view =
        scene_view(g, make_widget<ScenePage>(std::move(scroll), Rect{20, 20, 420, 300}), false);
    if (!view) return 1;
    // The labels have no rectangles until a first round of passes, and the drag points below are
    // computed from them.
    StatusManager::update(0, true, view->root, view->ctx);
    view->run_frame_passes(false);
    // The chain is scroll box, select region, column, label. A null region means that the content
    // was not wrapped.
    auto* region = box->children().get_mut(0).widget_mut().as_any_mut().downcast<SelectRegion>();
    if (!region) return 1;
    UiWidgetChildren& col = region->children().get_mut(0).widget_mut().children();
    // Indexes into the rows: the drag runs from "Row 2" to "Row 5".
    auto* a = col.get_mut(2).widget_mut().as_any_mut().downcast<TextRaw>();
    auto* b = col.get_mut(5).widget_mut().as_any_mut().downcast<TextRaw>();
    // Both points lie at half the height of their label, 40 and 60 units from its left edge, so
    // they fall within the text of the row.
    const Offset p{a->st.rect.left + 40, (a->st.rect.top + a->st.rect.bottom) / 2};
    const Offset q{b->st.rect.left + 60, (b->st.rect.top + b->st.rect.bottom) / 2};
    const SelectCycleReport rep = region->select_cycle(p, q, false);
    if (!scene_png(*view, g, scene_path(out, "-region"))) return 1;
    std::string text = region->selected_text();
    // Line breaks become bars so that the selection prints on one line.
    for (char& c : text) {
      if (c == '\n') c = '|';
    }
    fmt::print("region: \"{}\" in {} round(s)\n", text, rep.rounds);
  }
  return 0;
}

// Shows the page in a real window and keeps the loop running for `ms` milliseconds, so that a
// script can drag across it and copy. Returns 1 if the display, the GPU, the clipboard or the
// window cannot be had.
int show_region_in_x11(const char* display, int ms) {
  auto shell = x11::Shell::connect(display);
  if (!shell) {
    fmt::print(stderr, "orb-ui-demo: {}\n", shell.error().message);
    return 1;
  }
  // Feeds the X connection into the process main loop; the id is needed to detach it at the end.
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
  // Must come before the scroll box below is built, or its content would have no SelectRegion.
  install_select_region_wrap();
  AppCtxRef ctx = test_support::make_test_ctx();
  // The window is created through this context, so the GPU instance made for the same X connection
  // is stored in it first.
  ctx->lock().lock()->gpu_instance = *instance;
  TrTemplates::set_locale(*ctx);
  TrTemplates::add_resource(*ctx, framework_tr_resource());
  WindowAttributes attrs;
  attrs.title = "orb-ui-demo";
  attrs.inner_size = PhysicalSize{1000, 400};
  // The factory below captures this reference, so the shell must outlive the window.
  x11::Shell& sh = **shell;
  NativeWindowFactory native =
      [&sh](const WindowAttributes& a) -> std::expected<MadeNativeWindow, std::string> {
    auto n = create_shell_window(sh, a);
    if (!n) return std::unexpected(n.error().message);
    // Read before the window is moved into the result, since `n` no longer holds it afterwards.
    const WindowId id = (*n)->id();
    return MadeNativeWindow{std::move(*n), id};
  };
  std::vector<std::string> rows;
  for (int i = 0; i < 30; ++i) rows.push_back(fmt::format("Row {} of a scrollable page", i));
  ScrollBoxProps sp;
  sp.child = scene_labels(rows);
  auto scroll = make_widget<VScrollBox>(std::move(sp));
  VScrollBox* box = scroll.as_any_mut().downcast<VScrollBox>();
  auto page = make_widget<ScenePage>(std::move(scroll), Rect{20, 20, 600, 320});
  // Shared between this function and the task, so the task can still store its result if the wait
  // below gives up first. Empty means that creation has not finished.
  auto out = std::make_shared<std::optional<orblib::Result<std::shared_ptr<AppWindow>>>>();
  (void)orblib::task::spawn(
      [](AppCtxRef c, WindowAttributes a, ViewParts p, decltype(out) o) -> orblib::Future<void> {
        // The lambda captures nothing on purpose: its parameters live in the coroutine frame,
        // whereas captures would die with the temporary lambda while the coroutine is still
        // suspended.
        auto making = AppWindow::create(std::move(c), std::move(a), std::move(p));
        *o = co_await making;
      }(ctx, attrs, ViewParts{std::move(page), native}, out));
  test_support::run_until(
      ctx, [&] { return out->has_value(); }, std::chrono::seconds(20));
  // Covers both a wait that ran out after 20 seconds and a creation that reported an error.
  if (!out->has_value() || !out->value()) {
    fmt::print(stderr, "orb-ui-demo: no window\n");
    return 1;
  }
  std::shared_ptr<AppWindow> window = *out->value();
  // Makes the drag line appear once, although the condition is evaluated again and again.
  bool told = false;
  test_support::run_until(
      ctx,
      [&] {
        auto* region =
            box->children().get_mut(0).widget_mut().as_any_mut().downcast<SelectRegion>();
        // Returning false keeps the loop going. The condition never returns true, so the window
        // stays up for the full `ms`, before and after the line is printed.
        if (told || !region) return false;
        UiWidgetChildren& col = region->children().get_mut(0).widget_mut().children();
        auto* a = col.get_mut(2).widget_mut().as_any_mut().downcast<TextRaw>();
        auto* b = col.get_mut(5).widget_mut().as_any_mut().downcast<TextRaw>();
        // An empty rectangle means the labels are not laid out yet; the next call tries again.
        if (!a || !b || !(a->st.rect.right > a->st.rect.left)) return false;
        // Window pixels: the view's logical units times its scale; inside byte 6 of each row.
        const float scale = a->st.text.para.style.px_em / a->st.style.font_size;
        auto at = [&](TextRaw* t) {
          // The caret position is already in window pixels, so only the label's rectangle is
          // scaled. At scale 1.5 a label at left 20 with its caret at 45 gives x = 30 + 45 + 2 =
          // 77; the 2 moves the point past the caret, into the byte.
          const CaretPos p = TextRaw::caret_pos(t->st.text, 6, 1.0f);
          return std::pair<float, float>{t->st.rect.left * scale + p.x + 2,
                                         (t->st.rect.top + t->st.rect.bottom) / 2 * scale};
        };
        const auto [x0, y0] = at(a);
        const auto [x1, y1] = at(b);
        fmt::print("drag from {:.0f} {:.0f} to {:.0f} {:.0f}\n", x0, y0, x1, y1);
        // Output to a pipe is buffered, and the script must see the line while the window is still
        // open.
        std::fflush(stdout);
        told = true;
        return false;
      },
      std::chrono::milliseconds(ms));
  // The id is saved because the window reference is dropped before the close request, which needs
  // it.
  const WindowId id = window->id();
  window.reset();
  close_window(ctx, id);
  // Runs the loop 50 ms longer so that work set off by closing can still be processed.
  test_support::run_until(
      ctx, [] { return false; }, std::chrono::milliseconds(50));
  Clipboard::close();
  // Detaches the X source while the shell still exists; the shell is destroyed when this function
  // returns.
  process_event_loop()->main_loop.remove_source(source);
  return 0;
}

}  // namespace orbgui
