/*
 * Speaks the XIM protocol through xcb-imdkit, so that an input method can compose text for the
 * windows. After the connection opens, the styles are asked for, one context is created per
 * window, and focus and cursor position follow; keys are forwarded to the server and come back as
 * returned keys, commits or preedit changes. Requests wait in ops_, and a request that expects an
 * answer holds back those behind it until request_done. Results wait in pending_ and reach the
 * hooks from flush, when the outermost Entry ends. Losing the server hands waiting keys back and
 * disables the contexts, but keeps the window records for a later connection.
 */
#include "orbgui/platform/x11/x11_ime.h"

#include <xcb-imdkit/encoding.h>
#include <xcb-imdkit/imclient.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

#include "orbgui/platform/x11/x11_props.h"
#include "orblib/common/utf8.h"
#include "orblib/macros/logger.h"

namespace orbgui::x11 {
namespace {

constexpr std::string_view kLogTarget = "orbgui::platform::x11::ime";

// XIMCaretDirection values that name a place.
constexpr uint32_t kForwardChar = 0;
constexpr uint32_t kBackwardChar = 1;
constexpr uint32_t kLineStart = 8;
constexpr uint32_t kLineEnd = 9;
constexpr uint32_t kAbsolutePosition = 10;
// XIM_PREEDIT_DRAW status bit: the draw carries no string (a deletion).
constexpr uint32_t kNoString = 1;
// The styles we can serve, best first: on-the-spot, then the server's own preedit window.
constexpr uint32_t kStyles[] = {
    XCB_IM_PreeditCallbacks | XCB_IM_StatusNothing, XCB_IM_PreeditCallbacks | XCB_IM_StatusNone,
    XCB_IM_PreeditNothing | XCB_IM_StatusNothing, XCB_IM_PreeditNothing | XCB_IM_StatusNone,
    XCB_IM_PreeditNone | XCB_IM_StatusNone};
// XIM_SERVERS entries the start-up check reads at most.
constexpr uint32_t kMaxServers = 64;

void xim_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void xim_log(const char* format, ...) {
  char buf[512];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  if (n <= 0) return;
  // vsnprintf returns the length the whole text would have had, not what fitted: for n = 600 the
  // line is cut at 511, the last byte being the terminator.
  std::string_view line(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
  while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  ORB_TRACE("xcb-imdkit: {}", line);
}

// The leading byte carries the length, and the following ones six bits each: U+20AC becomes E2 82
// AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Must use the same limits as append_utf8, since caret_range adds these lengths up to find an
// offset in the string utf8() builds.
size_t utf8_len(char32_t c) {
  return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

// Decodes text already checked to be valid UTF-8.
std::u32string decode(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The leading byte alone gives the length, E2 meaning three bytes. The loop below then reads n
    // - 1 more without looking at the end of `s`, which is why the text has to be validated
    // beforehand.
    const size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(c);
    i += n;
  }
  return out;
}

// The library wants the screen's index, whereas the connection knows its root window; the roots
// are searched for it. An unmatched root gives screen 0.
int screen_number(const Conn& conn) {
  int n = 0;
  for (auto it = xcb_setup_roots_iterator(xcb_get_setup(conn.c())); it.rem > 0;
       xcb_screen_next(&it), ++n) {
    if (it.data->root == conn.root()) return n;
  }
  return 0;
}

xcb_atom_t intern(xcb_connection_t* c, std::string_view name) {
  // The 0 lets the server create an atom that does not exist yet, so XCB_NONE here means that the
  // request failed.
  auto* r = xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.data()), nullptr);
  const xcb_atom_t a = r != nullptr ? r->atom : XCB_NONE;
  std::free(r);
  return a;
}

// Whether a server registered under `name` (any server for an empty name) owns its
// selection: what the library's connect will look for, read here to say when none does.
bool server_answers(const Conn& conn, std::string_view name) {
  xcb_connection_t* c = conn.c();
  const xcb_atom_t servers = intern(c, "XIM_SERVERS");
  if (servers == XCB_NONE) return false;
  auto p = read_property(c, conn.root(), servers, kMaxServers * 4);
  if (!p) return true;  // more servers than we read: let the library look
  if (!*p) return false;
  auto atoms = property_u32s(**p, XCB_ATOM_ATOM, 0);
  if (!atoms) return false;
  constexpr std::string_view kPrefix = "@server=";
  for (uint32_t a : *atoms) {
    auto* n = xcb_get_atom_name_reply(c, xcb_get_atom_name(c, a), nullptr);
    if (n == nullptr) continue;
    const std::string_view atom_name(xcb_get_atom_name_name(n),
                                     static_cast<size_t>(xcb_get_atom_name_name_length(n)));
    // An entry "@server=foo" matches the name "foo", and any entry with the prefix matches an
    // empty name.
    const bool match = atom_name.starts_with(kPrefix) &&
                       (name.empty() || atom_name.substr(kPrefix.size()) == name);
    // atom_name points into this reply, so the comparison has to be finished before it is freed.
    std::free(n);
    if (!match) continue;
    // Being listed does not prove that a server runs. The X server clears a selection's owner when
    // the owning client goes, so an owner shows that one is there.
    auto* o = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, a), nullptr);
    const bool owned = o != nullptr && o->owner != XCB_NONE;
    std::free(o);
    if (owned) return true;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Preedit text

bool PreeditText::draw(uint32_t first, uint32_t length, std::string_view text, uint32_t caret) {
  // Positions and lengths in a draw count characters, not bytes, so the work is done on decoded
  // text.
  const std::u32string add = decode(text);
  const size_t size = chars_.size();
  const size_t at = std::min<size_t>(first, size);
  // Clamped so that a range past the end removes what there is: with 5 characters, first 3 and
  // length 10, `at` is 3 and `gone` is 2.
  const size_t gone = std::min<size_t>(length, size - at);
  // Tested before anything changes, so a refused draw leaves the old text and caret in place.
  if (size - gone + add.size() > kMaxChars) return false;
  chars_.replace(at, gone, add);
  // Stored as the server gave it, even beyond the text; caret_range checks it when it is read.
  caret_ = caret;
  return true;
}

void PreeditText::move_caret(uint32_t position, uint32_t direction) {
  switch (direction) {
    case kAbsolutePosition:
      // Not limited to the text either. The relative moves below do stop at its ends, and other
      // directions leave the caret where it is.
      caret_ = position;
      break;
    case kForwardChar:
      if (caret_ < chars_.size()) ++caret_;
      break;
    case kBackwardChar:
      if (caret_ > 0) --caret_;
      break;
    case kLineStart:
      caret_ = 0;
      break;
    case kLineEnd:
      caret_ = static_cast<uint32_t>(chars_.size());
      break;
    default:
      break;
  }
}

void PreeditText::clear() {
  chars_.clear();
  caret_ = 0;
}

std::string PreeditText::utf8() const {
  std::string out;
  for (char32_t c : chars_) append_utf8(out, c);
  return out;
}

std::optional<std::pair<size_t, size_t>> PreeditText::caret_range() const {
  // A caret equal to the size is valid and stands after the last character; beyond that there is
  // no place to report.
  if (caret_ > chars_.size()) return std::nullopt;
  size_t bytes = 0;
  for (size_t i = 0; i < caret_; ++i) bytes += utf8_len(chars_[i]);
  // Both ends are equal because this is a caret, not a selection. For "éa" with caret 1 the result
  // is {2, 2}, as é takes two bytes.
  return std::pair{bytes, bytes};
}

// Gives valid UTF-8 or an error, whichever encoding came in; decode relies on that check.
// Converting compound text needs the library's tables, which InputMethod::start sets up.
std::expected<std::string, std::string> ime_text_to_utf8(std::string_view bytes, bool utf8) {
  std::string text;
  if (utf8 || bytes.empty()) {
    text.assign(bytes);
  } else {
    size_t n = 0;
    char* out = xcb_compound_text_to_utf8(bytes.data(), bytes.size(), &n);
    if (out == nullptr) return std::unexpected(std::string("compound text that does not convert"));
    text.assign(out, n);
    // The converter allocates its result and leaves it to the caller to free.
    std::free(out);
  }
  if (auto v = orblib::utf8::validate(text); !v) {
    return std::unexpected(fmt::format("text that is not valid UTF-8 ({})", v.error().to_string()));
  }
  return text;
}

// ---------------------------------------------------------------------------------------
// The library's callbacks

struct XimCallbacks {
  // The user data is the bare InputMethod pointer given with each request. These functions open no
  // Entry: what they queue is delivered by the flush of the entry point, or of the loop, that led
  // to the library call.
  static InputMethod& self(void* user_data) { return *static_cast<InputMethod*>(user_data); }

