// The CLIPBOARD selection over X11, on a connection and a hidden window of its own. Writing
// makes the window the owner and serves TARGETS, UTF8_STRING and TEXT to requestors, in INCR
// pieces above the core protocol's request size; reading converts to UTF8_STRING into a
// property of the window and waits at most a second for the owner, keeping other events for
// later. Text we own is read without the server. At exit `hand_over` gives the text to a
// running clipboard manager (SAVE_TARGETS), so it outlives the process.
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orbgui/platform/main_loop.h"
#include "orbgui/platform/x11/x11_conn.h"

namespace orbgui::x11 {

class ClipboardX11 {
 public:
  // The largest reply accepted from another owner.
  static constexpr size_t kMaxRead = size_t{64} << 20;
  static constexpr std::string_view kNotAvailable =
      "The clipboard contents were not available in the requested format or the clipboard is "
      "empty.";
  static constexpr std::string_view kNoAnswer =
      "the clipboard owner did not answer within a second";

  static std::expected<std::unique_ptr<ClipboardX11>, std::string> open(const char* display);
  ~ClipboardX11();

  void attach_to_main_loop();
  int fd() const;
  // Serves requestors: every event that has arrived.
  void dispatch();

  std::expected<std::string, std::string> read_text();
  std::expected<void, std::string> write_text(std::string text);
  // Asks a clipboard manager to take our text; waits at most a second. False when there
  // is nothing to hand over or no manager.
  bool hand_over();

  // The selection's owner now (a round trip), XCB_NONE for none.
  xcb_window_t current_owner() const;

  // The size above which replies go in INCR pieces.
  size_t chunk_size() const { return chunk_; }

 private:
  struct Transfer {
    xcb_window_t requestor;
    xcb_atom_t property;
    xcb_atom_t type;
    size_t offset = 0;
    bool done_sent = false;
    std::chrono::steady_clock::time_point last;
  };
  class Source;

  explicit ClipboardX11(std::shared_ptr<Conn> conn);
  xcb_atom_t intern(std::string_view name);
  void handle(xcb_generic_event_t* ev);
  void on_request(const xcb_selection_request_event_t* req);
  bool serve_target(xcb_window_t requestor, xcb_atom_t target, xcb_atom_t property);
  void on_property(const xcb_property_notify_event_t* ev);
  // The next event that `match` accepts, or null after `deadline`; others are queued.
  template <class Match>
  xcb_generic_event_t* wait_for(Match match, std::chrono::steady_clock::time_point deadline);
  std::expected<std::string, std::string> read_property(bool& incr);

  std::shared_ptr<Conn> conn_;
  xcb_window_t window_ = 0;
  xcb_atom_t clipboard_, targets_, utf8_, text_, incr_, multiple_, property_, manager_,
      save_targets_, atom_;
  std::optional<std::string> owned_;
  std::vector<Transfer> transfers_;
  std::deque<xcb_generic_event_t*> queued_;
  size_t chunk_ = 0;
  MainLoop::SourceId source_ = 0;
};

}  // namespace orbgui::x11
