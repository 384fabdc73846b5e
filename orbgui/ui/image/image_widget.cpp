/*
 * Shows one still or animated picture and decodes it only while the widget is in or near the
 * current clip. Construction either takes a cached variant or starts a size probe, and later
 * prepare passes queue, reprioritise or drop the decode. Background coroutines never touch the
 * widget: they write into a shared result slot and mark the node, and on_status_change moves the
 * result into the widget's state. The next prepare pass uploads a texture, which render then
 * draws. Animations reuse the slot for one frame at a time, requested in prepare and taken over in
 * on_status_change.
 */
#include "orbgui/ui/image/image_widget.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>

#include "orbgui/ui/image/image_viewer.h"
#include "orbgui/ui/ui_context/ui_context_data.h"
#include "orbgui/ui/ui_event/ui_event.h"
#include "orbgui/ui/ui_geometry/pixel_snap.h"
#include "orblib/common/try.h"
#include "orblib/task/task.h"
#include "orblib/task/timer.h"

namespace orbgui {

using orblib::image_utils::AnimFrame;
using orblib::image_utils::AnimImgDecodeTask;
using orblib::image_utils::AnimKind;
using orblib::image_utils::FrameStep;
using orblib::image_utils::FrameStepError;

// Compares the width-to-height ratios to find the limiting side. A 100x100 picture in a 200x100
// box has ratios 1 and 2, so Contain gives 100x100 and Cover gives 200x200. An empty picture (0x0)
// makes the ratio NaN, so callers must check that the result is finite.
Size object_fit_size(ObjectFit mode, Size box, Size img) {
  const float rb = box.width / box.height;
  const float ri = img.width / img.height;
  switch (mode) {
    case ObjectFit::Contain:
      return rb >= ri ? Size{ri * box.height, box.height} : Size{box.width, box.width / ri};
    case ObjectFit::Cover:
      return rb >= ri ? Size{box.width, box.width / ri} : Size{ri * box.height, box.height};
    case ObjectFit::Fill:
      return box;
    case ObjectFit::None:
      return img;
    // Contain, but never enlarged: a 50x50 picture in a 200x100 box would grow to 100x100, so its
    // own size is returned. Comparing widths is enough because Contain keeps the ratio.
    case ObjectFit::ScaleDown: {
      const Size c = object_fit_size(ObjectFit::Contain, box, img);
      return c.width > img.width ? img : c;
    }
  }
  return box;
}

namespace {

// Process-wide settings; mu guards each field, as setters and decode tasks may run on different
// threads.
struct ImageWidgetHooks {
  std::mutex mu;
  ImageViewerOpener opener;
  std::shared_ptr<orblib::PrioTaskQue> queue;
  std::function<void(int32_t)> start_hook;
};

ImageWidgetHooks& image_widget_hooks() {
  // Never deleted, so a task still running during static destruction can use the hooks.
  static auto* h = new ImageWidgetHooks();
  return *h;
}

// The steady clock keeps frame timing unaffected by changes to the wall clock.
uint64_t image_steady_us() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// A reader factory over a shared source: what the viewer gets as its dynamic source.
class SharedSourceFactory final : public orblib::image_utils::ReaderFactory {
 public:
  explicit SharedSourceFactory(std::shared_ptr<const ImageSource> s) : src_(std::move(s)) {}
  orblib::Result<std::unique_ptr<orblib::io::Reader>> open() override {
    return src_->open_reader();
  }
  // A clone shares the same source and does not copy the picture data.
  std::unique_ptr<ReaderFactory> clone() const override {
    return std::make_unique<SharedSourceFactory>(src_);
  }

