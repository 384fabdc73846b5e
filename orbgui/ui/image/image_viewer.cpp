/*
 * Shows one picture, still or animated, that can be zoomed, dragged, scrolled and flung, with its
 * own scrollbars and an optional tool bar. Mounting starts a detached decode task that reads the
 * source on blocking threads and hands its results to the widget through `viewer_post`; the
 * setters there store pixels and drop the texture. The next prepare pass picks the zoom if one is
 * due and uploads the pixels, and render draws them clipped to the viewport. Events change just
 * the zoom and pan in `st`, from which the picture's rectangle, the pan limits and the thumbs are
 * derived anew.
 */
#include "orbgui/ui/image/image_viewer.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "orbgui/ui/icon/icon_widget.h"
#include "orbgui/ui/ui_components/dialog/dialog.h"
#include "orbgui/ui/ui_context/ui_context_data.h"
#include "orbgui/ui/ui_event/ui_event.h"
#include "orbgui/ui/ui_geometry/rounded_rect.h"
#include "orbgui/ui/ui_view/widget_tasks.h"
#include "orbgui/ui/ui_widgets/button.h"
#include "orbgui/ui/ui_widgets/containers.h"
#include "orbgui/ui/ui_widgets/flex_container.h"
#include "orbgui/ui/ui_widgets/layout_boxes.h"
#include "orbgui/ui/ui_widgets/styled_box.h"
#include "orblib/common/try.h"
#include "orblib/macros/logger.h"
#include "orblib/task/task.h"

namespace orbgui {

namespace {

constexpr std::string_view kLogTarget = "orbgui::ui::ui_widgets::image_viewer";

// Two circular arrows: the reset button.
constexpr std::string_view kViewerResetSvg =
    R"(<svg width="24" height="24" viewBox="0 0 24 24" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round"><path d="M4.5 12a7.5 7.5 0 0 1 12.8-5.3"/><path d="M17.3 3v3.7h-3.7"/><path d="M19.5 12a7.5 7.5 0 0 1-12.8 5.3"/><path d="M6.7 21v-3.7h3.7"/></svg>)";
constexpr std::string_view kViewerZoomInSvg =
    R"(<svg width="24" height="24" viewBox="0 0 24 24" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round"><path d="M10.5 3.75a6.75 6.75 0 1 0 0 13.5a6.75 6.75 0 1 0 0-13.5z"/><path d="M15.3 15.3 21 21M10.5 7.5v6M7.5 10.5h6"/></svg>)";
constexpr std::string_view kViewerZoomOutSvg =
    R"(<svg width="24" height="24" viewBox="0 0 24 24" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round"><path d="M10.5 3.75a6.75 6.75 0 1 0 0 13.5a6.75 6.75 0 1 0 0-13.5z"/><path d="M15.3 15.3 21 21M7.5 10.5h6"/></svg>)";

// These three sizes are used twice: to build the bar, and in `prepare_render_impl` to work out
// where its buttons lie. A change to the bar's layout has to be made in both places.
constexpr float kToolIcon = 16;
constexpr float kToolBoxPad = 10;  // around the row
constexpr float kToolGap = 4;

// A 16-unit pictogram in an icon button (insets 3) that runs `action` on the nearest
// viewer above it.
UiWidgetBox viewer_tool_button(std::string_view svg, uint8_t action) {
  IconProps ip;
  ip.icon = IconBytes::of_static(svg);
  ip.size = kToolIcon;
  ip.color = UiColor::val(Color::rgba(0x0F, 0x17, 0x2A, 255));
  IconButtonOpts<ButtonOnClickFull> o;
  o.icon_widget = make_widget<Icon>(std::move(ip));
  o.insets = BoxInsets{3, 3, 3, 3};
  o.on_click = [action](ButtonRaw<ButtonOnClickFull>&, UiWidgetAncestors& a, UiContext&) {
    if (auto* v = nearest_ancestor<ImageViewer>(a)) v->tool_action(action);
  };
  return icon_button(std::move(o));
}

UiWidgetBox viewer_tool_bar() {
  auto kids = std::make_unique<ChildList>();
  // The order here is the order of `tool_rects_`, which `prepare_render_impl` fills from left to
  // right.
  kids->items.push_back(viewer_tool_button(kViewerZoomInSvg, 0));
  kids->items.push_back(viewer_tool_button(kViewerZoomOutSvg, 1));
  kids->items.push_back(viewer_tool_button(kViewerResetSvg, 2));
  FlexContainerRawProps<BoxedChildren> row;
  row.flex.main_size = FlexMainSize::Min;
  row.ch_margin = kToolGap;
  row.children = std::move(kids);
  StyledBoxRawProps box;
  box.padding = BoxInsets{kToolBoxPad, kToolBoxPad, kToolBoxPad, kToolBoxPad};
  box.style.bg = UiColor::val(Color::rgba(255, 255, 255, 235));
  box.style.radius = BorderRadius::all(6);
  box.style.shadow.shadow = Shadow{Color::rgba(0, 0, 0, 255), {1, 1}, 3};
  box.child = FlexContainerRaw<UiAxisHorizontal>::new_boxed(std::move(row));
  return make_widget<StyledBoxRaw>(std::move(box));
}

