#include "orbgui/platform/x11/x11_clipboard.h"

#include <poll.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "orblib/common/utf8.h"
#include "orblib/macros/logger.h"

namespace orbgui::x11 {
namespace {

constexpr std::string_view kLogTarget = "orbgui::platform::x11::clipboard";

using Clock = std::chrono::steady_clock;
constexpr auto kAnswerTime = std::chrono::seconds(1);
// A requestor that stops taking INCR pieces for this long has gone away.
constexpr auto kStaleTransfer = std::chrono::seconds(5);

uint8_t type_of(const xcb_generic_event_t* ev) {
  return ev->response_type & 0x7f;
}

}  // namespace

class ClipboardX11::Source final : public MainLoopSource {
 public:
  explicit Source(ClipboardX11* owner) : owner_(owner) {}
  int fd() const override { return owner_->fd(); }
  SourceWait prepare() override {
    xcb_flush(owner_->conn_->c());
    return SourceWait{POLLIN, !owner_->queued_.empty(), -1};
  }
  void dispatch(short /*revents*/) override { owner_->dispatch(); }

 private:
  ClipboardX11* owner_;
};

std::expected<std::unique_ptr<ClipboardX11>, std::string> ClipboardX11::open(const char* display) {
  auto conn = Conn::open(display);
  if (!conn) return std::unexpected(conn.error().message);
  return std::unique_ptr<ClipboardX11>(new ClipboardX11(std::move(*conn)));
}

ClipboardX11::ClipboardX11(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {
  xcb_connection_t* c = conn_->c();
  window_ = xcb_generate_id(c);
  const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window_, conn_->root(), -1, -1, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
  clipboard_ = intern("CLIPBOARD");
  targets_ = intern("TARGETS");
  utf8_ = intern("UTF8_STRING");
  text_ = intern("TEXT");
  incr_ = intern("INCR");
  multiple_ = intern("MULTIPLE");
  property_ = intern("_ORB_CLIPBOARD");
  manager_ = intern("CLIPBOARD_MANAGER");
  save_targets_ = intern("SAVE_TARGETS");
  atom_ = XCB_ATOM_ATOM;
  // The core protocol's limit, which every requestor can take in one reply.
  chunk_ = size_t{xcb_get_setup(c)->maximum_request_length} * 4 - 64;
}

ClipboardX11::~ClipboardX11() {
  if (source_ != 0) {
    if (MainLoop* loop = MainLoop::process_loop()) loop->remove_source(source_);
  }
  xcb_destroy_window(conn_->c(), window_);
  xcb_flush(conn_->c());
  for (auto* ev : queued_) free(ev);
}

xcb_atom_t ClipboardX11::intern(std::string_view name) {
  xcb_connection_t* c = conn_->c();
  auto* r = xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.data()), nullptr);
  const xcb_atom_t a = r != nullptr ? r->atom : XCB_NONE;
  free(r);
  return a;
}

void ClipboardX11::attach_to_main_loop() {
  MainLoop* loop = MainLoop::process_loop();
  if (loop == nullptr || source_ != 0) return;
  source_ = loop->add_source(std::make_unique<Source>(this));
}

int ClipboardX11::fd() const {
  return xcb_get_file_descriptor(conn_->c());
}

void ClipboardX11::dispatch() {
  while (true) {
    xcb_generic_event_t* ev = nullptr;
    if (!queued_.empty()) {
      ev = queued_.front();
      queued_.pop_front();
    } else {
      ev = xcb_poll_for_event(conn_->c());
    }
    if (ev == nullptr) break;
    handle(ev);
    free(ev);
  }
  const auto now = Clock::now();
  std::erase_if(transfers_, [&](const Transfer& t) { return now - t.last > kStaleTransfer; });
  xcb_flush(conn_->c());
}

void ClipboardX11::handle(xcb_generic_event_t* ev) {
  switch (type_of(ev)) {
    case XCB_SELECTION_REQUEST:
      on_request(reinterpret_cast<const xcb_selection_request_event_t*>(ev));
      break;
    case XCB_SELECTION_CLEAR: {
      const auto* clear = reinterpret_cast<const xcb_selection_clear_event_t*>(ev);
      if (clear->selection == clipboard_) owned_.reset();
      break;
    }
    case XCB_PROPERTY_NOTIFY:
      on_property(reinterpret_cast<const xcb_property_notify_event_t*>(ev));
      break;
    default:
      break;  // errors of a requestor that has gone, and the rest
  }
}

