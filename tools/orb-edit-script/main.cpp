// orb-edit-script: runs an editing script against a text field (a single line) or a text
// area (a paragraph), with fixed advances (10 px a character, 20 px a wide one, 10 px per
// em), and prints the text, caret, selection and history after each line.
//
//   orb-edit-script session.script
//
// Script lines (blank lines and lines starting with # are skipped):
//   field | area [WIDTH]       start over with an empty editor of that kind (default: field)
//   type TEXT                  insert TEXT at the caret (\n, \t and \\ escapes)
//   key CHORD                  a Linux chord: Control+Shift+ArrowLeft, Alt+Backspace, KeyZ
//   click X Y [COUNT]          a press at widget point X Y, COUNT-th of a series (from 0)
//   shift-click X Y            a press with Shift held
//   clipboard TEXT             what the clipboard holds
//   widget-field | widget-area [WIDTH]
//                              start over with a real TextField or TextArea: the lines then
//                              reach it as view events through its event handler, and each
//                              is followed by the widget's update, layout and prepare passes
#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "orbgui/app/event_loop.h"
#include "orbgui/platform/key_code.h"
#include "orbgui/text/edit/ed_state.h"
#include "orbgui/ui/ui_context/ui_context_data.h"
#include "orbgui/ui/ui_text/text_area.h"
#include "orbgui/ui/ui_text/text_field.h"
#include "orbgui/ui/ui_text/text_styles.h"
#include "orblib/common/debug_text.h"

namespace {

using namespace orbgui;

class QuietOwner final : public EdOwner {
 public:
  std::string last_notice;
  void mark_update() override {}
  void request_tick() override {}
  void on_change(std::string_view, TextOnChangeFrom) override {}
  void set_handle_points(EdPoint, EdPoint) override {}
  uint32_t node_status() const override { return 0; }
  void post_text_input_area(const EdRect&) override {}
  void sync_ime(const TextInputSyncState&) override {}
  void show_notice(std::string_view text, std::string_view) override { last_notice = text; }
  void copied() override {}
  uint64_t now() const override { return 0; }
  bool has_focus() const override { return true; }
  float scale() const override { return 1; }
  void submit(std::string_view text) override { last_notice = fmt::format("submit {}", text); }
};

class MemoryClipboard final : public EdClipboard {
 public:
  std::string content;
  orblib::Result<void> ensure_inited() override { return {}; }
  orblib::Result<std::string> read_clipboard_text() override { return content; }
  orblib::Result<void> copy_text_to_clipboard(std::string_view t) override {
    content = std::string(t);
    return {};
  }
};

std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      const char c = s[++i];
      out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
    } else {
      out += s[i];
    }
  }
  return out;
}

// "Control+Shift+ArrowLeft": the key code and the shell's modifier state.
std::optional<std::pair<uint8_t, uint32_t>> parse_chord(std::string_view chord) {
  uint32_t mods = 0;
  for (;;) {
    const size_t plus = chord.find('+');
    if (plus == std::string_view::npos || plus + 1 == chord.size()) break;
    const std::string_view m = chord.substr(0, plus);
    if (m == "Control") {
      mods |= modifier_bits::kControl;
    } else if (m == "Shift") {
      mods |= modifier_bits::kShift;
    } else if (m == "Alt") {
      mods |= modifier_bits::kAlt;
    } else if (m == "Super") {
      mods |= modifier_bits::kSuper;
    } else {
      return std::nullopt;
    }
    chord.remove_prefix(plus + 1);
  }
  const auto code = key_code_from_name(chord);
  if (!code) return std::nullopt;
  return std::pair{*code, mods};
}

struct Session {
  FakeShaper shaper;
  QuietOwner owner;
  MemoryClipboard clip;
  std::unique_ptr<EdState<TextLine>> field;
  std::unique_ptr<EdState<TextParagraph>> area;
  // The widget mode: the widget, its context and the width it is laid out at.
  std::unique_ptr<TextField> w_field;
  std::unique_ptr<TextArea> w_area;
  std::optional<UiContext> ctx;
  float w_width = 200;

  void drop_all() {
    field.reset();
    area.reset();
    w_field.reset();
    w_area.reset();
  }
  // The passes of a frame over the widget alone, at scale 1.
  template <class W>
  void passes(W& w) {
    UiContextData& d = ctx->data_unlocked();
    d.meta.view_scale.scale = 1;
    w.update(d);
    UiLayoutInfo info{{0, 0}, w_width, 400};
    const UnitLayoutRes r = w.layout_with_hints(info, d.meta);
    const UiWidgetRect placed = w.place(r.rect(), d);
    w.prepare_render(placed, d);
  }
  void start_widget(bool is_field, float width) {
    drop_all();
    if (!ctx) ctx = UiContext::create();
    w_width = width;
    auto style = [] {
      return std::make_unique<TextStyleSCWA>(std::nullopt, 10.0f, std::nullopt, std::nullopt);
    };
    if (is_field) {
      TextFieldProps p;
      p.text_style = style();
      w_field = std::make_unique<TextField>(std::move(p), clip);
      w_field->st.shaper = &shaper;
      passes(*w_field);
    } else {
      TextAreaProps p;
      p.text_style = style();
      p.accept_tab = true;
      w_area = std::make_unique<TextArea>(std::move(p), clip);
      w_area->st.shaper = &shaper;
      passes(*w_area);
    }
    // Without a view the node never holds the focus, so the widget is not told it has it
    // (the focus check would rightly warn).
  }
  bool widget() const { return w_field || w_area; }
  void deliver(UiEvent ev, uint32_t mods = 0) {
    ctx->data_unlocked().keyboard.modifiers.state = mods;
    UiWidgetAncestors none;
    auto run = [&](auto& w) {
      (void)w.handle_event(box_event_item(std::move(ev), w.node.ptr, 1), none, *ctx);
      passes(w);
    };
    if (w_field) {
      run(*w_field);
    } else {
      run(*w_area);
    }
    ctx->data_unlocked().keyboard.modifiers.state = 0;
  }

