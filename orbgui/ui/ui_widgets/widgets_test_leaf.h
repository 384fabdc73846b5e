// A leaf for the container tests: reports the hints it is given, takes the size it is
// offered up to its natural size (an infinite natural size takes all it is offered; a rigid
// leaf keeps its natural size whatever it is offered) and records what the tree did to it.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "orbgui/ui/ui_widget/ui_widget_base.h"

namespace orbgui::test_support {

class ProbeLeaf final : public UiWidgetBase<ProbeLeaf> {
 public:
  explicit ProbeLeaf(Size natural, std::vector<SizeHint> hints = {}, bool rigid = false)
      : natural(natural), hints(std::move(hints)), rigid(rigid) {}

  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta&) override {
    ++layouts;
    if (record) inputs.push_back(info);
    auto pick = [this](float offered, float nat) {
      if (rigid) return nat;
      if (std::isinf(nat)) return offered;
      return offered < nat ? offered : nat;
    };
    return {info.pos, {pick(info.width, natural.width), pick(info.height, natural.height)}};
  }
  UiWidgetRect place_impl(const Rect& rect, UiContextData&) override {
    placed = rect;
    return UiWidgetRect::both(rect);
  }
  void size_hints(const UiContextMeta&, const SizeHintVisitor& visit) override {
    for (const SizeHint& h : hints) visit(h);
  }
  void debug_fmt(std::string& out) const { out += "ProbeLeaf"; }

  WidgetNode node;
  Size natural;
  std::vector<SizeHint> hints;
  bool rigid = false;
  bool record = false;
  int layouts = 0;
  std::vector<UiLayoutInfo> inputs;
  Rect placed;
};

inline UiWidgetBox probe_box(Size natural, std::vector<SizeHint> hints = {}, bool rigid = false) {
  return make_widget<ProbeLeaf>(natural, std::move(hints), rigid);
}
inline ProbeLeaf& probe_of(UiWidgetBox& b) {
  return *b.as_any_mut().downcast<ProbeLeaf>();
}

}  // namespace orbgui::test_support
