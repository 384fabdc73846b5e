// The icon widget: an SVG pictogram as a square leaf, its coverage mask tinted when drawn
// (the props' colour, else the theme's text colour). Masks and their textures live in two
// process-wide caches, so every icon showing one SVG text at one pixel edge shares one
// raster, and every such icon of one window one texture. An entry leaves its cache when
// its last widget lets go; a window's textures leave when its UI context is dropped. An
// icon whose SVG cannot be used draws as an opaque red square.
//
//   IconProps p;
//   p.icon = IconBytes::of_static(ui::pictograms::kDialogClose);
//   p.size = 16;
//   UiWidgetBox w = make_widget<Icon>(std::move(p));
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "orbgui/ui/theme/theme.h"
#include "orbgui/ui/ui_context/render_ops.h"
#include "orbgui/ui/ui_widget/ui_widget_base.h"
#include "orblib/utils/map_utils/hash_boost_btree_map.h"

namespace orbgui {

// SVG text: static bytes, or shared ones kept alive by `keep`.
struct IconBytes {
  std::span<const uint8_t> bytes;
  std::shared_ptr<const void> keep;

  static IconBytes of_static(std::string_view text) {
    return {{reinterpret_cast<const uint8_t*>(text.data()), text.size()}, nullptr};
  }
  static IconBytes shared(std::shared_ptr<const std::vector<uint8_t>> v) {
    std::span<const uint8_t> s(*v);
    return {s, std::move(v)};
  }
};

// ---- The two caches ------------------------------------------------------------------

struct IconRasterKey {
  uint32_t edge = 0;
  std::vector<uint8_t> svg;
  // Edge, then length, then bytes: texts of one hash rarely share a length.
  friend bool operator<(const IconRasterKey& a, const IconRasterKey& b) {
    if (a.edge != b.edge) return a.edge < b.edge;
    if (a.svg.size() != b.svg.size()) return a.svg.size() < b.svg.size();
    return !a.svg.empty() && std::memcmp(a.svg.data(), b.svg.data(), a.svg.size()) < 0;
  }
};
struct IconRasterKeyHash {
  uint64_t operator()(const IconRasterKey& k) const;
};
struct IconRaster {
  std::vector<uint8_t> mask;  // edge x edge coverage bytes
  uint32_t edge = 0;
};
using IconRasterCache = orblib::HashBoostCache<IconRasterKey, IconRaster, IconRasterKeyHash>;
using IconRasterHandle = IconRasterCache::Handle;

// Equal keys need the same device and the same raster record.
struct IconTextureKey {
  uint64_t device = 0;
  uint64_t raster_hash = 0;
  const void* raster = nullptr;
  friend auto operator<=>(const IconTextureKey&, const IconTextureKey&) = default;
};
struct IconTextureKeyHash {
  uint64_t operator()(const IconTextureKey& k) const;
};
struct IconTexture {
  RenderTexture texture;
  const void* context = nullptr;  // the UI context that made it: its drop purges the entry
  // Keeps the raster (and so the key's identity) alive while the texture is cached.
  IconRasterHandle raster;
};
using IconTextureCache = orblib::HashBoostCache<IconTextureKey, IconTexture, IconTextureKeyHash>;
using IconTextureHandle = IconTextureCache::Handle;

// The process-wide caches (made on first use; the texture cache's first use registers the
// purge of a dropped context's entries).
IconRasterCache& icon_raster_cache();
IconTextureCache& icon_texture_cache();

// ---- The widget ------------------------------------------------------------------------

struct IconProps {
  bool no_px_align = false;      // true: drawn at the exact layout position
  std::optional<UiColor> color;  // absent: the theme's text colour
  float size = 0;                // logical edge; <= 0: the theme's text font size
  IconBytes icon;                // the SVG document
  std::optional<float> rotate;   // degrees, clockwise on screen, about the rect's centre
};

// Kept between frames; brought up to date by ui::IconSvg::load_cached (icon_svg.h).
struct IconState {
  float last_size = 0;  // the resolved size `pixels` and `texture` were made for
  uint32_t size = 0;    // the raster's pixel edge
  std::optional<IconRasterHandle> pixels;
  std::optional<IconTextureHandle> texture;  // dropped before `pixels`
};

class Icon final : public UiWidgetBase<Icon> {
 public:
  explicit Icon(IconProps p) : props(std::move(p)) {}
  static Icon new_icon(IconProps p) { return Icon(std::move(p)); }

  // The props' size when above 0, else the nearest theme's text font size.
  float resolved_size(const UiContextMeta& meta) const;

  void update_impl(UiContextData& ctx) override;
  void size_hints(const UiContextMeta& meta, const SizeHintVisitor& visit) override;
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) override;
  UiWidgetRect place_impl(const Rect& rect, UiContextData& ctx) override;
  void render_impl(UiContextData& ctx) override;

  // The corners drawn for the placed rectangle, in strip order (TL, BL, TR, BR).
  std::array<Offset, 4> corners(float scale) const;

  WidgetNode node;
  IconProps props;
  IconState st;
  void debug_fmt(std::string& out) const;

 private:
  Rect rect_;
  Rect paint_;
};

}  // namespace orbgui
