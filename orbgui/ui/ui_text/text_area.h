// The multi-line text editor: an `EdState` over a wrapped `TextParagraph` that grows with
// its content, scrolls vertically under the wheel and takes line breaks. It shares the
// editing model and the event handling with the text field; it has no clear button, no
// placeholder and no observer. The task runner's script box is one.
//
//   TextAreaProps p;
//   p.min_height = 100;
//   UiWidgetBox w = TextArea::boxed(std::move(p));
//
// Like the field it is made on the heap and never moved.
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

class TextArea;

struct TextAreaProps {
  bool disabled = false;
  bool input_layer_fallback = false;
  // Above 0: only as wide as the text needs, but at least this; else the offered width.
  float min_width = 0;
  // Above 0: the content at least max(this, one line) high; else at least three lines.
  float min_height = 0;
  std::optional<EdInsets> padding;          // 5 on every side when absent
  std::optional<UiStr> text;                // applied by the first update
  std::unique_ptr<UiTextStyle> text_style;  // size 16 when absent
  std::function<void(std::string_view, TextOnChangeFrom)> on_change;
  // When set, Enter calls it instead of inserting a line break.
  std::function<void(std::string_view, UiContext&)> on_commit;
  bool accept_tab = false;
  std::function<bool(TextArea&, const ui_ev::Key&)> intercept_key_ev;
};

struct TextAreaState {
  bool t_style_inited = false;
  bool show_selector = false;
  TextStyle t_style;
  std::optional<TextParaStyle> style;  // derived from `t_style` at the pixel size
  EdState<TextParagraph> st;
  ImePreeditState preedit;
  std::optional<RenderRecord> caret_vs_buf;
  Shaper* shaper = &font_system_shaper();
  uint64_t blink_rewrites = 0;

  TextAreaState(EdOwner& owner, EdClipboard& clipboard) : st(owner, clipboard) {}
};

class TextArea final : public UiWidgetBase<TextArea>, private EdOwner {
 public:
  explicit TextArea(TextAreaProps props, EdClipboard& clipboard = service_ed_clipboard());
  TextArea(const TextArea&) = delete;
  TextArea& operator=(const TextArea&) = delete;
  ~TextArea() override;

  static std::unique_ptr<TextArea> create(TextAreaProps props);
  static UiWidgetBox boxed(TextAreaProps props);

  const std::string& text() const { return st.st.text(); }
  void set_text(std::string text);
  void text_input_op(const TextInputOp& op);
  bool focused() const { return st.st.focused(); }
  bool blink(UiContext& ctx);
  // Whether a blink step is armed on the timer thread.
  bool blink_armed() const { return blink_armed_; }
  // Calls `on_change` with the current text (the slot emptied during the call).
  void fire_on_change(TextOnChangeFrom from);
  // One line, logical pixels.
  float line_height() const;

  // ---- UiWidgetCore ----
  void provide_to_descendants(UiContextMeta& meta, uint8_t phase) override;
  // The overlay while it is shown, else nothing.
  UiWidgetChildren& children() override;
  void update_impl(UiContextData& ctx) override;
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) override;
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
  std::unique_ptr<TextSelector<TextArea>> selector;

  WidgetNode node;
  TextAreaState st;
  TextAreaProps props;
  void debug_fmt(std::string& out) const;

 private:
  // ---- EdOwner ----
  void mark_update() override;
  void request_tick() override;
  void on_change(std::string_view text, TextOnChangeFrom from) override;
  // A touch selection: the overlay shows, its handles at these caret bottoms.
  void set_handle_points(EdPoint first, EdPoint second) override;
  void hide_selector();
  class Kids final : public UiWidgetChildren {
   public:
    size_t len() const override;
    const UiWidget& get(size_t i) const override;
    UiWidget& get_mut(size_t i) override;
    TextArea* owner = nullptr;
  };
  Kids kids_;
  uint32_t node_status() const override;
  void post_text_input_area(const EdRect& r) override;
  void sync_ime(const TextInputSyncState&) override {}
  void show_notice(std::string_view text, std::string_view detail) override;
  void copied() override;
  uint64_t now() const override { return text_ed_now(); }
  bool has_focus() const override;
  float scale() const override { return scale_; }
  void submit(std::string_view text) override;
  bool wants_commit() const override { return static_cast<bool>(props.on_commit); }
  void give_up_focus() override;
  void request_focus() override;
  void reset_ime() override;
  void set_ime_allowed(bool allowed) override;

  void fit_content_width(float width);

  void arm_blink();
  void blink_due();

  float scale_ = 1;
  UiContext* event_ctx_ = nullptr;
  // The window's context while focused, for the blink's rewrite.
  std::optional<UiContext> blink_ctx_;
  bool blink_armed_ = false;
  std::shared_ptr<TextArea*> self_;
};

}  // namespace orbgui
