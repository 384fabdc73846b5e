/*
 * Turns text styles, whose properties may each be missing, into values that can be shaped and
 * painted. A style answers a getter with a value or with nothing, and widget_style_snapshot asks
 * the resolve_ methods with a context to get a full TextStyle. widget_style_scaled then converts
 * that result's size for the view, so it belongs after the snapshot and is applied once.
 * Alignments and weights kept as bytes are range checked before they become enum values. Colours
 * kept as theme colours get their value only when a context is at hand.
 */
#include "orbgui/ui/ui_text/text_styles.h"

#include "orbgui/ui/ui_context/ui_context_meta.h"
#include "orblib/common/debug_text.h"

namespace orbgui {

bool text_style_sets(const UiTextStyle& s, const UiContextMeta& meta, TextProp p) {
  switch (p) {
    case TextProp::Align:
      return s.align().has_value();
    case TextProp::VerticalAlign:
      return s.vertical_align().has_value();
    case TextProp::Family:
      return s.family().has_value();
    case TextProp::Underline:
      return s.underline().has_value();
    case TextProp::Color:
      // Asked with the context, because a style holding a UiColor has no value without a theme:
      // TextStyleUiColor overrides color_in and leaves color() alone.
      return s.color_in(meta).has_value();
    case TextProp::Bg:
      return s.bg().has_value();
    case TextProp::FontSize:
      return s.font_size().has_value();
    case TextProp::FontWeight:
      return s.font_weight().has_value();
    case TextProp::FontStyle:
      return s.font_style().has_value();
    case TextProp::LineHeightRatio:
      return s.line_height_ratio().has_value();
    case TextProp::ParaSpacingRatio:
      return s.para_spacing_ratio().has_value();
  }
  // Reached only for a value outside the enumerators, since each named case returns.
  return false;
}

void TextStyleUiColor::debug_fmt(std::string& out) const {
  orblib::DebugStruct(out, "TextStyleUiColor").field("color", color_).finish();
}

std::optional<Color> TextStyleUiColor::color_in(const UiContextMeta& meta) const {
  return Color::from_u32(color_.resolve(meta));
}

void TextStyleA::debug_fmt(std::string& out) const {
  orblib::DebugStruct(out, "TextStyleA").field("align", align_).finish();
}

std::optional<TextAlign> TextStyleA::align() const {
  // Codes past the last alignment set nothing, as kUnset does.
  if (align_ > static_cast<uint8_t>(TextAlign::Right)) return std::nullopt;
  return static_cast<TextAlign>(align_);
}

void TextStylePair::debug_fmt(std::string& out) const {
  orblib::DebugStruct(out, "TextStylePair").field("a", a_).field("b", b_).finish();
}

void TextStyleW::debug_fmt(std::string& out) const {
  orblib::DebugStruct(out, "TextStyleW").field("font_weight", weight_).finish();
}

std::optional<FontWeight> TextStyleW::font_weight() const {
  // One comparison turns away kUnset (0xFF) along with the other codes above Black, so no such
  // byte is cast.
  if (weight_ > static_cast<uint8_t>(FontWeight::Black)) return std::nullopt;
  return static_cast<FontWeight>(weight_);
}

TextAlign align_or_theme(uint8_t align, const UiContextMeta& meta) {
  // Going through TextStyleA keeps the range check in one place: 2 gives Center, while 77 and 0xFF
  // both fall through to the theme.
  if (const auto a = TextStyleA(align).align()) return *a;
  return meta.theme().text.align;
}

void BoxedTextStyle::debug_fmt(std::string& out) const {
  out += "Boxed(";
  // in() stands in an empty style when the box holds null, so this call needs no check.
  in().debug_fmt(out);
  out += ")";
}

// The result holds plain values and does not follow a later theme change. Its font size is still
// logical: 11 stays 11 at view scale 2.
TextStyle widget_style_snapshot(const UiTextStyle& s, const UiContextMeta& meta) {
  TextStyle t;
  t.align = s.resolve_align(meta);
  t.vertical_align = s.resolve_vertical_align(meta);
  t.family = s.resolve_family(meta);
  t.underline = s.resolve_underline(meta);
  t.color = s.resolve_color(meta);
  t.bg = s.resolve_bg(meta);
  t.font_size = s.resolve_font_size(meta);
  t.font_weight = s.resolve_font_weight(meta);
  t.font_style = s.resolve_font_style(meta);
  t.line_height_ratio = s.resolve_line_height_ratio(meta);
  t.para_spacing_ratio = s.resolve_para_spacing_ratio(meta);
  return t;
}

void TextStyleSCWA::debug_fmt(std::string& out) const {
  orblib::DebugStruct(out, "TextStyleSCWA")
      .field("color", color_)
      .field("font_size", font_size_)
      .field("font_weight", font_weight_)
      .field("align", align_)
      .finish();
}

std::optional<Color> TextStyleSCWA::color_in(const UiContextMeta& meta) const {
  if (!color_) return std::nullopt;
  return Color::from_u32(color_->resolve(meta));
}

std::unique_ptr<UiTextStyle> new_text_style_11() {
  // The colour stays unset and follows the theme, but the alignment is set, so Start holds even
  // under a theme with another alignment.
  return std::make_unique<TextStyleSCWA>(std::nullopt, 11.0f, FontWeight::Normal, TextAlign::Start);
}

std::unique_ptr<UiTextStyle> new_text_style_10() {
  return std::make_unique<TextStyleSCWA>(std::nullopt, 10.0f, FontWeight::Normal, TextAlign::Start);
}

TextStyle widget_style_scaled(const TextStyle& style, const UiContextMeta& meta) {
  TextStyle t = style;
  // At scale 2 a size of 11 becomes 22. The ratios are relative to the size, so scaling them as
  // well would count the scale twice.
  t.font_size *= meta.view_scale.scale;
  return t;
}

std::string strip_cr_and_ls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Each branch advances i by itself. substr clamps at the end, so a cut-off three-byte sequence
  // is copied as it is, and "a\r\nb" becomes "a\nb".
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '\r') {
      ++i;
    } else if (text.substr(i, 3) == "\xE2\x80\xA8") {
      i += 3;
    } else {
      out += text[i++];
    }
  }
  return out;
}

}  // namespace orbgui
