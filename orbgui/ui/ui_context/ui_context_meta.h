// What layout code may read of a window's ui context: the provider stacks through which
// ancestors hand typed values (the theme, markers, form state) to their subtree during a
// pass, the view scale and the layout-try limit.
//
//   size_t n = meta.provider_len();
//   meta.provide(IsAnyWgSelecting{});      // visible to everything below, until...
//   meta.truncate_providers(n);            // ...the pass leaves the subtree
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "orbgui/ui/theme/theme.h"
#include "orblib/common/debug_text.h"

namespace orbgui {

class UiWidgetAncestors;

// A per-type identity: the address of one static byte per type.
struct UiTypeId {
  const void* key = nullptr;
  friend bool operator==(const UiTypeId&, const UiTypeId&) = default;
};

template <class T>
UiTypeId ui_type_id() {
  static const char tag = 0;
  return UiTypeId{&tag};
}

struct UiTypeIdHash {
  size_t operator()(UiTypeId id) const noexcept {
    // Fibonacci hashing of the address; the low bits of a static's address are alike.
    return static_cast<size_t>((reinterpret_cast<uintptr_t>(id.key) * 0x9E3779B97F4A7C15ULL) >> 16);
  }
};

// One provided value: owned, printable, typed by the key it is stored under.
class UiProvidedValue {
 public:
  virtual ~UiProvidedValue() = default;
  virtual void debug_fmt(std::string& out) const = 0;
  virtual void* as_any() = 0;
};

template <class T>
class UiProvided final : public UiProvidedValue {
 public:
  explicit UiProvided(T v) : value(std::move(v)) {}
  void debug_fmt(std::string& out) const override { orblib::write_debug(out, value); }
  void* as_any() override { return &value; }
  T value;
};

// The empty marker text widgets provide while they hold a selection.
struct IsAnyWgSelecting {
  void debug_fmt(std::string& out) const { out += "IsAnyWgSelecting"; }
};

// A render target of the frame: its layer and buffer.
struct UiLayerIndex {
  uint32_t major = 0;
  uint32_t minor = 0;
  friend bool operator==(const UiLayerIndex&, const UiLayerIndex&) = default;
  ORB_DEBUG_FIELDS(UiLayerIndex, major, minor)
};

// Provided by a select region drawn on a layer of its own: the text widgets on that layer
// leave pointer selection to the region. The stack of these is the list of claimed layers.
struct SelRegionOnLayer {
  UiLayerIndex layer;
  ORB_DEBUG_FIELDS(SelRegionOnLayer, layer)
};

// The phase number a pass hands to `provide_to_descendants`.
struct UiProvidePhase {
  static constexpr uint8_t UPDATE = 0;
  static constexpr uint8_t LAYOUT = 1;  // also prepare_render
  static constexpr uint8_t PLACE = 2;
  static constexpr uint8_t SELECTION = 3;
  static constexpr uint8_t RENDER = 5;
  static constexpr uint8_t REPLAY = 6;
};

// The context change flags (u8).
struct UiCtxMetaChanges {
  static constexpr uint8_t SURFACE_SIZE = 0x01;
  static constexpr uint8_t VIEW_SIZE = 0x02;
  static constexpr uint8_t THEME = 0x04;
  static constexpr uint8_t LOCALES = 0x08;
  static constexpr uint8_t FONTS = 0x10;
  static constexpr uint8_t SUSPEND_TICKS = 0x40;
  static constexpr uint8_t ANY = 0x7F;
  static constexpr uint8_t NEED_UPDATE = 0x5E;
};
inline bool ctx_changes_any(uint8_t c) {
  return (c & UiCtxMetaChanges::ANY) != 0;
}
inline bool ctx_changes_need_update(uint8_t c) {
  return (c & UiCtxMetaChanges::NEED_UPDATE) != 0;
}

// Physical and logical view size and the effective scale = max(zoom × system factor, 1).
struct ViewScale {
  static constexpr float kDefaultZoom = 1.1f;
  uint32_t width_px = 0;
  uint32_t height_px = 0;
  float width = 0;   // floor(width_px / scale)
  float height = 0;  // floor(height_px / scale)
  float scale = 1.1f;
  float ui_zoom = kDefaultZoom;
  float system_factor = 1.0f;

