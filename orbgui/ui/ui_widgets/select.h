// The dropdown: at rest an outlined button showing the chosen option's widget and a chevron;
// a tap opens the option list as a popup in a render buffer of its own above the current
// one, unfolding through an animated layer, with an invisible mask over the rest of the
// view that closes it on a tap. A choice replaces the shown widget and calls `on_select`.
//
//   Select<int, int, UiWidgetBox> s(std::move(list_props), /*current=*/2, false, on_select);
//
// Requests (open, close, a choice) are applied in the status pass after the event; option
// sizes are measured once per context change with throw-away widgets. `ViewMaskBox` is the
// full-view event catcher the popup puts under itself.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orbgui/ui/icon/icon_widget.h"
#include "orbgui/ui/ui_view/view_anim.h"
#include "orbgui/ui/ui_view/view_root.h"
#include "orbgui/ui/ui_widget/updater_widget.h"
#include "orbgui/ui/ui_widgets/button.h"
#include "orbgui/ui/ui_widgets/flex_container.h"
#include "orbgui/ui/ui_widgets/layout_boxes.h"
#include "orbgui/ui/ui_widgets/option_list.h"
#include "orbgui/ui/ui_widgets/scroll_box.h"
#include "orbgui/ui/ui_widgets/styled_box.h"
#include "orbgui/ui/ui_widgets/theme_cache.h"
#include "orblib/common/fatal.h"

namespace orbgui {

// ---- ViewMaskBox -----------------------------------------------------------------------

class ViewMaskBox;
struct ViewMaskBoxProps {
  uint16_t ev_flags = 0;
  // Gets every event that reaches the mask; its answer is the mask's.
  std::function<UiEventResult(UiEventItemBox, ViewMaskBox&, UiWidgetAncestors&, UiContext&)>
      on_event;
};

// A full-area event catcher without content of its own. The event flags reach the node once, in
// the constructor, so a later change to `props.ev_flags` has no effect on it.
class ViewMaskBox final : public UiWidgetBase<ViewMaskBox> {
 public:
  explicit ViewMaskBox(ViewMaskBoxProps p) : props(std::move(p)) {
    node.ptr->add_ev_flags(props.ev_flags);
  }
  // The offered size; an unbounded side is the view's.
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) override {
    const float w = std::isinf(info.width) ? meta.view_scale.width : info.width;
    const float h = std::isinf(info.height) ? meta.view_scale.height : info.height;
    return {info.pos, info.resolve_size({w, h})};
  }
  // Nothing inside needs hints, so the plain layout serves.
  UnitLayoutRes layout_with_hints(UiLayoutInfo& info, UiContextMeta& meta) override {
    return layout(info, meta);
  }
  UiEventResult handle_event(UiEventItemBox item, UiWidgetAncestors& ancestors,
                             UiContext& ctx) override {
    if (!props.on_event) return {UiEventResult::NOT_CONSUMED, std::move(item)};
    // The callback is moved out while it runs, so it may replace `props.on_event` without
    // destroying itself. An event that reaches the mask meanwhile finds no callback and is not
    // consumed.
    auto cb = std::move(props.on_event);
    props.on_event = nullptr;
    UiEventResult r = cb(std::move(item), *this, ancestors, ctx);
    // Put back unless the callback installed a successor.
    if (!props.on_event) props.on_event = std::move(cb);
    return r;
  }
  void debug_fmt(std::string& out) const {
    out += "ViewMaskBox { ev_flags: " + std::to_string(props.ev_flags) + " }";
  }

  WidgetNode node;
  ViewMaskBoxProps props;
};

// The chevron of a select: one stroked path in a 24 × 24 box.
inline constexpr std::string_view kSelectChevronSvg =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24" fill="none" stroke="#0F172A" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round"><path d="M19.5 8.25L12 15.75L4.5 8.25"/></svg>)";

