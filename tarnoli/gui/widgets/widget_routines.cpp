/*
 * Thin factories over the framework's text and icon widgets. Plain texts go straight to its text
 * constructors, while themed text and icons fill a props struct that is moved into make_widget.
 */
#include "tarnoli/gui/widgets/widget_routines.h"

#include <memory>

#include "orbgui/ui/icon/icon_widget.h"
#include "orbgui/ui/ui_text/text_styles.h"

namespace tarnoli::gui::widgets {

using orbgui::UiStr;
using orbgui::UiWidgetBox;

orbgui::TextRaw text_from_string(std::string text) {
  return orbgui::TextRaw(UiStr::string(std::move(text)));
}

UiWidgetBox boxed_text_from_string(std::string text) {
  return orbgui::new_text_boxed(UiStr::string(std::move(text)));
}

UiWidgetBox boxed_text_from_ui_str(UiStr text) {
  return orbgui::new_text_boxed(std::move(text));
}

UiWidgetBox text_from_static(std::string_view text) {
  return orbgui::new_text_boxed(UiStr::str(text));
}

UiWidgetBox boxed_text_for_key(uint32_t key) {
  return orbgui::new_lc_text(key);
}

// Sets a style that names the theme's foreground rather than a fixed colour, and stores the key
// rather than its translation. The empty braces mean that the text takes no arguments.
UiWidgetBox themed_text_for_key(uint32_t key) {
  orbgui::TextRawProps p;
  p.text = UiStr::lc({key, {}});
  p.style = std::make_unique<orbgui::TextStyleUiColor>(orbgui::UiColor::fg());
  return orbgui::make_widget<orbgui::TextRaw>(std::move(p));
}

UiWidgetBox icon_from_svg(std::string_view svg, float size) {
  orbgui::IconProps p;
  p.icon = orbgui::IconBytes::of_static(svg);
  p.size = size;
  return orbgui::make_widget<orbgui::Icon>(std::move(p));
}

UiWidgetBox node_holder_for(UiWidgetBox child) {
  return orbgui::make_widget<NodeHolderWidget>(std::move(child));
}

}  // namespace tarnoli::gui::widgets
