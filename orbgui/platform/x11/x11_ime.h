// The input method over XIM (libxcb-imdkit's client side) on the shell's own connection:
// one input context per window, created when the input method answers and reported as
// Enabled; on-the-spot preedit callbacks as Preedit (text, caret as byte offsets), commits
// as Commit, a destroyed context or a vanished server as Disabled. While a context has the
// focus (the window is focused and the application allows composition), the keys the
// server asks for go to it; the ones it hands back re-enter the shell's key translation.
// Without a server answering XMODIFIERS nothing is forwarded and one Info line says so; a
// server that starts later is picked up.
//
//   auto ime = InputMethod::start(conn, nullptr, {.emit = ..., .key_returned = ...});
//   shell.set_key_filter([&](const xcb_key_press_event_t& k) { return ime->filter_key(k); });
//   ime->add_window(w);                 // then every event: ime->filter_event(ev)
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "orbgui/platform/window_event.h"
#include "orbgui/platform/x11/x11_conn.h"

struct _xcb_xim_t;

namespace orbgui::x11 {

// The preedit the server draws, kept as code points: XIM counts carets and changes in
// characters. Everything the server sends is checked here; nothing it says can make the
// text grow past kMaxChars.
class PreeditText {
 public:
  static constexpr size_t kMaxChars = 4096;

  // Replaces `length` characters at `first` by `text` (valid UTF-8) and moves the caret.
  // A change reaching past the end is clipped to it; false (and nothing changed) when the
  // result would exceed kMaxChars.
  bool draw(uint32_t first, uint32_t length, std::string_view text, uint32_t caret);
  // XIM caret directions that name a place in the text (absolute, by character, line
  // start and end); the others keep the caret.
  void move_caret(uint32_t position, uint32_t direction);
  void clear();

  bool empty() const { return chars_.empty(); }
  std::string utf8() const;
  // The caret as a byte range of utf8(): none when the server put it outside the text.
  std::optional<std::pair<size_t, size_t>> caret_range() const;

 private:
  std::u32string chars_;
  uint32_t caret_ = 0;
};

// Text from the server in its negotiated encoding, as UTF-8; an error text when it is not
// valid UTF-8 or does not convert.
std::expected<std::string, std::string> ime_text_to_utf8(std::string_view bytes, bool utf8);

class InputMethod {
 public:
  struct Hooks {
    // An Ime window event (main thread, never from inside a library call).
    std::move_only_function<void(const WindowEvent&)> emit;
    // A key the server handed back, to be translated as if it had arrived directly.
    std::move_only_function<void(const xcb_key_press_event_t&)> key_returned;
  };

  // `modifiers` in XMODIFIERS' form ("@im=name"); null reads $XMODIFIERS. Without "@im=",
  // any server answers.
  static std::unique_ptr<InputMethod> start(std::shared_ptr<Conn> conn, const char* modifiers,
                                            Hooks hooks);
  ~InputMethod();
  InputMethod(const InputMethod&) = delete;
  InputMethod& operator=(const InputMethod&) = delete;

  // Every event of the connection, before the shell translates it; true when it was XIM
  // traffic.
  bool filter_event(const xcb_generic_event_t* ev);
  // The shell's key filter: true when the key went to the input method.
  bool filter_key(const xcb_key_press_event_t& ev);

  void add_window(xcb_window_t w);
  // The window is gone: its context is destroyed without an event.
  void remove_window(xcb_window_t w);
  void set_window_focused(xcb_window_t w, bool focused);
  // The application's leave to compose (the context's focus, with the window's).
  void set_allowed(xcb_window_t w, bool allowed);
  // The spot location goes to the area's bottom-left, window-relative.
  void set_cursor_area(xcb_window_t w, int32_t x, int32_t y, uint32_t width, uint32_t height);
  // Ends the composition; false when the window has no context.
  bool reset(xcb_window_t w);

  // How long a request may wait for its answer before the server counts as gone (checked
  // when a key arrives).
  static constexpr std::chrono::milliseconds kAnswerLimit{1000};

  // Whether a server is connected (the open handshake is done).
  bool connected() const { return open_; }
  bool has_context(xcb_window_t w) const;

 private:
  struct Window {
    uint16_t ic = 0;  // 0: none
    bool allowed = false;
    bool focused = false;
    bool ic_focused = false;
    uint32_t forward_mask = 0;
    std::optional<std::pair<int16_t, int16_t>> spot;
    std::optional<std::pair<int16_t, int16_t>> sent_spot;
    PreeditText preedit;
  };
  struct ReturnedKey {
    xcb_key_press_event_t ev;
  };
  using Action = std::variant<WindowEvent, ReturnedKey>;
  struct Entry;
  // A call into the library, made once no request of ours waits for its answer: the
  // library's own queue is not advanced by answers in every version, so at most one
  // answered request is out and what follows waits here, in order.
  struct Op {
    std::move_only_function<bool()> run;       // true: the library took the call
    std::optional<xcb_key_press_event_t> key;  // a key to forward, handed back if never sent
  };

  InputMethod(std::shared_ptr<Conn> conn, Hooks hooks);
  void queue(xcb_window_t w, ImeEvent ev);
  // Runs the waiting calls and then the queued actions, once the outermost entry point is
  // done with the library.
  void flush();
  void issue(Op op, bool answered);
  void run_ops();
  // The server's answer to the request out (any answer, or an error).
  void request_done();
  // Whether `ev` is the server's answer to a reset (or an error ending it).
  bool answers_reset(const xcb_generic_event_t* ev) const;
  // The connection ended (the server vanished or stopped answering): contexts go, with
  // Disabled, and keys that never reached the server are handed back.
  void drop_connection();
  Window* find_ic(uint16_t ic);
  void create_contexts();
  void create_context(xcb_window_t w);
  void update_focus(xcb_window_t w, Window& win);
  void send_spot(Window& win);
  void emit_preedit(xcb_window_t w, const Window& win);

  // Library callbacks (static trampolines in the .cpp reach these).
  friend struct XimCallbacks;
  void on_open();
  void on_styles(const void* reply);
  void on_context_created(uint16_t ic);
  void on_event_mask(uint16_t ic, uint32_t forward_mask);
  void on_forward(uint16_t ic, const xcb_key_press_event_t& ev);
  void on_commit(uint16_t ic, std::string_view bytes);
  void on_preedit_draw(uint16_t ic, const void* frame);
  void on_preedit_caret(uint16_t ic, uint32_t position, uint32_t direction);
  void on_preedit_done(uint16_t ic);
  void on_disconnected();

  std::shared_ptr<Conn> conn_;
  Hooks hooks_;
  _xcb_xim_t* xim_ = nullptr;
  bool open_ = false;
  uint32_t style_ = 0;  // 0 until the server's styles are read
  std::unordered_map<xcb_window_t, Window> windows_;
  std::deque<xcb_window_t> creating_;  // create requests in flight, oldest first
  std::deque<Action> pending_;
  struct Waiting {
    Op op;
    bool answered;  // the server answers it: nothing more goes out until it does
  };
  std::deque<Waiting> ops_;
  bool in_flight_ = false;
  bool reset_out_ = false;  // the request out is a reset
  xcb_atom_t xim_protocol_ = XCB_NONE;
  uint64_t answers_ = 0;
  std::chrono::steady_clock::time_point in_flight_since_;
  int depth_ = 0;  // nesting of entry points into the library
  bool flushing_ = false;
};

}  // namespace orbgui::x11
