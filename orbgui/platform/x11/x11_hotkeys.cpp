/*
 * Turns key combinations into passive X grabs on the root window and reports their presses and
 * releases to one handler. Registering resolves the key to a keycode and a modifier mask, then
 * grabs it under several lock-key states; the resulting record in grabs_ is what incoming events
 * are matched against. Events reach dispatch either through the main loop source or by a direct
 * call, and those read while a grab was being checked wait in queued_ and go first. A keymap event
 * releases the grabs, reads the modifier map again and grabs anew, in that order.
 */
#include "orbgui/platform/x11/x11_hotkeys.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>

#include "orbgui/platform/x11/x11_monitor.h"
#include "orblib/macros/logger.h"

namespace orbgui::x11 {
namespace {

constexpr std::string_view kLogTarget = "orbgui::platform::x11::hotkeys";

constexpr uint32_t kAltL = 0xffe9, kAltR = 0xffea, kSuperL = 0xffeb, kSuperR = 0xffec;
constexpr uint32_t kNumLock = 0xff7f, kScrollLock = 0xff14;
constexpr uint8_t kBadAccess = 10;

// The XKB events every XKB event starts with.
struct XkbHead {
  uint8_t response_type;
  uint8_t xkb_type;
};
constexpr uint8_t kXkbNewKeyboardNotify = 0, kXkbMapNotify = 1;

}  // namespace

// Ties the grabber to the main loop. It holds a bare pointer to its owner, so the owner's
// destructor takes it out of the loop before anything else.
class HotkeyGrabber::Source final : public MainLoopSource {
 public:
  explicit Source(HotkeyGrabber* owner) : owner_(owner) {}
  int fd() const override { return owner_->fd(); }
  SourceWait prepare() override {
    // Requests still in xcb's output buffer would not reach the server while the loop sleeps, so
    // they are sent before the wait.
    xcb_flush(owner_->conn_->c());
    // Queued events have already left the socket, so POLLIN would not announce them; the second
    // value does.
    return SourceWait{POLLIN, !owner_->queued_.empty(), -1};
  }
  void dispatch(short /*revents*/) override { owner_->dispatch(); }

 private:
  HotkeyGrabber* owner_;
};

std::expected<std::unique_ptr<HotkeyGrabber>, std::string> HotkeyGrabber::open(
    const char* display) {
  auto conn = Conn::open(display);
  if (!conn) return std::unexpected(conn.error().message);
  return std::unique_ptr<HotkeyGrabber>(new HotkeyGrabber(std::move(*conn)));
}

HotkeyGrabber::HotkeyGrabber(std::shared_ptr<Conn> conn)
    : conn_(std::move(conn)), keyboard_(std::make_unique<Keyboard>(*conn_)) {
  read_modifier_map();
}

HotkeyGrabber::~HotkeyGrabber() {
  // The source goes first because it points back here. The loop itself may be gone by now, hence
  // the null test.
  if (source_ != 0) {
    if (MainLoop* loop = MainLoop::process_loop()) loop->remove_source(source_);
  }
  for (const Grab& g : grabs_) ungrab(g);
  xcb_flush(conn_->c());
  for (auto* ev : queued_) free(ev);
}

void HotkeyGrabber::attach_to_main_loop() {
  MainLoop* loop = MainLoop::process_loop();
  // A second call, or a call without a process loop, changes nothing.
  if (loop == nullptr || source_ != 0) return;
  source_ = loop->add_source(std::make_unique<Source>(this));
}

int HotkeyGrabber::fd() const {
  return xcb_get_file_descriptor(conn_->c());
}

void HotkeyGrabber::read_modifier_map() {
  xcb_connection_t* c = conn_->c();
  auto* reply = xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr);
  // Without a reply the masks keep their present values.
  if (reply == nullptr) return;
  const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(reply);
  const int per = reply->keycodes_per_modifier;
  uint16_t alt = 0, super = 0, num = 0, scroll = 0;
  for (int mod = 3; mod < 8; ++mod) {  // Mod1..Mod5
    for (int i = 0; i < per; ++i) {
      // The table has eight rows of `per` keycodes, one row per modifier. With per = 4, mod = 3
      // and i = 1 this reads codes[13], the second key of Mod1.
      const xcb_keycode_t kc = codes[mod * per + i];
      // Unused slots of a row hold keycode 0.
      if (kc == 0) continue;
      const uint32_t sym = keyboard_->keysym(kc);
      const auto bit = static_cast<uint16_t>(1u << mod);
      if (sym == kAltL || sym == kAltR) alt |= bit;
      if (sym == kSuperL || sym == kSuperR) super |= bit;
      if (sym == kNumLock) num |= bit;
      if (sym == kScrollLock) scroll |= bit;
    }
  }
  free(reply);
  // x & -x keeps the lowest set bit: 0x48 gives 0x08. Alt and Super keep their former mask when no
  // key was found, while the lock masks below drop to 0 and so leave lock_variants.
  if (alt != 0) alt_mask_ = alt & static_cast<uint16_t>(-alt);  // the lowest one
  if (super != 0) super_mask_ = super & static_cast<uint16_t>(-super);
  num_lock_mask_ = num & static_cast<uint16_t>(-num);
  scroll_lock_mask_ = scroll & static_cast<uint16_t>(-scroll);
}

