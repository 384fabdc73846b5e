// Undo and redo of one editable text. Every change is recorded with the caret state before
// it; typing and deleting merge into one open entry while they continue each other (by
// position, and for typing by script), so one undo removes a word, not a letter. A record is
// checked against the text before it is applied or reverted: a text changed behind the
// history's back (the input method edits without records) clears the history instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace orbgui {

struct TextEditRecord {
  enum class Kind : uint8_t { Insert = 0, Replace = 1, Delete = 2 };
  Kind kind = Kind::Insert;
  size_t pos = 0;
  std::string content;
  std::string removed;  // Replace only

  void debug_fmt(std::string& out) const;
};

struct EditCaretState {
  uint32_t caret = 0;
  std::optional<uint32_t> anchor;
  friend bool operator==(const EditCaretState&, const EditCaretState&) = default;
};

struct TextEditEntry {
  TextEditRecord rec;
  EditCaretState state;
};

// Whether typed `text` may join the open entry's `open` content.
bool text_edit_merges(std::string_view open, std::string_view text);

class TextEditHistory {
 public:
  size_t tail = 0;
  size_t limit = 0;
  std::optional<TextEditEntry> merging;
  std::deque<TextEditEntry> ops;

  explicit TextEditHistory(size_t limit_ = 100) : limit(limit_) {}

  void push(TextEditEntry e);
  void record_insert(size_t pos, std::string_view text, EditCaretState state);
  // The deletion of bytes [start, start + len) of `whole`, the text before it.
  void record_delete(size_t start, size_t len, std::string_view whole, EditCaretState state);
  void close();
  void clear();

  struct Applied {
    EditCaretState state;  // the caret (and selection) to restore
  };
  // Reverts the newest applied entry on `text`: the caret state before it, or none when
  // there is nothing to undo or the entry does not match the text (then the history is
  // cleared with a warning).
  std::optional<Applied> undo(std::string& text);
  // Applies the oldest undone entry: the caret after it.
  std::optional<uint32_t> redo(std::string& text);

  void debug_fmt(std::string& out) const;
};

}  // namespace orbgui
