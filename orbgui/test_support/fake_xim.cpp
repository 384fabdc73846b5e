#include "orbgui/test_support/fake_xim.h"

#include <sys/socket.h>
#include <xcb-imdkit/encoding.h>
#include <xcb-imdkit/imdkit.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace orbgui::test_support {
namespace {

constexpr uint32_t kNoString = 1;
constexpr uint32_t kNoFeedback = 2;

struct ContextTag {
  FakeXim* owner;
  _xcb_im_input_context_t* ic;
};

}  // namespace

std::unique_ptr<FakeXim> FakeXim::start(const std::string& display, Options options) {
  static std::once_flag tables;
  std::call_once(tables, [] { xcb_compound_text_init(); });
  std::unique_ptr<FakeXim> f(new FakeXim());
  f->options_ = std::move(options);
  int screen_number = 0;
  f->c_ = xcb_connect(display.c_str(), &screen_number);
  if (xcb_connection_has_error(f->c_) != 0) return nullptr;
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(f->c_));
  for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
  const xcb_window_t w = xcb_generate_id(f->c_);
  xcb_create_window(f->c_, XCB_COPY_FROM_PARENT, w, it.data->root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, it.data->root_visual, 0, nullptr);
  static uint32_t styles[] = {XCB_IM_PreeditCallbacks | XCB_IM_StatusNothing,
                              XCB_IM_PreeditNothing | XCB_IM_StatusNothing};
  const xcb_im_styles_t style_list{2, styles};
  static char utf8[] = "UTF8_STRING";
  static char compound[] = "COMPOUND_TEXT";
  char* encoding = f->options_.utf8 ? utf8 : compound;
  const xcb_im_encodings_t encodings{1, &encoding};
  const xcb_im_trigger_keys_t no_keys{0, nullptr};
  f->im_ = xcb_im_create(f->c_, screen_number, w, f->options_.name.c_str(), XCB_IM_ALL_LOCALES,
                         &style_list, &no_keys, &no_keys, &encodings,
                         XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE, &FakeXim::callback,
                         f.get());
  if (f->im_ == nullptr || !xcb_im_open_im(f->im_)) return nullptr;
  xcb_flush(f->c_);
  return f;
}

FakeXim::~FakeXim() {
  if (im_ != nullptr) {
    // Also after vanish(): the sends fail on the closed socket, the contexts are freed.
    xcb_im_close_im(im_);
    xcb_im_destroy(im_);
  }
  if (c_ != nullptr) xcb_disconnect(c_);
}

int FakeXim::fd() const {
  return xcb_get_file_descriptor(c_);
}

void FakeXim::pump() {
  if (dead_) return;
  while (xcb_generic_event_t* ev = xcb_poll_for_event(c_)) {
    xcb_im_filter_event(im_, ev);
    std::free(ev);
  }
  xcb_flush(c_);
}

void FakeXim::vanish() {
  // The X server drops a client whose socket closes: its windows and selection go, as a
  // killed process's would. The library's own state is left for the destructor.
  xcb_flush(c_);
  ::shutdown(xcb_get_file_descriptor(c_), SHUT_RDWR);
  dead_ = true;
  contexts_.clear();
  focused_ = nullptr;
  held_.clear();
}

void FakeXim::release_held() {
  for (auto& [ic, ev] : held_) {
    if (std::ranges::find(contexts_, ic) != contexts_.end()) xcb_im_forward_event(im_, ic, &ev);
  }
  held_.clear();
  xcb_flush(c_);
}

std::optional<xcb_window_t> FakeXim::focused_window() const {
  if (focused_ == nullptr) return std::nullopt;
  return xcb_im_input_context_get_client_window(focused_);
}

_xcb_im_input_context_t* FakeXim::target() const {
  if (focused_ != nullptr) return focused_;
  return contexts_.empty() ? nullptr : contexts_.back();
}

std::string FakeXim::encode(std::string_view utf8) const {
  if (options_.utf8) return std::string(utf8);
  size_t n = 0;
  char* ct = xcb_utf8_to_compound_text(utf8.data(), utf8.size(), &n);
  std::string out(ct != nullptr ? ct : "", ct != nullptr ? n : 0);
  std::free(ct);
  return out;
}

void FakeXim::draw(_xcb_im_input_context_t* ic, std::string_view bytes, uint32_t caret,
                   uint32_t chg_first, uint32_t chg_length) {
  std::string copy(bytes);
  xcb_im_preedit_draw_fr_t frame{};
  frame.caret = caret;
  frame.chg_first = chg_first;
  frame.chg_length = chg_length;
  frame.status = kNoFeedback | (copy.empty() ? kNoString : 0);
  frame.length_of_preedit_string = static_cast<uint16_t>(copy.size());
  frame.preedit_string = reinterpret_cast<uint8_t*>(copy.data());
  frame.feedback_array.size = 0;
  frame.feedback_array.items = nullptr;
  xcb_im_preedit_draw_callback(im_, ic, &frame);
}

