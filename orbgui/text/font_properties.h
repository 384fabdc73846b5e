// The font request of every text style: family, style and weight. Nothing here loads a font,
// so styles and themes hold these values freely; the font system resolves them to faces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace orbgui {

// `Sans`, `Serif` or a family by name.
class FontFamily {
 public:
  enum class Kind : uint8_t { Sans = 0, Serif = 1, Name = 2 };

  FontFamily() = default;
  static FontFamily sans() { return FontFamily(); }
  static FontFamily serif() { return FontFamily(Kind::Serif, {}); }
  static FontFamily named(std::string name) { return FontFamily(Kind::Name, std::move(name)); }

  Kind kind() const { return kind_; }
  bool is_sans() const { return kind_ == Kind::Sans; }
  bool is_serif() const { return kind_ == Kind::Serif; }
  bool is_name() const { return kind_ == Kind::Name; }
  // The family name for `Name`, empty otherwise.
  const std::string& name() const { return name_; }

  // The kind, then the name byte for byte.
  friend bool operator==(const FontFamily&, const FontFamily&) = default;
  // `Sans`, `Serif`, `Name("DejaVu Sans")`.
  void debug_fmt(std::string& out) const;

 private:
  FontFamily(Kind kind, std::string name) : kind_(kind), name_(std::move(name)) {}
  Kind kind_ = Kind::Sans;
  std::string name_;
};

// Nine weights; the numeric weight of index i is (i + 1) × 100.
enum class FontWeight : uint8_t {
  Thin = 0,
  ExtraLight = 1,
  Light = 2,
  Normal = 3,
  Medium = 4,
  SemiBold = 5,
  Bold = 6,
  ExtraBold = 7,
  Black = 8,
};

enum class FontStyle : uint8_t { Normal = 0, Italic = 1 };

inline constexpr uint8_t weight_index(FontWeight w) {
  return static_cast<uint8_t>(w);
}
// 100 for Thin .. 900 for Black.
inline constexpr uint16_t numeric_weight(FontWeight w) {
  return static_cast<uint16_t>((weight_index(w) + 1) * 100);
}
// The weight of a face's numeric weight: index clamp(round(w / 100), 1, 9) - 1.
FontWeight font_weight_from_numeric(uint16_t w);

std::string_view font_weight_name(FontWeight w);
std::string_view font_style_name(FontStyle s);
void debug_fmt(std::string& out, FontWeight w);
void debug_fmt(std::string& out, FontStyle s);

// The request key of the font system's caches.
struct FontProperties {
  FontFamily family;
  FontStyle style = FontStyle::Normal;
  FontWeight weight = FontWeight::Normal;

  friend bool operator==(const FontProperties&, const FontProperties&) = default;
  // Over the family kind, the name when there is one, the style and the weight.
  size_t hash() const;
  void debug_fmt(std::string& out) const;
};

struct FontPropertiesHash {
  size_t operator()(const FontProperties& p) const { return p.hash(); }
};

}  // namespace orbgui