// A limit below 0 is lifted to 0 first, because std::clamp is undefined when its upper bound is
// under the lower one.
float viewer_clamp(float v, float hi) {
  return std::clamp(v, 0.0f, std::max(hi, 0.0f));
}

// Allocated once and never destroyed, like the hook below, so a detached decode task that posts
// while the process exits still finds a live mutex.
std::mutex& viewer_post_mu() {
  static auto* m = new std::mutex();
  return *m;
}
ImageViewerPost& viewer_post_hook() {
  static auto* p = new ImageViewerPost();
  return *p;
}

// Runs `fn` on the viewer that `node` holds, through the installed hook or, when there is none,
// through `post_callback`. Decode results reach the widget by this route, so the decode threads
// don't touch its state themselves.
void viewer_post(UiNodePtr node, std::function<void(ImageViewer&)> fn) {
  ImageViewerPost hook;
  {
    // The hook is copied under the lock and called after it is released. A hook may thus call
    // `set_image_viewer_post` without a deadlock, and replacing it meanwhile doesn't destroy the
    // copy that is running.
    std::lock_guard lock(viewer_post_mu());
    hook = viewer_post_hook();
  }
  if (hook) {
    hook(std::move(node), std::move(fn));
    return;
  }
  post_callback(*node, [fn = std::move(fn)](WidgetAccess* a) {
    // Null access means there is no widget to reach any more, so the result is dropped.
    if (!a) return;
    // A node that no longer holds a viewer ignores the result.
    if (auto* v = a->widget->widget_mut().as_any_mut().downcast<ImageViewer>()) fn(*v);
  });
}

// Probes the source, then takes the animation or the still path. Parameters are taken by value
// because the coroutine outlives its caller's frame. The cancel flag is looked at again after each
// wait, since the viewer may have lost interest while the blocking job ran.
orblib::Future<void> viewer_decode_task(ImageSource src, UiNodePtr node,
                                        orblib::CancelFlag cancel) {
  using orblib::image_utils::AnimKind;
  auto probe = orblib::task::spawn_blocking([src] { return probe_anim_kind(src); });
  auto kind = co_await probe;
  if (cancel.is_cancelled()) co_return;
  // A failed probe isn't reported here: it falls through to the still path, whose own read or
  // decode then logs the error.
  if (kind && *kind != AnimKind::None) {
    auto start = orblib::task::spawn_blocking([src, node, cancel] {
      return orblib::image_utils::AnimImgDecodeTask::start(
          src, [node, cancel](orblib::image_utils::FrameStep step) {
            // This callback goes on being called after the coroutine has finished, so it holds its
            // own copies of the node and the flag and checks the flag at each step.
            if (cancel.is_cancelled()) return;
            auto* f = std::get_if<orblib::image_utils::AnimFrame>(&step);
            if (f == nullptr) {
              if (auto* e = std::get_if<orblib::image_utils::FrameStepError>(&step)) {
                ORB_ERROR("Failed to create animation decoder: {}", e->message);
              }
              // The end: back to the first frame (the decode thread reopens the decoder), then
              // play on from there, so the animation loops.
              viewer_post(node, [](ImageViewer& v) {
                if (!v.st.anim) return;
                v.st.replay = true;
                v.st.anim->show_frame(1);
              });
              return;
            }
            // A frame without pixels is skipped, so the one before it stays on screen.
            if (!f->pixels || f->pixels->empty()) return;
            viewer_post(node, [w = f->width, h = f->height, px = f->pixels](ImageViewer& v) {
              v.set_frame(w, h, px);
            });
          });
    });
    auto anim = co_await start;
    if (cancel.is_cancelled()) co_return;
    if (!anim) {
      ORB_ERROR("Failed to create animation decoder: {}", anim.error().message());
      co_return;
    }
    // The callback is kept in a std::function, which must be able to copy its target, so the task
    // travels in a shared_ptr. The callback moves the task out and is therefore good for a single
    // run.
    auto shared = std::make_shared<orblib::image_utils::AnimImgDecodeTask>(std::move(*anim));
    viewer_post(node, [shared](ImageViewer& v) { v.set_animation(std::move(*shared)); });
    co_return;
  }
  auto job =
      orblib::task::spawn_blocking([src]() -> orblib::Result<orblib::image_utils::LoadedImage> {
        // The size probe comes before the full read, so a header that declares a zero or
        // over-budget size ends the job with an error before the whole source is loaded.
        auto size = ORB_TRY(probe_source_size(src));
        auto bytes = ORB_TRY(read_image_source(src, kMaxImageSourceBytes, true));
        std::optional<orblib::image_utils::FormatHint> hint;
        // Only a source with a file path gives the decoder a format hint; the others are decoded
        // without one.
        if (const auto* p = src.file_path()) hint = *p;
        std::optional<ImageSize> target;
        if (size && std::max(size->width, size->height) > kMaxDecodedSide) {
          const double f = static_cast<double>(kMaxDecodedSide) / 2 /
                           static_cast<double>(std::max(size->width, size->height));
          // Both sides are scaled by the same factor and truncated, with 1 as the floor. For a
          // 20000 × 3 strip f is 0.2048, so the short side comes to 0.61, truncates to 0 and is
          // lifted to 1 instead of asking for an empty picture.
          target = ImageSize{std::max<uint32_t>(1, static_cast<uint32_t>(size->width * f)),
                             std::max<uint32_t>(1, static_cast<uint32_t>(size->height * f))};
        }
        return orblib::image_utils::load_image_scaled(bytes.bytes, hint, target);
      });
  auto img = co_await job;
  if (cancel.is_cancelled()) co_return;
  if (!img) {
    ORB_ERROR("Failed to decode image: {}", img.error().message());
    co_return;
  }
  // Shared and const, so copying the callback copies a pointer and not the pixels.
  auto px = std::make_shared<const std::vector<uint8_t>>(std::move(img->pixels));
  viewer_post(node,
              [w = img->width, h = img->height, px](ImageViewer& v) { v.set_still(w, h, px); });
}

}  // namespace

