// The image viewer: one still or animated picture in a zoomable, pannable viewport with
// scroll bars, kinetic panning, trackpad magnify, touch pinch and an optional tool bar
// (zoom in, zoom out, reset). Decoding runs on the shared runtime behind the viewer's
// `start_load` (text_hooks.h); results come back to the UI thread as posted callbacks.
//
//   ImageViewerProps p;
//   p.src = ImageViewerSrc::path("/tmp/a.png");
//   p.show_tool_bar = true;
//   UiWidgetBox v = make_widget<ImageViewer>(std::move(p));
//
// The zoom range is [0.05, max(20, whole-picture fit)]: a tiny picture fitted far above 20
// must not shrink at the first zoom-in.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <variant>

#include "orbgui/ui/image/image_cache.h"
#include "orbgui/ui/ui_text/text_hooks.h"
#include "orbgui/ui/ui_widget/ui_widget_base.h"
#include "orbgui/ui/ui_widgets/scroll_momentum.h"
#include "orblib/task/future.h"
#include "orblib/utils/image/anim_img_decode_task.h"

namespace orbgui {

inline constexpr float kViewerMinZoom = 0.05f;
inline constexpr float kViewerMaxZoom = 20.0f;
inline constexpr float kViewerZoomStep = 1.25f;
inline constexpr float kViewerBar = 8.0f;         // scroll bar thickness and hit band
inline constexpr float kViewerToolInset = 10.0f;  // tool bar from the bottom-right corner
inline constexpr float kViewerFitShare = 0.9f;    // the initial fit's share of the viewport

// Where the viewer's picture comes from.
struct ImageViewerSrc {
  std::variant<std::filesystem::path, ImageSource::SharedBytes, std::span<const uint8_t>,
               std::shared_ptr<const ImageSource>>
      v;
  static ImageViewerSrc path(std::filesystem::path p) { return {std::move(p)}; }
  static ImageViewerSrc bytes(ImageSource::SharedBytes b) { return {std::move(b)}; }
  static ImageViewerSrc static_bytes(std::span<const uint8_t> b) { return {b}; }
  // A factory of readers (any `ImageSource`, shared).
  static ImageViewerSrc dyn(ImageSource s) {
    return {std::make_shared<const ImageSource>(std::move(s))};
  }
  ImageSource to_source() const;
};

struct ImageViewerProps {
  std::optional<ImageViewerSrc> src;
  std::optional<float> initial_zoom;
  bool show_tool_bar = false;
};

// Which bars the zoomed content needs in an area: one bar's 8 px can make the other needed.
struct ViewerBars {
  bool h = false;
  bool v = false;
  friend bool operator==(const ViewerBars&, const ViewerBars&) = default;
};
ViewerBars viewer_bars_needed(Size content, Size area);
// The area less the bars.
Rect viewer_viewport(const Rect& area, ViewerBars bars);
// The initial zoom of a picture in a viewport: 90 % of the whole-picture fit, at least 0.05
// (no upper bound: a tiny picture may start far above 20).
float viewer_fit_zoom(Size img, Size viewport);
// The scale at which the whole picture just fits the viewport.
float viewer_whole_fit(Size img, Size viewport);

// A thumb along a track: its length and its offset from the track's start. When the
// content does not pass the track (a bar shown only because the other one took 8 px), the
// offset is 0 and the thumb fills the track.
struct ViewerThumb {
  float offset = 0;
  float len = 0;
};
ViewerThumb viewer_thumb(float track, float content, float pan, float min_len);

class ImageViewer final : public UiWidgetBase<ImageViewer> {
 public:
  explicit ImageViewer(ImageViewerProps p);
  ~ImageViewer() override;

  // Opens a viewer full-window in a dialog from `opener` (mask: the foreground at alpha
  // 0xa0, a close cross over the top right); ends when the dialog closes.
  static orblib::Future<void> show_in_dialog(UiNodePtr opener, ImageViewerProps props);