 private:
  std::shared_ptr<const ImageSource> src_;
};

// Sets the flag and the result under one lock, so the UI thread cannot see finished without its
// outcome.
void image_slot_store(ImageResultSlot& slot, const std::function<void(ImageResultSlot::Data&)>& f) {
  auto g = slot.data.lock();
  g->finished = true;
  f(*g);
}

// The arguments are taken by value so that they live in the coroutine frame across the co_await,
// even if the widget is gone by then.
orblib::Future<void> image_probe_task(std::shared_ptr<const ImageSource> src,
                                      std::shared_ptr<ImageResultSlot> slot, UiNodePtr node,
                                      orblib::CancelFlag cancel) {
  auto job = orblib::task::spawn_blocking([src] { return probe_source_size(*src); });
  auto r = co_await job;
  if (cancel.is_cancelled()) co_return;
  image_slot_store(*slot, [&](ImageResultSlot::Data& d) {
    // A probe may succeed without finding a size. The slot is then merely finished, which still
    // lets the widget go on to its decode.
    if (!r) {
      d.err = true;
    } else if (*r) {
      d.size = **r;
    }
  });
  node->mark_need_update();
}

// Finds out first whether the picture is animated, then opens the animation or decodes the still.
// Cancellation is checked again after each co_await, because the widget may have dropped the
// decode in the meantime; a cancelled task stores nothing.
orblib::Future<void> image_decode_task(std::shared_ptr<const ImageSource> src,
                                       std::shared_ptr<ImageResultSlot> slot, UiNodePtr node,
                                       orblib::CancelFlag cancel,
                                       std::shared_ptr<std::atomic<int32_t>> prio) {
  if (cancel.is_cancelled()) co_return;
  // Prepare passes update this atomic as the widget moves, so the counters and the hook get the
  // latest stored priority.
  const int32_t p = prio->load(std::memory_order_relaxed);
  (p >= kImageDecodeVisible ? image_decode_counters().started_visible
                            : image_decode_counters().started_near)
      .fetch_add(1, std::memory_order_relaxed);
  {
    // The hook is copied under the lock and called outside it, so it may call the setters below
    // without deadlock.
    std::function<void(int32_t)> hook;
    {
      std::lock_guard lock(image_widget_hooks().mu);
      hook = image_widget_hooks().start_hook;
    }
    if (hook) hook(p);
  }
  auto kind_job = orblib::task::spawn_blocking([src] { return probe_anim_kind(*src); });
  auto kind = co_await kind_job;
  if (cancel.is_cancelled()) co_return;
  if (!kind) {
    image_slot_store(*slot, [](ImageResultSlot::Data& d) { d.err = true; });
    node->mark_need_update();
    co_return;
  }
  if (*kind != AnimKind::None) {
    // The slot will hold the animation task, so a strong reference in that task's callback could
    // keep both alive. With a weak one, frames that arrive after the widget let go of the slot are
    // discarded.
    std::weak_ptr<ImageResultSlot> weak = slot;
    auto start = orblib::task::spawn_blocking([src, weak, node, cancel] {
      image_decode_counters().animated.fetch_add(1, std::memory_order_relaxed);
      return AnimImgDecodeTask::start(*src, [weak, node, cancel](FrameStep step) {
        if (cancel.is_cancelled()) return;
        auto s = weak.lock();
        if (!s) return;
        // There is room for one frame only. That is enough because step_animation requests no
        // further frame until take_frame has handled this one. The finished flag is left alone.
        s->data.lock()->frame = std::move(step);
        node->mark_need_update();
      });
    });
    auto anim = co_await start;
    if (cancel.is_cancelled()) co_return;
    image_slot_store(*slot, [&](ImageResultSlot::Data& d) {
      if (anim) {
        d.anim = std::move(*anim);
      } else {
        d.err = true;
      }
    });
    node->mark_need_update();
    co_return;
  }
  auto decode = decode_still_cached(*src, src->identity(src.get()), cancel);
  auto still = co_await decode;
  if (cancel.is_cancelled()) co_return;
  image_slot_store(*slot, [&](ImageResultSlot::Data& d) {
    if (still) {
      d.still = std::move(*still);
    } else {
      d.err = true;
    }
  });
  node->mark_need_update();
}

// Marks the node once the frame's pause is over, so the next prepare pass may step.
orblib::Future<void> image_anim_wake(UiNodePtr node, uint64_t delay_us, orblib::CancelFlag cancel) {
  auto pause = orblib::task::sleep_for(std::chrono::microseconds(delay_us));
  co_await pause;
  if (!cancel.is_cancelled()) node->mark(false);
}

}  // namespace

// An empty opener restores the default, the viewer dialog opened in handle_event.
void set_image_viewer_opener(ImageViewerOpener opener) {
  std::lock_guard lock(image_widget_hooks().mu);
  image_widget_hooks().opener = std::move(opener);
}

const std::shared_ptr<orblib::PrioTaskQue>& image_decode_queue() {
  std::lock_guard lock(image_widget_hooks().mu);
  if (image_widget_hooks().queue) return image_widget_hooks().queue;
  return orblib::PrioTaskQue::global();
}

// A null queue returns decoding to the global one.
void set_image_decode_queue(std::shared_ptr<orblib::PrioTaskQue> q) {
  std::lock_guard lock(image_widget_hooks().mu);
  image_widget_hooks().queue = std::move(q);
}

void set_image_decode_start_hook(std::function<void(int32_t)> hook) {
  std::lock_guard lock(image_widget_hooks().mu);
  image_widget_hooks().start_hook = std::move(hook);
}

// Leaves the widget in one of three states: no source and nothing to do, a picture ready from the
// cache, or a running size probe.
ImageWidget ImageWidget::new_cached(ImageWidgetProps p) {
  ImageWidget w(std::move(p));
  if (w.props.viewer_trigger != 0) w.node.ptr->add_ev_flags(WidgetEventFlags::GESTURE);
  if (!w.props.src) return w;
  w.st.src = w.props.src;
  if (auto hit = largest_cached_variant(w.props.src->identity(w.props.src.get()))) {
    ImgData img;
    img.src = w.props.src;
    img.width = (*hit)->width;
    img.height = (*hit)->height;
    img.resized = (*hit)->resized;
    img.still.pixels = (*hit)->pixels;
    img.still.width = img.width;
    img.still.height = img.height;
    // Moved last because the lines above still read through the hit.
    img.still.cached = std::move(*hit);
    w.st.size = ImageSize{img.width, img.height};
    w.st.img = std::move(img);
    return w;
  }
  // The probe's slot sits where a decode's slot would, so prepare passes start no decode until the
  // probe has finished.
  w.st.decoding = std::make_shared<ImageResultSlot>();
  auto [owner, job] = orblib::cancel_flag_pair();
  w.st.cancel = std::move(owner);
  // The detached task holds its own references to source, slot and node, and so does not depend on
  // the address of the widget being returned.
  orblib::task::spawn(image_probe_task(w.props.src, w.st.decoding, w.node.ptr, std::move(job)))
      .detach();
  return w;
}

ImageWidget::~ImageWidget() = default;

// The decoded picture wins over the probed size. An animation whose first frame has not arrived
// may have width 0 and then falls back to the probe; with neither there is no size.
std::optional<Size> ImageWidget::view_size(const UiContextMeta& meta) const {
  float w = 0;
  float h = 0;
  if (st.img && st.img->width > 0) {
    w = static_cast<float>(st.img->width);
    h = static_cast<float>(st.img->height);
  } else if (st.size) {
    w = static_cast<float>(st.size->width);
    h = static_cast<float>(st.size->height);
  } else {
    return std::nullopt;
  }
  // With img_px_as_view_px, a view scale of 2 and props.scale 1, a picture 400 pixels wide takes
  // 200 view units; without the flag it takes 400.
  const float f = (props.img_px_as_view_px ? 1.0f / meta.view_scale.scale : 1.0f) * props.scale;
  return Size{w * f, h * f};
}

UnitLayoutRes ImageWidget::layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) {
  const auto img = view_size(meta);
  // Until a size is known the widget takes no space.
  if (!img) return {info.pos, {0, 0}};
  // An unbounded axis would put infinity into the fit, so the view's own extent stands in for it.
  const float lw = std::isinf(info.width) ? meta.view_scale.width : info.width;
  const float lh = std::isinf(info.height) ? meta.view_scale.height : info.height;
  Size s = object_fit_size(props.object_fit, {lw, lh}, *img);
  if (!std::isfinite(s.width) || !std::isfinite(s.height)) s = {0, 0};
  return {info.pos, s};
}