// The last branch takes whatever alternative the others don't name and dereferences it, so that
// alternative must hold a source. A new alternative that isn't pointer-like needs its own branch
// here.
ImageSource ImageViewerSrc::to_source() const {
  return std::visit(
      [](const auto& s) -> ImageSource {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, std::filesystem::path>) {
          return ImageSource::path(s);
        } else if constexpr (std::is_same_v<T, ImageSource::SharedBytes>) {
          return ImageSource::shared_bytes(s);
        } else if constexpr (std::is_same_v<T, std::span<const uint8_t>>) {
          return ImageSource::static_bytes(s);
        } else {
          return *s;
        }
      },
      v);
}

// Takes the content size and the area, and returns the horizontal flag first. A bar on one axis
// takes room from the other and can make the second bar necessary. If bars were 10 thick, 395 ×
// 320 content in a 400 × 300 area would be too tall, and the 390 left beside the vertical bar
// would be too narrow, so both show. Content that exactly fills the area needs none.
ViewerBars viewer_bars_needed(Size c, Size a) {
  if (c.height > a.height) return {c.width > a.width - kViewerBar, true};
  if (c.width > a.width) return {true, c.height > a.height - kViewerBar};
  return {};
}

// The bars are cut from the right and bottom edges. In an area thinner than a bar the result has
// zero width or height, not a negative one.
Rect viewer_viewport(const Rect& area, ViewerBars bars) {
  Rect r = area;
  if (bars.v) r.right = std::max(r.left, r.right - kViewerBar);
  if (bars.h) r.bottom = std::max(r.top, r.bottom - kViewerBar);
  return r;
}

// The zoom at which the whole picture just fits: 800 × 600 in 400 × 400 gives min(0.5, 0.67) =
// 0.5. The negated tests also catch NaN, and such a size or an empty one gives 1, which avoids a
// division by zero.
float viewer_whole_fit(Size img, Size vp) {
  if (!(img.width > 0) || !(img.height > 0)) return 1;
  return std::min(vp.width / img.width, vp.height / img.height);
}

float viewer_fit_zoom(Size img, Size vp) {
  return std::max(kViewerFitShare * viewer_whole_fit(img, vp), kViewerMinZoom);
}

// The length grows from `min_len` towards the full track as more of the content is visible, and
// the offset maps the pan range onto the free part of the track. With track 100, content 400 and
// minimum 20, the length is 20 + 80 × 0.25 = 40; pan 150 of 300 puts it at 150 × 60 / 300 = 30.
// Content that fits fills the track, and an empty track gives an empty thumb.
ViewerThumb viewer_thumb(float track, float content, float pan, float min_len) {
  if (!(track > 0)) return {};
  if (!(content > track)) return {0, track};
  const float len = std::min(track, min_len + (track - min_len) * track / content);
  const float off = pan * (track - len) / (content - track);
  return {std::clamp(std::isfinite(off) ? off : 0.0f, 0.0f, track - len), len};
}

ImageViewer::ImageViewer(ImageViewerProps p) : props(std::move(p)) {
  // Pointer, hover, gestures, magnify and pinch.
  node.ptr->add_ev_flags(WidgetEventFlags::POINTER | WidgetEventFlags::HOVER |
                         WidgetEventFlags::GESTURE | WidgetEventFlags::PINCH);
  load.node = node.ptr;
  if (props.src) {
    // The source moves over to the loader as entry 0, marked pending until `on_mounted` starts it;
    // `props.src` is cleared because it isn't read again.
    load.sources.push_back(props.src->to_source());
    load.pending = 0;
    props.src.reset();
  }
  if (props.show_tool_bar) tool_bar_.child = viewer_tool_bar();
}

