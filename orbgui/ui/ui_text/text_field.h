// The single-line text editor: an `EdState` over one `TextLine`, with its light decoration
// (background and a bottom line that thickens while focused), a placeholder while empty and
// a clear button while it holds text. The launcher's search field, the task runner's
// command box and the form fields are these.
//
//   TextFieldProps p;
//   p.placeholder = UiStr::str("Search");
//   p.on_change = [](std::string_view text, TextOnChangeFrom) { ... };
//   UiWidgetBox w = TextField::boxed(std::move(p));
//
// The field's editing state points back at the field, so a field is made on the heap
// (`create`, `boxed`) and never moved.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orbgui/text/edit/ed_event_handling.h"
#include "orbgui/text/edit/ed_state.h"
#include "orbgui/ui/theme/theme.h"
#include "orbgui/ui/theme/ui_text_style.h"
#include "orbgui/ui/ui_str/ui_str.h"
#include "orbgui/ui/ui_text/text_ed_common.h"
#include "orbgui/ui/ui_text/text_hooks.h"
#include "orbgui/ui/ui_widget/ui_widget_base.h"

namespace orbgui {

struct SelectorAction;
template <class Owner>
class TextSelector;

class TextField;

// The return-key type handed to the platform's text input.
enum class ReturnKeyType : uint8_t {
  Default = 0,
  Go = 1,
  Next = 2,
  Search = 3,
  Send = 4,
  Done = 5,
  Continue = 6
};

// What the field tells its `on_ev` observer: ArrowUp and ArrowDown key events (pressed or
// released), focus gained and lost.
struct TextFieldEv {
  enum class Kind : uint8_t { Key, Focus, Blur };
  Kind kind = Kind::Focus;
  ui_ev::Key key;  // for Key
};

// The 24 × 24 x-mark of the clear button: two round-ended bars crossing at the centre.
extern const std::string_view kTextFieldXMarkSvg;

struct TextFieldProps {
  bool disabled = false;
  bool no_decoration = false;
  // Key input that arrives while the field is not focused goes to it (the page's key
  // fallback): the first key only takes the focus.
  bool input_layer_fallback = false;
  bool ime_disabled = false;
  bool accept_tab = false;
  ReturnKeyType return_key_type = ReturnKeyType::Default;
  std::optional<EdInsets> padding;  // 5 on every side when absent
  std::optional<UiStr> text;        // the initial text, applied by the first update
  std::optional<UiStr> placeholder;
  std::unique_ptr<UiTextStyle> text_style;  // size 16 when absent
  std::function<void(std::string_view, TextOnChangeFrom)> on_change;
  std::function<void(TextField&, TextOnChangeFrom)> on_change_full;
  std::function<void(std::string_view, UiContext&)> on_commit;
  std::function<void(const TextFieldEv&, TextField&, UiWidgetAncestors&, UiContext&)> on_ev;
  // Sees every key event first; true consumes it.
  std::function<bool(TextField&, const ui_ev::Key&)> intercept_key_ev;
};

// The field's clear button, kept between prepares with the icon size it was built for.
struct TextFieldClearBtn {
  float icon_size = 0;
  UiWidgetBox btn;
};

struct TextFieldState {
  bool t_style_inited = false;
  bool show_clear_btn = false;
  bool show_selector = false;
  TextStyle t_style;
  std::optional<FontProperties> font;
  EdState<TextLine> st;
  TextFieldClearBtn clear_btn;
  std::optional<TextLine> placeholder;
  ImePreeditState preedit;
  // The caret quad of the last render, rewritten in place by the blink.
  std::optional<RenderRecord> caret_vs_buf;
  // The two pending-input words the platform text input keeps; the clear resets them.
  uint32_t pending_input[2] = {0, 0};
  // Every line the field lays out is shaped by this (tests give a fixture's).
  Shaper* shaper = &font_system_shaper();
  // Pass counts, for the benchmark's idle check: layouts of the text line, prepares and
  // renders; the blink rewrites counted apart.
  uint64_t line_layouts = 0;
  uint64_t prepares = 0;
  uint64_t renders = 0;
  uint64_t blink_rewrites = 0;

