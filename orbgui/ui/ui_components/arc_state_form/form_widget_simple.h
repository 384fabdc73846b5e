// The ready-made form: `ArcStateFormSimple<Cfg>` is an `ArcStateForm` on a node of its own,
// and the bindings here connect inputs to fields of its record. A numeric field's text is
// parsed at every change; text that is not an unsigned 16-bit number leaves the record as it
// was and shows "Parse val failed: {}" under the field.
//
//   p.on_change_full = bind_u16_field<TaskInfo>(st, [](TaskInfo& t, uint16_t v) { t.port = v; });
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "orbgui/ui/ui_components/arc_state_form/form_item.h"
#include "orbgui/ui/ui_text/text_field.h"

namespace orbgui {

inline constexpr std::string_view kFormWidgetSimpleTarget =
    "orbgui::ui::ui_components::arc_state_form::form_widget_simple";

// Decimal digits with an optional leading "+"; the error is the parse failure's text. Stops
// at the first bad character or overflow, so a text of any length costs at most a few steps.
std::expected<uint16_t, std::string> parse_form_u16(std::string_view text);

// The numeric binding's steps for one change of `text` in the field on `field_node`: empty
// is 0; a failure is logged, sent under the field and the record is kept. The state lock is
// released before the record's lock is taken. `shown` tracks this field's message, which a
// good text clears.
void form_u16_changed(FormStateDataBase& st, std::string_view text, UiNode& field_node, bool& shown,
                      const std::function<void(uint16_t)>& store);

template <class Cfg>
class ArcStateFormSimple final : public SingleChildBase<ArcStateFormSimple<Cfg>> {
 public:
  ArcStateFormSimple(UiWidgetBox child, ArcFormState<Cfg> st)
      : kids_(make_widget<ArcStateForm<Cfg>>(std::move(child), std::move(st))) {}
  UiWidgetChildren& children() override { return kids_; }
  ArcStateForm<Cfg>& form() {
    return *kids_.child.as_any_mut().template downcast<ArcStateForm<Cfg>>();
  }
  void debug_fmt(std::string& out) const { out += "ArcStateFormSimple"; }

  WidgetNode node;

 private:
  OneChild kids_;
};

// The text field callback of a record field of 16 bits.
template <class Cfg>
std::function<void(TextField&, TextOnChangeFrom)> bind_u16_field(
    ArcFormState<Cfg> st, std::function<void(Cfg&, uint16_t)> set) {
  return [st = std::move(st), set = std::move(set), shown = false](TextField& f,
                                                                   TextOnChangeFrom) mutable {
    FormRecord<Cfg> rec = st->record;
    form_u16_changed(*st, f.text(), *f.node.ptr, shown, [&](uint16_t v) {
      auto g = rec->lock();
      set(*g, v);
    });
  };
}

// The change callback of a control bound to a one-byte field: stored under the record's
// lock, nothing verified.
template <class Cfg>
std::function<void(uint8_t)> bind_u8_field(ArcFormState<Cfg> st,
                                           std::function<void(Cfg&, uint8_t)> set) {
  return [st = std::move(st), set = std::move(set)](uint8_t v) {
    auto g = st->record->lock();
    set(*g, v);
  };
}

}  // namespace orbgui