ImageViewer::~ImageViewer() = default;

// `fit_zoom` can exceed the usual limit for a tiny picture: 10 × 10 in a 1000 × 1000 viewport fits
// at 100. The limit rises with it, so such a picture can still be enlarged until it fills the
// view.
float ImageViewer::max_zoom() const {
  return std::max(kViewerMaxZoom, st.fit_zoom);
}

// Rounded up to whole device pixels, so the edges fall on the pixel grid. A 101 wide picture at
// zoom 0.5 and scale 1.5 covers 75.75 device pixels, becomes 76, and is 50.67 wide in layout
// units. `lp_ratio` is a divisor here and must not be 0.
Size ImageViewer::content_size() const {
  if (!st.img) return {0, 0};
  const float s = st.lp_ratio;
  return {std::ceil(static_cast<float>(st.img->width) * st.zoom * s) / s,
          std::ceil(static_cast<float>(st.img->height) * st.zoom * s) / s};
}

// An axis on which the picture fits gets 0, which pins its pan to 0.
Offset ImageViewer::max_pan() const {
  const Size c = content_size();
  const Rect vp = viewport();
  return {std::max(0.0f, c.width - vp.width()), std::max(0.0f, c.height - vp.height())};
}

// Each axis is handled on its own: a picture smaller than the viewport is centred and its pan
// ignored, a larger one is shifted by the pan. Just the drawn position is rounded to device
// pixels; `st.pan` keeps its fraction, so slow moves still add up.
Rect ImageViewer::image_rect() const {
  const Size c = content_size();
  const Rect vp = viewport();
  const float s = st.lp_ratio;
  const float px = std::round(st.pan.x * s) / s;
  const float py = std::round(st.pan.y * s) / s;
  const float x = c.width < vp.width() ? vp.left + (vp.width() - c.width) / 2 : vp.left - px;
  const float y = c.height < vp.height() ? vp.top + (vp.height() - c.height) / 2 : vp.top - py;
  return Rect::from_xywh(x, y, c.width, c.height);
}

void ImageViewer::clamp_pan() {
  const Offset m = max_pan();
  st.pan = {viewer_clamp(st.pan.x, m.x), viewer_clamp(st.pan.y, m.y)};
}

void ImageViewer::stop_momentum() {
  st.mx.reset();
  st.my.reset();
}

// Keeps the picture point under `focus`, measured from the viewport's corner, in place. Going from
// zoom 1 to 2 with focus 100 and pan 50, the point at 150 moves to 300, so the pan becomes 200. At
// the edges the pan limit wins and the point may shift. Returns false, with nothing changed, for a
// NaN zoom or one equal to the present zoom within float precision.
bool ImageViewer::zoom_to(float zoom, Offset focus) {
  const float z = std::clamp(zoom, kViewerMinZoom, max_zoom());
  if (!std::isfinite(z) || std::abs(z - st.zoom) < 0x1p-23f) return false;
  const float old = st.zoom;
  const Offset before = st.pan;
  st.zoom = z;
  // Must follow the assignment of `st.zoom`, because the pan limits depend on the new content
  // size.
  const Offset m = max_pan();
  st.pan = {viewer_clamp((focus.x + before.x) / old * z - focus.x, m.x),
            viewer_clamp((focus.y + before.y) / old * z - focus.y, m.y)};
  return true;
}

void ImageViewer::tool_action(uint8_t action) {
  const Rect vp = viewport();
  const Offset centre{vp.width() / 2, vp.height() / 2};
  bool changed = false;
  switch (action) {
    case 0:
      changed = zoom_to(st.zoom * kViewerZoomStep, centre);
      break;
    case 1:
      changed = zoom_to(st.zoom / kViewerZoomStep, centre);
      break;
    case 2:
      // The reset only requests a new fit: the next `prepare_render_impl` sees `zoom_need_init`
      // and sets the real zoom. Clearing `user_adjusted` lets later resizes refit the picture
      // again.
      st.zoom = 1;
      st.pan = {};
      st.zoom_need_init = true;
      st.user_adjusted = false;
      changed = true;
      break;
    default:
      return;
  }
  if (action != 2 && changed) st.user_adjusted = true;
  if (changed) refresh();
}

void ImageViewer::set_still(uint32_t w, uint32_t h,
                            std::shared_ptr<const std::vector<uint8_t>> px) {
  // Dropping the animation also makes `set_frame` ignore frames of it that are still on their way.
  st.anim.reset();
  st.img = ImageSize{w, h};
  st.pixels = std::move(px);
  st.texture.reset();
  st.zoom_need_init = true;
  node.ptr->mark(false);
}