  static ViewScale make(uint32_t width_px, uint32_t height_px, float system_factor);
  // Each clamped to 0.1..10; then scale and logical size are recomputed.
  void set_zoom(float zoom);
  void set_system_factor(float factor);
  void set_physical_size(uint32_t width_px, uint32_t height_px);
  void recompute();
  ORB_DEBUG_FIELDS(ViewScale, width_px, height_px, width, height, scale, ui_zoom, system_factor)
};

class UiContextMeta {
 public:
  static constexpr uint32_t kDefaultLayoutTryLimit = 512;

  // Starts with `root_theme` as the bottom theme entry.
  explicit UiContextMeta(UiTheme root_theme = UiTheme::for_mode(false));
  UiContextMeta(const UiContextMeta&) = delete;
  UiContextMeta& operator=(const UiContextMeta&) = delete;

  template <class T>
  void provide(T value) {
    push_value(ui_type_id<T>(), std::make_unique<UiProvided<T>>(std::move(value)));
  }
  void provide_theme(UiTheme theme) { provide(std::move(theme)); }
  void provide_is_any_wg_selecting() { provide(IsAnyWgSelecting{}); }

  // The innermost value of T, read in place; null when none is provided.
  template <class T>
  T* nearest() {
    const auto* stack = provider_stack(ui_type_id<T>());
    if (!stack || stack->empty()) return nullptr;
    return static_cast<T*>(stack->back()->as_any());
  }
  template <class T>
  const T* nearest() const {
    return const_cast<UiContextMeta*>(this)->nearest<T>();
  }
  // Whether `pred` holds for a value of T, outermost first.
  template <class T, class Pred>
  bool scan(Pred&& pred) const {
    const auto* stack = provider_stack(ui_type_id<T>());
    if (!stack) return false;
    for (const auto& v : *stack) {
      if (pred(*static_cast<const T*>(v->as_any()))) return true;
    }
    return false;
  }
  // Whether an ancestor select region claimed `layer`.
  bool layer_claimed(UiLayerIndex layer) const {
    return scan<SelRegionOnLayer>([&](const SelRegionOnLayer& s) { return s.layer == layer; });
  }
  // The nearest theme; ends the program when none is provided.
  const UiTheme& theme() const;
  // Replaces the bottom theme entry (the root theme).
  void replace_root_theme(UiTheme theme);

  using Stack = std::vector<std::unique_ptr<UiProvidedValue>>;
  const Stack* provider_stack(UiTypeId id) const;
  size_t provider_len() const { return order_.size(); }
  // Pops back to `len` when the order is longer; otherwise nothing.
  void truncate_providers(size_t len) {
    if (order_.size() > len) pop_providers(len);
  }
  // Removes the order entries from `len` on and pops one value of each, newest first.
  void pop_providers(size_t len);
  // Replays the ancestors' provisions (phase 6), root first; the length to truncate to.
  size_t provide_from_ancestors(UiWidgetAncestors& ancestors);

  ViewScale view_scale;
  uint32_t layout_try_limit = kDefaultLayoutTryLimit;
  // Sizes unbounded layouts fall back to (logical units; the view's size by default).
  float fallback_width = 0;
  float fallback_height = 0;
  uint8_t pointer_mode = 0;  // bit 2: touch-sized controls
  bool scrolling = false;    // set by a scroll box for its subtree's passes
  // The part of the view no inset covers (logical units); empty: the whole view.
  Rect safe_area;
  // Transitions: off when 0; the display's frame interval (µs, 0 unknown) and the last 8
  // frame times (ms) decide their length.
  uint8_t animations_enabled = 1;
  uint64_t display_frame_interval_us = 0;
  std::array<double, 8> frame_times_ms{};
  // The render generation each page layer (by index) and the base target last prepared in.
  std::vector<uint16_t> layer_stamps;
  std::optional<uint16_t> base_stamp;

  // The safe area, or the whole logical view when none was set.
  Rect safe_rect() const {
    if (safe_area.right > safe_area.left && safe_area.bottom > safe_area.top) return safe_area;
    return {0, 0, view_scale.width, view_scale.height};
  }

  // True when `count` has reached the layout-try limit; then logs the Warn.
  bool layout_tries_exceeded(uint32_t count) const;

  void debug_fmt(std::string& out) const;

 private:
  void push_value(UiTypeId id, std::unique_ptr<UiProvidedValue> v);

  std::vector<UiTypeId> order_;
  std::unordered_map<UiTypeId, Stack, UiTypeIdHash> providers_;
  Stack* theme_stack_ = nullptr;  // map nodes are stable
};

}  // namespace orbgui
