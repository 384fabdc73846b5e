/*
 * Turns a widget text into characters, for display and for debug output. Plain forms yield their
 * stored text without a context; an LcText goes through a translation store, passed directly,
 * taken from a given context, or found through the calling thread's innermost entered one. When
 * display finds no context, an LcText is logged instead of written, except that ErrUiStr can fill
 * in its untranslated fallback.
 */
#include "orbgui/ui/ui_str/ui_str.h"

#include "orbgui/ui/ui_context/ui_context_data.h"
#include "orblib/common/debug_text.h"
#include "orblib/macros/logger.h"

namespace orbgui {

namespace {
constexpr std::string_view kLogTarget = "orbgui::ui::ui_str";
}  // namespace

// Alternatives are picked by index because std::string occurs twice in the variant. The returned
// view may borrow from this value and must not outlive it; a null shared pointer reads as empty
// text, not as none.
std::optional<std::string_view> UiStr::str_no_tr() const {
  switch (repr_.index()) {
    case 0:
      return std::string_view(std::get<0>(repr_));
    case 1:
      return std::get<1>(repr_).view();
    case 2:
      return std::string_view(std::get<2>(repr_));
    case 3: {
      const auto& p = std::get<3>(repr_);
      return p ? std::string_view(*p) : std::string_view();
    }
    case 4:
      return std::get<4>(repr_);
    default:
      return std::nullopt;
  }
}

std::string UiStr::to_text(const TrTemplates& store) const {
  if (const LcText* lc = lc_text()) return store.translate(*lc);
  return std::string(*str_no_tr());
}

std::string UiStr::to_text(const UiContextCore& ctx) const {
  if (const LcText* lc = lc_text()) {
    // A context with no store set falls back to a newly made one instead of dereferencing null.
    return ctx.tr_templates ? ctx.tr_templates->translate(*lc)
                            : TrTemplates::new_shared()->translate(*lc);
  }
  return std::string(*str_no_tr());
}

void UiStr::display(std::string& out) const {
  if (auto plain = str_no_tr()) {
    out += *plain;
    return;
  }
  if (UiContextCore* ctx = innermost_ui_context()) {
    out += to_text(*ctx);
    return;
  }
  ORB_WARN("Call Display on UiStr when ctx not found: {}", orblib::to_debug(*this));
}

void display_lc_text(const LcText& text, std::string& out) {
  if (UiContextCore* ctx = innermost_ui_context()) {
    out += ctx->tr_templates ? ctx->tr_templates->translate(text)
                             : TrTemplates::new_shared()->translate(text);
    return;
  }
  ORB_WARN_T("orbgui::localization::lc_text_tr_key",
             "Call Display on LcText when ctx not found: {}", orblib::to_debug(text));
}

void ErrUiStr::display(std::string& out) const {
  constexpr std::string_view kTarget = "orbgui::error";
  if (auto plain = v.str_no_tr()) {
    out += *plain;
    return;
  }
  if (UiContextCore* ctx = innermost_ui_context()) {
    out += v.to_text(*ctx);
    return;
  }
  const LcText* lc = v.lc_text();
  if (lc == nullptr) {
    ORB_WARN_T(kTarget, "Unexpected failed str_no_tr on {}", orblib::to_debug(v));
    return;
  }
  if (!fallback) return;
  std::string_view rest = *fallback;
  size_t next = 0;
  size_t at = rest.find("{}");
  // With no "{}" left, `at` is npos and substr takes the whole rest. "Error: {}, reason: {}" with
  // x and y gives "Error: x, reason: y"; with x alone the second place stays blank and is warned
  // about.
  out += rest.substr(0, at);
  while (at != std::string_view::npos) {
    rest.remove_prefix(at + 2);
    if (next < lc->replaces.size()) {
      out += lc->replaces[next++].text();
    } else {
      ORB_WARN_T(kTarget, "Lc text that lack of replaces in ErrUiStr");
    }
    at = rest.find("{}");
    out += rest.substr(0, at);
  }
  if (next < lc->replaces.size()) ORB_WARN_T(kTarget, "Lc text that replaces remains in ErrUiStr");
}

void UiStr::debug_fmt(std::string& out) const {
  // In the order of the variant's alternatives, whose index selects the name.
  static constexpr const char* kNames[] = {"String",           "KString", "CompactString",
                                           "CompactStringArc", "Str",     "LcText"};
  out += kNames[repr_.index()];
  out += '(';
  if (const LcText* lc = lc_text()) {
    lc->debug_fmt(out);
  } else {
    orblib::write_debug(out, *str_no_tr());
  }
  out += ')';
}

}  // namespace orbgui