bool ClipboardX11::serve_target(xcb_window_t requestor, xcb_atom_t target, xcb_atom_t property) {
  xcb_connection_t* c = conn_->c();
  if (target == targets_) {
    const xcb_atom_t list[] = {targets_, utf8_, text_};
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, atom_, 32, 3, list);
    return true;
  }
  if (target != utf8_ && target != text_) return false;  // MULTIPLE and the unknown
  const std::string& text = *owned_;
  if (text.size() <= chunk_) {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, utf8_, 8,
                        static_cast<uint32_t>(text.size()), text.data());
    return true;
  }
  // INCR: announce the size, then one piece each time the requestor deletes the property.
  const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_change_window_attributes(c, requestor, XCB_CW_EVENT_MASK, &mask);
  const auto size = static_cast<uint32_t>(std::min<size_t>(text.size(), UINT32_MAX));
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, incr_, 32, 1, &size);
  std::erase_if(transfers_, [&](const Transfer& t) {
    return t.requestor == requestor && t.property == property;
  });
  transfers_.push_back(Transfer{requestor, property, utf8_, 0, false, Clock::now()});
  return true;
}

void ClipboardX11::on_request(const xcb_selection_request_event_t* req) {
  xcb_selection_notify_event_t reply{};
  reply.response_type = XCB_SELECTION_NOTIFY;
  reply.time = req->time;
  reply.requestor = req->requestor;
  reply.selection = req->selection;
  reply.target = req->target;
  reply.property = XCB_NONE;
  // Obsolete clients leave the property out; ICCCM says to use the target then.
  const xcb_atom_t property = req->property != XCB_NONE ? req->property : req->target;
  if (req->selection == clipboard_ && owned_ &&
      serve_target(req->requestor, req->target, property)) {
    reply.property = property;
  }
  xcb_send_event(conn_->c(), 0, req->requestor, XCB_EVENT_MASK_NO_EVENT,
                 reinterpret_cast<const char*>(&reply));
}

void ClipboardX11::on_property(const xcb_property_notify_event_t* ev) {
  if (ev->state != XCB_PROPERTY_DELETE) return;
  auto it = std::ranges::find_if(transfers_, [&](const Transfer& t) {
    return t.requestor == ev->window && t.property == ev->atom;
  });
  if (it == transfers_.end()) return;
  if (!owned_ || it->done_sent) {
    transfers_.erase(it);
    return;
  }
  const std::string& text = *owned_;
  const size_t n = std::min(chunk_, text.size() - std::min(it->offset, text.size()));
  xcb_change_property(conn_->c(), XCB_PROP_MODE_REPLACE, it->requestor, it->property, it->type, 8,
                      static_cast<uint32_t>(n), text.data() + it->offset);
  it->offset += n;
  it->last = Clock::now();
  if (n == 0) it->done_sent = true;  // the zero-length piece ends the transfer
}

template <class Match>
xcb_generic_event_t* ClipboardX11::wait_for(Match match, Clock::time_point deadline) {
  xcb_connection_t* c = conn_->c();
  xcb_flush(c);
  while (true) {
    while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
      if (match(ev)) return ev;
      // Requests for our own selection are answered meanwhile: a manager asked to save
      // fetches the text while we wait for its answer.
      if (type_of(ev) == XCB_SELECTION_REQUEST || type_of(ev) == XCB_PROPERTY_NOTIFY) {
        handle(ev);
        free(ev);
        xcb_flush(c);
      } else {
        queued_.push_back(ev);
      }
    }
    if (xcb_connection_has_error(c) != 0) return nullptr;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return nullptr;
    pollfd p{fd(), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left));
  }
}

std::expected<std::string, std::string> ClipboardX11::read_property(bool& incr) {
  xcb_connection_t* c = conn_->c();
  incr = false;
  // The size first, so that an oversized reply is refused without reading it.
  auto* head = xcb_get_property_reply(
      c, xcb_get_property(c, 0, window_, property_, XCB_GET_PROPERTY_TYPE_ANY, 0, 0), nullptr);
  if (head == nullptr) return std::unexpected(std::string(kNotAvailable));
  const xcb_atom_t type = head->type;
  const uint32_t size = head->bytes_after;
  free(head);
  if (type == incr_) {
    incr = true;
    xcb_delete_property(c, window_, property_);
    return std::string();
  }
  if (type != utf8_ || size > kMaxRead) {
    xcb_delete_property(c, window_, property_);
    return std::unexpected(std::string(kNotAvailable));
  }
  auto* r = xcb_get_property_reply(
      c, xcb_get_property(c, 1, window_, property_, utf8_, 0, (size + 3) / 4), nullptr);
  if (r == nullptr) return std::unexpected(std::string(kNotAvailable));
  std::string out(static_cast<const char*>(xcb_get_property_value(r)),
                  static_cast<size_t>(xcb_get_property_value_length(r)));
  free(r);
  return out;
}