// The task has to be stored before frames count, as `set_frame` drops those that come while
// `st.anim` is empty. The old picture stays up until the first frame replaces it.
void ImageViewer::set_animation(orblib::image_utils::AnimImgDecodeTask task) {
  st.anim = std::move(task);
  st.first_frame_loaded = false;
  st.zoom_need_init = true;
  st.anim->play();
  node.ptr->mark(false);
}

void ImageViewer::set_frame(uint32_t w, uint32_t h,
                            std::shared_ptr<const std::vector<uint8_t>> px) {
  if (!st.anim) return;
  // A refit is asked for only when the frame size changes; otherwise each frame would throw away
  // the user's zoom and pan.
  if (!st.img || st.img->width != w || st.img->height != h) st.zoom_need_init = true;
  st.img = ImageSize{w, h};
  st.pixels = std::move(px);
  st.texture.reset();
  st.first_frame_loaded = true;
  // After the end of the animation the viewer asks for frame 1 with `replay` set. Its arrival
  // restarts playback here, and the exchange clears the flag so that the following frames don't
  // restart it again.
  if (std::exchange(st.replay, false)) st.anim->play();
  node.ptr->mark(false);
}

void ImageViewer::refresh() {
  clamp_pan();
  node.ptr->mark(false);
}

void ImageViewer::on_mounted(UiContext& ctx) {
  // Set before anything is loaded, since the size and position sums divide by it; `update_impl`
  // keeps it current afterwards.
  st.lp_ratio = ctx.lock()->meta.view_scale.scale;
  image_viewer_on_mounted(load, 0, image_viewer_decode_spawn());
}

void ImageViewer::update_impl(UiContextData& ctx) {
  st.lp_ratio = ctx.meta.view_scale.scale;
  if (tool_bar_.child) tool_bar_.child.update(ctx);
}

// Takes all the space offered. On an axis without a limit it uses the view's size, since an
// infinite rectangle could not be placed.
UnitLayoutRes ImageViewer::layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) {
  const float w = std::isinf(info.width) ? meta.view_scale.width : info.width;
  const float h = std::isinf(info.height) ? meta.view_scale.height : info.height;
  return {info.pos, {w, h}};
}

UiWidgetRect ImageViewer::place_impl(const Rect& rect, UiContextData&) {
  area_ = rect;
  return UiWidgetRect::both(rect);
}

void ImageViewer::prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) {
  register_node_rect(rect, ctx);
  const float s = ctx.meta.view_scale.scale;
  const Size size = area_.size();
  const float moved =
      std::hypot(size.width - st.fitted_area.width, size.height - st.fitted_area.height);
  // Changes of up to 0.2 device pixel don't count as a resize, so layout rounding can't trigger a
  // refit. The comparison is with the area of the last fit, not of the last frame, so slow
  // resizing adds up and is noticed.
  const bool resized = moved > 0.2f / s;
  if (st.img && (st.zoom_need_init || (resized && !st.user_adjusted))) {
    const Size img{static_cast<float>(st.img->width), static_cast<float>(st.img->height)};
    // The viewport left after the bars the picture needed at the zoom it had.
    const Rect vp = viewport();
    // With no room yet, `zoom_need_init` stays set and the fit is tried again at a later prepare.
    if (vp.width() > 0 && vp.height() > 0) {
      st.fit_zoom = viewer_whole_fit(img, vp.size());
      st.zoom = props.initial_zoom ? std::clamp(*props.initial_zoom, kViewerMinZoom, kViewerMaxZoom)
                                   : viewer_fit_zoom(img, vp.size());
      st.zoom_need_init = false;
      st.pan = {};
      st.fitted_area = size;
    }
  }
  // The setters have no GPU at hand and just clear the texture, so the upload happens here, once
  // for each new set of pixels.
  if (st.pixels && !st.texture && ctx.gpu && st.img) {
    st.texture = upload_rgba_texture(*ctx.gpu, st.img->width, st.img->height, *st.pixels);
  }
  if (tool_bar_.child) {
    // Its own size, at the bottom-right corner inset by 10.
    const Size t = tool_bar_.child.layout({area_.pos(), INFINITY, INFINITY}, ctx.meta).size;
    const Rect at = Rect::from_xywh(area_.right - kViewerToolInset - t.width,
                                    area_.bottom - kViewerToolInset - t.height, t.width, t.height);
    (void)place_child_with_offset(at, tool_bar_.child, ctx);
    // The buttons' places (16 and insets of 3, 4 apart, inside the padding), for tools that
    // aim at them.
    tool_box_ = at;
    // 16 plus 3 on either side is 22, and with the gap of 4 the buttons start 10, 36 and 62 from
    // the box's left edge.
    constexpr float kButton = kToolIcon + 6;
    for (size_t i = 0; i < 3; ++i) {
      tool_rects_[i] =
          Rect::from_xywh(at.left + kToolBoxPad + static_cast<float>(i) * (kButton + kToolGap),
                          at.top + kToolBoxPad, kButton, kButton);
    }
  }
}

