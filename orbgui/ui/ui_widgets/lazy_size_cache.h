// `LazyDiffAxisCacheSizeWidgetRaw<Axis>`: a row of a long list that keeps its child running
// only near the visible area and otherwise answers layout from the sizes the child had at
// each width (`LazySizeCache`, widths keyed in 1/1024 px). More than 256 widths switch the
// cache off for good and the row stays active.
//
//   UiWidgetBox row = make_widget<LazyDiffAxisCacheSizeWidgetRaw<UiAxisVertical>>(
//       LazyDiffAxisCacheSizeWidgetRawProps{std::move(child)});
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>

#include "orbgui/ui/ui_widget/ui_widget_base.h"

namespace orbgui {

// round(width × 1024) saturated to u32; a NaN width is 0.
uint32_t lazy_width_key(float width);

class LazySizeCache {
 public:
  static constexpr size_t kMaxEntries = 256;
  // Nothing once overflowed; the 257th width frees the map and switches it off.
  void store(uint32_t key, Size size);
  std::optional<Size> find(uint32_t key) const;
  void clear_entries() { by_key.clear(); }
  void debug_fmt(std::string& out) const;

  std::unordered_map<uint32_t, Size> by_key;
  bool overflowed = false;
};

struct LazyDiffAxisCacheSizeWidgetRawProps {
  UiWidgetBox child;
  ORB_DEBUG_FIELDS(LazyDiffAxisCacheSizeWidgetRawProps, child)
};

template <class Axis>
class LazyDiffAxisCacheSizeWidgetRaw final
    : public UiWidgetBase<LazyDiffAxisCacheSizeWidgetRaw<Axis>> {
 public:
  struct State {
    bool child_active = false;
    bool pending_child_active = false;
    uint8_t change_cache = 0;  // context changes seen while inactive
    LazySizeCache size_cache;
    std::optional<UiWidgetRect> rects;
    ORB_DEBUG_FIELDS(State, child_active, pending_child_active, change_cache, size_cache, rects)
  };

  explicit LazyDiffAxisCacheSizeWidgetRaw(LazyDiffAxisCacheSizeWidgetRawProps p);

  UiWidgetChildren& children() override { return kids_; }
  void update_impl(UiContextData& ctx) override;
  void size_hints(const UiContextMeta& meta, const SizeHintVisitor& visit) override;
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) override;
  UiWidgetRect place_impl(const Rect& rect, UiContextData& ctx) override;
  void prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) override;
  void render_impl(UiContextData& ctx) override;
  void on_status_change(UiWidgetAncestors& ancestors, UiContext& ctx) override;
  UiEventResult handle_event(UiEventItemBox item, UiWidgetAncestors& ancestors,
                             UiContext& ctx) override;

  // Asks for the child to be (in)active at the next status pass.
  void request_active(bool active);
  // Takes over a pending request.
  void apply_pending();
  UiWidgetBox& child() { return kids_.child; }

  WidgetNode node;
  State st;
  ORB_DEBUG_FIELDS(LazyDiffAxisCacheSizeWidgetRaw, node, kids_, st)

 private:
  // The child while active, else nothing.
  struct Kids final : public UiWidgetChildren {
    UiAnyRef as_any_mut() override { return *active ? child.as_any_mut() : UiAnyRef{}; }
    size_t len() const override { return *active ? 1 : 0; }
    const UiWidget& get(size_t i) const override {
      if (i >= len()) children_index_out_of_bounds(i, len());
      return child;
    }
    UiWidget& get_mut(size_t i) override {
      if (i >= len()) children_index_out_of_bounds(i, len());
      return child;
    }
    void debug_fmt(std::string& out) const { child.fmt(out); }
    UiWidgetBox child;
    const bool* active = nullptr;
  };
  Kids kids_;
};

extern template class LazyDiffAxisCacheSizeWidgetRaw<UiAxisVertical>;
extern template class LazyDiffAxisCacheSizeWidgetRaw<UiAxisHorizontal>;

}  // namespace orbgui