  static void open(xcb_xim_t*, void* ud) { self(ud).on_open(); }
  static void styles(xcb_xim_t*, xcb_im_get_im_values_reply_fr_t* reply, void* ud) {
    // The answer is noted before it is used, so that the requests on_styles queues are not held
    // back by the one just answered.
    self(ud).request_done();
    self(ud).on_styles(reply);
  }
  static void created(xcb_xim_t*, xcb_xic_t ic, void* ud) {
    self(ud).request_done();
    self(ud).on_context_created(ic);
  }
  // The reply has nothing we need, but it must still be counted, or the queue would stay blocked
  // behind this request.
  static void values_set(xcb_xim_t*, xcb_xic_t, void* ud) { self(ud).request_done(); }
  static void reset_done(xcb_xim_t*, xcb_xic_t, xcb_im_reset_ic_reply_fr_t*, void* ud) {
    self(ud).request_done();
  }
  static void destroyed(xcb_xim_t*, xcb_xic_t, void* ud) { self(ud).request_done(); }
  static void event_mask(xcb_xim_t*, xcb_xic_t ic, uint32_t forward, uint32_t, void* ud) {
    self(ud).on_event_mask(ic, forward);
  }
  // Keys, commits and preedit changes are not answers to a waiting request, so they leave the
  // in-flight state alone.
  static void forward(xcb_xim_t*, xcb_xic_t ic, xcb_key_press_event_t* ev, void* ud) {
    self(ud).on_forward(ic, *ev);
  }
  static void commit(xcb_xim_t*, xcb_xic_t ic, uint32_t, char* str, uint32_t length, uint32_t*,
                     size_t, void* ud) {
    // A null string becomes an empty view whatever length comes with it.
    self(ud).on_commit(ic, std::string_view(str, str != nullptr ? length : 0));
  }
  static void preedit_draw(xcb_xim_t*, xcb_xic_t ic, xcb_im_preedit_draw_fr_t* frame, void* ud) {
    self(ud).on_preedit_draw(ic, frame);
  }
  static void preedit_caret(xcb_xim_t*, xcb_xic_t ic, xcb_im_preedit_caret_fr_t* frame, void* ud) {
    self(ud).on_preedit_caret(ic, frame->position, frame->direction);
  }
  static void preedit_done(xcb_xim_t*, xcb_xic_t ic, void* ud) { self(ud).on_preedit_done(ic); }
  static void disconnected(xcb_xim_t*, void* ud) { self(ud).on_disconnected(); }
};

// Every entry point: the calls and events the work queued run once the outermost one is
// done, so the sink may call back in without meeting the library half-way.
struct InputMethod::Entry {
  explicit Entry(InputMethod& m) : m(m) { ++m.depth_; }
  ~Entry() {
    // During a flush the depth is back at 0, so a hook that calls in opens a new outermost Entry.
    // Its flush runs the requests but leaves delivery to the loop already under way.
    if (--m.depth_ == 0) m.flush();
  }
  InputMethod& m;
};

// ---------------------------------------------------------------------------------------
// Set-up

InputMethod::InputMethod(std::shared_ptr<Conn> conn, Hooks hooks)
    : conn_(std::move(conn)), hooks_(std::move(hooks)) {}

std::unique_ptr<InputMethod> InputMethod::start(std::shared_ptr<Conn> conn, const char* modifiers,
                                                Hooks hooks) {
  static std::once_flag tables;
  // The tables belong to the whole process, so one initialisation serves however many input
  // methods are started.
  std::call_once(tables, [] { xcb_compound_text_init(); });
  if (modifiers == nullptr) modifiers = std::getenv("XMODIFIERS");
  const std::string mods = modifiers != nullptr ? modifiers : "";
  constexpr std::string_view kIm = "@im=";
  // "@im=foo" gives "foo". Any other form gives an empty name, which server_answers takes as any
  // server.
  const std::string name = mods.starts_with(kIm) ? mods.substr(kIm.size()) : std::string();

  std::unique_ptr<InputMethod> ime(new InputMethod(conn, std::move(hooks)));
  // Refers to the object and not to the unique_ptr, so it remains valid when `ime` is moved out by
  // the return.
  Entry e(*ime);
  ime->xim_protocol_ = intern(conn->c(), "_XIM_PROTOCOL");
  ime->xim_ = xcb_xim_create(conn->c(), screen_number(*conn), mods.c_str());
  // The caller still gets an object. With xim_ null both filters return false, and as open_ is not
  // set no context is requested.
  if (ime->xim_ == nullptr) {
    ORB_WARN("cannot create the XIM client: keys go straight to the windows");
    return ime;
  }
  xcb_xim_set_log_handler(ime->xim_, &xim_log);
  // Both encodings are offered. Which one was agreed is asked of the library whenever text
  // arrives.
  xcb_xim_set_use_compound_text(ime->xim_, true);
  xcb_xim_set_use_utf8_string(ime->xim_, true);
  static constexpr xcb_xim_im_callback kCallbacks = {
      .set_event_mask = &XimCallbacks::event_mask,
      .forward_event = &XimCallbacks::forward,
      .commit_string = &XimCallbacks::commit,
      .geometry = nullptr,
      .preedit_start = nullptr,
      .preedit_draw = &XimCallbacks::preedit_draw,
      .preedit_caret = &XimCallbacks::preedit_caret,
      .preedit_done = &XimCallbacks::preedit_done,
      .status_start = nullptr,
      .status_draw_text = nullptr,
      .status_draw_bitmap = nullptr,
      .status_done = nullptr,
      .sync = nullptr,
      .disconnected = &XimCallbacks::disconnected,
  };
  xcb_xim_set_im_callback(ime->xim_, &kCallbacks, ime.get());
  // Only decides whether to log; the open request below is made in either case.
  if (!server_answers(*conn, name)) {
    ORB_INFO("no input method answers XMODIFIERS \"{}\": keys go straight to the windows", mods);
  }
  // With auto-connect the library watches XIM_SERVERS, so a server started later is found.
  xcb_xim_open(ime->xim_, &XimCallbacks::open, true, ime.get());
  return ime;
}

InputMethod::~InputMethod() {
  if (xim_ == nullptr) return;
  // Nothing is flushed to the hooks here: waiting keys and events are dropped with the object.
  // conn_ is shared, so it is still there for these calls.
  xcb_xim_close(xim_);
  xcb_xim_destroy(xim_);
  xcb_flush(conn_->c());
}

// ---------------------------------------------------------------------------------------
// Calls, answers and events

void InputMethod::queue(xcb_window_t w, ImeEvent ev) {
  // Kept for flush rather than sent at once, because the sink may call back in while the library
  // is in the middle of a callback or windows_ is being walked.
  pending_.emplace_back(WindowEvent{w, WindowEventKind::Ime, std::move(ev)});
}

// `answered` says that a callback will report completion; such a request stops the queue until
// then. Others, such as forwarded keys and focus changes, let the next one follow at once.
void InputMethod::issue(Op op, bool answered) {
  ops_.push_back(Waiting{std::move(op), answered});
}

void InputMethod::run_ops() {
  while (!in_flight_ && !ops_.empty()) {
    Waiting w = std::move(ops_.front());
    // Taken off before it runs, since running it can append further requests.
    ops_.pop_front();
    const uint64_t before = answers_;
    const bool taken = w.op.run();
    if (!taken) {
      // A declined key did not reach the server, so it goes back to the window instead of being
      // lost.
      if (w.op.key) pending_.emplace_back(ReturnedKey{*w.op.key});
      continue;
    }
    // A failure the library reports at once answers the request already.
    if (w.answered && answers_ == before && open_) {
      // Not set when a callback came during run(): if answers_ went from 4 to 5, nothing is left
      // to wait for. Nor when the connection dropped meanwhile, as no answer would come.
      in_flight_ = true;
      in_flight_since_ = std::chrono::steady_clock::now();
    }
  }
}

// At most one answered request is out at a time, so the callback need not say which one it belongs
// to.
void InputMethod::request_done() {
  ++answers_;
  in_flight_ = false;
  reset_out_ = false;
}

bool InputMethod::answers_reset(const xcb_generic_event_t* ev) const {
  if ((ev->response_type & 0x7f) != XCB_CLIENT_MESSAGE) return false;
  const auto* m = reinterpret_cast<const xcb_client_message_event_t*>(ev);
  // A failed intern leaves xim_protocol_ at XCB_NONE, which must not match a message.
  if (m->type != xim_protocol_ || xim_protocol_ == XCB_NONE) return false;
  uint8_t opcode = 0;
  // A short packet travels in the message itself, and its first byte is the opcode.
  if (m->format == 8) {
    opcode = m->data.data8[0];
  } else if (m->format == 32) {
    // A longer message waits in a property the library reads (and deletes) next.
    xcb_connection_t* c = conn_->c();
    // Read without deleting, as the library has yet to fetch the same property. One 32-bit unit is
    // enough for the opcode.
    auto* r = xcb_get_property_reply(
        c, xcb_get_property(c, 0, m->window, m->data.data32[1], XCB_ATOM_ANY, 0, 1), nullptr);
    if (r != nullptr && xcb_get_property_value_length(r) > 0) {
      opcode = *static_cast<const uint8_t*>(xcb_get_property_value(r));
    }
    std::free(r);
  }
  // An error also ends the wait, since a server may answer the reset with one.
  return opcode == XCB_XIM_RESET_IC_REPLY || opcode == XCB_XIM_ERROR;
}

void InputMethod::flush() {
  run_ops();
  // A nested call has run its requests and leaves here, so events are not delivered inside the
  // delivery of another and keep their order.
  if (flushing_) return;
  flushing_ = true;
  while (!pending_.empty()) {
    Action a = std::move(pending_.front());
    // Removed before the hook is called, because the hook may queue more actions.
    pending_.pop_front();
    if (auto* ev = std::get_if<WindowEvent>(&a)) {
      if (hooks_.emit) hooks_.emit(*ev);
    } else if (hooks_.key_returned) {
      hooks_.key_returned(std::get<ReturnedKey>(a).ev);
    }
    // The hook may have issued requests, and one that is declined can add a returned key to
    // pending_, so this runs before the loop looks again.
    run_ops();
  }
  flushing_ = false;
  xcb_flush(conn_->c());
}

InputMethod::Window* InputMethod::find_ic(uint16_t ic) {
  // Windows without a context hold 0, so a search for 0 would find one of them.
  if (ic == 0) return nullptr;
  for (auto& [id, w] : windows_) {
    if (w.ic == ic) return &w;
  }
  return nullptr;
}

bool InputMethod::has_context(xcb_window_t w) const {
  auto it = windows_.find(w);
  return it != windows_.end() && it->second.ic != 0;
}

// Brings the state back to unconnected. The windows keep their focus, permission and wanted spot,
// from which on_context_created sets up new contexts after a later connection.
void InputMethod::drop_connection() {
  open_ = false;
  style_ = 0;
  in_flight_ = false;
  reset_out_ = false;
  creating_.clear();
  // Keys still waiting here never reached the server: they go on, in order.
  for (auto& w : ops_) {
    if (w.op.key) pending_.emplace_back(ReturnedKey{*w.op.key});
  }
  ops_.clear();
  for (auto& [w, win] : windows_) {
    if (win.ic == 0) continue;
    win.ic = 0;
    win.ic_focused = false;
    win.forward_mask = 0;
    // Forgotten so that the next context is told the spot even if it has not moved.
    win.sent_spot.reset();
    win.preedit.clear();
    queue(w, ImeEvent{ImeEventKind::Disabled, {}, std::nullopt});
  }
}

// ---------------------------------------------------------------------------------------
// Events and keys

bool InputMethod::filter_event(const xcb_generic_event_t* ev) {
  if (xim_ == nullptr) return false;
  Entry e(*this);
  // Some versions of the library drop the reset's callback while still holding the
  // request until its answer: the answer is recognised here instead.
  const bool reset_answered = reset_out_ && answers_reset(ev);
  // answers_reset has to look before this call, because the library deletes the property that may
  // hold the answer.
  const bool taken = xcb_xim_filter_event(xim_, const_cast<xcb_generic_event_t*>(ev));
  // If the library did call back, request_done has cleared reset_out_ already and the answer is
  // not counted twice.
  if (reset_answered && reset_out_) request_done();
  return taken;
}

// True means the key is taken: it comes back through key_returned, or the server turns it into
// text. False leaves it to the caller.
bool InputMethod::filter_key(const xcb_key_press_event_t& ev) {
  if (xim_ == nullptr) return false;
  Entry e(*this);
  // The time limit is looked at when a key arrives; without keys, an unanswered request simply
  // keeps waiting.
  if (in_flight_ && std::chrono::steady_clock::now() - in_flight_since_ > kAnswerLimit) {
    ORB_WARN("the input method has not answered for {} ms: closed, keys go straight",
             std::chrono::duration_cast<std::chrono::milliseconds>(kAnswerLimit).count());
    xcb_xim_close(xim_);
    drop_connection();
    // Behind the keys handed back.
    pending_.emplace_back(ReturnedKey{ev});
    return true;
  }
  auto it = windows_.find(ev.event);
  if (it == windows_.end() || !open_ || it->second.ic == 0 || !it->second.ic_focused) return false;
  const bool press = (ev.response_type & 0x7f) == XCB_KEY_PRESS;
  const uint32_t bit = press ? XCB_EVENT_MASK_KEY_PRESS : XCB_EVENT_MASK_KEY_RELEASE;
  // The server names the kinds of key it wants. If it asked for presses only, releases go straight
  // to the window.
  if ((it->second.forward_mask & bit) == 0) return false;
  const uint16_t ic = it->second.ic;
  // The key is copied twice: one copy for the library, the other kept in the Op so that it can be
  // handed back if it is not sent. It queues behind earlier requests, so a focus change issued
  // before it goes first.
  issue(Op{[this, ic, key = ev]() mutable { return xcb_xim_forward_event(xim_, ic, &key); }, ev},
        false);
  return true;
}

// ---------------------------------------------------------------------------------------
// Windows

void InputMethod::add_window(xcb_window_t w) {
  // A window already known is left as it is.
  if (!windows_.try_emplace(w).second) return;
  Entry e(*this);
  // Before the styles are known nothing is asked for; create_contexts later covers the windows
  // added so far.
  if (open_ && style_ != 0) create_context(w);
}

void InputMethod::remove_window(xcb_window_t w) {
  auto it = windows_.find(w);
  if (it == windows_.end()) return;
  Entry e(*this);
  if (const uint16_t ic = it->second.ic; ic != 0) {
    // The context id is copied because the window's record is erased below, before the request may
    // run. A context still being created has no id yet, and on_context_created destroys it when it
    // arrives.
    issue(Op{[this, ic] { return xcb_xim_destroy_ic(xim_, ic, &XimCallbacks::destroyed, this); },
             std::nullopt},
          true);
  }
  windows_.erase(it);
}

void InputMethod::set_window_focused(xcb_window_t w, bool focused) {
  auto it = windows_.find(w);
  if (it == windows_.end()) return;
  Entry e(*this);
  // Remembered even without a context; on_context_created applies it once there is one.
  it->second.focused = focused;
  update_focus(w, it->second);
}

void InputMethod::set_allowed(xcb_window_t w, bool allowed) {
  auto it = windows_.find(w);
  if (it == windows_.end()) return;
  Entry e(*this);
  it->second.allowed = allowed;
  update_focus(w, it->second);
}

void InputMethod::set_cursor_area(xcb_window_t w, int32_t x, int32_t y, uint32_t /*width*/,
                                  uint32_t height) {
  auto it = windows_.find(w);
  if (it == windows_.end()) return;
  Entry e(*this);
  // XIM points are 16-bit: saturate rather than wrap.
  constexpr int64_t kMin = std::numeric_limits<int16_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int16_t>::max();
  const auto sx = static_cast<int16_t>(std::clamp<int64_t>(x, kMin, kMax));
  // The spot is the lower left corner of the cursor area. The sum is made in 64 bits before it is
  // limited: y = 32760 with height 20 gives 32780, stored as 32767.
  const auto sy = static_cast<int16_t>(std::clamp<int64_t>(int64_t{y} + height, kMin, kMax));
  it->second.spot = std::pair{sx, sy};
  send_spot(it->second);
}

bool InputMethod::reset(xcb_window_t w) {
  auto it = windows_.find(w);
  if (it == windows_.end() || it->second.ic == 0) return false;
  Entry e(*this);
  // The server's composition is gone after a reset whatever it says; the string it hands
  // back is the composition the application has already taken.
  if (!it->second.preedit.empty()) {
    it->second.preedit.clear();
    emit_preedit(w, it->second);
  }
  const uint16_t ic = it->second.ic;
  issue(Op{[this, ic] {
             if (!xcb_xim_reset_ic(xim_, ic, &XimCallbacks::reset_done, this)) return false;
             // Set when the request really goes out, not when it is queued, so that an earlier
             // message is not taken for its answer.
             reset_out_ = true;
             return true;
           },
           std::nullopt},
        true);
  return true;
}

void InputMethod::create_contexts() {
  for (auto& [w, win] : windows_) {
    if (win.ic == 0) create_context(w);
  }
}

void InputMethod::create_context(xcb_window_t w) {
  issue(Op{[this, w] {
             auto it = windows_.find(w);
             // Checked when the request runs, not when it is queued: by then the window may be
             // gone, have a context or have lost the connection.
             if (it == windows_.end() || it->second.ic != 0 || !open_) return false;
             uint32_t style = style_;
             xcb_window_t window = w;
             // Noted before the call, so that an answer given during it finds the window. If the
             // request is not sent, the note is taken back below.
             creating_.push_back(w);
             if (!xcb_xim_create_ic(xim_, &XimCallbacks::created, this, XCB_XIM_XNInputStyle,
                                    &style, XCB_XIM_XNClientWindow, &window, XCB_XIM_XNFocusWindow,
                                    &window, static_cast<void*>(nullptr))) {
               creating_.pop_back();
               ORB_WARN("cannot ask the input method for a context of window {:#x}", w);
               return false;
             }
             return true;
           },
           std::nullopt},
        true);
}

void InputMethod::update_focus(xcb_window_t /*w*/, Window& win) {
  const bool want = win.ic != 0 && win.allowed && win.focused;
  if (want == win.ic_focused) return;
  // Changes as soon as the request is queued. filter_key may rely on it at once, because the keys
  // it issues queue behind the focus request.
  win.ic_focused = want;
  const uint16_t ic = win.ic;
  issue(Op{[this, ic, want] {
             return want ? xcb_xim_set_ic_focus(xim_, ic) : xcb_xim_unset_ic_focus(xim_, ic);
           },
           std::nullopt},
        false);
}

void InputMethod::send_spot(Window& win) {
  // Does nothing until there is a context and a spot that differs from the last one sent, so
  // repeated cursor updates cost no requests.
  if (win.ic == 0 || !win.spot || win.spot == win.sent_spot) return;
  win.sent_spot = win.spot;
  const uint16_t ic = win.ic;
  const xcb_point_t p{win.spot->first, win.spot->second};
  issue(Op{[this, ic, p]() mutable {
             xcb_xim_nested_list list = xcb_xim_create_nested_list(xim_, XCB_XIM_XNSpotLocation, &p,
                                                                   static_cast<void*>(nullptr));
             if (list.data == nullptr) return false;  // the server has no spot location
             const bool taken = xcb_xim_set_ic_values(xim_, ic, &XimCallbacks::values_set, this,
                                                      XCB_XIM_XNPreeditAttributes, &list,
                                                      static_cast<void*>(nullptr));
             // The nested list is the caller's to free, whether or not the request was taken.
             std::free(list.data);
             return taken;
           },
           std::nullopt},
        true);
}

void InputMethod::emit_preedit(xcb_window_t w, const Window& win) {
  queue(w, ImeEvent{ImeEventKind::Preedit, win.preedit.utf8(), win.preedit.caret_range()});
}

// ---------------------------------------------------------------------------------------
// What the server says

void InputMethod::on_open() {
  // Must be set before the request is queued, since run_ops waits for answers only while the
  // connection is open.
  open_ = true;
  const bool utf8 = xcb_xim_get_encoding(xim_) == XCB_XIM_UTF8_STRING;
  ORB_INFO("input method connected ({})", utf8 ? "UTF-8" : "compound text");
  issue(Op{[this] {
             if (xcb_xim_get_im_values(xim_, &XimCallbacks::styles, this, XCB_XIM_XNQueryInputStyle,
                                       static_cast<void*>(nullptr))) {
               return true;
             }
             // A server that cannot be asked gets the style every current one serves.
             style_ = kStyles[0];
             // This runs inside run_ops: the contexts are appended to the queue, and returning
             // false lets the same loop go on to them.
             create_contexts();
             return false;
           },
           std::nullopt},
        true);
}

void InputMethod::on_styles(const void* reply_ptr) {
  const auto* reply = static_cast<const xcb_im_get_im_values_reply_fr_t*>(reply_ptr);
  // XIMStyles: CARD16 count, CARD16 unused, count CARD32 styles, in our byte order.
  std::vector<uint32_t> offered;
  if (reply != nullptr) {
    for (uint32_t i = 0; i < reply->im_attribute_returned.size; ++i) {
      const auto& attr = reply->im_attribute_returned.items[i];
      if (attr.value == nullptr || attr.value_length < 4) continue;
      uint16_t count = 0;
      std::memcpy(&count, attr.value, 2);
      // The count comes from the server, so it is limited by the bytes present: value_length 12
      // with count 5 reads (12 - 4) / 4 = 2 styles.
      const size_t fit = (attr.value_length - 4u) / 4u;
      for (size_t k = 0; k < std::min<size_t>(count, fit); ++k) {
        uint32_t s = 0;
        std::memcpy(&s, attr.value + 4 + 4 * k, 4);
        offered.push_back(s);
      }
    }
  }
  style_ = 0;
  if (offered.empty()) {
    // An answer without a style list is treated like no answer, and the preferred style is tried.
    // A list with no style of ours leaves style_ at 0, and no context is made.
    style_ = kStyles[0];
  } else {
    // Goes through our list, not the server's, so the best style for us wins whatever order the
    // server offers.
    for (uint32_t s : kStyles) {
      if (std::ranges::find(offered, s) != offered.end()) {
        style_ = s;
        break;
      }
    }
  }
  if (style_ == 0) {
    ORB_WARN("the input method offers no input style we can serve: keys go straight");
    return;
  }
  create_contexts();
}

void InputMethod::on_context_created(uint16_t ic) {
  if (creating_.empty()) return;
  // Requests for contexts go out one at a time and in order, so the oldest noted window is the one
  // being answered.
  const xcb_window_t w = creating_.front();
  creating_.pop_front();
  if (ic == 0) {
    // The window keeps ic 0, so filter_key lets its keys through to it.
    ORB_WARN("the input method refused a context for window {:#x}", w);
    return;
  }
  auto it = windows_.find(w);
  if (it == windows_.end()) {  // the window went while the request was out
    issue(Op{[this, ic] { return xcb_xim_destroy_ic(xim_, ic, &XimCallbacks::destroyed, this); },
             std::nullopt},
          true);
    return;
  }
  // Stored first, as update_focus and send_spot do nothing without it. They catch up with focus
  // and cursor changes made while the request was out.
  it->second.ic = ic;
  queue(w, ImeEvent{ImeEventKind::Enabled, {}, std::nullopt});
  update_focus(w, it->second);
  send_spot(it->second);
}

void InputMethod::on_event_mask(uint16_t ic, uint32_t forward_mask) {
  // An unknown context is ignored.
  if (Window* win = find_ic(ic)) win->forward_mask = forward_mask;
}

void InputMethod::on_forward(uint16_t ic, const xcb_key_press_event_t& ev) {
  for (auto& [w, win] : windows_) {
    if (win.ic != ic || ic == 0) continue;
    const uint8_t type = ev.response_type & 0x7f;
    // The event is the server's own writing, so its type is checked before it is passed on as a
    // key.
    if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE) {
      ORB_WARN("the input method handed back an event of type {}, not a key: dropped", type);
      return;
    }
    ReturnedKey k{ev};
    k.ev.event = w;  // the context's window, whatever the server wrote
    pending_.emplace_back(k);
    return;
  }
}

