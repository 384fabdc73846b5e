// The shelf packer of a texture-array atlas, with no GPU in it: square layers packed in shelves
// whose heights are powers of two, each slot taking its width + 1 texels so that neighbours
// never touch. The glyph atlas packs glyph bitmaps with it, the render-buffer cache its
// cached buffers. A slot handle packs into 64 bits with the packer's generation; a release
// under another generation (a packer cleared since) is ignored.
//
//   AtlasPacker p(512);
//   p.set_layer_count(2);
//   if (auto slot = p.alloc(10, 20)) { ... p.release(slot->pack()); }
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orbgui {

struct AtlasSlot {
  uint16_t layer = 0;
  uint16_t x = 0, y = 0;
  uint16_t width = 0, height = 0;
  uint8_t generation = 0;

  // layer 16 bits, x, y, width and height 10 bits each, generation 8 bits.
  uint64_t pack() const;
  static AtlasSlot unpack(uint64_t v);
  friend bool operator==(const AtlasSlot&, const AtlasSlot&) = default;
};

struct AtlasShelf {
  uint32_t y = 0;
  uint32_t height = 0;  // one of the size classes
  uint32_t cursor = 0;  // x of the untouched space at the right end
  uint32_t glyph_count = 0;
  std::vector<std::pair<uint32_t, uint32_t>> free_spans;  // (x, width), sorted, merged
};

struct AtlasLayer {
  std::vector<AtlasShelf> shelves;  // bottom-most last
  uint32_t used_height = 0;
  uint32_t glyph_count = 0;
  bool evacuating = false;
};

class AtlasPacker {
 public:
  // Pages of `page_size` texels square, at most 512 (slot coordinates have 10 bits).
  explicit AtlasPacker(uint32_t page_size);

  uint32_t page_size() const { return page_size_; }
  const std::vector<uint32_t>& size_classes() const { return size_classes_; }
  // Width + 1 within the page and a size class of at least height + 1.
  bool fits(uint32_t width, uint32_t height) const;
  // Which layers an allocation may use: any, or only those that hold slots already.
  enum class Into : uint8_t { Any, Occupied };
  // A slot of the first layer with room (evacuating layers skipped), or none; its use count
  // is 1.
  std::optional<AtlasSlot> alloc(uint32_t width, uint32_t height, Into into = Into::Any);
  // One more user of a live slot.
  void retain(const AtlasSlot& slot);
  // Drops one user; the last one frees the slot. Slots of another generation and slots not
  // live are ignored.
  void free(const AtlasSlot& slot);
  void release(uint64_t packed) { free(AtlasSlot::unpack(packed)); }

  // Grows (new layers empty and free) or truncates the layer list, clamped to max layers.
  void set_layer_count(uint32_t count);
  uint32_t layer_count() const { return static_cast<uint32_t>(layers_.size()); }
  // The device's limit, clamped to 2..65535.
  void set_max_layers(uint32_t limit);
  uint32_t max_layers() const { return max_layers_; }
  // Empties a layer that holds no glyph and lists it free.
  void reset_layer(uint16_t layer);
  void set_evacuating(uint16_t layer, bool on) { layers_[layer].evacuating = on; }
  // Drops every layer and slot; earlier handles become stale.
  void clear();

  const std::vector<AtlasLayer>& layers() const { return layers_; }
  const std::vector<uint16_t>& free_layers() const { return free_layers_; }
  uint8_t generation() const { return generation_; }
  size_t live_slots() const { return uses_.size(); }
  size_t shelf_count() const;

 private:
  std::optional<uint32_t> class_for(uint32_t height) const;
  std::optional<AtlasSlot> alloc_in(uint16_t layer, uint32_t need, uint32_t cls, uint32_t w,
                                    uint32_t h);
  static std::optional<uint32_t> take_span(AtlasShelf& shelf, uint32_t need);
  void taken(uint16_t layer, AtlasShelf& shelf);
  void unlist_free(uint16_t layer);
  static uint64_t use_key(const AtlasSlot& s);

  uint32_t page_size_;
  std::vector<uint32_t> size_classes_;
  std::vector<AtlasLayer> layers_;
  std::vector<uint16_t> free_layers_;
  uint32_t max_layers_ = 65535;
  uint8_t generation_ = 0;
  std::unordered_map<uint64_t, uint32_t> uses_;  // live slots (generation left out)
};

}  // namespace orbgui
