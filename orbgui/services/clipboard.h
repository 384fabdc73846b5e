// The process's clipboard handle and what copy and paste do with it. Start-up opens the
// handle (`Clipboard::open`, the X11 selection on Linux); copying reports its outcome to the
// user through `CopyToasts`, which the widget layer implements with its toasts.
//
//   Clipboard::install(std::move(backend));                 // at start-up
//   if (Clipboard::ensure_inited()) auto text = read_clipboard_text();
//   copy_text_to_clipboard(toasts, "selected text");
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "orblib/common/error.h"

namespace orbgui {

class ClipboardBackend {
 public:
  virtual ~ClipboardBackend() = default;
  virtual std::expected<std::string, std::string> read_text() = 0;
  virtual std::expected<void, std::string> write_text(std::string text) = 0;
};

class Clipboard {
 public:
  // Opens the X11 clipboard on $DISPLAY and attaches it to the main loop (main thread).
  static orblib::Result<void> open();
  static void install(std::unique_ptr<ClipboardBackend> backend);
  // Drops the handle (tests, and the exit after `hand_over_at_exit`).
  static void close();
  // "Clipboard has not been inited" while there is no handle.
  static orblib::Result<void> ensure_inited();
  // Gives the text we own to a clipboard manager; false when there is none.
  static bool hand_over_at_exit();
};

// The text of the clipboard, or the facility's error.
orblib::Result<std::string> read_clipboard_text();

class CopyToasts {
 public:
  virtual ~CopyToasts() = default;
  virtual void show_error_toast(std::string_view title, std::string_view message) = 0;
  virtual void show_success_toast(uint32_t text_key) = 0;
};

inline constexpr uint32_t kContentCopiedText = 47;  // "Content copied"

// Replaces the clipboard's contents and tells the user; true on success.
bool copy_text_to_clipboard(CopyToasts& toasts, std::string_view text);

}  // namespace orbgui
