// Modal dialogs: a `Dialog` is a page layer of its window's view root that draws a
// translucent mask over the whole window and a card (header, scrollable content, footer,
// optional close button) placed by a responsive width rule. Callers prepare a `DialogCfg`
// (`new_dialog_state`, `dialog_frame`), open it with `build_dialog`, keep the `UiDialogRef`
// to close it and await `dialog_wait_result` to learn whether it was shown.
//
//   auto [cfg, dlg] = new_dialog_state(make_widget<Body>());
//   cfg.on_close = UiDialogRef::close_fn();
//   UiDialogRef out;
//   build_dialog(out, std::move(cfg), opener_node);
//   uint8_t shown = co_await dialog_wait_result(out);   // 1 shown, 0 closed before
//
// Opening, closing and waiting may happen on any thread: they touch only the notifiers and
// post app events. The widget itself lives on the UI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orbgui/app/app_event.h"
#include "orbgui/ui/theme/theme.h"
#include "orbgui/ui/ui_context/layer_cache.h"
#include "orbgui/ui/ui_context/render_ops.h"
#include "orbgui/ui/ui_text/text_hooks.h"
#include "orbgui/ui/ui_view/view_anim.h"
#include "orbgui/ui/ui_widget/ui_widget_base.h"
#include "orblib/sync/data_notifier.h"
#include "orblib/sync/tiny_lock.h"
#include "orblib/task/future.h"

namespace orbgui {

// ---- animation curves ----------------------------------------------------------------

struct CurveLinear {
  float operator()(float t) const { return t; }
};
struct CurveCubic {
  float operator()(float t) const { return t * t * t; }
};
// 1 − curve(1 − t).
template <class C>
struct CurveReverse {
  C curve;
  float operator()(float t) const { return 1 - curve(1 - t); }
};
struct AnimationCfg {
  std::function<float(float)> curve = CurveLinear{};
  uint64_t duration_us = 300'000;
};

// ---- the handle ------------------------------------------------------------------------

// The feedback byte before anything resolved it.
inline constexpr uint8_t kDialogFeedbackUnset = 2;

struct DialogResultSlot;

// Cheap to clone: three shared references.
struct UiDialogRef {
  UiNodePtr node;
  // 1 once the dialog is on screen; 0 when it was closed (or its window was gone) first.
  orblib::DataNotifier<uint8_t> feedback;
  // Fires once, when the dialog starts closing by any path.
  orblib::DataNotifier<> on_closed;

  // Feedback 0 if still unset; the first call also starts the closing on the UI thread.
  void close() const;
  // Closes the slot's dialog, then stores `result` in the slot unless one is there.
  static void close_with_result(const std::shared_ptr<DialogResultSlot>& slot, uint8_t result);
  // The usual `on_close`: closes the dialog it is given.
  static std::function<void(const UiDialogRef&)> close_fn();
  // The feedback now: 0, 1, or kDialogFeedbackUnset.
  uint8_t feedback_now() const;
};

// The answer slot a function dialog's buttons write (first answer wins).
struct DialogResultSlot {
  orblib::TinyLockRaw<UiDialogRef> dlg;
  orblib::DataNotifier<uint8_t> result;
};
std::shared_ptr<DialogResultSlot> new_dialog_result_slot(const UiDialogRef& dlg);

// Resolves to the feedback byte: 1 once shown, 0 when closed before it could show.
orblib::Future<uint8_t> dialog_wait_result(UiDialogRef dlg);

// ---- the widget ------------------------------------------------------------------------

using DialogCloseCallback = std::function<void(const UiDialogRef&)>;

struct DialogProps {
  DialogCloseCallback on_close;  // empty: dismissals do nothing
  UiWidgetBox child;
  UiNodePtr trigger_wg;
  std::optional<UiColor> bg;  // none: the foreground at alpha 0x30
  bool mask_close = true;
  bool animation = true;
};

// The running open or close transition (the landed layer transition record).
struct DialogTransition {
  LayerAnimation layer;
  bool reversed() const { return (layer.controller.flags & AnimationController::REVERSE) != 0; }
};

class Dialog final : public UiWidgetBase<Dialog> {
 public:
  struct State {
    UiWidgetBox child;
    std::optional<DialogTransition> trans;
    std::optional<RenderRecord> bg_vs_buf;
    std::optional<UiDialogRef> dlg_ref;
    bool rendered = false;
    void debug_fmt(std::string& out) const;
  };

  Dialog(UiNodePtr node, DialogProps props, UiDialogRef dlg);
  ~Dialog() override;