void ImageViewer::render_bars(UiContextData& ctx) {
  const ViewerBars b = bars();
  if (!b.h && !b.v) return;
  const ScrollbarStyle& style = ctx.meta.theme().scrollbar;
  const Size c = content_size();
  const Rect vp = viewport();
  // A thumb is never thicker than the bar; a theme without a positive thickness gets the full bar.
  // Thinner thumbs are centred across the track below.
  const float t = std::min(style.thickness > 0 ? style.thickness : kViewerBar, kViewerBar);
  std::vector<Offset> pts;
  auto capsule = [&](const Rect& r, uint32_t color) {
    pts.clear();
    rounded_rect_fill_vertices(r, ctx.meta.view_scale.scale, pts,
                               std::min(r.width(), r.height()) / 2);
    (void)RenderLayer::push_colored_ops(ctx, pts, color);
  };
  if (b.v) {
    // The track ends at the viewport's edge, not the area's, so when both bars show they leave the
    // corner between them free.
    const Rect track{area_.right - kViewerBar, area_.top, area_.right, vp.bottom};
    Renderer::fill_rect(ctx, track, style.track_color.to_u32());
    const ViewerThumb th = viewer_thumb(track.height(), c.height, st.pan.y, style.min_thumb_len);
    const float x = track.left + (kViewerBar - t) / 2;
    capsule({x, track.top + th.offset, x + t, track.top + th.offset + th.len},
            style.thumb_color.to_u32());
  }
  if (b.h) {
    const Rect track{area_.left, area_.bottom - kViewerBar, vp.right, area_.bottom};
    Renderer::fill_rect(ctx, track, style.track_color.to_u32());
    const ViewerThumb th = viewer_thumb(track.width(), c.width, st.pan.x, style.min_thumb_len);
    const float y = track.top + (kViewerBar - t) / 2;
    capsule({track.left + th.offset, y, track.left + th.offset + th.len, y + t},
            style.thumb_color.to_u32());
  }
}

void ImageViewer::render_impl(UiContextData& ctx) {
  if (st.texture && st.img) {
    // The picture stays inside the viewport: the bars and the tool bar lie over the area.
    const Rect vis = viewport().clip_to(Renderers::current_clip(ctx));
    if (!rect_is_empty(vis)) {
      auto [prev, n] = RenderOps::push_clip(Renderers::current(ctx), ctx.render, vis);
      RenderRecord rec = Renderers::push_bitmap_quad(ctx, *st.texture, image_rect());
      rec.token.reset();
      RenderOps::pop_clip(Renderers::current(ctx), ctx.render, prev, n);
    }
    render_bars(ctx);
  }
  if (tool_bar_.child) tool_bar_.child.run_render(ctx);
}

void ImageViewer::on_status_change(UiWidgetAncestors&, UiContext&) {
  clamp_pan();
}

