#include "orbgui/text/font_properties.h"

#include <cmath>

#include "orblib/common/debug_text.h"

namespace orbgui {

namespace {

constexpr std::string_view kWeightNames[] = {
    "Thin", "ExtraLight", "Light", "Normal", "Medium", "SemiBold", "Bold", "ExtraBold", "Black"};

size_t mix(size_t h, size_t v) {
  return (h ^ v) * 0x100000001b3ull;
}

}  // namespace

void FontFamily::debug_fmt(std::string& out) const {
  switch (kind_) {
    case Kind::Sans:
      out += "Sans";
      return;
    case Kind::Serif:
      out += "Serif";
      return;
    case Kind::Name:
      orblib::DebugTuple(out, "Name").field(name_).finish();
      return;
  }
}

FontWeight font_weight_from_numeric(uint16_t w) {
  long i = std::lround(static_cast<double>(w) / 100.0);
  if (i < 1) i = 1;
  if (i > 9) i = 9;
  return static_cast<FontWeight>(i - 1);
}

std::string_view font_weight_name(FontWeight w) {
  const auto i = weight_index(w);
  return i < 9 ? kWeightNames[i] : std::string_view("?");
}

std::string_view font_style_name(FontStyle s) {
  return s == FontStyle::Italic ? "Italic" : "Normal";
}

void debug_fmt(std::string& out, FontWeight w) {
  out += font_weight_name(w);
}

void debug_fmt(std::string& out, FontStyle s) {
  out += font_style_name(s);
}

size_t FontProperties::hash() const {
  size_t h = 0xcbf29ce484222325ull;
  h = mix(h, static_cast<size_t>(family.kind()));
  if (family.is_name()) h = mix(h, std::hash<std::string_view>{}(family.name()));
  h = mix(h, static_cast<size_t>(style));
  h = mix(h, static_cast<size_t>(weight));
  return h;
}

void FontProperties::debug_fmt(std::string& out) const {
  orblib::DebugStruct(out, "FontProperties")
      .field("family", family)
      .field("style", style)
      .field("weight", weight)
      .finish();
}

}  // namespace orbgui
