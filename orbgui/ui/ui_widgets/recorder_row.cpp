/*
 * Builds the row as a new FlexRow from a state snapshot and swaps it in as a whole, so nothing in
 * an existing row is updated in place.
 */
#include "orbgui/ui/ui_widgets/recorder_row.h"

#include <utility>

#include "orbgui/ui/ui_text/text_raw.h"
#include "orbgui/ui/ui_widgets/button.h"
#include "orbgui/ui/ui_widgets/flex_container.h"

namespace orbgui {

UiWidgetBox build_shared_text_row(const RecorderRowState& st, std::function<void()> on_record,
                                  std::function<void()> on_clear) {
  namespace t = recorder_row_texts;
  auto button = [](uint32_t key, std::function<void()> f) {
    ButtonOpts<ButtonOnClickPlain> o;
    o.child = new_lc_text(key);
    o.on_click = [f = std::move(f)] {
      // An empty callback leaves the button without effect.
      if (f) f();
    };
    return plain_button<ButtonOnClickPlain>(std::move(o));
  };
  // Recording wins over a stored shortcut.
  UiStr label = st.recording  ? UiStr::lc(LcText{t::kRecording, {}})
                : st.shortcut ? UiStr::string(*st.shortcut)
                              : UiStr::lc(LcText{t::kNoShortcut, {}});
  FlexContainerRawProps<ChildList> row;
  row.children.items.push_back(make_widget<TextRaw>(std::move(label)));
  if (!st.recording) row.children.items.push_back(button(t::kRecord, std::move(on_record)));
  row.children.items.push_back(button(t::kClear, std::move(on_clear)));
  return make_widget<FlexRow>(std::move(row));
}

void replace_recorder_row(UiWidgetBox& content, UiNode& node, UiWidgetBox row) {
  content = std::move(row);
  // Marked after the swap, so the update that follows finds the new row.
  node.mark(true);
}

}  // namespace orbgui