// Consumes whatever it gets, except for a scroll that has some distance left over. Gestures leave
// the first switch and are handled by the second one.
UiEventResult ImageViewer::handle_event(UiEventItemBox item, UiWidgetAncestors&, UiContext&) {
  UiEvent& ev = item->ev;
  const Rect vp = viewport();
  switch (ev.kind) {
    case UiEventKind::POINTER_MOVE:
      if (const auto* p = std::get_if<ui_ev::Point>(&ev.payload)) st.pointer_pos = {p->x, p->y};
      return {UiEventResult::STOP, nullptr};
    case UiEventKind::SCROLL: {
      auto* s = std::get_if<ui_ev::Scroll>(&ev.payload);
      if (s == nullptr) return {UiEventResult::STOP, nullptr};
      const Offset m = max_pan();
      const Offset before = st.pan;
      // A positive delta lowers the pan. At pan 30 a dy of 50 brings the pan to 0 and uses 30, so
      // 20 stays in the event for an outer container.
      const float nx = viewer_clamp(st.pan.x - s->dx, m.x);
      const float ny = viewer_clamp(st.pan.y - s->dy, m.y);
      // What did not fit goes back with the event, for scroll containers outside.
      s->dx -= before.x - nx;
      s->dy -= before.y - ny;
      st.pan = {nx, ny};
      if (st.pan.x != before.x || st.pan.y != before.y) {
        st.user_adjusted = true;
        refresh();
      }
      // The tolerance keeps float residue of a fully used scroll from reaching the outer
      // container.
      if (std::abs(s->dx) > 1e-4f || std::abs(s->dy) > 1e-4f) {
        return {UiEventResult::NOT_CONSUMED, std::move(item)};
      }
      return {UiEventResult::STOP, nullptr};
    }
    case UiEventKind::PINCH_GESTURE: {
      const auto* p = std::get_if<ui_ev::Pinch>(&ev.payload);
      if (p == nullptr) return {UiEventResult::STOP, nullptr};
      stop_momentum();
      clamp_pan();
      if (p->phase == 0) {
        st.base_zoom = st.zoom;
        st.accumulated = 0;
        st.pinch_active = true;
        return {UiEventResult::STOP, nullptr};
      }
      // A move without a start has no base zoom to refer to and is ignored.
      if (p->phase == 1 && !st.pinch_active) return {UiEventResult::STOP, nullptr};
      if (p->phase <= 2) st.accumulated += p->delta;
      // The deltas are summed and applied to the zoom at the start: from zoom 2, deltas of 0.1 and
      // 0.15 give 1.25 × 2 = 2.5. It is computed before the end phase clears the sum, so the last
      // delta still counts.
      const float target = static_cast<float>((1 + st.accumulated) * st.base_zoom);
      if (p->phase >= 2) {
        st.pinch_active = false;
        st.accumulated = 0;
      }
      if (zoom_to(target, {st.pointer_pos.x - vp.left, st.pointer_pos.y - vp.top})) {
        st.user_adjusted = true;
        refresh();
      }
      return {UiEventResult::STOP, nullptr};
    }
    case UiEventKind::PINCH_TOUCH: {
      const auto* p = std::get_if<ui_ev::PinchTouch>(&ev.payload);
      if (p == nullptr) return {UiEventResult::STOP, nullptr};
      stop_momentum();
      if (p->phase == 0) {
        st.pinch_base_zoom = st.zoom;
        // Marked at the touch itself, so a resize during the pinch doesn't refit the picture under
        // the fingers.
        st.user_adjusted = true;
      } else if (p->phase == 1 &&
                 zoom_to(st.pinch_base_zoom * p->scale, {p->cx - vp.left, p->cy - vp.top})) {
        st.user_adjusted = true;
        refresh();
      }
      return {UiEventResult::STOP, nullptr};
    }
    case UiEventKind::GESTURE:
      break;
    default:
      return {UiEventResult::STOP, nullptr};
  }
  const auto* g = std::get_if<GestureEvent>(&ev.payload);
  if (g == nullptr) return {UiEventResult::STOP, nullptr};
  const Offset at{g->x, g->y};
  const uint64_t now = item->time;
  switch (g->kind) {
    case GestureEvent::DragStart: {
      const ViewerBars b = bars();
      st.drag_start = at;
      st.drag_start_pan = st.pan;
      // Where both bars are present, a press in the corner between them takes the vertical one. A
      // drag is of one kind for its whole length, fixed here.
      if (b.v && at.x >= area_.right - kViewerBar) {
        st.is_v_scrolling = true;
      } else if (b.h && at.y >= area_.bottom - kViewerBar) {
        st.is_h_scrolling = true;
      } else {
        st.is_dragging = true;
        st.last_drag_pos = at;
        // Pressing on the picture stops a running fling, and the trackers begin with the pan at
        // this moment so that the release speed covers this drag alone.
        st.mx.reset();
        st.my.reset();
        st.mx.drag_tracker.add(st.pan.x, now);
        st.my.drag_tracker.add(st.pan.y, now);
      }
      return {UiEventResult::STOP, nullptr};
    }
    case GestureEvent::DragMove: {
      const Offset m = max_pan();
      const Offset before = st.pan;
      if (st.is_dragging) {
        st.pan = {viewer_clamp(st.pan.x - (at.x - st.last_drag_pos.x), m.x),
                  viewer_clamp(st.pan.y - (at.y - st.last_drag_pos.y), m.y)};
        // Updated even when the pan was stopped at an edge, so turning back moves the picture at
        // once instead of first undoing the overshoot.
        st.last_drag_pos = at;
        st.mx.drag_tracker.add(st.pan.x, now);
        st.my.drag_tracker.add(st.pan.y, now);
      } else if (st.is_v_scrolling || st.is_h_scrolling) {
        const bool v = st.is_v_scrolling;
        const float L = v ? vp.height() : vp.width();
        const float C = v ? content_size().height : content_size().width;
        const float thumb = L * L / C;
        const float d = v ? at.y - st.drag_start.y : at.x - st.drag_start.x;
        // Holds only when the content is longer than the track, and so also guards the division
        // below. The pan is worked out from where the drag began, so errors don't pile up over the
        // moves.
        if (L - thumb > 0) {
          const float p = (v ? st.drag_start_pan.y : st.drag_start_pan.x) +
                          d / (L - thumb) * std::max(C - L, 0.0f);
          (v ? st.pan.y : st.pan.x) = viewer_clamp(p, v ? m.y : m.x);
        }
      }
      if (st.pan.x != before.x || st.pan.y != before.y) {
        st.user_adjusted = true;
        refresh();
      }
      return {UiEventResult::STOP, nullptr};
    }
    case GestureEvent::DragEnd: {
      if (st.is_dragging) {
        const float sx = st.mx.drag_tracker.release_speed();
        const float sy = st.my.drag_tracker.release_speed();
        // The trackers' speed is along the pan; inertia's positive speed runs towards 0.
        if (std::abs(sx) >= ScrollMomentum::kMinFlingSpeed) st.mx.start_inertia(now, -sx);
        if (std::abs(sy) >= ScrollMomentum::kMinFlingSpeed) st.my.start_inertia(now, -sy);
        // Ticks are requested only while a fling runs; `on_tick` takes the flag off again. Bar
        // drags have no fling.
        if (st.mx.is_active() || st.my.is_active()) node.ptr->add_ev_flags(WidgetEventFlags::TICK);
      }
      st.is_dragging = st.is_h_scrolling = st.is_v_scrolling = false;
      return {UiEventResult::STOP, nullptr};
    }
    default:
      return {UiEventResult::STOP, nullptr};
  }
}