  void start_field() {
    drop_all();
    field = std::make_unique<EdState<TextLine>>(owner, clip, 100);
    field->ed.shaper = &shaper;
    field->ed.px_em = 10;
    field->font_size = 10;
    field->rect = {0, 0, 200, 30};
    text_reshape_after_edit(field->ed);
  }
  void start_area(float width) {
    drop_all();
    area = std::make_unique<EdState<TextParagraph>>(owner, clip, 100);
    area->ed.shaper = &shaper;
    area->ed.style.px_em = 10;
    area->ed.selectable = true;
    area->accept_tab = true;  // a script box: Tab is text, not a focus move
    area->font_size = 10;
    area->rect = {0, 0, width + 10, 400};
    area->ed.fit_width(width);
  }
  template <class F>
  void with(F&& f) {
    if (w_field) {
      f(w_field->st.st);
    } else if (w_area) {
      f(w_area->st.st);
    } else if (field) {
      f(*field);
    } else {
      f(*area);
    }
  }
};

template <class T>
std::string describe(const EdState<T>& ed) {
  std::string sel = "none";
  if (ed.selection) sel = fmt::format("{}..{}", *ed.selection, ed.caret);
  std::string open = "none";
  if (ed.history.merging) {
    open.clear();
    ed.history.merging->rec.debug_fmt(open);
  }
  return fmt::format("  text {} caret {} selection {} history {}/{} open {}",
                     orblib::to_debug(ed.text()), ed.caret, sel, ed.history.tail,
                     ed.history.ops.size(), open);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: orb-edit-script FILE\n", stderr);
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    fmt::print(stderr, "orb-edit-script: cannot read {}\n", argv[1]);
    return 1;
  }
  // The widgets post to the process loop (focus requests, the input method's area).
  create_event_loop();
  Session s;
  s.start_field();
  std::string line;
  int line_no = 0;
  int errors = 0;
  while (std::getline(in, line)) {
    ++line_no;
    if (line.empty() || line[0] == '#') continue;
    const size_t sp = line.find(' ');
    const std::string verb = line.substr(0, sp);
    const std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
    std::istringstream args(rest);
    s.owner.last_notice.clear();
    bool ok = true;
    if (verb == "field") {
      s.start_field();
    } else if (verb == "area") {
      float w = 200;
      args >> w;
      s.start_area(args ? w : 200);
    } else if (verb == "widget-field" || verb == "widget-area") {
      float w = 200;
      args >> w;
      s.start_widget(verb == "widget-field", args ? w : 200);
    } else if (verb == "type" && s.widget()) {
      s.deliver(UiEvent::text(unescape(rest)));
    } else if (verb == "type") {
      s.with([&](auto& ed) { ed.insert_text(unescape(rest)); });
    } else if (verb == "key") {
      const auto chord = parse_chord(rest);
      ok = chord.has_value();
      if (ok && s.widget()) {
        ui_ev::Key k;
        k.physical_key = {true, chord->first, 0};
        k.modifiers = chord->second;
        s.deliver(UiEvent::key(k));
      } else if (ok) {
        const auto ev = text_edit_command_for_key_code(
            chord->first, linux_edit_modifiers(chord->first, chord->second));
        s.with([&](auto& ed) { ed.apply(ev); });
      }
    } else if (verb == "click" || verb == "shift-click") {
      float x = 0;
      float y = 0;
      uint32_t count = 0;
      args >> x >> y;
      ok = !args.fail();
      if (!(args >> count)) count = 0;
      const uint32_t mods = verb == "click" ? 0 : edit_mods::kShift;
      if (ok && s.widget()) {
        GestureEvent g = GestureEvent::at(GestureEvent::Click, GestureEvent::kMouse, x, y);
        g.count = static_cast<uint16_t>(count);
        s.deliver(UiEvent::gesture(g), verb == "click" ? 0 : modifier_bits::kShift);
      } else if (ok)
        s.with([&](auto& ed) { ed.apply(press_to_edit_command(count, mods, x, y)); });
    } else if (verb == "clipboard") {
      s.clip.content = unescape(rest);
    } else {
      ok = false;
    }
    if (!ok) {
      fmt::print(stderr, "orb-edit-script: line {}: cannot run {}\n", line_no,
                 orblib::to_debug(line));
      ++errors;
      continue;
    }
    fmt::print("> {}\n", line);
    s.with([&](auto& ed) { fmt::print("{}\n", describe(ed)); });
    if (!s.owner.last_notice.empty()) fmt::print("  notice {}\n", s.owner.last_notice);
  }
  return errors == 0 ? 0 : 1;
}