// The chevron slot: an `Icon` at 0.8 × `size`, centred in a `size` × `size` box.
inline UiWidgetBox select_arrow_icon(float size) {
  IconProps p;
  p.icon = IconBytes::of_static(kSelectChevronSvg);
  p.size = size * 0.8f;
  // The `true` centres the icon; `measure` relies on a `Center` standing between this box and the
  // `Icon`.
  return SizedBoxRaw::with_child({size, size}, make_widget<Icon>(std::move(p)), true);
}

// The UI clock a select stamps its popup with (the buttons' clock, which tests replace).
inline uint64_t select_clock_now() {
  return button_clock_now();
}

// ---- Select ------------------------------------------------------------------------------

template <class T, class K, class W>
class Select final : public UiWidgetBase<Select<T, K, W>> {
 public:
  using List = OptionList<T, K, W>;
  using ListProps = OptionListProps<T, K, W>;
  using OnSelect =
      BoxedCallback<std::move_only_function<void(Select&, size_t, UiWidgetAncestors&, UiContext&)>>;
  using Row = FlexContainerRaw<UiAxisHorizontal, ChildList>;
  using Slot = UpdaterWidgetRef<UiWidgetBox>;
  // Size of the content slot before the first measurement, and the lower bound of every later one.
  static constexpr Size kEmptySlot{18, 12};

  // `pending_*` and `new_selected` are requests written by event handlers and ticks and taken up
  // in `on_status_change`. The other fields describe what is on screen or was last measured.
  struct State {
    bool options_max_width_measured = false;
    bool align_center = false;
    // Stamp of the open popup. It is emptied as soon as closing begins, although the folding
    // animation still draws.
    std::optional<uint64_t> shown;
    // Outlives `shown` during the closing animation, so the popup goes on drawing in the same
    // buffer.
    std::optional<uint64_t> options_ts;
    // Present while the popup unfolds or folds; it keeps the popup among the children after
    // `shown` is gone.
    std::optional<LayerAnimation> trans;
    std::optional<bool> pending_transition;  // false open, true close
    // The closing animation has ended and the popup waits to be taken down; a new request clears
    // this first.
    bool pending_release_transition = false;
    // Where the list was last placed. The closing animation reuses it, since a new place is worked
    // out only while `shown` is set.
    std::optional<Rect> options_rect;
    Size options_max_size = kEmptySlot;
    std::optional<size_t> selected;
    // Index picked in the list but not yet applied; `selected` is what the button shows.
    std::optional<size_t> new_selected;
    OnSelect on_select;
  };

  // The button is built first and fills the slot pointers that `refresh_content` needs. The
  // initial selection goes through `select_key`, so `on_select` is not called for it, and a key
  // that matches no item leaves the slot empty.
  Select(ListProps list, std::optional<K> current, bool align_center, OnSelect on_select)
      : widget_(make_button()), mask_(make_mask()), options_(make_options(std::move(list))) {
    st.align_center = align_center;
    st.on_select = std::move(on_select);
    option_list_mut().node.ptr->add_ev_flags(WidgetEventFlags::POINTER | WidgetEventFlags::GESTURE |
                                             WidgetEventFlags::KEY_FOCUS);
    if (current) select_key(*current);
    node.ptr->add_ev_flags(WidgetEventFlags::GESTURE | WidgetEventFlags::KEY_FOCUS);
    built_ = true;
  }
  // `kids_` refers back to this object and the slot pointers reach into its button, so a copy
  // would point at the wrong select.
  Select(const Select&) = delete;
  Select& operator=(const Select&) = delete;

