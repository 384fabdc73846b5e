// A scripted input method for tests: an XIM server on libxcb-imdkit's server side, on a
// connection of its own to the test's X server, pumped by the test (no thread). A press of
// the compose key draws the preedit "ni" (caret 2); a press of the commit key ends it and
// commits "你"; the releases of both are kept; every other key goes back to the client.
// The test can also send what a broken server would, and make it vanish as a killed one
// does.
//
//   auto im = FakeXim::start(server->display(), {.name = "orbtest1"});
//   pump_until(shell, [&] { im->pump(); return ...; }, 10s, {im->fd()});
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct _xcb_im_t;
struct _xcb_im_input_context_t;
struct _xcb_im_client_t;
struct _xcb_im_packet_header_fr_t;

namespace orbgui::test_support {

class FakeXim {
 public:
  struct Options {
    std::string name;  // the client's XMODIFIERS is "@im=" + name
    bool utf8 = true;  // UTF8_STRING, else COMPOUND_TEXT
    uint8_t compose_key = 0;
    uint8_t commit_key = 0;
  };
  // Null when the server cannot connect or claim its name.
  static std::unique_ptr<FakeXim> start(const std::string& display, Options options);
  ~FakeXim();
  FakeXim(const FakeXim&) = delete;
  FakeXim& operator=(const FakeXim&) = delete;

  int fd() const;
  void pump();
  // Drops the connection without a word, as the X server sees a killed process.
  void vanish();

  // Keys it would hand back wait until release_held().
  void hold_returns(bool hold) { hold_ = hold; }
  void release_held();

  // Sent to the focused context (else the newest) as they are, in the negotiated encoding.
  void send_commit(std::string_view bytes);
  void send_preedit(std::string_view bytes, uint32_t caret, uint32_t chg_first,
                    uint32_t chg_length);
  void send_caret(uint32_t position, uint32_t direction);

  // What it has seen.
  size_t contexts() const { return contexts_.size(); }
  bool focused() const { return focused_ != nullptr; }
  std::optional<xcb_window_t> focused_window() const;
  std::optional<std::pair<int16_t, int16_t>> spot() const { return spot_; }
  int resets() const { return resets_; }
  // Key events forwarded to it: (keycode, pressed).
  const std::vector<std::pair<uint8_t, bool>>& keys() const { return keys_; }

 private:
  FakeXim() = default;
  static void callback(_xcb_im_t* im, _xcb_im_client_t* client, _xcb_im_input_context_t* ic,
                       const _xcb_im_packet_header_fr_t* hdr, void* frame, void* arg,
                       void* user_data);
  static void context_gone(void* data);
  void on_key(_xcb_im_input_context_t* ic, const xcb_key_press_event_t& ev);
  _xcb_im_input_context_t* target() const;
  std::string encode(std::string_view utf8) const;
  void draw(_xcb_im_input_context_t* ic, std::string_view bytes, uint32_t caret, uint32_t chg_first,
            uint32_t chg_length);

  Options options_;
  xcb_connection_t* c_ = nullptr;
  _xcb_im_t* im_ = nullptr;
  bool dead_ = false;
  bool hold_ = false;
  bool composing_ = false;
  std::vector<_xcb_im_input_context_t*> contexts_;
  _xcb_im_input_context_t* focused_ = nullptr;
  std::vector<std::pair<_xcb_im_input_context_t*, xcb_key_press_event_t>> held_;
  std::optional<std::pair<int16_t, int16_t>> spot_;
  int resets_ = 0;
  std::vector<std::pair<uint8_t, bool>> keys_;
};

}  // namespace orbgui::test_support
