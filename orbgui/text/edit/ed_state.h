// The editor state of the text field (over a `TextLine`) and the text area (over a
// `TextParagraph`): caret, selection, scroll, edit history and the input-method context,
// and the operations the edit commands run on them. Its effects on the widget go through
// `EdOwner`, which the text widgets implement (tests fake it); the clipboard is reached
// through `EdClipboard`.
//
//   EdState<TextLine> ed(owner, clipboard);
//   ed.apply(text_edit_command_for_key(key, linux_edit_modifiers(code, state)));
//   ed.insert_text("typed");
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orbgui/text/edit/text_edit_ev.h"
#include "orbgui/text/edit/text_edit_history.h"
#include "orbgui/text/edit/text_line.h"
#include "orbgui/text/layout/i_text_edit.h"
#include "orbgui/text/layout/text_paragraph.h"
#include "orblib/common/error.h"
#include "orblib/common/utf8.h"

namespace orbgui {

// Rectangles and points of the editor, in logical pixels of the widget unless said.
struct EdRect {
  float l = 0;
  float t = 0;
  float r = 0;
  float b = 0;
  float width() const { return r - l; }
  float height() const { return b - t; }
  friend bool operator==(const EdRect&, const EdRect&) = default;
};
struct EdPoint {
  float x = 0;
  float y = 0;
  friend bool operator==(const EdPoint&, const EdPoint&) = default;
};
struct EdInsets {
  float l = 5;
  float t = 5;
  float r = 5;
  float b = 5;
};

// The input method's view of the text before the caret.
struct TextInputSyncState {
  std::string text;
  std::optional<uint32_t> ver;  // of the platform's last operation; none after focus loss
  uint32_t marked_len = 0;
  uint32_t start = 0;
};

// Why the text changed, as the change callbacks are told.
enum class TextOnChangeFrom : uint8_t { Edit = 0, Props = 1 };

// A live input-method composition: byte ranges of the composed text and of the input
// method's cursor, both inside the text.
struct ComposingState {
  std::pair<uint32_t, uint32_t> range;
  std::pair<uint32_t, uint32_t> cursor;
  friend bool operator==(const ComposingState&, const ComposingState&) = default;
};

// A platform text-input operation, based on the snapshot {start, marked_len} it names.
struct TextInputOp {
  enum class Kind : uint8_t {
    InsertText = 0,
    ReplaceRange = 1,
    SetMarkedText = 2,
    Unmark = 3,
    DeleteBackward = 4
  };
  Kind kind = Kind::InsertText;
  uint32_t ver = 0;
  uint32_t start = 0;
  uint32_t marked_len = 0;
  std::string text;  // the snapshot text the op was based on; the inserted text for op 0
  uint32_t a = 0;    // replace range: offsets from `start`
  uint32_t b = 0;
  std::string with;  // replace range and set marked text: the new text
};

// What an editor needs of its widget.
class EdOwner {
 public:
  virtual ~EdOwner() = default;
  virtual void mark_update() = 0;  // the node's repaint mark
  virtual void request_tick() = 0;
  // The change callbacks: `on_change` then the field's `on_change_full`.
  virtual void on_change(std::string_view text, TextOnChangeFrom from) = 0;
  virtual void set_handle_points(EdPoint first, EdPoint second) = 0;
  // The node's own status word; 0x100 and 0x200 say the input method is active for it.
  virtual uint32_t node_status() const = 0;
  // Posts the text-input area (app event 21: the rectangle in view units and the root).
  virtual void post_text_input_area(const EdRect& r) = 0;
  virtual void sync_ime(const TextInputSyncState& s) = 0;
  virtual void show_notice(std::string_view text, std::string_view detail) = 0;
  virtual void copied() = 0;
  virtual uint64_t now() const = 0;  // the UI clock (microseconds)
  virtual bool has_focus() const = 0;
  virtual float scale() const = 0;
  virtual void submit(std::string_view text) = 0;
  // The area: whether an `on_commit` is set (Enter then calls it instead of inserting "\n").
  virtual bool wants_commit() const { return false; }
  // Escape: the view tree takes the focus away from the node.
  virtual void give_up_focus() {}
  // Asks the view tree to focus the node.
  virtual void request_focus() {}
  // App event 34: the window's input method drops its composition.
  virtual void reset_ime() {}
  // App event 22: the input method allowed or forbidden for the window.
  virtual void set_ime_allowed(bool) {}
  virtual void set_return_key_type(uint8_t) {}
  // Asks the enclosing scroll containers to bring a rectangle (widget coordinates) into view.
  virtual void scroll_into_view(const EdRect&) {}
};

// The system clipboard as the editors use it.
class EdClipboard {
 public:
  virtual ~EdClipboard() = default;
  virtual orblib::Result<void> ensure_inited() = 0;
  virtual orblib::Result<std::string> read_clipboard_text() = 0;
  virtual orblib::Result<void> copy_text_to_clipboard(std::string_view text) = 0;
};

// The text backends.
template <class T>
struct EdText;

template <>
struct EdText<TextLine> {
  static constexpr bool kSingleLine = true;
  static std::string& text(TextLine& t) { return t.text; }
  static const std::string& text(const TextLine& t) { return t.text; }
  static void reshape(TextLine& t) { text_reshape_after_edit(t); }
  static std::pair<bool, size_t> move(TextLine& t, size_t pos, uint8_t kind, bool flag) {
    return t.move_caret(pos, kind, flag);
  }
  // Device pixels from the text's origin.
  static size_t index_at(const TextLine& t, float x, float) { return t.index_at_x(x).index; }
  static CaretPos caret_point(const TextLine& t, size_t pos) { return {t.x_of_index(pos), 0}; }
  static std::optional<std::pair<size_t, size_t>> word_at(const TextLine& t, float x, float) {
    const auto at = t.index_at_x(x);
    return ITextEdit::word_at(t.text, at.index, at.flag);
  }
  static float width(const TextLine& t) { return t.width(); }
  static float height(const TextLine&) { return 0; }
};

template <>
struct EdText<TextParagraph> {
  static constexpr bool kSingleLine = false;
  static std::string& text(TextParagraph& t) { return t.text; }
  static const std::string& text(const TextParagraph& t) { return t.text; }
  static void reshape(TextParagraph& t) {
    const float w = t.width;
    t.set_dirty_and_relayout(false);
    if (!t.layouted) t.fit_width(w);
  }
  static std::pair<bool, size_t> move(TextParagraph& t, size_t pos, uint8_t kind, bool flag) {
    return t.move_caret(static_cast<uint32_t>(pos), kind, flag);
  }
  static size_t index_at(const TextParagraph& t, float x, float y) { return t.index_at(x, y).pos; }
  static CaretPos caret_point(const TextParagraph& t, size_t pos) {
    return t.caret_point(static_cast<uint32_t>(pos));
  }
  static std::optional<std::pair<size_t, size_t>> word_at(const TextParagraph& t, float x,
                                                          float y) {
    return t.word_at_point(x, y);
  }
  static float width(const TextParagraph& t) { return std::isfinite(t.width) ? t.width : 0; }
  static float height(const TextParagraph& t) { return t.height; }
};

// The caret width in logical pixels for a logical font size at a scale.
inline float caret_width_for(float font_size, float scale) {
  const float g = font_size * scale;
  const float px = g <= 8 ? 0.5f : (g < 16 ? 1.0f : g * 0.0625f);
  return px / scale;
}

// Clean-up of inserted text: valid UTF-8 without NUL; the field also drops line breaks, the
// area carriage returns and paragraph separators. `keep_breaks` keeps every line break (a
// paste into the field inserts the clipboard's text as it is).
std::string clean_edit_input(std::string_view text, bool single_line, bool keep_breaks = false);
// Text between two positions in any order, both rounded down to character boundaries.
std::string_view selected_slice(std::string_view text, size_t a, size_t b);
// Whether `i` is 0, the end, or the start of a UTF-8 character of `text`.
bool is_char_boundary(std::string_view text, size_t i);
// The input-method context start before caret offset `c`: a word start at least 32 bytes
// back where one exists, never more than 256 bytes back.
size_t ime_context_start(std::string_view text_before_caret);
// The warning of an editor whose focused status the node does not share.
void warn_focus_out_of_step();

template <class T>
class EdState {
  using B = EdText<T>;