UiWidgetRect ImageWidget::place_impl(const Rect& rect, UiContextData&) {
  rect_ = rect;
  return UiWidgetRect::both(rect);
}

// With a picture, advances the animation and uploads the texture; without one, manages the decode
// by distance from the clip.
void ImageWidget::prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) {
  register_node_rect(rect, ctx);
  if (st.img) {
    const uint8_t where = rect.reactive.proximity(Renderers::current_clip(ctx));
    // Frames are requested only while the widget is in the clip, so an animation scrolled away
    // stops decoding and later goes on from next_frame.
    if (st.img->anim && where == 0) step_animation();
    const bool has_texture = st.img->anim ? st.frame_texture.has_value() : st.texture.has_value();
    // Without a GPU or before the first frame there is nothing to upload; a later pass tries
    // again.
    if (has_texture || !ctx.gpu || !st.img->still.pixels || st.img->still.pixels->empty()) return;
    const auto& px = st.img->still.pixels;
    // Animation frames bypass the shared cache, since each texture is replaced by the next
    // frame's.
    if (st.img->anim) {
      st.frame_texture = upload_rgba_texture(*ctx.gpu, st.img->width, st.img->height, *px);
      return;
    }
    ImageTextureCache& cache = image_texture_cache();
    // The key uses the address of the pixel buffer. The entry also stores px, so that address
    // cannot be reused by another picture while the entry lives.
    const ImageTextureKey key{ctx.context_identity, px.get()};
    if (auto hit = cache.get(key)) {
      st.texture = std::move(*hit);
    } else {
      st.texture = cache.insert(
          key, {upload_rgba_texture(*ctx.gpu, st.img->width, st.img->height, *px), px});
    }
    return;
  }
  int32_t prio = 0;
  switch (rect.reactive.proximity(Renderers::current_clip(ctx))) {
    case 0:
      prio = kImageDecodeVisible;
      break;
    case 1:
      prio = kImageDecodeNear;
      break;
    default:
      // Too far away: the decode is given up, and a late result would land in a slot this widget
      // no longer reads. A running size probe has no handle and carries on. The spent handle of a
      // failed decode is cleared here too, so the picture is queued again when it comes back near.
      if (st.decode_handle) {
        st.decode_handle.reset();
        st.decoding.reset();
        st.cancel.reset();
      }
      return;
  }
  if (st.decode_handle) {
    // The atomic informs the task itself, while set_priority informs the queue.
    st.decode_prio->store(prio, std::memory_order_relaxed);
    st.decode_handle->set_priority(prio);
    return;
  }
  // A slot without a handle means the size probe is still running.
  if (st.decoding || !st.src) return;
  st.decoding = std::make_shared<ImageResultSlot>();
  auto [owner, job] = orblib::cancel_flag_pair();
  st.cancel = std::move(owner);
  st.err = false;
  st.decode_prio = std::make_shared<std::atomic<int32_t>>(prio);
  st.decode_handle = image_decode_queue()->push(
      prio, image_decode_task(st.src, st.decoding, node.ptr, std::move(job), st.decode_prio));
}

