// The image widget: a still or animated picture in the view tree (app icons in result
// rows, task icons, pictures in lists). It learns the picture's size from the header first
// so layout does not jump, decodes only while on or near the screen (visible rows ahead of
// near ones, far ones cancelled), shares decoded pictures and their textures with every
// widget showing the same source, and steps animations only while it is drawn.
//
//   ImageWidgetProps p;
//   p.src = std::make_shared<const ImageSource>(ImageSource::path("/usr/share/pixmaps/a.png"));
//   p.object_fit = ObjectFit::Contain;
//   UiWidgetBox w = make_widget<ImageWidget>(ImageWidget::new_cached(std::move(p)));
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "orbgui/ui/image/image_cache.h"
#include "orbgui/ui/ui_widget/ui_widget_base.h"
#include "orblib/taskpool/prio_task_que.h"
#include "orblib/utils/image/anim_img_decode_task.h"

namespace orbgui {

enum class ObjectFit : uint8_t { Contain, Cover, Fill, None, ScaleDown };

// The displayed size of an image of `img` in a box of `box`.
Size object_fit_size(ObjectFit mode, Size box, Size img);

struct ImageWidgetProps {
  ObjectFit object_fit = ObjectFit::Contain;
  bool img_px_as_view_px = false;  // one image pixel is one device pixel
  bool no_px_align = false;        // draw at the exact fitted position
  float scale = 1;                 // applied to the image's size before fitting
  std::shared_ptr<const ImageSource> src;
  // 0 never opens the viewer; 1 on a double tap or long press, and on a tap when the
  // smaller side exceeds 32; 2 or more on all three.
  uint8_t viewer_trigger = 0;
};

// Decode priorities by visibility.
inline constexpr int32_t kImageDecodeVisible = 100;
inline constexpr int32_t kImageDecodeNear = 10;

// The playback of an animated picture, stepped one frame at a time from the prepare pass.
struct ImageAnim {
  std::optional<orblib::image_utils::AnimImgDecodeTask> task;
  uint64_t next_frame = 1;                 // what the next request asks for, from 1
  bool requested = false;                  // a frame was asked for and has not arrived
  uint64_t due_us = 0;                     // when the next frame may be asked for (steady clock)
  std::optional<orblib::CancelFlag> wake;  // the timer that marks the node at `due_us`
};

struct ImgData {
  std::shared_ptr<const ImageSource> src;
  StillPicture still;  // pixels: the shared still, or the current frame's own
  uint32_t width = 0;
  uint32_t height = 0;
  bool resized = false;
  std::shared_ptr<ImageAnim> anim;
};

// Where a size probe or a decode leaves its result (any thread, under the lock).
struct ImageResultSlot {
  struct Data {
    bool finished = false;
    bool err = false;
    std::optional<ImageSize> size;
    std::optional<StillPicture> still;
    std::optional<orblib::image_utils::AnimImgDecodeTask> anim;
    std::optional<orblib::image_utils::FrameStep> frame;  // the animation slot
  };
  orblib::TinyLockRaw<Data> data;
};

struct ImageWidgetState {
  bool err = false;
  std::shared_ptr<ImageResultSlot> decoding;
  std::optional<orblib::PrioTaskHandle> decode_handle;
  std::shared_ptr<std::atomic<int32_t>> decode_prio;  // what the queued decode reports
  std::optional<ImgData> img;
  std::optional<ImageTextureHandle> texture;   // a still's, shared per window
  std::optional<RenderTexture> frame_texture;  // an animation frame's own
  std::shared_ptr<const ImageSource> src;
  std::optional<ImageSize> size;             // from the header, before any pixels
  std::optional<orblib::CancelFlag> cancel;  // owner side of the current probe or decode
  // The animation's slot, kept after the decode's slot is released.
  std::shared_ptr<ImageResultSlot> anim_slot;
};

class ImageWidget final : public UiWidgetBase<ImageWidget> {
 public:
  static ImageWidget new_cached(ImageWidgetProps props);
  ImageWidget(ImageWidget&&) noexcept = default;
  ~ImageWidget() override;

  // The image's size in view units: the picture's, or the header's until pixels arrive.
  std::optional<Size> view_size(const UiContextMeta& meta) const;

  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) override;
  UiWidgetRect place_impl(const Rect& rect, UiContextData& ctx) override;
  void prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) override;
  void render_impl(UiContextData& ctx) override;
  void on_status_change(UiWidgetAncestors& ancestors, UiContext& ctx) override;
  UiEventResult handle_event(UiEventItemBox item, UiWidgetAncestors& ancestors,
                             UiContext& ctx) override;

  // The rectangle drawn for the placed one: fitted, centred, snapped unless no_px_align.
  std::optional<Rect> draw_rect(const UiContextMeta& meta) const;
  // Whether a gesture of `kind` opens the viewer at the placed size.
  bool triggers_viewer(uint16_t gesture_kind) const;

  WidgetNode node;
  ImageWidgetProps props;
  ImageWidgetState st;
  void debug_fmt(std::string& out) const;

 private:
  explicit ImageWidget(ImageWidgetProps p) : props(std::move(p)) {}
  void take_frame(orblib::image_utils::FrameStep step);
  void step_animation();

  Rect rect_;
};

// Replaces what a trigger opens (by default the viewer in a dialog); tests record.
using ImageViewerOpener = std::function<void(UiNodePtr opener, ImageSource src)>;
void set_image_viewer_opener(ImageViewerOpener opener);

// The queue decodes go through (the process-wide one unless a test or bench sets its own).
const std::shared_ptr<orblib::PrioTaskQue>& image_decode_queue();
void set_image_decode_queue(std::shared_ptr<orblib::PrioTaskQue> q);
// Called as each queued decode starts, with its priority then (tests count the classes).
void set_image_decode_start_hook(std::function<void(int32_t priority)> hook);

}  // namespace orbgui
