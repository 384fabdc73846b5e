// Toasts: short notices over a window for a fixed time. `show_overlay` may run on any
// thread: it posts the overlay to the window's UI thread and arms the timer that takes it
// away; an overlay whose time ran out before it arrived is never shown. The window's
// overlay rows stack newest first.
//
//   show_success_toast(*label_node, UiStr::lc(LcText{kContentCopiedText, {}}));
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "orbgui/app/app_event.h"
#include "orbgui/services/clipboard.h"
#include "orbgui/services/hotkey_recorder.h"
#include "orbgui/ui/ui_str/ui_str.h"
#include "orbgui/ui/ui_widget/ui_widget.h"

namespace orbgui {

struct OverlayItem {
  UiWidgetBox widget;
  uint32_t duration_ms = 3000;
};

// The one-byte outcome of an overlay: 255 while pending; the expiry resolves it with 2.
class OverlayState final : public app_ev::OverlayGate {
 public:
  static constexpr uint8_t kPending = 255;
  static constexpr uint8_t kExpired = 2;
  uint8_t value() const;
  // Sets `v` while still pending and wakes the waiters; whether it did.
  bool resolve(uint8_t v);
  // Waits until resolved; the value.
  uint8_t wait() const;
  bool still_wanted() const override { return value() == kPending; }

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  uint8_t v_ = kPending;
};

// What `show_overlay` returns; dropping it changes nothing.
struct OverlayHandle {
  UiNodePtr node;
  std::shared_ptr<OverlayState> state;
};

inline constexpr uint32_t kToastMs = 3000;
inline constexpr uint32_t kSuccessToastBg = 0xff327d2e;
inline constexpr uint32_t kSuccessToastFg = 0xffffffff;
inline constexpr uint32_t kInfoToastBg = 0xff00a5ff;
inline constexpr uint32_t kInfoToastFg = 0xff000000;

// The request with its widget in the toast's box: the text colour `fg` for the content, a
// rounded, shadowed box of colour `bg` around it.
OverlayItem build_toast(OverlayItem request, uint32_t bg, uint32_t fg);
// Shows the request over the window of `any_node` until its time is up.
OverlayHandle show_overlay(OverlayItem request, UiNode& any_node);

OverlayHandle show_success_toast(UiNode& window_node, UiStr text);
OverlayHandle show_info_toast(UiNode& window_node, UiStr text);
OverlayHandle show_info_toast_widget(UiNode& window_node, UiWidgetBox widget);

// The copy notices over the window of one node: success as a toast, failure as the
// window's error notice.
class NodeCopyToasts final : public CopyToasts {
 public:
  explicit NodeCopyToasts(UiNodePtr node) : node_(std::move(node)) {}
  void show_error_toast(std::string_view title, std::string_view message) override;
  void show_success_toast(uint32_t text_key) override;

 private:
  UiNodePtr node_;
};

// The hotkey recorder's toasts over the window of its row; the row rebuild stays the
// owner's.
class ToastRecorderHost : public RecorderHost {
 public:
  explicit ToastRecorderHost(UiNodePtr row) : row_(std::move(row)) {}
  void show_info_toast(uint32_t text_key, uint32_t seconds) override;

 protected:
  UiNodePtr row_;
};

// Lets every text widget's copy (Ctrl+C) report through its window's toasts.
void install_text_copy_toasts();

}  // namespace orbgui