// The requested flag allows one request at a time, and due_us holds the next one back until the
// current frame's pause is over.
void ImageWidget::step_animation() {
  ImageAnim& a = *st.img->anim;
  if (!a.task || a.requested || image_steady_us() < a.due_us) return;
  a.requested = true;
  a.task->show_frame(a.next_frame);
}

// Traced for three frames: after the third, next_frame is 4; that request brings no pixels, so it
// returns to 1 and the loop restarts. With a single frame, the request for frame 2 fails and the
// task is dropped.
void ImageWidget::take_frame(FrameStep step) {
  ImageAnim& a = *st.img->anim;
  a.requested = false;
  if (auto* f = std::get_if<AnimFrame>(&step); f && f->pixels && !f->pixels->empty()) {
    st.img->still.pixels = f->pixels;
    st.img->width = st.img->still.width = f->width;
    st.img->height = st.img->still.height = f->height;
    // Without this the prepare pass would find a texture and never upload the new pixels.
    st.frame_texture.reset();
    ++a.next_frame;
    const uint64_t pause_us = orblib::image_utils::anim_frame_pause_ns(f->delay_ns) / 1000;
    // The pause counts from the arrival of the frame, so slow decoding stretches the animation and
    // causes no burst of catch-up frames.
    a.due_us = image_steady_us() + pause_us;
    auto [owner, job] = orblib::cancel_flag_pair();
    a.wake = std::move(owner);
    orblib::task::spawn(image_anim_wake(node.ptr, pause_us, std::move(job))).detach();
    // This mark gets the new frame drawn now; the wake task's mark comes later and lets the next
    // one be requested.
    node.ptr->mark(false);
    return;
  }
  // Past the last frame (or a frame that fails): play again from the first, which reopens
  // the decoder. A failing first frame ends the animation; a single frame stays up.
  if (a.next_frame <= 2) {
    // step_animation returns early on the empty task, and the last good pixels stay in st.img.
    a.task.reset();
    return;
  }
  a.next_frame = 1;
  node.ptr->mark(false);
}

void ImageWidget::on_status_change(UiWidgetAncestors&, UiContext&) {
  if (st.decoding) {
    ImageResultSlot::Data d;
    {
      // Results are moved out under the lock and applied after it is released, so a decode thread
      // waits only briefly.
      auto g = st.decoding->data.lock();
      // Tested before finished, because a successful decode sets both; the second branch is for
      // probe results and failures.
      if (g->still || g->anim) {
        d.still = std::exchange(g->still, std::nullopt);
        d.anim = std::exchange(g->anim, std::nullopt);
      } else if (g->finished) {
        d.finished = true;
        d.err = g->err;
        d.size = g->size;
      }
    }
    if (d.still || d.anim) {
      ImgData img;
      img.src = st.src;
      if (d.still) {
        img.width = d.still->width;
        img.height = d.still->height;
        img.resized = d.still->resized;
        img.still = std::move(*d.still);
      } else {
        img.anim = std::make_shared<ImageAnim>();
        img.anim->task = std::move(*d.anim);
        // No frame has been decoded yet, so the probed size keeps the layout in place until the
        // first one arrives.
        if (st.size) {
          img.width = st.size->width;
          img.height = st.size->height;
        }
        // The frame callback holds the slot only weakly, so this reference must be set before
        // st.decoding is reset below, or no frame would get through.
        st.anim_slot = st.decoding;
      }
      st.img = std::move(img);
      st.texture.reset();
      st.frame_texture.reset();
      st.decoding.reset();
      st.decode_handle.reset();
      node.ptr->mark(false);
    } else if (d.finished) {
      // After a failed probe there is no handle, so the next prepare pass may still queue a
      // decode, which clears err.
      if (d.err) st.err = true;
      if (d.size) st.size = d.size;
      // A failed decode keeps its spent handle: the picture is not tried again while the
      // widget lives.
      st.decoding.reset();
      node.ptr->mark(false);
    }
  }
  if (st.img && st.img->anim && st.anim_slot) {
    // The lock lasts only for this statement and is free again before take_frame runs.
    std::optional<FrameStep> step = std::exchange(st.anim_slot->data.lock()->frame, std::nullopt);
    if (step) take_frame(std::move(*step));
  }
}