 public:
  static constexpr uint32_t kStFocused = 1;                // bit 0
  static constexpr uint32_t kStCaretShown = 4;             // bit 2: the blink phase
  static constexpr uint32_t kStPlaceCaretAfterLayout = 8;  // bit 3: caret to the end pending
  static constexpr uint64_t kBlinkPeriod = 500000;
  static constexpr uint64_t kEnsureVisibleWindow = 50000;

  uint32_t st = 0;
  std::optional<uint32_t> selection;  // the anchor of an active selection
  uint32_t caret = 0;
  EdPoint scroll_p;
  float trans_p = 0;
  T ed;
  std::vector<std::pair<float, float>> selections;  // x ranges, logical
  TextInputSyncState sync_st;
  TextEditHistory history;
  EdRect rect;  // the widget's rectangle
  std::optional<EdInsets> padding;
  bool clear_button = false;
  float font_size = 14;
  float line_height_ratio = 1.2f;
  EdPoint caret_pt;  // logical, from the text origin
  uint64_t caret_ensure_visible_until = 0;
  uint64_t caret_switch = UINT64_MAX;  // the next blink toggle; the maximum while unfocused
  std::optional<EdPoint> handles[2];
  uint32_t marked_len = 0;
  float last_lay_w = 0;
  std::optional<ComposingState> composing;
  std::vector<EdRect> composing_rects;
  uint32_t caret_color = 0x000000ff;
  std::optional<std::string> new_text;
  uint8_t edit_ev = 0;
  bool accept_tab = false;
  bool ime_disabled = false;
  uint8_t return_key_type = 0;

