// The editing hooks of the text area over its editor state: range replacement at character
// boundaries, deletion to a position, the input-method state check, and the conversions
// between points and text positions. Templates over the editor's text (a paragraph for the
// text area, a single line for the field).
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "orbgui/text/edit/ed_state.h"

namespace orbgui::text_area_hooks {

// Replaces [a, b) by `text`; nothing unless both ends are character boundaries of the text.
// The selection is set only when the ends differ, so equal ends insert at b.
template <class T>
bool replace_range(EdState<T>& ed, size_t a, size_t b, std::string_view text) {
  const std::string& s = ed.text();
  if (a > s.size() || b > s.size() || !is_char_boundary(s, a) || !is_char_boundary(s, b)) {
    return false;
  }
  if (a != b) {
    ed.selection = static_cast<uint32_t>(a);
  } else {
    ed.selection.reset();
  }
  ed.caret = static_cast<uint32_t>(b);
  ed.insert_text(text);
  return true;
}

// Text from a platform input range, cleaned as the editor cleans input; inserted when
// anything is left. Whether it inserted.
template <class T>
bool insert_converted(EdState<T>& ed, std::string_view text) {
  const std::string t = clean_edit_input(text, EdText<T>::kSingleLine);
  if (t.empty()) return false;
  ed.insert_text(t);
  return true;
}

// Deletes between the caret and `index` (recorded for undo); equal positions only clear the
// selection.
template <class T>
void delete_to(EdState<T>& ed, size_t index) {
  index = std::min(index, ed.text().size());
  if (index == ed.caret) {
    ed.selection.reset();
    ed.selections.clear();
    return;
  }
  ed.delete_to(index);
}

// Whether the platform's input record agrees with the editor: its start and marked length,
// and its text being the editor's from that start on. On a mismatch the editor's state is
// rebuilt and sent.
template <class T>
bool input_state_matches(EdState<T>& ed, const TextInputSyncState& in) {
  const std::string_view s = ed.text();
  const size_t at = std::min<size_t>(in.start, s.size());
  if (in.start == ed.sync_st.start && in.marked_len == ed.sync_st.marked_len &&
      s.substr(at, in.text.size()) == in.text) {
    return true;
  }
  // A start no text has makes the rebuild send even when the context looks unchanged.
  ed.sync_st.start = std::numeric_limits<uint32_t>::max();
  ed.sync_ime_context();
  return false;
}

// The text position under a point in widget coordinates.
template <class T>
size_t point_to_pos(const EdState<T>& ed, float x, float y) {
  const auto [px, py] = ed.to_text_px(x, y);
  return EdText<T>::index_at(ed.ed, px, py);
}

// The point of a character index in widget coordinates: its caret position in the layout
// over the scale, from the content's top left, less the horizontal translation.
template <class T>
EdPoint caret_point(const EdState<T>& ed, size_t index) {
  index = std::min(index, ed.text().size());
  const CaretPos p = EdText<T>::caret_point(ed.ed, index);
  const float s = ed.scale() > 0 ? ed.scale() : 1.0f;
  const EdRect c = ed.content_rect();
  return {p.x / s + c.l - ed.trans_p, p.y / s + c.t};
}

// A pointer press that does not move the caret: composition is reset, the caret stays;
// nothing while a caret placement waits for the layout.
template <class T>
void pointer_caret_hook(EdState<T>& ed) {
  ed.caret_to_point(std::nullopt);
}

}  // namespace orbgui::text_area_hooks
