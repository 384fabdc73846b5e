/*
 * Keeps the process's one clipboard backend behind a lock and passes reads, copies and the
 * hand-over at exit to it. A backend has to be installed first; without one, reads and copies fail
 * with an error. The lock is held during each read, write and hand-over, so these run one at a
 * time and the backend cannot be replaced halfway. Copies show their toast after the lock is
 * released.
 */
#include "orbgui/services/clipboard.h"

#include "orbgui/platform/x11/x11_clipboard.h"
#include "orblib/sync/tiny_lock.h"

namespace orbgui {
namespace {

struct State {
  std::unique_ptr<ClipboardBackend> backend;
};

orblib::TinyLockRaw<State>& state() {
  // Allocated once and not destroyed, so it can still be used while other statics are torn down at
  // exit.
  static auto* s = new orblib::TinyLockRaw<State>();
  return *s;
}

class X11Backend final : public ClipboardBackend {
 public:
  explicit X11Backend(std::unique_ptr<x11::ClipboardX11> x) : x_(std::move(x)) {}
  std::expected<std::string, std::string> read_text() override { return x_->read_text(); }
  std::expected<void, std::string> write_text(std::string text) override {
    return x_->write_text(std::move(text));
  }
  bool hand_over() { return x_->hand_over(); }

 private:
  std::unique_ptr<x11::ClipboardX11> x_;
};

}  // namespace

orblib::Result<void> Clipboard::open() {
  auto x = x11::ClipboardX11::open(nullptr);
  if (!x) return orblib::make_error("cannot open the clipboard: {}", x.error());
  (*x)->attach_to_main_loop();
  install(std::make_unique<X11Backend>(std::move(*x)));
  return {};
}

void Clipboard::install(std::unique_ptr<ClipboardBackend> backend) {
  // The guard lasts for this statement only, so the old backend, now in the parameter, is
  // destroyed outside the lock.
  std::swap(state().lock()->backend, backend);
}

void Clipboard::close() {
  std::unique_ptr<ClipboardBackend> gone;
  std::swap(state().lock()->backend, gone);
}

orblib::Result<void> Clipboard::ensure_inited() {
  if (!state().lock()->backend) {
    return std::unexpected(orblib::Error("Clipboard has not been inited"));
  }
  return {};
}

bool Clipboard::hand_over_at_exit() {
  auto g = state().lock();
  // `hand_over` is not part of the backend interface; an empty handle or another kind of backend
  // gives null, hence false.
  auto* x = dynamic_cast<X11Backend*>(g->backend.get());
  return x != nullptr && x->hand_over();
}

orblib::Result<std::string> read_clipboard_text() {
  auto g = state().lock();
  if (!g->backend) return std::unexpected(orblib::Error("Clipboard has not been inited"));
  auto text = g->backend->read_text();
  if (!text) return std::unexpected(orblib::Error(text.error()));
  return std::move(*text);
}

bool copy_text_to_clipboard(CopyToasts& toasts, std::string_view text) {
  if (auto ok = Clipboard::ensure_inited(); !ok) {
    toasts.show_error_toast("Cannot connect to clipboard", ok.error().message());
    return false;
  }
  std::expected<void, std::string> written;
  {
    auto g = state().lock();
    // Checked again because another thread may have closed the handle since `ensure_inited`
    // released the lock.
    if (!g->backend) {
      written = std::unexpected(std::string("Clipboard has not been inited"));
    } else {
      written = g->backend->write_text(std::string(text));
    }
  }
  if (!written) {
    toasts.show_error_toast("Operation failed", written.error());
    return false;
  }
  toasts.show_success_toast(kContentCopiedText);
  return true;
}

}  // namespace orbgui