  // The highest zoom for the current picture: 20, or the whole-picture fit when higher.
  float max_zoom() const;
  // Zooms about `focus` (relative to the viewport origin); whether zoom or pan moved.
  bool zoom_to(float zoom, Offset focus);
  // Tool bar actions: 0 zoom in, 1 zoom out, 2 reset.
  void tool_action(uint8_t action);

  // Results of the decode, on the UI thread.
  void set_still(uint32_t w, uint32_t h, std::shared_ptr<const std::vector<uint8_t>> px);
  void set_animation(orblib::image_utils::AnimImgDecodeTask task);
  void set_frame(uint32_t w, uint32_t h, std::shared_ptr<const std::vector<uint8_t>> px);

  // Geometry of the current state.
  Size content_size() const;
  ViewerBars bars() const { return viewer_bars_needed(content_size(), area_.size()); }
  Rect viewport() const { return viewer_viewport(area_, bars()); }
  Offset max_pan() const;
  Rect image_rect() const;
  const Rect& area() const { return area_; }
  // The tool bar's button rectangles (after a prepare pass).
  const std::array<Rect, 3>& tool_rects() const { return tool_rects_; }
  const Rect& tool_box() const { return tool_box_; }
  UiWidgetChildren& children() override { return tool_bar_; }

  void on_mounted(UiContext& ctx) override;
  void update_impl(UiContextData& ctx) override;
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) override;
  UiWidgetRect place_impl(const Rect& rect, UiContextData& ctx) override;
  void prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) override;
  void render_impl(UiContextData& ctx) override;
  void on_status_change(UiWidgetAncestors& ancestors, UiContext& ctx) override;
  UiEventResult handle_event(UiEventItemBox item, UiWidgetAncestors& ancestors,
                             UiContext& ctx) override;
  void on_tick(uint64_t now_us, UiWidgetAncestors& ancestors, UiContext& ctx) override;

  WidgetNode node;
  ImageViewerProps props;
  ImageViewerLoad load;  // what `start_load` reads and replaces

  struct State {
    float zoom = 1;
    float pinch_base_zoom = 1;
    float fit_zoom = 0;  // the whole-picture fit of the last fit, for the zoom range
    Offset pan;
    std::optional<ImageSize> img;
    std::shared_ptr<const std::vector<uint8_t>> pixels;
    std::optional<RenderTexture> texture;
    std::optional<orblib::image_utils::AnimImgDecodeTask> anim;
    bool first_frame_loaded = false;
    bool replay = false;  // back at frame 1 after the end: play on when it arrives
    bool zoom_need_init = false;
    bool user_adjusted = false;
    bool is_dragging = false;
    bool is_h_scrolling = false;
    bool is_v_scrolling = false;
    Offset drag_start, drag_start_pan, last_drag_pos, pointer_pos;
    ScrollMomentum mx, my;
    // Trackpad magnify.
    float base_zoom = 1;
    double accumulated = 0;
    bool pinch_active = false;
    Size fitted_area;  // the area size of the last fit
    float lp_ratio = 1;
  } st;
  void debug_fmt(std::string& out) const;

 private:
  void refresh();
  void clamp_pan();
  void stop_momentum();
  void render_bars(UiContextData& ctx);

  Rect area_;
  // Three icon buttons in a row, in a padded box with a shadow; none without a tool bar.
  OptionalChild tool_bar_;
  std::array<Rect, 3> tool_rects_{};
  Rect tool_box_;
};

// What an image widget's viewer trigger runs: `show_in_dialog` with the tool bar, on the
// runtime.
void open_image_viewer_dialog(UiNodePtr opener, ImageSource src);

// The real decoder behind `start_load`: classifies the picture by its first 12 bytes,
// decodes a still whole or opens the animation, and posts the result to the viewer.
ImageLoadSpawn image_viewer_decode_spawn();
// How results reach the viewer's widget; tests run them by hand.
using ImageViewerPost = std::function<void(UiNodePtr node, std::function<void(ImageViewer&)> fn)>;
void set_image_viewer_post(ImageViewerPost post);

}  // namespace orbgui
