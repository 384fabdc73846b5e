/*
 * Runs the box's theme callback on the context it is handed, and prints the box with a fixed text
 * standing for that callback.
 */
#include "orbgui/ui/theme/theme_box.h"

namespace orbgui {

namespace {
// A boxed callback prints as its signature.
struct CallbackText {
  void debug_fmt(std::string& out) const { out += "UiBoxed(Fn(&mut UiContextMeta))"; }
};
}  // namespace

ThemeBox::ThemeBox(ThemeBoxProps props)
    : children_(std::move(props.child)), theme_(std::move(props.theme)) {}

void ThemeBox::provide_to_descendants(UiContextMeta& meta, uint8_t) {
  // The shared pointer may be null, and a non-null one may hold an empty std::function, whose call
  // would throw.
  if (theme_ && *theme_) (*theme_)(meta);
}

void ThemeBox::debug_fmt(std::string& out) const {
  orblib::DebugStruct(out, "ThemeBox")
      .field("node", node)
      .field("child", children_.child)
      .field("theme", CallbackText{})
      .finish();
}

}  // namespace orbgui