void FakeXim::send_commit(std::string_view bytes) {
  if (_xcb_im_input_context_t* ic = target()) {
    xcb_im_commit_string(im_, ic, XCB_XIM_LOOKUP_CHARS, bytes.data(),
                         static_cast<uint32_t>(bytes.size()), 0);
    xcb_flush(c_);
  }
}

void FakeXim::send_preedit(std::string_view bytes, uint32_t caret, uint32_t chg_first,
                           uint32_t chg_length) {
  if (_xcb_im_input_context_t* ic = target()) {
    draw(ic, bytes, caret, chg_first, chg_length);
    xcb_flush(c_);
  }
}

void FakeXim::send_caret(uint32_t position, uint32_t direction) {
  if (_xcb_im_input_context_t* ic = target()) {
    xcb_im_preedit_caret_fr_t frame{};
    frame.position = position;
    frame.direction = direction;
    xcb_im_preedit_caret_callback(im_, ic, &frame);
    xcb_flush(c_);
  }
}

void FakeXim::context_gone(void* data) {
  auto* tag = static_cast<ContextTag*>(data);
  FakeXim& f = *tag->owner;
  std::erase(f.contexts_, tag->ic);
  if (f.focused_ == tag->ic) f.focused_ = nullptr;
  std::erase_if(f.held_, [&](const auto& h) { return h.first == tag->ic; });
  delete tag;
}

void FakeXim::on_key(_xcb_im_input_context_t* ic, const xcb_key_press_event_t& ev) {
  const bool press = (ev.response_type & 0x7f) == XCB_KEY_PRESS;
  keys_.emplace_back(ev.detail, press);
  if (ev.detail == options_.compose_key && options_.compose_key != 0) {
    if (press) {
      if (!composing_) xcb_im_preedit_start_callback(im_, ic);
      draw(ic, encode("ni"), 2, 0, composing_ ? 2 : 0);
      composing_ = true;
    }
    return;
  }
  if (ev.detail == options_.commit_key && options_.commit_key != 0) {
    if (press && composing_) {
      draw(ic, {}, 0, 0, 2);
      xcb_im_preedit_done_callback(im_, ic);
      composing_ = false;
      const std::string text = encode("你");
      xcb_im_commit_string(im_, ic, XCB_XIM_LOOKUP_CHARS, text.data(),
                           static_cast<uint32_t>(text.size()), 0);
    }
    return;
  }
  if (hold_) {
    held_.emplace_back(ic, ev);
    return;
  }
  xcb_key_press_event_t copy = ev;
  xcb_im_forward_event(im_, ic, &copy);
}

void FakeXim::callback(_xcb_im_t* im, _xcb_im_client_t*, _xcb_im_input_context_t* ic,
                       const _xcb_im_packet_header_fr_t* hdr, void*, void* arg, void* user_data) {
  auto& f = *static_cast<FakeXim*>(user_data);
  if (ic == nullptr) return;
  switch (hdr->major_opcode) {
    case XCB_XIM_CREATE_IC:
      f.contexts_.push_back(ic);
      xcb_im_input_context_set_data(ic, new ContextTag{&f, ic}, &FakeXim::context_gone);
      break;
    case XCB_XIM_SET_IC_FOCUS:
      f.focused_ = ic;
      break;
    case XCB_XIM_UNSET_IC_FOCUS:
      if (f.focused_ == ic) f.focused_ = nullptr;
      break;
    case XCB_XIM_SET_IC_VALUES:
      if ((xcb_im_input_context_get_preedit_attr_mask(ic) & XCB_XIM_XNSpotLocation_MASK) != 0) {
        const xcb_point_t p = xcb_im_input_context_get_preedit_attr(ic)->spot_location;
        f.spot_ = std::pair{p.x, p.y};
      }
      break;
    case XCB_XIM_RESET_IC: {
      ++f.resets_;
      auto* reply = static_cast<xcb_im_reset_ic_reply_fr_t*>(arg);
      if (f.composing_ && reply != nullptr) {
        // The composition goes back to the client, as servers do (the library frees it).
        const std::string text = f.encode("ni");
        reply->committed_string = static_cast<uint8_t*>(std::malloc(text.size()));
        std::memcpy(reply->committed_string, text.data(), text.size());
        reply->byte_length_of_committed_string = static_cast<uint16_t>(text.size());
      }
      f.composing_ = false;
      break;
    }
    case XCB_XIM_FORWARD_EVENT:
      f.on_key(ic, *static_cast<const xcb_key_press_event_t*>(arg));
      break;
    default:
      break;
  }
  (void)im;
}

}  // namespace orbgui::test_support
