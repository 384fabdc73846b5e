// Global hotkeys over X11: passive key grabs on the root window of a connection of their
// own. Each combination is grabbed once for every state of the lock modifiers (CapsLock and
// whichever modifiers NumLock and ScrollLock sit on), so a lit lock key does not hide the
// hotkey; the grabs follow the keymap when it changes, since the combination names a
// physical key. Auto-repeat is detectable, so one physical press is one press and one
// release.
//
//   auto hk = x11::HotkeyGrabber::open(nullptr);
//   hk->attach_to_main_loop();
//   hk->set_event_handler([](uint32_t id, HotkeyState s) { ... });
//   auto id = hk->register_hotkey({hotkey_mods::kControl | hotkey_mods::kAlt, key_codes::kSpace});
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "orbgui/platform/global_hotkey.h"
#include "orbgui/platform/main_loop.h"
#include "orbgui/platform/x11/x11_conn.h"
#include "orbgui/platform/x11/x11_keyboard.h"

namespace orbgui::x11 {

class HotkeyGrabber final : public GlobalHotkeyFacility {
 public:
  static std::expected<std::unique_ptr<HotkeyGrabber>, std::string> open(const char* display);
  ~HotkeyGrabber() override;

  // Adds the connection to the process loop (main thread); without it, `dispatch` by hand.
  void attach_to_main_loop();
  int fd() const;
  // Reads every event that has arrived and reports the hotkeys among them.
  void dispatch();

  std::expected<uint32_t, std::string> register_hotkey(HotKey key) override;
  std::expected<void, std::string> unregister_hotkey(uint32_t id) override;
  void set_event_handler(std::move_only_function<void(uint32_t, HotkeyState)> handler) override;

 private:
  struct Grab {
    uint32_t id;
    HotKey key;
    xcb_keycode_t keycode = 0;  // 0: the key is not on the current keymap
    uint16_t mods = 0;          // X modifier mask of the combination
    bool down = false;
  };
  class Source;

  explicit HotkeyGrabber(std::shared_ptr<Conn> conn);
  void read_modifier_map();
  std::vector<uint16_t> lock_variants() const;
  std::expected<void, std::string> grab(Grab& g);
  void ungrab(const Grab& g);
  void regrab_all();
  void handle(const xcb_generic_event_t* ev);

  std::shared_ptr<Conn> conn_;
  std::unique_ptr<Keyboard> keyboard_;
  std::vector<Grab> grabs_;
  std::vector<xcb_generic_event_t*> queued_;  // events read while waiting for a reply
  std::move_only_function<void(uint32_t, HotkeyState)> handler_;
  uint32_t next_id_ = 1;
  uint16_t alt_mask_ = XCB_MOD_MASK_1;
  uint16_t super_mask_ = XCB_MOD_MASK_4;
  uint16_t num_lock_mask_ = 0;
  uint16_t scroll_lock_mask_ = 0;
  MainLoop::SourceId source_ = 0;
};

}  // namespace orbgui::x11
