// The text a widget shows: a plain text in one of five storage forms, or a localized
// `LcText` translated only when shown, through the translation store of the context that
// shows it. Display without a context at hand uses the calling thread's innermost entered
// ui context.
//
//   UiStr s = UiStr::lc(LcText{8, {}});
//   s.to_text(ctx);                 // "Cancel" with an English store
//   fmt::format("{}", s);           // the same, inside an entered context
#pragma once

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "orbgui/localization/tr_templates.h"

namespace orbgui {

struct UiContextCore;

// An immutable string: a static text by reference, or an owned copy (copied again when
// the value is copied).
class KString {
 public:
  static KString from_static(std::string_view s) { return KString(Static{}, s); }
  explicit KString(std::string s) : owned_(std::move(s)), view_(*owned_) {}
  KString(const KString& o) { *this = o; }
  KString& operator=(const KString& o) {
    if (this == &o) return *this;
    if (o.owned_) {
      owned_ = o.owned_;
      view_ = *owned_;
    } else {
      owned_.reset();
      view_ = o.view_;
    }
    return *this;
  }
  std::string_view view() const { return view_; }

 private:
  struct Static {};
  KString(Static, std::string_view s) : view_(s) {}
  std::optional<std::string> owned_;
  std::string_view view_;
};

class UiStr {
 public:
  enum class Kind : uint8_t { String, KString, CompactString, CompactStringArc, Str, LcText };

  static UiStr string(std::string s) { return UiStr(Repr(std::in_place_index<0>, std::move(s))); }
  static UiStr kstring(KString s) { return UiStr(Repr(std::in_place_index<1>, std::move(s))); }
  // Short texts stay inside the value.
  static UiStr compact(std::string s) { return UiStr(Repr(std::in_place_index<2>, std::move(s))); }
  static UiStr compact_arc(std::shared_ptr<const std::string> s) {
    return UiStr(Repr(std::in_place_index<3>, std::move(s)));
  }
  static UiStr str(std::string_view static_text) {
    return UiStr(Repr(std::in_place_index<4>, static_text));
  }
  static UiStr lc(LcText t) { return UiStr(Repr(std::in_place_index<5>, std::move(t))); }

  Kind kind() const { return static_cast<Kind>(repr_.index()); }
  // The text of a plain form; none for an LcText.
  std::optional<std::string_view> str_no_tr() const;
  const LcText* lc_text() const { return std::get_if<5>(&repr_); }
  // Plain forms give their text; an LcText its translation (never fails: translation
  // errors come back as their message text).
  std::string to_text(const UiContextCore& ctx) const;
  std::string to_text(const TrTemplates& store) const;
  // The display form: an LcText through the innermost entered context; without one it
  // writes nothing and logs one Warn.
  void display(std::string& out) const;
  // `String("x")`, `LcText(LcText { key: 1, replaces: [] })`.
  void debug_fmt(std::string& out) const;

 private:
  using Repr = std::variant<std::string, KString, std::string, std::shared_ptr<const std::string>,
                            std::string_view, LcText>;
  explicit UiStr(Repr r) : repr_(std::move(r)) {}
  Repr repr_;
};

// An error text for users: a localized text and an untranslated fallback in which "{}"
// marks the places of its values.
struct ErrUiStr {
  std::optional<std::string> fallback;
  UiStr v = UiStr::str("");
  // A plain text as it is; else the translation through the innermost entered context;
  // else the fallback with the LcText's values at its "{}" places (a Warn when they are too
  // few or too many).
  void display(std::string& out) const;
};

// The display form of an LcText: translated through the innermost entered ui context;
// without one nothing is written and one Warn names the text.
void display_lc_text(const LcText& text, std::string& out);

}  // namespace orbgui

template <>
struct fmt::formatter<orbgui::UiStr> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const orbgui::UiStr& s, Ctx& ctx) const {
    std::string out;
    s.display(out);
    return fmt::formatter<std::string_view>::format(out, ctx);
  }
};