  UiWidgetChildren& children() override { return kids_; }
  void on_mounted(UiContext& ctx) override;
  void update_impl(UiContextData& ctx) override { kids_.child.update(ctx); }
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) override;
  UiWidgetRect place_impl(const Rect& rect, UiContextData& ctx) override;
  void prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) override;
  void render_impl(UiContextData& ctx) override;
  UiEventResult handle_event(UiEventItemBox item, UiWidgetAncestors& ancestors,
                             UiContext& ctx) override;
  void on_tick(uint64_t now_us, UiWidgetAncestors& ancestors, UiContext& ctx) override;

  // Starts the opening (false) or closing (true) transition, or shows / removes at once.
  void start_transition(bool closing, const UiContextMeta& meta, uint64_t now_us);
  // What `UiDialogRef::close` runs on the UI thread.
  void close_on_ui(const UiContextMeta& meta, uint64_t now_us);
  // Updates the node now unless it or its subtree has a focus bit pending.
  void update_if_idle();
  // The mask's quad over a w × h view, its alpha following the transition.
  BackdropQuad backdrop_quad(float w, float h, const UiContextMeta& meta) const;
  // The transition's value now (1 without one).
  float transition_value() const;
  // Whether the dialog was closed before it was shown: it never shows.
  bool dead() const { return dead_; }

  WidgetNode node;
  State st;
  DialogProps props;
  void debug_fmt(std::string& out) const;

 private:
  void remove_row();
  void start_settle_watch();
  OneChild kids_;
  Rect fallback_area_;
  Rect snapshot_area_;
  bool dead_ = false;
  bool mounted_ = false;
};

// ---- configuration and building ---------------------------------------------------------

enum class DialogPlacement : uint8_t { HalfWidth = 0, Width13 = 1, ContentWidth = 2 };

struct DialogCfg {
  BoxInsets card_padding{6, 6, 6, 6};
  BoxInsets content_padding{3, 3, 3, 3};
  UiWidgetBox header;
  UiWidgetBox content;
  UiWidgetBox footer;
  DialogCloseCallback on_close;
  UiNodePtr node;
  std::optional<orblib::DataNotifier<uint8_t>> feedback;
  std::optional<orblib::DataNotifier<>> on_closed;
  std::optional<UiColor> card_color;
  std::optional<float> card_radius;
  DialogPlacement placement = DialogPlacement::Width13;
  bool mask_close = true;
  bool animation = true;
  bool no_size_transition = false;
  bool trigger_from_opener = true;
  bool no_scroll = false;
  bool close_button = false;
};

// What `dialog_frame` puts into a template.
struct DialogContentSpec {
  UiWidgetBox footer;
  DialogCloseCallback on_close;
  UiWidgetBox header;
  UiWidgetBox content;
  std::optional<UiColor> card_color;
  std::optional<float> card_radius;
  bool mask_close = true;
  bool no_scroll = false;
  bool animation = true;
  bool trigger_from_opener = true;
  bool close_button = false;
};

struct DialogState {
  DialogCfg cfg;
  UiDialogRef dlg;
};
// Defaults and fresh handles, with the handle built from them.
DialogState new_dialog_state(UiWidgetBox content = {});
// The template with the desc's header (font 22, insets 6/4/6/4), content (5/6/5/6) and
// footer (10/6/5/6), callback, colours and flags.
DialogCfg dialog_frame(DialogContentSpec desc, DialogCfg tmpl);
// Builds the dialog's tree from `cfg` and opens it from `opener`; writes the handle to `out`.
void build_dialog(UiDialogRef& out, DialogCfg cfg, const UiNodePtr& opener);

struct UiDialog {
  // Posts the dialog to the window of `opener`: shown once attached (feedback 1), dropped
  // when the window has gone or the dialog was closed first (feedback 0).
  static void open(UiDialogRef& out, const UiNodePtr& opener, UiNodePtr node,
                   orblib::DataNotifier<uint8_t> feedback, orblib::DataNotifier<> on_closed,
                   DialogProps props);
};

// The card's rect inside the available rect for a view `view_width` wide: margin 16 from
// 480 on, else 6; width min(W, W − margin, max(W / divisor, minimum)), centred, at the top,
// 16 short of the bottom; every side rounded half away from zero.
Rect dialog_place_rule(const Rect& avail, float view_width, float divisor, float minimum);

// A content box for dialogs: the default scroll box around `child`.
UiWidgetBox dialog_scroll_wrap(UiWidgetBox child);

// The dialog's close button: an 18-unit cross in a button with insets 3 that calls the
// shared callback, when set, with the dialog's handle.
using SharedDialogClose = std::shared_ptr<orblib::TinyLockRaw<DialogCloseCallback>>;
UiWidgetBox inline_svg_icon_widget(const UiDialogRef& dlg, SharedDialogClose on_close);
// The cross as one filled 24 × 24 path.
extern const std::string_view kDialogCloseCross;

// Rows collected by dialog builders.
struct SharedNodeLists {
  std::vector<UiWidgetBox> first;
  std::vector<UiWidgetBox> second;
  UiNodePtr node;
  bool flag = false;
};
std::shared_ptr<orblib::TinyLockRaw<SharedNodeLists>> new_shared_node_lists();

// Where the dialogs post their app events; tests capture them.
using DialogPostFn = std::function<void(AppEvent)>;
void set_dialog_post(DialogPostFn fn);  // null: the process event loop
void dialog_post(AppEvent ev);

}  // namespace orbgui