void InputMethod::on_commit(uint16_t ic, std::string_view bytes) {
  for (auto& [w, win] : windows_) {
    if (win.ic != ic || ic == 0) continue;
    auto text = ime_text_to_utf8(bytes, xcb_xim_get_encoding(xim_) == XCB_XIM_UTF8_STRING);
    if (!text) {
      ORB_WARN("input method commit for window {:#x} dropped: {}", w, text.error());
      return;
    }
    // An empty commit stops here and leaves a live preedit untouched.
    if (text->empty()) return;
    // A commit replaces a live preedit: servers that commit without ending the preedit
    // first would otherwise leave the editor composing the old text after the new.
    if (!win.preedit.empty()) {
      win.preedit.clear();
      // Queued before the commit, so the editor drops the composition and then inserts the final
      // text.
      queue(w, ImeEvent{ImeEventKind::Preedit, {}, std::nullopt});
    }
    queue(w, ImeEvent{ImeEventKind::Commit, std::move(*text), std::nullopt});
    return;
  }
}

void InputMethod::on_preedit_draw(uint16_t ic, const void* frame_ptr) {
  const auto* f = static_cast<const xcb_im_preedit_draw_fr_t*>(frame_ptr);
  for (auto& [w, win] : windows_) {
    if (win.ic != ic || ic == 0) continue;
    std::string text;
    // A draw without a string keeps `text` empty and only deletes: "abc" with first 1 and length 1
    // becomes "ac".
    if ((f->status & kNoString) == 0 && f->preedit_string != nullptr) {
      auto t = ime_text_to_utf8(std::string_view(reinterpret_cast<const char*>(f->preedit_string),
                                                 f->length_of_preedit_string),
                                xcb_xim_get_encoding(xim_) == XCB_XIM_UTF8_STRING);
      if (!t) {
        ORB_WARN("input method preedit for window {:#x} dropped: {}", w, t.error());
        return;
      }
      text = std::move(*t);
    }
    // On refusal the window keeps its earlier preedit and no event goes out.
    if (!win.preedit.draw(f->chg_first, f->chg_length, text, f->caret)) {
      ORB_WARN("input method preedit for window {:#x} dropped: longer than {} characters", w,
               PreeditText::kMaxChars);
      return;
    }
    emit_preedit(w, win);
    return;
  }
}

void InputMethod::on_preedit_caret(uint16_t ic, uint32_t position, uint32_t direction) {
  if (Window* win = find_ic(ic)) {
    win->preedit.move_caret(position, direction);
    // find_ic returns the record alone, so the map is walked again for the window id the event
    // needs.
    for (auto& [w, v] : windows_) {
      if (&v == win) emit_preedit(w, v);
    }
  }
}

void InputMethod::on_preedit_done(uint16_t ic) {
  for (auto& [w, win] : windows_) {
    if (win.ic != ic || ic == 0) continue;
    win.preedit.clear();
    // An empty preedit without a caret tells the editor that the composition is over; any text to
    // keep comes as a commit.
    queue(w, ImeEvent{ImeEventKind::Preedit, {}, std::nullopt});
    return;
  }
}

void InputMethod::on_disconnected() {
  ORB_INFO("the input method went away: keys go straight to the windows");
  drop_connection();
}

}  // namespace orbgui::x11
