#include "orbgui/ui/ui_str/ui_str.h"

#include "orbgui/ui/ui_context/ui_context_data.h"
#include "orblib/common/debug_text.h"
#include "orblib/macros/logger.h"

namespace orbgui {

namespace {
constexpr std::string_view kLogTarget = "orbgui::ui::ui_str";
}  // namespace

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

void UiStr::debug_fmt(std::string& out) const {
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
