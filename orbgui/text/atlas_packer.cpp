#include "orbgui/text/atlas_packer.h"

#include <algorithm>

namespace orbgui {

namespace {
// The smallest shelf height; smaller glyphs share its shelves.
constexpr uint32_t kMinClass = 8;
// A freed span narrower than this is not worth recording.
constexpr uint32_t kMinSpan = 9;
constexpr uint32_t kMaxLayers = 65535;
}  // namespace

uint64_t AtlasSlot::pack() const {
  return uint64_t{layer} | (uint64_t{x} & 0x3FF) << 16 | (uint64_t{y} & 0x3FF) << 26 |
         (uint64_t{width} & 0x3FF) << 36 | (uint64_t{height} & 0x3FF) << 46 |
         uint64_t{generation} << 56;
}

AtlasSlot AtlasSlot::unpack(uint64_t v) {
  AtlasSlot s;
  s.layer = static_cast<uint16_t>(v & 0xFFFF);
  s.x = static_cast<uint16_t>((v >> 16) & 0x3FF);
  s.y = static_cast<uint16_t>((v >> 26) & 0x3FF);
  s.width = static_cast<uint16_t>((v >> 36) & 0x3FF);
  s.height = static_cast<uint16_t>((v >> 46) & 0x3FF);
  s.generation = static_cast<uint8_t>(v >> 56);
  return s;
}

AtlasPacker::AtlasPacker(uint32_t page_size) : page_size_(std::clamp(page_size, kMinClass, 512u)) {
  for (uint32_t c = kMinClass; c <= page_size_; c *= 2) size_classes_.push_back(c);
}

std::optional<uint32_t> AtlasPacker::class_for(uint32_t height) const {
  for (uint32_t c : size_classes_) {
    if (c >= height + 1) return c;
  }
  return std::nullopt;
}

bool AtlasPacker::fits(uint32_t width, uint32_t height) const {
  return width + 1 <= page_size_ && height < page_size_ && class_for(height).has_value();
}

size_t AtlasPacker::shelf_count() const {
  size_t n = 0;
  for (const auto& l : layers_) n += l.shelves.size();
  return n;
}

uint64_t AtlasPacker::use_key(const AtlasSlot& s) {
  AtlasSlot k = s;
  k.generation = 0;
  return k.pack();
}

std::optional<uint32_t> AtlasPacker::take_span(AtlasShelf& shelf, uint32_t need) {
  for (size_t i = 0; i < shelf.free_spans.size(); ++i) {
    auto& [x, w] = shelf.free_spans[i];
    if (w < need) continue;
    const uint32_t at = x;
    const uint32_t rest = w - need;
    if (rest >= kMinSpan) {
      x += need;
      w = rest;
    } else {
      shelf.free_spans.erase(shelf.free_spans.begin() + static_cast<ptrdiff_t>(i));
    }
    return at;
  }
  return std::nullopt;
}

void AtlasPacker::unlist_free(uint16_t layer) {
  auto it = std::find(free_layers_.begin(), free_layers_.end(), layer);
  if (it != free_layers_.end()) free_layers_.erase(it);
}

void AtlasPacker::taken(uint16_t layer, AtlasShelf& shelf) {
  ++shelf.glyph_count;
  ++layers_[layer].glyph_count;
  unlist_free(layer);
}

std::optional<AtlasSlot> AtlasPacker::alloc_in(uint16_t li, uint32_t need, uint32_t cls, uint32_t w,
                                               uint32_t h) {
  AtlasLayer& layer = layers_[li];
  auto slot = [&](uint32_t x, uint32_t y) {
    return AtlasSlot{li,
                     static_cast<uint16_t>(x),
                     static_cast<uint16_t>(y),
                     static_cast<uint16_t>(w),
                     static_cast<uint16_t>(h),
                     generation_};
  };
  for (auto& s : layer.shelves) {
    if (s.height == cls && page_size_ - s.cursor >= need) {
      const uint32_t x = s.cursor;
      s.cursor += need;
      taken(li, s);
      return slot(x, s.y);
    }
  }
  for (auto& s : layer.shelves) {
    if (s.height != cls) continue;
    if (auto x = take_span(s, need)) {
      taken(li, s);
      return slot(*x, s.y);
    }
  }
  if (layer.used_height + cls <= page_size_) {
    AtlasShelf s;
    s.y = layer.used_height;
    s.height = cls;
    s.cursor = need;
    layer.used_height += cls;
    layer.shelves.push_back(std::move(s));
    taken(li, layer.shelves.back());
    return slot(0, layer.shelves.back().y);
  }
  AtlasShelf* best = nullptr;
  for (auto& s : layer.shelves) {
    if (s.height <= cls || (best != nullptr && s.height >= best->height)) continue;
    if (std::any_of(s.free_spans.begin(), s.free_spans.end(),
                    [&](const auto& sp) { return sp.second >= need; })) {
      best = &s;
    }
  }
  if (best != nullptr) {
    const auto x = take_span(*best, need);
    taken(li, *best);
    return slot(*x, best->y);
  }
  return std::nullopt;
}

std::optional<AtlasSlot> AtlasPacker::alloc(uint32_t width, uint32_t height, Into into) {
  if (!fits(width, height)) return std::nullopt;
  const uint32_t need = width + 1;
  const uint32_t cls = *class_for(height);
  for (size_t i = 0; i < layers_.size(); ++i) {
    if (layers_[i].evacuating || (into == Into::Occupied && layers_[i].glyph_count == 0)) continue;
    if (auto s = alloc_in(static_cast<uint16_t>(i), need, cls, width, height)) {
      uses_[use_key(*s)] = 1;
      return s;
    }
  }
  return std::nullopt;
}

void AtlasPacker::retain(const AtlasSlot& slot) {
  if (slot.generation != generation_) return;
  auto it = uses_.find(use_key(slot));
  if (it != uses_.end()) ++it->second;
}

void AtlasPacker::free(const AtlasSlot& slot) {
  if (slot.generation != generation_ || slot.layer >= layers_.size()) return;
  auto it = uses_.find(use_key(slot));
  if (it == uses_.end()) return;
  if (--it->second > 0) return;
  uses_.erase(it);
  AtlasLayer& layer = layers_[slot.layer];
  auto sh = std::find_if(layer.shelves.begin(), layer.shelves.end(),
                         [&](const AtlasShelf& s) { return s.y == slot.y; });
  if (layer.glyph_count > 0) --layer.glyph_count;
  if (sh == layer.shelves.end()) return;
  if (sh->glyph_count > 0) --sh->glyph_count;
  if (sh->glyph_count > 0) {
    if (slot.width > 7) {
      std::pair<uint32_t, uint32_t> span{slot.x, uint32_t{slot.width} + 1};
      auto& spans = sh->free_spans;
      auto pos = std::lower_bound(spans.begin(), spans.end(), span);
      pos = spans.insert(pos, span);
      if (pos + 1 != spans.end() && pos->first + pos->second == (pos + 1)->first) {
        pos->second += (pos + 1)->second;
        spans.erase(pos + 1);
      }
      if (pos != spans.begin() && (pos - 1)->first + (pos - 1)->second == pos->first) {
        (pos - 1)->second += pos->second;
        spans.erase(pos);
      }
    }
    return;
  }
  sh->free_spans.clear();
  sh->cursor = 0;
  if (sh + 1 == layer.shelves.end()) {
    layer.used_height = sh->y;
    layer.shelves.erase(sh);
  }
}

void AtlasPacker::set_layer_count(uint32_t count) {
  count = std::min(count, max_layers_);
  if (count >= layers_.size()) {
    while (layers_.size() < count) {
      free_layers_.push_back(static_cast<uint16_t>(layers_.size()));
      layers_.emplace_back();
    }
    return;
  }
  layers_.resize(count);
  // Only layers without glyphs are free: a truncation keeps the occupied ones occupied.
  free_layers_.clear();
  for (size_t i = 0; i < layers_.size(); ++i) {
    layers_[i].evacuating = false;
    if (layers_[i].glyph_count == 0) free_layers_.push_back(static_cast<uint16_t>(i));
  }
  for (auto it = uses_.begin(); it != uses_.end();) {
    it = AtlasSlot::unpack(it->first).layer >= count ? uses_.erase(it) : std::next(it);
  }
}

void AtlasPacker::set_max_layers(uint32_t limit) {
  max_layers_ = std::clamp(limit, 2u, kMaxLayers);
}

void AtlasPacker::reset_layer(uint16_t li) {
  if (li >= layers_.size() || layers_[li].glyph_count != 0) return;
  AtlasLayer& l = layers_[li];
  l.shelves.clear();
  l.used_height = 0;
  l.evacuating = false;
  if (std::find(free_layers_.begin(), free_layers_.end(), li) == free_layers_.end()) {
    free_layers_.push_back(li);
  }
}

void AtlasPacker::clear() {
  layers_.clear();
  free_layers_.clear();
  uses_.clear();
  ++generation_;
}

}  // namespace orbgui