  EdState(EdOwner& owner, EdClipboard& clipboard, size_t history_limit = 100)
      : history(history_limit), owner_(&owner), clipboard_(&clipboard) {}

  const std::string& text() const { return B::text(ed); }
  // What change callbacks see: a pending text from the properties, else the editor's.
  const std::string& current_text() const { return new_text ? *new_text : text(); }
  float scale() const { return owner_->scale(); }
  EdOwner& owner() const { return *owner_; }
  float line_height() const { return line_height_ratio * font_size; }

  // ---- geometry ----
  EdRect content_rect() const {
    const EdInsets p = padding.value_or(EdInsets{});
    return {rect.l + p.l, rect.t + p.t, rect.r - p.r, rect.b - p.b};
  }
  EdRect clear_button_rect() const {
    const EdRect c = content_rect();
    const float h = c.height();
    const float cx = (std::min(c.r, c.r - h) + c.r) * 0.5f;
    const float cy = (c.t + c.b) * 0.5f;
    const float half = 0.9f * h * 0.5f;
    const float s = scale();
    auto snap = [&](float v) { return std::round(v * s) / s; };
    return {snap(cx - half), snap(cy - half), snap(cx + half), snap(cy + half)};
  }
  EdRect visible_rect() const {
    EdRect v = content_rect();
    if (clear_button) v.r = std::max(v.l, std::min(v.r, clear_button_rect().l - 2));
    return v;
  }
  EdPoint text_origin() const {
    const EdInsets p = padding.value_or(EdInsets{});
    return {rect.l + p.l - trans_p, rect.t + p.t - scroll_p.y};
  }
  float text_width() const { return std::ceil(B::width(ed)) / scale(); }
  float text_height() const { return B::kSingleLine ? 0 : B::height(ed) / scale(); }

  void set_scroll(float x, float y) {
    const EdRect v = visible_rect();
    const float mx = std::max(text_width() - v.width(), 0.0f);
    const float my = std::max(text_height() - v.height(), 0.0f);
    scroll_p.x = std::clamp(std::isnan(x) ? 0 : x, 0.0f, mx);
    scroll_p.y = std::clamp(std::isnan(y) ? 0 : y, 0.0f, my);
    trans_p = scroll_p.x;
  }
  void clamp_scroll() {
    if (scroll_p.x == 0 && scroll_p.y == 0) return;
    const EdRect v = visible_rect();
    float x = scroll_p.x;
    float y = scroll_p.y;
    const float empty_x = v.width() - (B::width(ed) / scale() - x);
    if (empty_x > 0) x -= empty_x;
    const float h = B::kSingleLine ? line_height() : text_height();
    const float empty_y = v.height() - (h - y);
    if (empty_y > 0) y -= empty_y;
    set_scroll(std::max(x, 0.0f), std::max(y, 0.0f));
  }

  // Caret rectangle (logical, widget coordinates) at a point given from the text origin.
  EdRect caret_rect_at_point(EdPoint p) const {
    const EdPoint o = text_origin();
    const float w = caret_width_for(font_size, scale());
    return {o.x + p.x, o.y + p.y, o.x + p.x + w, o.y + p.y + line_height()};
  }
  EdRect caret_rect() const { return caret_rect_at_point(caret_pt); }

