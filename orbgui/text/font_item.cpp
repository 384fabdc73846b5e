/*
 * Opens one face from font bytes and serves what shaping and drawing derive from it: glyph extents
 * in font units, harfbuzz fonts at a given size and a FreeType face. These are made on first
 * request and kept, behind const methods that several threads may call. Extents use atomics, while
 * sized fonts and the FreeType face each have a mutex. The bytes must outlive every face made from
 * them, so harfbuzz's blob holds a share of their owner.
 */
#include "orbgui/text/font_item.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <hb-ot.h>

#include <algorithm>
#include <bit>
#include <cctype>

#include "orbgui/text/font_db/face_facts.h"
#include "orbgui/text/hb_shape.h"
#include "orblib/common/debug_text.h"
#include "orblib/common/utf8.h"

namespace orbgui {

namespace {

// One FreeType library for the process; creating and destroying faces goes through its lock,
// using a face only through the face's own.
struct FtLibrary {
  std::mutex m;
  FT_Library lib = nullptr;
  bool ok = false;
};
FtLibrary& ft_library() {
  // Allocated once and not freed, so a FontItem destroyed late in process exit can still take the
  // lock.
  static auto* l = [] {
    auto* x = new FtLibrary();
    x->ok = FT_Init_FreeType(&x->lib) == 0;
    return x;
  }();
  return *l;
}

// The parsed face's debug text.
struct FontRefText {
  void debug_fmt(std::string& out) const { out += "FontRef"; }
};

// Drops the blob's share of the owner; the bytes go only when the last share does.
void release_owner(void* owner) {
  delete static_cast<std::shared_ptr<const void>*>(owner);
}

}  // namespace

ArcBytes ArcBytes::mmap(std::shared_ptr<const MappedFile> file) {
  // Read before the move: the order in which arguments are evaluated is not fixed, and a
  // moved-from pointer is null.
  auto b = file->bytes();
  return ArcBytes(Kind::Mmap, std::move(file), b);
}

ArcBytes ArcBytes::arc(std::shared_ptr<const std::vector<uint8_t>> bytes) {
  std::span<const uint8_t> b(*bytes);
  return ArcBytes(Kind::Arc, std::move(bytes), b);
}

// There is no owner here, so the caller must keep the bytes alive for as long as a copy or a face
// uses them.
ArcBytes ArcBytes::ref(std::span<const uint8_t> bytes) {
  return ArcBytes(Kind::Ref, nullptr, bytes);
}

const std::string* ArcBytes::file_path() const {
  // Must precede the cast, since the owner is a MappedFile only for this kind.
  if (kind_ != Kind::Mmap) return nullptr;
  return &static_cast<const MappedFile*>(owner_.get())->path();
}

// Looks at the last path component alone: "x/NotoColorEmoji.ttf" matches, "emoji/Sans.ttf" does
// not.
bool is_emoji_file_name(std::string_view path) {
  const size_t slash = path.rfind('/');
  std::string name =
      orblib::utf8::to_valid_lossy(slash == std::string_view::npos ? path : path.substr(slash + 1));
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name.find("emoji") != std::string::npos;
}

std::expected<std::shared_ptr<const FontItem>, std::string> FontItem::open(ArcBytes data,
                                                                           uint32_t face_index,
                                                                           uint16_t target_weight,
                                                                           bool is_emoji) {
  const auto bytes = data.bytes();
  // The blob keeps the bytes' owner alive for as long as harfbuzz holds the face.
  auto* owner = new std::shared_ptr<const void>(std::make_shared<ArcBytes>(data));
  hb_blob_t* blob = hb_blob_create(reinterpret_cast<const char*>(bytes.data()),
                                   static_cast<unsigned>(bytes.size()), HB_MEMORY_MODE_READONLY,
                                   owner, release_owner);
  // Data in which harfbuzz sees no face has a count of 0, so even index 0 is refused.
  if (face_index >= hb_face_count(blob)) {
    hb_blob_destroy(blob);
    return std::unexpected(fmt::format("no face {} in the font data", face_index));
  }
  hb_face_t* face = hb_face_create(blob, face_index);
  // The face holds its own reference to the blob, so the local one can go at once.
  hb_blob_destroy(blob);
  if (auto why = face_unusable_reason(face)) {
    hb_face_destroy(face);
    return std::unexpected(*why);
  }
  // Done before the face is shared, as immutable harfbuzz objects can be used from several
  // threads. The new item then owns the face.
  hb_face_make_immutable(face);
  std::string family = face_name(face, HB_OT_NAME_ID_FONT_FAMILY);
  return std::shared_ptr<const FontItem>(
      new FontItem(std::move(data), face, face_index, target_weight, is_emoji, std::move(family)));
}

FontItem::~FontItem() {
  if (ft_face_ != nullptr) {
    auto& l = ft_library();
    std::lock_guard g(l.m);
    FT_Done_Face(ft_face_);
  }
  delete[] extents_.load();
  // Unused slots are null, which harfbuzz accepts. Only the cache's references are dropped, so
  // fonts already handed out live on with their holders.
  for (auto& s : sized_) hb_font_destroy(s.font);
  hb_font_destroy(unit_font_);
  hb_face_destroy(face_);
}

namespace {

// Slots hold x bearing, y bearing, width and height as four i16; a width field of 0xFFFF
// marks a glyph not asked yet, 0xFFFE one without extents or with extents beyond i16.
constexpr uint64_t kExtentsUnknown = ~uint64_t{0};
// Stored widths run from 0 to 32767, so neither marker can be mistaken for real extents.
constexpr uint64_t kExtentsNone = 0xFFFE'0000'0000ull;
constexpr uint64_t kWidthMask = 0xFFFF'0000'0000ull;

bool fits_i16(hb_position_t v) {
  return v >= INT16_MIN && v <= INT16_MAX;
}

uint64_t pack_extents(const hb_glyph_extents_t& e) {
  // Going through uint16_t stops a negative value from spreading its sign over the other fields:
  // -2 becomes 0xFFFE, and unpacking turns it back into -2.
  auto u = [](hb_position_t v) { return uint64_t{static_cast<uint16_t>(v)}; };
  return u(e.x_bearing) | u(e.y_bearing) << 16 | u(e.width) << 32 | u(e.height) << 48;
}

hb_glyph_extents_t unpack_extents(uint64_t v) {
  auto s = [&](int shift) { return hb_position_t{static_cast<int16_t>(v >> shift & 0xFFFF)}; };
  return hb_glyph_extents_t{s(0), s(16), s(32), s(48)};
}

}  // namespace

bool FontItem::unit_extents(uint32_t glyph, hb_glyph_extents_t& out) const {
  if (glyph >= glyph_count_) return false;
  std::atomic<uint64_t>* slots = extents_.load(std::memory_order_acquire);
  if (slots == nullptr) {
    auto* made = new std::atomic<uint64_t>[glyph_count_];
    for (uint32_t i = 0; i < glyph_count_; ++i)
      made[i].store(kExtentsUnknown, std::memory_order_relaxed);
    // When two threads build the array, one exchange succeeds. The loser finds the winner's array
    // in slots and deletes its own.
    if (extents_.compare_exchange_strong(slots, made, std::memory_order_acq_rel)) {
      slots = made;
    } else {
      delete[] made;
    }
  }
  // Relaxed is enough because a slot is complete in itself; threads that race merely compute the
  // same value twice.
  const uint64_t v = slots[glyph].load(std::memory_order_relaxed);
  if (v == kExtentsUnknown || (v & kWidthMask) == kExtentsNone) {
    if (v != kExtentsUnknown) {
      // Either none, or too large to keep: ask harfbuzz each time.
      return hb_font_get_glyph_extents(unit_font_, glyph, &out) != 0;
    }
    const bool got = hb_font_get_glyph_extents(unit_font_, glyph, &out) != 0;
    const bool packable = got && fits_i16(out.x_bearing) && fits_i16(out.y_bearing) &&
                          out.width >= 0 && fits_i16(out.width) && fits_i16(out.height);
    // Extents that do not fit are still returned correctly in out; only the cache records the
    // marker.
    slots[glyph].store(packable ? pack_extents(out) : kExtentsNone, std::memory_order_relaxed);
    return got;
  }
  out = unpack_extents(v);
  return true;
}

hb_font_t* FontItem::sized_font(float size) const {
  // Compares bit patterns, so a NaN size matches itself, while 0.0 and -0.0 are separate entries.
  const auto bits = std::bit_cast<uint32_t>(size);
  std::lock_guard g(sized_mutex_);
  for (const auto& s : sized_) {
    // The caller owns the returned reference and must destroy it, so a font survives being
    // replaced in the cache.
    if (s.font != nullptr && s.size_bits == bits) return hb_font_reference(s.font);
  }
  hb_font_t* font = hb_font_create(face_);
  HbFont::set_size(font, size);
  hb_font_make_immutable(font);
  // Slots are reused in turn, replacing the one filled longest ago.
  SizedFont& slot = sized_[sized_next_];
  sized_next_ = static_cast<uint8_t>((sized_next_ + 1) % sized_.size());
  hb_font_destroy(slot.font);
  slot = SizedFont{bits, font};
  return hb_font_reference(font);
}

FontItem::FtGuard FontItem::lock_ft_face() const {
  std::unique_lock<std::mutex> lock(ft_mutex_);
  // One attempt per item: after a failure later calls get a null face without trying again.
  if (!ft_tried_) {
    ft_tried_ = true;
    auto& l = ft_library();
    std::lock_guard g(l.m);
    const auto b = data_.bytes();
    FT_Face f = nullptr;
    // FreeType does not copy the bytes, so data_ has to stay alive until FT_Done_Face.
    if (l.ok && FT_New_Memory_Face(l.lib, b.data(), static_cast<FT_Long>(b.size()),
                                   static_cast<FT_Long>(face_index_), &f) == 0) {
      ft_face_ = f;
    }
  }
  // The guard carries the item's lock, which covers both the face and the weight key for as long
  // as it lives.
  return FtGuard(std::move(lock), ft_face_, &ft_weight_key_);
}

void FontItem::debug_fmt(std::string& out) const {
  orblib::DebugStruct(out, "FontItem")
      .field("is_emoji", is_emoji_)
      .field("font", FontRefText{})
      .opaque_field("face")
      .opaque_field("data")
      .field("face_index", face_index_)
      .field("target_weight", target_weight_)
      .finish();
}

}  // namespace orbgui
