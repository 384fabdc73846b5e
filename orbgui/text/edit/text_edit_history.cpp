/*
 * Keeps undo and redo as one list: `ops[0, tail)` are applied entries, the rest are undone ones,
 * and `merging` holds at most one open entry newer than them. The record functions feed `push`,
 * which extends the open entry or closes it, trims the list, drops the undone entries and stores
 * the new one. `undo` and `redo` first close the open entry, then move `tail` across one entry
 * once the text proves to match it.
 */
#include "orbgui/text/edit/text_edit_history.h"

#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utf8.h>

#include "orblib/common/debug_text.h"
#include "orblib/common/fatal.h"
#include "orblib/macros/logger.h"

namespace orbgui {

namespace {

constexpr std::string_view kLogTarget = "orbgui::text::edit::text_edit_history";

// Decodes UTF-8 and stops as soon as `f` returns false. Malformed input comes back negative from
// `U8_NEXT`, which still advances `i`, and is passed on as U+FFFD.
template <class F>
void for_each_char(std::string_view s, F&& f) {
  int32_t i = 0;
  const auto n = static_cast<int32_t>(s.size());
  while (i < n) {
    UChar32 c = 0;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, n, c);
    if (!f(c < 0 ? 0xFFFD : c)) return;
  }
}

int32_t script_of(UChar32 c) {
  UErrorCode err = U_ZERO_ERROR;
  const UScriptCode s = uscript_getScript(c, &err);
  return U_FAILURE(err) ? USCRIPT_COMMON : s;
}

// The order of the checks matters: `pos` is tested first, so the subtraction cannot wrap and
// `substr` cannot throw.
bool matches_at(std::string_view text, size_t pos, std::string_view bytes) {
  return pos <= text.size() && bytes.size() <= text.size() - pos &&
         text.substr(pos, bytes.size()) == bytes;
}

}  // namespace

// Text holding any white space joins; otherwise all characters of both strings must share one
// script. After "hello", a space joins, but then "w" does not, because the space in the open
// content has the Common script and "w" is Latin. So the space stays with the word before it.
bool text_edit_merges(std::string_view open, std::string_view text) {
  if (text.empty()) return false;
  bool space = false;
  for_each_char(text, [&](UChar32 c) {
    space = u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) != 0;
    return !space;
  });
  if (space) return true;
  UChar32 first = 0;
  for_each_char(text, [&](UChar32 c) {
    first = c;
    return false;
  });
  const int32_t s = script_of(first);
  bool same = true;
  auto check = [&](UChar32 c) {
    same = script_of(c) == s;
    return same;
  };
  for_each_char(text, check);
  if (same) for_each_char(open, check);
  return same;
}

void TextEditRecord::debug_fmt(std::string& out) const {
  // Indexed by the numeric value of `Kind`, so the names must keep the enum's order.
  static constexpr const char* kNames[] = {"Insert", "Replace", "Delete"};
  auto s = orblib::DebugStruct(out, kNames[static_cast<int>(kind)]);
  s.field("pos", pos).field("content", content);
  if (kind == Kind::Replace) s.field("removed", removed);
  s.finish();
}

void TextEditHistory::debug_fmt(std::string& out) const {
  out += "TextEditHistory { tail: " + std::to_string(tail) + ", ops: [";
  for (size_t i = 0; i < ops.size(); ++i) {
    if (i > 0) out += ", ";
    ops[i].rec.debug_fmt(out);
  }
  out += "], merging: ";
  if (merging) {
    merging->rec.debug_fmt(out);
  } else {
    out += "None";
  }
  out += " }";
}

// While an entry is open no undone entries exist, since `push` has dropped them, so appending
// lands exactly at `tail`. The reset is needed because an optional stays engaged after its value
// is moved out.
void TextEditHistory::close() {
  if (!merging) return;
  ops.push_back(std::move(*merging));
  merging.reset();
  ++tail;
}

void TextEditHistory::clear() {
  merging.reset();
  ops.clear();
  tail = 0;
}