  // Scrolls so that a point (widget coordinates) is visible; whether the scroll changed.
  bool scroll_to_point(float x, float y) {
    const EdRect v = visible_rect();
    float sx = scroll_p.x;
    float sy = scroll_p.y;
    if (x < v.l) {
      sx -= v.l - x;
    } else if (x > v.r) {
      sx += x - v.r;
    }
    if (y < v.t) {
      sy -= v.t - y;
    } else if (v.b < y + line_height()) {
      sy += y + line_height() - v.b;
    }
    const float before = trans_p;
    set_scroll(sx, sy);
    const bool changed = trans_p != before;
    if (changed) selection_ranges();
    return changed;
  }

  void post_text_input_area(const EdRect& r) {
    if (owner_->node_status() & 0x300) owner_->post_text_input_area(r);
  }

  // Sends the snapshot before the caret to the platform, only when it changed.
  void sync_ime_context() {
    const std::string_view t = text();
    const std::string_view before = t.substr(0, std::min<size_t>(caret, t.size()));
    const size_t start = ime_context_start(before);
    const std::string_view ctx = before.substr(start);
    if (sync_st.start == start && sync_st.text == ctx && sync_st.marked_len == marked_len) {
      return;
    }
    sync_st.start = static_cast<uint32_t>(start);
    sync_st.text = std::string(ctx);
    sync_st.marked_len = marked_len;
    owner_->sync_ime(sync_st);
  }

  // The input method's cursor area: the caret rectangle grown to a whole line above its
  // glyphs' top.
  void update_ime_area() {
    owner_->set_return_key_type(B::kSingleLine ? return_key_type : 0);
    if (ime_disabled) return;
    const EdRect c = caret_rect();
    const float t = std::min(c.b, c.t - (line_height_ratio - 1) * 0.5f * font_size);
    post_text_input_area({c.l, t, c.r, std::max(t + line_height(), t)});
  }

  bool focused() const { return (st & kStFocused) != 0; }

  // ---- focus and blink ----
  void focus_gained() {
    st |= kStFocused | kStCaretShown;
    caret_switch = owner_->now() + kBlinkPeriod;
    owner_->request_tick();
    sync_ime_context();
    if (!B::kSingleLine || !ime_disabled) owner_->set_ime_allowed(true);
  }
  void focus_lost() {
    end_composition();
    st &= ~(kStFocused | kStCaretShown);
    sync_st.ver.reset();
    marked_len = 0;
    caret_switch = UINT64_MAX;
    owner_->mark_update();
  }
  // The widget's tick: true when the caret quad must be rewritten (its phase toggled).
  bool blink_tick() {
    if (selection || owner_->now() < caret_switch) return false;
    caret_switch = owner_->now() + kBlinkPeriod;
    st ^= kStCaretShown;
    return true;
  }
  bool caret_shown() const { return (st & kStCaretShown) != 0 && !selection_span(); }
  // A focused status the node does not have is a bug elsewhere: it is dropped, and the
  // focus asked for when the editor does not hold it.
  void focus_check(bool node_focused) {
    if ((st & kStFocused) && !node_focused) {
      warn_focus_out_of_step();
      st &= ~kStFocused;
    }
    if (!(st & kStFocused)) owner_->request_focus();
  }

  // The selection's x ranges (logical, from the text origin).
  void selection_ranges() {
    selections.clear();
    if (!selection || *selection == caret) return;
    if constexpr (B::kSingleLine) {
      const float s = scale();
      for (auto [a, b] : ed.range_xs(std::min(*selection, caret), std::max(*selection, caret))) {
        selections.emplace_back(a / s, b / s);
      }
    }
  }