std::expected<std::string, std::string> ClipboardX11::read_text() {
  xcb_connection_t* c = conn_->c();
  if (owned_) {
    auto* owner = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, clipboard_), nullptr);
    const bool ours = owner != nullptr && owner->owner == window_;
    free(owner);
    if (ours) return *owned_;
    owned_.reset();
  }
  xcb_delete_property(c, window_, property_);
  xcb_convert_selection(c, window_, clipboard_, utf8_, property_, XCB_CURRENT_TIME);
  auto* ev = wait_for(
      [&](xcb_generic_event_t* e) {
        return type_of(e) == XCB_SELECTION_NOTIFY &&
               reinterpret_cast<xcb_selection_notify_event_t*>(e)->requestor == window_;
      },
      Clock::now() + kAnswerTime);
  if (ev == nullptr) return std::unexpected(std::string(kNoAnswer));
  const auto* notify = reinterpret_cast<xcb_selection_notify_event_t*>(ev);
  const bool refused = notify->property == XCB_NONE;
  free(ev);
  if (refused) return std::unexpected(std::string(kNotAvailable));
  bool incr = false;
  auto first = read_property(incr);
  if (!first) return first;
  std::string text;
  if (!incr) {
    text = std::move(*first);
  } else {
    xcb_flush(c);
    while (true) {
      auto* pe = wait_for(
          [&](xcb_generic_event_t* e) {
            if (type_of(e) != XCB_PROPERTY_NOTIFY) return false;
            const auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
            return p->window == window_ && p->atom == property_ &&
                   p->state == XCB_PROPERTY_NEW_VALUE;
          },
          Clock::now() + kAnswerTime);
      if (pe == nullptr) return std::unexpected(std::string(kNoAnswer));
      free(pe);
      bool nested = false;
      auto piece = read_property(nested);
      if (!piece || nested) {
        xcb_delete_property(c, window_, property_);
        return std::unexpected(std::string(kNotAvailable));
      }
      if (piece->empty()) break;
      if (text.size() + piece->size() > kMaxRead) {
        // The rest is left unread; the owner gives up on its own.
        xcb_delete_property(c, window_, property_);
        return std::unexpected(std::string(kNotAvailable));
      }
      text += *piece;
    }
  }
  if (!orblib::utf8::is_valid(text)) return std::unexpected(std::string(kNotAvailable));
  return text;
}

std::expected<void, std::string> ClipboardX11::write_text(std::string text) {
  xcb_connection_t* c = conn_->c();
  owned_ = std::move(text);
  transfers_.clear();
  xcb_set_selection_owner(c, window_, clipboard_, XCB_CURRENT_TIME);
  auto* owner = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, clipboard_), nullptr);
  const bool ours = owner != nullptr && owner->owner == window_;
  free(owner);
  if (!ours) {
    owned_.reset();
    return std::unexpected(std::string("the X server did not make us the clipboard owner"));
  }
  return {};
}

xcb_window_t ClipboardX11::current_owner() const {
  xcb_connection_t* c = conn_->c();
  auto* r = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, clipboard_), nullptr);
  const xcb_window_t owner = r != nullptr ? r->owner : XCB_NONE;
  free(r);
  return owner;
}

bool ClipboardX11::hand_over() {
  xcb_connection_t* c = conn_->c();
  if (!owned_) return false;
  auto* owner = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, manager_), nullptr);
  const bool present = owner != nullptr && owner->owner != XCB_NONE;
  free(owner);
  if (!present) return false;
  xcb_convert_selection(c, window_, manager_, save_targets_, property_, XCB_CURRENT_TIME);
  auto* ev = wait_for(
      [&](xcb_generic_event_t* e) {
        return type_of(e) == XCB_SELECTION_NOTIFY &&
               reinterpret_cast<xcb_selection_notify_event_t*>(e)->selection == manager_;
      },
      Clock::now() + kAnswerTime);
  const bool saved =
      ev != nullptr && reinterpret_cast<xcb_selection_notify_event_t*>(ev)->property != XCB_NONE;
  free(ev);
  return saved;
}

}  // namespace orbgui::x11
