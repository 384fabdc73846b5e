// The root wrapper of a window that remembers its frame: on mount it puts the window where
// its frame key's record says (or, with no record, saves the first frame); every move or
// resize saves the frame 1.1 s after the last one; leaving the maximized state puts the
// last normal frame back. Everything else goes to the wrapped widget unchanged.
//
//   auto root = make_widget<WindowRectsWidget>(std::move(content), frame_key_lock);
#pragma once

#include <optional>
#include <string>

#include "orbgui/app/frame_saver.h"
#include "orbgui/ui/ui_widget/ui_widget_base.h"

namespace orbgui {

// What mounting does with the saved frame: put the window there, or keep where the window
// was created (a window placed by other rules; its first frame is saved all the same).
enum class FrameOnMount : uint8_t { Restore, Keep };

class WindowRectsWidget final : public SingleChildBase<WindowRectsWidget> {
 public:
  WindowRectsWidget(UiWidgetBox wg, FrameKeyLock lock, FrameSaveTiming timing = {},
                    FrameOnMount on_mount = FrameOnMount::Restore);

  UiWidgetChildren& children() override { return children_; }
  void on_mounted(UiContext& ctx) override;
  UiEventResult handle_event(UiEventItemBox item, UiWidgetAncestors& ancestors,
                             UiContext& ctx) override;
  // Cancels the pending save and starts a new one.
  void schedule_frame_save();
  void debug_fmt(std::string& out) const;

  WidgetNode node;

 private:
  OneChild children_;
  FrameSaver saver_;
  FrameKeyLock lock_;
  FrameOnMount on_mount_;
};

}  // namespace orbgui
