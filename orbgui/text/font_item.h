// Opened faces. A `FontItem` is one face of one font file's bytes: the harfbuzz face that
// shapes with it and, opened on first use, the FreeType face that rasterises it. Items are
// immutable once made and shared by the font system's caches, by every glyph group drawn
// with them and by the glyph caches.
#pragma once

#include <hb-ot.h>
#include <hb.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orbgui/text/font_db/font_cache_file.h"
#include "orbgui/text/font_db/mapped_file.h"

typedef struct FT_FaceRec_* FT_Face;

namespace orbgui {

// The bytes of one font file: a read-only map of the file, a shared buffer, or static bytes.
// Copies share the bytes; the identity of the bytes is their address.
class ArcBytes {
 public:
  enum class Kind : uint8_t { Mmap, Arc, Ref };

  static ArcBytes mmap(std::shared_ptr<const MappedFile> file);
  static ArcBytes arc(std::shared_ptr<const std::vector<uint8_t>> bytes);
  // Bytes that outlive every user (embedded data).
  static ArcBytes ref(std::span<const uint8_t> bytes);

  Kind kind() const { return kind_; }
  std::span<const uint8_t> bytes() const { return bytes_; }
  const void* identity() const { return bytes_.data(); }
  // The mapped file's path, for `Mmap` bytes.
  const std::string* file_path() const;

 private:
  ArcBytes(Kind k, std::shared_ptr<const void> owner, std::span<const uint8_t> b)
      : kind_(k), owner_(std::move(owner)), bytes_(b) {}
  Kind kind_;
  std::shared_ptr<const void> owner_;
  std::span<const uint8_t> bytes_;
};

// Where a face comes from: a font file, or bytes the caller already holds.
struct FontSource {
  std::string path;
  std::optional<ArcBytes> bytes;

  static FontSource file(std::string path) { return FontSource{std::move(path), std::nullopt}; }
};

// The file source of a face of the table.
inline FontSource cached_face_source(const CachedFace& face) {
  return FontSource::file(face.path);
}

class FontItem {
 public:
  // Makes the item over the bytes; the error names what harfbuzz found unusable.
  static std::expected<std::shared_ptr<const FontItem>, std::string> open(ArcBytes data,
                                                                          uint32_t face_index,
                                                                          uint16_t target_weight,
                                                                          bool is_emoji);
  FontItem(const FontItem&) = delete;
  FontItem& operator=(const FontItem&) = delete;
  ~FontItem();

  bool is_emoji() const { return is_emoji_; }
  // Whether the face has COLR layers (its glyphs may be drawn in colour from outlines).
  bool has_colour_layers() const { return colour_layers_; }
  hb_face_t* face() const { return face_; }
  // A font on the face at its own units (scale = units per em), for glyph extents.
  hb_font_t* unit_font() const { return unit_font_; }
  unsigned upem() const { return upem_; }
  // An immutable font on the face at `size` (scale and ppem as `HbFont::set_size` sets them),
  // kept for the last few sizes asked: a font made per shaping would lose harfbuzz's glyph
  // and advance caches with it. The caller owns one reference.
  hb_font_t* sized_font(float size) const;
  // The glyph's extents at the face's own units (`unit_font`), false when harfbuzz has none.
  // Kept per glyph after the first ask: shaping asks for every glyph it makes.
  bool unit_extents(uint32_t glyph, hb_glyph_extents_t& out) const;
  // True the first time it is asked: one warning per face that cannot be rasterised.
  bool take_raster_warning() const { return !raster_warned_.exchange(true); }
  const ArcBytes& data() const { return data_; }
  uint32_t face_index() const { return face_index_; }
  uint16_t target_weight() const { return target_weight_; }
  // The face's first family name and PostScript name, for diagnostics.
  const std::string& family() const { return family_; }

  // The FreeType face, opened on first use; FreeType faces are single-threaded, so the face
  // is used only while the returned guard lives. Null when FreeType rejects the face.
  class FtGuard {
   public:
    FT_Face get() const { return face_; }
    // The variation weight key last applied to the face (-1: none yet).
    int32_t& applied_weight() const { return *applied_; }

   private:
    friend class FontItem;
    FtGuard(std::unique_lock<std::mutex> l, FT_Face f, int32_t* applied)
        : lock_(std::move(l)), face_(f), applied_(applied) {}
    std::unique_lock<std::mutex> lock_;
    FT_Face face_;
    int32_t* applied_;
  };
  FtGuard lock_ft_face() const;

  // `FontItem { is_emoji: false, font: FontRef, face: .., data: .., face_index: 0, ... }`
  void debug_fmt(std::string& out) const;

 private:
  FontItem(ArcBytes data, hb_face_t* face, uint32_t index, uint16_t weight, bool emoji,
           std::string family)
      : is_emoji_(emoji),
        face_(face),
        data_(std::move(data)),
        face_index_(index),
        target_weight_(weight),
        family_(std::move(family)) {
    unit_font_ = hb_font_create(face);
    hb_font_make_immutable(unit_font_);
    upem_ = hb_face_get_upem(face);
    glyph_count_ = hb_face_get_glyph_count(face);
    colour_layers_ = hb_ot_color_has_layers(face);
  }
  bool is_emoji_;
  bool colour_layers_ = false;
  hb_face_t* face_;
  hb_font_t* unit_font_ = nullptr;
  unsigned upem_ = 1000;
  mutable std::atomic<bool> raster_warned_{false};
  ArcBytes data_;
  uint32_t face_index_;
  uint16_t target_weight_;
  std::string family_;
  // Packed extents per glyph id, made on first use (threads racing to fill a slot write the
  // same value).
  mutable std::atomic<std::atomic<uint64_t>*> extents_{nullptr};
  uint32_t glyph_count_ = 0;
  mutable std::mutex sized_mutex_;
  struct SizedFont {
    uint32_t size_bits = 0;
    hb_font_t* font = nullptr;
  };
  mutable std::array<SizedFont, 4> sized_{};
  mutable uint8_t sized_next_ = 0;
  mutable std::mutex ft_mutex_;
  mutable bool ft_tried_ = false;
  mutable FT_Face ft_face_ = nullptr;
  mutable int32_t ft_weight_key_ = -1;
};

using FontItemPtr = std::shared_ptr<const FontItem>;

// Compares and hashes a shared item by its address.
struct ArcVAsId {
  FontItemPtr v;
  friend bool operator==(const ArcVAsId& a, const ArcVAsId& b) { return a.v == b.v; }
};
struct ArcVAsIdHash {
  size_t operator()(const ArcVAsId& a) const { return std::hash<const void*>{}(a.v.get()); }
};

// Whether a font file's name marks it as an emoji face ("emoji" in the lower-cased name).
bool is_emoji_file_name(std::string_view path);

}  // namespace orbgui
