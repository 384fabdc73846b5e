#include "orbgui/text/shaped.h"

#include "orblib/common/debug_text.h"

namespace orbgui {

void TextShapedMeta::debug_fmt(std::string& out) const {
  orblib::DebugStruct(out, "TextShapedMeta")
      .field("colored", colored)
      .field("em", em)
      .field("y_min", y_min)
      .field("y_max", y_max)
      .field("total_width", total_width)
      .finish();
}

void FontShapedInfo::debug_fmt(std::string& out) const {
  orblib::DebugStruct(out, "FontShapedInfo")
      .field("str_len", str_len)
      .field("codepoint", codepoint)
      .field("cluster", cluster)
      .finish();
}

void FontShapedPos::debug_fmt(std::string& out) const {
  orblib::DebugStruct(out, "FontShapedPos")
      .field("x_advance", x_advance)
      .field("y_advance", y_advance)
      .field("x_offset", x_offset)
      .field("y_offset", y_offset)
      .finish();
}

void TextShapedGroup::debug_fmt(std::string& out) const {
  orblib::DebugStruct d(out, "TextShapedGroup");
  d.field("reversed", reversed)
      .field("multi_c_symbol", multi_c_symbol)
      .field("meta", meta)
      .field("str_len", str_len)
      .field("cluster", cluster);
  if (font) {
    d.field("font", *font->v);
  } else {
    d.field("font", std::optional<int>());
  }
  d.field("pos_list", pos_list).finish();
}

void TextShapedRes::debug_fmt(std::string& out) const {
  orblib::DebugStruct(out, "TextShapedRes")
      .field("meta", meta)
      .field("rtl", rtl)
      .field("bidi", bidi)
      .field("groups", groups)
      .finish();
}

}  // namespace orbgui