  // ---- caret ----
  void set_caret(uint32_t pos) {
    const std::string_view t = text();
    pos = std::min<uint32_t>(pos, static_cast<uint32_t>(t.size()));
    while (!is_char_boundary(t, pos)) --pos;
    caret = pos;
    const CaretPos p = B::caret_point(ed, caret);
    const EdPoint old = caret_pt;
    caret_pt = {p.x / scale(), p.y / scale()};
    ensure_caret_visible();
    if (focused()) {
      const uint64_t now = owner_->now();
      caret_ensure_visible_until = now + kEnsureVisibleWindow;
      // The caret does not blink while it moves; an equal pixel position keeps the phase.
      if (!(old == caret_pt)) {
        st |= kStCaretShown;
        caret_switch = now + kBlinkPeriod;
      }
      sync_ime_context();
      update_ime_area();
    }
  }
  void clear_selection() {
    if (!selection) return;
    selection.reset();
    selections.clear();
    owner_->mark_update();
  }
  void caret_to(uint32_t pos) {
    clear_selection();
    set_caret(pos);
  }
  // Scrolls so that the point of `index` is visible; whether the translation changed.
  bool ensure_index_visible(size_t index) {
    const EdPoint p = point_of(static_cast<uint32_t>(std::min(index, text().size())));
    const EdPoint o = text_origin();
    return scroll_to_point(o.x + p.x, o.y + p.y);
  }
  // The text position under a point in widget coordinates (the field: x only).
  size_t text_point_to_pos(EdPoint p) const {
    const auto [x, y] = to_text_px(p.x, p.y);
    return B::index_at(ed, x, B::kSingleLine ? 0 : y);
  }
  void ensure_caret_visible() {
    const EdRect c = caret_rect();
    const EdRect v = visible_rect();
    float sx = scroll_p.x;
    float sy = scroll_p.y;
    if (c.l < v.l) sx -= v.l - c.l;
    if (c.r > v.r) sx += c.r - v.r;
    if (!B::kSingleLine) {
      if (c.t < v.t) sy -= v.t - c.t;
      if (c.b > v.b) sy += c.b - v.b;
    }
    const EdPoint before = scroll_p;
    set_scroll(sx, sy);
    if (!(before == scroll_p)) {
      const CaretPos p = B::caret_point(ed, caret);
      caret_pt = {p.x / scale(), p.y / scale()};
      selection_ranges();
      owner_->mark_update();
    }
    if (!B::kSingleLine && owner_->has_focus()) {
      EdRect r = caret_rect();
      const float cy = (r.t + r.b) / 2;
      const float half = std::max(r.height() / 2, 16.0f);
      r.t = cy - half;
      r.b = cy + half;
      owner_->scroll_into_view(r);
    }
  }
  // The point (widget coordinates) in device pixels from the text's origin.
  std::pair<float, float> to_text_px(float x, float y) const {
    const EdPoint o = text_origin();
    return {(x - o.x) * scale(), (y - o.y) * scale()};
  }
  void caret_to_point(std::optional<EdPoint> p) {
    history.close();
    if (!p) {
      if (st & kStPlaceCaretAfterLayout) return;
      caret_to(caret);
    } else {
      const auto [x, y] = to_text_px(p->x, p->y);
      caret_to(static_cast<uint32_t>(B::index_at(ed, x, y)));
    }
    owner_->mark_update();
  }

  // ---- selection ----
  void select_to(uint32_t pos) {
    marked_len = 0;
    history.close();
    if (!selection) selection = caret;
    set_caret(pos);
    selection_ranges();
    owner_->mark_update();
  }
  void select_range(uint32_t anchor, uint32_t pos, bool show_handles) {
    caret_to(anchor);
    select_to(pos);
    owner_->request_tick();
    if (!show_handles) return;
    const EdRect ra = caret_rect_at_point(point_of(anchor));
    const EdRect rb = caret_rect_at_point(point_of(pos));
    EdPoint a{(ra.l + ra.r) / 2, ra.b};
    EdPoint b{(rb.l + rb.r) / 2, rb.b};
    if (handles[0] && handles[1]) {
      auto dist = [](EdPoint p, EdPoint q) {
        q.y += 0.0001f;
        return std::hypot(p.x - q.x, p.y - q.y);
      };
      if (dist(b, *handles[0]) + dist(a, *handles[1]) <
          dist(a, *handles[0]) + dist(b, *handles[1])) {
        std::swap(a, b);
      }
    }
    handles[0] = a;
    handles[1] = b;
    owner_->set_handle_points(a, b);
  }
  std::optional<std::pair<uint32_t, uint32_t>> selection_span() const {
    if (!selection || *selection == caret) return std::nullopt;
    return std::pair{std::min(*selection, caret), std::max(*selection, caret)};
  }