// Fits again into the placed rectangle, which may differ from the layout size. Cover can reach
// beyond it: a 200x200 result centred in a 200x100 rectangle sticks out by 50 at the top and the
// bottom.
std::optional<Rect> ImageWidget::draw_rect(const UiContextMeta& meta) const {
  const auto img = view_size(meta);
  if (!img) return std::nullopt;
  const Size fit = object_fit_size(props.object_fit, rect_.size(), *img);
  if (!std::isfinite(fit.width) || !std::isfinite(fit.height)) return std::nullopt;
  Rect r = Rect::from_center_size(rect_.center(), fit);
  if (!props.no_px_align) r = pixel_snap_rect(r, meta.view_scale.scale);
  return r;
}

void ImageWidget::render_impl(UiContextData& ctx) {
  if (!st.img || !rect_.overlaps(Renderers::current_clip(ctx))) return;
  const RenderTexture* t = nullptr;
  // An animation's current frame comes first; stills use the shared cache entry.
  if (st.frame_texture) {
    t = &*st.frame_texture;
  } else if (st.texture) {
    t = &(*st.texture)->texture;
  }
  if (t == nullptr) return;
  const auto r = draw_rect(ctx.meta);
  if (!r) return;
  RenderRecord rec = Renderers::push_bitmap_quad(ctx, *t, *r);
  rec.token.reset();
}

// With trigger 1 a plain tap counts only if the shorter side exceeds 32, so a 32x200 picture
// ignores it and a 33x200 one opens. Double taps and long presses count at either size. Other
// non-zero values accept all three gestures.
bool ImageWidget::triggers_viewer(uint16_t kind) const {
  const bool tap = kind == GestureEvent::Tap;
  const bool other = kind == GestureEvent::DoubleTap || kind == GestureEvent::LongPress;
  switch (props.viewer_trigger) {
    case 0:
      return false;
    case 1:
      return other || (tap && std::min(rect_.width(), rect_.height()) > 32);
    default:
      return tap || other;
  }
}

UiEventResult ImageWidget::handle_event(UiEventItemBox item, UiWidgetAncestors&, UiContext&) {
  if (item->ev.kind == UiEventKind::GESTURE && st.src) {
    const auto* g = std::get_if<GestureEvent>(&item->ev.payload);
    if (g && triggers_viewer(g->kind)) {
      ImageViewerOpener opener;
      {
        // Copied so that the opener runs without the lock and may itself replace the hook.
        std::lock_guard lock(image_widget_hooks().mu);
        opener = image_widget_hooks().opener;
      }
      auto src = ImageSource::factory(std::make_unique<SharedSourceFactory>(st.src));
      if (opener) {
        opener(node.ptr, std::move(src));
      } else {
        open_image_viewer_dialog(node.ptr, std::move(src));
      }
      // The event ends here; an event that opens no viewer is handed back to the caller below.
      return {UiEventResult::STOP, nullptr};
    }
  }
  return {UiEventResult::NOT_CONSUMED, std::move(item)};
}

// size comes from the probe or the cache, img from the decoded picture or current frame, so the
// two can differ.
void ImageWidget::debug_fmt(std::string& out) const {
  out += "ImageWidget { err: ";
  out += st.err ? "true" : "false";
  out += ", size: ";
  out += st.size ? std::to_string(st.size->width) + "x" + std::to_string(st.size->height) : "None";
  out += ", img: ";
  out += st.img ? std::to_string(st.img->width) + "x" + std::to_string(st.img->height) : "None";
  out += " }";
}

}  // namespace orbgui