void TextEditHistory::push(TextEditEntry e) {
  using K = TextEditRecord::Kind;
  if (merging) {
    TextEditRecord& open = merging->rec;
    // Typing continues the open entry only at its end: "he" recorded at 0 takes the next insertion
    // at 2. The open entry keeps its own caret state, so undo returns to before the first
    // keystroke.
    if (open.kind == K::Insert && e.rec.kind == K::Insert &&
        e.rec.pos == open.pos + open.content.size() &&
        text_edit_merges(open.content, e.rec.content)) {
      open.content += e.rec.content;
      return;
    }
    if (open.kind == K::Delete && e.rec.kind == K::Delete) {
      // Forward deletion stays at one position, so the newly removed bytes follow those already
      // held.
      if (e.rec.pos == open.pos) {
        open.content += e.rec.content;
        return;
      }
      // Backspacing ends where the open deletion starts. In "abc", removing "c" at 2 and then "b"
      // at 1 gives 1 + 1 = 2, and the entry becomes "bc" at 1.
      if (e.rec.pos + e.rec.content.size() == open.pos) {
        open.pos = e.rec.pos;
        open.content.insert(0, e.rec.content);
        return;
      }
    }
  }
  close();
  // Leaves room for the new entry. A limit of 0 is handled apart to avoid wrapping, and the new
  // entry is still stored then.
  const size_t keep = limit == 0 ? 0 : limit - 1;
  // Eviction counts the redo entries too: it runs before they are dropped.
  while (ops.size() > keep) {
    ops.pop_front();
    // Removing the front shifts all indexes down by one, so `tail` follows unless nothing is
    // applied.
    if (tail > 0) --tail;
  }
  ops.resize(tail);
  // A replacement goes straight into the list and so never merges; insertions and deletions stay
  // open for the next one.
  if (e.rec.kind == K::Replace) {
    ops.push_back(std::move(e));
    ++tail;
  } else {
    merging = std::move(e);
  }
}

void TextEditHistory::record_insert(size_t pos, std::string_view text, EditCaretState state) {
  // An empty insertion records nothing but still ends the open entry, so later typing starts a new
  // undo step.
  if (text.empty()) {
    close();
    return;
  }
  push({{TextEditRecord::Kind::Insert, pos, std::string(text), {}}, state});
}

void TextEditHistory::record_delete(size_t start, size_t len, std::string_view whole,
                                    EditCaretState state) {
  if (len == 0) {
    close();
    return;
  }
  ORB_ASSERT(start <= whole.size() && len <= whole.size() - start,
             "deleted range {}+{} past the text's {} bytes", start, len, whole.size());
  // The removed bytes are copied from `whole`, so this must be called before the text is erased.
  push({{TextEditRecord::Kind::Delete, start, std::string(whole.substr(start, len)), {}}, state});
}

std::optional<TextEditHistory::Applied> TextEditHistory::undo(std::string& text) {
  close();
  if (tail == 0) return std::nullopt;
  const TextEditEntry& e = ops[tail - 1];
  const TextEditRecord& r = e.rec;
  using K = TextEditRecord::Kind;
  // A reverted deletion has no bytes left in the text to compare, so only its position is checked.
  // Insertions and replacements must still find their content there.
  const bool ok = r.kind == K::Delete ? r.pos <= text.size() : matches_at(text, r.pos, r.content);
  if (!ok) {
    ORB_WARN("edit history does not match the text (changed without a record); cleared");
    clear();
    return std::nullopt;
  }
  switch (r.kind) {
    case K::Insert:
      text.erase(r.pos, r.content.size());
      break;
    case K::Delete:
      text.insert(r.pos, r.content);
      break;
    case K::Replace:
      text.replace(r.pos, r.content.size(), r.removed);
      break;
  }
  --tail;
  // The undone entry stays in `ops` for redo, so `e` is still valid after `tail` drops.
  return Applied{e.state};
}

std::optional<uint32_t> TextEditHistory::redo(std::string& text) {
  // An open entry, once closed, is the newest applied one, which leaves nothing to redo.
  close();
  if (tail >= ops.size()) return std::nullopt;
  const TextEditRecord& r = ops[tail].rec;
  using K = TextEditRecord::Kind;
  bool ok = false;
  switch (r.kind) {
    case K::Insert:
      ok = r.pos <= text.size();
      break;
    case K::Delete:
      ok = matches_at(text, r.pos, r.content);
      break;
    // The text must hold what the edit took away, the reverse of the check in `undo`.
    case K::Replace:
      ok = matches_at(text, r.pos, r.removed);
      break;
  }
  if (!ok) {
    ORB_WARN("edit history does not match the text (changed without a record); cleared");
    clear();
    return std::nullopt;
  }
  // A deletion leaves the caret at its position; the other kinds move it behind the new content.
  size_t caret = r.pos;
  switch (r.kind) {
    case K::Insert:
      text.insert(r.pos, r.content);
      caret = r.pos + r.content.size();
      break;
    case K::Delete:
      text.erase(r.pos, r.content.size());
      break;
    case K::Replace:
      text.replace(r.pos, r.removed.size(), r.content);
      caret = r.pos + r.content.size();
      break;
  }
  ++tail;
  return static_cast<uint32_t>(caret);
}

}  // namespace orbgui