  // ---- operations ----
  void select_index(size_t i) {
    // Changes the display without calling `on_select`; that happens for a choice made in the list,
    // in `on_status_change`.
    if (st.selected == i) return;
    st.selected = i;
    refresh_content();
  }
  void refresh_content() {
    UiWidgetBox content;
    if (st.selected) {
      auto [inflator, items] = option_list_mut().items_state();
      // An index past the end ends the program here, so callers of `select_index` must pass a
      // valid one.
      if (*st.selected >= items.size()) {
        ORB_FATAL("internal error: selected item {} of {}", *st.selected, items.size());
      }
      content = box_widget(inflator.gen_widget(items[*st.selected], *st.selected));
    } else {
      content = make_widget<EmptyBox>();
    }
    // Boxed to the largest option's size, so the button keeps its size whichever option is shown.
    UiWidgetBox next =
        SizedBoxRaw::with_child(st.options_max_size, std::move(content), st.align_center);
    if (!built_) {
      // Still being built: nothing else can see the slot yet.
      replace_child(content_upd_->widget(), std::move(next));
    } else {
      // Once the select is built, replacements go through the updater slot and the tree is not
      // edited directly.
      content_slot_.v->push_boxed(std::move(next));
    }
  }
  // The first item whose key is `k` becomes the selection; none: nothing changes.
  void select_key(const K& k) {
    auto [inflator, items] = option_list_mut().items_state();
    for (size_t i = 0; i < items.size(); ++i) {
      if (inflator.key(items[i], i) == k) {
        select_index(i);
        return;
      }
    }
  }
  // The option list inside the popup: options box → scroll box → padded box → list.
  List& option_list_mut() {
    // Walks the nesting that `make_options` builds, checking each type. A wrapper added there must
    // be added here too, or every use of the list ends the program.
    auto* scroll = options_.children()
                       .get_mut(0)
                       .widget_mut()
                       .as_any_mut()
                       .template downcast<ScrollBox<UiAxisVertical>>();
    if (!scroll) ORB_FATAL("internal error: a select's options hold no scroll box");
    auto* inner = scroll->child().as_any_mut().template downcast<StyledBoxRaw>();
    List* list =
        inner ? inner->children().get_mut(0).widget_mut().as_any_mut().template downcast<List>()
              : nullptr;
    if (!list) ORB_FATAL("internal error: a select's options hold no option list");
    return *list;
  }
  // Already false while the closing animation is still drawing.
  bool is_open() const { return st.shown.has_value(); }
  Button& button() { return widget_; }
  StyledBoxRaw& options() { return options_; }
  ViewMaskBox& mask() { return mask_; }
  // The widget the content slot shows (its SizedBoxRaw).
  UiWidgetBox& content_widget() { return content_upd_->widget(); }
  UiWidgetBox& chevron_widget() { return icon_upd_->widget(); }
  // Measurement passes run so far (each builds every option once).
  uint32_t measures = 0;