  TextFieldState(EdOwner& owner, EdClipboard& clipboard) : st(owner, clipboard) {}
};

class TextField final : public UiWidgetBase<TextField>, private EdOwner {
 public:
  explicit TextField(TextFieldProps props, EdClipboard& clipboard = service_ed_clipboard());
  TextField(const TextField&) = delete;
  TextField& operator=(const TextField&) = delete;
  ~TextField() override;

  // A fresh field: new nodes, text size 16 unless the props style says otherwise, the
  // initial text applied as a change from the props at the first update.
  static std::unique_ptr<TextField> create(TextFieldProps props);
  static UiWidgetBox boxed(TextFieldProps props);

  const std::string& text() const { return st.st.text(); }
  // A text from the owner: applied at the next update (one undoable replacement, the caret
  // at its end, the change callbacks told `Props`).
  void set_text(std::string text);
  // Everything gone in one undoable step (the clear button, the options bar's clear).
  void clear();
  // A platform text-input operation (no X11 source; the interface is the platform's).
  void text_input_op(const TextInputOp& op);
  bool focused() const { return st.st.focused(); }
  // The blink's step: whether the caret quad was rewritten.
  bool blink(UiContext& ctx);
  // Whether a blink step is armed on the timer thread.
  bool blink_armed() const { return blink_armed_; }

  // ---- UiWidgetCore ----
  void provide_to_descendants(UiContextMeta& meta, uint8_t phase) override;
  UiWidgetChildren& children() override;
  void update_impl(UiContextData& ctx) override;
  void size_hints(const UiContextMeta& meta, const SizeHintVisitor& visit) override;
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) override;
  UnitLayoutRes layout_with_hints(UiLayoutInfo& info, UiContextMeta& meta) override;
  void prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) override;
  void render_impl(UiContextData& ctx) override;
  UiEventResult handle_event(UiEventItemBox item, UiWidgetAncestors& ancestors,
                             UiContext& ctx) override;
  void on_tick(uint64_t now_us, UiWidgetAncestors& ancestors, UiContext& ctx) override;

  UiEventResult handle_edit_event(UiEventItemBox item, UiWidgetAncestors& ancestors,
                                  UiContext& ctx);

  // ---- the selection overlay ----
  // The overlay's requests: move the ends, run an option by its id, hide.
  void on_selector_action(const SelectorAction& a, UiContext& ctx);
  std::unique_ptr<TextSelector<TextField>> selector;

  WidgetNode node;
  WidgetNode handle_nodes[2];  // the selection overlay's handles
  TextFieldState st;
  TextFieldProps props;
  void debug_fmt(std::string& out) const;

 private:
  class Kids;
  // ---- EdOwner ----
  void mark_update() override;
  void request_tick() override;
  void on_change(std::string_view text, TextOnChangeFrom from) override;
  // A touch selection: the overlay shows, its handles at these caret bottoms.
  void set_handle_points(EdPoint first, EdPoint second) override;
  void hide_selector();
  uint32_t node_status() const override;
  void post_text_input_area(const EdRect& r) override;
  void sync_ime(const TextInputSyncState&) override {}
  void show_notice(std::string_view text, std::string_view detail) override;
  void copied() override;
  uint64_t now() const override { return text_ed_now(); }
  bool has_focus() const override;
  float scale() const override { return scale_; }
  void submit(std::string_view text) override;
  void give_up_focus() override;
  void request_focus() override;
  void reset_ime() override;
  void set_ime_allowed(bool allowed) override;
  void set_return_key_type(uint8_t) override {}

  void set_clear_btn_shown(bool shown);
  void build_clear_btn(float icon_size);
  TextLine make_line(std::string text, const FontProperties& font, float px);

  void arm_blink();
  void blink_due();

  float scale_ = 1;
  UiContext* event_ctx_ = nullptr;
  // The window's context while focused, for the blink's rewrite.
  std::optional<UiContext> blink_ctx_;
  bool blink_armed_ = false;  // the context of the event being handled
  std::unique_ptr<Kids> kids_;
  // Lets a posted visibility change find the field, or learn it is gone.
  std::shared_ptr<TextField*> self_;
};

}  // namespace orbgui
