// A glyph GPU for the benchmarks that takes everything and keeps nothing, so that they time
// the glyph cache's own work.
#pragma once

#include <memory>
#include <span>

#include "orbgui/ui/glyph/glyph_cache.h"

namespace orbgui::bench {

class NullGlyphGpu : public GlyphGpu {
 public:
  uint32_t max_layers() const override { return 256; }
  uint32_t max_texture_size() const override { return 8192; }
  void create_array(uint8_t, uint32_t, uint32_t, uint32_t) override {}
  void upload(uint8_t, const AtlasSlot&, std::span<const uint8_t>) override {}
  void copy(uint8_t, const AtlasSlot&, const AtlasSlot&) override {}
  std::shared_ptr<void> array_binding(uint8_t) override { return binding_; }
  std::shared_ptr<void> own_texture(const RasterResPiece&) override { return binding_; }

 private:
  std::shared_ptr<void> binding_ = std::make_shared<int>(0);
};

}  // namespace orbgui::bench