  // ---- edits ----
  void insert_text(std::string_view raw, bool keep_breaks = false) {
    std::string t = clean_edit_input(raw, B::kSingleLine, keep_breaks && B::kSingleLine);
    std::string& s = B::text(ed);
    size_t at = caret;
    if (auto span = selection_span()) {
      history.push({{TextEditRecord::Kind::Replace, span->first, t,
                     std::string(s.substr(span->first, span->second - span->first))},
                    {caret, selection}});
      s.erase(span->first, span->second - span->first);
      at = span->first;
    } else {
      history.record_insert(caret, t, {caret, std::nullopt});
    }
    if (!t.empty()) s.insert(at, t);
    B::reshape(ed);
    selection.reset();
    selections.clear();
    set_caret(static_cast<uint32_t>(at + t.size()));
    report_change();
  }
  // Deletes [lo, hi) recording it; the caret goes to lo.
  void delete_range(size_t lo, size_t hi) {
    std::string& s = B::text(ed);
    if (lo >= hi) return;
    history.record_delete(lo, hi - lo, s, {caret, selection});
    s.erase(lo, hi - lo);
    B::reshape(ed);
    selection.reset();
    selections.clear();
    set_caret(static_cast<uint32_t>(lo));
    report_change();
  }
  bool select_and_delete(size_t anchor, size_t pos) {
    const std::string& s = text();
    if (!is_char_boundary(s, anchor) || !is_char_boundary(s, pos)) return false;
    selection = static_cast<uint32_t>(anchor);
    caret = static_cast<uint32_t>(pos);
    delete_to(anchor);
    return true;
  }
  void delete_to(size_t index) {
    const size_t c = caret;
    delete_range(std::min(c, index), std::max(c, index));
  }
  void delete_backward(bool by_word) {
    if (auto span = selection_span()) return delete_range(span->first, span->second);
    delete_range(ITextEdit::step(text(), caret, false, by_word), caret);
  }
  void delete_forward(bool by_word) {
    if (auto span = selection_span()) return delete_range(span->first, span->second);
    delete_range(caret, ITextEdit::step(text(), caret, true, by_word));
  }

  bool copy_selection() {
    history.close();
    const auto span = selection_span();
    if (!span) return false;
    if (auto r = clipboard_->ensure_inited(); !r) {
      owner_->show_notice("Cannot connect to clipboard", r.error().message());
      return false;
    }
    const std::string_view slice = selected_slice(text(), span->first, span->second);
    if (auto r = clipboard_->copy_text_to_clipboard(slice); !r) {
      owner_->show_notice("Operation failed", r.error().message());
      return false;
    }
    owner_->copied();
    return true;
  }
  void cut_selection() {
    if (copy_selection()) insert_text("");
  }
  void paste() {
    history.close();
    if (auto r = clipboard_->ensure_inited(); !r) {
      owner_->show_notice("Cannot connect to clipboard", r.error().message());
      return;
    }
    auto t = clipboard_->read_clipboard_text();
    if (!t) {
      owner_->show_notice("Operation failed", t.error().message());
      return;
    }
    if (!t->empty()) insert_text(*t, true);
  }

  // Every text gone in one undoable step (the clear button, the options bar's clear).
  void clear_all() {
    drop_composition();
    delete_range(0, text().size());
  }
  // A text set through the properties: one `Replace` of the whole text, the caret to its
  // end, the change reported with `Props`.
  void apply_new_text(std::string t) {
    drop_composition();
    clear_selection();
    std::string& s = B::text(ed);
    history.close();
    history.push({{TextEditRecord::Kind::Replace, 0, t, s}, {caret, selection}});
    history.close();
    s = std::move(t);
    B::reshape(ed);
    st |= kStPlaceCaretAfterLayout;
    set_caret(static_cast<uint32_t>(s.size()));
    if (selection) selection = static_cast<uint32_t>(floor_boundary(s, *selection));
    owner_->mark_update();
    owner_->on_change(s, TextOnChangeFrom::Props);
  }

  // A press that places the caret (at the point, or where it is).
  void pointer_caret(std::optional<EdPoint> p) {
    marked_len = 0;
    history.close();
    focus_check(owner_->has_focus());
    update_ime_area();
    caret_to(p ? static_cast<uint32_t>(text_point_to_pos(*p)) : caret);
    owner_->mark_update();
  }