  // ---- widget ----
  UiWidgetChildren& children() override { return kids_; }
  void size_hints(const UiContextMeta& meta, const SizeHintVisitor& visit) override {
    widget_.size_hints(meta, visit);
  }
  // Size and hints come from the button alone: the popup takes no room in the surrounding layout,
  // because `prepare_render_impl` lays it out against the view.
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) override {
    return widget_.layout(info, meta);
  }
  UiWidgetRect place_impl(const Rect& rect, UiContextData& ctx) override {
    // Kept for `on_status_change`, which starts the animation from the button's rectangle.
    rects_ = widget_.place(rect, ctx);
    return rects_;
  }

  void update_impl(UiContextData& ctx) override {
    // Measured before the button's update, because measuring changes both of the button's slots. A
    // context change can alter the theme or the scale, so the old sizes no longer count.
    if (!st.options_max_width_measured || ctx_changes_any(ctx.changes)) measure(ctx);
    widget_.update(ctx);
    if (popup_present()) {
      mask_.update(ctx);
      options_.update(ctx);
    } else {
      options_.update(ctx);  // the hidden list stays current
    }
  }

  void prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) override {
    widget_.prepare_render(rect, ctx);
    this->register_node_rect(rect, ctx);
    // The animation's source follows the button if that moves while the popup is in motion.
    if (st.trans) {
      st.trans->props.source_rect = rect.reactive;
      st.trans->source_rect = rect.reactive;
    }
    const Rect view{0, 0, ctx.meta.view_scale.width, ctx.meta.view_scale.height};
    if (st.shown) {
      // The list gets at most nine tenths of the view's height.
      const float lim_w = view.width(), lim_h = 0.9f * view.height();
      options_.update(ctx);
      const UnitLayoutRes l = options_.layout({view.pos(), lim_w, lim_h}, ctx.meta);
      const float h = std::min(l.size.height, lim_h);
      const float w = l.size.width;
      // The list starts level with the button's visible top. If it would run past the bottom, it
      // is shifted to end 5% above it: view height 1000, list 300, button at 800 gives top 650.
      float top = std::max(rect.visible.top, view.top);
      if (top + h > view.bottom) top = view.bottom - 0.05f * view.height() - h;
      // Centred on the button, whatever the two widths are.
      const float left = rect.reactive.center().x - w / 2;
      // With `shown` empty, only a closing animation that has a known rectangle goes on past this
      // branch.
      st.options_rect = Rect::from_xywh(left, top, w, h);
    } else if (!(st.trans && st.options_rect)) {
      return;
    }
    // From here on everything is prepared in the popup's buffer; the pair returned must be handed
    // back to `switch_target` at the end, or later widgets would land in the popup.
    const auto [prev_layer, prev_buf] = enter_popup_buffer(ctx);
    mask_.prepare_render(UiWidgetRect::both(view), ctx);
    const bool was = ctx.composite;
    // Set for the options alone while they animate, then restored for whatever is prepared after
    // the select.
    ctx.composite = st.trans.has_value();
    const UiWidgetRect placed = layout_place_prepare(options_, *st.options_rect, ctx);
    // Needs the placed rectangle, so it follows the layout.
    if (st.trans) TopLayer::prepare_row(st.trans->props, placed.reactive, *options_.node.ptr, ctx);
    ctx.composite = was;
    Renderers::switch_target(ctx, prev_layer, prev_buf);
  }

  void render_impl(UiContextData& ctx) override {
    widget_.render(ctx);
    // Without a rectangle the popup has not been prepared yet, so there is nothing to draw.
    if (!popup_present() || !st.options_rect) return;
    // Finds the buffer used in `prepare_render_impl`, since both derive it from the same stamp.
    const auto [prev_layer, prev_buf] = enter_popup_buffer(ctx);
    mask_.render(ctx);
    if (!st.trans) {
      options_.render(ctx);
    } else {
      LayerAnimation& t = *st.trans;
      AnimatedLayer::apply(t.props, t.controller.value);
      // Tells the layer that the options are waiting for a new layout.
      const bool stale = (options_.node.ptr->status() & UiNodeStatus::NEED_LAYOUT) != 0;
      AnimatedLayer::render(t.props, stale, ctx, [&] {
        ++popup_renders;
        options_.render(ctx);
      });
    }
    Renderers::switch_target(ctx, prev_layer, prev_buf);
  }

  UiEventResult handle_event(UiEventItemBox item, UiWidgetAncestors&, UiContext&) override {
    if (item->ev.kind != UiEventKind::GESTURE)
      return {UiEventResult::NOT_CONSUMED, std::move(item)};
    const auto* g = std::get_if<GestureEvent>(&item->ev.payload);
    if (!g) return {UiEventResult::NOT_CONSUMED, std::move(item)};
    // A click is swallowed here; the opening hangs on the tap gestures below.
    if (g->kind == GestureEvent::Click) return {UiEventResult::STOP, nullptr};
    if (g->kind != GestureEvent::Tap && g->kind != GestureEvent::DoubleTap) {
      return {UiEventResult::NOT_CONSUMED, std::move(item)};
    }
    // A tap asks for opening when the popup is closed with no request waiting, or when it replaces
    // a waiting close. During the closing animation `shown` is already empty, so a tap turns the
    // popup round.
    const bool close_pending = st.pending_transition == true;
    if (close_pending || (!st.pending_transition && !st.shown)) {
      st.pending_transition = false;
      node.ptr->mark_need_update();
    }
    // Keyboard input should go to the list, so it asks for focus on each tap, even if the popup is
    // already open.
    option_list_mut().node.ptr->request_focus();
    return {3, nullptr};
  }

  void on_status_change(UiWidgetAncestors& ancestors, UiContext& ctx) override {
    // The steps run in this order because a choice may request closing, which the next block
    // carries out in the same pass. The exchange empties the request first, so one made by the
    // callback is not lost.
    if (std::optional<size_t> chosen = std::exchange(st.new_selected, std::nullopt)) {
      // Runs before the callback, which therefore sees the new selection. Choosing the current
      // option again changes nothing here but still calls `on_select`.
      select_index(*chosen);
      if (st.on_select) {
        // Moved out for the call, so the running callback is not part of the state it gets access
        // to.
        OnSelect cb = std::move(st.on_select);
        st.on_select = nullptr;
        cb(*this, *chosen, ancestors, ctx);
        st.on_select = std::move(cb);
      }
      if (st.shown) st.pending_transition = true;
    }
    if (std::optional<bool> req = std::exchange(st.pending_transition, std::nullopt)) {
      const bool close = *req;
      if (!st.trans) {
        // Equal values mean there is work: close with a popup shown, or open with none. Closing a
        // closed select gives true against false and is skipped.
        if (close != st.shown.has_value()) {
          // already in the requested state
        } else {
          std::optional<uint64_t> d;
          {
            // The lock is held for this lookup alone and released before the animation is started.
            auto g = ctx.lock();
            d = anim_duration_for(g->meta, close);
          }
          // Without a duration no layer is made, and the popup appears or goes at once.
          if (d) {
            AnimationController c;
            c.duration_us = *d;
            if (close) {
              // Closing plays the same transition backwards.
              play_reverse(c, select_clock_now(), *node.ptr);
            } else {
              play_forward(c, select_clock_now(), *node.ptr);
            }
            LayerProps p;
            p.always_composite = true;
            p.transition = SnapshotTransition::AxisScaleFade;
            p.axis = 1;
            LayerAnimation t;
            t.kind = SnapshotTransition::AxisScaleFade;
            t.start(std::move(p), *node.ptr, c, rects_.reactive, SnapshotTransition::AxisScaleFade);
            st.trans = std::move(t);
          }
          // The state changes at once and the animation catches up with it, so `is_open` answers
          // for the request and not for the picture.
          close ? close_popup() : open_popup();
          node.ptr->mark(true);
        }
      } else {
        // A request during an animation turns the existing controller round instead of starting
        // another, and calls off a teardown that is already waiting.
        st.pending_release_transition = false;
        AnimationController& c = st.trans->controller;
        if (!close) {
          play_forward(c, select_clock_now(), *node.ptr);
          // `shown` was emptied when closing began, so reopening midway has to set it again.
          if (!st.shown) {
            open_popup();
            node.ptr->mark(true);
          }
        } else {
          play_reverse(c, select_clock_now(), *node.ptr);
          if (st.shown) {
            close_popup();
            node.ptr->mark(true);
          }
        }
      }
    }
    // Comes last, so that a request handled above can still cancel it.
    if (st.pending_release_transition) {
      st.pending_release_transition = false;
      st.trans.reset();
      st.options_rect.reset();
      st.options_ts.reset();
      node.ptr->mark(true);  // the popup's two children go
    }
  }

  void on_tick(uint64_t now_us, UiWidgetAncestors&, UiContext& ctx) override {
    if (!st.trans) return;
    uint8_t code;
    {
      auto g = ctx.lock();
      // The lock's scope ends with this block, before the node is marked below.
      code = AnimatedLayer::tick(st.trans->props, st.trans->controller, now_us, *node.ptr, *g);
    }
    // Code 2 leaves the transition running, 0 drops the layer and leaves an open popup as it is,
    // and any other value asks for the teardown.
    if (code == 2) return;
    if (code == 0) {
      st.trans.reset();
      node.ptr->mark(true);
    } else {
      // Left to the status pass, so that a tap handled before it can still reopen the popup.
      st.pending_release_transition = true;
      node.ptr->mark_need_update();
    }
  }

  void for_each_child(const std::function<void(UiWidget&)>& visit) override {
    for (size_t i = 0; i < kids_.len(); ++i) visit(kids_.get_mut(i));
  }

  void debug_fmt(std::string& out) const {
    out += "Select { ui_node: ";
    node.debug_fmt(out);
    out += ", st: State { shown: ";
    orblib::write_debug(out, st.shown);
    out += ", selected: ";
    orblib::write_debug(out, st.selected);
    out += ", options_max_size: ";
    orblib::write_debug(out, st.options_max_size);
    out += " } }";
  }

  WidgetNode node;
  State st;
  uint32_t popup_renders = 0;  // renders of the options through the transition layer

 private:
  // Presents the select's three members as a child list whose length follows the popup: the button
  // alone, or button, mask and options. Nothing is stored, so a change of popup state has to be
  // followed by `mark(true)` on the node.
  class Kids final : public UiWidgetChildren {
   public:
    explicit Kids(Select& s) : s_(s) {}
    size_t len() const override { return s_.popup_present() ? 3 : 1; }
    const UiWidget& get(size_t i) const override { return const_cast<Select&>(s_).child_at(i); }
    UiWidget& get_mut(size_t i) override { return s_.child_at(i); }

   private:
    Select& s_;
  };

  // True from opening until the closing animation has been torn down, not just while `shown` is
  // set.
  bool popup_present() const { return st.shown.has_value() || st.trans.has_value(); }
  UiWidget& child_at(size_t i) {
    const bool all = popup_present();
    // The mask comes before the options, so it lies under them; an index beyond the current length
    // ends the program.
    if (i == 0) return widget_;
    if (all && i == 1) return mask_;
    if (all && i == 2) return options_;
    ORB_FATAL("internal error: entered unreachable code");
  }

  void open_popup() {
    // A stamp that is still held is used again, so reopening during the closing animation keeps
    // the popup's buffer and its order.
    const uint64_t ts = st.options_ts.value_or(select_clock_now());
    st.options_ts = ts;
    st.shown = ts;
  }
  void close_popup() {
    st.shown.reset();
    UiNode& list = *option_list_mut().node.ptr;
    // A hidden list must not go on receiving keys.
    if (list.own_status() & UiNodeStatus::FOCUSED) list.release_focus();
  }

  // Makes the popup's own buffer current (ordered by its time stamp above earlier ones);
  // the previous target.
  std::pair<uint32_t, uint32_t> enter_popup_buffer(UiContextData& ctx) {
    const uint32_t layer = ctx.current_render_layer, buf = ctx.current_render_buffer;
    const bool stamped = st.shown || st.options_ts;
    // `shown` and `options_ts` get the same value on opening, so the key does not change when
    // closing empties `shown`.
    const uint64_t key = st.shown ? *st.shown : st.options_ts.value_or(0);
    const uint32_t idx = RenderLayers::layer_at(Renderers::layer(ctx, layer), buf, stamped, key);
    Renderers::switch_target(ctx, layer, idx);
    return {layer, buf};
  }

  static UiWidgetBox box_widget(W w) {
    // A widget that is already boxed is passed on as it is and not wrapped a second time.
    if constexpr (std::is_same_v<W, UiWidgetBox>) {
      return w;
    } else {
      return make_widget<W>(std::move(w));
    }
  }

  // Runs in the initializer list before `widget_` exists, and stores pointers and slots in members
  // declared ahead of it.
  Button make_button() {
    auto [content, content_ref] =
        make_updater_widget(SizedBoxRaw::with_child(kEmptySlot, make_widget<EmptyBox>(), false));
    auto [icon, icon_ref] = make_updater_widget(select_arrow_icon(12));
    // Taken before the two widgets move into the row, as these locals are empty afterwards.
    content_upd_ = content.get();
    icon_upd_ = icon.get();
    content_slot_ = std::move(content_ref);
    icon_slot_ = std::move(icon_ref);
    FlexContainerRawProps<ChildList> row;
    row.flex.main_size = FlexMainSize::Min;
    row.flex.cross_align = FlexCrossAlign::Center;
    row.children.items.push_back(UiWidgetBox(std::move(content)));
    row.children.items.push_back(UiWidgetBox(std::move(icon)));
    // The cache sits around the row so that `measure` can pick up the theme as it arrives inside
    // the button.
    auto cache = make_widget<ThemeCache<Row>>(ThemeCacheProps<Row>{Row(std::move(row))});
    theme_cache_ = cache.as_any_mut().template downcast<ThemeCache<Row>>();
    StyledBoxRawProps box;
    box.padding = {3, 6, 3, 6};
    box.child = std::move(cache);
    ButtonRawProps<ButtonOnClickFull> p;
    p.border_radius = 3;
    p.border_style = ButtonBorderStyle{false, 1, UiColor::primary(), UiColor::primary()};
    p.bg = UiColor::bg();
    p.bg_hovered = ButtonBgHovered::of_color(UiColor::bg());
    p.fg = UiColor::fg();
    p.child = make_widget<StyledBoxRaw>(std::move(box));
    return Button(std::move(p));
  }

  ViewMaskBox make_mask() {
    ViewMaskBoxProps p;
    p.ev_flags = 0x17;
    p.on_event = [](UiEventItemBox item, ViewMaskBox& m, UiWidgetAncestors& a,
                    UiContext&) -> UiEventResult {
      if (item->ev.kind == UiEventKind::GESTURE) {
        const auto* g = std::get_if<GestureEvent>(&item->ev.payload);
        if (g && (g->kind == GestureEvent::Tap || g->kind == GestureEvent::DoubleTap)) {
          m.node.ptr->notify_updated();
          // `child_at` hands out the mask directly, so its parent must be the select itself.
          UiWidget* parent = a.parent();
          Select* s =
              parent ? parent->widget_mut().as_any_mut().template downcast<Select>() : nullptr;
          if (!s) ORB_FATAL("internal error: a select's mask outside its select");
          // Only a request: closing happens in `on_status_change`, and a tap during the opening
          // animation turns it back.
          s->st.pending_transition = true;
          s->node.ptr->mark_need_update();
        }
      }
      // Whatever arrives is stopped here, so nothing beneath the open popup reacts to it.
      return {UiEventResult::STOP, nullptr};
    };
    return ViewMaskBox(std::move(p));
  }

  static StyledBoxRaw make_options(ListProps list) {
    list.on_select = [](List&, size_t i, UiWidgetAncestors& a, UiContext&) {
      // Found by type: the chain between the list and the select is the popup's business.
      Select* s = nearest_ancestor<Select>(a);
      if (!s) ORB_FATAL("internal error: an option list outside its select");
      // Just noted here; a second choice before the status pass replaces the first.
      s->st.new_selected = i;
      s->node.ptr->mark_need_update();
    };
    StyledBoxRawProps inner;
    inner.padding = {0, 6, 0, 6};
    inner.child = make_widget<List>(std::move(list));
    ScrollBoxProps sp;
    sp.child = make_widget<StyledBoxRaw>(std::move(inner));
    sp.no_select_region = true;
    StyledBoxRawProps outer;
    outer.padding = {3, 0, 3, 0};
    outer.style.radius = BorderRadius::all(3);
    outer.style.bg = UiColor::bg();
    outer.style.border = {0, UiColor::val(Color{})};
    outer.style.shadow = {BoxShadowTy::ThemeColor, {Color::rgba(0, 0, 0, 255), {1, 1}, 3}};
    outer.style.overflow = BoxOverflow::Visible;
    outer.child = make_widget<ScrollBox<UiAxisVertical>>(std::move(sp));
    return StyledBoxRaw(std::move(outer));
  }

  // Measures every option under the theme that reaches the button, sizes both slots.
  void measure(UiContextData& ctx) {
    ++measures;
    const Rect view{0, 0, ctx.meta.view_scale.width, ctx.meta.view_scale.height};
    // Updating the button with the flag set makes the cache keep the theme that reaches the row.
    theme_cache_->cache_theme = true;
    widget_.update(ctx);
    if (!theme_cache_->theme_cache)
      ORB_FATAL("internal error: the select's theme was not captured");
    // The provider count is restored after the loop; otherwise the theme and the list's own
    // providers would reach widgets updated later.
    const size_t n = ctx.meta.provider_len();
    ctx.meta.provide_theme(std::move(*theme_cache_->theme_cache));
    // Emptied so that the next measurement must capture a theme afresh, and the check above
    // notices if it did not.
    theme_cache_->theme_cache.reset();
    List& list = option_list_mut();
    // Options may depend on what the list provides, so they are measured with the same providers.
    list.provide_to_descendants(ctx.meta, UiProvidePhase::UPDATE);
    // Width and height grow separately: options of 40 × 16 and 90 × 14 give 90 × 16, though no
    // option has that size.
    float w = kEmptySlot.width, h = kEmptySlot.height;
    auto [inflator, items] = list.items_state();
    for (size_t i = 0; i < items.size(); ++i) {
      UiWidgetBox m = box_widget(inflator.gen_widget(items[i], i));
      m.update(ctx);
      const UnitLayoutRes l = m.layout({view.pos(), view.width(), view.height()}, ctx.meta);
      // A size that is not a number leaves the maximum as it was.
      if (!std::isnan(l.size.width)) w = std::max(w, l.size.width);
      if (!std::isnan(l.size.height)) h = std::max(h, l.size.height);
    }
    ctx.meta.truncate_providers(n);
    st.options_max_size = {w, h};
    // The widgets now in the slots are resized directly, while the pushes at the end supply fresh
    // ones built for the new size.
    if (auto* sb = content_widget().as_any_mut().template downcast<SizedBoxRaw>()) {
      sb->size = {w, h};
    }
    if (auto* sb = chevron_widget().as_any_mut().template downcast<SizedBoxRaw>()) {
      // The chevron's box is square on the option height: height 16 gives 16 × 16 with an icon of
      // 12.8.
      sb->size = {h, h};
      auto* c = sb->children().get_mut(0).widget_mut().as_any_mut().template downcast<Center>();
      Icon* icon = c ? c->children().get_mut(0).widget_mut().as_any_mut().template downcast<Icon>()
                     : nullptr;
      if (!icon) ORB_FATAL("internal error: the select's chevron slot holds no icon");
      icon->props.size = 0.8f * h;
      // The icon's state is cleared along with the size, so nothing kept for the old size remains.
      icon->st = {};
      icon->node.ptr->mark(false);
    }
    // Must follow the new `options_max_size`, which it reads for the box around the content.
    refresh_content();
    icon_slot_.v->push_boxed(select_arrow_icon(h));
    st.options_max_width_measured = true;
  }

  // Set while the button is built, so declared before it.
  Slot content_slot_;
  Slot icon_slot_;
  // These three pointers own nothing; they reach widgets held by `widget_`.
  UpdaterWidget<UiWidgetBox>* content_upd_ = nullptr;
  UpdaterWidget<UiWidgetBox>* icon_upd_ = nullptr;
  ThemeCache<Row>* theme_cache_ = nullptr;
  Button widget_;
  ViewMaskBox mask_;
  StyledBoxRaw options_;
  UiWidgetRect rects_;
  // False until the constructor is done, which makes `refresh_content` edit the slot in place.
  bool built_ = false;
  Kids kids_{*this};
};

}  // namespace orbgui