void ImageViewer::on_tick(uint64_t now_us, UiWidgetAncestors&, UiContext&) {
  const Offset m = max_pan();
  const Offset before = st.pan;
  // Two separate statements, so both axes advance on each tick; joining them with || would skip
  // the second while the first still moves.
  const bool ax = st.mx.is_active() && st.mx.step(st.pan.x, now_us, m.x);
  const bool ay = st.my.is_active() && st.my.step(st.pan.y, now_us, m.y);
  if (st.pan.x != before.x || st.pan.y != before.y) node.ptr->mark(false);
  if (!ax && !ay) {
    node.ptr->remove_ev_flags(WidgetEventFlags::TICK);
    // While a drag is on, the pan belongs to the drag handler, which clamps it itself.
    if (!st.is_dragging) clamp_pan();
  }
}

void ImageViewer::debug_fmt(std::string& out) const {
  out += "ImageViewer { zoom: " + std::to_string(st.zoom) + ", pan: (" + std::to_string(st.pan.x) +
         ", " + std::to_string(st.pan.y) + ") }";
}

// Builds the viewer centred in a dialog with a close icon laid over it, opens it, and finishes
// when the dialog has closed. Until then the coroutine's frame keeps the dialog state alive.
orblib::Future<void> ImageViewer::show_in_dialog(UiNodePtr opener, ImageViewerProps props) {
  auto viewer = std::make_unique<ImageViewer>(std::move(props));
  viewer->node.ptr->set_flags(112);
  ExpandProps ep;
  ep.child = UiWidgetBox(std::move(viewer));
  CenterProps cp;
  cp.child = make_widget<Expand>(std::move(ep));
  DialogState ds = new_dialog_state();
  // One close callback shared by the icon and the dialog's `on_close`, so both ways of closing run
  // the same code.
  SharedDialogClose close =
      std::make_shared<orblib::TinyLockRaw<DialogCloseCallback>>(UiDialogRef::close_fn());
  StyledBoxRawProps row;
  row.padding = BoxInsets{12, 12, 12, 12};
  row.child = inline_svg_icon_widget(ds.dlg, close);
  LayOverProps lp;
  lp.base = make_widget<Center>(std::move(cp));
  lp.over = SafeArea::new_boxed(make_widget<StyledBoxRaw>(std::move(row)));
  DialogProps dp;
  dp.on_close = [close](const UiDialogRef& d) {
    // Copied out first, so the lock is already released when the callback runs.
    DialogCloseCallback cb = *close->lock();
    if (cb) cb(d);
  };
  dp.child = make_widget<LayOver>(std::move(lp));
  dp.trigger_wg = opener;
  dp.bg = UiColor::fg_with_alpha(0xa0);
  dp.mask_close = true;
  dp.animation = true;
  UiDialogRef out = ds.dlg;
  UiDialog::open(out, opener, ds.cfg.node, *ds.cfg.feedback, *ds.cfg.on_closed, std::move(dp));
  auto closed = ds.dlg.on_closed.wait();
  co_await closed;
}

// Returns at once; the detached task lives until the dialog closes.
void open_image_viewer_dialog(UiNodePtr opener, ImageSource src) {
  ImageViewerProps p;
  p.src = ImageViewerSrc::dyn(std::move(src));
  p.show_tool_bar = true;
  orblib::task::spawn(ImageViewer::show_in_dialog(std::move(opener), std::move(p))).detach();
}

// The spawned task is detached, so the cancel flag is the caller's only way to stop it.
ImageLoadSpawn image_viewer_decode_spawn() {
  return [](ImageSource src, UiNodePtr node, orblib::CancelFlag cancel) {
    orblib::task::spawn(viewer_decode_task(std::move(src), std::move(node), std::move(cancel)))
        .detach();
  };
}

// Applies to later posts; an empty function brings back the default route through `post_callback`.
void set_image_viewer_post(ImageViewerPost post) {
  std::lock_guard lock(viewer_post_mu());
  viewer_post_hook() = std::move(post);
}

}  // namespace orbgui