  // ---- input method ----
  // A preedit with the input method's cursor (byte offsets in `preedit`).
  void preedit(std::string_view raw, size_t cur_a, size_t cur_b) {
    const std::string pre = clean_edit_input(raw, B::kSingleLine);
    if (pre.empty() && !composing) return;
    std::string& s = B::text(ed);
    size_t a = caret;
    size_t b = caret;
    if (composing) {
      a = composing->range.first;
      b = composing->range.second;
    } else if (auto span = selection_span()) {
      a = span->first;
      b = span->second;
    }
    a = floor_boundary(s, a);
    b = floor_boundary(s, std::clamp(b, a, s.size()));
    if (a != b && !composing && selection) {
      history.close();
      history.record_delete(a, b - a, s, {caret, selection});
      history.close();
    }
    selection.reset();
    selections.clear();
    s.erase(a, b - a);
    if (!pre.empty()) {
      s.insert(a, pre);
      // The cursor comes from the input method: past the end or inside a character, it is
      // moved back to a boundary.
      const auto at = [&](size_t c) {
        return static_cast<uint32_t>(a + floor_boundary(pre, std::min(c, pre.size())));
      };
      const uint32_t ca = at(cur_a);
      composing = ComposingState{{static_cast<uint32_t>(a), static_cast<uint32_t>(a + pre.size())},
                                 {ca, std::max(ca, at(cur_b))}};
    } else {
      drop_composition();
    }
    B::reshape(ed);
    set_caret(composing ? composing->cursor.first : static_cast<uint32_t>(a));
    owner_->mark_update();
  }
  // Commits a live composition as one insertion; whether there was one.
  bool end_composition() {
    if (!composing) return false;
    const ComposingState c = *composing;
    drop_composition();
    if (c.range.first != c.range.second) {
      history.record_insert(
          c.range.first,
          std::string_view(text()).substr(c.range.first, c.range.second - c.range.first),
          {c.range.first, std::nullopt});
    }
    report_change();
    owner_->reset_ime();
    return true;
  }
  void drop_composition() {
    composing.reset();
    composing_rects.clear();
  }

  // Committed text: leading U+0008, U+0009, U+000A and U+007F become commands (the last one
  // wins), run after the rest is inserted. Whether anything was consumed by a command that
  // the owner handles (Tab without `accept_tab` is not).
  bool commit_text(std::string_view t) {
    std::optional<TextEditEv> cmd;
    while (!t.empty()) {
      const char c = t.front();
      if (c == '\x08') {
        cmd = TextEditEv::of(EditCmd::DeleteBackward);
      } else if (c == '\t') {
        cmd = TextEditEv::of(EditCmd::Tab);
      } else if (c == '\n') {
        cmd = TextEditEv::of(EditCmd::Enter);
      } else if (c == '\x7f') {
        cmd = TextEditEv::of(EditCmd::DeleteForward);
      } else {
        break;
      }
      t.remove_prefix(1);
    }
    if (!t.empty()) insert_text(t);
    return cmd ? apply(*cmd) : true;
  }

  // A platform text-input operation; ops 1 to 3 apply only to the snapshot they name, else
  // the current snapshot is sent again.
  void text_input_op(const TextInputOp& op) {
    sync_st.ver = op.ver;
    using K = TextInputOp::Kind;
    if (op.kind == K::InsertText) {
      commit_text(op.text);
      return;
    }
    if (op.kind == K::DeleteBackward) {
      apply(TextEditEv::of(EditCmd::DeleteBackward));
      return;
    }
    const std::string_view s = text();
    const size_t from = std::min<size_t>(op.start, s.size());
    if (op.start != sync_st.start || op.marked_len != marked_len || s.substr(from) != op.text) {
      sync_st.start = UINT32_MAX;  // makes the re-send go out even when nothing changed
      sync_ime_context();
      return;
    }
    // Offsets come from another process: past the text or inside a character, the op is
    // dropped, never used to slice.
    const auto ok = [&](uint64_t i) { return i <= s.size() && is_char_boundary(s, i); };
    if (op.kind == K::ReplaceRange) {
      const uint64_t lo = uint64_t{op.start} + op.a;
      const uint64_t hi = uint64_t{op.start} + op.b;
      if (!ok(lo) || !ok(hi)) return;
      marked_len = 0;
      replace_span(lo, hi, op.with);
    } else if (op.kind == K::SetMarkedText) {
      const uint64_t hi = uint64_t{op.start} + op.text.size();
      if (op.marked_len > hi || !ok(hi) || !ok(hi - op.marked_len)) return;
      marked_len = static_cast<uint32_t>(op.with.size());
      replace_span(hi - op.marked_len, hi, op.with);
    } else if (op.kind == K::Unmark) {
      marked_len = 0;
      sync_ime_context();
    }
  }

  void undo() {
    auto r = history.undo(B::text(ed));
    if (!r) return;
    B::reshape(ed);
    if (r->state.anchor) {
      caret_to(*r->state.anchor);
      selection = *r->state.anchor;
      set_caret(r->state.caret);
      selection_ranges();
    } else {
      caret_to(r->state.caret);
    }
    report_change();
  }
  // Replaces [lo, hi) through insert text; equal ends insert.
  void replace_span(size_t lo, size_t hi, std::string_view with) {
    if (lo != hi) {
      selection = static_cast<uint32_t>(lo);
    } else {
      selection.reset();
    }
    caret = static_cast<uint32_t>(hi);
    insert_text(with);
  }
  void redo() {
    auto r = history.redo(B::text(ed));
    if (!r) return;
    B::reshape(ed);
    caret_to(*r);
    report_change();
  }