std::vector<uint16_t> HotkeyGrabber::lock_variants() const {
  std::vector<uint16_t> locks{XCB_MOD_MASK_LOCK};
  if (num_lock_mask_ != 0) locks.push_back(num_lock_mask_);
  if (scroll_lock_mask_ != 0 && scroll_lock_mask_ != num_lock_mask_) {
    locks.push_back(scroll_lock_mask_);
  }
  std::vector<uint16_t> out;
  // Counts through the subsets of the lock masks. With Lock 0x02 and NumLock 0x10 the result is 0,
  // 0x02, 0x10, 0x12; the equality test above keeps a shared modifier from doubling the list.
  for (uint32_t subset = 0; subset < (1u << locks.size()); ++subset) {
    uint16_t m = 0;
    for (size_t i = 0; i < locks.size(); ++i) {
      if ((subset & (1u << i)) != 0) m |= locks[i];
    }
    out.push_back(m);
  }
  return out;
}

std::expected<void, std::string> HotkeyGrabber::grab(Grab& g) {
  auto kc = keyboard_->keycode_of(g.key.code);
  // Set before any failure return, so a record whose key is missing holds keycode 0, which ungrab
  // skips and no key event matches.
  g.keycode = kc.value_or(0);
  g.mods = 0;
  if ((g.key.mods & hotkey_mods::kShift) != 0) g.mods |= XCB_MOD_MASK_SHIFT;
  if ((g.key.mods & hotkey_mods::kControl) != 0) g.mods |= XCB_MOD_MASK_CONTROL;
  if ((g.key.mods & hotkey_mods::kAlt) != 0) g.mods |= alt_mask_;
  if ((g.key.mods & hotkey_mods::kSuper) != 0) g.mods |= super_mask_;
  if (g.keycode == 0)
    return std::unexpected(std::string("the key is not on the keyboard's keymap"));
  xcb_connection_t* c = conn_->c();
  const std::vector<uint16_t> variants = lock_variants();
  std::vector<xcb_void_cookie_t> cookies;
  cookies.reserve(variants.size());
  for (uint16_t v : variants) {
    // The requests all go out before the first check, so they share the wait instead of costing a
    // round trip apiece.
    cookies.push_back(xcb_grab_key_checked(c, 1, conn_->root(), g.mods | v, g.keycode,
                                           XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
  }
  bool refused = false;
  std::string why;
  for (auto cookie : cookies) {
    if (xcb_generic_error_t* err = xcb_request_check(c, cookie)) {
      // The first refusal supplies the message, but the loop goes on so that the remaining cookies
      // are checked and their errors freed.
      if (!refused) {
        why = err->error_code == kBadAccess
                  ? "the combination is grabbed by another client (BadAccess)"
                  : "the X server refused the grab (error " + std::to_string(err->error_code) + ")";
      }
      refused = true;
      free(err);
    }
  }
  // Events that came in while waiting for the checks are kept for the next dispatch.
  while (auto* ev = xcb_poll_for_queued_event(c)) queued_.push_back(ev);
  if (refused) {
    // Variants that did succeed go too; a variant refused was never ours to release, and
    // ungrabbing it does not touch the other client's grab.
    ungrab(g);
    xcb_flush(c);
    return std::unexpected(why);
  }
  return {};
}

void HotkeyGrabber::ungrab(const Grab& g) {
  if (g.keycode == 0) return;
  // Works from the current lock masks and g.mods, so it must run before read_modifier_map changes
  // them; otherwise it would name other combinations than those grabbed.
  for (uint16_t v : lock_variants())
    xcb_ungrab_key(conn_->c(), g.keycode, conn_->root(), g.mods | v);
}

std::expected<uint32_t, std::string> HotkeyGrabber::register_hotkey(HotKey key) {
  Grab g{next_id_, key};
  if (auto r = grab(g); !r) return std::unexpected(r.error());
  // The id moves on only after a successful grab, and wraps to 1 so that 0 is not handed out.
  next_id_ = next_id_ == UINT32_MAX ? 1 : next_id_ + 1;
  grabs_.push_back(g);
  xcb_flush(conn_->c());
  return g.id;
}

std::expected<void, std::string> HotkeyGrabber::unregister_hotkey(uint32_t id) {
  auto it = std::ranges::find(grabs_, id, &Grab::id);
  if (it == grabs_.end()) return std::unexpected(std::string("no such hotkey registration"));
  ungrab(*it);
  // If the key is still held, its release finds no record any more and is not reported.
  grabs_.erase(it);
  xcb_flush(conn_->c());
  return {};
}

void HotkeyGrabber::set_event_handler(
    std::move_only_function<void(uint32_t, HotkeyState)> handler) {
  handler_ = std::move(handler);
}

void HotkeyGrabber::regrab_all() {
  // Release under the old masks, then read the new map, then grab. A grab that fails stays in the
  // list and is tried again at the next keymap change; a hotkey held down meanwhile gets no
  // Released.
  for (Grab& g : grabs_) ungrab(g);
  read_modifier_map();
  for (Grab& g : grabs_) {
    g.down = false;
    if (auto r = grab(g); !r) ORB_WARN("hotkey {} lost after a keymap change: {}", g.id, r.error());
  }
  xcb_flush(conn_->c());
}

void HotkeyGrabber::dispatch() {
  xcb_connection_t* c = conn_->c();
  // Handling may grab again (a keymap change), which queues what arrives meanwhile.
  while (true) {
    xcb_generic_event_t* ev = nullptr;
    // Queued events were read earlier than what the connection still holds, so they go first to
    // keep the order of arrival.
    if (!queued_.empty()) {
      ev = queued_.front();
      queued_.erase(queued_.begin());
    } else {
      ev = xcb_poll_for_event(c);
    }
    if (ev == nullptr) break;
    handle(ev);
    free(ev);
  }
  xcb_flush(c);
}

void HotkeyGrabber::handle(const xcb_generic_event_t* ev) {
  // The top bit only marks an event sent by another client with SendEvent.
  const uint8_t type = ev->response_type & 0x7f;
  if (type == conn_->xkb_event_base()) {
    const auto* head = reinterpret_cast<const XkbHead*>(ev);
    const bool keymap = head->xkb_type == kXkbMapNotify || head->xkb_type == kXkbNewKeyboardNotify;
    // The keyboard must take in the change first: regrab_all asks it for keysyms and keycodes.
    keyboard_->handle_xkb_event(ev);
    if (keymap) regrab_all();
    return;
  }
  if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE) return;
  const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(ev);
  // Leaves out the lock modifiers. Ctrl+Alt with NumLock on gives state 0x1c; masked with 0x4d
  // that is 0x0c, equal to g.mods when Alt is 0x08, Super 0x40 and NumLock 0x10.
  const uint16_t relevant = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | alt_mask_ | super_mask_;
  for (Grab& g : grabs_) {
    if (g.keycode != key->detail) continue;
    if (type == XCB_KEY_PRESS) {
      if ((key->state & relevant) != g.mods) continue;
      if (g.down) return;  // auto-repeat
      g.down = true;
      // What the handler shows or focuses is activated with this press's time.
      note_user_time(key->time);
      // The walk over grabs_ ends right after the handler returns, and `g` is not used again.
      if (handler_) handler_(g.id, HotkeyState::Pressed);
    } else {
      // The release ends the press whatever modifiers are still held.
      if (!g.down) continue;
      g.down = false;
      if (handler_) handler_(g.id, HotkeyState::Released);
    }
    return;
  }
}

}  // namespace orbgui::x11