  // Runs a command; false when the event goes back to the ancestors (Tab without
  // `accept_tab`, and none).
  bool apply(const TextEditEv& ev) {
    if (ev.command() == EditCmd::None) return false;
    marked_len = 0;
    const auto [px, py] = ev.point();
    const EdPoint at{px, py};
    switch (ev.command()) {
      case EditCmd::CaretAt:
        pointer_caret(at);
        return true;
      case EditCmd::DragTo:
      case EditCmd::ExtendTo: {
        const size_t pos = text_point_to_pos(at);
        select_to(static_cast<uint32_t>(pos));
        if (ensure_index_visible(pos)) owner_->mark_update();
        owner_->request_tick();
        return true;
      }
      case EditCmd::LongPressAt: {
        history.close();
        // A press near the caret keeps it, so a long press on the caret shows the overlay
        // there.
        const EdRect c = caret_rect();
        const float dx = px - (c.l + c.r) / 2;
        const float dy = py - (c.t + c.b) / 2;
        const uint32_t pos =
            std::hypot(dx, dy) <= 30.0f ? caret : static_cast<uint32_t>(text_point_to_pos(at));
        select_range(pos, pos, true);
        return true;
      }
      case EditCmd::TripleClickAt:
        if (text().empty()) return true;
        [[fallthrough]];
      case EditCmd::SelectWordAt: {
        history.close();
        const EdRect box = content_rect();
        if (px < box.l || px > box.r || py < box.t || py > box.b) return true;
        const auto [x, y] = to_text_px(px, py);
        if (auto w = B::word_at(ed, x, y)) {
          // Mouse selections show no overlay; touch sources do not reach the editor yet.
          select_range(static_cast<uint32_t>(w->first), static_cast<uint32_t>(w->second), false);
        }
        return true;
      }
      case EditCmd::DeleteForward:
        delete_forward(ev.data[0] != 0);
        return true;
      case EditCmd::DeleteBackward:
        delete_backward(ev.data[0] != 0);
        return true;
      case EditCmd::MoveCaret: {
        history.close();
        const auto [moved, pos] = B::move(ed, caret, ev.kind(), ev.flag());
        if (moved) {
          caret_to(static_cast<uint32_t>(pos));
        } else if (selection) {
          caret_to(caret);
        }
        owner_->mark_update();
        return true;
      }
      case EditCmd::ExtendSelection: {
        history.close();
        const auto [moved, pos] = B::move(ed, caret, ev.kind(), ev.flag());
        if (moved) {
          if (ensure_index_visible(pos)) owner_->mark_update();
          select_to(static_cast<uint32_t>(pos));
          owner_->request_tick();
        }
        return true;
      }
      case EditCmd::SelectAll:
        if (!text().empty()) select_range(0, static_cast<uint32_t>(text().size()), false);
        return true;
      case EditCmd::Tab:
        if (!accept_tab) return false;
        insert_text("\t");
        return true;
      case EditCmd::Enter:
        if (B::kSingleLine) {
          history.close();
          owner_->submit(text());
        } else if (owner_->wants_commit()) {
          owner_->submit(text());
          history.close();
        } else {
          insert_text("\n");
        }
        return true;
      case EditCmd::Escape:
        history.close();
        owner_->give_up_focus();
        return true;
      case EditCmd::Undo:
        history.close();
        undo();
        return true;
      case EditCmd::Redo:
        history.close();
        redo();
        return true;
      case EditCmd::Copy:
        copy_selection();
        return true;
      case EditCmd::Cut:
        cut_selection();
        return true;
      case EditCmd::Paste:
        paste();
        return true;
      default:  // Control+K and the application shortcuts: consumed, nothing done
        return true;
    }
  }

 private:
  void report_change(TextOnChangeFrom from = TextOnChangeFrom::Edit) {
    owner_->mark_update();
    owner_->on_change(current_text(), from);
  }
  // The largest character boundary of `t` not past `i`.
  static size_t floor_boundary(std::string_view t, size_t i) {
    i = std::min(i, t.size());
    while (!is_char_boundary(t, i)) --i;
    return i;
  }
  EdPoint point_of(uint32_t pos) const {
    const CaretPos p = B::caret_point(ed, pos);
    return {p.x / scale(), p.y / scale()};
  }

  EdOwner* owner_;
  EdClipboard* clipboard_;
};

}  // namespace orbgui
